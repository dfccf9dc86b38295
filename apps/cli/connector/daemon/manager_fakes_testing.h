// Fakes of the daemon's registry, factory and runner for the share managers' tests, and a
// harness that runs a manager on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/connector/daemon/interfaces.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "connector/share/session.h"
#include "connector/share/share_testing.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/idle_executor.h"

namespace cli::local::daemon::testing {


using testsupport::Eventually;

inline base::Task<void> fulfil(base::Task<base::Error> task,
                               std::shared_ptr<std::promise<base::Error>> out) {
  out->set_value(co_await std::move(task));
}

inline std::future<base::Error> launch(base::Task<base::Error> task,
                                       base::Executor& ex = base::Executor::Default()) {
  auto out = std::make_shared<std::promise<base::Error>>();
  auto f = out->get_future();
  base::Spawn(ex, "manager-test", fulfil(std::move(task), out));
  return f;
}

// Waits for f, running idle's tasks meanwhile when it is given.
inline base::Error await(std::future<base::Error>& f, testsupport::IdleExecutor* idle = nullptr) {
  auto ready = [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  bool done = idle != nullptr ? idle->RunUntil(ready, base::kSecond * 20)
                              : f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!done) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return f.get();
}

// Share i: its own resource, connector, port and CRID; one knock resource for all.
inline state::LocalShare testShare(int i, uint64_t epoch = 1) {
  state::LocalShare s;
  s.CRID = base::Sprintf("crid-%02d", i);
  s.ResourceID = base::Sprintf("res-%02d", i);
  s.ConnectorID = base::Sprintf("conn-%02d", i);
  s.ConnectorRoutingID = base::Sprintf("route-%02d", i);
  s.KnockResourceID = "knock-a";
  s.TargetURL = base::Sprintf("http://127.0.0.1:%d", 8000 + i);
  s.LocalIP = "127.0.0.1";
  s.LocalPort = 8000 + i;
  s.DesiredState = "on";
  s.ServingEpoch = epoch;
  return s;
}

class FakeRegistry final : public Registry {
 public:
  void put(const state::LocalShare& s) {
    std::lock_guard lock(mu);
    shares[s.ResourceID] = s;
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mu);
    shares.erase(id);
  }
  state::LocalShare get(const std::string& id) {
    std::lock_guard lock(mu);
    return shares.at(id);
  }
  base::Result<std::vector<state::LocalShare>> List(const base::Context&) override {
    ++lists;
    std::lock_guard lock(mu);
    if (listErr) return std::unexpected(listErr);
    std::vector<state::LocalShare> out;
    for (const auto& [id, s] : shares) out.push_back(s);
    return out;
  }
  base::Result<std::optional<state::LocalShare>> DisableAtCurrentEpoch(const base::Context&,
                                                                       std::string_view id,
                                                                       uint64_t epoch) override {
    std::lock_guard lock(mu);
    disables.emplace_back(std::string(id), epoch);
    if (!disableErrs.empty()) {
      base::Error err = disableErrs.front();
      disableErrs.pop_front();
      return std::unexpected(err);
    }
    auto it = shares.find(std::string(id));
    if (it == shares.end()) return std::unexpected(base::Error(base::ErrNotExist));
    if (it->second.ServingEpoch != epoch)
      return std::unexpected(base::NewError("serving epoch moved"));
    it->second.DesiredState = "off";
    return std::optional<state::LocalShare>(it->second);
  }
  size_t disableCount() {
    std::lock_guard lock(mu);
    return disables.size();
  }

  std::atomic<int> lists{0};
  std::mutex mu;
  std::map<std::string, state::LocalShare> shares;
  base::Error listErr;
  std::deque<base::Error> disableErrs;
  std::vector<std::pair<std::string, uint64_t>> disables;
};

// The session group's own check of a route set.
inline base::Error checkRoutes(const std::vector<connector::share::LocalHTTPRoute>& routes) {
  return connector::share::validateGroupRouteIdentities(
      routes.size(), [&routes](size_t i) -> const connector::share::LocalHTTPRoute& { return routes[i]; });
}

class FakeRunner final : public GroupRunner {
 public:
  explicit FakeRunner(GroupConfig c) : cfg(std::move(c)) {
    for (const auto& r : cfg.Routes) carried[r.RouteID] = r;
  }

