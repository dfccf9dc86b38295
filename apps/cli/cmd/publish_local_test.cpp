// zarn publish of a local app against the stand-in: the device runtime's resolution is replaced by
// one that runs the publish callback for real and answers the resource the service made (or a
// wrong one), the share daemon by a recording controller or, in the foreground, by a stub daemon
// on the real control socket, and every wait runs on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/cmd/publish_local.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/cmd/sharing_fixture_testing.h"
#include "apps/cli/cmd/standin_command_testing.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/daemon/stub_daemon_testing.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "connector/service/systemd_user.h"
#include "sdk/zarn/agent/runtime.h"
#include "standin/tunnel_resources.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {
namespace {

using local::state::LocalShare;
using ::testing::HasSubstr;
using ::testing::Not;

int listeningPort(const std::shared_ptr<base::net::TCPListener>& l) {
  return dynamic_cast<const base::net::TCPAddr&>(l->Addr()).AddrPort().Port();
}

class LocalPublishTest : public api::testing::StandinSuite {
 protected:
  // What the stand-in of the device runtime answers.
  enum class Resolution { kMatching, kMismatching, kWithoutPublish };

  void SetUp() override {
    StandinSuite::SetUp();
    stateDir_ = tmp_.path() + "/state";
    ASSERT_EQ(::mkdir(stateDir_.c_str(), 0700), 0);
    app_ = listen();
    port_ = listeningPort(app_);
  }
  static std::shared_ptr<base::net::TCPListener> listen() {
    auto l = base::net::ListenTCP("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    return l.value_or(nullptr);
  }
  std::string target(int port = 0) const { return base::Sprintf("http://127.0.0.1:%d", port == 0 ? port_ : port); }

  using Ran = StandinRan;
  Ran zarn(std::vector<std::string> args, std::function<void(globalOpts&)> setup = nullptr, size_t sleepers = 2,
           const base::Context& ctx = base::Background()) {
    markSeen();
    Harness h;
    h.env.Set("ZARN_ENDPOINT", srv_->BaseURL());
    if (outFails_) h.out.setstate(std::ios::badbit);
    h.extra.push_back([this, setup](globalOpts& o) {
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::shared_ptr<ServiceClient>(accountClient());
      };
      o.resolveShareStateDir = [this](const std::string&) -> base::Result<std::string> { return stateDir_; };
      o.neighbours.RequireRuntimeSupervision = [](const std::string&, const std::string&) { return base::Error(); };
      o.newShareDaemon = [this](const std::string&, const std::string&)
          -> base::Result<std::shared_ptr<shareDaemonController>> { return daemon_; };
      o.resolveSessionConfig = [](const std::string&) -> base::Result<connector::share::NativeSessionOperationAuthority> {
        return connector::share::NativeSessionOperationAuthority{};
      };
      o.resolveHubBootstrap = []() -> base::Result<std::shared_ptr<HubBootstrap>> {
        return std::make_shared<HubBootstrap>(HubBootstrap{"hub.zarn.example", 443, "aHVi"});
      };
      o.resolveLocalResource = [this](const base::Context&, const NativeRuntimeConfig& config,
                                      localPublishCallback publish) { return resolve(config, publish); };
      o.backgroundShareGOOS = "linux";
      o.clock = &clock_;
      if (setup) setup(o);
    });
    testing::ClockDriver driver(clock_, sleepers);
    Ran r;
    r.code = h.exec(std::move(args), ctx);
    r.out = h.out.str();
    r.err = h.err.str();
    r.sent = seen();
    return r;
  }

  base::Result<ResolvedLocalResource> resolve(const NativeRuntimeConfig& config, const localPublishCallback& publish) {
    seenConfig_ = config;
    ResolvedLocalResource r;
    if (resolution_ == Resolution::kWithoutPublish) return r;
    base::Result<std::string> connectorID = publish("agent-1");
    if (!connectorID) return std::unexpected(connectorID.error());
    auto made = standin::FindOrMakeTunnelResource(srv_->backend(), *connectorID);
    if (!made) return std::unexpected(made.error());
    const standin::TunnelIdentity& id = made->first;
    EXPECT_TRUE(standin::ScriptSharing(srv_->backend().store, id.crid, {.serve_after_reads = serveAfterReads_}));
    r.Resource.ResourcePublicKey = id.resource_id;
    r.Resource.CRID = resolution_ == Resolution::kMismatching ? std::string("other-crid") : id.crid;
    r.Resource.ConnectorRoutingID = id.routing_id;
    r.Resource.KnockResourceID = id.knock_id;
    r.Resource.Slug = *connectorID;
    r.FoundExisting = made->second;
    return r;
  }

