#include "apps/cli/api/signin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/cli/api/standin_fixture_testing.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "sdk/zarn/client/client.h"
#include "standin/server.h"

namespace cli::api {
namespace {

// What a test keeps of a response. A failed exchange leaves status 0 and an empty body, so the
// status checks that follow fail too.
struct Fetched {
  int status = 0;
  base::http::Header header;
  std::string body;
};

// One exchange with the sign-in pages (or the stand-in), as a browser would make it.
Fetched fetch(base::http::Doer& doer, std::string method, const std::string& url, std::string host = "") {
  // Problems are recorded with EXPECT and an early return, because gtest's ASSERT macros only
  // compile in functions that return void. The openers below do the same.
  auto req = base::http::NewRequest(base::Background(), std::move(method), url);
  EXPECT_TRUE(req.has_value()) << url;
  if (!req) return {};
  req->Host = std::move(host);
  auto resp = doer.Do(*req);
  EXPECT_TRUE(resp.has_value()) << url << ": " << (resp ? "" : resp.error().Message());
  if (!resp) return {};
  Fetched f{resp->StatusCode, resp->Header, ""};
  if (resp->Body) f.body = base::net::ReadAll(*resp->Body).value_or("");
  return f;
}

// The href of the link whose text is label, unescaped.
std::string linkTarget(const std::string& page, std::string_view label) {
  // Finds the link by its visible text, then searches backwards for the nearest href before it.
  // The 6 is the length of href=" and skips to the first character of the address. A label that
  // isn't on the page gives an empty string.
  const size_t text = page.find(">" + std::string(label) + "</a>");
  if (text == std::string::npos) return "";
  const size_t start = page.rfind("href=\"", text) + 6;
  std::string href = page.substr(start, page.find('"', start) - start);
  // The page escapes & inside attributes, so a query such as a=1&amp;b=2 has to become a=1&b=2
  // before it can be requested or parsed.
  return base::ReplaceAll(href, "&amp;", "&");
}

class SignInTest : public testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    https_ = *doer_;
    // The trailing slash is deliberate: the settings request must still arrive as
    // /v1/account/auth, without a doubled slash, which the first sign-in test checks.
    config_.BaseURL = srv_->BaseURL() + "/";
    config_.HTTPClient = https_;
    // Waits that go through this hook take no real time, which keeps the failure cases quick.
    config_.Sleep = [](base::Duration) {};
  }

  // Queues a JSON answer for one method and path. It has to be called before the sign-in that
  // should meet it.
  void arm(std::string method, std::string path, int status, std::string body) {
    standin::Fault f = fault(std::move(method), std::move(path), status);
    f.body = std::move(body);
    f.headers = {{"Content-Type", "application/json"}};
    srv_->Faults().Add(std::move(f));
  }

  // Plays the browser up to the identity provider's redirect, and returns the callback URL it
  // redirects to.
  std::string authorize(const std::string& startURL, std::string_view choice = "Continue with email") {
    Fetched start = fetch(local_, "GET", startURL);
    EXPECT_EQ(start.status, 200);
    // The redirect itself is the result wanted here, so https_ must hand back the 302 and not
    // follow it. The callback is left unvisited, and the caller decides when, or whether, to use
    // it.
    Fetched idp = fetch(*https_, "GET", linkTarget(start.body, choice));
    EXPECT_EQ(idp.status, 302);
    return idp.header.Get("Location");
  }

  std::shared_ptr<base::http::Doer> https_;
  // A separate client for the loopback pages, which are plain HTTP.
  base::http::Client local_;
  Config config_;
};

TEST(SignInChecks, AccountEndpoint) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  for (const Case& c : {Case{"https://api.zarn.dev", true}, Case{"http://127.0.0.2:8080", true},
                        Case{"http://[::1]:80/", true}, Case{"http://localhost:9", true},
                        Case{"http://LOCALHOST:9", false}, Case{"http://api.zarn.dev", false},
                        Case{"http://10.0.0.1", false}, Case{"https:///v1", false}, Case{"ftp://localhost", false},
                        Case{"::", false}}) {
    // The function returns an error, so ! is true when the URL was accepted.
    EXPECT_EQ(!validateAccountEndpoint(c.url), c.ok) << c.url;
  }
}

