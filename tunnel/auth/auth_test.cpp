/*
 * Exercises client authentication from the bare key digest up to whole services built by
 * BuildClientAuth. The token tests compare the keys placed in messages with GetAuthKey, whose own
 * results are pinned to fixed digests. The build tests feed in literal tokens, files and shell
 * commands, and look for a marker file to learn whether a command ran. The OIDC tests send
 * requests to a local test server and count what its endpoint recorded, so reuse of a token or of
 * a learnt credential style shows up as a number of requests.
 */
#include "tunnel/auth/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "standin/oauth2.h"
#include "standin/server.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace tunnel::auth {
namespace {

// printf 'secret1700000000' | openssl md5 ; printf '1700000000' | openssl md5 ;
// printf 'tok-5' | openssl md5
TEST(AuthKeyTest, Vectors) {
  EXPECT_EQ(GetAuthKey("secret", 1700000000), "e3a695db849e21bae04f9af27c581dcc");
  // An empty token still gives a key: the MD5 of the timestamp alone.
  EXPECT_EQ(GetAuthKey("", 1700000000), "240daaba085d3fe8e5bb2c9f36a0ffa8");
  // The sign is part of the hashed text, and no separator is added: "tok" and -5 hash as "tok-5".
  EXPECT_EQ(GetAuthKey("tok", -5), "56e5b32a1717622735e3459ee48b3623");
}

// SetLogin is expected to fill the key in every row, as it depends on no scope; only the ping and
// the work connection follow the scope list.
TEST(TokenAuthTest, ScopesDecideWhatCarriesAKey) {
  struct Case {
    std::vector<std::string> scopes;
    bool ping, work;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"HeartBeats"}, true, false},
      {{"NewWorkConns"}, false, true},
      {{"HeartBeats", "NewWorkConns"}, true, true},
      {{"heartbeats", "newworkconns"}, false, false},  // letter case counts
  };
  testsupport::FakeClock clock;
  // Read once and compared with timestamps set later, which relies on the fake clock not moving by
  // itself.
  const int64_t now = clock.Now().Unix();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.scopes));
    TokenAuthSetterVerifier t(c.scopes, "tok", clock);
    msg::Login login;
    // Differs from the clock's time, so a key matching 42 proves that the login's own timestamp
    // was hashed.
    login.Timestamp = 42;
    ASSERT_FALSE(t.SetLogin(login));
    EXPECT_EQ(login.PrivilegeKey, GetAuthKey("tok", 42));
    msg::Ping ping;
    ASSERT_FALSE(t.SetPing(ping));
    EXPECT_EQ(ping.PrivilegeKey, c.ping ? GetAuthKey("tok", now) : "");
    EXPECT_EQ(ping.Timestamp, c.ping ? now : 0);
    msg::NewWorkConn work;
    ASSERT_FALSE(t.SetNewWorkConn(work));
    EXPECT_EQ(work.PrivilegeKey, c.work ? GetAuthKey("tok", now) : "");
    EXPECT_EQ(work.Timestamp, c.work ? now : 0);

    // A verifying peer with the same token accepts all three.
    EXPECT_FALSE(t.VerifyLogin(login));
    // In rows without the scope the ping carries an empty key and zero timestamp and must still
    // pass: the verifier demands a key only where its own scopes do. The same holds for the work
    // connection below.
    EXPECT_FALSE(t.VerifyPing(ping));
    EXPECT_FALSE(t.VerifyNewWorkConn(work));
  }
  // Both scopes are on here so that the ping and work connection checks are really reached.
  TokenAuthSetterVerifier other({"HeartBeats", "NewWorkConns"}, "other", clock);
  EXPECT_EQ(
      other.VerifyLogin(msg::Login{.PrivilegeKey = GetAuthKey("tok", 1), .Timestamp = 1}).Message(),
      "token in login doesn't match token from configuration");
  // A key of another length than a digest must be an ordinary mismatch.
  EXPECT_EQ(other.VerifyPing(msg::Ping{"short", 1}).Message(),
            "token in heartbeat doesn't match token from configuration");
  // A message left unfilled is refused once its scope is on.
  EXPECT_EQ(other.VerifyNewWorkConn(msg::NewWorkConn{}).Message(),
            "token in NewWorkConn doesn't match token from configuration");
}

