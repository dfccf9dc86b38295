// static_file and tls2raw behind the stand-in's edge, with curl as the user's client.
#include <gtest/gtest.h>

#include <chrono>

#include "base/http/http.h"
#include "base/net/socket.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"
#include "tunnel/plugin/client/stand_env_testing.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::plugin::client {
namespace {

using namespace testenv;

v1::StaticFilePluginOptions fileOpts(std::string dir, std::string prefix, std::string user = "",
                                     std::string pass = "") {
  v1::StaticFilePluginOptions o;
  o.Type = "static_file";
  o.LocalPath = std::move(dir);
  o.StripPrefix = std::move(prefix);
  o.HTTPUser = std::move(user);
  o.HTTPPassword = std::move(pass);
  return o;
}

// Runs curl through the edge against two proxies that share one directory. The status, headers and
// body of each answer are checked, and so is the absence of the file that lies outside the root.
TEST(StaticFilePluginTest, ServesTheDirectoryUnderItsPrefix) {
  testsupport::TempDir dir("static-file");
  ASSERT_EQ(mkdirat(dir.fd(), "root", 0700), 0);
  ASSERT_EQ(mkdirat(dir.fd(), "root/list", 0700), 0);
  // The text is 12 bytes long, with "hello" at offsets 0 to 4 and "world" at 7 to 11. The ranges
  // and the size in the cases below depend on that, so a change here must be carried over to them.
  dir.WriteFile("root/hello.txt", "hello, world");
  // The name holds characters that a listing must escape in two ways: percent-encoding in the link
  // and HTML entities in the visible text. The "listing" case expects both forms.
  dir.WriteFile("root/list/<b>&.txt", "x");
  // Sits beside root, not in it, so this text in an answer would mean that a path had climbed out
  // of the served directory.
  dir.WriteFile("secret.txt", "SECRET");
  // The prefix "pub" makes the first proxy serve under "/pub/", while the empty prefix of the
  // second serves the same files from "/" behind a login.
  PluginStand s({testenv::pluginProxy("files", fileOpts(dir.Join("root"), "pub")),
                 testenv::pluginProxy("locked", fileOpts(dir.Join("root"), "", "alice", "s3cret"))});
  const std::string base = "http://" + s.addr("files");
  const std::string size = "12";

  // One request and what it must give. The dates work because the file has just been written: 2100
  // is later than its change time and gives 304, 2004 is earlier and gives 200. The range 50-60
  // starts past the 12 bytes and gives 416. The dot-dot cases need --path-as-is, because curl
  // would otherwise resolve the dots itself and the server would never see them.
  struct Case {
    std::string name;
    std::vector<std::string> args;  // before the URL
    std::string path;
    std::string status;
    std::string want;  // a header line or the body's end
  } cases[] = {
      {"file", {}, "/pub/hello.txt", "200", "\r\n\r\nhello, world"},
      {"word without its slash", {}, "/pub", "404", "404 page not found\n"},
      {"outside the prefix", {}, "/hello.txt", "404", "404 page not found\n"},
      {"POST", {"-X", "POST"}, "/pub/hello.txt", "405", "Allow: GET, HEAD\r\n"},
      {"one range", {"-r", "0-4"}, "/pub/hello.txt", "206", "Content-Range: bytes 0-4/" + size + "\r\n"},
      {"one range's body", {"-r", "7-"}, "/pub/hello.txt", "206", "\r\n\r\nworld"},
      {"several ranges", {"-r", "0-1,7-8"}, "/pub/hello.txt", "206",
       "Content-Type: multipart/byteranges; boundary="},
      {"unsatisfiable range", {"-r", "50-60"}, "/pub/hello.txt", "416",
       "Content-Range: bytes */" + size + "\r\n"},
      {"not modified since", {"-z", "Fri, 01 Jan 2100 00:00:00 GMT"}, "/pub/hello.txt", "304", "Last-Modified: "},
      {"modified since", {"-z", "Thu, 01 Jan 2004 00:00:00 GMT"}, "/pub/hello.txt", "200", "hello, world"},
      {"listing", {}, "/pub/list/", "200", "<a href=\"%3Cb%3E&.txt\">&lt;b&gt;&amp;.txt</a>\n"},
      {"dot dot", {"--path-as-is"}, "/pub/../secret.txt", "301", "Location: /secret.txt\r\n"},
      {"encoded dot dot", {"--path-as-is"}, "/pub/%2e%2e/secret.txt", "404", "404 page not found\n"},
      {"encoded dot dots", {"--path-as-is"}, "/pub/%2e%2e%2f%2e%2e%2fsecret.txt", "404", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With -i curl prints the status line and headers before the body, so one string serves all
    // the checks below.
    std::vector<std::string> args = {"-i"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(base + c.path);
    auto r = curl(args);
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 " + c.status + " ")) << r.out << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
  }

  // Several ranges: both parts, each with its Content-Range.
  auto r = curl({"-r", "0-1,7-8", base + "/pub/hello.txt"});
  // Range ends are inclusive, so 0-1 is the two bytes "he" and 7-8 is "wo".
  EXPECT_NE(r.out.find("Content-Range: bytes 0-1/12\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhe\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Content-Range: bytes 7-8/12\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nwo\r\n"),
            std::string::npos);
  // Compressed: gzip on the wire, the file after decoding.
  r = curl({"-D", "-", "--compressed", base + "/pub/hello.txt"});
  // The option "-D -" writes the headers to the same output as the body. curl decodes the body but
  // leaves the headers as they came, so both the gzip mark and the plain text can be seen.
  EXPECT_NE(r.out.find("Content-Encoding: gzip\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Content-Length: "), std::string::npos) << "the compressed length, counted by the server";
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nhello, world")) << r.out;

  // Credentials: missing gets 401 with the realm after the delay; right ones pass.
  const std::string lockedURL = "http://" + s.addr("locked") + "/hello.txt";
  // Taken before curl starts, so the measured time also includes starting the process. Only a
  // lower bound is checked, which a slow machine cannot break.
  auto t0 = std::chrono::steady_clock::now();
  r = curl({"-i", lockedURL});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 401 ")) << r.out;
  EXPECT_NE(r.out.find("Www-Authenticate: Basic realm=\"Restricted\"\r\n"), std::string::npos) << r.out;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  // Without -i the output is the body alone, so it can be compared whole.
  r = curl({"-u", "alice:s3cret", lockedURL});
  EXPECT_EQ(r.out, "hello, world");
}

// A local TCP service that reports the bytes it gets until "!" and answers "ok".
struct RecordingService {
  // Port 0 lets the system pick a free port, which is why the address is read back from the
  // listener. The tasks capture copies and not this object, so they may outlive it.
  RecordingService() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = *l;
    addr = ln->Addr().String();
    base::Go("recording", [l = ln, got = got] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        // Each connection gets its own task, so one that stays open does not hold up the next
        // Accept.
        base::Go("recording-conn", [c = *c, got] {
          std::string seen;
          std::vector<uint8_t> b(1);
          // Reads byte by byte and stops right at the "!". A failed or empty read also ends the
          // loop, and what came until then is still reported.
          while (seen.empty() || seen.back() != '!') {
            auto n = c->Read(b);
            if (!n || *n == 0) break;
            seen.push_back(static_cast<char>(b[0]));
          }
          (void)c->Write("ok");
          (void)got.TrySend(seen);
          (void)c->Close();
        });
      }
    });
  }
  // Closing the listener makes the pending Accept fail, which ends the accept loop.
  ~RecordingService() { (void)ln->Close(); }
  std::shared_ptr<base::net::Listener> ln;
  std::string addr;
  base::Chan<std::string> got{8};
};

