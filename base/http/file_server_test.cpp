/*
 * Tests the file server over real loopback connections, and the range, date and content type
 * helpers by direct calls. A test fills the fixture's directory, starts the server once and then
 * sends requests, each on its own connection, whose raw response is compared with a table. Files
 * containing "SECRET" lie outside the served root, so that text in a response shows that a lookup
 * escaped. Link handling is checked twice: through the server, and by calling the walk that
 * refuses links.
 */
#include "base/http/file_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/http/file_server_internal.h"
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
  // Must run before any request, since it fills in addr_. Port 0 lets the system choose a free
  // port, and the socket already listens when the background task starts, so a client can connect
  // at once.
  void Serve(std::shared_ptr<Handler> handler) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr_ = (*l)->Addr().String();
    server_.Handler = std::move(handler);
    Go("serve", [this, l = *l] { (void)server_.Serve(l); });
  }
  // Sends the target unchanged, so encoded dots and slashes reach the server. "Connection: close"
  // makes the server end the connection after its answer, which is what lets ReadAll return. A
  // read error comes back as its message and then fails the caller's status check.
  std::string Get(std::string_view method, std::string_view target) {
    auto c = net::Dial("tcp", addr_);
    EXPECT_TRUE(c.has_value());
    EXPECT_FALSE((*c)->Write(std::string(method) + " " + std::string(target) +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto got = net::ReadAll(**c);
    return got ? *got : got.error().Message();
  }

  // Declared first and so destroyed last: the directory outlives the server that reads from it.
  testsupport::TempDir dir_;
  Server server_;
  std::string addr_;
};

TEST_F(FileServerTest, ServesFilesAndIndexesBelowItsDirectoryOnly) {
  testsupport::TempDir outside;
  outside.WriteFile("secret.txt", "SECRET");
  // The root lies one level below the temporary directory, so the "secret.txt" beside it is
  // exactly what a single ".." would reach.
  ASSERT_EQ(mkdirat(dir_.fd(), "root", 0700), 0);
  ASSERT_EQ(mkdirat(dir_.fd(), "root/docs", 0700), 0);
  ASSERT_EQ(mkdirat(dir_.fd(), "root/empty", 0700), 0);
  dir_.WriteFile("root/app.JS", "let a = 1;");
  dir_.WriteFile("root/docs/index.html", "<p>docs</p>");
  // The length is given because a C string would stop at the leading NUL. Without an extension the
  // type comes from these two bytes.
  dir_.WriteFile("root/blob", std::string("\x00\x01", 2));
  dir_.WriteFile("secret.txt", "SECRET");
  Serve(FileServer(Dir(dir_.Join("root"))));

  // "/%2e%2e/secret.txt" decodes to "/../secret.txt" and cleans to "/secret.txt", which does not
  // exist below the root, hence 404. "/app.JS" also shows that letter case in the extension is
  // ignored.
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
      {"GET", "/empty/", "200 OK", "<pre>\n</pre>\n"},
      {"GET", "/", "200 OK", "<a href=\"docs/\">docs/</a>\n<a href=\"empty/\">empty/</a>\n"},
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
  // HEAD announces the 10 bytes of the body in Content-Length but must not send them.
  EXPECT_FALSE(Get("HEAD", "/app.JS").ends_with("let a = 1;"));
}

TEST(ParseRangeTest, Table) {
  using R = std::vector<HTTPRange>;
  // A null err means that parsing succeeds and want is compared; otherwise want is ignored and the
  // kind of error decides.
  struct Case {
    std::string header;
    int64_t size;
    R want;
    const Kind* err;
  } cases[] = {
      {"", 10, R{}, nullptr},
      {"bytes=0-4", 10, R{{0, 5}}, nullptr},
      {"bytes=5-", 10, R{{5, 5}}, nullptr},
      {"bytes=-3", 10, R{{7, 3}}, nullptr},
      {"bytes=-30", 10, R{{0, 10}}, nullptr},
      {"bytes=8-100", 10, R{{8, 2}}, nullptr},
      {"bytes= 0-1 , 4-5,", 10, R{{0, 2}, {4, 2}}, nullptr},
      {"bytes=20-30,0-0", 10, R{{0, 1}}, nullptr},
      {"bytes=10-", 10, R{}, &ErrNoOverlap},
      {"bytes=0-", 0, R{}, &ErrNoOverlap},
      {"bytes=5-4", 10, R{}, &ErrInvalidRange},
      {"bytes=--1", 10, R{}, &ErrInvalidRange},
      {"bytes=-", 10, R{}, &ErrInvalidRange},
      {"bytes=1", 10, R{}, &ErrInvalidRange},
      {"bytes=a-b", 10, R{}, &ErrInvalidRange},
      {"items=0-1", 10, R{}, &ErrInvalidRange},
  };
  for (const Case& c : cases) {
    auto got = ParseRange(c.header, c.size);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.header;
      // Compares the kind, not the text, because the message of ErrNoOverlap begins with that of
      // ErrInvalidRange.
      EXPECT_TRUE(Is(got.error(), *c.err)) << c.header << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.header << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

TEST(HTTPDateTest, FormatsAndParsesTheThreeForms) {
  Time t = Time::FromUnix(1136214245, 0);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The forms differ in more than punctuation: the second has a two-digit year, and the third pads
  // the day with a space and names no zone.
  for (std::string_view text : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                                "Mon Jan  2 15:04:05 2006"}) {
    auto got = ParseHTTPDate(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->Unix(), t.Unix()) << text;
  }
  // An ISO date and a zone other than GMT are refused, and the handler treats a condition with
  // such a date as absent or, for If-Range, as failed.
  EXPECT_FALSE(ParseHTTPDate("2006-01-02T15:04:05Z"));
  EXPECT_FALSE(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 UTC"));
}

// Blanks before markup are skipped, and empty data counts as text, so an empty file without a
// known extension is served as plain text. Data holding a NUL is built with an explicit length to
// keep it whole.
TEST(DetectContentTypeTest, SignaturesThenTextOrBinary) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a", "image/gif"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

// Conditional requests against the file's modification time, and the length left out under a
// content coding someone else applies.
TEST_F(FileServerTest, ConditionsRangesAndEncodings) {
  // The name has no extension, so the type must be sniffed, and the content is 31 bytes long, the
  // number that the length and range cases rely on.
  dir_.WriteFile("page", "<html><body>hello</body></html>");
  // The second entry is the modification time. It is fixed to the second named by at below, so the
  // date headers can be written out literally.
  struct timespec times[2] = {{1136214245, 0}, {1136214245, 0}};
  ASSERT_EQ(utimensat(dir_.fd(), "page", times, 0), 0);
  auto files = FileServer(Dir(dir_.path()));
  // Set on the server's side and read by the test, hence atomic; shared ownership keeps it alive
  // for as long as the handler holds it.
  auto codedLength = std::make_shared<std::atomic<bool>>(false);
  Serve(MakeHandler([files, codedLength](ResponseWriter& w, Request& r) {
    // The coding has to be set before the file server runs, since that is when it decides about
    // the length. "identity" leaves the body readable for the other checks.
    if (r.URL.RawQuery == "coded") w.Header().Set("Content-Encoding", "identity");
    files->ServeHTTP(w, r);
    // Looks at the headers right after the file server returns, so the check concerns what it set
    // itself, not what the connection adds when sending.
    if (r.URL.RawQuery == "coded" && w.Header().Has("Content-Length")) *codedLength = true;
  }));
  // One second apart, the smallest step an HTTP date can express, so the cases fall on both sides
  // of the comparison.
  const std::string at = "Mon, 02 Jan 2006 15:04:05 GMT", before = "Mon, 02 Jan 2006 15:04:04 GMT";
  struct Case {
    std::string name, query, header, status, want;
  } cases[] = {
      {"sniffed type and date", "", "", "200 OK", "Content-Type: text/html; charset=utf-8\r\n"},
      {"last modified", "", "", "200 OK", "Last-Modified: " + at + "\r\n"},
      {"length", "", "", "200 OK", "Content-Length: 31\r\n"},
      {"no length when coded", "coded", "", "200 OK", "Content-Encoding: identity\r\n"},
      {"modified since: no", "", "If-Modified-Since: " + at, "304 Not Modified", "Last-Modified: " + at},
      {"modified since: yes", "", "If-Modified-Since: " + before, "200 OK", "hello"},
      {"unmodified since: no", "", "If-Unmodified-Since: " + before, "412 Precondition Failed", "\r\n\r\n"},
      {"unmodified since: yes", "", "If-Unmodified-Since: " + at, "200 OK", "hello"},
      {"sniffed once coded too", "coded", "", "200 OK", "Content-Type: text/html; charset=utf-8\r\n"},
      {"if-range matches", "", "Range: bytes=0-5\r\nIf-Range: " + at, "206 Partial Content", "\r\n\r\n<html>"},
      {"if-range stale", "", "Range: bytes=0-5\r\nIf-Range: " + before, "200 OK", "</html>"},
      {"if-range tag", "", "Range: bytes=0-5\r\nIf-Range: \"x\"", "200 OK", "</html>"},
      {"malformed range", "", "Range: bytes=x", "416 Requested Range Not Satisfiable", "invalid range\n"},
      {"ranges beyond the file", "", "Range: bytes=0-30,0-30", "200 OK", "Content-Length: 31\r\n"},
  };
  for (const Case& c : cases) {
    auto conn = net::Dial("tcp", addr_);
    ASSERT_TRUE(conn.has_value());
    // Without an extra header nothing may be added, not even a line end, because an empty line
    // would finish the request's headers.
    std::string extra = c.header.empty() ? "" : c.header + "\r\n";
    ASSERT_FALSE((*conn)->Write("GET /page" + (c.query.empty() ? "" : "?" + c.query) +
                                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n"));
    auto got = net::ReadAll(**conn);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.name << "\n" << *got;
    EXPECT_NE(got->find(c.want), std::string::npos) << c.name << "\n" << *got;
  }
  EXPECT_FALSE(*codedLength) << "the file server set a Content-Length under a Content-Encoding";
}

// A link is followed while it stays below the root; one that leads out (absolute, climbing with
// "..", to a file or a directory, or through /proc) is not found.
TEST_F(FileServerTest, LinksLeavingTheRootAreNotFound) {
  testsupport::TempDir outside;
  outside.WriteFile("secret.txt", "SECRET");
  ASSERT_EQ(mkdirat(dir_.fd(), "root", 0700), 0);
  ASSERT_EQ(mkdirat(dir_.fd(), "root/docs", 0700), 0);
  dir_.WriteFile("root/app.txt", "app");
  dir_.WriteFile("root/docs/page.txt", "page");
  dir_.WriteFile("secret.txt", "SECRET");
  // A relative target starts from the link's own directory: "../app.txt" in "root/docs" stays
  // inside the root, while "../../secret.txt" there climbs out of it.
  struct Link {
    std::string target, name;
  } links[] = {
      {"app.txt", "root/alias.txt"},
      {"../app.txt", "root/docs/up.txt"},
      {"docs", "root/docslink"},
      {"../secret.txt", "root/leak.txt"},
      {"../../secret.txt", "root/docs/leak.txt"},
      {outside.Join("secret.txt"), "root/abs.txt"},
      {outside.path(), "root/outdir"},
      {dir_.Join("root/app.txt"), "root/absinside.txt"},  // absolute, even to a file inside
      {"/proc/self/cwd", "root/magic"},
  };
  for (const Link& l : links) ASSERT_EQ(symlinkat(l.target.c_str(), dir_.fd(), l.name.c_str()), 0) << l.name;
  Serve(FileServer(Dir(dir_.Join("root"))));

  // The 200 answers through links need a kernel with openat2; the fallback walk would give 404 for
  // them.
  struct Case {
    std::string target, status, body;
  } cases[] = {
      {"/alias.txt", "200 OK", "app"},
      {"/docs/up.txt", "200 OK", "app"},
      {"/docslink/page.txt", "200 OK", "page"},
      {"/docslink/", "200 OK", "page.txt"},
      {"/leak.txt", "404 Not Found", ""},
      {"/docs/leak.txt", "404 Not Found", ""},
      {"/abs.txt", "404 Not Found", ""},
      {"/outdir/secret.txt", "404 Not Found", ""},
      {"/outdir/", "404 Not Found", ""},
      {"/absinside.txt", "404 Not Found", ""},
      {"/magic/secret.txt", "404 Not Found", ""},
  };
  for (const Case& c : cases) {
    std::string got = Get("GET", c.target);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.target << "\n" << got;
    // An empty body is found in any response, so for the 404 cases the status and the absence of
    // "SECRET" are what count.
    EXPECT_NE(got.find(c.body), std::string::npos) << c.target << "\n" << got;
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << c.target;
  }

  // Without openat2 the tree is walked one name at a time and no link is followed at all.
  auto root = fs::OpenDirAt(dir_.fd(), "root");
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(internal::OpenNoLinks(root->Get(), "docs/page.txt", O_RDONLY).has_value());
  EXPECT_TRUE(internal::OpenNoLinks(root->Get(), ".", O_RDONLY).has_value());
  // Covers links in last place and links in the middle of a path, and refuses those that stay
  // inside the root as well.
  for (std::string rel : {"alias.txt", "docslink/page.txt", "docs/up.txt", "leak.txt", "outdir/secret.txt"}) {
    auto f = internal::OpenNoLinks(root->Get(), rel, O_RDONLY);
    ASSERT_FALSE(f.has_value()) << rel;
    EXPECT_EQ(ErrnoOf(f.error()), ELOOP) << rel;
  }
  // A name that is simply missing keeps its own error and is not reported as a link.
  EXPECT_TRUE(Is(internal::OpenNoLinks(root->Get(), "docs/none", O_RDONLY).error(), ErrNotExist));
}

TEST_F(FileServerTest, EmptyFileSystemFindsNothing) {
  auto f = EmptyFileSystem()->Open("/favicon.ico");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(Is(f.error(), ErrNotExist));
  // The message carries the name exactly as it was passed in.
  EXPECT_EQ(f.error().Message(), "open /favicon.ico: file does not exist");
  Serve(FileServer(EmptyFileSystem()));
  EXPECT_TRUE(Get("GET", "/").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(FileServerTest, MuxAnswersWrongMethodsWithItsSetHandler) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_FALSE(mux->HandleFunc("GET /only", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
  // The handler writes only a status, so the Allow header found below must come from the mux. It
  // lists HEAD because a GET pattern answers HEAD too.
  mux->SetMethodNotAllowedHandler(MakeHandler([](ResponseWriter& w, Request&) {
    w.WriteHeader(kStatusMethodNotAllowed);
  }));
  Serve(mux);
  std::string got = Get("POST", "/only");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << got;
  EXPECT_NE(got.find("Allow: GET, HEAD\r\n"), std::string::npos);
  // The response ends with the blank line after the headers, so the mux added no text of its own.
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
}

}  // namespace
}  // namespace base::http