// GoogleTest builds a new fixture for each test, so the mark left by a command in one test is not
// seen by another.
class BuildTest : public testing::Test {
 protected:
  testsupport::TempDir dir;
  v1::ValueSource FileSource(const std::string& path) {
    return v1::ValueSource{"file", v1::FileSource{path}, std::nullopt};
  }
  // A command that leaves a mark when it runs and prints a token.
  v1::ValueSource ExecSource(const std::string& token) {
    // The shell touches the mark before it prints, so Ran() reports the start of the command
    // whatever becomes of its output.
    return v1::ValueSource{
        "exec", std::nullopt,
        v1::ExecSource{"/bin/sh", {"-c", "touch " + dir.Join("ran") + "; echo " + token}, {}}};
  }
  bool Ran() const { return access(dir.Join("ran").c_str(), F_OK) == 0; }
};

TEST_F(BuildTest, TokenMethod) {
  EXPECT_EQ(BuildClientAuth(nullptr, nullptr).error().Message(), "auth config is nil");
  v1::AuthClientConfig bad{.Method = "ldap"};
  EXPECT_EQ(BuildClientAuth(&bad, nullptr).error().Message(), "unsupported auth method: ldap");

  v1::AuthClientConfig plain{.Method = "token", .Token = "abc"};
  auto a = BuildClientAuth(&plain, nullptr);
  ASSERT_TRUE(a.has_value());
  // The two iterators come from separate EncryptionKey() calls; they form one range because both
  // spans view the same stored key.
  EXPECT_EQ(std::string(a.value()->EncryptionKey().begin(), a.value()->EncryptionKey().end()),
            "abc");

  // A token source is read once, here, and its text replaces the token.
  v1::AuthClientConfig from_file{.Method = "token",
                                 .TokenSource = FileSource(dir.WriteFile("t", "  filetoken\n"))};
  // The surrounding blanks and the newline are trimmed: "  filetoken\n" becomes the 9 characters
  // of "filetoken", used both for the login key and as the encryption key.
  auto f = BuildClientAuth(&from_file, nullptr);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  msg::Login login{.Timestamp = 7};
  ASSERT_FALSE((*f)->SetLogin(login));
  EXPECT_EQ(login.PrivilegeKey, GetAuthKey("filetoken", 7));
  EXPECT_EQ((*f)->EncryptionKey().size(), 9u);

  v1::AuthClientConfig missing{.Method = "token", .TokenSource = FileSource(dir.Join("absent"))};
  // With the token method an unreadable source already fails the build; the OIDC value source
  // fails only on use, see OIDCValueSourceFailure.
  auto m = BuildClientAuth(&missing, nullptr);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Message().starts_with("failed to resolve auth.tokenSource: "));
}

TEST_F(BuildTest, ExecSourcesPassTheGateFirst) {
  const std::string refused =
      "unsafe feature \"TokenSourceExec\" is not enabled. To enable it, ensure it is allowed in "
      "the configuration or command line flags";
  policy::UnsafeFeatures none;
  policy::UnsafeFeatures allowed{{{"TokenSourceExec", true}}};

  v1::AuthClientConfig token{.Method = "token", .TokenSource = ExecSource("exectoken")};
  v1::AuthClientConfig oidc{.Method = "oidc"};
  oidc.OIDC.TokenSource = ExecSource("oidctoken");
  // Both methods are tried with no feature set at all and with an empty one; a null set must
  // refuse just as the empty one does.
  for (const v1::AuthClientConfig* cfg : {&token, &oidc}) {
    for (const policy::UnsafeFeatures* set :
         {static_cast<policy::UnsafeFeatures*>(nullptr), &none}) {
      auto a = BuildClientAuth(cfg, set);
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Message(), refused);
      // This loop has to come before the allowed builds below: the mark stays in the directory
      // once a command has run.
      EXPECT_FALSE(Ran());
    }
  }

  auto t = BuildClientAuth(&token, &allowed);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_TRUE(Ran());
  msg::Login login{.Timestamp = 1};
  ASSERT_FALSE((*t)->SetLogin(login));
  // Matches only if the newline printed by echo was dropped before hashing.
  EXPECT_EQ(login.PrivilegeKey, GetAuthKey("exectoken", 1));

  // The OIDC value source is read on every use.
  auto o = BuildClientAuth(&oidc, &allowed);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  ASSERT_FALSE((*o)->SetLogin(login));
  // The OIDC method puts the access token itself in the key field, replacing the digest left there
  // by the token login above.
  EXPECT_EQ(login.PrivilegeKey, "oidctoken");
  // No literal token was configured, so the stream ciphers get an empty secret under this
  // configuration.
  EXPECT_TRUE((*o)->EncryptionKey().empty());
}

