// Fakes of the device agent stack for the tests of opening the device client and of the
// commands built on it: a native runtime that counts what it is asked, an in-memory agent-state
// store, a local share registry with a scripted owner, and a fixture that wires them, a state
// directory of its own and a stand-in of the service into one command harness.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/cmd/options.h"
#include "apps/cli/cmd/sharing_fixture_testing.h"
#include "apps/cli/connector/state/local_shares.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/client/client.h"
#include "standin/account.h"
#include "standin/server.h"
#include "testsupport/fake_clock.h"

namespace cli::cmd::testing {

// The agent-state record a runtime hands on, kept in memory.
class memoryAgentStateStore final : public sdk::zarn::AgentStateStore {
 public:
  explicit memoryAgentStateStore(std::optional<sdk::zarn::AgentState> s = sdk::zarn::fixture::Completed())
      : state(std::move(s)) {}
  base::Result<sdk::zarn::AgentState> LoadAgentState(const base::Context&) override {
    if (loadErr) return std::unexpected(loadErr);
    if (!state) return std::unexpected(base::Error(sdk::zarn::ErrAgentStateNotFound));
    return *state;
  }
  base::Error SaveAgentState(const base::Context&, const sdk::zarn::AgentState& s) override {
    state = s;
    return {};
  }
  std::optional<sdk::zarn::AgentState> state;
  base::Error loadErr;
};

// A native runtime over one store. Counts closes and recoveries; each scripted error is
// returned by its operation.
class fakeNativeRuntime final : public registeredNativeRuntime {
 public:
  base::Error Close() override {
    ++closes;
    return closeErr;
  }
  base::Result<std::shared_ptr<AgentStateStore>> Handoff() override {
    ++handoffs;
    if (handoffErr) return std::unexpected(handoffErr);
    return std::static_pointer_cast<AgentStateStore>(store);
  }
  base::Error RecoverCredentialAfterDeviceAuthorizationFailure(const base::Context& ctx, int status,
                                                             const std::string& code,
                                                             RecoveryCredentialProvider provider) override {
    ++recoveries;
    recoveredWith = {status, code};
    if (provider) {
      base::Result<std::string> c = provider(ctx);
      recoveryCredential = c ? *c : "error: " + c.error().Message();
    }
    return recoverErr;
  }

  std::shared_ptr<memoryAgentStateStore> store = std::make_shared<memoryAgentStateStore>();
  int closes = 0, handoffs = 0, recoveries = 0;
  std::pair<int, std::string> recoveredWith;
  std::string recoveryCredential;
  base::Error closeErr, handoffErr, recoverErr;
};

// The local share registry of the state directory with a scripted owner. race makes BindOwner
// fail as when another process bound raceOwner first.
class fakeShareRegistry final : public localShareRegistry {
 public:
  base::Result<Owner> OwnerID(const base::Context&) override {
    if (ownerErr) return std::unexpected(ownerErr);
    return owner;
  }
  base::Error BindOwner(const base::Context&, const std::string& o) override {
    ++binds;
    if (race) {
      owner = {raceOwner, true};
      return base::Errorf("bind %s: %w", o, cli::local::state::ErrLocalShareOwnerConflict);
    }
    if (bindErr) return bindErr;
    owner = {o, true};
    return {};
  }
  // The share operations are not what these tests look at.
  base::Error Delete(const base::Context&, const std::string&) override { return unused(); }
  base::Result<cli::local::state::LocalShare> DisableAtCurrentEpoch(const base::Context&, const std::string&,
                                                                       uint64_t) override {
    return std::unexpected(unused());
  }
  base::Result<cli::local::state::LocalShare> Get(const base::Context&, const std::string&) override {
    return std::unexpected(unused());
  }
  base::Error Put(const base::Context&, const cli::local::state::LocalShare&) override { return unused(); }
  base::Result<cli::local::state::LocalShare> Retarget(const base::Context&, const std::string&,
                                                          const cli::local::state::LocalTarget&,
                                                          uint64_t) override {
    return std::unexpected(unused());
  }
  base::Result<cli::local::state::LocalShare> SetDesired(const base::Context&, const std::string&,
                                                            const std::string&, uint64_t) override {
    return std::unexpected(unused());
  }
  base::Error ValidateTarget(const base::Context&, const std::string&,
                             const cli::local::state::LocalTarget&) override {
    return unused();
  }
  static base::Error unused() { return base::NewError("fake share registry: operation not scripted"); }