  std::optional<LocalShare> recorded(const std::string& crid) {
    auto registry = local::state::OpenLocalShareRegistry(stateDir_, base::RealClock());
    if (!registry) return std::nullopt;
    auto s = registry->Get(base::Background(), crid);
    if (!s) return std::nullopt;
    return *s;
  }
  static api::Sharing service(const std::string& crid) {
    auto got = accountClient()->Sharing(base::Background(), crid);
    EXPECT_TRUE(got.has_value());
    return got.value_or(api::Sharing{});
  }
  // The CRID the stand-in holds for a Connector ID.
  std::string cridOf(const std::string& connectorID) {
    auto made = standin::FindOrMakeTunnelResource(srv_->backend(), connectorID);
    return made ? made->first.crid : std::string();
  }
  static int count(const std::vector<standin::SeenRequest>& sent, std::string_view method, std::string_view suffix) {
    int n = 0;
    for (const auto& s : sent) n += s.method == method && base::HasSuffix(s.target, suffix) ? 1 : 0;
    return n;
  }

  testsupport::TempDir tmp_{"zarn-publish-local"};
  std::string stateDir_;
  std::shared_ptr<base::net::TCPListener> app_;
  int port_ = 0;
  std::shared_ptr<testing::RecordingDaemon> daemon_ = std::make_shared<testing::RecordingDaemon>();
  testsupport::FakeClock clock_;
  Resolution resolution_ = Resolution::kMatching;
  int serveAfterReads_ = 1;
  bool outFails_ = false;
  NativeRuntimeConfig seenConfig_;
};

// The activation rows, one after another on one Connector: each publish leaves the service and
// the registry at the same serving epoch, and restarts only where an older session could serve.
TEST_F(LocalPublishTest, RepublishAfterStopWipeAndMove) {
  Ran first = zarn({"publish", target(), "--id", "dash", "--name", "Dash"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string crid = cridOf("dash");
  EXPECT_THAT(first.out, HasSubstr(crid));
  EXPECT_EQ(daemon_->ensures, 1);
  EXPECT_EQ(seenConfig_.StateDir, stateDir_);
  EXPECT_EQ(seenConfig_.RefreshMode, "auto");
  EXPECT_TRUE(seenConfig_.EnrollmentCredentialProvider && seenConfig_.RecoveryCredentialProvider);
  std::optional<LocalShare> share = recorded(crid);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->DesiredState, "on");
  EXPECT_EQ(share->ConnectorID, "dash");
  EXPECT_EQ(share->TargetURL, target());
  uint64_t epoch = service(crid).ServingEpoch;
  EXPECT_EQ(share->ServingEpoch, epoch);

  // Already on here and there, at the same target: nothing is restarted.
  Ran again = zarn({"publish", target(), "--id", "dash"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(crid));
  EXPECT_EQ(count(again.sent, "POST", "/sharing/restart"), 0);
  EXPECT_EQ(service(crid).ServingEpoch, epoch);

  // After stop the publish switches sharing on, so a daemon that cannot be ensured switches it
  // off again, at the service and in the registry, and the resource is pointed out.
  ASSERT_EQ(zarn({"stop", crid}).code, 0);
  daemon_->ensureErr = base::NewError("launch agent refused");
  Ran refused = zarn({"publish", target(), "--id", "dash"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("launch agent refused"));
  EXPECT_THAT(refused.err, HasSubstr("Check it with `zarn status " + crid + "` before retrying"));
  EXPECT_EQ(service(crid).DesiredState, "off");
  EXPECT_EQ(recorded(crid)->DesiredState, "off");
  EXPECT_EQ(recorded(crid)->ServingEpoch, service(crid).ServingEpoch);
  daemon_->ensureErr = {};
  ASSERT_EQ(zarn({"publish", target(), "--id", "dash"}).code, 0);
  EXPECT_GT(service(crid).ServingEpoch, epoch);
  epoch = service(crid).ServingEpoch;

  // A wiped state directory while the service is on: a restart onto a fresh epoch.
  std::filesystem::remove_all(stateDir_);
  ASSERT_EQ(::mkdir(stateDir_.c_str(), 0700), 0);
  Ran wiped = zarn({"publish", target(), "--id", "dash"});
  ASSERT_EQ(wiped.code, 0) << wiped.err;
  EXPECT_EQ(count(wiped.sent, "POST", "/sharing/restart"), 1);
  EXPECT_GT(service(crid).ServingEpoch, epoch);
  EXPECT_EQ(recorded(crid)->ServingEpoch, service(crid).ServingEpoch);
  epoch = service(crid).ServingEpoch;

  // The same Connector at another port: a restart, and the new target recorded.
  auto other = listen();
  Ran moved = zarn({"publish", target(listeningPort(other)), "--id", "dash"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(count(moved.sent, "POST", "/sharing/restart"), 1);
  EXPECT_GT(service(crid).ServingEpoch, epoch);
  EXPECT_EQ(recorded(crid)->TargetURL, target(listeningPort(other)));
  EXPECT_EQ(recorded(crid)->ServingEpoch, service(crid).ServingEpoch);
  EXPECT_EQ(cridOf("dash"), crid);
}

// A restart the service definitely refused still owes the switch-off: the share fails closed.
TEST_F(LocalPublishTest, RefusedRestartSwitchesOff) {
  ASSERT_EQ(zarn({"publish", target(), "--id", "refused", "--name", "Refused"}).code, 0);
  const std::string crid = cridOf("refused");
  std::filesystem::remove_all(stateDir_);
  ASSERT_EQ(::mkdir(stateDir_.c_str(), 0700), 0);
  srv_->Faults().Add(fault("POST", "/v1/resources/" + crid + "/sharing/restart", 409));
  Ran r = zarn({"publish", target(), "--id", "refused"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(count(r.sent, "POST", "/sharing/restart"), 1) << r.err;
  EXPECT_EQ(count(r.sent, "PUT", "/sharing"), 1);
  EXPECT_EQ(service(crid).DesiredState, "off");
  EXPECT_FALSE(recorded(crid));
}

// A serving wait that runs out leaves the share on, here and at the service, and points at the
// resource in either format; a failure once the rule link began (here: printing) shows no such
// notice and leaves the share on too.
TEST_F(LocalPublishTest, ServingWaitRunsOut) {
  serveAfterReads_ = 0;
  struct Case {
    std::vector<std::string> extra;
    std::string stream;  // where the notice goes
    std::string notice;
  };
  const std::vector<Case> cases = {
      {{}, "err", "The resource exists. Check it with `zarn status {crid}` before retrying."},
      {{"-o", "json"}, "out", R"("error": "publication_setup_failed")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string connector = base::Sprintf("slow-%d", ++n);
    std::vector<std::string> args = {"publish", target(), "--id", connector};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Ran r = zarn(args);
    const std::string crid = cridOf(connector);
    EXPECT_EQ(r.code, 11) << r.err;
    EXPECT_THAT(r.err, HasSubstr("did not start serving within 30s")) << r.err;
    std::string notice = c.notice;
    notice = base::ReplaceAll(notice, "{crid}", crid);
    EXPECT_THAT(c.stream == "err" ? r.err : r.out, HasSubstr(notice));
    EXPECT_EQ(service(crid).DesiredState, "on");
    ASSERT_TRUE(recorded(crid));
    EXPECT_EQ(recorded(crid)->DesiredState, "on");
  }

  serveAfterReads_ = 1;
  outFails_ = true;
  Ran unprinted = zarn({"publish", target(), "--id", "slow-3"});
  EXPECT_NE(unprinted.code, 0);
  EXPECT_THAT(unprinted.err, Not(HasSubstr("The resource exists")));
  EXPECT_EQ(service(cridOf("slow-3")).DesiredState, "on");
}

// Answers of the device runtime that do not name the resource the service made are refused
// before the registry is written.
TEST_F(LocalPublishTest, ResolvedResourceMustMatchThePublishedOne) {
  struct Case {
    Resolution resolution;
    std::string err;
    bool notice;
  };
  const std::vector<Case> cases = {
      {Resolution::kMismatching,
       "the resource created for this app does not match the Connector resource; check your published resources "
       "with `zarn list` before retrying",
       true},
      {Resolution::kWithoutPublish, "the resource was resolved before its privacy was stated; nothing was published",
       false},
  };
  for (const Case& c : cases) {
    resolution_ = c.resolution;
    Ran r = zarn({"publish", target(), "--id", "mismatch"});
    EXPECT_EQ(r.code, 10);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.err.find("The resource exists") != std::string::npos, c.notice) << r.err;
    EXPECT_EQ(count(r.sent, "PUT", "/sharing"), 0);
    auto shares = local::state::ReadLocalSharesIfPresent(base::Background(), stateDir_);
    ASSERT_TRUE(shares.has_value());
    EXPECT_TRUE(shares->first.empty());
  }
}

// An interrupt while the service holds the answer to the create request says that the resource
// may exist, not that nothing was published.
TEST_F(LocalPublishTest, InterruptAfterTheCreateRequestWasSentSaysTheResourceMayExist) {
  standin::Fault held = fault("POST", "/v1/resources", 200);
  held.apply_first = true;
  held.stall = base::kSecond * 60;
  srv_->Faults().Add(held);
  const size_t before = srv_->Seen().size();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> ended{false};
  std::thread interrupter([&, cancel = cancel] {
    auto sent = [&] {
      const std::vector<standin::SeenRequest> all = srv_->Seen();
      for (size_t i = before; i < all.size(); ++i) {
        if (all[i].method == "POST" && all[i].target == "/v1/resources") return true;
      }
      return false;
    };
    while (!ended.load() && !sent()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  Ran r = zarn({"publish", target(), "--id", "int-sent"}, nullptr, 2, ctx);
  ended = true;
  interrupter.join();
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("\ninterrupted; the publish request was sent, so the resource may exist; "
                                         "`zarn list` shows it if it does\n"));
}

// One run keeps one Connector identity across the runtime's credential requests.
TEST_F(LocalPublishTest, EnrollmentIdentity) {
  localEnrollment e;
  e.target = classifyPublishTarget(target()).value();
  auto key = e.enrollmentAttemptKey(" agent-1 ", "local-abc");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(e.enrollmentAttemptKey("agent-1", "local-abc").value_or(""), *key);
  EXPECT_EQ(e.enrollmentAttemptKey("agent-1", "local-xyz").error().Message(),
            "local Connector identity changed during one enrollment attempt");

  auto derived = e.connectorID("agent-1");
  ASSERT_TRUE(derived.has_value());
  EXPECT_TRUE(base::HasPrefix(*derived, "local-"));
  e.requestedID = "dash";
  EXPECT_EQ(e.connectorID("agent-1").value_or(""), "dash");

  // The runtime asks twice for one enrolment: the same idempotency key both times; a claim for
  // another Connector then stops the run.
  std::vector<std::string> keys;
  Ran r = zarn({"publish", target(), "--id", "enrolled"}, [](globalOpts& o) {
    auto inner = o.resolveLocalResource;
    o.resolveLocalResource = [inner](const base::Context& ctx, const NativeRuntimeConfig& config,
                                     localPublishCallback publish) -> base::Result<ResolvedLocalResource> {
      sdk::zarn::AgentEnrollmentCredentialRequest req{.AgentID = "agent-1"};
      for (int i = 0; i < 2; ++i) {
        auto credential = config.EnrollmentCredentialProvider(ctx, req);
        if (!credential) return std::unexpected(credential.error());
      }
      return inner(ctx, config, publish);
    };
  });
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& s : r.sent) {
    if (s.method == "POST" && s.target == "/v1/api-keys") {
      keys.push_back(s.Header("Idempotency-Key"));
    }
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_FALSE(keys[0].empty());
}

// A publish that could not hand its share to a daemon is refused before the service is asked for
// anything: the background job's supervisor that cannot run, or another daemon that holds the
// state directory of a foreground run.
TEST_F(LocalPublishTest, RefusedBeforeAnythingIsCreatedWhenNoDaemonCouldTakeTheShare) {
  daemon_->supervisorErr = base::Errorf("%w: Failed to connect to bus", connector::service::ErrNoSystemdUserManager);
  Ran noManager = zarn({"publish", target(), "--id", "nomgr", "--name", "No manager"});
  EXPECT_EQ(noManager.code, 3) << noManager.err;
  EXPECT_THAT(noManager.err, HasSubstr("can't reach a systemd user manager"));
  EXPECT_EQ(noManager.sent.size(), 0u);
  EXPECT_EQ(daemon_->ensures, 0);
  daemon_->supervisorErr = {};

  base::Result<local::state::ReleaseLease> held =
      local::state::AcquireDaemonLeaseWithin(base::Background(), stateDir_, base::kSecond, base::RealClock());
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  Ran beside = zarn({"publish", target(), "--id", "beside", "--name", "Beside", "--foreground"},
                    [](globalOpts& o) {
                      o.runForegroundDaemon = [](const base::Context&, globalOpts&, const std::string&,
                                                 const std::string&) { return base::NewError("must not start"); };
                    });
  ASSERT_FALSE((*held)());
  EXPECT_EQ(beside.code, 7) << beside.err;
  EXPECT_THAT(beside.err, HasSubstr("Zarn share daemon is already running"));
  EXPECT_THAT(beside.err, HasSubstr("publish without --foreground"));
  EXPECT_EQ(beside.sent.size(), 0u);
}

TEST(LocalPublishCancellation, WithoutExpectedDaemonCancellation) {
  const base::Error canceled(base::ErrCanceled);
  const base::Error other = base::NewError("lease lost");
  struct Case {
    std::string name;
    base::Error in;
    std::string want;  // "" for none
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"the cancellation", canceled, ""},
      {"another error", other, "lease lost"},
      {"wrapped cancellation", base::Errorf("stop share manager: %w", canceled), ""},
      {"wrapped other", base::Errorf("stop share manager: %w", other), "stop share manager: lease lost"},
      {"joined", base::Join({base::Errorf("runner: %w", canceled), other}), "lease lost"},
      {"joined, all cancelled", base::Join({canceled, base::Errorf("x: %w", canceled)}), ""},
      {"wrapped join", base::Errorf("daemon: %w", base::Join({canceled, other})), "lease lost"},
  };
  for (const Case& c : cases) {
    base::Error got = withoutExpectedDaemonCancellation(c.in);
    EXPECT_EQ(got.Message(), c.want) << c.name;
  }
}

// --foreground: the daemon runs in this process, and sharing is switched off whenever it ends.
class ForegroundPublishTest : public LocalPublishTest {
 protected:
  static std::string socketPath(const globalOpts& o, const std::string& dir) {
    auto p = local::daemon::resolveSocketPath(dir, o.lookupEnv, false);
    EXPECT_TRUE(p.has_value());
    return p.value_or("");
  }
};

TEST_F(ForegroundPublishTest, DaemonExitingBeforeReadinessSwitchesOff) {
  Ran r = zarn({"publish", target(), "--id", "fg-exit", "--foreground"}, [](globalOpts& o) {
    o.runForegroundDaemon = [](const base::Context&, globalOpts&, const std::string&, const std::string&) {
      return base::Error();
    };
  });
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("foreground Zarn daemon exited before becoming ready"));
  const std::string crid = cridOf("fg-exit");
  EXPECT_EQ(service(crid).DesiredState, "off");
  EXPECT_EQ(recorded(crid)->DesiredState, "off");
  EXPECT_EQ(daemon_->ensures, 0);
}

TEST_F(ForegroundPublishTest, InterruptAfterServingSwitchesOff) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> served{false};
  std::thread interrupter([&] {
    // Interrupts once the serving read was answered (the activation read is the first).
    while (!served) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Ran r = zarn(
      {"publish", target(), "--id", "fg-int", "--foreground"},
      [&](globalOpts& o) {
        o.runForegroundDaemon = [&](const base::Context& dctx, globalOpts& opts, const std::string& dir,
                                    const std::string&) {
          local::daemon::testing::StubDaemon stub(dir, socketPath(opts, dir));
          while (!dctx.Done().WaitFor(base::kMillisecond * 5)) {
            if (count(seen(), "GET", "/sharing") >= 2) served = true;
          }
          return stub.Stop();
        };
      },
      2, ctx);
  served = true;
  interrupter.join();
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string crid = cridOf("fg-int");
  EXPECT_THAT(r.out, HasSubstr(crid));
  EXPECT_EQ(service(crid).DesiredState, "off");
  EXPECT_EQ(recorded(crid)->DesiredState, "off");
}

TEST_F(ForegroundPublishTest, DaemonThatDoesNotStop) {
  serveAfterReads_ = 0;
  // The daemon outlives the command: it keeps what it needs itself.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  Ran r = zarn(
      {"publish", target(), "--id", "fg-stuck", "--foreground"},
      [&](globalOpts& o) {
        o.sharingWaitLimit = base::kSecond;
        o.runForegroundDaemon = [release, stopped](const base::Context&, globalOpts& opts, const std::string& dir,
                                                   const std::string&) {
          auto go = release;
          auto done = stopped;
          base::Error err;
          {
            local::daemon::testing::StubDaemon stub(dir, socketPath(opts, dir));
            while (!*go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            err = stub.Stop();
          }
          *done = true;
          return err;
        };
      },
      1);
  *release = true;
  while (!*stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r.code, 11);
  EXPECT_THAT(r.err, HasSubstr("foreground Zarn daemon did not stop within 10 seconds"));
  EXPECT_EQ(service(cridOf("fg-stuck")).DesiredState, "off");
}

}  // namespace
}  // namespace cli::cmd
