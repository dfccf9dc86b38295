/*
 * Checks stream connections, listeners, dialing and readiness watching over loopback sockets, Unix
 * sockets and in-memory pipes. The ConnTest cases take a pair factory as their parameter, so TCP
 * and pipe connections must agree on EOF, deadlines and closing. Where a call blocks, a helper
 * thread or task plays the other side and hands its result back through a join or a channel. Short
 * sleeps make it likely that the call under test is already blocked, but the expected result is
 * the same if it is not.
 */
#include "base/net/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/net/socket.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "testsupport/temp_dir.h"

namespace base::net {
namespace {

using namespace std::chrono_literals;

// Deadlines are instants of the wall clock, so d is added to system_clock. A negative d gives an
// instant already past.
Time In(std::chrono::milliseconds d) { return Time::FromSystem(std::chrono::system_clock::now() + d); }

// A view of the characters, not a copy: what s points at must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A connected pair of the kind under test.
struct Pair {
  // For TCP, a is the end that dialed and b the end that was accepted.
  std::shared_ptr<Conn> a, b;
  // Null for a pipe. TCP tests compare its address with the one that was dialed.
  std::shared_ptr<Listener> listener;
};

// Dials on this thread while another accepts, so neither step has to finish before the other
// starts.
Pair TCPPair() {
  // Port 0 has the kernel choose a free port, which Addr() then reports for the dial.
  auto l = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  Pair p;
  p.listener = *l;
  std::thread t([&] { p.b = *p.listener->Accept(); });
  auto c = Dial("tcp", p.listener->Addr().String());
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  p.a = *c;
  // The thread assigns p.b through a reference to the local p, so p may be returned only after the
  // join.
  t.join();
  return p;
}

Pair PipePair() {
  Pair p;
  std::tie(p.a, p.b) = Pipe();
  return p;
}

// The parameter is a function that makes a pair, not a pair, so each test starts with fresh
// connections.
class ConnTest : public ::testing::TestWithParam<Pair (*)()> {};

TEST_P(ConnTest, ReadWriteAndEOF) {
  Pair p = GetParam()();
  // Writing and reading at the same time keeps the test from relying on any buffering in the
  // connection. ReadAll ends when the close arrives as EOF.
  std::thread w([&] {
    EXPECT_FALSE(p.a->Write("hello"));
    EXPECT_FALSE(p.a->Close());
  });
  auto got = ReadAll(*p.b);
  w.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "hello");
}

TEST_P(ConnTest, DeadlineInterruptsBlockedRead) {
  Pair p = GetParam()();
  uint8_t buf[16];
  // A deadline already passed fails at once; one set while blocked ends the wait.
  ASSERT_FALSE(p.b->SetReadDeadline(In(-1ms)));
  auto r = p.b->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));

  // A zero Time removes the deadline. Without this, the next read would fail at once on the one
  // that has passed.
  ASSERT_FALSE(p.b->SetReadDeadline(Time()));
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    // Set about 20 ms into the read and due 30 ms later, so the read should end after some 50 ms.
    // The bound of 2 s below leaves room for a slow machine.
    EXPECT_FALSE(p.b->SetReadDeadline(In(30ms)));
  });
  r = p.b->Read(buf);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Clearing the deadline makes the connection usable again.
  ASSERT_FALSE(p.b->SetReadDeadline(Time()));
  // The earlier timeouts must leave no lasting failure behind: a single byte still gets through.
  std::thread w([&] { EXPECT_FALSE(p.a->Write("x")); });
  r = p.b->Read(buf);
  w.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
}

TEST_P(ConnTest, CloseInterruptsBlockedRead) {
  Pair p = GetParam()();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(p.b->Close());
    EXPECT_FALSE(p.b->Close());  // idempotent
  });
  uint8_t buf[16];
  auto r = p.b->Read(buf);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
  // Closing ends both directions of this end, so a later write reports the same error as the
  // interrupted read.
  EXPECT_TRUE(Is(p.b->Write("x"), ErrClosed));
}