TEST_F(BuildTest, OIDCValueSourceFailure) {
  v1::AuthClientConfig oidc{.Method = "oidc", .AdditionalScopes = {"HeartBeats"}};
  oidc.OIDC.TokenSource = FileSource(dir.Join("absent"));
  auto a = BuildClientAuth(&oidc, nullptr);
  // The build succeeds although the file is absent, because nothing reads the source until a
  // message needs a token.
  ASSERT_TRUE(a.has_value());
  msg::Ping ping;
  base::Error err = (*a)->SetPing(ping);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("couldn't acquire OIDC token for login: "));
  EXPECT_EQ(ping.PrivilegeKey, "");
  msg::NewWorkConn work;
  EXPECT_FALSE((*a)->SetNewWorkConn(work));  // not in scope: nothing to fetch
}

// Each test gets its own server and endpoint, so request counts start from zero; learnt credential
// styles, by contrast, live for the whole process.
class OIDCTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Server::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv = std::move(*s);
    endpoint->Register(*srv);
  }
  v1::AuthClientConfig Config(std::string path = std::string(standin::OAuth2Endpoint::kPath)) {
    v1::AuthClientConfig c{.Method = "oidc", .AdditionalScopes = {"HeartBeats"}};
    c.OIDC.ClientID = "kiv-client";
    c.OIDC.ClientSecret = "kiv-secret";
    c.OIDC.TokenEndpointURL = srv->BaseURL() + path;
    // Setting a CA file makes these services use the client from createOIDCHTTPClient, so proxy
    // variables in the test environment do not affect them.
    c.OIDC.TrustedCaFile = srv->CAFile();
    return c;
  }
  std::unique_ptr<standin::Server> srv;
  std::shared_ptr<standin::OAuth2Endpoint> endpoint = std::make_shared<standin::OAuth2Endpoint>();
};

TEST_F(OIDCTest, AgainstTheTokenEndpoint) {
  using Answer = standin::OAuth2Endpoint::Answer;
  struct Case {
    std::string name;
    Answer answer;
    int64_t expires_in;
    std::string want_err;  // of each use
    int want_requests;     // for three uses
  };
  // The reuse margin is 10 s. A token of 3600 s serves all three uses from one request; one of 5 s
  // is already inside the margin when it arrives, so each use asks again. A refusal is not
  // remembered either, and a 400 does not trigger the second attempt that a 401 would, hence three
  // requests and not six.
  const Case cases[] = {
      {"expiring token is reused", Answer::kToken, 3600, "", 1},
      {"expiry as a string", Answer::kTokenStringExpiry, 3600, "", 1},
      {"inside the reuse margin", Answer::kToken, 5, "", 3},
      {"no expiry: asked every time", Answer::kNoExpiry, 0, "", 3},
      {"refused", Answer::kError400, 0,
       "couldn't generate OIDC token for login: oauth2: cannot fetch token: 400 Bad Request: "
       "invalid_scope",
       3},
  };
  int path = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint->SetAnswer(c.answer);
    endpoint->SetExpiresIn(c.expires_in);
    // Each case on an endpoint URL of its own (the path's query differs), so that nothing
    // learnt about one carries over.
    auto cfg =
        Config(std::string(standin::OAuth2Endpoint::kPath) + "?case=" + std::to_string(++path));
    auto a = BuildClientAuth(&cfg, nullptr);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    // The endpoint keeps the requests of earlier cases, so only the growth from here on is
    // counted.
    const size_t before = endpoint->Requests().size();
    msg::Login login;
    msg::Ping ping;
    msg::NewWorkConn work;
    // A braced list is evaluated from left to right, so the three uses run in the written order,
    // with the ping between two logins.
    for (base::Error err : {(*a)->SetLogin(login), (*a)->SetPing(ping), (*a)->SetLogin(login)})
      EXPECT_EQ(err ? err.Message() : "", c.want_err);
    ASSERT_FALSE((*a)->SetNewWorkConn(work));  // not in scope
    EXPECT_EQ(work.PrivilegeKey, "");
    EXPECT_EQ(static_cast<int>(endpoint->Requests().size() - before), c.want_requests);
    if (c.want_err.empty()) {
      EXPECT_TRUE(login.PrivilegeKey.starts_with("token-"));
      EXPECT_TRUE(ping.PrivilegeKey.starts_with("token-"));
      // OIDC fills only the key; the timestamp keeps its initial zero.
      EXPECT_EQ(login.Timestamp, 0);
    } else {
      EXPECT_EQ(login.PrivilegeKey, "");
    }
  }
}

