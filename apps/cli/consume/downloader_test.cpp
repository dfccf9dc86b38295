#include "apps/cli/consume/downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/cli/exitcode/exitcode.h"
#include "base/strings.h"
#include "standin/server.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace cli::consume {
namespace {

// A file that can't be opened reads as "", the same as an empty one, so absence is checked with
// exists() instead.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a dangling link counts as existing; a failed call counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The names in dir that end in ".part", sorted.
std::vector<std::string> partNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec passed, a directory that can't be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".part")) out.push_back(name);
  }
  // Directory order is unspecified, and callers compare the result with a fixed vector.
  std::sort(out.begin(), out.end());
  return out;
}

// Scheme and host compare without case, and ports compare as numbers after the scheme's default is
// filled in, so ":0443" equals no port on https. A URL that is not a usable web origin (port 0 or
// 65536, user info, no host, another scheme) doesn't even match itself.
TEST(SameHTTPOriginTest, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://h.test/a", "https://h.test:443/b", true},
           {"https://h.test/a", "https://h.test:0443/b", true},
           {"https://H.TEST/a", "HTTPS://h.test/b?q#f", true},
           {"http://h.test/", "http://h.test:80/", true},
           {"https://[::1]:8443/", "https://[::1]:8443/x", true},
           {"https://h.test/", "http://h.test:443/", false},
           {"https://h.test/", "https://g.test/", false},
           {"https://h.test:0/", "https://h.test:0/", false},
           {"https://h.test:65536/", "https://h.test:65536/", false},
           {"https://h.test:x/", "https://h.test:x/", false},
           {"https://u@h.test/", "https://u@h.test/", false},
           {"ftp://h.test/", "ftp://h.test/", false},
           {"https:///p", "https:///p", false},
           {"", "", false},
       }) {
    EXPECT_EQ(SameHTTPOrigin(c.a, c.b), c.want) << c.a << " " << c.b;
    // The swapped call checks that the answer doesn't depend on argument order.
    EXPECT_EQ(SameHTTPOrigin(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

TEST(StripGrantCredentialsTest, KeepsOtherCookies) {
  base::http::Header h;
  h.Add("Cookie", "a=1; zarn_vsession=secret");
  h.Add("Cookie", " b=2 ;zarn_vsession=again");
  h.Set("Authorization", "Bearer t");
  h.Set("Proxy-Authorization", "Basic x");
  h.Set("Accept", "*/*");
  stripGrantCredentials(h);
  // Both Cookie lines come back merged into one, with the session cookie gone from each and the
  // stray spaces trimmed.
  EXPECT_EQ(h.Values("Cookie"), std::vector<std::string>{"a=1; b=2"});
  EXPECT_FALSE(h.Has("Authorization"));
  EXPECT_FALSE(h.Has("Proxy-Authorization"));
  EXPECT_EQ(h.Get("Accept"), "*/*");

  // When the session cookie was the sole one, the header must go completely and not stay behind
  // empty.
  base::http::Header only;
  only.Set("Cookie", "zarn_vsession=secret");
  stripGrantCredentials(only);
  EXPECT_FALSE(only.Has("Cookie"));
}

TEST(CheckDestinationTest, Table) {
  testsupport::TempDir dir;
  std::string file = dir.WriteFile("file", "x");
  std::string sub = dir.Join("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // A link to nowhere is accepted as a free path even without force, so existence is judged by the
  // link's target, unlike in exists() above.
  std::string dangling = dir.Join("dangling");
  ASSERT_EQ(symlink(dir.Join("nowhere").c_str(), dangling.c_str()), 0);
  std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string fifoLink = dir.Join("fifo-link");
  ASSERT_EQ(symlink(fifo.c_str(), fifoLink.c_str()), 0);
  // Inside this test the string hides the helper function of the same name.
  const std::string exists = std::string(ErrDestinationExists.Text());
  struct Case {
    std::string path;
    bool force;
    std::string want;
  };
  // A directory is refused with or without force. Without force, other existing files get the
  // --force hint, even the FIFO that force would then refuse. A parent that is a plain file is
  // reported as a failed check, not taken as a free path.
  for (const Case& c : std::vector<Case>{
           {dir.Join("new"), false, ""},
           {dangling, false, ""},
           {file, true, ""},
           {file, false, exists + ": " + file + " — pass --force to replace it"},
           {fifo, true, exists + ": " + fifo + " is not a regular file"},
           {fifoLink, true, exists + ": " + fifoLink + " is not a regular file"},
           {"/dev/null", true, exists + ": /dev/null is not a regular file"},
           {fifo, false, exists + ": " + fifo + " — pass --force to replace it"},
           {sub, true, exists + ": " + sub + " — it is a directory — give a file path instead"},
           {sub, false, exists + ": " + sub + " — it is a directory — give a file path instead"},
           {file + "/below", false,
            "check " + file + "/below: stat " + file + "/below: not a directory"},
       }) {
    base::Error err = CheckDestination(c.path, c.force);
    EXPECT_EQ(err.Message(), c.want) << c.path;
    // The row with the failed stat is left out here, since its error is not of the "already
    // exists" kind.
    if (!c.want.empty() && c.want.starts_with(exists)) {
      EXPECT_EQ(exitcode::FromError(err), 7);
    }
  }
}

// A Doer around the stand-in's client that lets a test act once an answer arrived.
class hookDoer : public base::http::Doer {
 public:
  explicit hookDoer(std::shared_ptr<base::http::Client> c) : client(std::move(c)) {}
  base::Result<base::http::Response> Do(const base::http::Request& req) override {
    base::Result<base::http::Response> resp = client->Do(req);
    // The hook gets the answer by reference before the caller does, so it can swap the body; it is
    // skipped when the request failed.
    if (resp && after) after(*resp);
    return resp;
  }
  std::shared_ptr<base::http::Client> client;
  std::function<void(base::http::Response&)> after;
};

// Reads through to the body, calling a hook after the first read.
class hookReader : public base::net::ReadCloser {
 public:
  // Takes ownership of the wrapped body; fn must stay callable until the first read.
  hookReader(std::unique_ptr<base::net::ReadCloser> in, std::function<void()> fn) : in_(std::move(in)), fn_(std::move(fn)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> n = in_->Read(buf);
    // The exchange empties fn_ before the call, so the hook runs once however many reads follow.
    // It runs before the bytes just read are handed to the downloader, and also when that read
    // failed.
    if (fn_) std::exchange(fn_, nullptr)();
    return n;
  }
  base::Error Close() override { return in_->Close(); }

 private:
  std::unique_ptr<base::net::ReadCloser> in_;
  std::function<void()> fn_;
};

// GoogleTest builds a new fixture object for each test, so clock, waits and mints start fresh. The
// static server and file map live on, and a name served by one test stays until it is served
// again.
class DownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin::ServerOptions o;
    o.content_origin = true;
    // release() hands the server to the raw static pointer; TearDownTestSuite stops and deletes
    // it.
    server_ = standin::Server::Start(o).value().release();
    server_->Route("/files/", [](const standin::SeenRequest& req, std::string_view path) {
      std::lock_guard lock(mu_);
      // Drops the seven characters of "/files/", so "/files/gone" looks up "gone".
      auto it = files_.find(std::string(path.substr(7)));
      if (req.method != "GET" || it == files_.end()) return standin::Server::RouteAnswer{404, "", ""};
      return standin::Server::RouteAnswer{200, "application/octet-stream", it->second};
    });
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  // Table tests also call this by hand between cases: a case that queues 100 faults and uses 6
  // would otherwise leave the rest to the next one.
  void SetUp() override {
    server_->Faults().Clear();
    seenBefore_ = server_->Seen().size();
  }

  static void serve(const std::string& name, std::string content) {
    // The same mutex guards the route's lookup, so content can be replaced while the server is
    // running.
    std::lock_guard lock(mu_);
    files_[name] = std::move(content);
  }
  static std::string url(const std::string& name) { return server_->ContentURL() + "/files/" + name; }
  static std::string otherOriginURL(const std::string& path) {
    return "https://localhost:" + std::string(base::Cut(server_->ContentURL(), "127.0.0.1:").after) + path;
  }
  static std::shared_ptr<base::http::Client> client() {
    auto c = NewHTTPClient();
    c->CAFile = server_->CAFile();
    return c;
  }
  // The requests this test sent, oldest first.
  std::vector<standin::SeenRequest> seen() const {
    // The server's list spans the whole suite, so the entries counted in SetUp are skipped.
    std::vector<standin::SeenRequest> all = server_->Seen();
    return std::vector<standin::SeenRequest>(all.begin() + static_cast<std::ptrdiff_t>(seenBefore_), all.end());
  }
  // Makes the next count GETs of path answer with status; later ones reach the served file again.
  void fault(const std::string& path, int count, int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    standin::Fault f;
    f.method = "GET";
    f.path = path;
    f.count = count;
    f.status = status;
    f.headers = std::move(headers);
    server_->Faults().Add(f);
  }

  // A downloader on the fake clock: its waits return at once, moved on (and recorded) by the
  // clock driver.
  Downloader fakeTimed(std::function<base::Result<DownloadTarget>(const base::Context&)> mint) {
    Downloader d;
    d.Doer = client();
    // Counts each mint on the fixture. The lambda and the clock pointer refer to this fixture, so
    // the downloader must not outlive the test.
    d.MintTarget = [this, mint](const base::Context& ctx) {
      ++mints;
      return mint(ctx);
    };
    d.Clock = &clock;
    return d;
  }

  // The thread starts in the constructor body, once the members it uses have been built. It waits
  // for one sleeper on the clock, notes the wait and advances by exactly that much.
  DownloaderTest() {
    driver_ = std::thread([this] {
      while (!stopDriver_) {
        // The short limit brings the loop back to look at stopDriver_ when nothing is sleeping.
        if (!clock.BlockUntil(1, base::kMillisecond * 20)) continue;
        std::optional<base::Duration> wake = clock.NextWake();
        if (!wake) continue;
        // Recorded before Advance, because advancing wakes the download and the test may then read
        // waits at once.
        waits.push_back(*wake);
        clock.Advance(*wake);
      }
    });
  }
  // Joins before the clock and waits are destroyed; destroying a thread that is still joinable
  // would end the process.
  ~DownloaderTest() override {
    stopDriver_ = true;
    driver_.join();
  }

  static standin::Server* server_;
  static std::mutex mu_;
  static std::map<std::string, std::string> files_;
  size_t seenBefore_ = 0;
  testsupport::FakeClock clock;
  // Written by the driver only while a download sleeps; read once it has returned.
  std::vector<base::Duration> waits;
  std::atomic<bool> stopDriver_{false};
  std::thread driver_;
  // Moves just for downloaders made by fakeTimed().
  int mints = 0;
  testsupport::TempDir dir;
};

standin::Server* DownloaderTest::server_ = nullptr;
std::mutex DownloaderTest::mu_;
std::map<std::string, std::string> DownloaderTest::files_;

// A 410 during a grant's validity is taken as "not there yet": the same link is retried after 100,
// 200, 400, then 500 ms. Once the validity is over, or if none is known, one fresh link is minted
// and tried once.
TEST_F(DownloaderTest, GoneAnswersWhileTheGrantPropagates) {
  serve("gone", "the file");
  const base::Duration ms = base::kMillisecond;
  struct Case {
    std::string name;
    base::Duration validFor;  // zero: no validity known
    int gone;                 // 410 answers before the file
    // The expected sleeps on the fake clock, in order.
    std::vector<base::Duration> waits;
    int mints;
    // Counts GETs answered 410 as well as the one that got the file.
    int gets;
    std::string wantErr;  // "" for the file
    // Compared just for cases that expect an error.
    int exit = 0;
  };
  const std::string stayed = std::string(ErrDownloadFailed.Text()) + ": acknowledged access stayed unavailable";
  // With a minute of validity the GETs fall at 0, 100, 300, 700, 1200 and 1700 ms, and the sixth
  // 410 ends the run without a new link. With 1500 ms the fifth wait is cut from 500 to 300, since
  // 1200 ms are used up; the sixth GET then goes to the fresh link. With 300 ms the first two
  // waits fill the validity exactly, so the third GET uses the fresh link.
  std::vector<Case> cases = {
      {"live grant, propagates", base::kMinute, 2, {ms * 100, ms * 200}, 1, 3, ""},
      {"live grant, never", base::kMinute, 100, {ms * 100, ms * 200, ms * 400, ms * 500, ms * 500}, 1, 6, stayed, 10},
      {"grant ends after 300ms", ms * 300, 100, {ms * 100, ms * 200}, 2, 3, std::string(ErrAccessLinkExpired.Text()), 5},
      {"grant ends after 300ms, fresh link works", ms * 300, 2, {ms * 100, ms * 200}, 2, 3, ""},
      {"no validity, fresh link works", base::Duration(), 1, {}, 2, 2, ""},
      {"no validity, fresh link gone too", base::Duration(), 2, {}, 2, 2, std::string(ErrAccessLinkExpired.Text()), 5},
      {"last wait cut to the grant's end", ms * 1500, 100, {ms * 100, ms * 200, ms * 400, ms * 500, ms * 300}, 2, 6,
       std::string(ErrAccessLinkExpired.Text()), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the faults left by the case before and restarts the request count.
    SetUp();
    waits.clear();
    mints = 0;
    fault("/files/gone", c.gone, 410);
    Downloader d = fakeTimed([&](const base::Context&) -> base::Result<DownloadTarget> {
      // The clock keeps running on from case to case, so the end is set relative to now; a zero
      // validFor becomes a zero Time.
      base::Time until = c.validFor == base::Duration() ? base::Time() : clock.Now().Add(c.validFor);
      return DownloadTarget{url("gone"), until, nullptr};
    });
    base::net::StringWriter out;
    auto [n, err] = d.StreamTo(base::Background(), out);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(mints, c.mints);
    EXPECT_EQ(static_cast<int>(seen().size()), c.gets);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out.text, "the file");
    } else {
      EXPECT_EQ(err.Message(), c.wantErr);
      EXPECT_EQ(exitcode::FromError(err), c.exit);
      // The body of a refusal must not leak into the output.
      EXPECT_EQ(out.text, "");
    }
  }
}

// The grant is valid for another minute and a second GET would succeed, so the single request
// shows that a 404 is final.
TEST_F(DownloaderTest, OtherRefusalsAreNotRetried) {
  serve("nf", "x");
  fault("/files/nf", 1, 404);
  Downloader d = fakeTimed([&](const base::Context&) -> base::Result<DownloadTarget> {
    return DownloadTarget{url("nf"), clock.Now().Add(base::kMinute), nullptr};
  });
  base::Result<uint64_t> n = d.SaveTo(base::Background(), dir.Join("out"), false);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), std::string(ErrDownloadFailed.Text()) + ": the link answered HTTP 404");
  EXPECT_EQ(exitcode::FromError(n.error()), 10);
  EXPECT_EQ(seen().size(), 1u);
  // A failed run leaves neither a temporary file nor a destination.
  EXPECT_EQ(partNames(dir.path()), std::vector<std::string>{});
  EXPECT_FALSE(exists(dir.Join("out")));
}