  base::Task<base::Error> Run(base::Context ctx) override {
    running = true;
    int which = 1;
    if (ignoreCancel) {
      co_await ended.Wait();
    } else {
      which = co_await base::Select(ctx, ended);
    }
    running = false;
    finished = true;
    if (which == 0) co_return ctx.Err();
    base::Error err;
    {
      std::lock_guard lock(mu);
      err = endErr;
    }
    co_return err;
  }
  // Refuses a set the session group would refuse, as the group runner does.
  base::Task<base::Error> SetRoutes(base::Context,
                                    std::vector<connector::share::LocalHTTPRoute> routes) override {
    base::Error refused = checkRoutes(routes);
    std::lock_guard lock(mu);
    for (const auto& r : routes) {
      auto old = carried.find(r.RouteID);
      if (!refused && old != carried.end() &&
          (old->second.ResourcePublicKey != r.ResourcePublicKey ||
           old->second.ConnectorRoutingID != r.ConnectorRoutingID)) {
        refused = base::Errorf("route %q changes its resource identity in place", r.RouteID);
      }
    }
    pushes.push_back(routes);
    if (refused) co_return base::Errorf("set session group routes: %w", refused);
    carried.clear();
    for (auto& r : routes) carried[r.RouteID] = std::move(r);
    co_return pushErr;
  }
  base::Task<base::Error> RestartRoute(base::Context, std::string routeID) override {
    std::lock_guard lock(mu);
    restarts.push_back(routeID);
    if (restartErrs.empty()) co_return base::Error();
    base::Error err = restartErrs.front();
    restartErrs.pop_front();
    co_return err;
  }
  std::map<std::string, connector::share::RouteState> RouteStates() override {
    std::lock_guard lock(mu);
    return states;
  }

  void end(base::Error err = {}) {
    {
      std::lock_guard lock(mu);
      endErr = err;
    }
    ended.Close();
  }
  size_t pushCount() {
    std::lock_guard lock(mu);
    return pushes.size();
  }
  std::vector<connector::share::LocalHTTPRoute> lastPush() {
    std::lock_guard lock(mu);
    return pushes.empty() ? cfg.Routes : pushes.back();
  }
  std::vector<std::string> restartIDs() {
    std::lock_guard lock(mu);
    return restarts;
  }

  const GroupConfig cfg;
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  bool ignoreCancel = false;
  std::mutex mu;
  std::vector<std::vector<connector::share::LocalHTTPRoute>> pushes;
  std::vector<std::string> restarts;
  std::deque<base::Error> restartErrs;
  base::Error pushErr;
  std::map<std::string, connector::share::RouteState> states;
  // The routes the group holds: its first ones, then those of the last push it took.
  std::map<std::string, connector::share::LocalHTTPRoute> carried;

 private:
  base::Broadcast ended;
  base::Error endErr;
};

class FakeFactory final : public GroupFactory {
 public:
  base::Task<base::Result<std::shared_ptr<GroupRunner>>> NewGroupRunner(base::Context,
                                                                        GroupConfig cfg) override {
    std::lock_guard lock(mu);
    configs.push_back(cfg);
    if (base::Error refused = checkRoutes(cfg.Routes)) {
      co_return std::unexpected(base::Errorf("build session group: %w", refused));
    }
    if (!errs.empty()) {
      base::Error err = errs.front();
      errs.pop_front();
      co_return std::unexpected(err);
    }
    auto r = std::make_shared<FakeRunner>(std::move(cfg));
    r->ignoreCancel = ignoreCancel || stubborn.contains(r->cfg.ResourceID);
    runners.push_back(r);
    co_return std::shared_ptr<GroupRunner>(r);
  }

  size_t asked() {
    std::lock_guard lock(mu);
    return configs.size();
  }
  size_t built() {
    std::lock_guard lock(mu);
    return runners.size();
  }
  std::shared_ptr<FakeRunner> runner(size_t i) {
    std::lock_guard lock(mu);
    return i < runners.size() ? runners[i] : nullptr;
  }
  // The latest runner of a resource's group.
  std::shared_ptr<FakeRunner> runnerFor(const std::string& resourceID) {
    std::lock_guard lock(mu);
    for (auto it = runners.rbegin(); it != runners.rend(); ++it) {
      if ((*it)->cfg.ResourceID == resourceID) return *it;
    }
    return nullptr;
  }
  void endAll() {
    std::vector<std::shared_ptr<FakeRunner>> all;
    {
      std::lock_guard lock(mu);
      all = runners;
    }
    for (auto& r : all) r->end(base::Error(base::ErrCanceled));
  }