v1::TLS2RawPluginOptions tlsOpts(std::string local, std::string crt = "", std::string key = "") {
  v1::TLS2RawPluginOptions o;
  o.Type = "tls2raw";
  o.LocalAddr = std::move(local);
  o.CrtPath = std::move(crt);
  o.KeyPath = std::move(key);
  return o;
}

TEST(TLS2RawPluginTest, TerminatesTLSBeforeTheLocalService) {
  // The local services are declared before the stand, so they are destroyed after it and stay
  // reachable as long as it runs.
  HTTPApp app;
  RecordingService rec;
  testsupport::TempDir dir("tls2raw");
  testsupport::TestCA ca;
  auto leaf = ca.Issue({"app.test"});
  std::string caFile = testsupport::TestCA::WriteFile(dir.path(), "ca.pem", ca.CertPEM());
  std::string crt = testsupport::TestCA::WriteFile(dir.path(), "leaf.pem", leaf.CertPEM);
  std::string key = testsupport::TestCA::WriteFile(dir.path(), "leaf.key", leaf.KeyPEM);
  auto withHeader = testenv::pluginProxy("header", tlsOpts(rec.addr));
  // Asks for the text form of the PROXY header, which the last exchange below compares byte for
  // byte.
  withHeader->Transport.ProxyProtocolVersion = "v1";
  // Capturing starts before the stand does, so lines from its plugins are caught from the
  // beginning.
  auto log = util::log::CaptureLines();
  // The handshake limit is cut to 500 ms for the silent client at the end. It must stay below
  // kWait, because expectCutWithoutAnswer fails when its own read deadline comes first, yet leave
  // enough time for the real handshakes.
  PluginStand s({testenv::pluginProxy("ca", tlsOpts(app.addr, crt, key)),
                 testenv::pluginProxy("self", tlsOpts(app.addr)), withHeader},
                Limits{.Handshake = base::kMillisecond * 500});

  const std::string caPort = portOf(s.addr("ca"));
  // The certificate is issued for app.test, so curl must use that name in the URL. The --resolve
  // option maps it to loopback without DNS, and --cacert makes the test CA the one to verify
  // against.
  auto r = curl({"--cacert", caFile, "--resolve", "app.test:" + caPort + ":127.0.0.1",
                 "https://app.test:" + caPort + "/verified"});
  // Nothing after "ae=" shows that the request reached the app without an Accept-Encoding header.
  EXPECT_EQ(r.out, "GET /verified ae=") << r.err;
  // Without crtPath: a self-signed certificate, which curl refuses unless told not to verify.
  r = curl({"https://" + s.addr("self") + "/x"});
  EXPECT_NE(r.status, 0);
  r = curl({"-k", "https://" + s.addr("self") + "/self"});
  EXPECT_EQ(r.out, "GET /self ae=") << r.err;

  // The PROXY header reaches the local service before the decrypted bytes.
  auto user = base::net::Dial("tcp", s.addr("header"));
  ASSERT_TRUE(user);
  base::net::TLSConfig tc;
  // This proxy has no certificate files either, so its self-signed certificate would not pass
  // verification.
  tc.InsecureSkipVerify = true;
  auto tls = base::net::TLSClient(*user, tc);
  ASSERT_TRUE(tls);
  // Write returns an error, so false means success. The "!" is what makes RecordingService stop
  // reading and answer.
  ASSERT_FALSE((*tls)->Write("hi!"));
  (void)(*tls)->SetReadDeadline(base::RealClock().Now().Add(kWait));
  EXPECT_EQ(readUpTo(**tls, 2), "ok");
  // The service writes "ok" before it passes on what it saw, so the answer can get here first and
  // this has to wait.
  auto seen = rec.got.RecvTimeout(kWait);
  ASSERT_TRUE(seen);
  // The header must name the user's own socket, not the work connection, so the expected source
  // port comes from the raw connection under the TLS client. The destination port is the one the
  // edge listens on for this proxy.
  auto userPort = portOf((*user)->LocalAddr().String());
  EXPECT_EQ(*seen, "PROXY TCP4 127.0.0.1 127.0.0.1 " + userPort + " " + portOf(s.addr("header")) + "\r\nhi!");

  // A client that never starts its handshake is cut at the limit, with one warn line.
  expectCutWithoutAnswer(s.addr("self"));
  EXPECT_TRUE(Eventually([&] { return log->Text().find("[self] tls handshake error: ") != std::string::npos; }))
      << log->Text();
}

}  // namespace
}  // namespace tunnel::plugin::client
