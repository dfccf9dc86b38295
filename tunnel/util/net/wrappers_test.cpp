/*
 * Checks three connection wrappers against in-memory fakes, so no socket is opened. FakeConn ends
 * reads at once, accepts writes and counts closes and deadline calls, which lets a test tell which
 * layer a call reached. A stream wrapped over a lower connection must split the work: closes go to
 * the stream, addresses and deadlines to the connection below. The close notifier is raced from
 * several threads, and the prefix wrapper is tried over a connection that can write without
 * waiting and over one that cannot.
 */
#include "tunnel/util/net/wrappers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/net/conn.h"
#include "base/net/watch.h"

namespace tunnel::util::net {
namespace {

// A connection that counts its closes and has fixed addresses.
struct FakeConn : base::net::Conn {
  base::Result<size_t> Read(std::span<uint8_t>) override {
    return std::unexpected(base::Error(base::ErrEOF));
  }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override {
    ++closes;
    return close_err;
  }
  const base::net::Addr& LocalAddr() const override { return local; }
  const base::net::Addr& RemoteAddr() const override { return remote; }
  base::Error SetReadDeadline(base::Time) override {
    ++deadlines;
    return {};
  }
  base::Error SetWriteDeadline(base::Time) override {
    ++deadlines;
    return {};
  }
  // Atomic because the close test reaches one FakeConn from eight threads; plain ints would make
  // the count itself a data race.
  std::atomic<int> closes{0}, deadlines{0};
  // Empty by default, so Close succeeds; a test sets it to tell the one real close from the later
  // ones.
  base::Error close_err;
  base::net::TCPAddr local{*base::net::ParseAddrPort("127.0.0.1:1")};
  base::net::TCPAddr remote{*base::net::ParseAddrPort("127.0.0.1:2")};
};

TEST(WrapReadWriteCloserConnTest, AddressesAndDeadlines) {
  auto stream = std::make_shared<FakeConn>();
  auto alone = WrapReadWriteCloserToConn(stream, nullptr);
  EXPECT_EQ(alone->LocalAddr().Network(), "tcp");
  EXPECT_EQ(alone->RemoteAddr().String(), base::net::TCPAddr().String());
  base::Error err = alone->SetDeadline(base::Time());
  const auto* op = base::As<base::net::OpError>(err);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op(), "set");
  EXPECT_EQ(err.Message(), "set wrap: deadline not supported");
  EXPECT_TRUE(alone->SetReadDeadline(base::Time()));
  EXPECT_TRUE(alone->SetWriteDeadline(base::Time()));

  auto under = std::make_shared<FakeConn>();
  auto wrapped = WrapReadWriteCloserToConn(stream, under);
  EXPECT_EQ(wrapped->LocalAddr().String(), "127.0.0.1:1");
  EXPECT_EQ(wrapped->RemoteAddr().String(), "127.0.0.1:2");
  EXPECT_FALSE(wrapped->SetDeadline(base::Time()));
  // FakeConn overrides only the read and write setters, so one SetDeadline shows up as two counted
  // calls.
  EXPECT_EQ(under->deadlines, 2);
  wrapped->SetRemoteAddr(
      std::make_shared<base::net::TCPAddr>(*base::net::ParseAddrPort("10.0.0.1:9")));
  EXPECT_EQ(wrapped->RemoteAddr().String(), "10.0.0.1:9");
  // Closing closes the stream, not the connection below.
  EXPECT_FALSE(wrapped->Close());
  EXPECT_EQ(stream->closes, 1);
  EXPECT_EQ(under->closes, 0);
}

TEST(CloseNotifyConnTest, FirstCloseOnlyFromManyTasks) {
  auto conn = std::make_shared<FakeConn>();
  conn->close_err = base::NewError("close failed");
  std::atomic<int> calls{0};
  std::string seen;
  // The callback writes seen without a lock. That holds only while it runs once, and the joins
  // below come before seen is read.
  auto c = WrapCloseNotifyConn(conn, [&](const base::Error& err) {
    ++calls;
    seen = err ? err.Message() : "none";
  });
  std::vector<std::thread> tasks;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      base::Error err = i % 2 ? c->Close() : c->CloseWithError(base::NewError("reset"));
      if (err) ++failed;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(conn->closes, 1);
  EXPECT_EQ(calls, 1);
  // Only the first close reports the connection's close result.
  EXPECT_EQ(failed, 1);
  // Odd tasks call Close and even ones CloseWithError, so either kind may win the race: "none" if
  // a Close came first, "reset" otherwise.
  EXPECT_TRUE(seen == "none" || seen == "reset");

  // A null callback must be accepted, and a repeated Close must still report success.
  auto plain = WrapCloseNotifyConn(std::make_shared<FakeConn>(), nullptr);
  EXPECT_FALSE(plain->Close());
  EXPECT_FALSE(plain->Close());
}

// A connection that takes writes without waiting, keeping what it is given.
struct NoWaitConn : FakeConn, base::net::NoWaitWriter {
  base::Result<bool> WriteNoWait(std::span<const uint8_t> data) override {
    taken.append(data.begin(), data.end());
    return true;
  }
  std::string taken;
};

// A peeked first byte must not cost the connection its writes without waiting (a multiplexer
// over it would hand every small frame to another task instead).
TEST(PrefixConnTest, ForwardsWritesWithoutWaiting) {
  auto inner = std::make_shared<NoWaitConn>();
  PrefixConn c(inner, "p");
  auto* w = dynamic_cast<base::net::NoWaitWriter*>(&c);
  ASSERT_NE(w, nullptr);
  const std::string frame = "frame";
  auto kept = w->WriteNoWait(std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*kept);
  EXPECT_EQ(inner->taken, "frame");
  // The write above went through while the prefix was still unread. This read has room for four
  // bytes but returns the one prefix byte alone, without the end of stream that the inner
  // connection would report.
  uint8_t b[4];
  auto n = c.Read(b);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "p");

  // Over a connection without them: ErrWouldBlock, taking nothing.
  PrefixConn plain(std::make_shared<FakeConn>(), "");
  auto refused = plain.WriteNoWait(std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), base::net::ErrWouldBlock));
}

}  // namespace
}  // namespace tunnel::util::net
