// For tests: a running share daemon's control side, a real IPCServer on its own thread over a
// manager stub whose answers the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apps/cli/connector/daemon/ipc.h"
#include "base/task.h"

namespace cli::local::daemon::testing {

// Hands back whatever the test put into its public fields and records what the server asks of it,
// without running any shares.
class StubManager final : public ShareManager {
 public:
  std::map<std::string, ResourceDiagnostic> Diagnostics() override {
    std::lock_guard lock(mu);
    return diagnostics;
  }
  // Parks until the context ends and then reports success, so stopping the server does not look
  // like a manager failure.
  base::Task<base::Error> Run(base::Context ctx) override {
    co_await base::Blocking([ctx] { ctx.Done().Wait(); });
    co_return base::Error();
  }
  std::map<std::string, std::string> Running() override {
    std::lock_guard lock(mu);
    return running;
  }
  void SetOverlay(Overlay o) override {
    std::lock_guard lock(mu);
    overlay = std::move(o);
  }
  void Trigger() override { ++triggers; }

  // Guards the two maps and the overlay. A test that touches them while the daemon runs must hold
  // it; the trigger count is atomic and needs no lock.
  std::mutex mu;
  std::map<std::string, ResourceDiagnostic> diagnostics;
  std::map<std::string, std::string> running;
  Overlay overlay;
  std::atomic<int> triggers{0};
};

// Serves until destroyed or stopped; the constructor returns once the daemon answers.
class StubDaemon {
 public:
  // Fills in the server and the stub before the thread starts, so these writes need no lock.
  StubDaemon(std::string state_dir, std::string socket, bool refused = false, std::string job_version = "6/1.2.3") {
    server_.StateDir = std::move(state_dir);
    server_.SocketPath = std::move(socket);
    server_.Manager = manager;
    server_.JobVersion = std::move(job_version);
    server_.refused = refused;
    manager->running = {{"res-1", "crid-1"}};
    manager->diagnostics = {{"res-1", ResourceDiagnostic{.State = "serving",
                                                          .LastTransition = base::Time::FromUnix(1700000000, 5000)}}};
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The thread writes the result, so it may be read only after a join.
    thread_ = std::thread([this, ctx = ctx] { result_ = server_.Run(ctx); });
    IPCClient c{.SocketPath = server_.SocketPath, .clock = &base::RealClock()};
    base::Error ready = c.WaitReady(base::Background());
    // A refused daemon counts as up when the readiness check fails with the refusal error.
    EXPECT_EQ(refused ? base::Is(ready, ErrJobRefused) : ready.ok(), true) << ready.Message();
  }
  StubDaemon(const StubDaemon&) = delete;
  StubDaemon& operator=(const StubDaemon&) = delete;
  ~StubDaemon() { (void)Stop(); }
  // Can be called repeatedly: after the first join the thread is no longer joinable, and later
  // calls, including the destructor's, just return the stored result.
  base::Error Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  std::shared_ptr<StubManager> manager = std::make_shared<StubManager>();

 private:
  IPCServer server_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
};

}  // namespace cli::local::daemon::testing