TEST_P(ConnTest, WriteDeadlineInterruptsBlockedWrite) {
  Pair p = GetParam()();
  // Nobody reads, so a large write blocks until its deadline.
  std::string big(16 << 20, 'x');
  ASSERT_FALSE(p.a->SetWriteDeadline(In(50ms)));
  // Part of the 16 MiB (16 << 20 is 16777216 bytes) may have gone out before the timeout, so just
  // the error is checked.
  Error err = p.a->Write(big);
  EXPECT_TRUE(IsTimeout(err)) << err.Message();
}

// Names follow the order of the values: index 0 is TCPPair. A third factory would also be named
// Pipe, and test names must be unique, so extend the function along with the list.
INSTANTIATE_TEST_SUITE_P(Kinds, ConnTest, ::testing::Values(&TCPPair, &PipePair),
                         [](const auto& info) { return std::string(info.index == 0 ? "TCP" : "Pipe"); });

TEST(TCP, HalfCloseAndAddresses) {
  Pair p = TCPPair();
  EXPECT_EQ(p.a->RemoteAddr().String(), p.listener->Addr().String());
  // What one end calls its local address is what the other sees as remote, the port chosen by the
  // kernel included.
  EXPECT_EQ(p.a->LocalAddr().String(), p.b->RemoteAddr().String());
  EXPECT_EQ(p.a->LocalAddr().Network(), "tcp");
  ASSERT_FALSE(p.a->Write("ping"));
  // Ends the sending side of a alone: b reads the four bytes and then EOF, while b can still send.
  ASSERT_FALSE(p.a->CloseWrite());
  auto got = ReadAll(*p.b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "ping");
  // The other direction still works.
  ASSERT_FALSE(p.b->Write("pong"));
  ASSERT_FALSE(p.b->Close());
  got = ReadAll(*p.a);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "pong");
}

// A gathered write sends its parts in order however the socket takes them: in pieces when its
// buffer is small, more parts than one system call takes, empty parts among them.
TEST(TCP, WriteGatheredSendsThePartsInOrder) {
  Pair p = TCPPair();
  int size = 16 * 1024;
  ::setsockopt(dynamic_cast<StreamConn&>(*p.a).Fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::vector<std::string> parts;
  std::string want;
  // Of the 150 parts, 22 are empty (i = 0, 7, ..., 147). The other 128 are twice the 64 that
  // SocketFD::WriteGathered passes in one call, so it has to go round at least twice.
  for (int i = 0; i < 150; ++i) {
    // Lengths run from 1 to 40000 apart from the empty parts: i = 1 gives 997 + 1 = 998 bytes, and
    // i = 41 gives 40877 % 40000 + 1 = 878.
    std::string part(i % 7 == 0 ? 0 : (i * 997) % 40000 + 1, '\0');
    // The letter depends on both the part and the position, so that misplaced pieces show: part 1
    // starts b, c, d and part 2 starts c, d, e.
    for (size_t k = 0; k < part.size(); ++k) part[k] = static_cast<char>('a' + (i + k) % 26);
    want += part;
    parts.push_back(std::move(part));
  }
  std::vector<std::span<const uint8_t>> spans;
  // The spans point into the strings of parts, which must stay unchanged until the writer is
  // joined.
  for (const std::string& part : parts) spans.push_back(Bytes(part));
  std::thread w([&] {
    EXPECT_FALSE(dynamic_cast<GatherWriter&>(*p.a).WriteGathered(spans));
    EXPECT_FALSE(p.a->Close());
  });
  auto got = ReadAll(*p.b);
  w.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), want.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long strings.
  EXPECT_TRUE(*got == want);
}

