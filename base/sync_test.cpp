/*
 * Exercises the tasks, channels, selects, locks and wait groups of base/sync.h with real threads.
 * Results come back from a task through a channel with a free slot, so the task can finish whether
 * or not the test is reading yet. The test then reads with RecvTimeout(kLimit), which turns a lost
 * wakeup into a failed expectation instead of a hang. Where two threads race, the expectations
 * hold for either order, or the test first loops until the state it needs is reached.
 */
#include "base/sync.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

constexpr Duration kLimit = kSecond * 5;  // a safety net for waits that should end at once

TEST(GoTest, RunsNamedTask) {
  Chan<std::string> names(1);
  Go("a-rather-long-task-name", [names] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    names.Send(buf);
  });
  // Linux keeps 15 bytes of a thread name plus the terminating zero, so the 23 characters given to
  // Go come back cut to 15.
  EXPECT_EQ(names.RecvTimeout(kLimit).value_or(""), "a-rather-long-t");
}

// A task still using OpenSSL while the process exits must neither find its state freed under it
// nor lose it when it ends during the exit (the sanitizers' leak check turns either into a
// non-zero exit status).
TEST(GoTest, TaskUsingOpenSSLWhileTheProcessExits) {
  // The statement runs in a child process, so the endless loop below ends with that child and
  // std::exit doesn't end the test run.
  EXPECT_EXIT(
      {
        Chan<int> started(1);
        Go("openssl-user", [started] {
          unsigned char buf[16];
          for (int i = 0;; i++) {
            // Queues an error so that this thread owns OpenSSL error state, which the exit then
            // has to cope with.
            ERR_put_error(ERR_LIB_USER, 0, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__);
            if (RAND_bytes(buf, sizeof buf) != 1) return;
            ERR_clear_error();
            // Reported only after a full round, so the thread's OpenSSL state exists before the
            // exit begins.
            if (i == 0) started.Send(1);
          }
        });
        started.Recv();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChanTest, UnbufferedIsARendezvous) {
  Chan<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kFull);  // nobody is receiving
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  Chan<int> sent(1);
  Go("sender", [ch, sent] {
    bool ok = ch.Send(42);
    sent.Send(ok ? 1 : 0);
  });
  EXPECT_EQ(ch.RecvTimeout(kLimit).value_or(0), 42);
  EXPECT_EQ(sent.RecvTimeout(kLimit).value_or(-1), 1);

  // A parked receiver is what lets TrySend succeed.
  Chan<int> got(1);
  Go("receiver", [ch, got] { got.Send(ch.Recv().value_or(-1)); });
  while (ch.TrySend(7) != SendStatus::kSent) std::this_thread::yield();
  EXPECT_EQ(got.RecvTimeout(kLimit).value_or(0), 7);
}

TEST(ChanTest, SelectOnBothSidesMeets) {
  // Both ends are selects, so neither is a plain parked operation.
  Chan<int> ch;
  // No one sends here, so its cases can't win; they make each side a real select with several
  // parked cases.
  Chan<int> never;
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> result(1);
  // The init-capture gives the task its own copy of the context.
  Go("selecting-sender", [ch, never, ctx = ctx, result] {
    std::optional<int> v;
    result.Send(Select(OnSend(ch, 5), OnRecv(never, &v), ctx.Done()));
  });
  std::optional<int> v;
  // Select returns the position of the case that won: 1 is the receive from ch here, while the
  // sender's select reports 0 for its send.
  EXPECT_EQ(Select(OnRecv(never, &v), OnRecv(ch, &v), After(kLimit)), 1);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(result.RecvTimeout(kLimit).value_or(-1), 0);
  cancel();
}

TEST(ChanTest, BufferedKeepsOrderAndRefillsFromParkedSender) {
  Chan<std::string> ch(2);
  EXPECT_EQ(ch.TrySend("a"), SendStatus::kSent);
  EXPECT_EQ(ch.TrySend("b"), SendStatus::kSent);
  EXPECT_EQ(ch.TrySend("c"), SendStatus::kFull);
  EXPECT_EQ(ch.Len(), 2u);

  Chan<int> sent(1);
  Go("sender", [ch, sent] { sent.Send(ch.Send("c") ? 1 : 0); });
  // Taking "a" frees a slot for "c" behind "b". The order holds whether the sender had already
  // parked or arrives afterwards.
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(sent.RecvTimeout(kLimit).value_or(-1), 1);  // moved into the buffer
  EXPECT_EQ(ch.Recv(), "b");
  EXPECT_EQ(ch.Recv(), "c");
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  ch.Close();  // a second close does nothing
  EXPECT_TRUE(ch.Closed());
  // One of the three slots is still free, so this refusal comes from the close and not from a full
  // buffer.
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.TrySend(3), SendStatus::kClosed);
  EXPECT_TRUE(Is(ch.Send(Background(), 3), ErrChanClosed));

  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(Background()).value_or(0), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  auto r = ch.Recv(Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrChanClosed));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  // Starts with a value so that the check below can tell a cleared result from an untouched one.
  std::optional<int> v = 9;
  // A closed and drained channel counts as ready to receive, so this select returns without any
  // other case.
  EXPECT_EQ(Select(OnRecv(ch, &v)), 0);
  EXPECT_EQ(v, std::nullopt);
}

