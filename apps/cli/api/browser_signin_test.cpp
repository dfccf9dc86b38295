// Browser sign-in in headless Chromium driven through W3C WebDriver (chromedriver), against the
// stand-in's identity provider. Chromium must be installed (scripts/bootstrap installs it): a
// missing browser fails this test.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/api/signin.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/exec.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "sdk/zarn/client/client.h"
#include "standin/server.h"
#include "testsupport/temp_dir.h"

namespace cli::api {
namespace {

// The member name the WebDriver standard fixes for an element reference. Find reads the element id
// from it.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// The base64 SHA-256 of the public key the server at hostPort presents, so that Chromium can be
// told to accept that one certificate (and no other) without a trusted root.
std::string presentedKeyHash(const std::string& hostPort) {
  // A new client context does not verify the peer by default, so the handshake can complete
  // although no trusted root vouches for the certificate, and the certificate can then be read.
  // The context is declared before the BIO so that it is destroyed after it.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), BIO_free_all);
  BIO_set_conn_hostname(bio.get(), hostPort.c_str());
  if (BIO_do_handshake(bio.get()) != 1) return "";
  SSL* ssl = nullptr;
  BIO_get_ssl(bio.get(), &ssl);
  // The ssl pointer is borrowed from the BIO and must not be freed here, whereas get1 hands over a
  // reference to the certificate that this function has to release.
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  if (!cert) return "";
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free below. The encoding
  // covers the whole SubjectPublicKeyInfo, algorithm included, because that is what Chromium
  // hashes for its SPKI list; hashing the bare key bits would never match.
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (n <= 0) return "";
  const auto digest = base::Sha256(base::ByteSpan(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return base::EncodeBase64(std::span<const uint8_t>(digest));
}

// A WebDriver session of a headless Chromium started by chromedriver.
class Browser {
 public:
  // Fails the test (and stays unusable) when the driver or the browser cannot start.
  Browser(const std::string& profile, const std::string& keyHash) {
    auto driver = base::exec::LookPath("chromedriver");
    auto chromium = base::exec::LookPath("chromium");
    if (!driver || !chromium) {
      ADD_FAILURE() << "chromium and chromedriver are needed (scripts/bootstrap installs them)";
      return;
    }
    // Port 0 makes the system pick a free port. The listener is closed again before the driver
    // starts, since the driver has to bind that same port.
    auto probe = base::net::Listen("tcp4", "127.0.0.1:0");
    if (!probe) return;
    const std::string address = (*probe)->Addr().String();
    const std::string port(base::Cut(address, ":").after);
    (void)(*probe)->Close();
    base::exec::Cmd cmd;
    cmd.path = *driver;
    cmd.args = {*driver, "--port=" + port};
    cmd.process_group = true;
    // The browser keeps its crash database and settings under HOME: give it the fresh profile.
    std::vector<std::string> env;
    // The inherited HOME is left out before the new one is appended, so that the child sees just
    // one value for it.
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
    }
    env.push_back("HOME=" + profile);
    cmd.env = std::move(env);
    auto started = base::exec::Start(base::Background(), cmd);
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return;
    }
    driver_.emplace(std::move(*started));
    root_ = "http://" + address;
    // Polls at most 200 times with 50 ms between tries, so about 10 seconds of sleeping. Running
    // out of tries is not reported here: the session request below then fails and reports it.
    for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    base::json::Writer w;
    w.BeginObject().Key("capabilities").BeginObject().Key("alwaysMatch").BeginObject();
    w.Key("goog:chromeOptions").BeginObject().Member("binary", *chromium).Key("args").BeginArray();
    // The SPKI exception takes effect in Chromium only together with --user-data-dir, so these two
    // arguments belong together.
    for (const std::string& arg :
         {std::string("--headless"), std::string("--no-sandbox"), std::string("--disable-gpu"),
          std::string("--disable-quic"), std::string("--no-first-run"), std::string("--disable-background-networking"),
          std::string("--disable-component-update"), std::string("--disable-sync"), "--user-data-dir=" + profile,
          "--ignore-certificate-errors-spki-list=" + keyHash}) {
      w.String(arg);
    }
    w.EndArray().EndObject().EndObject().EndObject().EndObject();
    auto session = call("POST", "/session", w.Finish().value_or("{}"));
    // WebDriver wraps its answers in "value", which call has already removed, so sessionId is
    // looked up directly in the result.
    const base::json::Value* id = session ? session->Find("sessionId") : nullptr;
    if (id == nullptr || !id->IsString()) {
      ADD_FAILURE() << "no WebDriver session";
      return;
    }
    // Set as the last step, so a non-empty session_ means that the whole construction succeeded;
    // usable and the destructor depend on that. It serves as the path prefix of later commands,
    // for example "/session/abc" followed by "/url".
    session_ = "/session/" + std::string(id->Text());
  }

  // The session is ended in the destructor body, while client_ and driver_ still exist: members
  // are destroyed only after the body has run.
  ~Browser() {
    if (!session_.empty()) (void)call("DELETE", session_, "");
  }

  bool usable() const { return !session_.empty(); }

  void Navigate(const std::string& url) {
    base::json::Writer w;
    w.BeginObject().Member("url", url).EndObject();
    (void)call("POST", session_ + "/url", w.Finish().value_or("{}"));
  }
  std::string Title() { return text(call("GET", session_ + "/title", "")); }
  // The element found by a locator strategy ("css selector", "link text").
  std::string Find(std::string_view using_, std::string_view value) {
    base::json::Writer w;
    w.BeginObject().Member("using", using_).Member("value", value).EndObject();
    auto found = call("POST", session_ + "/element", w.Finish().value_or("{}"));
    // When nothing matches, the driver answers with an error object that lacks this key, so the
    // result is an empty id and not a failure.
    const base::json::Value* id = found ? found->Find(kElementKey) : nullptr;
    return id != nullptr && id->IsString() ? std::string(id->Text()) : "";
  }
  std::string Text(const std::string& element) { return text(call("GET", session_ + "/element/" + element + "/text", "")); }
  std::string Href(const std::string& element) {
    return text(call("GET", session_ + "/element/" + element + "/attribute/href", ""));
  }
  // The body is an empty object, not an empty string, because call sends no body at all for an
  // empty string and WebDriver expects JSON with a POST.
  void Click(const std::string& element) { (void)call("POST", session_ + "/element/" + element + "/click", "{}"); }
  // The page's text once it contains want (the page after a redirect chain may take a moment).
  std::string WaitForBody(std::string_view want) {
    std::string body;
    for (int i = 0; i < 100; ++i) {
      // The body element is looked up again in each round, because a reference found before a
      // navigation is stale on the next page.
      body = Text(Find("css selector", "body"));
      if (body.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After 100 rounds, about 5 seconds of sleeping, the last text read is returned even without
    // the wanted part, so the caller's comparison shows what the page really said.
    return body;
  }

 private:
  // A failed call, a null value and a non-string value all become an empty string, so a broken
  // command surfaces in the test as a failed comparison.
  static std::string text(const std::optional<base::json::Value>& v) {
    return v && v->IsString() ? std::string(v->Text()) : "";
  }

  bool ready() {
    // While the driver is not yet listening the request fails and call returns nothing, which
    // counts as not ready.
    auto status = call("GET", "/status", "");
    const base::json::Value* ready = status ? status->Find("ready") : nullptr;
    return ready != nullptr && ready->IsBool() && ready->Bool();
  }

  // The "value" member of the answer.
  std::optional<base::json::Value> call(std::string method, const std::string& path, std::string body) {
    // An empty body selects the request form without one, and the Content-Type below is set only
    // when there is a body.
    auto req = body.empty() ? base::http::NewRequest(base::Background(), std::move(method), root_ + path)
                            : base::http::NewRequest(base::Background(), std::move(method), root_ + path, std::move(body));
    if (!req) return std::nullopt;
    if (req->Body) req->Header.Set("Content-Type", "application/json");
    auto resp = client_.Do(*req);
    if (!resp || !resp->Body) return std::nullopt;
    auto text = base::net::ReadAll(*resp->Body);
    if (!text) return std::nullopt;
    auto doc = base::json::Parse(*text);
    // The HTTP status is not examined: a WebDriver error also carries a "value", an object
    // describing the error, which the callers reject because it lacks the string or key they want.
    const base::json::Value* value = doc && doc->IsObject() ? doc->Find("value") : nullptr;
    if (value == nullptr) return std::nullopt;
    // Returns a copy, since the pointer leads into doc, which ends with this function.
    return *value;
  }

  base::http::Client client_;
  // Empty until the driver has started, as the constructor can return before that.
  std::optional<base::exec::Process> driver_;
  std::string root_;
  std::string session_;
};

// Runs two sign-ins against one server with one browser: the first follows the email link and must
// yield the account token, the second follows the cancel link and must yield an error. In both,
// the page left in the browser is checked too.
TEST(BrowserSignIn, CompletesAndCancelsInHeadlessChromium) {
  auto srv = standin::Server::Start({});
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  const std::string hostPort((*srv)->BaseURL().substr(std::string_view("https://").size()));
  // Needed before the browser exists, because the hash is passed on its command line.
  const std::string keyHash = presentedKeyHash(hostPort);
  ASSERT_FALSE(keyHash.empty());

  // Declared before the browser so that the directory is removed only after the browser's
  // destructor has ended the session.
  testsupport::TempDir profile;
  Browser browser(profile.path(), keyHash);
  ASSERT_TRUE(browser.usable());

  Config config;
  config.BaseURL = (*srv)->BaseURL();
  config.HTTPClient = sdk::zarn::newHTTPClient((*srv)->CAFile());
  // Waits made through this hook return at once, so they add no time to the test.
  config.Sleep = [](base::Duration) {};

  // A browser that never comes back fails the test instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 60);
  // The callback plays the user: it opens the given address, checks the page and clicks. The empty
  // error it returns reports success, and the outcome of the click comes back as the token.
  auto token = SignInAccount(ctx, config, [&](const base::Context&, const std::string& url) {
    browser.Navigate(url);
    EXPECT_EQ(browser.Title(), "Sign in | Ombrix");
    EXPECT_EQ(browser.Text(browser.Find("css selector", "h1")), "Sign in or create an account");
    EXPECT_EQ(browser.Text(browser.Find("css selector", ".brand")), "Zarn™ by Ombrix");
    const std::string email = browser.Find("link text", "Continue with email");
    const std::string google = browser.Find("link text", "Continue with Google");
    const std::string password = browser.Find("link text", "Use your password");
    // All three links are checked for their connection parameter, but only the email link is
    // followed.
    for (const auto& [element, connection] : {std::pair{email, "connection=email"},
                                              std::pair{google, "connection=google-oauth2"},
                                              std::pair{password, "connection=Username-Password-Authentication"}}) {
      const std::string href = browser.Href(element);
      EXPECT_TRUE(href.starts_with((*srv)->BaseURL() + "/authorize?")) << href;
      EXPECT_NE(href.find(connection), std::string::npos) << href;
    }
    browser.Click(email);
    return base::Error();
  });
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, (*srv)->AccountToken());
  EXPECT_EQ(browser.WaitForBody("Return to Zarn"), "Return to Zarn to finish sign-in. You can close this tab.");

  // Reuses the context, so the 60 seconds cover both sign-ins together.
  auto canceled = SignInAccount(ctx, config, [&](const base::Context&, const std::string& url) {
    browser.Navigate(url);
    browser.Click(browser.Find("link text", "Cancel"));
    return base::Error();
  });
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().Message(), "account sign-in was canceled");
  EXPECT_EQ(browser.WaitForBody("canceled"), "Account sign-in was canceled. You can close this tab.");
  cancel();
}

}  // namespace
}  // namespace cli::api