TEST(TCP, DialErrors) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = (*l)->Addr().String();
  // With its listener closed, the port has nobody listening, and the kernel refuses the
  // connection.
  ASSERT_FALSE((*l)->Close());
  auto c = Dial("tcp", addr);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(ErrnoOf(c.error()), ECONNREFUSED);
  // The text is built in layers: the dial adds the operation, network and address, and the failed
  // system call adds its own name.
  EXPECT_EQ(c.error().Message(), "dial tcp " + addr + ": connect: connection refused");

  // A cancelled context ends the dial with its error.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Dialer d;
  // The context is cancelled before the call, so the dial ends at its first check of ctx, before a
  // socket is made.
  auto c2 = d.DialContext(ctx, "tcp", addr);
  ASSERT_FALSE(c2.has_value());
  EXPECT_TRUE(Is(c2.error(), ErrCanceled));

  // The first address lacks a port and fails when it is split. The second fails in the lookup, as
  // the invalid domain is reserved never to resolve.
  EXPECT_FALSE(Dial("tcp", "127.0.0.1").has_value());
  EXPECT_FALSE(Dial("tcp", "no-such-host.invalid:80").has_value());
}

TEST(TCP, ResolverIsInjectable) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto port = std::to_string(static_cast<const TCPAddr&>((*l)->Addr()).AddrPort().Port());
  StaticResolver resolver;
  resolver.Add("service.test", {*ParseIP("127.0.0.1")});
  Dialer d;
  d.Resolver = &resolver;
  d.Timeout = kSecond * 2;
  auto c = d.Dial("tcp", "service.test:" + port);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // A StaticResolver that has no fallback answers ErrNoSuchHost for a name it does not hold.
  auto unknown = d.Dial("tcp", "other.test:" + port);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), ErrNoSuchHost));

  // The process-wide default serves dials that name no resolver, until it is restored.
  auto global = std::make_shared<StaticResolver>();
  global->Add("global.test", {*ParseIP("127.0.0.1")});
  SetDefaultResolver(global);
  EXPECT_EQ(&DefaultResolver(), global.get());
  auto viaDefault = DialTimeout("tcp", "global.test:" + port, kSecond * 2);
  // Restored before the assertion: a failing ASSERT returns from the test at once and would leave
  // the default in place for later tests.
  SetDefaultResolver(nullptr);
  ASSERT_TRUE(viaDefault.has_value()) << viaDefault.error().Message();
  EXPECT_NE(&DefaultResolver(), global.get());
}

TEST(TCP, CloseInterruptsAccept) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE((*l)->Close());
  });
  auto c = (*l)->Accept();
  t.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrClosed));
}

using testsupport::TempDir;

TEST(Unix, ModePeerCredentialsAndCleanup) {
  TempDir dir;
  std::string path = dir.path() + "/ctl.sock";
  auto l = ListenUnix(path, 0600);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::shared_ptr<Conn> server;
  // The thread assigns server by reference, so it may be used only after the join.
  std::thread t([&] { server = *(*l)->Accept(); });
  auto c = Dialer().Dial("unix", path);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  t.join();
  auto cred = static_cast<UnixConn&>(*server).PeerCredentials();
  ASSERT_TRUE(cred.has_value());
  // Both ends belong to this process, so the peer's credentials are the test's own.
  EXPECT_EQ(cred->Pid, ::getpid());
  EXPECT_EQ(cred->Uid, ::getuid());
  ASSERT_FALSE((*c)->Write("hi"));
  // Gives the server its EOF, without which ReadAll would go on waiting.
  ASSERT_FALSE((*c)->CloseWrite());
  EXPECT_EQ(*ReadAll(*server), "hi");

  ASSERT_FALSE((*l)->Close());
  // Checked while dir still exists, so it is the listener's Close that removed the socket file and
  // not the removal of the directory.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UDP, PacketsConnectedFormAndDeadline) {
  // This socket has no fixed peer: it learns the sender from ReadFrom and names the target in
  // WriteTo. The one dialed below is tied to its peer and uses plain Read and Write.
  auto a = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_FALSE((*a)->SetReadBuffer(1 << 16));
  ASSERT_FALSE((*a)->SetTTL(8));
  // The fallback of -1 is no valid TTL, so a failed query shows up as a mismatch.
  EXPECT_EQ((*a)->TTL().value_or(-1), 8);
  auto local = static_cast<const UDPAddr&>((*a)->LocalAddr()).AddrPort();
  auto b = Dial("udp", local.String());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_FALSE((*b)->Write("datagram"));
  uint8_t buf[64];
  auto r = (*a)->ReadFrom(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), r->first), "datagram");
  EXPECT_EQ(r->second.String(), (*b)->LocalAddr().String());
  // Answers to the address the datagram came from, which is how the reply finds the dialed socket.
  ASSERT_FALSE((*a)->WriteTo(Bytes("reply"), r->second));
  auto n = (*b)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "reply");

  ASSERT_FALSE((*a)->SetReadDeadline(In(20ms)));
  auto timeout = (*a)->ReadFrom(buf);
  ASSERT_FALSE(timeout.has_value());
  EXPECT_TRUE(IsTimeout(timeout.error()));
}