// The path is /files/r, then /hop on the other origin, then /files/r again.
TEST_F(DownloaderTest, RedirectsCarryTheGrantOnlyToItsOrigin) {
  serve("r", "redirected file");
  // One fault each: the second visit to /files/r must get the file, or the redirects would go
  // round in a loop.
  fault("/files/r", 1, 302, {{"Location", otherOriginURL("/hop")}});
  fault("/hop", 1, 307, {{"Location", url("r")}});
  int authorized = 0;
  DownloadTarget t{url("r"), base::Time(), [&](base::http::Request* req) {
                     ++authorized;
                     req->Header.Set("Cookie", "keep=1; zarn_vsession=tok");
                     req->Header.Set("Authorization", "Bearer grant");
                     return base::Error();
                   }};
  Downloader d;
  d.Doer = client();
  d.MintTarget = [&](const base::Context&) -> base::Result<DownloadTarget> { return t; };
  base::net::StringWriter out;
  auto [n, err] = d.StreamTo(base::Background(), out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.text, "redirected file");
  // Authorize runs for the first and third request, not for the hop between them.
  EXPECT_EQ(authorized, 2);
  std::vector<standin::SeenRequest> s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Header("Cookie"), "keep=1; zarn_vsession=tok");
  EXPECT_EQ(s[0].Header("Authorization"), "Bearer grant");
  // The Host header proves that the second request really went to the other origin.
  EXPECT_TRUE(s[1].Header("Host").starts_with("localhost:"));
  // Even the unrelated "keep" cookie is absent, as nothing Authorize set goes along.
  EXPECT_EQ(s[1].Header("Cookie"), "");
  EXPECT_EQ(s[1].Header("Authorization"), "");
  // Back on the grant's origin, the credentials are applied again.
  EXPECT_EQ(s[2].Header("Cookie"), "keep=1; zarn_vsession=tok");
}

