/*
 * Keeps a virtual time as one duration, elapsed, and derives both the wall and the steady reading
 * from it. Sleep and AfterFunc register entries with an absolute due point on that scale, and
 * Advance moves elapsed, takes the due entries off the lists and only then wakes or runs them. An
 * entry is settled by whoever removes it from its list under the lock, which decides races between
 * Advance, a StopFunc and an ending context. Each change to a list signals the condition variable
 * that BlockUntil waits on.
 */
#include "testsupport/fake_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "base/sync.h"

namespace testsupport {
namespace {
// AtSteady takes this off again: a target of one hour and 5 s is stored as an elapsed of 5 s.
constexpr base::Duration kSteadyOrigin = base::kHour;
}

FakeClock::FakeClock() : FakeClock(base::Time::FromUnix(1136214245, 0)) {}
FakeClock::FakeClock(base::Time start) : start_(start), state_(std::make_shared<State>()) {}

FakeClock::~FakeClock() {
  // The pending functions are dropped outside the lock: what they hold may, as it goes, stop
  // other timers of this clock (which then find nothing to stop).
  std::list<std::shared_ptr<Timer>> pending;
  // Locals go in reverse order, so this lock is released before pending is destroyed; a StopFunc
  // called from a captured object would otherwise lock mu a second time.
  std::lock_guard<std::mutex> lock(state_->mu);
  pending.swap(state_->timers);
}

base::Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return start_.Add(state_->elapsed);
}

base::Duration FakeClock::Steady() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return kSteadyOrigin + state_->elapsed;
}

base::Error FakeClock::Sleep(const base::Context& ctx, base::Duration d) {
  // Checked before d, so an ended context gives its error even for a zero sleep.
  if (base::Error err = ctx.Err()) return err;
  if (d <= base::Duration()) return base::Error();
  // Once woken, the sleeper may still be on its way out when the test has ended and the clock
  // is gone: it keeps the state it needs alive itself.
  const std::shared_ptr<State> state = state_;
  // The sleeper's own context ends when the clock reaches its time or ctx ends.
  auto [wait, wake] = base::WithCancel(ctx);
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->wake = wake;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    sleeper->until = state->elapsed + d;
    state->sleepers.push_back(sleeper);
    state->changed.notify_all();
  }
  // Waits without the lock, which Advance needs in order to reach this sleeper.
  wait.Done().Wait();
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // Both ends may have happened by now. If Advance took the sleeper, the sleep counts as
    // complete even when ctx has ended too; otherwise the entry is still listed and must be
    // removed here.
    due = sleeper->due;
    if (!due) {
      state->sleepers.remove(sleeper);
      state->changed.notify_all();
    }
  }
  wake();
  if (due) return base::Error();
  return ctx.Err();
}

base::StopFunc FakeClock::runSoon(std::function<void()> fn) {
  // The task and the StopFunc both exchange this flag, and the first to do so wins: fn runs, or
  // stop returns true and fn never runs. A second stop returns false.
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
  // Breaks ties between timers due at the same point, so they run in the order they were added.
  timer->seq = state_->next_seq++;
  state_->timers.push_back(timer);
  state_->changed.notify_all();
  return [weak_state = std::weak_ptr<State>(state_), weak = std::weak_ptr<Timer>(timer)] {
    std::shared_ptr<State> s = weak_state.lock();
    std::shared_ptr<Timer> t = weak.lock();
    if (!s || !t) return false;  // the clock is gone, or so is the timer
    std::lock_guard<std::mutex> lock(s->mu);
    auto it = std::find(s->timers.begin(), s->timers.end(), t);
    if (it == s->timers.end()) return false;  // Advance has taken it, or the clock is going
    s->timers.erase(it);
    s->changed.notify_all();
    return true;
  };
}

base::StopFunc FakeClock::AfterFunc(base::Duration d, std::function<void()> fn) {
  if (d <= base::Duration()) return runSoon(std::move(fn));
  std::lock_guard<std::mutex> lock(state_->mu);
  return addTimerLocked(state_->elapsed + d, std::move(fn));
}

base::StopFunc FakeClock::AtSteady(base::Duration at, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // With elapsed at 3 s, a target of one hour and 5 s is listed for 5 s, while one hour and 3 s
    // is already due and runs at once.
    if (at - kSteadyOrigin > state_->elapsed) {
      return addTimerLocked(at - kSteadyOrigin, std::move(fn));
    }
  }
  return runSoon(std::move(fn));
}

void FakeClock::Advance(base::Duration d) {
  // Filled under the lock and used after it is released, since a timer function may call AfterFunc
  // or a StopFunc, which lock mu themselves.
  std::vector<base::CancelFunc> due;
  std::vector<std::shared_ptr<Timer>> fire;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Jumps in one step, so a function run below reads the final time. In an Advance from 0 to 10
    // s, one due at 3 s that arms another for 1 s gets it at 11 s.
    state_->elapsed += d;
    for (auto it = state_->sleepers.begin(); it != state_->sleepers.end();) {
      if ((*it)->until <= state_->elapsed) {
        (*it)->due = true;
        due.push_back((*it)->wake);
        it = state_->sleepers.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = state_->timers.begin(); it != state_->timers.end();) {
      if ((*it)->until <= state_->elapsed) {
        fire.push_back(*it);
        it = state_->timers.erase(it);
      } else {
        ++it;
      }
    }
    state_->changed.notify_all();
  }
  for (auto& wake : due) wake();
  std::sort(fire.begin(), fire.end(), [](const auto& a, const auto& b) {
    return a->until != b->until ? a->until < b->until : a->seq < b->seq;
  });
  for (auto& t : fire) {
    // Moved to a local so that what fn captured goes at the end of this pass, not with the whole
    // batch.
    std::function<void()> fn = std::move(t->fn);
    fn();
  }
}

bool FakeClock::BlockUntil(size_t n, base::Duration limit) {
  std::unique_lock<std::mutex> lock(state_->mu);
  // The condition is tested before waiting, so a count already reached returns at once.
  return state_->changed.wait_for(
      lock, limit.Chrono(), [&] { return state_->sleepers.size() + state_->timers.size() >= n; });
}

size_t FakeClock::Timers() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->timers.size();
}

std::optional<base::Duration> FakeClock::NextWake() {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::optional<base::Duration> next;
  for (const auto& s : state_->sleepers) {
    // Stays above zero, as Advance removes whatever is due: 5 s with elapsed at 3 s gives 2 s.
    if (!next || s->until - state_->elapsed < *next) next = s->until - state_->elapsed;
  }
  return next;
}

std::optional<base::Duration> FakeClock::NextTimer() {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::optional<base::Duration> next;
  for (const auto& t : state_->timers) {
    // Relative to now, so IdleExecutor::RunFor can pass the result straight to Advance and land on
    // the earliest timer.
    if (!next || t->until - state_->elapsed < *next) next = t->until - state_->elapsed;
  }
  return next;
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->sleepers.size();
}

}  // namespace testsupport
