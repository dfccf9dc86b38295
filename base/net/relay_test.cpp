#include "base/net/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "testsupport/blocking_conn.h"
#include "testsupport/eventually.h"
#include "testsupport/tcp_pair.h"
#include "testsupport/threads.h"

namespace base::net {
namespace {

using namespace std::chrono_literals;

using testsupport::TCPPair;

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 + seed + (i >> 12));
  return s;
}

std::string ReadN(Conn& c, size_t n) {
  std::string s(n, '\0');
  Error err = ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  EXPECT_FALSE(err) << err.Message();
  return s;
}

// A relay between user's peer and origin's peer, with its result.
struct Relayed {
  Relayed() {
    auto [u, a] = TCPPair();
    auto [b, o] = TCPPair();
    user = u;
    origin = o;
    relayA = a;
    relayB = b;
    // Small socket buffers, so that a few MiB fill them and writes come back short.
    for (auto& c : {u, a, b, o}) {
      int size = 32 * 1024;
      int fd = dynamic_cast<StreamConn&>(*c).Fd();
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    EXPECT_TRUE(StartRelay(a, b, [this](RelayResult r) { result.set_value(std::move(r)); }));
  }
  RelayResult Wait() {
    auto f = result.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  std::shared_ptr<Conn> user, origin, relayA, relayB;
  std::promise<RelayResult> result;
};

TEST(RelayTest, CopiesBothWaysAtOnceUntilOneSideEnds) {
  Relayed r;
  // More each way than the socket buffers and the relay's buffer hold, both ways at once, so
  // that writes come back short and both directions wait on their destinations.
  const std::string up = Pattern(6 << 20, 1), down = Pattern(3 << 20, 2);
  std::thread w1([&] { EXPECT_FALSE(r.user->Write(up)); });
  std::thread w2([&] { EXPECT_FALSE(r.origin->Write(down)); });
  std::string gotUp, gotDown;
  std::thread r2([&] { gotDown = ReadN(*r.user, down.size()); });
  gotUp = ReadN(*r.origin, up.size());
  r2.join();
  w1.join();
  w2.join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  // The user hangs up: that direction ends cleanly and closes both streams; the other then
  // fails on its closed stream, as a threaded copy would.
  ASSERT_FALSE(r.user->Close());
  RelayResult res = r.Wait();
  EXPECT_EQ(res.AToB, static_cast<int64_t>(up.size()));
  EXPECT_EQ(res.BToA, static_cast<int64_t>(down.size()));
  EXPECT_FALSE(res.AToBErr) << res.AToBErr.Message();
  EXPECT_TRUE(Is(res.BToAErr, ErrClosed)) << res.BToAErr.Message();
  std::vector<uint8_t> buf(1);
  EXPECT_TRUE(Is(r.origin->Read(buf).error(), ErrEOF));
}

TEST(RelayTest, ClosesAndDeadlinesFromOutsideEndTheRelay) {
  struct Case {
    const char* name;
    std::function<void(Relayed&)> act;
    std::function<bool(const Error&)> want;  // the error of the direction out of relayA
  };
  const Case cases[] = {
      {"a relayed stream closed by its owner", [](Relayed& r) { (void)r.relayA->Close(); },
       [](const Error& e) { return Is(e, ErrClosed); }},
      {"a read deadline set while the relay waits",
       [](Relayed& r) { (void)r.relayA->SetReadDeadline(Time::FromSystem(std::chrono::system_clock::now() + 50ms)); },
       [](const Error& e) { return IsTimeout(e); }},
      {"a read deadline already passed",
       [](Relayed& r) { (void)r.relayA->SetReadDeadline(Time::FromSystem(std::chrono::system_clock::now() - 1s)); },
       [](const Error& e) { return IsTimeout(e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relayed r;
    ASSERT_FALSE(r.user->Write("before"));
    EXPECT_EQ(ReadN(*r.origin, 6), "before");
    c.act(r);
    RelayResult res = r.Wait();
    EXPECT_EQ(res.AToB, 6);
    EXPECT_TRUE(c.want(res.AToBErr)) << res.AToBErr.Message();
    std::vector<uint8_t> buf(1);
    EXPECT_TRUE(Is(r.origin->Read(buf).error(), ErrEOF));
    EXPECT_TRUE(Is(r.user->Read(buf).error(), ErrEOF));
  }
}

TEST(RelayTest, ManyIdlePairsHoldNoThreads) {
  // Started once, so that the pool's own threads are not counted.
  { Relayed warm; (void)warm.user->Close(); (void)warm.Wait(); }
  const size_t before = testsupport::Threads();
  std::vector<std::unique_ptr<Relayed>> relays;
  for (int i = 0; i < 40; i++) relays.push_back(std::make_unique<Relayed>());
  for (auto& r : relays) ASSERT_FALSE(r->user->Write("ping"));
  for (auto& r : relays) EXPECT_EQ(ReadN(*r->origin, 4), "ping");
  // A thread per pair (or per direction) would add 40 or 80; tasks of earlier tests may end.
  EXPECT_LE(testsupport::Threads(), before);
  for (auto& r : relays) (void)r->origin->Close();
  for (auto& r : relays) EXPECT_EQ(r->Wait().AToB, 4);
}

// In-memory pipes relay like sockets: a non-blocking write hands over a copy.
TEST(RelayTest, RelaysBetweenAPipeAndASocket) {
  auto [user, work] = Pipe();
  auto [relayEnd, origin] = TCPPair();
  std::promise<RelayResult> result;
  ASSERT_TRUE(StartRelay(work, relayEnd, [&](RelayResult r) { result.set_value(std::move(r)); }));
  const std::string up = Pattern(3 << 20, 3), down = Pattern(1 << 20, 4);
  std::thread w1([&, u = user] { EXPECT_FALSE(u->Write(up)); });
  std::thread w2([&, o = origin] { EXPECT_FALSE(o->Write(down)); });
  EXPECT_TRUE(ReadN(*origin, up.size()) == up);
  EXPECT_TRUE(ReadN(*user, down.size()) == down);
  w1.join();
  w2.join();
  ASSERT_FALSE(origin->Close());
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  RelayResult res = f.get();
  EXPECT_EQ(res.AToB, static_cast<int64_t>(up.size()));
  EXPECT_EQ(res.BToA, static_cast<int64_t>(down.size()));
  EXPECT_FALSE(res.BToAErr) << res.BToAErr.Message();
  std::vector<uint8_t> buf(1);
  EXPECT_TRUE(Is(user->Read(buf).error(), ErrEOF));
}

// Set on the task that writes into the pipe below: writes made on it are inline pumps.
thread_local bool onDeliveringTask = false;

// A socket whose non-blocking writes count the bytes written on the delivering task apart from
// those written elsewhere (the relay's loop).
class CountedWrites final : public Conn, private Pollable {
 public:
  explicit CountedWrites(std::shared_ptr<Conn> inner)
      : inner_(std::move(inner)), poll_(inner_->AsPollable()) {}
  std::atomic<int64_t> inline_bytes{0}, loop_bytes{0};

  Pollable* AsPollable() override { return this; }
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Error Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  Error Close() override { return inner_->Close(); }
  const Addr& LocalAddr() const override { return inner_->LocalAddr(); }
  const Addr& RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }

 private:
  Result<size_t> TryRead(std::span<uint8_t> buf) override { return poll_->TryRead(buf); }
  Result<size_t> TryWrite(std::span<const uint8_t> data) override {
    auto n = poll_->TryWrite(data);
    if (n) (onDeliveringTask ? inline_bytes : loop_bytes) += static_cast<int64_t>(*n);
    return n;
  }
  bool Watch(std::function<void()> notify) override { return poll_->Watch(std::move(notify)); }
  void Unwatch() override { poll_->Unwatch(); }
  int PollFD() const override { return poll_->PollFD(); }

  std::shared_ptr<Conn> inner_;
  Pollable* poll_;
};

// The task that delivers a stream's bytes writes small messages on itself, and leaves a bulk
// copy to the loop for as long as it lasts, however little the loop finds on each turn: a
// copy whose pieces the loop takes one at a time (the loop keeps up) stays on the loop instead
// of going back to the delivering task after every turn.
TEST(RelayTest, ABulkCopyStaysOnTheLoopWhileItLasts) {
  auto [user, work] = Pipe();
  auto [relayEnd, origin] = TCPPair();
  auto counted = std::make_shared<CountedWrites>(relayEnd);
  std::promise<RelayResult> result;
  ASSERT_TRUE(StartRelay(work, counted, [&](RelayResult r) { result.set_value(std::move(r)); }));
  constexpr size_t kPiece = 32 * 1024, kPieces = 64;
  const std::string first = Pattern(3 * kPiece, 5), piece = Pattern(kPiece, 6),
                    small = Pattern(100, 7);
  std::string want = first;
  for (size_t i = 0; i < kPieces; i++) want += piece;
  constexpr int kSmalls = 10;
  for (int i = 0; i < kSmalls; i++) want += small;
  std::string got;
  // Joined however the test ends; an early end closes the socket under the read.
  struct Reader {
    std::thread t;
    std::shared_ptr<Conn> c;
    ~Reader() {
      if (!t.joinable()) return;
      (void)c->Close();
      t.join();
    }
  } reader{std::thread([&, o = origin] { got = ReadN(*o, want.size()); }), origin};

  auto written = [&](size_t n) {
    return testsupport::Eventually([&] {
      return counted->inline_bytes.load() + counted->loop_bytes.load() == static_cast<int64_t>(n);
    });
  };
  onDeliveringTask = true;
  // A first write larger than an inline pump's read makes the copy a bulk copy; each of the
  // next pieces is written once the one before has gone, so that the loop's turns move one
  // piece each.
  ASSERT_FALSE(user->Write(first));
  size_t sent = first.size();
  const int64_t inlineBefore = counted->inline_bytes.load();
  for (size_t i = 0; i < kPieces; i++) {
    ASSERT_TRUE(written(sent));
    ASSERT_FALSE(user->Write(piece));
    sent += piece.size();
  }
  const int64_t bulkInline = counted->inline_bytes.load() - inlineBefore;
  // Small messages after the copy, each written once the one before has gone: the loop takes
  // the first and hands the stream back when its turn moves only a small message, so the next
  // ones are written on this task (a few may still meet a turn of the loop that woke for the
  // socket's room, which then takes them).
  int smallsInline = 0;
  for (int i = 0; i < kSmalls; i++) {
    ASSERT_TRUE(written(sent));
    const int64_t before = counted->inline_bytes.load();
    ASSERT_FALSE(user->Write(small));
    sent += small.size();
    ASSERT_TRUE(written(sent));
    if (counted->inline_bytes.load() - before == static_cast<int64_t>(small.size())) smallsInline++;
  }
  onDeliveringTask = false;
  reader.t.join();
  EXPECT_TRUE(got == want);
  EXPECT_LT(bulkInline, static_cast<int64_t>(kPieces * kPiece / 4))
      << "the delivering task wrote " << bulkInline << " of the bulk copy's " << kPieces * kPiece
      << " bytes";
  EXPECT_GT(smallsInline, 0)
      << "no small message after the copy was written on the delivering task";

  ASSERT_FALSE(user->Close());
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get().AToB, static_cast<int64_t>(want.size()));
}

TEST(RelayTest, StreamsWithoutNonBlockingAccessAreLeftToTheCaller) {
  auto [a, b] = Pipe();
  auto [c, d] = TCPPair();
  bool called = false;
  EXPECT_FALSE(StartRelay(std::make_shared<testsupport::BlockingConn>(a), c, [&](RelayResult) { called = true; }));
  EXPECT_FALSE(called);
  // Nothing was closed.
  EXPECT_FALSE(c->Write("x"));
  EXPECT_EQ(ReadN(*d, 1), "x");
}

// A byte wait takes the first byte and no more, for a socket and a pipe alike; a stream that
// ends or closes while watched reports it; one without non-blocking access is refused.
TEST(RelayTest, AwaitByteTakesOneByteOrTheEnd) {
  auto [tcpPeer, tcpEnd] = TCPPair();
  auto [pipePeer, pipeEnd] = Pipe();
  for (auto [peer, end] : {std::pair{tcpPeer, tcpEnd}, std::pair{pipePeer, pipeEnd}}) {
    std::promise<Result<uint8_t>> got;
    ASSERT_TRUE(AwaitByte(end, [&](Result<uint8_t> r) { got.set_value(std::move(r)); }));
    // A pipe's write waits until every byte is read.
    std::thread writer([p = peer] { EXPECT_FALSE(p->Write("hello")); });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    Result<uint8_t> first = f.get();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 'h');
    EXPECT_EQ(ReadN(*end, 4), "ello") << "the rest stays on the stream";
    writer.join();

    std::promise<Result<uint8_t>> ended;
    ASSERT_TRUE(AwaitByte(end, [&](Result<uint8_t> r) { ended.set_value(std::move(r)); }));
    ASSERT_FALSE(peer->Close());
    auto g = ended.get_future();
    ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
    Result<uint8_t> last = g.get();
    ASSERT_FALSE(last.has_value());
    EXPECT_TRUE(Is(last.error(), ErrEOF)) << last.error().Message();
  }
  // Closed by its owner while watched (a session that ends).
  auto [tcpOther, tcpOwn] = TCPPair();
  auto [pipeOther, pipeOwn] = Pipe();
  for (const auto& own : {tcpOwn, pipeOwn}) {
    std::promise<Result<uint8_t>> closed;
    ASSERT_TRUE(AwaitByte(own, [&](Result<uint8_t> r) { closed.set_value(std::move(r)); }));
    ASSERT_FALSE(own->Close());
    auto h = closed.get_future();
    ASSERT_EQ(h.wait_for(10s), std::future_status::ready);
    Result<uint8_t> r = h.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
  }
  auto [a, b] = Pipe();
  EXPECT_FALSE(AwaitByte(std::make_shared<testsupport::BlockingConn>(a), [](Result<uint8_t>) { FAIL(); }));
}

}  // namespace
}  // namespace base::net
