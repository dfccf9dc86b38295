#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {
namespace {

// A function waiting on the shared timer thread. Whoever moves state away from kPending (the
// timer firing, or stop) owns fn.
struct PendingFunc {
  enum { kPending, kFired, kStopped };
  std::atomic<int> state{kPending};
  std::function<void()> fn;
  std::mutex mu;
  detail::TimerHandle handle;

  bool Claim(int to) {
    int expected = kPending;
    return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
};

class SystemClock final : public Clock {
 public:
  Time Now() override { return Time::FromSystem(std::chrono::system_clock::now()); }
  Duration Steady() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  Error Sleep(const Context& ctx, Duration d) override {
    if (Error err = ctx.Err()) return err;
    if (d <= Duration()) return Error();
    if (ctx.Done().WaitFor(d)) return ctx.Err();
    return Error();
  }

  StopFunc AfterFunc(Duration d, std::function<void()> fn) override {
    auto p = std::make_shared<PendingFunc>();
    p->fn = std::move(fn);
    // The timer thread only starts the task: its callbacks must stay short.
    auto fire = [p] {
      if (p->Claim(PendingFunc::kFired)) Go("afterfunc", std::move(p->fn));
    };
    if (d <= Duration()) {
      fire();
    } else {
      detail::TimerHandle h =
          detail::ScheduleTimer(detail::SteadyAfter(d.Chrono()), std::move(fire));
      std::lock_guard<std::mutex> lock(p->mu);
      p->handle = h;
    }
    return [p] {
      if (!p->Claim(PendingFunc::kStopped)) return false;
      p->fn = nullptr;
      detail::TimerHandle h;
      {
        std::lock_guard<std::mutex> lock(p->mu);
        h = p->handle;
      }
      // A handle not stored yet belongs to a timer that finds the function stopped.
      (void)detail::CancelTimer(h);
      return true;
    };
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

}  // namespace base