TEST_F(OIDCTest, RequestParametersAndCredentials) {
  auto cfg = Config();
  cfg.OIDC.Audience = "tunnel";
  cfg.OIDC.AdditionalEndpointParams = {{"resource", "r1"}};
  auto a = BuildClientAuth(&cfg, nullptr);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  msg::Login login;
  ASSERT_FALSE((*a)->SetLogin(login));
  auto seen = endpoint->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].basic);
  // "scope" is sent even when empty, and is then left out of the parsed form.
  EXPECT_EQ(seen[0].params,
            (std::map<std::string, std::string>{{"audience", "tunnel"},
                                                {"grant_type", "client_credentials"},
                                                {"resource", "r1"},
                                                {"scope", ""}}));

  // An endpoint that takes the credentials only in the body: one 401, then the body, which is
  // remembered for that endpoint.
  endpoint->SetBodyCredentialsOnly(true);
  // The query makes this a different token URL from the one used above, whose header style is
  // already learnt; otherwise the 401 would be final.
  auto body_cfg = Config(std::string(standin::OAuth2Endpoint::kPath) + "?body");
  auto b = BuildClientAuth(&body_cfg, nullptr);
  ASSERT_FALSE((*b)->SetLogin(login));
  auto c = BuildClientAuth(&body_cfg, nullptr);
  ASSERT_FALSE((*c)->SetLogin(login));
  seen = endpoint->Requests();
  // One request from the first service, two from b (header refused, body accepted) and one from c,
  // which starts with the body because the style is shared between services.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[1].basic);
  EXPECT_FALSE(seen[2].basic);
  EXPECT_FALSE(seen[3].basic);

  // Wrong credentials are refused with the endpoint's code.
  auto wrong = Config(std::string(standin::OAuth2Endpoint::kPath) + "?wrong");
  // The endpoint still takes only body credentials, so this login is refused twice, and the error
  // reported is that of the second attempt.
  wrong.OIDC.ClientSecret = "nope";
  auto w = BuildClientAuth(&wrong, nullptr);
  base::Error err = (*w)->SetLogin(login);
  EXPECT_EQ(err.Message(),
            "couldn't generate OIDC token for login: oauth2: cannot fetch token: 401 "
            "Unauthorized: invalid_client");
  // The configured secret must not leak into the error text.
  EXPECT_EQ(err.Message().find("nope"), std::string::npos);
}

// Each of these errors is reported by the build itself, before any token is requested.
TEST_F(OIDCTest, ConstructionErrors) {
  auto cfg = Config();
  cfg.OIDC.ClientID.clear();
  EXPECT_EQ(BuildClientAuth(&cfg, nullptr).error().Message(), "auth.oidc.clientID is required");

  testsupport::TempDir dir;
  cfg = Config();
  // The file can be read but holds no certificate, which has to give a different message from the
  // absent file below.
  cfg.OIDC.TrustedCaFile = dir.WriteFile("ca.pem", "no certificates here");
  EXPECT_EQ(BuildClientAuth(&cfg, nullptr).error().Message(),
            "failed to create OIDC HTTP client: failed to parse OIDC CA certificate from file \"" +
                cfg.OIDC.TrustedCaFile + "\"");
  cfg.OIDC.TrustedCaFile = dir.Join("absent.pem");
  EXPECT_TRUE(
      BuildClientAuth(&cfg, nullptr)
          .error()
          .Message()
          .starts_with(
              "failed to create OIDC HTTP client: failed to read OIDC CA certificate file "));
  cfg = Config();
  // The bracket of the IPv6 host is not closed, so the URL cannot be parsed. The CA file is valid
  // here, as it is loaded before the proxy is looked at.
  cfg.OIDC.ProxyURL = "http://[::1";
  EXPECT_TRUE(BuildClientAuth(&cfg, nullptr)
                  .error()
                  .Message()
                  .starts_with("failed to create OIDC HTTP client: failed to parse OIDC proxy URL "
                               "\"http://[::1\": "));
}

}  // namespace
}  // namespace tunnel::auth