  Owner owner;
  base::Error ownerErr, bindErr;
  bool race = false;
  std::string raceOwner = "device:other";
  int binds = 0;
};

// One command invocation against a stand-in over HTTPS, with the runtime, registry and
// neighbours faked over a temporary state directory.
class NativeFixture : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // A fresh harness, stand-in and set of fakes, for each case of a table.
  virtual void reset() {
    harness_.emplace();
    runtime = std::make_shared<fakeNativeRuntime>();
    registry = std::make_shared<fakeShareRegistry>();
    config = {};
    opens = enrolCalls = reconciles = 0;
    enrolAgentID = sdk::zarn::fixture::kAgentID;
    credentials.clear();
    supervisionChecks.clear();
    established.clear();
    registryDir.clear();
    keyProvider = "file";
    openErr = registryErr = supervisionErr = establishErr = keyProviderErr = stateDirErr = {};
    standin::ServerOptions o;
    o.device_key = sdk::zarn::fixture::kDeviceKey;
    auto srv = standin::Server::Start(o);
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = std::move(*srv);
    h().env.Set("ZARN_ENDPOINT", srv_->BaseURL());
    h().extra.push_back([this](globalOpts& o) {
      o.httpClient = sdk::zarn::newHTTPClient(srv_->CAFile());
      o.clock = &clock_;
      o.resolveShareStateDir = [this](const std::string&) -> base::Result<std::string> {
        if (stateDirErr) return std::unexpected(stateDirErr);
        return h().tmp.path();
      };
      o.resolveHubBootstrap = [] {
        return base::Result<std::shared_ptr<HubBootstrap>>(
            std::make_shared<HubBootstrap>(HubBootstrap{"hub.zarn.test", 443, sdk::zarn::fixture::PublicKeyOf(11)}));
      };
      o.openNativeRuntime = [this](const base::Context& ctx,
                                   const NativeRuntimeConfig& c) -> base::Result<std::shared_ptr<registeredNativeRuntime>> {
        ++opens;
        config = c;
        for (int i = 0; i < enrolCalls; ++i) {
          sdk::zarn::AgentEnrollmentCredentialRequest req{enrolAgentID, sdk::zarn::fixture::PublicKeyOf(7), false};
          base::Result<std::string> cred = c.EnrollmentCredentialProvider(ctx, req);
          credentials.push_back(cred ? *cred : "error: " + cred.error().Message());
          if (!cred) return std::unexpected(cred.error());
        }
        if (openErr) return std::unexpected(openErr);
        return std::static_pointer_cast<registeredNativeRuntime>(runtime);
      };
      o.openShareRegistry = [this](const std::string& dir) -> base::Result<std::shared_ptr<localShareRegistry>> {
        registryDir = dir;
        if (registryErr) return std::unexpected(registryErr);
        return std::static_pointer_cast<localShareRegistry>(registry);
      };
      o.neighbours.RequireRuntimeSupervision = [this](const std::string& dir, const std::string& sup) {
        supervisionChecks.push_back(dir + " " + sup);
        return supervisionErr;
      };
      o.neighbours.EstablishExternalRuntimeMode = [this](const base::Context&, const std::string& dir) {
        established.push_back(dir);
        return establishErr;
      };
      o.neighbours.ResolveKeyProvider = [this](const std::string&) -> base::Result<std::string> {
        if (keyProviderErr) return std::unexpected(keyProviderErr);
        return keyProvider;
      };
      o.neighbours.AnonymousEnrollmentCredential = [](const base::Context&,
                                                      const sdk::zarn::AgentEnrollmentCredentialRequest& r) {
        return base::Result<std::string>("anonymous:" + r.AgentID);
      };
      o.neighbours.reconcileRulesAfterLink = [this](const base::Context&, globalOpts&, std::shared_ptr<ServiceClient>) {
        ++reconciles;
      };
    });
  }

  // Builds the harness and resolves the settings, as a command's pre-run would.
  globalOpts& opts() {
    if (!h().root) {
      h().build();
      base::Error err = h().opts->resolveSettings();
      EXPECT_FALSE(err) << err.Message();
    }
    return *h().opts;
  }

  void arm(std::string method, std::string path, int status, std::string code = "", int count = 1) {
    standin::Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.count = count;
    if (!code.empty()) f.body = standin::ProblemBody(code, "Unauthorized", "rejected", "req_fault");
    f.headers = {{"Content-Type", "application/problem+json"}};
    srv_->Faults().Add(std::move(f));
  }

  // The requests to path the stand-in saw since the test began.
  std::vector<standin::SeenRequest> seen(std::string_view path) const {
    std::vector<standin::SeenRequest> out;
    for (const auto& r : srv_->Seen()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }

  Harness& h() { return *harness_; }

  std::unique_ptr<standin::Server> srv_;
  // The service client's retry waits sleep on clock_, which the driver moves on at once.
  testsupport::FakeClock clock_;
  ClockDriver clockDriver_{clock_, 1};
  std::optional<Harness> harness_;
  std::shared_ptr<fakeNativeRuntime> runtime = std::make_shared<fakeNativeRuntime>();
  std::shared_ptr<fakeShareRegistry> registry = std::make_shared<fakeShareRegistry>();
  NativeRuntimeConfig config;
  int opens = 0, enrolCalls = 0, reconciles = 0;
  std::string enrolAgentID = sdk::zarn::fixture::kAgentID;
  std::vector<std::string> credentials, supervisionChecks, established;
  std::string registryDir, keyProvider = "file";
  base::Error openErr, registryErr, supervisionErr, establishErr, keyProviderErr, stateDirErr;
};

}  // namespace cli::cmd::testing
