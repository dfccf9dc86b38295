#include "tunnel/msg/dispatcher.h"

#include <gtest/gtest.h>

#include <string>

#include "base/net/conn.h"
#include "base/sync.h"
#include "testsupport/eventually.h"
#include "testsupport/threads.h"

namespace tunnel::msg {
namespace {

constexpr base::Duration kWait = base::kSecond * 10;

// The dispatcher on one end of a pipe; the test plays the server on the other.
struct Session {
  Session() {
    auto [a, b] = base::net::Pipe();
    client = NewConn(a, nullptr);
    server = NewConn(b, nullptr);
    d = NewDispatcher(client);
  }
  ~Session() {
    (void)client->Close();
    (void)server->Close();
  }
  std::shared_ptr<Conn> client, server;
  std::shared_ptr<Dispatcher> d;
};

TEST(Dispatcher, HandlesInArrivalOrderAndSendsInQueueOrder) {
  Session s;
  base::Chan<Message> got(10);
  s.d->RegisterHandler<ReqWorkConn>([&](const Message& m) { got.Send(m); });
  s.d->RegisterHandler(StartWorkConn{},
                       [&](const Message&) { got.Send(Pong{.Error = "replaced"}); });
  s.d->RegisterHandler(StartWorkConn{}, [&](const Message& m) { got.Send(m); });
  s.d->Run();

  // Pong has no handler: it is read and dropped, and what follows still arrives.
  ASSERT_FALSE(s.server->WriteMsg(Pong{}));
  ASSERT_FALSE(s.server->WriteMsg(ReqWorkConn{}));
  ASSERT_FALSE(s.server->WriteMsg(StartWorkConn{.ProxyName = "p"}));
  auto first = got.RecvTimeout(kWait);
  auto second = got.RecvTimeout(kWait);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, Message(ReqWorkConn{}));
  EXPECT_EQ(*second, Message(StartWorkConn{.ProxyName = "p"}));

  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(s.d->Send(Ping{.Timestamp = i}));
  for (int i = 1; i <= 3; ++i) {
    auto m = s.server->ReadMsg();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, Message(Ping{.Timestamp = i}));
  }
  // Written out, the queue holds no task: an idle stream waits on its reader alone.
  EXPECT_TRUE(testsupport::Eventually([] { return testsupport::Threads("msg-send") == 0; }));

  // The owner closes the stream: the read loop ends and sending is over.
  EXPECT_FALSE(s.d->Done().Ready());
  ASSERT_FALSE(s.client->Close());
  ASSERT_TRUE(s.d->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is(s.d->Send(Ping{}), base::ErrEOF));
}

TEST(Dispatcher, AsyncHandlerLetsTheNextMessageIn) {
  Session s;
  base::Chan<int> pong_seen;
  base::Chan<bool> work_done(1);
  s.d->RegisterHandler<ReqWorkConn>(AsyncHandler([&](const Message&) {
    // Waits for the handler of the message after this one.
    work_done.Send(pong_seen.RecvTimeout(kWait).has_value());
  }));
  s.d->RegisterHandler<Pong>([&](const Message&) { (void)pong_seen.Send(1); });
  s.d->Run();
  ASSERT_FALSE(s.server->WriteMsg(ReqWorkConn{}));
  ASSERT_FALSE(s.server->WriteMsg(Pong{}));
  auto done = work_done.RecvTimeout(kWait);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
}

// A read-writer whose reads come from a channel and whose writes can fail or stall.
class FakeReadWriter : public ReadWriter {
 public:
  base::Result<Message> ReadMsg() override {
    auto m = reads.Recv();
    if (!m) return std::unexpected(base::Error(base::ErrEOF));
    return *m;
  }
  using ReadWriter::ReadMsgInto;
  base::Error ReadMsgInto(Message&) override { return ErrMsgType; }
  base::Error WriteMsg(const Message& m) override {
    entered.Send(m);
    (void)gate.Recv();
    written.Send(m);
    if (std::holds_alternative<CloseProxy>(m)) return base::ErrClosed;
    return {};
  }
  base::Chan<Message> reads{1};
  base::Chan<Message> entered{1000};
  base::Chan<bool> gate{1000};
  base::Chan<Message> written{1000};
};

TEST(Dispatcher, WriteErrorsDoNotStopTheSendLoop) {
  auto rw = std::make_shared<FakeReadWriter>();
  for (int i = 0; i < 2; ++i) rw->gate.Send(true);
  auto d = NewDispatcher(rw);
  d->Run();
  ASSERT_FALSE(d->Send(CloseProxy{.ProxyName = "fails"}));
  ASSERT_FALSE(d->Send(Ping{}));
  auto a = rw->written.RecvTimeout(kWait);
  auto b = rw->written.RecvTimeout(kWait);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*b, Message(Ping{}));
  EXPECT_FALSE(d->Done().Ready());
  rw->reads.Close();
  EXPECT_TRUE(d->Done().WaitFor(kWait));
}

TEST(Dispatcher, SendWaitingForRoomEndsWithTheReadLoop) {
  auto rw = std::make_shared<FakeReadWriter>();
  auto d = NewDispatcher(rw);
  d->Run();
  // The send loop takes one message and stalls in its write; then the queue fills up.
  ASSERT_FALSE(d->Send(Ping{}));
  ASSERT_TRUE(rw->entered.RecvTimeout(kWait).has_value());
  for (size_t i = 0; i < Dispatcher::kSendQueue; ++i) {
    if (d->Send(Ping{.Timestamp = static_cast<int64_t>(i)})) FAIL() << "send " << i;
  }
  base::Chan<base::Error> blocked(1);
  base::Go("send", [d, blocked] { blocked.Send(d->Send(Pong{})); });
  EXPECT_TRUE(blocked.RecvTimeout(base::kMillisecond * 50).error());  // still waiting
  rw->reads.Close();
  auto err = blocked.RecvTimeout(kWait);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrEOF));
  rw->gate.Close();
}

}  // namespace
}  // namespace tunnel::msg