TEST(ChanTest, CloseReleasesParkedSendersAndReceivers) {
  Chan<int> full(0);
  Chan<int> empty(0);
  Chan<std::string> outcome(2);
  Go("sender", [full, outcome] { outcome.Send(full.Send(1) ? "sent" : "send failed"); });
  Go("receiver", [empty, outcome] { outcome.Send(empty.Recv() ? "got" : "recv closed"); });
  // Closing may come before or after they park; both orders must end the same way.
  full.Close();
  empty.Close();
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) got.push_back(outcome.RecvTimeout(kLimit).value_or("timeout"));
  // The two tasks may report in either order; sorting makes the comparison independent of it.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"recv closed", "send failed"}));
}

TEST(ChanTest, ContextAndTimeOutEndWaits) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  Go("canceller", [cancel = cancel] { cancel(); });
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_TRUE(Is(ch.Send(ctx, 1), ErrCanceled));
  // A send that completes reports success, whatever order the compiler evaluates in.
  Chan<int> room(1);
  // Send with a context returns an error, so false means success here, the opposite of the plain
  // Send.
  EXPECT_FALSE(room.Send(Background(), 1));

  auto t = ch.RecvTimeout(kMillisecond * 5);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrDeadlineExceeded));
}

TEST(SelectTest, PicksTheReadyCase) {
  Chan<int> a(1), b(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<int> va, vb;

  ASSERT_TRUE(b.Send(2));
  EXPECT_EQ(Select(OnRecv(a, &va), OnRecv(b, &vb), ctx.Done(), After(kLimit)), 1);
  EXPECT_EQ(vb, 2);
  EXPECT_EQ(va, std::nullopt);

  // The select above emptied b and ctx is still live, so nothing is ready and the result is -1.
  EXPECT_EQ(TrySelect(OnRecv(a, &va), OnRecv(b, &vb), ctx.Done()), -1);

  // A timer.
  EXPECT_EQ(Select(OnRecv(a, &va), ctx.Done(), After(kMillisecond * 5)), 2);
  Timer stopped(kHour);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_EQ(Select(stopped, After(kMillisecond * 10)), 1);  // a stopped timer never fires

  // The context, ended while the select is parked.
  Go("canceller", [cancel = cancel] { cancel(); });
  EXPECT_EQ(Select(OnRecv(a, &va), ctx.Done(), After(kLimit)), 1);

  // A timer for ever.
  Go("sender", [a] { a.Send(4); });
  // Adding this duration to a clock reading would overflow; a deadline wrapped into the past would
  // let case 1 win over the send.
  EXPECT_EQ(Select(OnRecv(a, &va), After(Duration::FromNanoseconds(INT64_MAX))), 0);
  EXPECT_EQ(va, 4);

  // A send case.
  bool sent = false;
  // The channel was just drained, so the receive isn't ready while its one slot can take the send.
  EXPECT_EQ(Select(OnRecv(a, &va), OnSend(a, 3, &sent)), 1);
  EXPECT_TRUE(sent);
  EXPECT_EQ(a.TryRecv(), 3);
}

TEST(SelectTest, WokenBySendFromAnotherTask) {
  Chan<int> a, b;
  Go("sender", [b] { b.Send(8); });
  std::optional<int> va, vb;
  EXPECT_EQ(Select(OnRecv(a, &va), OnRecv(b, &vb), After(kLimit)), 1);
  EXPECT_EQ(vb, 8);
}

TEST(SelectTest, ChoosesFairlyAmongReadyCases) {
  Chan<int> a(1), b(1);
  int picked[2] = {0, 0};
  // Each round refills whichever channel the last select drained, so both cases are ready every
  // time.
  for (int i = 0; i < 200; ++i) {
    (void)a.TrySend(1);
    (void)b.TrySend(1);
    std::optional<int> v;
    ++picked[Select(OnRecv(a, &v), OnRecv(b, &v))];
  }
  // An even choice gives about 100 of 200 with a standard deviation near 7, so 20 leaves ample
  // room for chance, while always taking the first ready case would give 200 and 0.
  EXPECT_GT(picked[0], 20);
  EXPECT_GT(picked[1], 20);
}

TEST(ChanTest, ManyProducersAndConsumers) {
  for (size_t cap : {0u, 3u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    Chan<long> sums(4);
    WaitGroup producers;
    for (int p = 0; p < 4; ++p) {
      producers.Go("producer", [ch] {
        for (int i = 1; i <= 250; ++i) ASSERT_TRUE(ch.Send(i));
      });
    }
    for (int c = 0; c < 4; ++c) {
      Go("consumer", [ch, sums] {
        long sum = 0;
        while (auto v = ch.Recv()) sum += *v;
        sums.Send(sum);
      });
    }
    // Closing before the producers finish would make their sends fail; the close is also what ends
    // the consumers' loops.
    producers.Wait();
    ch.Close();
    long total = 0;
    for (int c = 0; c < 4; ++c) total += sums.RecvTimeout(kLimit).value_or(0);
    // Each producer sends 1 to 250, which sums to 31375, so four give 125500; a lost or repeated
    // value would normally change the total.
    EXPECT_EQ(total, 4L * 250 * 251 / 2);
  }
}

TEST(RWMutexTest, ReleasedByAnotherThread) {
  RWMutex mu;
  mu.Lock();
  // Unlike std::shared_mutex, this lock may be released by a thread other than the one that took
  // it.
  std::thread([&mu] { mu.Unlock(); }).join();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();

  mu.RLock();
  mu.RLock();
  // Two read holds are out, so both must be released before a writer can enter.
  EXPECT_FALSE(mu.TryLock());
  std::thread([&mu] {
    mu.RUnlock();
    mu.RUnlock();
  }).join();
  EXPECT_TRUE(mu.TryLock());
  EXPECT_FALSE(mu.TryRLock());
  mu.Unlock();
}

TEST(RWMutexTest, WaitingWriterKeepsNewReadersOut) {
  RWMutex mu;
  mu.RLock();
  Chan<int> writer_has_it(1);
  Go("writer", [&mu, writer_has_it] {
    std::unique_lock<RWMutex> lock(mu);
    writer_has_it.Send(1);
  });
  // Once the writer waits, a new reader is refused though only readers hold the lock.
  while (mu.TryRLock()) {
    // The writer isn't waiting yet; give back this extra hold, keeping the first one, and try
    // again.
    mu.RUnlock();
    std::this_thread::yield();
  }
  // The read lock taken at the start is still held, so the writer can't have entered.
  EXPECT_FALSE(writer_has_it.TryRecv());
  mu.RUnlock();
  EXPECT_TRUE(writer_has_it.RecvTimeout(kLimit));
  std::shared_lock<RWMutex> reader(mu);  // and readers get in after it
}

TEST(OnceTest, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs{0};
  WaitGroup wg;
  for (int i = 0; i < 8; ++i) {
    wg.Go("once", [&] { once.Do([&] { ++runs; }); });
  }
  // The tasks use once and runs by reference, so they must finish before these locals go away.
  wg.Wait();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.Done());
}

TEST(WaitGroupTest, WaitWithContext) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Wait(Background()).ok());  // nothing to wait for

  // Nothing is ever sent; the task stays blocked until the close below ends its receive.
  Chan<int> release;
  wg.Go("blocked", [release] { (void)release.Recv(); });
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 5);
  // Giving up leaves the count as it was, so the later waits still see the task through.
  EXPECT_TRUE(Is(wg.Wait(ctx), ErrDeadlineExceeded));
  release.Close();
  EXPECT_TRUE(wg.Wait(Background()).ok());
  wg.Wait();
  cancel();
}

}  // namespace
}  // namespace base