TEST(Pipe, CloseMakesPeerSeeEOFAndClosedPipe) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(a->Close());
  uint8_t buf[4];
  auto r = b->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrEOF));
  EXPECT_TRUE(Is(b->Write("x"), ErrClosedPipe));
  // A pipe has no half-close, and the call says so even on an end that is already closed.
  EXPECT_TRUE(Is(a->CloseWrite(), ErrUnsupported));
}

// A write tells the reading end's watcher with no lock held, so the watcher may take the bytes
// on the writer's own thread; the write then ends without another thread ever running.
TEST(Pipe, AWatcherMayTakeAWritesBytesOnTheWritersThread) {
  auto [a, b] = Pipe();
  std::mutex mu;
  std::string got;
  std::vector<std::thread::id> takers;
  Pollable* pb = b->AsPollable();
  ASSERT_TRUE(pb->Watch([&, pb] {
    (void)DeferToFiringTask([&, pb] {
      uint8_t buf[64];
      // Takes bytes until TryRead fails, so nothing is left waiting for a further notification.
      for (;;) {
        auto n = pb->TryRead(buf);
        if (!n) break;
        std::lock_guard lock(mu);
        got.append(reinterpret_cast<char*>(buf), *n);
        takers.push_back(std::this_thread::get_id());
      }
    });
  }));
  // If the watcher took nothing, the write would fail at this deadline instead of hanging the
  // test.
  ASSERT_FALSE(a->SetWriteDeadline(In(2000ms)));
  for (std::string_view part : {"hello", " there"}) EXPECT_FALSE(a->Write(part));
  pb->Unwatch();
  std::lock_guard lock(mu);
  EXPECT_EQ(got, "hello there");
  // Each take must have run on this thread, the one that called Write.
  for (auto id : takers) EXPECT_EQ(id, std::this_thread::get_id());
}

// A connection that only records whether it was closed.
class ClosableConn : public Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return std::unexpected(Error(ErrEOF)); }
  using Conn::Write;
  Error Write(std::span<const uint8_t>) override { return {}; }
  Error Close() override {
    closed = true;
    return {};
  }
  const Addr& LocalAddr() const override { return addr_; }
  const Addr& RemoteAddr() const override { return addr_; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  // Atomic because the listener may close the connection on the put task while the test thread
  // looks at it.
  std::atomic<bool> closed = false;

 private:
  PipeAddr addr_;
};

