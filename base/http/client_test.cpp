#include "base/http/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/sync.h"
#include "testsupport/gzip.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)mux_->HandleFunc("/hello", [](ResponseWriter& w, Request& r) {
      w.Header().Set("X-Method", r.Method);
      (void)w.Write("hello " + r.URL.Query().Get("name") + " from " + r.RemoteAddr);
    });
    (void)mux_->HandleFunc("POST /echo", [](ResponseWriter& w, Request& r) {
      auto body = net::ReadAll(*r.Body);
      w.Header().Set("X-Length", std::to_string(r.ContentLength));
      (void)w.Write(body ? *body : "error");
    });
    (void)mux_->HandleFunc("/moved", [](ResponseWriter& w, Request&) {
      w.Header().Set("Location", "/hello?name=redirected");
      w.WriteHeader(kStatusFound);
    });
    (void)mux_->HandleFunc("/gzip", [](ResponseWriter& w, Request& r) {
      if (r.Header.Get("Accept-Encoding") == "gzip") {
        w.Header().Set("Content-Encoding", "gzip");
        (void)w.Write(testsupport::Gzip("compressed text"));
      } else {
        (void)w.Write("plain text");
      }
    });
  }
  void Serve(std::shared_ptr<net::Listener> l) {
    server_.Handler = mux_;
    Go("serve", [this, l, done = served_] { done.Send(server_.Serve(l)); });
  }
  // Serves over TLS with a leaf of ca for localhost and 127.0.0.1; returns the https origin.
  std::string ServeTLS(testsupport::TestCA& ca) {
    testsupport::TestCert leaf = ca.Issue({"localhost", "127.0.0.1"});
    net::TLSConfig tls;
    tls.CertPEM = leaf.CertPEM;
    tls.KeyPEM = leaf.KeyPEM;
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) return "";
    std::string origin = "https://" + (*l)->Addr().String();
    auto tl = net::NewTLSListener(*l, tls);
    EXPECT_TRUE(tl.has_value());
    if (tl) Serve(*tl);
    return origin;
  }
  void StartTCP() {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    base_ = "http://" + (*l)->Addr().String();
    Serve(*l);
  }
  void TearDown() override {
    (void)server_.Close();
    (void)served_.RecvTimeout(kSecond * 5);
  }
  Result<std::string> Get(Client& c, const std::string& url, int* status = nullptr) {
    auto req = NewRequest(Background(), "GET", url);
    if (!req) return std::unexpected(req.error());
    auto resp = c.Do(*req);
    if (!resp) return std::unexpected(resp.error());
    if (status) *status = resp->StatusCode;
    return net::ReadAll(*resp->Body);
  }

  std::shared_ptr<ServeMux> mux_ = std::make_shared<ServeMux>();
  Server server_;
  Chan<Error> served_{1};
  std::string base_;
};

TEST_F(ClientTest, TCPRequestsReuseTheConnection) {
  StartTCP();
  Client c;
  int status = 0;
  auto first = Get(c, base_ + "/hello?name=a%20b", &status);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(first->starts_with("hello a b from 127.0.0.1:")) << *first;
  auto second = Get(c, base_ + "/hello?name=a%20b");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);  // same client address: the connection was kept

  // Bodies held in memory up to the upload buffer's size go to the transfer at once; larger
  // ones are read by an upload task.
  for (size_t size : {size_t{1000}, size_t{64 * 1024}, size_t{100000}}) {
    std::string body(size, 'p');
    body.back() = 'q';
    auto post = NewRequest(Background(), "POST", base_ + "/echo", body);
    ASSERT_TRUE(post.has_value());
    post->Header.Set("Content-Type", "application/octet-stream");
    auto resp = c.Do(*post);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200) << resp->Status;
    EXPECT_EQ(resp->Header.Get("X-Length"), std::to_string(size));
    if (size == 100000) EXPECT_EQ(resp->ContentLength, -1);  // streamed back chunked
    auto echoed = net::ReadAll(*resp->Body);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
    EXPECT_EQ(*echoed, body) << size;
  }

  auto missing = Get(c, base_ + "/missing", &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(*missing, "404 page not found\n");
}

