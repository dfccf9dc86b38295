#include "testsupport/fake_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "base/sync.h"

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

base::StopFunc FakeClock::runSoon(std::function<void()> fn) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  base::Go("afterfunc", [ran, fn = std::move(fn)] {
    if (!ran->exchange(true)) fn();
  });
  return [ran] { return !ran->exchange(true); };
}

base::StopFunc FakeClock::addTimerLocked(base::Duration until, std::function<void()> fn) {
  auto timer = std::make_shared<Timer>();
  timer->fn = std::move(fn);
  timer->until = until;
  timer->seq = next_seq_++;
  timers_.push_back(timer);
  changed_.notify_all();
  std::weak_ptr<Timer> weak = timer;
  return [this, weak] {
    std::shared_ptr<Timer> t = weak.lock();
    if (!t) return false;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(timers_.begin(), timers_.end(), t);
    if (it == timers_.end()) return false;  // Advance has taken it
    timers_.erase(it);
    changed_.notify_all();
    return true;
  };
}

base::StopFunc FakeClock::AfterFunc(base::Duration d, std::function<void()> fn) {
  if (d <= base::Duration()) return runSoon(std::move(fn));
  std::lock_guard<std::mutex> lock(mu_);
  return addTimerLocked(elapsed_ + d, std::move(fn));
}

base::StopFunc FakeClock::AtSteady(base::Duration at, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (at - kSteadyOrigin > elapsed_) return addTimerLocked(at - kSteadyOrigin, std::move(fn));
  }
  return runSoon(std::move(fn));
}

void FakeClock::Advance(base::Duration d) {
  std::vector<base::CancelFunc> due;
  std::vector<std::shared_ptr<Timer>> fire;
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
    for (auto it = timers_.begin(); it != timers_.end();) {
      if ((*it)->until <= elapsed_) {
        fire.push_back(*it);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    changed_.notify_all();
  }
  for (auto& wake : due) wake();
  std::sort(fire.begin(), fire.end(), [](const auto& a, const auto& b) {
    return a->until != b->until ? a->until < b->until : a->seq < b->seq;
  });
  for (auto& t : fire) {
    std::function<void()> fn = std::move(t->fn);
    fn();
  }
}

bool FakeClock::BlockUntil(size_t n, base::Duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit.Chrono(),
                           [&] { return sleepers_.size() + timers_.size() >= n; });
}

size_t FakeClock::Timers() {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

std::optional<base::Duration> FakeClock::NextWake() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<base::Duration> next;
  for (const auto& s : sleepers_) {
    if (!next || s->until - elapsed_ < *next) next = s->until - elapsed_;
  }
  return next;
}

std::optional<base::Duration> FakeClock::NextTimer() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<base::Duration> next;
  for (const auto& t : timers_) {
    if (!next || t->until - elapsed_ < *next) next = t->until - elapsed_;
  }
  return next;
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_.size();
}

}  // namespace testsupport
