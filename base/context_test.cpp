/*
 * Tests contexts end to end: how cancellation, causes, deadlines and values pass from parent to
 * child, when AfterFunc functions run, how signals end a context, and how the real clock's sleep
 * reacts to one. Outcomes that arrive from a timer, task or other thread are awaited, often with a
 * limit, while effects a call must have had by the time it returns are checked directly. Some
 * tests race threads or drop contexts early and count on sanitizers to expose errors. A fake clock
 * lets long timeouts pass without real delay.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "testsupport/fake_clock.h"

namespace base {
namespace {

constexpr Duration kLimit = kSecond * 5;  // a safety net for waits that should end at once

// Lookups compare key addresses, so kNumberKey and kOtherNumberKey stay distinct although both
// hold an int.
const ContextKey<int> kNumberKey{"number"};
const ContextKey<std::string> kNameKey{"name"};
const ContextKey<int> kOtherNumberKey{"other"};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_TRUE(bg.Cause().ok());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Done().Ready());
  EXPECT_FALSE(bg.Done().WaitFor(kMillisecond));
  EXPECT_TRUE(Context().SameAs(bg));
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // A value context has no scope of its own, so grandchild registers directly with child's scope.
  Context value = WithValue(child, kNumberKey, 1);
  auto [grandchild, cancel_grandchild] = WithCancel(value);

  cancel_child();
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_TRUE(value.Done().Ready());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_TRUE(grandchild.Done().WaitFor(kLimit));

  cancel_parent();
  cancel_parent();  // a second call does nothing
  cancel_grandchild();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancelCause(Background());
  Error why = NewError("shutting down");
  cancel(why);
  // The parent has already ended, so NewScope copies its error and cause instead of registering
  // the child.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done().Ready());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(child.Cause().SameAs(why));
  cancel_child();
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Background());
  // Cancel may run before or after Wait begins; the event stays fired, so either order wakes the
  // main thread.
  std::thread t([cancel = cancel] { cancel(); });
  ctx.Done().Wait();
  t.join();
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(ContextTest, CauseIsKeptAndInherited) {
  for (bool give_cause : {true, false}) {
    SCOPED_TRACE(give_cause);
    auto [ctx, cancel] = WithCancelCause(Background());
    auto [child, cancel_child] = WithCancel(ctx);
    Error why = NewError("lost the lease");
    // An empty cause falls back to the error itself, so the second round expects ErrCanceled as
    // the cause.
    cancel(give_cause ? why : Error());
    cancel(NewError("later cause is ignored"));
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
    if (give_cause) {
      EXPECT_TRUE(ctx.Cause().SameAs(why));
      EXPECT_TRUE(Cause(child).SameAs(why));
    } else {
      EXPECT_TRUE(Is(ctx.Cause(), ErrCanceled));
      EXPECT_TRUE(Is(child.Cause(), ErrCanceled));
    }
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
    cancel_child();
  }
}

TEST(ContextTest, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 10);
  // The child gets no timer of its own: it copies the deadline and ends when the parent's timer
  // cancels down the tree.
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.Done().WaitFor(kLimit));
  // The parent's error is set before its children are cancelled, so it is already there once the
  // child is done.
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Cause(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  cancel();  // after the deadline cancel changes nothing
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel_child();
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  const SteadyTime now = std::chrono::steady_clock::now();
  const SteadyTime soon = now + std::chrono::milliseconds(20);
  const SteadyTime later = now + std::chrono::hours(1);

  auto [parent, cancel_parent] = WithDeadline(Background(), soon);
  // The child's own deadline is an hour away and the parent's 20 ms, so it takes the 20 ms and
  // relies on the parent to end it.
  auto [late_child, cancel_late] = WithDeadline(parent, later);
  EXPECT_EQ(late_child.Deadline(), soon);
  auto [parent2, cancel_parent2] = WithDeadline(Background(), later);
  auto [early_child, cancel_early] = WithDeadline(parent2, soon);
  EXPECT_EQ(early_child.Deadline(), soon);

  // The child with the later own deadline still ends when the parent's passes.
  EXPECT_TRUE(late_child.Done().WaitFor(kLimit));
  EXPECT_TRUE(Is(late_child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(early_child.Done().WaitFor(kLimit));
  EXPECT_TRUE(Is(early_child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(parent2.Err().ok());
  cancel_parent();
  cancel_late();
  cancel_parent2();
  cancel_early();
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  // A negative timeout puts the deadline in the past, so ArmDeadline cancels before returning and
  // no wait is needed.
  auto [ctx, cancel] = WithTimeout(Background(), -kSecond);
  EXPECT_TRUE(ctx.Done().Ready());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
}

TEST(ContextTest, HugeTimeoutSaturates) {
  // About 292 years in nanoseconds. Added to the current time without saturation, it could wrap
  // into the past and end the context at once.
  auto [ctx, cancel] = WithTimeout(Background(), Duration::FromNanoseconds(INT64_MAX));
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now());
  EXPECT_FALSE(ctx.Done().WaitFor(kMillisecond));
  EXPECT_TRUE(ctx.Err().ok());
  cancel();
}

TEST(ContextTest, DroppedTimeoutContextCleansUp) {
  // Contexts dropped before their deadline must not leave the timer thread holding them
  // (LeakSanitizer would report it) or firing into freed memory.
  for (int i = 0; i < 100; ++i) {
    // Timeouts cycle through 0, 1 and 2 ms, so some contexts end at once and others can be dropped
    // with their timer still pending.
    auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * (i % 3));
    (void)ctx;
  }
  // Outlasts the 2 ms timeouts above, so their timers would come due while this one is awaited.
  auto [last, cancel] = WithTimeout(Background(), kMillisecond * 5);
  EXPECT_TRUE(last.Done().WaitFor(kLimit));
  cancel();
}

TEST(ContextTest, ClockTimeoutEndsWhenTheClockPassesIt) {
  testsupport::FakeClock clock;
  auto [ctx, cancel] = WithClockTimeout(Background(), clock, kSecond * 30);
  ASSERT_TRUE(clock.BlockUntil(1));
  // At 29 of 30 seconds the context must still be live; the next second completes the timeout.
  clock.Advance(kSecond * 29);
  EXPECT_FALSE(ctx.Err());
  clock.Advance(kSecond);
  // The deadline task ends the context in its own time, so this waits instead of checking right
  // after Advance.
  ctx.Done().Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));

  // The parent's end or cancel ends it first, and releases the clock's sleeper.
  auto [parent, stop] = WithCancel(Background());
  auto [child, cancelChild] = WithClockTimeout(parent, clock, kSecond);
  stop();
  child.Done().Wait();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  cancelChild();
  // cancelChild has waited for the task to finish, so its sleep must be over by now.
  EXPECT_EQ(clock.Sleepers(), 0u);

  auto [zero, cancelZero] = WithClockTimeout(Background(), clock, Duration());
  EXPECT_TRUE(Is(zero.Err(), ErrDeadlineExceeded));
  cancelZero();

  // On the real clock it is a plain timeout.
  auto [real, cancelReal] = WithClockTimeout(Background(), RealClock(), kMillisecond * 5);
  EXPECT_TRUE(real.Deadline().has_value());
  real.Done().Wait();
  EXPECT_TRUE(Is(real.Err(), ErrDeadlineExceeded));
  cancelReal();
}

TEST(ContextTest, Values) {
  Context a = WithValue(Background(), kNumberKey, 1);
  Context b = WithValue(a, kNameKey, std::string("bee"));
  Context c = WithValue(b, kNumberKey, 3);
  EXPECT_EQ(a.Value(kNumberKey), 1);
  EXPECT_EQ(c.Value(kNumberKey), 3);  // the nearest wins
  EXPECT_EQ(c.Value(kNameKey), "bee");
  EXPECT_EQ(a.Value(kNameKey), std::nullopt);
  EXPECT_EQ(c.Value(kOtherNumberKey), std::nullopt);  // same type, other key

  auto [cc, cancel] = WithCancel(c);
  // The cancel node has a null key, so the lookup passes over it to c.
  EXPECT_EQ(cc.Value(kNumberKey), 3);
  cancel();
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] = WithTimeout(WithValue(Background(), kNumberKey, 7), kHour);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(detached.Err().ok());
  EXPECT_TRUE(detached.Cause().ok());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_FALSE(detached.Done().Ready());
  EXPECT_EQ(detached.Value(kNumberKey), 7);

  // Its own children can still be cancelled.
  auto [child, cancel_child] = WithCancel(detached);
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(ContextTest, AfterFuncRunsOnceWhenEnded) {
  auto [ctx, cancel] = WithCancel(Background());
  // Room for two values, so an unwanted second run could deliver its value and be caught by the
  // last check.
  Chan<int> ran(2);
  StopFunc stop = AfterFunc(ctx, [ran] { ran.Send(1); });
  EXPECT_FALSE(ran.TryRecv());
  cancel();
  EXPECT_EQ(ran.RecvTimeout(kLimit).value_or(0), 1);
  EXPECT_FALSE(stop());  // it ran already
  cancel();
  EXPECT_FALSE(ran.TryRecv());
}

TEST(ContextTest, AfterFuncStoppedBeforeEnd) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> ran{false};
  StopFunc stop = AfterFunc(ctx, [&ran] { ran = true; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());  // stopped already
  cancel();
  // A run would have been started by cancel; give it a chance to show up.
  auto [probe, cancel_probe] = WithCancel(ctx);
  Chan<int> done(1);
  // probe descends from an ended context, so this function starts at once, after any run that
  // cancel would have started.
  StopFunc s2 = AfterFunc(probe, [done] { done.Send(1); });
  ASSERT_TRUE(done.RecvTimeout(kLimit));
  EXPECT_FALSE(ran);
  cancel_probe();
}

TEST(ContextTest, AfterFuncOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Chan<int> ran(1);
  StopFunc stop = AfterFunc(ctx, [ran] { ran.Send(1); });
  EXPECT_TRUE(ran.RecvTimeout(kLimit));
  EXPECT_FALSE(stop());
}

TEST(ContextTest, AfterFuncOnNeverEndingContext) {
  // With no scope to end, nothing can start the function, but the first stop still counts as
  // preventing it.
  StopFunc stop = AfterFunc(Background(), [] { FAIL() << "ran"; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
}

TEST(ContextTest, AfterFuncOnDroppedChildRunsWhenAncestorEnds) {
  auto [parent, cancel] = WithCancel(Background());
  Chan<int> ran(1);
  {
    auto [child, cancel_child] = WithCancel(WithValue(parent, kNumberKey, 1));
    (void)AfterFunc(child, [ran] { ran.Send(1); });
  }
  // The handles to the child are gone; the pending entry alone keeps its scope alive for the
  // parent's weak pointer to find.
  cancel();
  EXPECT_TRUE(ran.RecvTimeout(kLimit));
}

TEST(ContextTest, ConcurrentCancelAndWaitIsSafe) {
  // Waiters, children and cancellation racing; run under the sanitizers.
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    WaitGroup wg;
    for (int i = 0; i < 4; ++i) {
      wg.Go("waiter", [ctx = ctx, i] {
        // Timeouts of 0, 50, 100 and 150 microseconds compete with the canceller, so either may
        // end the child.
        auto [child, cancel_child] = WithTimeout(ctx, kMicrosecond * (i * 50));
        Chan<int> ch;
        std::optional<int> v;
        // Nothing is ever sent on ch, so only case 1, the done signal, can be chosen.
        EXPECT_EQ(Select(OnRecv(ch, &v), child.Done()), 1);
        cancel_child();
      });
    }
    std::thread canceller([cancel = cancel] { cancel(); });
    wg.Wait();
    canceller.join();
  }
}

TEST(NotifyContextTest, SignalCancelsAndStopRestores) {
  struct sigaction before {};
  // A null new action only reads the current handling, for comparison at the end.
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &before), 0);
  auto [ctx, stop] = NotifyContext(Background(), {SIGUSR2, SIGTERM});
  auto [other, stop_other] = NotifyContext(Background(), {SIGINT});
  EXPECT_TRUE(ctx.Err().ok());
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(ctx.Done().WaitFor(kLimit));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  // The cause names the signal, and reads as a plain cancellation to everything else.
  auto [child, cancel_child] = WithCancel(ctx);
  const SignalCause* cause = As<SignalCause>(child.Cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Signal, SIGTERM);
  EXPECT_TRUE(Is(child.Cause(), ErrCanceled));
  EXPECT_EQ(child.Cause().Message(), "context canceled");
  cancel_child();
  EXPECT_TRUE(other.Err().ok());  // it did not ask for SIGTERM

  // Until stop, a second signal is still caught rather than ending the process.
  ASSERT_EQ(raise(SIGUSR2), 0);
  stop();
  stop_other();
  EXPECT_TRUE(Is(other.Err(), ErrCanceled));  // stop cancels
  // A stop is a plain cancellation, so there is no signal to name.
  EXPECT_EQ(As<SignalCause>(other.Cause()), nullptr);

  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(NotifyContextTest, ParentEndCancels) {
  auto [parent, cancel] = WithCancel(Background());
  auto [ctx, stop] = NotifyContext(parent);
  cancel();
  // Checked without waiting: the parent's cancel must end its descendants before it returns.
  EXPECT_TRUE(ctx.Done().Ready());
  stop();
}

TEST(RealClockTest, SleepReturnsEarlyWithContextError) {
  Clock& clock = RealClock();
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 5);
  const Duration start = clock.Steady();
  // The context ends after 5 ms, far short of the hour, and the sleep must hand back that
  // context's error.
  Error err = clock.Sleep(ctx, kHour);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_LT(clock.Steady() - start, kLimit);
  cancel();

  EXPECT_TRUE(clock.Sleep(Background(), kMillisecond).ok());
  auto [ended, cancel2] = WithCancel(Background());
  cancel2();
  // Even a zero sleep must report an ended context rather than succeed.
  EXPECT_TRUE(Is(clock.Sleep(ended, Duration()), ErrCanceled));
  EXPECT_GT(clock.Now().Unix(), 1700000000);
}

}  // namespace
}  // namespace base