TEST_F(ClientTest, SharedClientsUseOneEngineAndItsConnections) {
  StartTCP();
  std::shared_ptr<Client> a = Client::Shared();
  std::shared_ptr<Client> b = Client::Shared();
  b->Timeout = kSecond * 10;  // settings stay each client's own
  EXPECT_EQ(a->Timeout, Duration());
  auto first = Get(*a, base_ + "/hello?name=x");
  auto second = Get(*b, base_ + "/hello?name=x");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*first, *second);  // same client address: b used the connection a made
}

// A request body that gives "first ", then waits for the gate, then gives "second" and ends.
class GatedReader : public net::Reader {
 public:
  explicit GatedReader(Chan<int> gate) : gate_(std::move(gate)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (step_ == 1) (void)gate_.RecvTimeout(kSecond * 5);
    if (step_ >= 2) return std::unexpected(Error(ErrEOF));
    std::string_view part = step_++ == 0 ? "first " : "second";
    std::memcpy(buf.data(), part.data(), part.size());
    return part.size();
  }

 private:
  Chan<int> gate_;
  int step_ = 0;
};

TEST_F(ClientTest, AStalledUploadHoldsUpOnlyItsOwnTransfer) {
  StartTCP();
  auto c = std::make_shared<Client>();
  c->Timeout = kSecond * 3;
  Chan<int> gate(1);
  auto slow = NewRequest(Background(), "POST", base_ + "/echo");
  ASSERT_TRUE(slow.has_value());
  slow->Body = std::make_shared<GatedReader>(gate);
  slow->ContentLength = -1;
  Chan<std::string> slow_done(1);
  Go("slow-upload", [c, req = *slow, slow_done] {
    auto resp = c->Do(req);
    auto body =
        resp ? net::ReadAll(*resp->Body) : Result<std::string>(std::unexpected(resp.error()));
    slow_done.Send(body ? *body : "error: " + body.error().Message());
  });

  // While the first body is stalled, another request runs to its end.
  auto start = std::chrono::steady_clock::now();
  auto fast = Get(*c, base_ + "/hello?name=fast");
  auto took = std::chrono::steady_clock::now() - start;
  gate.Send(1);
  auto slow_body = slow_done.RecvTimeout(kSecond * 10);  // joins the task before anything can fail
  ASSERT_TRUE(fast.has_value()) << fast.error().Message();
  EXPECT_TRUE(fast->starts_with("hello fast")) << *fast;
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(slow_body.has_value());
  EXPECT_EQ(*slow_body, "first second");
}

TEST_F(ClientTest, HostHeaderIsCheckedLikeEveryField) {
  StartTCP();
  Client c;
  auto req = NewRequest(Background(), "GET", base_ + "/hello");
  ASSERT_TRUE(req.has_value());
  req->Host = "example.test\r\nX-Injected: 1";
  auto resp = c.Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Message().find("http: invalid Host header"), std::string::npos)
      << resp.error().Message();
}

TEST_F(ClientTest, UnixSocket) {
  testsupport::TempDir dir("zarn-http");
  auto l = net::ListenUnix(dir.Join("api.sock"), 0600);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  Serve(*l);
  Client c;
  c.UnixSocket = dir.Join("api.sock");
  auto got = Get(c, "http://daemon/hello?name=unix");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->starts_with("hello unix from ")) << *got;
  (void)server_.Close();
}

TEST_F(ClientTest, RedirectsReturnToTheCallerUnlessAPolicyFollows) {
  StartTCP();
  Client c;
  auto req = NewRequest(Background(), "GET", base_ + "/moved");
  auto resp = c.Do(*req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Location()->String(), base_ + "/hello?name=redirected");

  std::vector<std::string> seen;
  c.CheckRedirect = [&](const Request& next, const std::vector<const Request*>& via) {
    seen.push_back(via.back()->URL.Path + " -> " + next.URL.RequestURI());
    return DefaultCheckRedirect(next, via);
  };
  int status = 0;
  auto followed = Get(c, base_ + "/moved", &status);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(followed->starts_with("hello redirected"));
  EXPECT_EQ(seen, std::vector<std::string>{"/moved -> /hello?name=redirected"});

  c.CheckRedirect = [](const Request&, const std::vector<const Request*>&) {
    return Error(ErrUseLastResponse);
  };
  auto stopped = Get(c, base_ + "/moved", &status);
  EXPECT_EQ(status, 302);
}