// Ten redirects mean eleven requests, the last of which gets the file; an eleventh redirect stops
// the run. A redirect to a scheme other than http or https fails with a general message that
// doesn't repeat its target.
TEST_F(DownloaderTest, RedirectLimitsAndSchemes) {
  serve("loop", "finally");
  struct Case {
    std::string name;
    int hops;  // redirects before the file
    std::string location;
    std::string wantErr;
    int exit = 0;
  };
  const std::string unreachable = std::string(ErrDownloadHostUnreachable.Text());
  for (const Case& c : std::vector<Case>{
           {"ten are followed", 10, "/files/loop", ""},
           {"the eleventh stops", 11, "/files/loop", unreachable + ": download stopped after 10 redirects", 11},
           {"file scheme", 1, "file:///etc/passwd", unreachable + ": request failed", 11},
           {"ftp scheme", 1, "ftp://127.0.0.1/x", unreachable + ": request failed", 11},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    fault("/files/loop", c.hops, 302, {{"Location", c.location}});
    Downloader d;
    d.Doer = client();
    // Mint supplies a bare URL, with neither a validity nor an Authorize step.
    d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("loop"); };
    base::net::StringWriter out;
    auto [n, err] = d.StreamTo(base::Background(), out);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out.text, "finally");
    } else {
      EXPECT_EQ(err.Message(), c.wantErr);
      EXPECT_EQ(exitcode::FromError(err), c.exit);
    }
  }
}

