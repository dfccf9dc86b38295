/*
 * Tests the tracker of work connections, the writer that turns yamux lines into log lines, and the
 * connection wrapper that reports transport failures. A fake connection sits at the bottom of each
 * connection test and counts how often it is closed, so a refusal, a revocation or a double close
 * shows up as a number. Waits run on a task of their own, which lets a test close connections or
 * cancel while the wait is pending.
 */
#include "tunnel/client/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "base/sync.h"
#include "tunnel/util/log/log.h"

namespace tunnel::client {
namespace {

using base::kSecond;

// A connection that counts its closes and fails reads and writes as told.
class FakeConn : public base::net::Conn {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return std::unexpected(readErr); }
  using base::net::Conn::Write;
  // With writeErr left empty a write succeeds and the bytes are dropped.
  base::Error Write(std::span<const uint8_t>) override { return writeErr; }
  // Counts every call, even on a connection already closed, so a wrapper that passes a second
  // Close down shows as 2.
  base::Error Close() override {
    ++closes;
    return closeErr;
  }
  const base::net::Addr& LocalAddr() const override { return addr_; }
  const base::net::Addr& RemoteAddr() const override { return addr_; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

  std::atomic<int> closes{0};
  base::Error readErr = base::ErrEOF, writeErr, closeErr;

 private:
  // LocalAddr and RemoteAddr return references, so the address has to live as long as the
  // connection.
  base::net::PipeAddr addr_;
};

// A message connection with the fake beneath it. The test keeps net itself because tracking swaps
// the connection that conn holds, and the close count must stay readable after that.
struct Tracked {
  std::shared_ptr<FakeConn> net = std::make_shared<FakeConn>();
  std::shared_ptr<msg::Conn> conn = msg::NewConn(net, nullptr);
};

// Runs wait on its own task and delivers the result through the channel. The one slot lets the
// task finish even if nobody receives. The tracker is captured by reference and must outlive the
// task; the context and the channel are copied.
base::Chan<base::Error> WaitAsync(workConnTracker& t, const base::Context& ctx) {
  base::Chan<base::Error> done(1);
  base::Go("wait", [&t, ctx, done] { done.Send(t.wait(ctx)); });
  return done;
}

TEST(WorkConnTrackerTest, AdmissionAndRevocation) {
  workConnTracker t;
  EXPECT_TRUE(t.wait(base::Background()).ok());  // nothing ever tracked

  Tracked a1, a2, b;
  ASSERT_TRUE(t.track(a1.conn, "a"));
  ASSERT_TRUE(t.track(a2.conn, "a"));
  ASSERT_TRUE(t.track(b.conn, "b"));
  // The message connection now closes through the tracker's wrapper.
  EXPECT_NE(a1.conn->NetConn(), a1.net);
  EXPECT_NE(dynamic_cast<drainingWorkConn*>(a1.conn->NetConn().get()), nullptr);

  // Closing a name reaches both of its connections and leaves "b" alone. It also revokes the name,
  // so a later track is refused until clearRevocation.
  t.closeProxy("a");
  EXPECT_EQ(a1.net->closes, 1);
  EXPECT_EQ(a2.net->closes, 1);
  EXPECT_EQ(b.net->closes, 0);
  Tracked again;
  EXPECT_FALSE(t.track(again.conn, "a"));
  EXPECT_EQ(again.net->closes, 1);  // refused and closed
  t.clearRevocation("a");
  Tracked readmitted;
  EXPECT_TRUE(t.track(readmitted.conn, "a"));

  t.closeProxy("idle");  // no live connection: revoked all the same
  Tracked idle;
  EXPECT_FALSE(t.track(idle.conn, "idle"));

  // A drain admits nothing more.
  t.beginDrain();
  EXPECT_TRUE(t.isDraining());
  Tracked late;
  // "b" was never revoked, so this refusal comes from the drain alone.
  EXPECT_FALSE(t.track(late.conn, "b"));
  EXPECT_EQ(late.net->closes, 1);
}

// A wait during a drain lasts until the last tracked connection closes or its own context ends,
// whichever is first.
TEST(WorkConnTrackerTest, WaitFollowsTheDrain) {
  workConnTracker t;
  Tracked c1, c2;
  ASSERT_TRUE(t.track(c1.conn, "p"));
  ASSERT_TRUE(t.track(c2.conn, "p"));
  t.beginDrain();
  auto done = WaitAsync(t, base::Background());
  c1.net->closeErr = base::NewError("first close failed");
  EXPECT_EQ(c1.conn->Close().Message(), "first close failed");
  EXPECT_EQ(c1.conn->Close().Message(), "first close failed");  // the same result, closed once
  EXPECT_EQ(c1.net->closes, 1);
  // c2 is still open, so 50 ms later the wait must not have returned.
  EXPECT_FALSE(done.RecvTimeout(base::kMillisecond * 50).has_value());
  EXPECT_TRUE(c2.conn->Close().ok());
  auto err = done.RecvTimeout(kSecond * 10);
  ASSERT_TRUE(err.has_value());
  // The wait reports success although c1's close failed: it follows the connections ending, not
  // their close results.
  EXPECT_TRUE(err->ok()) << err->Message();

  // The context ends first.
  workConnTracker t2;
  // c3 is never closed, so only the cancel can end this wait.
  Tracked c3;
  ASSERT_TRUE(t2.track(c3.conn, "p"));
  t2.beginDrain();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waiting = WaitAsync(t2, ctx);
  cancel();
  err = waiting.RecvTimeout(kSecond * 10);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled));
}