TEST_F(ClientTest, FollowedRedirectKeepsCredentialsOnlyWithinTheOrigin) {
  // A second server on another port of the same host: a different origin.
  auto other = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(other.has_value());
  std::string otherBase = "http://" + (*other)->Addr().String();
  auto otherMux = std::make_shared<ServeMux>();
  auto echo = [](ResponseWriter& w, Request& r) {
    (void)w.Write("cookie=" + r.Header.Get("Cookie") + " auth=" + r.Header.Get("Authorization"));
  };
  (void)otherMux->HandleFunc("/echo-creds", echo);
  (void)mux_->HandleFunc("/echo-creds", echo);
  (void)mux_->HandleFunc("/to-other", [otherBase](ResponseWriter& w, Request&) {
    w.Header().Set("Location", otherBase + "/echo-creds");
    w.WriteHeader(kStatusFound);
  });
  (void)mux_->HandleFunc("/to-self", [](ResponseWriter& w, Request&) {
    w.Header().Set("Location", "/echo-creds");
    w.WriteHeader(kStatusFound);
  });
  Server otherServer;
  otherServer.Handler = otherMux;
  Chan<Error> otherDone(1);
  Go("serve-other",
     [&otherServer, l = *other, otherDone] { otherDone.Send(otherServer.Serve(l)); });
  StartTCP();

  Client c;
  c.CheckRedirect = DefaultCheckRedirect;
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/to-self", "cookie=s=1 auth=Bearer t"}, {"/to-other", "cookie= auth="}}) {
    auto req = NewRequest(Background(), "GET", base_ + path);
    ASSERT_TRUE(req.has_value());
    req->Header.Set("Cookie", "s=1");
    req->Header.Set("Authorization", "Bearer t");
    auto resp = c.Do(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(net::ReadAll(*resp->Body).value_or("error"), want) << path;
  }
  (void)otherServer.Close();
  (void)otherDone.RecvTimeout(kSecond * 5);
}