// A target with an Authorize step is refused on a custom Doer, even one that merely wraps the
// standard client. The refusal comes before Authorize is called or a request is sent.
TEST_F(DownloaderTest, AuthorisedRequestsNeedTheStandardClient) {
  serve("a", "x");
  int authorized = 0;
  DownloadTarget t{url("a"), base::Time(), [&](base::http::Request*) {
                     ++authorized;
                     return base::Error();
                   }};
  Downloader d;
  d.Doer = std::make_shared<hookDoer>(client());
  d.MintTarget = [&](const base::Context&) -> base::Result<DownloadTarget> { return t; };
  base::net::StringWriter out;
  auto [n, err] = d.StreamTo(base::Background(), out);
  EXPECT_EQ(err.Message(), std::string(ErrDownloadFailed.Text()) + ": could not secure the content request");
  EXPECT_EQ(authorized, 0);
  EXPECT_TRUE(seen().empty());

  // The mint lambdas hold t by reference, so the second downloader gets this failing step. Its own
  // text, "no", is kept out of the message.
  t.Authorize = [](base::http::Request*) { return base::NewError("no"); };
  Downloader d2;
  d2.Doer = client();
  d2.MintTarget = [&](const base::Context&) -> base::Result<DownloadTarget> { return t; };
  auto [n2, err2] = d2.StreamTo(base::Background(), out);
  EXPECT_EQ(err2.Message(), std::string(ErrDownloadFailed.Text()) + ": could not authorize the content request");
  EXPECT_TRUE(seen().empty());
}