TEST(WorkConnTrackerTest, CloseAll) {
  for (int conns : {0, 2}) {
    SCOPED_TRACE(conns);
    workConnTracker t;
    // Each element is constructed on its own, so every Tracked gets its own FakeConn.
    std::vector<Tracked> tracked(static_cast<size_t>(conns));
    for (auto& c : tracked) ASSERT_TRUE(t.track(c.conn, "p"));
    // This wait and closeAll race, so the check below has to accept either order when nothing is
    // tracked.
    auto waiting = WaitAsync(t, base::Background());
    t.closeAll();
    for (auto& c : tracked) EXPECT_EQ(c.net->closes, 1);
    // Once everything has been closed, a new wait fails even if no connection was ever tracked.
    EXPECT_EQ(t.wait(base::Background()).Message(), "use of closed network connection");
    auto err = waiting.RecvTimeout(kSecond * 10);
    ASSERT_TRUE(err.has_value());
    // With nothing tracked, a wait that came first was over at once.
    EXPECT_TRUE(base::Is(*err, base::ErrClosed) || (conns == 0 && err->ok())) << err->Message();
    Tracked late;
    EXPECT_FALSE(t.track(late.conn, "p"));
    EXPECT_TRUE(t.isDraining());
  }
}

// Checks the level each yamux line is logged at. Trace is enabled so that the lowest level reaches
// the output too.
TEST(MuxFailureWriterTest, Lines) {
  auto out = std::make_shared<base::net::StringWriter>();
  util::log::SetLogger(std::make_shared<util::log::Logger>(
      util::log::Options{.output = out, .level = util::log::Level::kTrace, .caller = false}));
  muxFailureWriter w(util::xlog::New());
  struct Case {
    std::string in;
    std::string want;  // the tail of the logged line
  };
  // Both the tag and the wording decide the level: "keepalive failed" gives W after [ERR] but T
  // after [WARN], and "aborted stream open" gives W only when a space follows.
  const Case cases[] = {
      {"\n[ERR] yamux: keepalive failed: i/o deadline reached\n",
       "[W] [ERR] yamux: keepalive failed: i/o deadline reached"},
      {"[ERR] yamux: aborted stream open (destination=1.2.3.4:7000): i/o deadline reached\n",
       "[W] [ERR] yamux: aborted stream open (destination=1.2.3.4:7000): i/o deadline reached"},
      {"[ERR] yamux: Invalid protocol version: 3\n",
       "[W] [ERR] yamux: Invalid protocol version: 3"},
      {"[ERR] yamux: received protocol error go away\n",
       "[W] [ERR] yamux: received protocol error go away"},
      {"[ERR] yamux: received internal error go away\n",
       "[W] [ERR] yamux: received internal error go away"},
      {"[ERR] yamux: received unexpected go away\n",
       "[W] [ERR] yamux: received unexpected go away"},
      {"[WARN] yamux: frame for missing stream: Vsn:0 Type:0 Flags:0 StreamID:7 Length:3\n",
       "[T] [WARN] yamux: frame for missing stream: Vsn:0 Type:0 Flags:0 StreamID:7 Length:3"},
      {"[ERR] yamux: Failed to read header: EOF\n", "[T] [ERR] yamux: Failed to read header: EOF"},
      {"[ERR] yamux: aborted stream opening\n",
       "[T] [ERR] yamux: aborted stream opening"},  // no space after
      {"[WARN] yamux: keepalive failed: x\n", "[T] [WARN] yamux: keepalive failed: x"},
  };
  for (const Case& c : cases) {
    out->text.clear();
    EXPECT_TRUE(w.Write(c.in).ok());
    ASSERT_FALSE(out->text.empty());
    std::string line = out->text;
    // The first case has a newline at both ends, yet one logged line must come out.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    // Only the tail is compared, as the logger puts its own text in front; the tail still includes
    // the level.
    EXPECT_TRUE(line.ends_with(c.want + "\n")) << line;
  }
  // The logger is shared by the whole process, so later tests must not keep writing into out.
  util::log::SetLogger(std::make_shared<util::log::Logger>(util::log::Options{}));
}

