/*
 * Finishes off replaced sessions in background tasks, and offers timed waits that a context can
 * cut short. start lists a drain in a mutex-guarded state and spawns runDrain, which lets open
 * work end, stops the session, runs the retirement, then records the errors and unlists the drain.
 * Tasks share ownership of that state but hold a raw pointer to the clock, which must outlive
 * them. Methods that visit the drains copy the list under the lock and work on the copy unlocked.
 */
#include "connector/share/drain.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

namespace connector::share {

struct cycleDrainSet::cycleDrain {
  std::shared_ptr<ServingSession> session;
  base::Broadcast done;
  base::Context ctx;
  base::CancelFunc cancel;
};

struct cycleDrainSet::state {
  std::mutex mu;
  std::vector<std::shared_ptr<cycleDrain>> cycles;
  base::Error err;
  base::Signal changed;
};

namespace {

// The ordinary ends of a drain: its context ended, or the connection it waited on was closed.
// Followed through single unwraps only.
bool ordinaryDrainEnd(base::Error err) {
  // ErrClosed wrapped as "read: %w" is reached by unwrapping and counts as ordinary. An empty
  // error skips the loop and gives false, which leaves runDrain's empty result as it is.
  for (; err; err = base::UnwrapOne(err)) {
    for (const base::Kind* k : {&base::ErrCanceled, &base::ErrDeadlineExceeded, &base::ErrClosed}) {
      if (err.AsKind() == k || err.Value()->IsKind(*k)) return true;
    }
  }
  return false;
}

}  // namespace

cycleDrainSet::cycleDrainSet(base::Clock& clock, base::Executor& executor)
    : clock_(clock), executor_(executor), state_(std::make_shared<state>()) {
  // Drain tasks hold only the state, so its signal is tied to the public member here; otherwise
  // they would raise one that no caller waits on.
  state_->changed = changed;
}

base::Task<base::Error> cycleDrainSet::start(std::shared_ptr<ServingSession> session,
                                             base::Time deadline, base::Duration stopTimeout,
                                             Retirement retirement) {
  if (!session) co_return base::Error();
  if (running() >= 2) {
    // This wait also takes errors left by drains that finished earlier, so an old error too makes
    // start return before the new session is touched.
    if (base::Error err = co_await stopAndWait(stopTimeout)) co_return err;
  }
  if (auto* p = dynamic_cast<drainPreparer*>(session.get())) p->prepareDrain();
  auto drain = std::make_shared<cycleDrain>();
  drain->session = std::move(session);
  std::tie(drain->ctx, drain->cancel) =
      base::WithClockTimeout(base::Background(), clock_, deadline.Sub(clock_.Now()));
  {
    // Listed before the task is spawned: a drain that ends quickly must find its entry to erase,
    // or the entry would count as running forever.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cycles.push_back(drain);
  }
  base::Spawn(executor_, "cycle-drain",
              runDrain(state_, drain, stopTimeout, std::move(retirement), &clock_));
  co_return base::Error();
}

base::Task<void> cycleDrainSet::runDrain(std::shared_ptr<state> set,
                                         std::shared_ptr<cycleDrain> drain,
                                         base::Duration stopTimeout, Retirement retirement,
                                         base::Clock* clock) {
  base::Error drainErr;
  if (auto* d = dynamic_cast<drainingSession*>(drain->session.get())) {
    drainErr = co_await d->Drain(drain->ctx);
    if (ordinaryDrainEnd(drainErr)) drainErr = base::Error();
  }
  // drain->ctx may have ended by now, so the stop runs under its own timeout. A failed stop does
  // not skip the retirement.
  base::Error stopErr = co_await stopServingSession(drain->session, stopTimeout, *clock);
  base::Error retireErr;
  if (retirement) retireErr = co_await base::Blocking(std::move(retirement));
  drain->cancel();
  {
    std::lock_guard<std::mutex> lock(set->mu);
    // The error and the removal change under one lock, before done and changed fire, so whoever
    // wakes on either finds both already in place.
    set->err = base::Join({set->err, drainErr, stopErr, retireErr});
    std::erase(set->cycles, drain);
  }
  drain->done.Close();
  set->changed.Raise();
}

base::Task<void> cycleDrainSet::retainRoutes(std::vector<LocalHTTPRoute> routes) {
  std::vector<std::shared_ptr<cycleDrain>> cycles;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    cycles = state_->cycles;
  }
  // The lock is released before awaiting, since runDrain needs it to finish. The copied pointers
  // keep a drain valid if it ends meanwhile.
  for (const auto& drain : cycles) {
    if (auto* r = dynamic_cast<drainedRouteRetainer*>(drain->session.get())) {
      co_await r->retainDrainedRoutes(routes);
    }
  }
}