TEST_F(DownloaderTest, SaveToWritesAtomically) {
  serve("s", "saved bytes");
  std::string dest = dir.Join("dest");
  Downloader d;
  d.Doer = client();
  d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("s"); };
  base::Result<uint64_t> n = d.SaveTo(base::Background(), dest, false);
  ASSERT_TRUE(n) << n.error().Message();
  // "saved bytes" is 11 bytes long.
  EXPECT_EQ(*n, 11u);
  EXPECT_EQ(readFile(dest), "saved bytes");
  EXPECT_EQ(partNames(dir.path()), std::vector<std::string>{});

  // An existing destination is refused before anything is fetched, and replaced with force.
  size_t before = seen().size();
  base::Result<uint64_t> again = d.SaveTo(base::Background(), dest, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrDestinationExists));
  EXPECT_EQ(seen().size(), before);
  // Different content makes a real replacement visible in the file.
  serve("s", "new bytes");
  ASSERT_TRUE(d.SaveTo(base::Background(), dest, true));
  EXPECT_EQ(readFile(dest), "new bytes");
}

// An error from the caller's writer keeps its text behind the general download failure.
TEST_F(DownloaderTest, StreamWriteFailure) {
  serve("w", "bytes");
  // The using line keeps the base class's other Write overloads visible, which the override would
  // hide.
  struct failingWriter : base::net::Writer {
    using base::net::Writer::Write;
    base::Error Write(std::span<const uint8_t>) override { return base::NewError("pipe closed"); }
  } w;
  Downloader d;
  d.Doer = client();
  d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("w"); };
  auto [n, err] = d.StreamTo(base::Background(), w);
  // Bytes the writer refused are not counted.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Message(), std::string(ErrDownloadFailed.Text()) + ": pipe closed");
  EXPECT_EQ(exitcode::FromError(err), 10);
}

