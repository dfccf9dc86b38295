// Draining replaced sessions, and the waits of every back-off in the share engine.
//
// When a rotation replaces a session, the runner hands the old one to its cycleDrainSet: the
// session finishes its open connections until its admission expires (or the drain is
// cancelled), is stopped within the stop timeout, and its admission is retired. At most two
// drains run at once; the runner takes their errors whenever `changed` is raised.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "connector/share/admission.h"
#include "connector/share/route.h"

namespace connector::share {

// A session that serves a group's routes.
class ServingSession {
 public:
  virtual ~ServingSession() = default;
  // Closed once the session has ended.
  virtual base::Broadcast Done() = 0;
  // Why the session ended; empty while it runs or when it ended without a fault.
  virtual base::Error Err() = 0;
  // Closed once the session serves.
  virtual base::Broadcast Ready() = 0;
  // Stops the session and waits until it has ended or ctx ends.
  virtual base::Task<base::Error> Stop(base::Context ctx) = 0;
};

// Optional faces of a draining session, found at run time.
class drainPreparer {
 public:
  virtual ~drainPreparer() = default;
  // Called as the drain begins; quick, never blocks.
  virtual void prepareDrain() = 0;
};

class drainingSession {
 public:
  virtual ~drainingSession() = default;
  // Waits while open work completes, until ctx ends.
  virtual base::Task<base::Error> Drain(base::Context ctx) = 0;
};

class drainedRouteRetainer {
 public:
  virtual ~drainedRouteRetainer() = default;
  // Drops the routes that are no longer desired.
  virtual base::Task<void> retainDrainedRoutes(std::vector<LocalHTTPRoute> routes) = 0;
};

// The drains of one runner. Drains run as tasks of their own and keep what they need alive, so
// the set may go before they end.
class cycleDrainSet {
 public:
  // Retires a replaced admission; a blocking call, made through base::Blocking.
  using Retirement = std::function<base::Error()>;

  explicit cycleDrainSet(base::Clock& clock, base::Executor& executor = base::Executor::Default());

  // Raised (one slot) each time a drain finishes.
  base::Signal changed;

  // Begins draining session until deadline (on the clock's Now), then stops it within
  // stopTimeout and runs retirement (when given). No session: nothing happens. With two drains
  // running, both are stopped and waited for first; when that fails, its error is returned and
  // nothing is started.
  base::Task<base::Error> start(std::shared_ptr<ServingSession> session, base::Time deadline,
                                base::Duration stopTimeout, Retirement retirement);
  // Tells every draining session that offers it the routes still desired.
  base::Task<void> retainRoutes(std::vector<LocalHTTPRoute> routes);
  // The joined errors of the drains that finished since the last call.
  base::Error takeError();
  // Ends every drain's wait; each then stops and retires at once.
  void cancel();
  // Cancels every drain and waits for them all, at most 2 × stopTimeout; past that, the
  // deadline error joined with takeError(), and the late drains report later.
  base::Task<base::Error> stopAndWait(base::Duration stopTimeout);
  // The number of drains running.
  size_t running();

 private:
  struct state;
  struct cycleDrain;
  static base::Task<void> runDrain(std::shared_ptr<state> set, std::shared_ptr<cycleDrain> drain,
                                   base::Duration stopTimeout, Retirement retirement,
                                   base::Clock* clock);

  base::Clock& clock_;
  base::Executor& executor_;
  std::shared_ptr<state> state_;
};

// Retire of the admitter under a fresh context bounded by timeout, whatever the caller's
// context. Blocks.
base::Error retireAdmission(Admitter& admitter, base::Duration timeout, const Admission& admission,
                            base::Clock& clock);

// Stop of session under a fresh context bounded by timeout; no session is success.
base::Task<base::Error> stopServingSession(std::shared_ptr<ServingSession> session,
                                           base::Duration timeout,
                                           base::Clock& clock);

using RetryCallback = std::function<void(const base::Error& err, base::Duration delay)>;

// Waits d, reporting err to callback first when the context is live and both are given; the time
// the callback takes is part of the wait. The context's error when it ends first (or when no time
// is left and it has ended). Blocks.
base::Error retryAfter(const base::Context& ctx, const RetryCallback& callback,
                       const base::Error& err, base::Duration d,
                       base::Clock& clock);
// retryAfter as a task.
base::Task<base::Error> retryAfterTask(base::Context ctx, RetryCallback callback, base::Error err,
                                       base::Duration d, base::Clock& clock);

// Sleeps d; the context's error when it ends first. Blocks.
base::Error sleepWithContext(const base::Context& ctx, base::Duration d,
                             base::Clock& clock);
// sleepWithContext as a task.
base::Task<base::Error> sleepWithContextTask(base::Context ctx, base::Duration d,
                                             base::Clock& clock);

}  // namespace connector::share