TEST(SignInChecks, CodeChallengeVector) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignInChecks, IdentityProviderDomain) {
  struct Case {
    std::string_view domain;
    bool ok;
  };
  for (const Case& c : {Case{"login.zarn.dev", true}, Case{"127.0.0.1:8443", true}, Case{"[::1]:443", true},
                        Case{"a-b.example", true}, Case{"login.zarn.dev:65535", true},
                        Case{"", false}, Case{"evil.test/x", false}, Case{"user@evil.test", false},
                        Case{"evil.test?x", false}, Case{"evil.test#x", false}, Case{"evil\\test", false},
                        Case{"-a.example", false}, Case{"a..example", false}, Case{"a_b.example", false},
                        Case{"host:0", false}, Case{"host:65536", false}, Case{"host:", false},
                        Case{"[::1", false}, Case{"[nothost]", false}, Case{"::1", false}}) {
    EXPECT_EQ(validSignInDomain(c.domain), c.ok) << c.domain;
  }
  // A DNS label holds at most 63 characters, so these two lines sit on either side of that limit.
  EXPECT_TRUE(validSignInDomain(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(validSignInDomain(std::string(64, 'a') + ".example"));
}

TEST_F(SignInTest, CompletesWithTheIdentityProvidersToken) {
  // Both are set so that the header checks at the end prove they are ignored; left empty, those
  // checks would show nothing.
  config_.APIKey = "zarn_test_key";
  config_.OwnerID = "own_x";
  std::string startURL;
  // The opener does the browser's whole part before it returns, so the pages must already be
  // served while it runs.
  auto token = SignInAccount(base::Background(), config_, [&](const base::Context&, const std::string& url) {
    startURL = url;
    Fetched start = fetch(local_, "GET", url);
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(start.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(start.header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(start.header.Get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'; "
              "form-action 'none'");
    EXPECT_NE(start.body.find("<title>Sign in | Ombrix</title>"), std::string::npos);
    EXPECT_EQ(start.body.find("<script"), std::string::npos);

    const std::string email = linkTarget(start.body, "Continue with email");
    auto u = base::http::Parse(email);
    EXPECT_TRUE(u.has_value()) << email;
    if (!u) return base::Error();
    EXPECT_EQ("https://" + u->Host, srv_->BaseURL());
    EXPECT_EQ(u->Path, "/authorize");
    const base::http::Values q = u->Query();
    EXPECT_EQ(q.Get("connection"), "email");
    EXPECT_EQ(q.Get("code_challenge_method"), "S256");
    EXPECT_EQ(q.Get("scope"), "openid email zarn:read zarn:write zarn:agent");
    EXPECT_EQ(q.Get("prompt"), "login consent");
    EXPECT_EQ(q.Get("redirect_uri"), "http://127.0.0.1:8765/callback");
    // A SHA-256 digest has 256 bits; at 6 bits per base64url character that takes 43 characters
    // without padding.
    EXPECT_EQ(q.Get("code_challenge").size(), 43u);
    EXPECT_EQ(q.Get("state").size(), 43u);
    EXPECT_EQ(u->RawQuery, q.Encode()) << "members sorted by name";
    EXPECT_EQ(base::http::Parse(linkTarget(start.body, "Continue with Google"))->Query().Get("connection"),
              "google-oauth2");
    EXPECT_EQ(base::http::Parse(linkTarget(start.body, "Use your password"))->Query().Get("connection"),
              "Username-Password-Authentication");
    // Cancel is an ordinary link to the callback with the provider's own error code and the right
    // state, so it needs neither a script nor a form, both of which the page's policy blocks.
    EXPECT_EQ(linkTarget(start.body, "Cancel"),
              "http://127.0.0.1:8765/callback?error=access_denied&state=" + q.Get("state"));

    Fetched idp = fetch(*https_, "GET", email);
    EXPECT_EQ(idp.status, 302);
    Fetched done = fetch(local_, "GET", idp.header.Get("Location"));
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "Return to Zarn to finish sign-in. You can close this tab.\n");
    return base::Error();
  });
  // gtest evaluates the streamed message only when the check fails, so error() isn't called on a
  // good result.
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, srv_->AccountToken());
  EXPECT_TRUE(startURL.starts_with("http://127.0.0.1:8765/?state="));

  // The sign-in sends no credential and no owner; the token request is a form.
  const std::vector<standin::SeenRequest> mine = seen();
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].target, "/v1/account/auth");
  EXPECT_EQ(mine[2].target, "/oauth/token");
  EXPECT_EQ(mine[2].Header("Content-Type"), "application/x-www-form-urlencoded");
  for (const auto& r : mine) {
    EXPECT_EQ(r.Header("Authorization"), "") << r.target;
    EXPECT_EQ(r.Header("X-ZARN-Owner"), "") << r.target;
  }
  EXPECT_NE(mine[0].Header("User-Agent"), "");
}