// The destination is free at the first check and appears once the answer is in, so without force
// the refusal has to come when the finished file is put in place.
TEST_F(DownloaderTest, DestinationAppearingMidDownload) {
  serve("m", "late bytes");
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    // Each pass needs its own name, because the first leaves its destination behind.
    std::string dest = dir.Join(force ? "m-force" : "m");
    auto doer = std::make_shared<hookDoer>(client());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // downloader goes on.
    doer->after = [&](base::http::Response&) { std::ofstream(dest) << "someone else's"; };
    Downloader d;
    d.Doer = doer;
    d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("m"); };
    base::Result<uint64_t> n = d.SaveTo(base::Background(), dest, force);
    EXPECT_EQ(partNames(dir.path()), std::vector<std::string>{});
    if (force) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(readFile(dest), "late bytes");
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(),
                std::string(ErrDestinationExists.Text()) + ": " + dest + " — pass --force to replace it");
      EXPECT_EQ(readFile(dest), "someone else's");
    }
  }
}

TEST_F(DownloaderTest, CancellationMidCopyLeavesNoPartFile) {
  // 8 MiB leaves plenty to copy after the first read, which is when the cancel comes.
  serve("big", std::string(8 << 20, 'b'));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto doer = std::make_shared<hookDoer>(client());
  doer->after = [&](base::http::Response& resp) {
    // The reader owns the original body and cancels the context after one read.
    resp.Body = std::make_unique<hookReader>(std::move(resp.Body), cancel);
  };
  Downloader d;
  d.Doer = doer;
  d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("big"); };
  std::string dest = dir.Join("big");
  base::Result<uint64_t> n = d.SaveTo(ctx, dest, false);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "download canceled: context canceled");
  // Cancellation has an exit code of its own, apart from the 10 of a failed download.
  EXPECT_EQ(exitcode::FromError(n.error()), 130);
  EXPECT_EQ(partNames(dir.path()), std::vector<std::string>{});
  EXPECT_FALSE(exists(dest));
}