base::Error cycleDrainSet::takeError() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::exchange(state_->err, base::Error());
}

void cycleDrainSet::cancel() {
  std::vector<std::shared_ptr<cycleDrain>> cycles;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    cycles = state_->cycles;
  }
  for (const auto& drain : cycles) drain->cancel();
}

base::Task<base::Error> cycleDrainSet::stopAndWait(base::Duration stopTimeout) {
  std::vector<std::shared_ptr<cycleDrain>> cycles;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    cycles = state_->cycles;
  }
  for (const auto& drain : cycles) drain->cancel();
  // One bound covers the whole list, not each drain: with a stopTimeout of 5s, all of them
  // together get 10s.
  base::ClockDeadline bound = base::DeadlineAfter(clock_, stopTimeout * 2);
  for (const auto& drain : cycles) {
    const int first = co_await base::Select(drain->done, bound);
    if (first == 1) {
      co_return base::Join({base::ErrDeadlineExceeded, takeError()});
    }
  }
  co_return takeError();
}

size_t cycleDrainSet::running() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cycles.size();
}

base::Error retireAdmission(Admitter& admitter, base::Duration timeout, const Admission& admission,
                            base::Clock& clock) {
  auto [ctx, cancel] = base::WithClockTimeout(base::Background(), clock, timeout);
  base::Error err = admitter.Retire(ctx, admission);
  cancel();
  return err;
}

base::Task<base::Error> stopServingSession(std::shared_ptr<ServingSession> session,
                                           base::Duration timeout, base::Clock& clock) {
  if (!session) co_return base::Error();
  auto [ctx, cancel] = base::WithClockTimeout(base::Background(), clock, timeout);
  base::Error err = co_await session->Stop(ctx);
  cancel();
  co_return err;
}

base::Error retryAfter(const base::Context& ctx, const RetryCallback& callback,
                       const base::Error& err, base::Duration d, base::Clock& clock) {
  // Fixed before the callback so that its time counts: with d at 10s and a callback of 3s, 7s are
  // left to sleep. A callback that uses up all of d skips the sleep.
  const base::Duration end = clock.Steady() + d;
  if (!ctx.Err() && err && callback) callback(err, d);
  const base::Duration left = end - clock.Steady();
  if (left <= base::Duration()) return ctx.Err();
  return sleepWithContext(ctx, left, clock);
}

base::Task<base::Error> retryAfterTask(base::Context ctx, RetryCallback callback, base::Error err,
                                       base::Duration d, base::Clock& clock) {
  const base::ClockDeadline end = base::DeadlineAfter(clock, d);
  if (!ctx.Err() && err && callback) callback(err, d);
  if (clock.Steady() >= end.at) co_return ctx.Err();
  const int first = co_await base::Select(ctx, end);
  if (first == 0) co_return ctx.Err();
  co_return base::Error();
}

base::Error sleepWithContext(const base::Context& ctx, base::Duration d, base::Clock& clock) {
  return clock.Sleep(ctx, d);
}

base::Task<base::Error> sleepWithContextTask(base::Context ctx, base::Duration d,
                                             base::Clock& clock) {
  const base::ClockDeadline end = base::DeadlineAfter(clock, d);
  // Select gives the index of what fired first: 0 is the context, 1 the end of the delay.
  const int first = co_await base::Select(ctx, end);
  if (first == 0) co_return ctx.Err();
  co_return base::Error();
}

}  // namespace connector::share