TEST_F(SignInTest, StrangersAreRefusedAndTheSignInKeepsWaiting) {
  auto token = SignInAccount(base::Background(), config_, [&](const base::Context&, const std::string& url) {
    // Gets a genuine callback URL first, without visiting it, so that the cases can misuse it by
    // method and host while the sign-in is still waiting.
    const std::string callback = authorize(url);
    struct Case {
      std::string method, url, host;
      int status;
      std::string body;
    };
    const std::string root = "http://127.0.0.1:8765";
    // Takes everything after "state=", which works because the state ends the start URL.
    const std::string state(base::Cut(url, "state=").after);
    // Each request gets one thing wrong: a missing or altered state, an unknown path, another host
    // name or a POST. The right state alone isn't enough, as the callback rows show.
    const Case cases[] = {
        {"GET", root + "/", "", 400, "Invalid sign-in response.\n"},
        {"GET", root + "/?state=" + state + "x", "", 400, "Invalid sign-in response.\n"},
        {"GET", root + "/favicon.ico", "", 404, "404 page not found\n"},
        {"GET", url, "localhost:8765", 400, "Invalid sign-in response.\n"},
        {"POST", url, "", 400, "Invalid sign-in response.\n"},
        {"GET", callback, "localhost:8765", 400, "Invalid sign-in response.\n"},
        {"POST", callback, "", 400, "Invalid sign-in response.\n"},
        {"GET", root + "/callback?code=stolen", "", 400, "Invalid sign-in response.\n"},
    };
    for (const Case& c : cases) {
      Fetched f = fetch(local_, c.method, c.url, c.host);
      EXPECT_EQ(f.status, c.status) << c.method << " " << c.url << " " << c.host;
      EXPECT_EQ(f.body, c.body) << c.method << " " << c.url;
      EXPECT_EQ(f.header.Get("X-Content-Type-Options"), "nosniff");
    }
    // The genuine callback comes last and still succeeds, so none of the refused requests ended
    // the wait or used up the state.
    EXPECT_EQ(fetch(local_, "GET", callback).status, 200);
    return base::Error();
  });
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, srv_->AccountToken());
}

TEST_F(SignInTest, CallbacksWithoutAUsableCodeCancel) {
  struct Case {
    std::string query;  // after the state
    int status;
    std::string body;
  };
  // The state is right in each row, so the callback is accepted as an answer and ends the sign-in.
  // An error wins over a code sent with it, and an overlong or missing code counts as a
  // cancellation. Only access_denied gets the friendly 200 page.
  const Case cases[] = {
      {"&error=access_denied", 200, "Account sign-in was canceled. You can close this tab.\n"},
      {"&error=login_required", 400, "account sign-in was canceled\n"},
      {"&code=" + std::string(4097, 'c'), 400, "account sign-in was canceled\n"},
      {"&code=c&error=access_denied", 200, "Account sign-in was canceled. You can close this tab.\n"},
      {"", 400, "account sign-in was canceled\n"},
  };
  for (const Case& c : cases) {
    // Declared outside the opener so that the late callback's status can be checked after the
    // sign-in has returned.
    Fetched second;
    auto token = SignInAccount(base::Background(), config_, [&](const base::Context&, const std::string& url) {
      const std::string state(base::Cut(url, "state=").after);
      Fetched first = fetch(local_, "GET", "http://127.0.0.1:8765/callback?state=" + state + c.query);
      EXPECT_EQ(first.status, c.status) << c.query.substr(0, 40);
      EXPECT_EQ(first.body, c.body) << c.query.substr(0, 40);
      // The first valid callback decided; a later one with a good code still gets its page.
      second = fetch(local_, "GET", authorize(url));
      return base::Error();
    });
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Message(), "account sign-in was canceled");
    EXPECT_TRUE(base::Is(token.error(), ErrSignInCanceled));
    EXPECT_EQ(second.status, 200);
  }
}

TEST_F(SignInTest, SettingsMustBeUsable) {
  // Valid members to splice into a body, so that a row spoils only the domain, the status or the
  // size.
  const std::string ok = R"("client_id":"c","audience":"a")";
  struct Case {
    int status;
    std::string body;
  };
  // The first row has a usable body, so its status alone must fail it. The padded row is valid
  // JSON too, but its closing brace lies beyond the first 16,384 bytes, so what is read is cut
  // off.
  const Case cases[] = {
      {500, R"({"domain":"127.0.0.1:1",)" + ok + "}"},
      {200, R"({"domain":"user@evil.test",)" + ok + "}"},
      {200, R"({"domain":"evil.test/x",)" + ok + "}"},
      {200, R"({"domain":"",)" + ok + "}"},
      {200, R"({"domain":"idp.test","client_id":"","audience":"a"})"},
      {200, R"({"domain":"idp.test","client_id":"c"})"},
      {200, R"({"domain":7,)" + ok + "}"},
      {200, R"({"domain":"idp.test",)" + ok + R"(,"pad":")" + std::string(16384, 'p') + "\"}"},
      {200, "not json"},
  };
  for (const Case& c : cases) {
    arm("GET", "/v1/account/auth", c.status, c.body);
    bool opened = false;
    auto token = SignInAccount(base::Background(), config_, [&](const base::Context&, const std::string&) {
      opened = true;
      return base::Error();
    });
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Message(), "account sign-in is temporarily unavailable") << c.body.substr(0, 60);
    // Bad settings must stop the sign-in before the person is shown anything.
    EXPECT_FALSE(opened);
  }
  // A value that ends within the first 16,384 bytes is read; what follows is not.
  arm("GET", "/v1/account/auth", 200,
      R"({"domain":"127.0.0.1:1",)" + ok + "}" + std::string(20000, ' ') + "trailing");
  auto token = SignInAccount(base::Background(), config_,
                             [&](const base::Context&, const std::string&) { return base::NewError("no browser"); });
  ASSERT_FALSE(token.has_value());
  // The opener's own error coming back shows that the settings were accepted, and that a failed
  // opener ends the sign-in at once.
  EXPECT_EQ(token.error().Message(), "open account sign-in: no browser");
}