TEST_F(DownloaderTest, PartFileIsNeverFollowed) {
  serve("p", "fresh");
  std::string victim = dir.WriteFile("victim", "precious");
  std::string dest = dir.Join("p");
  // A link planted at the name a run picks is not followed: the run picks another name.
  ASSERT_EQ(symlink(victim.c_str(), (dest + ".taken.part").c_str()), 0);
  // The temporary name is the destination plus ".<suffix>.part", so the first draw hits the
  // planted link and the second is free.
  std::vector<std::string> suffixes = {"taken", "free"};
  Downloader d;
  d.Doer = client();
  d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("p"); };
  d.PartSuffix = [&] {
    std::string s = suffixes.front();
    // The last suffix is kept, so front() stays valid and later draws all give "free".
    if (suffixes.size() > 1) suffixes.erase(suffixes.begin());
    return s;
  };
  ASSERT_TRUE(d.SaveTo(base::Background(), dest, false));
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(readFile(dest), "fresh");
  // The planted link itself is still there, and the run's own temporary file is gone.
  EXPECT_EQ(partNames(dir.path()), std::vector<std::string>{"p.taken.part"});

  // A name that stays taken (here by a directory) fails the creation, and says so.
  std::string dest2 = dir.Join("q");
  // By now PartSuffix returns nothing but "free", so each new attempt meets this directory again.
  ASSERT_EQ(mkdir((dest2 + ".free.part").c_str(), 0700), 0);
  base::Result<uint64_t> n = d.SaveTo(base::Background(), dest2, false);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "create " + dest2 + ".free.part: open q.free.part: file exists");
  EXPECT_FALSE(exists(dest2));
}

// The user's own "<path>.part", whatever it is, is neither used nor removed; fresh names are
// unpredictable and end in ".part".
TEST_F(DownloaderTest, TheUsersPartFileIsKept) {
  serve("u", "downloaded");
  std::string victim = dir.WriteFile("victim", "precious");
  Downloader d;
  d.Doer = client();
  d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("u"); };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  for (const Case& c : std::vector<Case>{
           {"file", [](const std::string& p) { std::ofstream(p) << "the user's notes"; }},
           {"link",
            [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }},
           {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
       }) {
    SCOPED_TRACE(c.name);
    std::string dest = dir.Join(c.name);
    c.make(dest + ".part");
    // lstat looks at the entry itself, so in the link case the inode is the link's and not the
    // victim's.
    struct stat before {};
    ASSERT_EQ(lstat((dest + ".part").c_str(), &before), 0);
    base::Result<uint64_t> n = d.SaveTo(base::Background(), dest, false);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(readFile(dest), "downloaded");
    struct stat after {};
    ASSERT_EQ(lstat((dest + ".part").c_str(), &after), 0);
    // The same inode shows that the entry was left alone, not removed and made again.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  EXPECT_EQ(readFile(dir.Join("file.part")), "the user's notes");
  EXPECT_EQ(readFile(victim), "precious");

  // Each run picks a fresh name, "<path>.<16 hex digits>.part".
  std::vector<std::string> seenNames;
  auto doer = std::make_shared<hookDoer>(client());
  doer->after = [&](base::http::Response& resp) {
    // After the first read the temporary file exists under its final name, so the hook can list
    // it.
    resp.Body = std::make_unique<hookReader>(std::move(resp.Body), [&] {
      for (const std::string& name : partNames(dir.path())) {
        // The directory still holds the ".part" entries of the cases above, which this prefix
        // filters out.
        if (name.starts_with("r.")) seenNames.push_back(name);
      }
    });
  };
  Downloader watched;
  watched.Doer = doer;
  watched.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("u"); };
  // Force is needed for the second run, which finds the first one's file.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(watched.SaveTo(base::Background(), dir.Join("r"), true));
  ASSERT_EQ(seenNames.size(), 2u);
  EXPECT_NE(seenNames[0], seenNames[1]);
  for (const std::string& name : seenNames) {
    EXPECT_EQ(name.size(), std::string("r.").size() + 16 + std::string(".part").size()) << name;
    // Counting from index 2, just after "r.", sixteen hex digits put the first other character,
    // the dot, at 18.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), 18u) << name;
  }
}