TEST_F(ClientTest, CancelMidBodyStopsAtOnce) {
  Chan<int> stuck(1);
  (void)mux_->HandleFunc("/stream", [stuck](ResponseWriter& w, Request& r) {
    (void)w.Write(std::string(100, 'x'));
    (void)w.Flush();
    r.Context.Done().WaitFor(kSecond * 10);
    stuck.Send(1);
  });
  StartTCP();
  Client c;
  auto [ctx, cancel] = WithCancel(Background());
  auto req = NewRequest(ctx, "GET", base_ + "/stream");
  auto resp = c.Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  uint8_t buf[100];
  ASSERT_FALSE(net::ReadFull(*resp->Body, buf));
  Go("cancel", [cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto more = resp->Body->Read(buf);
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(Is(more.error(), ErrCanceled)) << more.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The server sees the connection go.
  EXPECT_TRUE(stuck.RecvTimeout(kSecond * 5).has_value());
}

// A large body read in odd sizes by a reader that sometimes lags (so that the transfer pauses on
// a full buffer, and buffered bytes move to make room) arrives whole and in order.
TEST_F(ClientTest, LargeBodyArrivesWholeThroughALaggingReader) {
  std::string body(4 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7) % 253);
  (void)mux_->HandleFunc("/large", [&body](ResponseWriter& w, Request&) { (void)w.Write(body); });
  StartTCP();
  Client c;
  c.BodyBufferSize = 100 * 1000;
  auto req = NewRequest(Background(), "GET", base_ + "/large");
  auto resp = c.Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  std::string got;
  std::vector<uint8_t> buf(7777);
  for (int i = 0;; ++i) {
    if (i % 50 == 0) std::this_thread::sleep_for(2ms);
    auto n = resp->Body->Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

TEST_F(ClientTest, TimeOuts) {
  (void)mux_->HandleFunc("/slow", [](ResponseWriter& w, Request& r) {
    r.Context.Done().WaitFor(kSecond * 5);
    (void)w.Write("late");
  });
  StartTCP();
  Client c;
  c.ResponseHeaderTimeout = kMillisecond * 100;
  auto start = std::chrono::steady_clock::now();
  auto r = Get(c, base_ + "/slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  Client whole;
  whole.Timeout = kMillisecond * 100;
  auto r2 = Get(whole, base_ + "/slow");
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(net::IsTimeout(r2.error())) << r2.error().Message();

  auto refused = net::Listen("tcp", "127.0.0.1:0");
  std::string dead = "http://" + (*refused)->Addr().String() + "/";
  (void)(*refused)->Close();
  auto r3 = Get(whole, dead);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(ErrnoOf(r3.error()), ECONNREFUSED) << r3.error().Message();
}

TEST_F(ClientTest, DecompressionSwitch) {
  StartTCP();
  Client c;
  auto req = NewRequest(Background(), "GET", base_ + "/gzip");
  auto resp = c.Do(*req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_TRUE(resp->Uncompressed);
  EXPECT_EQ(resp->Header.Get("Content-Encoding"), "");
  EXPECT_EQ(*net::ReadAll(*resp->Body), "compressed text");

  Client raw;
  raw.DisableCompression = true;
  EXPECT_EQ(*Get(raw, base_ + "/gzip"), "plain text");
}

TEST_F(ClientTest, HTTPSWithTestCA) {
  testsupport::TestCA ca;
  std::string url = ServeTLS(ca) + "/hello?name=tls";

  Client c;
  c.CAPEM = ca.CertPEM();
  auto got = Get(c, url);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->starts_with("hello tls"));

  testsupport::TestCA other;
  Client wrong;
  wrong.CAPEM = other.CertPEM();
  auto refused = Get(wrong, url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), net::ErrCertificateVerification)) << refused.error().Message();
}

TEST_F(ClientTest, HTTPSTrustsTheEnvironmentsCertFileWhenNoCAIsSet) {
  testsupport::TestCA ca;
  std::string url = ServeTLS(ca) + "/hello?name=env";

  testsupport::TempDir dir;
  std::string caFile = dir.Join("ca.pem");
  {
    std::ofstream f(caFile);
    f << ca.CertPEM();
  }
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  Client c;
  auto got = Get(c, url);
  // A CA given to the client wins over the environment's.
  testsupport::TestCA other;
  Client explicitCA;
  explicitCA.CAPEM = other.CertPEM();
  auto refused = Get(explicitCA, url);
  if (restore) {
    setenv("SSL_CERT_FILE", restore->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->starts_with("hello env"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), net::ErrCertificateVerification)) << refused.error().Message();
}

// Roots are parsed once for many connections, but never stand in for other roots: a client copy
// trusting another CA does not ride its original's verified connection, and a CA file whose text
// changed is read anew.
TEST_F(ClientTest, HTTPSParsedRootsFollowTheirSource) {
  testsupport::TestCA ca, other;
  std::string url = ServeTLS(ca) + "/hello?name=roots";
  auto refusedBy = [&](Client& c) {
    auto got = Get(c, url);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), net::ErrCertificateVerification)) << got.error().Message();
  };

  Client c;
  c.CAPEM = ca.CertPEM();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Get(c, url).has_value());
  auto copy = c.Clone();
  copy->CAPEM = other.CertPEM();
  refusedBy(*copy);

  testsupport::TempDir dir;
  std::string caFile = dir.Join("ca.pem");
  auto write = [&](const std::string& pem) {
    std::ofstream f(caFile, std::ios::trunc);
    f << pem;
  };
  write(ca.CertPEM());
  Client byFile;
  byFile.CAFile = caFile;
  ASSERT_TRUE(Get(byFile, url).has_value());
  write(other.CertPEM());
  Client later;
  later.CAFile = caFile;
  refusedBy(later);
  write("not a certificate\n");
  refusedBy(later);
}

TEST(Proxy, FromEnvironment) {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", "proxy.test:3128"},
                                            {"http_proxy", "http://p2.test:8080"},
                                            {"NO_PROXY", ".internal,10.0.0.0/8,skip.test:443"}};
  ProxyFunc proxy = ProxyFromEnvironment([&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  auto choose = [&](const char* url) {
    auto r = NewRequest(Background(), "GET", url);
    auto p = proxy(*r);
    return p && *p ? (*p)->String() : std::string();
  };
  EXPECT_EQ(choose("https://example.com/"), "http://proxy.test:3128");
  EXPECT_EQ(choose("http://example.com/"), "http://p2.test:8080");
  EXPECT_EQ(choose("https://a.internal/"), "");
  EXPECT_EQ(choose("https://10.1.2.3/"), "");
  EXPECT_EQ(choose("https://skip.test/"), "");
  EXPECT_EQ(choose("http://skip.test/"), "http://p2.test:8080");  // other port
  EXPECT_EQ(choose("https://localhost:8443/"), "");
  EXPECT_EQ(choose("https://127.0.0.1/"), "");
}

}  // namespace
}  // namespace base::http
