#include "base/http/file_server.h"

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/temp_dir.h"

namespace base::http {
namespace {

// Serves handler on a loopback port for the life of the fixture and sends raw requests, so that
// paths reach the server exactly as written.
class FileServerTest : public ::testing::Test {
 protected:
  void Serve(std::shared_ptr<Handler> handler) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr_ = (*l)->Addr().String();
    server_.Handler = std::move(handler);
    Go("serve", [this, l = *l] { (void)server_.Serve(l); });
  }
  std::string Get(std::string_view method, std::string_view target) {
    auto c = net::Dial("tcp", addr_);
    EXPECT_TRUE(c.has_value());
    EXPECT_FALSE((*c)->Write(std::string(method) + " " + std::string(target) +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto got = net::ReadAll(**c);
    return got ? *got : got.error().Message();
  }

  testsupport::TempDir dir_;
  Server server_;
  std::string addr_;
};

TEST_F(FileServerTest, ServesFilesAndIndexesBelowItsDirectoryOnly) {
  testsupport::TempDir outside;
  outside.WriteFile("secret.txt", "SECRET");
  ASSERT_EQ(mkdirat(dir_.fd(), "root", 0700), 0);
  ASSERT_EQ(mkdirat(dir_.fd(), "root/docs", 0700), 0);
  ASSERT_EQ(mkdirat(dir_.fd(), "root/empty", 0700), 0);
  dir_.WriteFile("root/app.JS", "let a = 1;");
  dir_.WriteFile("root/docs/index.html", "<p>docs</p>");
  dir_.WriteFile("root/blob", std::string("\x00\x01", 2));
  dir_.WriteFile("secret.txt", "SECRET");
  Serve(FileServer(Dir(dir_.Join("root"))));

  struct Case {
    std::string method, target, status, want;  // want: a header line or the body's end
  } cases[] = {
      {"GET", "/app.JS", "200 OK", "Content-Type: text/javascript; charset=utf-8\r\n"},
      {"GET", "/app.JS", "200 OK", "\r\n\r\nlet a = 1;"},
      {"HEAD", "/app.JS", "200 OK", "Content-Length: 10\r\n"},
      {"GET", "/blob", "200 OK", "Content-Type: application/octet-stream\r\n"},
      {"GET", "/docs/", "200 OK", "\r\n\r\n<p>docs</p>"},
      {"GET", "/docs", "301 Moved Permanently", "Location: docs/\r\n"},
      {"GET", "/docs/index.html?x=1", "301 Moved Permanently", "Location: ./?x=1\r\n"},
      {"GET", "/app.JS/", "301 Moved Permanently", "Location: ../app.JS\r\n"},
      {"GET", "/empty/", "404 Not Found", "404 page not found\n"},
      {"GET", "/missing", "404 Not Found", "404 page not found\n"},
      {"GET", "/%2e%2e/secret.txt", "404 Not Found", "404 page not found\n"},
      {"GET", "/..%2f..%2fsecret.txt", "404 Not Found", "404 page not found\n"},
      {"POST", "/app.JS", "405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
  };
  for (const Case& c : cases) {
    std::string got = Get(c.method, c.target);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.method << " " << c.target << "\n" << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.method << " " << c.target << "\n" << got;
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << c.target;
  }
  EXPECT_FALSE(Get("HEAD", "/app.JS").ends_with("let a = 1;"));
}

TEST_F(FileServerTest, EmptyFileSystemFindsNothing) {
  auto f = EmptyFileSystem()->Open("/favicon.ico");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(Is(f.error(), ErrNotExist));
  EXPECT_EQ(f.error().Message(), "open /favicon.ico: file does not exist");
  Serve(FileServer(EmptyFileSystem()));
  EXPECT_TRUE(Get("GET", "/").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(FileServerTest, MuxAnswersWrongMethodsWithItsSetHandler) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_FALSE(mux->HandleFunc("GET /only", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
  mux->SetMethodNotAllowedHandler(MakeHandler([](ResponseWriter& w, Request&) {
    w.WriteHeader(kStatusMethodNotAllowed);
  }));
  Serve(mux);
  std::string got = Get("POST", "/only");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << got;
  EXPECT_NE(got.find("Allow: GET, HEAD\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
}

}  // namespace
}  // namespace base::http