  std::mutex mu;
  std::vector<GroupConfig> configs;
  std::vector<std::shared_ptr<FakeRunner>> runners;
  std::deque<base::Error> errs;
  // Runners that do not stop when cancelled (all, or those of these resources).
  bool ignoreCancel = false;
  std::set<std::string> stubborn;
};

// The diagnostic of a resource; an empty one while it has none.
template <class M>
ResourceDiagnostic diagOf(M& m, const std::string& resourceID) {
  auto all = m.Diagnostics();
  auto it = all.find(resourceID);
  return it == all.end() ? ResourceDiagnostic{} : it->second;
}

// Collects the process-wide log while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(base::log::Default()) {
    auto text = text_;
    auto mu = mu_;
    base::log::SetDefault(
        base::log::Logger(base::log::NewTextHandler([text, mu](std::string_view line) {
          std::lock_guard lock(*mu);
          text->append(line);
        })));
  }
  ~LogCapture() { base::log::SetDefault(previous_); }
  std::string Text() {
    std::lock_guard lock(*mu_);
    return *text_;
  }
  size_t Count(std::string_view needle) {
    const std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  base::log::Logger previous_;
  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

// A fake clock that is never destroyed: a task the manager left (a write whose bound is still
// being set up when the test ends) may read it after the test.
inline testsupport::FakeClock& lastingClock() {
  static std::mutex mu;
  // Never destroyed, so that the clocks stay reachable to the very end of the process.
  static auto* clocks = new std::vector<std::unique_ptr<testsupport::FakeClock>>();
  std::lock_guard lock(mu);
  clocks->push_back(std::make_unique<testsupport::FakeClock>());
  return *clocks->back();
}

// An executor on the test's thread that is never destroyed either: tasks the manager left
// waiting keep their places on it.
inline testsupport::IdleExecutor& lastingIdleExecutor(testsupport::FakeClock& clock) {
  static std::mutex mu;
  static auto* executors = new std::vector<std::unique_ptr<testsupport::IdleExecutor>>();
  std::lock_guard lock(mu);
  executors->push_back(std::make_unique<testsupport::IdleExecutor>(clock));
  return *executors->back();
}

inline constexpr struct OnTestThread {
} kOnTestThread;

// Runs a manager over the fakes on a fake clock, and checks that no timer it set is left once it
// has stopped. Made with kOnTestThread, the manager's tasks run only while the test runs them on
// idle (until, advance, stop and wait do), so that it can look once none of them can run.
template <class M>
struct Harness {
  testsupport::FakeClock& clock = lastingClock();
  testsupport::IdleExecutor* idle = nullptr;
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<M> m = std::make_shared<M>(registry, factory, clock);
  base::Context ctx;
  base::CancelFunc cancel;
  std::optional<std::future<base::Error>> result;

  Harness() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
  explicit Harness(OnTestThread) : Harness() { idle = &lastingIdleExecutor(clock); }
  ~Harness() {
    if (result) (void)stop();
    factory->endAll();
    EXPECT_TRUE(until([&] { return clock.Timers() == 0 && clock.Sleepers() == 0; }))
        << "tasks left on the clock";
  }

  void run() { result = idle != nullptr ? launch(m->Run(ctx), idle->Get()) : launch(m->Run(ctx)); }
  // Whether pred comes to hold, running the tasks on idle meanwhile.
  bool until(const std::function<bool()>& pred) {
    return idle != nullptr ? idle->RunUntil(pred) : Eventually(pred);
  }
  // Shares 1..n in the registry, the manager running, and the first runner built.
  std::shared_ptr<FakeRunner> runShares(int n) {
    for (int i = 1; i <= n; ++i) registry->put(testShare(i));
    run();
    EXPECT_TRUE(until([&] { return factory->built() >= 1; }));
    return factory->runner(0);
  }
  base::Error stop() {
    cancel();
    base::Error err = await(*result, idle);
    result.reset();
    return err;
  }
  base::Error wait() {
    base::Error err = await(*result, idle);
    result.reset();
    return err;
  }
  // Moves the clock once `timers` deadlines (retries, bounds) wait on it.
  void advance(base::Duration d, size_t timers = 1) {
    ASSERT_TRUE(until([&] { return clock.Timers() == timers; })) << clock.Timers() << " timers";
    clock.Advance(d);
  }
};

}  // namespace cli::local::daemon::testing