TEST_F(SignInTest, EndpointAndTransportFailures) {
  // Fails the test if it is called: each of these sign-ins must end before a browser would start.
  auto never = [](const base::Context&, const std::string&) {
    ADD_FAILURE() << "opened";
    return base::Error();
  };
  Config plain = config_;
  plain.BaseURL = "http://api.zarn.dev";
  EXPECT_EQ(SignInAccount(base::Background(), plain, never).error().Message(),
            "account sign-in requires a trusted HTTPS endpoint");

  // Port 0 lets the system pick a free port. Closing the listener then leaves an address where
  // connections are refused; it must be read before the close.
  auto closed = base::net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(closed.has_value());
  Config gone = config_;
  gone.BaseURL = "https://" + (*closed)->Addr().String();
  (void)(*closed)->Close();
  EXPECT_EQ(SignInAccount(base::Background(), gone, never).error().Message(), "cannot load account sign-in settings");

  // Holds the sign-in port, as a second sign-in running at the same time would.
  auto busy = base::net::Listen("tcp4", "127.0.0.1:8765");
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(SignInAccount(base::Background(), config_, never).error().Message(),
            "account sign-in needs local port 8765; close the other sign-in and retry");
  (void)(*busy)->Close();
}

TEST_F(SignInTest, TokenAnswers) {
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  // The token type is compared without regard to case, so "bearer" passes, while "mac" or no type
  // fails. A good body doesn't rescue a 400, and an oversized one is refused even though its token
  // is valid.
  const Case cases[] = {
      {200, R"({"access_token":"tok","token_type":"bearer"})", true},
      {200, R"({"access_token":"tok","token_type":"mac"})", false},
      {200, R"({"access_token":"","token_type":"Bearer"})", false},
      {200, R"({"access_token":"tok"})", false},
      {400, R"({"access_token":"tok","token_type":"Bearer"})", false},
      {200, R"({"access_token":"tok","token_type":"Bearer","pad":")" + std::string(40000, 'p') + "\"}", false},
  };
  for (const Case& c : cases) {
    arm("POST", "/oauth/token", c.status, c.body);
    auto token = SignInAccount(base::Background(), config_, [&](const base::Context&, const std::string& url) {
      // The browser gets its success page even in the rows that fail, so a bad token answer shows
      // only in SignInAccount's result.
      EXPECT_EQ(fetch(local_, "GET", authorize(url)).status, 200);
      return base::Error();
    });
    if (c.ok) {
      ASSERT_TRUE(token.has_value()) << token.error().Message();
      EXPECT_EQ(*token, "tok");
    } else {
      ASSERT_FALSE(token.has_value()) << c.body.substr(0, 60);
      EXPECT_EQ(token.error().Message(), "account sign-in could not complete; run the command again");
    }
  }
}

TEST_F(SignInTest, CancellationAndTimeOut) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto token = SignInAccount(ctx, config_, [&](const base::Context&, const std::string&) {
    // Cancels while the opener is running, so the sign-in must notice it without any callback
    // arriving.
    cancel();
    return base::Error();
  });
  ASSERT_FALSE(token.has_value());
  // This is the context's own error, distinct from the "account sign-in was canceled" given when
  // the person declines.
  EXPECT_EQ(token.error().Message(), "context canceled");
  // A deadline that ends the wait is a time-out, reported with the context's error.
  auto [soon, stop] = base::WithTimeout(base::Background(), base::kMillisecond * 100);
  // The opener reports success but nobody visits the pages, so only the 100 ms deadline can end
  // the wait. The message says 15 minutes whichever deadline ran out.
  auto late = SignInAccount(soon, config_, [](const base::Context&, const std::string&) { return base::Error(); });
  stop();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(),
            "account sign-in timed out after 15 minutes; run the command again: context deadline exceeded");
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded));

  // The port is free again.
  auto again = base::net::Listen("tcp4", "127.0.0.1:8765");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (void)(*again)->Close();
}

}  // namespace
}  // namespace cli::api
