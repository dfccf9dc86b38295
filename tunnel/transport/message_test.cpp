/*
 * Runs the transporter against a sender that records messages or fails on demand. The fixture
 * starts each Do on its own task and returns once its request has been recorded, so the tests can
 * dispatch answers, cancel or start a rival Do knowing the registration exists. Results come back
 * over channels, read with a time limit.
 */
#include "tunnel/transport/message.h"

#include <gtest/gtest.h>

#include "base/sync.h"

namespace tunnel::transport {
namespace {

constexpr base::Duration kWait = base::kSecond * 10;

class FakeSender : public MessageSender {
 public:
  base::Error Send(msg::Message m) override {
    if (fail) return fail;
    sent.Send(std::move(m));
    return {};
  }
  // While set, Send returns this error and records nothing.
  base::Error fail;
  base::Chan<msg::Message> sent{10};
};

struct Fixture {
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<MessageTransporter> t = NewMessageTransporter(sender);

  // Starts a Do on its own task; its result arrives on the returned channel.
  base::Chan<base::Result<msg::Message>> start(const base::Context& ctx, std::string key) {
    base::Chan<base::Result<msg::Message>> out(1);
    // Captures are copies because the task runs on after start returns; out shares its queue with
    // the returned channel.
    base::Go("do", [t = t, ctx, key, out] {
      out.Send(t->Do(ctx, msg::NatHoleVisitor{.TransactionID = key}, key, "NatHoleResp"));
    });
    // Do has registered once its request is out.
    EXPECT_TRUE(sender->sent.RecvTimeout(kWait).has_value());
    return out;
  }
};

TEST(MessageTransporter, AnswerReachesItsWaiter) {
  Fixture f;
  auto pending = f.start(base::Background(), "tx1");
  // Right type with a wrong key, then right key with a wrong type: neither matches, and the waiter
  // stays registered for the real answer.
  EXPECT_FALSE(f.t->Dispatch(msg::NatHoleResp{.TransactionID = "tx2"}, "tx2"));
  EXPECT_FALSE(f.t->DispatchWithType(msg::NatHoleResp{}, "NatHoleSid", "tx1"));
  EXPECT_TRUE(f.t->Dispatch(msg::NatHoleResp{.TransactionID = "tx1", .Sid = "s"}, "tx1"));
  auto got = pending.RecvTimeout(kWait);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, msg::Message(msg::NatHoleResp{.TransactionID = "tx1", .Sid = "s"}));
  // The registration lived as long as the Do.
  EXPECT_FALSE(f.t->Dispatch(msg::NatHoleResp{}, "tx1"));

  ASSERT_FALSE(f.t->Send(msg::Ping{}));
  auto sent = f.sender->sent.RecvTimeout(kWait);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, msg::Message(msg::Ping{}));
}

TEST(MessageTransporter, EndedContextAndFailedSend) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto pending = f.start(ctx, "tx");
  cancel();
  auto got = pending.RecvTimeout(kWait);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(base::Is(got->error(), base::ErrCanceled));
  // Do removes its registration before returning, so with the result in hand this cannot race.
  EXPECT_FALSE(f.t->Dispatch(msg::NatHoleResp{}, "tx"));

  // The first Do has returned, so no other task is reading fail now.
  f.sender->fail = base::ErrEOF;
  auto failed = f.t->Do(base::Background(), msg::NatHoleVisitor{}, "tx", "NatHoleResp");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), base::ErrEOF));
  EXPECT_FALSE(f.t->Dispatch(msg::NatHoleResp{}, "tx"));
}

TEST(MessageTransporter, LaterWaiterTakesTheKeyOver) {
  Fixture f;
  auto [ctx1, cancel1] = base::WithCancel(base::Background());
  auto first = f.start(ctx1, "tx");
  // By the time start returns, this registration has replaced the first one under the same type
  // and key.
  auto second = f.start(base::Background(), "tx");
  // The first leaves without an answer; the key stays with the second.
  cancel1();
  auto gone = first.RecvTimeout(kWait);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // The first Do has already cleaned up here. Had it erased by key alone, this would return false
  // and the second would never get its answer.
  EXPECT_TRUE(f.t->Dispatch(msg::NatHoleResp{.Sid = "2"}, "tx"));
  auto got = second.RecvTimeout(kWait);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, msg::Message(msg::NatHoleResp{.Sid = "2"}));
}

}  // namespace
}  // namespace tunnel::transport
