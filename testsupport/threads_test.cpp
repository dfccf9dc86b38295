#include "testsupport/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testsupport/eventually.h"

namespace testsupport {
namespace {

// A thread that spins is never taken for blocked; once it waits, it is, whatever its name holds.
TEST(ThreadsTest, OtherThreadsBlockedSeesWhoRunsAndWhoWaits) {
  std::atomic<bool> spin{true};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    // A name that reads as a running thread to a look that stops at its first ')'.
    pthread_setname_np(pthread_self(), "wait) R (x");
    while (spin.load()) {
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(OtherThreadsBlocked());
  spin = false;
  EXPECT_TRUE(Eventually(OtherThreadsBlocked));
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  t.join();
}

}  // namespace
}  // namespace testsupport