// Runs one script over each option set: queue three connections, offer a fourth, close the
// listener, then check what accepting and putting give afterwards.
TEST(InternalListener, OptionSets) {
  using WhenFull = InternalListenerOptions::WhenFull;
  struct Case {
    std::string name;
    InternalListenerOptions options;
    std::string accept_error, put_error, network, address;
  };
  const Case cases[] = {
      {"default",
       {},
       "accept pipe: use of closed network connection",
       "use of closed network connection",
       "pipe",
       "pipe"},
      {"drop when full, drain",
       {.capacity = 3,
        .when_full = WhenFull::kDropAndClose,
        .drain_after_close = true,
        .accept_closed_text = "listener closed",
        .put_closed_text = "put conn error: listener is closed",
        .network = "internal",
        .address = "internal"},
       "listener closed",
       "put conn error: listener is closed",
       "internal",
       "internal"},
      {"block when full",
       {.capacity = 3, .when_full = WhenFull::kBlock},
       "accept pipe: use of closed network connection",
       "use of closed network connection",
       "pipe",
       "pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalListener l(c.options);
    EXPECT_EQ(l.Addr().Network(), c.network);
    EXPECT_EQ(l.Addr().String(), c.address);

    // Three wait in the queue; a fourth goes in (unbounded), is closed (drop) or waits.
    std::vector<std::shared_ptr<ClosableConn>> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(std::make_shared<ClosableConn>());
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(l.PutConn(conns[i]));
    // Room for one result lets the task send and finish before anyone receives.
    Chan<Error> fourth(1);
    // The connection is captured by value, since conns may be erased from below while the task
    // still runs.
    Go("put", [&l, fourth, conn = conns[3]] { fourth.Send(l.PutConn(conn)); });
    if (c.options.when_full == WhenFull::kBlock) {
      // No result within 50 ms means the put is waiting on the full queue of three. Accepting the
      // oldest makes room, and the put can then succeed.
      EXPECT_FALSE(fourth.RecvTimeout(kMillisecond * 50).has_value());
      auto first = l.Accept();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->get(), conns[0].get());
      // From here conns mirrors the queue again, oldest first, with the fourth connection still
      // last.
      conns.erase(conns.begin());
    }
    auto put = fourth.RecvTimeout(kSecond * 10);
    ASSERT_TRUE(put.has_value());
    // Dropping is no error for the caller: the put succeeds though the connection is closed.
    EXPECT_FALSE(*put);
    // A capacity of 0 means no limit, so the default set never drops.
    bool dropped = c.options.capacity > 0 && c.options.when_full == WhenFull::kDropAndClose;
    EXPECT_EQ(conns.back()->closed, dropped);
    if (dropped) conns.pop_back();

    // Close: queued connections are handed out still, or closed with the listener.
    ASSERT_FALSE(l.Close());
    // A second Close succeeds as well and changes nothing.
    EXPECT_FALSE(l.Close());
    if (c.options.drain_after_close) {
      for (auto& conn : conns) {
        auto got = l.Accept();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->get(), conn.get());
        EXPECT_FALSE(conn->closed);
      }
    } else {
      for (auto& conn : conns) EXPECT_TRUE(conn->closed);
    }
    auto none = l.Accept();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), c.accept_error);
    EXPECT_TRUE(Is(none.error(), ErrClosed));
    auto late = std::make_shared<ClosableConn>();
    Error err = l.PutConn(late);
    EXPECT_EQ(err.Message(), c.put_error);
    EXPECT_TRUE(Is(err, ErrClosed));
    // A refused connection stays open: after a failed put it is still the caller's to close.
    EXPECT_FALSE(late->closed);
  }
}

TEST(InternalListener, CloseWakesBlockedCallers) {
  InternalListener accepting;
  Chan<Error> accepted(1);
  Go("accept", [&] {
    auto r = accepting.Accept();
    accepted.Send(r ? Error() : r.error());
  });
  // A capacity of one is filled by the first put, so the second, on its own task, has to wait.
  InternalListener full({.capacity = 1, .when_full = InternalListenerOptions::WhenFull::kBlock});
  ASSERT_FALSE(full.PutConn(std::make_shared<ClosableConn>()));
  Chan<Error> put(1);
  Go("put", [&] { put.Send(full.PutConn(std::make_shared<ClosableConn>())); });
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(accepting.Close());
  ASSERT_FALSE(full.Close());
  // The bounded receive turns a caller that was never woken into a failure rather than a hang.
  auto a = accepted.RecvTimeout(kSecond * 10);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(Is(*a, ErrClosed));
  auto p = put.RecvTimeout(kSecond * 10);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(Is(*p, ErrClosed));
}

}  // namespace
}  // namespace base::net
