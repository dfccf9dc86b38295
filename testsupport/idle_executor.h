// Runs tasks on the test's own thread over a FakeClock, so that a test can let them work until
// none has anything left to do and then check what did not happen, without sleeping.
//
//   testsupport::FakeClock clock;
//   testsupport::IdleExecutor ex(clock);
//   ex.Spawn("manager", m->Run(ctx));    // tasks it spawns run here too
//   ASSERT_TRUE(ex.RunUntilIdle());      // everything runnable has run; the clock has not moved
//   EXPECT_EQ(pushes, 0);
//   ASSERT_TRUE(ex.RunFor(base::kSecond * 30));  // and the timers of the next 30 s have fired
//
// Tasks run only inside its calls. Idle means no task can run and none waits on a Blocking call;
// what another thread does later (a context's end, a real-time timer, a socket) is not awaited:
// use RunUntil for those.
#pragma once

#include <functional>
#include <string_view>

#include "base/task.h"
#include "base/time.h"
#include "testsupport/fake_clock.h"

namespace testsupport {

class IdleExecutor {
 public:
  explicit IdleExecutor(FakeClock& clock) : clock_(clock) {}

  base::Executor& Get() { return ex_; }
  FakeClock& Clock() { return clock_; }
  void Spawn(std::string_view name, base::Task<void> task);

  // Runs tasks until none can run and no Blocking call is out; false when a Blocking call was
  // still out after limit (real time).
  bool RunUntilIdle(base::Duration limit = base::kSecond * 10);
  // Runs until idle, then moves the clock to the next timer (never past d from the call) and
  // runs until idle again, until d has passed; false as RunUntilIdle.
  bool RunFor(base::Duration d);
  // Runs tasks, waiting for the work of other threads, until pred holds; false when it did not
  // within limit (real time).
  bool RunUntil(const std::function<bool()>& pred, base::Duration limit = base::kSecond * 10);

 private:
  FakeClock& clock_;
  base::Executor ex_{base::Executor::Driven{}};
};

}  // namespace testsupport
