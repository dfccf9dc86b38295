#include "testsupport/fake_clock.h"

#include <chrono>
#include <vector>

namespace testsupport {
namespace {
constexpr base::Duration kSteadyOrigin = base::kHour;
}

FakeClock::FakeClock() : FakeClock(base::Time::FromUnix(1136214245, 0)) {}
FakeClock::FakeClock(base::Time start) : start_(start) {}

base::Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return start_.Add(elapsed_);
}

base::Duration FakeClock::Steady() {
  std::lock_guard<std::mutex> lock(mu_);
  return kSteadyOrigin + elapsed_;
}

base::Error FakeClock::Sleep(const base::Context& ctx, base::Duration d) {
  if (base::Error err = ctx.Err()) return err;
  if (d <= base::Duration()) return base::Error();
  // The sleeper's own context ends when the clock reaches its time or ctx ends.
  auto [wait, wake] = base::WithCancel(ctx);
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->wake = wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sleeper->until = elapsed_ + d;
    sleepers_.push_back(sleeper);
    changed_.notify_all();
  }
  wait.Done().Wait();
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    due = sleeper->due;
    if (!due) {
      sleepers_.remove(sleeper);
      changed_.notify_all();
    }
  }
  wake();
  if (due) return base::Error();
  return ctx.Err();
}

void FakeClock::Advance(base::Duration d) {
  std::vector<base::CancelFunc> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    elapsed_ += d;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if ((*it)->until <= elapsed_) {
        (*it)->due = true;
        due.push_back((*it)->wake);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
    changed_.notify_all();
  }
  for (auto& wake : due) wake();
}

bool FakeClock::BlockUntil(size_t n, base::Duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit.Chrono(), [&] { return sleepers_.size() >= n; });
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_.size();
}

}  // namespace testsupport
