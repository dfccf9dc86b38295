// What the tests of local sharing share: a clock driver for the readiness wait, and local shares
// of the stand-in's tunnel resources recorded in a state directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/cmd/options.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/format.h"
#include "standin/tunnel_resources.h"
#include "testsupport/fake_clock.h"

namespace cli::cmd::testing {

// Advances the clock to the next sleeper's wake whenever n callers sleep on it (a wait's limit
// and its poll; with n = 1 every sleep returns at once), and records each step it took.
class ClockDriver {
 public:
  ClockDriver(testsupport::FakeClock& clock, size_t n) : clock_(clock) {
    thread_ = std::thread([this, n] {
      while (!stop_) {
        if (!clock_.BlockUntil(n, base::kMillisecond * 20)) continue;
        std::optional<base::Duration> wake = clock_.NextWake();
        if (!wake) {
          // Only timers wait: they are not this driver's to fire.
          std::this_thread::yield();
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          steps_.push_back(*wake);
        }
        clock_.Advance(*wake);
      }
    });
  }
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

  // The steps the clock was advanced by, in order.
  std::vector<base::Duration> steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  testsupport::FakeClock& clock_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<base::Duration> steps_;
  std::thread thread_;
};

// Records what the commands ask of the share daemon.
class RecordingDaemon final : public shareDaemonController {
 public:
  base::Error Ensure(const base::Context&) override {
    ++ensures;
    return ensureErr;
  }
  base::Result<bool> ReloadIfRunning(const base::Context&) override {
    ++reloads;
    return true;
  }
  base::Error CheckSupervisor(const base::Context&) override { return supervisorErr; }
  std::atomic<int> ensures{0}, reloads{0};
  base::Error ensureErr;
  base::Error supervisorErr;
};

// The local share of a tunnel resource at a loopback port.
inline local::state::LocalShare localShareOf(const standin::TunnelIdentity& id, std::string connectorID, int port,
                                                 std::string desired, uint64_t epoch) {
  local::state::LocalShare s;
  s.CRID = id.crid;
  s.ResourceID = id.resource_id;
  s.ConnectorID = std::move(connectorID);
  s.ConnectorRoutingID = id.routing_id;
  s.KnockResourceID = id.knock_id;
  s.TargetURL = base::Sprintf("http://127.0.0.1:%d", port);
  s.LocalIP = "127.0.0.1";
  s.LocalPort = port;
  s.DesiredState = std::move(desired);
  s.ServingEpoch = epoch;
  return s;
}

// Records s in the registry of stateDir, bound to an owner first when none is.
inline void recordShare(const std::string& stateDir, const local::state::LocalShare& s) {
  auto registry = local::state::OpenLocalShareRegistry(stateDir, base::RealClock());
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  if (auto owner = registry->OwnerID(base::Background()); owner && !owner->second) {
    ASSERT_FALSE(registry->BindOwner(base::Background(), "acct_standin"));
  }
  base::Error err = registry->Put(base::Background(), s);
  ASSERT_FALSE(err) << err.Message();
}

}  // namespace cli::cmd::testing