// Two downloads to one path at once: each ends with its own bytes in place or a clear error,
// never with the other's file renamed in under its own report.
TEST_F(DownloaderTest, ConcurrentSavesToOnePath) {
  serve("c0", std::string(512 * 1024, '0'));
  serve("c1", std::string(512 * 1024, '1'));
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    std::string dest = dir.Join(force ? "c-force" : "c");
    // Both runs have created their temporary file and read some of the body before either goes on.
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    // A meeting point run by both readers: the first waits until the second has counted itself, so
    // both downloads are under way together.
    auto meet = [&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return started == 2; });
    };
    base::Result<uint64_t> results[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) {
      // i is copied because the loop changes it; each thread writes its own slot of results, which
      // is read after the join.
      runs[i] = std::thread([&, i] {
        auto doer = std::make_shared<hookDoer>(client());
        doer->after = [&](base::http::Response& resp) {
          resp.Body = std::make_unique<hookReader>(std::move(resp.Body), meet);
        };
        Downloader d;
        d.Doer = doer;
        d.Mint = [i](const base::Context&) -> base::Result<std::string> {
          return url("c" + std::to_string(i));
        };
        results[i] = d.SaveTo(base::Background(), dest, force);
      });
    }
    for (std::thread& t : runs) t.join();
    std::string got = readFile(dest);
    int saved = 0;
    for (int i = 0; i < 2; ++i) {
      if (results[i]) {
        ++saved;
        EXPECT_EQ(*results[i], 512u * 1024);
      } else {
        // With force both runs must succeed, the later rename replacing the earlier file.
        EXPECT_FALSE(force) << results[i].error().Message();
        EXPECT_TRUE(base::Is(results[i].error(), ErrDestinationExists))
            << results[i].error().Message();
      }
    }
    if (force) {
      EXPECT_EQ(saved, 2);
      // The file holds one run's bytes as a whole, never a mix of the two.
      EXPECT_TRUE(got == std::string(512 * 1024, '0') || got == std::string(512 * 1024, '1'));
    } else {
      ASSERT_EQ(saved, 1);
      // The bytes in place must belong to the run that reported success.
      EXPECT_EQ(got, std::string(512 * 1024, results[0] ? '0' : '1'));
    }
    EXPECT_EQ(partNames(dir.path()), std::vector<std::string>{});
  }
}

// A temporary file swapped for another one during the download is neither renamed into place
// nor removed.
TEST_F(DownloaderTest, SwappedPartFileIsNotRenamed) {
  serve("sw", "genuine");
  std::string dest = dir.Join("sw");
  auto doer = std::make_shared<hookDoer>(client());
  doer->after = [&](base::http::Response& resp) {
    resp.Body = std::make_unique<hookReader>(std::move(resp.Body), [&] {
      // Renaming over the temporary path leaves the name in place but with a different file behind
      // it, so checking the name alone would not notice.
      std::string foreign = dir.WriteFile("foreign", "planted");
      ASSERT_EQ(rename(foreign.c_str(), (dest + ".x.part").c_str()), 0);
    });
  };
  Downloader d;
  d.Doer = doer;
  d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("sw"); };
  // A fixed suffix lets the hook know the temporary name in advance.
  d.PartSuffix = [] { return std::string("x"); };
  base::Result<uint64_t> n = d.SaveTo(base::Background(), dest, true);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(),
            std::string(ErrDownloadFailed.Text()) + ": " + dest +
                ".x.part was replaced by another file before it could be renamed");
  EXPECT_FALSE(exists(dest));
  // The planted file is not the run's own, so cleaning up must leave it there.
  EXPECT_EQ(readFile(dest + ".x.part"), "planted");
}

// With force, only a regular file is replaced: anything else is refused before the download.
TEST_F(DownloaderTest, ForceOverAFIFOIsRefused) {
  serve("f", "bytes");
  std::string dest = dir.Join("fifo");
  ASSERT_EQ(mkfifo(dest.c_str(), 0600), 0);
  Downloader d;
  d.Doer = client();
  d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url("f"); };
  base::Result<uint64_t> n = d.SaveTo(base::Background(), dest, true);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(),
            std::string(ErrDestinationExists.Text()) + ": " + dest + " is not a regular file");
  EXPECT_EQ(exitcode::FromError(n.error()), 7);
  // No request went out, so the refusal came from the check before the download.
  EXPECT_TRUE(seen().empty());
  struct stat st {};
  ASSERT_EQ(lstat(dest.c_str(), &st), 0);
  // The FIFO was neither replaced nor removed.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace cli::consume