TEST(TransportErrorConnTest, ReportsTheFirstFailureOnce) {
  auto net = std::make_shared<FakeConn>();
  net->writeErr = base::NewError("broken pipe");
  net->readErr = base::NewError("connection reset by peer");
  std::vector<std::string> reports;
  transportErrorConn c(net, [&](std::string_view op, const base::Error& err) {
    reports.push_back(std::string(op) + ": " + err.Message());
  });
  // A connection that cannot take a write without waiting says so, which is no failure.
  auto kept = c.WriteNoWait(std::span<const uint8_t>());
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(base::Is(kept.error(), base::net::ErrWouldBlock));
  EXPECT_TRUE(reports.empty());
  // The caller still gets the error itself; the report comes in addition.
  EXPECT_EQ(c.Write(std::string_view("x")).Message(), "broken pipe");
  uint8_t b[1];
  // This read fails with a different error, yet the list below still holds only the write.
  EXPECT_FALSE(c.Read(b).has_value());
  EXPECT_FALSE(c.Write(std::string_view("x")).ok());
  EXPECT_EQ(reports, std::vector<std::string>{"write: broken pipe"});

  // After its own Close, failures are expected and not reported.
  auto net2 = std::make_shared<FakeConn>();
  net2->readErr = base::ErrClosed;
  std::atomic<int> count{0};
  transportErrorConn c2(net2, [&](std::string_view, const base::Error&) { ++count; });
  EXPECT_TRUE(c2.Close().ok());
  EXPECT_FALSE(c2.Read(b).has_value());
  EXPECT_EQ(count, 0);

  // Reads and writes failing on several tasks at once report once.
  auto net3 = std::make_shared<FakeConn>();
  net3->writeErr = base::NewError("broken pipe");
  transportErrorConn c3(net3, [&](std::string_view, const base::Error&) { ++count; });
  base::WaitGroup wg;
  // Eight tasks make 16 failing calls between them, and one report may come out.
  for (int i = 0; i < 8; ++i) {
    wg.Go("fail", [&] {
      (void)c3.Write(std::string_view("x"));
      (void)c3.Read(b);
    });
  }
  wg.Wait();
  // count was still 0 after c2, so this 1 belongs to c3 alone.
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace tunnel::client
