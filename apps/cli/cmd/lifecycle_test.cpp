// start, stop, restart and delete against the stand-in, with a recording share daemon controller,
// a temporary state directory and the readiness wait on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "apps/cli/api/service_error.h"
#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/cmd/sharing_fixture_testing.h"
#include "apps/cli/connector/state/access_rules.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "standin/managed_resources.h"
#include "standin/tunnel_resources.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {
namespace {

using local::state::LocalShare;
using ::testing::HasSubstr;
using ::testing::Not;

using recordingDaemon = testing::RecordingDaemon;

// Every test gets its own state directory, listening port, recording daemon and fake clock, while
// srv_ is static and shared, so a test adds its own resources to it. The usual path is tunnel()
// for the service side, record() for the local side, zarn() to run one command, then service() and
// recorded() to compare what both sides hold afterwards.
class LifecycleTest : public api::testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    stateDir_ = tmp_.path() + "/state";
    ASSERT_EQ(::mkdir(stateDir_.c_str(), 0700), 0);
    // Port 0 lets the system pick a free port. app_ keeps the listener open for the whole test,
    // because a restart is refused when nothing accepts TCP connections at the share's target.
    auto app = base::net::ListenTCP("tcp", "127.0.0.1:0");
    ASSERT_TRUE(app.has_value());
    app_ = *app;
    port_ = dynamic_cast<const base::net::TCPAddr&>(app_->Addr()).AddrPort().Port();
  }
  static standin::TunnelIdentity tunnel(bool on) {
    static int made = 0;
    auto id = standin::AddTunnelResource(srv_->backend(), base::Sprintf("life-%d", ++made), on);
    EXPECT_TRUE(id.has_value());
    // ASSERT macros need a void function, so a failure here is recorded by EXPECT and the caller
    // goes on with an empty identity.
    return id.value_or(standin::TunnelIdentity{});
  }
  // A local share of the tunnel resource at the listening app, recorded in the registry.
  LocalShare record(const standin::TunnelIdentity& id, std::string desired, uint64_t epoch,
                    std::string connectorID = "") {
    // An empty connectorID is replaced by app-1, app-2 and so on. shares_ belongs to the fixture
    // object, so the numbers start again in each test.
    LocalShare s = testing::localShareOf(id, connectorID.empty() ? base::Sprintf("app-%d", ++shares_) : connectorID,
                                         port_, std::move(desired), epoch);
    testing::recordShare(stateDir_, s);
    return s;
  }
  LocalShare recorded(const std::string& crid) {
    // Opens a registry of its own on stateDir_, so the answer is what the command left in the
    // directory and not something the command still held in memory.
    auto registry = local::state::OpenLocalShareRegistry(stateDir_, base::RealClock());
    auto s = registry->Get(base::Background(), crid);
    EXPECT_TRUE(s.has_value());
    return s.value_or(LocalShare{});
  }
  // A DELETE answered 503 "revocation_pending" with this Retry-After.
  static standin::Fault pendingRevocation(const std::string& crid, const std::string& retryAfter) {
    standin::Fault f = fault("DELETE", "/v1/resources/" + crid, 503);
    // The code in this body is what makes delete wait and try again. A plain 503 from fault() is
    // not retried, as DeleteForgetsWhatThisMachineKept shows with its single DELETE.
    f.body = R"({"error":{"code":"revocation_pending","title":"Service Unavailable","detail":"closing"}})";
    f.headers = {{"Content-Type", "application/problem+json"}, {"Retry-After", retryAfter}};
    return f;
  }
  static int count(const std::vector<standin::SeenRequest>& sent, std::string_view method) {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const auto& q) { return q.method == method; }));
  }
  static api::Sharing service(const std::string& crid) {
    auto got = accountClient()->Sharing(base::Background(), crid);
    EXPECT_TRUE(got.has_value());
    return got.value_or(api::Sharing{});
  }

  struct Ran {
    int code;
    std::string out, err;
    std::vector<standin::SeenRequest> sent;
  };
  // Runs one command line in-process through the harness, with its service client, state
  // directory, daemon controller and clock replaced by the fixture's. input is what the command
  // reads from standard input, and terminal decides whether input and error output count as a
  // terminal.
  Ran zarn(std::vector<std::string> args, std::string input = "", bool terminal = false,
           std::function<void(globalOpts&)> setup = nullptr) {
    // seen() below returns the requests made since this mark, so setup traffic and earlier runs do
    // not count.
    markSeen();
    Harness h;
    h.env.Set("ZARN_ENDPOINT", srv_->BaseURL());
    h.in.str(input);
    h.inTTY = h.errTTY = terminal;
    h.extra.push_back([this, setup](globalOpts& o) {
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::shared_ptr<ServiceClient>(accountClient());
      };
      o.resolveShareStateDir = [this](const std::string&) -> base::Result<std::string> { return stateDir_; };
      // An empty base::Error means success, so the supervision check passes whatever machine runs
      // the tests.
      o.neighbours.RequireRuntimeSupervision = [](const std::string&, const std::string&) { return base::Error(); };
      // daemon_ is read when the hook is called, so a test may put in a fresh recorder or set
      // ensureErr between two runs.
      o.newShareDaemon = [this](const std::string&, const std::string&)
          -> base::Result<std::shared_ptr<shareDaemonController>> { return daemon_; };
      o.backgroundShareGOOS = "linux";
      o.clock = &clock_;
      // Runs last, so a test's own setup can override any of the hooks set above.
      if (setup) setup(o);
    });
    Ran r;
    {
      // The driver lives exactly as long as the command. It advances clock_ once drivenSleepers_
      // sleepers wait on it, so waits pass without real time; its steps must be copied out before
      // the block ends. They are appended to slept_, so a test that looks at one run clears slept_
      // first.
      testing::ClockDriver driver(clock_, drivenSleepers_);
      r.code = h.exec(std::move(args), ctx_);
      for (base::Duration d : driver.steps()) slept_.push_back(d);
    }
    r.out = h.out.str();
    r.err = h.err.str();
    r.sent = seen();
    return r;
  }

  testsupport::TempDir tmp_{"zarn-lifecycle"};
  std::string stateDir_;
  std::shared_ptr<base::net::TCPListener> app_;
  int port_ = 0;
  int shares_ = 0;
  std::shared_ptr<recordingDaemon> daemon_ = std::make_shared<recordingDaemon>();
  testsupport::FakeClock clock_;
  // The sleepers on clock_ that the driver waits for before it advances the clock (a wait's limit
  // and its poll), and the steps it took.
  size_t drivenSleepers_ = 2;
  std::vector<base::Duration> slept_;
  // The context passed to the command. A test that wants to cancel a run replaces it before
  // calling zarn().
  base::Context ctx_ = base::Background();
};

// Each row gives the state on both sides before the command and checks that the service and the
// registry agree on the epoch afterwards. The epoch rises when sharing is switched on or
// restarted: a start with both sides on stays at 1, a start from off goes from 0 to 1, and a
// restart goes from 1 to 2.
TEST_F(LifecycleTest, StateTable) {
  struct Case {
    std::string name;
    bool serviceOn;
    std::string localDesired;
    std::vector<std::string> args;  // the CRID is appended
    uint64_t wantEpoch;
    // start and restart ask the daemon once to ensure the share, while stop only makes it reload.
    // A swap of the two calls would show here.
    int wantEnsures, wantReloads;
  };
  const std::vector<Case> cases = {
      {"start, already on", true, "on", {"start"}, 1, 1, 0},
      {"start, service off", false, "off", {"start"}, 1, 1, 0},
      {"start, local off and service on", true, "off", {"start"}, 2, 1, 0},
      {"restart", true, "on", {"restart"}, 2, 1, 0},
      {"stop", true, "on", {"stop"}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so the ensure and reload counts start from zero.
    daemon_ = std::make_shared<recordingDaemon>();
    const standin::TunnelIdentity id = tunnel(c.serviceOn);
    // The recorded epoch has to match the service's starting point: 1 for a resource created on, 0
    // for one created off.
    record(id, c.localDesired, c.serviceOn ? 1 : 0);
    ASSERT_TRUE(standin::ScriptSharing(srv_->backend().store, id.crid, {.serve_after_reads = 1}));
    std::vector<std::string> args = c.args;
    args.push_back(id.crid);
    Ran r = zarn(args);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    const LocalShare after = recorded(id.crid);
    EXPECT_EQ(after.ServingEpoch, c.wantEpoch) << c.name;
    EXPECT_EQ(after.DesiredState, c.args[0] == "stop" ? "off" : "on") << c.name;
    EXPECT_EQ(service(id.crid).ServingEpoch, c.wantEpoch) << c.name;
    EXPECT_EQ(daemon_->ensures, c.wantEnsures) << c.name;
    EXPECT_EQ(daemon_->reloads, c.wantReloads) << c.name;
    EXPECT_THAT(r.out, HasSubstr(base::Sprintf("Serving epoch:  %d\n", c.wantEpoch))) << c.name << "\n" << r.out;
  }

  // restart --target moves the share to another loopback origin at the new epoch.
  auto other = base::net::ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(other.has_value());
  const int otherPort = dynamic_cast<const base::net::TCPAddr&>((*other)->Addr()).AddrPort().Port();
  const standin::TunnelIdentity id = tunnel(true);
  record(id, "on", 1);
  ASSERT_TRUE(standin::ScriptSharing(srv_->backend().store, id.crid, {.serve_after_reads = 1}));
  Ran moved = zarn({"restart", id.crid, "--target", base::Sprintf("http://localhost:%d", otherPort)});
  ASSERT_EQ(moved.code, 0) << moved.err;
  const LocalShare after = recorded(id.crid);
  EXPECT_EQ(after.TargetURL, base::Sprintf("http://127.0.0.1:%d", otherPort));
  EXPECT_EQ(after.ServingEpoch, 2u);
}

// Each of these must be turned down from local knowledge alone, so the request list stays empty
// and the daemon is not asked for anything. Exit code 2 stands for a wrongly used argument, 1 for
// a local state that does not allow the command.
TEST_F(LifecycleTest, RefusalsBeforeAnyRequest) {
  const standin::TunnelIdentity id = tunnel(true);
  // The Connector ID "dash" is recorded so that the command can find the share behind it and name
  // the right CRID in its message.
  record(id, "on", 1, "dash");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"start", "dash"}, 2, "start accepts a CRID or resource ID, not a Connector ID; use CRID " + id.crid},
      {{"restart", "dash"}, 2, "restart accepts a CRID or resource ID, not a Connector ID; use CRID " + id.crid},
      {{"stop", "dash"}, 2, "stop accepts a CRID or resource ID, not a Connector ID; use CRID " + id.crid},
      {{"start", "nosuch"}, 1, "no local share is registered for nosuch"},
      {{"restart", id.crid, "--target", "https://example.com"}, 2,
       "invalid target URL: a local share requires a loopback HTTP or platform-specific private origin"},
      {{"restart", id.crid, "--target", "http://127.0.0.1:1"}, 1, "local app is not accepting TCP connections"},
  };
  for (const Case& c : cases) {
    Ran r = zarn(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_TRUE(r.sent.empty()) << c.args[0];
  }
  EXPECT_EQ(daemon_->ensures, 0);
}

// Calls restartSharingReconciled directly to pin down how it treats a failed POST. The prior state
// handed in is the yardstick: after a 503 the service is read again, and the result counts as a
// restart only if its epoch is greater than the prior one.
TEST_F(LifecycleTest, RestartReconciliation) {
  const standin::TunnelIdentity id = tunnel(true);
  const api::Sharing before = service(id.crid);
  auto client = accountClient();
  const std::string path = "/v1/resources/" + id.crid + "/sharing/restart";

  base::Result<api::Sharing> ok = restartSharingReconciled(base::Background(), *client, id.crid, before);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->ServingEpoch, 2u);

  // 409: returned at once, nothing read back.
  srv_->Faults().Add(fault("POST", path, 409));
  markSeen();
  // From here the prior state is *ok, at epoch 2, which is also where the service stands.
  base::Result<api::Sharing> conflict = restartSharingReconciled(base::Background(), *client, id.crid, *ok);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(seen().size(), 1u);

  // 503 without an advance: read back, and the message says it did not advance.
  srv_->Faults().Add(fault("POST", path, 503));
  base::Result<api::Sharing> stuck = restartSharingReconciled(base::Background(), *client, id.crid, *ok);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_THAT(stuck.error().Message(),
              HasSubstr("Zarn sharing restart result is ambiguous and authoritative state did not advance: "));
  EXPECT_THAT(stuck.error().Message(), HasSubstr("resulting serving epoch 2 did not advance beyond 2"));

  // An answer lost after the epoch advanced (the service is past before): the read-back is accepted.
  srv_->Faults().Add(fault("POST", path, 503));
  // The same 503 as before, but measured against before at epoch 1. The read-back gives 2, which
  // is past 1, so it is accepted although this POST itself failed.
  base::Result<api::Sharing> lost = restartSharingReconciled(base::Background(), *client, id.crid, before);
  ASSERT_TRUE(lost.has_value()) << lost.error().Message();
  EXPECT_EQ(lost->ServingEpoch, 2u);

  // The prior state comes first and the resulting state second; each missing one has its own
  // message.
  EXPECT_EQ(validateRestartAdvance(nullptr, &before).Message(), "prior sharing state is empty");
  EXPECT_EQ(validateRestartAdvance(&before, nullptr).Message(), "resulting sharing state is empty");
}

// A restart that fails does not leave the share running as it was: both the service and the
// registry end up off, even though both were on before the command.
TEST_F(LifecycleTest, FailedRestartIsSwitchedOffAgain) {
  const standin::TunnelIdentity id = tunnel(true);
  record(id, "on", 1);
  srv_->Faults().Add(fault("POST", "/v1/resources/" + id.crid + "/sharing/restart", 409));
  Ran r = zarn({"restart", id.crid});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(service(id.crid).DesiredState, "off");
  EXPECT_EQ(recorded(id.crid).DesiredState, "off");
  EXPECT_EQ(daemon_->ensures, 0);

  // A daemon that cannot take the change: switched off and recorded off at the new epoch.
  const standin::TunnelIdentity other = tunnel(true);
  record(other, "on", 1);
  // The service has already moved from epoch 1 to 2 when the daemon refuses, so there is something
  // to undo. Switching off does not raise the epoch again, hence the 2 expected in the registry.
  daemon_->ensureErr = base::NewError("launchd refused the job");
  Ran refused = zarn({"restart", other.crid});
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.err, HasSubstr("launchd refused the job"));
  EXPECT_EQ(service(other.crid).DesiredState, "off");
  const LocalShare after = recorded(other.crid);
  EXPECT_EQ(after.DesiredState, "off");
  EXPECT_EQ(after.ServingEpoch, 2u);
}

// Runs the ambiguous 503 through the whole command. The epoch stays where it was, so the restart
// counts as failed and the share is switched off on both sides.
TEST_F(LifecycleTest, RestartThatDidNotAdvanceIsSwitchedOff) {
  const standin::TunnelIdentity id = tunnel(true);
  record(id, "on", 1);
  srv_->Faults().Add(fault("POST", "/v1/resources/" + id.crid + "/sharing/restart", 503));
  Ran r = zarn({"restart", id.crid});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(service(id.crid).DesiredState, "off");
  EXPECT_EQ(recorded(id.crid).DesiredState, "off");
  bool readBack = false;
  // The restart POST ends in /sharing/restart, so a GET ending in /sharing can only be a read of
  // the state. The later service() call is not in r.sent.
  for (const standin::SeenRequest& q : r.sent) readBack |= q.method == "GET" && base::HasSuffix(q.target, "/sharing");
  EXPECT_TRUE(readBack);
}

TEST_F(LifecycleTest, CompensationNeedsATrustedShareAndAnOffAnswer) {
  const standin::TunnelIdentity id = tunnel(true);
  auto client = accountClient();
  globalOpts defaults;
  defaults.applyDefaults();
  auto registry = defaults.openShareRegistry(stateDir_);
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  localShareRegistry& reg = **registry;

  // With compensation requested but no local share to go by, nothing is sent; the cause and the
  // reason are joined with a newline. With the flag false, the next call returns the cause
  // unchanged. The service is still on after both.
  base::Error none = compensateShareChange(base::NewError("ensure failed"), true, *client, reg, nullptr);
  EXPECT_EQ(none.Message(), "ensure failed\ncannot compensate Zarn sharing change without a trusted local share");
  EXPECT_EQ(compensateShareChange(base::NewError("kept"), false, *client, reg, nullptr).Message(), "kept");
  EXPECT_EQ(service(id.crid).DesiredState, "on");

  const api::Sharing on = service(id.crid);
  // The answer has to say "off" before it is recorded, so an "on" answer is rejected by its
  // desired state.
  EXPECT_EQ(persistCompensatingOff(base::Background(), reg, id.resource_id, id.crid, on, true).Message(),
            "compensating Zarn sharing response was rejected: desired_state is \"on\", want \"off\"");
  api::Sharing off = on;
  off.DesiredState = "off";
  // No share was recorded for this resource. The last argument decides whether that is accepted:
  // true gives success, false gives ErrNotExist.
  EXPECT_FALSE(persistCompensatingOff(base::Background(), reg, id.resource_id, id.crid, off, true));
  EXPECT_TRUE(base::Is(persistCompensatingOff(base::Background(), reg, id.resource_id, id.crid, off, false),
                       base::ErrNotExist));
  api::Sharing other = off;
  other.CRID = tunnel(true).crid;
  // A wrong CRID is still an error with the last argument true, so accepting a missing share does
  // not skip the identity check.
  EXPECT_TRUE(base::Is(persistCompensatingOff(base::Background(), reg, id.resource_id, id.crid, other, true),
                       ErrLocalSharingIdentity));
}

// The service side is stopped first in importance: the command exits with 0 and only warns about
// the registry. The daemon is still reloaded, because a local session could be running that the
// command cannot see.
TEST_F(LifecycleTest, StopWithAnUnreadableRegistryStillReloadsTheDaemon) {
  const standin::TunnelIdentity id = tunnel(true);
  Ran r = zarn({"stop", id.crid}, "", false, [](globalOpts& o) {
    o.readLocalShares = [](const base::Context&, const std::string&) -> base::Result<globalOpts::LocalSharesRead> {
      return std::unexpected(base::NewError("local share registry is unreadable"));
    };
  });
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(service(id.crid).DesiredState, "off");
  EXPECT_EQ(daemon_->reloads, 1);
  EXPECT_THAT(r.err, HasSubstr("The resource is stopped, but local sharing cleanup did not finish. A local session can "
                               "remain until the daemon next reconciles: local share registry is unreadable"));
}

// Here the registry can be read and simply has no entry, so unlike in the test above there is
// nothing to reload. A url resource has no local Connector to stop; it is refused with exit code 8
// and a pointer to delete.
TEST_F(LifecycleTest, StopWithoutALocalShare) {
  const standin::TunnelIdentity id = tunnel(true);
  Ran r = zarn({"stop", id.crid});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Desired:"));
  EXPECT_EQ(service(id.crid).DesiredState, "off");
  EXPECT_EQ(daemon_->reloads, 0);

  auto url = standin::AddManagedResource(srv_->backend(), standin::ManagedSpec{.target_url = "https://stop.example.test/"});
  ASSERT_TRUE(url.has_value());
  Ran remote = zarn({"stop", url->crid});
  EXPECT_EQ(remote.code, 8);
  EXPECT_THAT(remote.err, HasSubstr("stop applies only to a local Zarn Connector; use `zarn delete " + url->crid +
                                    " --yes` to revoke this url resource"));
}

TEST_F(LifecycleTest, DeleteConfirmsOnATerminal) {
  auto url = standin::AddManagedResource(srv_->backend(), standin::ManagedSpec{.target_url = "https://del.example.test/"});
  ASSERT_TRUE(url.has_value());
  // Only a full yes counts: a bare newline, the end of input and "yess" all cancel. Canceling
  // exits with 0, and no request has gone out before the answer.
  for (const std::string no : {"n\n", "\n", "", "yess\n"}) {
    Ran r = zarn({"delete", url->crid}, no, true);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Delete " + url->crid + "? This cannot be undone. [y/N] "));
    EXPECT_THAT(r.err, HasSubstr("Canceled — nothing was deleted."));
    EXPECT_TRUE(r.sent.empty());
  }
  Ran script = zarn({"delete", url->crid});
  EXPECT_EQ(script.code, 2);
  EXPECT_THAT(script.err, HasSubstr("confirmation required: re-run with --yes (interactive confirmation needs a terminal)"));
  EXPECT_TRUE(script.sent.empty());

  // The answer is trimmed and compared without regard to case. The confirmed command sends the
  // DELETE alone, with no lookup before it.
  Ran yes = zarn({"delete", url->crid}, "  YES \n", true);
  ASSERT_EQ(yes.code, 0) << yes.err;
  ASSERT_EQ(yes.sent.size(), 1u);
  EXPECT_EQ(yes.sent[0].method, "DELETE");

  // Deleting twice is a success, so a script can repeat the command.
  Ran again = zarn({"delete", url->crid, "--yes"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("It was already deleted; nothing left to do."));

  Ran typo = zarn({"delete", "not-a-crid", "--yes"});
  EXPECT_NE(typo.code, 0);
  EXPECT_TRUE(typo.sent.empty());
}

// A Retry-After from 1 to 35 seconds is waited out and the DELETE sent again; 0 and 36 lie just
// outside and end in failure at once. With -q the wait still happens, but its note is left out.
TEST_F(LifecycleTest, DeleteRidesOutAPendingRevocation) {
  struct Case {
    std::string retryAfter;
    bool retried;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"1", true, {}}, {"35", true, {}}, {"35", true, {"-q"}}, {"36", false, {}}, {"0", false, {}},
  };
  for (const Case& c : cases) {
    auto url = standin::AddManagedResource(srv_->backend(), standin::ManagedSpec{.target_url = "https://pend.example.test/"});
    ASSERT_TRUE(url.has_value());
    srv_->Faults().Add(pendingRevocation(url->crid, c.retryAfter));
    slept_.clear();
    // This wait puts a single sleeper on the clock. With the default of 2 the driver would hold
    // out for a second one and never advance.
    drivenSleepers_ = 1;
    std::vector<std::string> args = {"delete", url->crid, "--yes"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Ran r = zarn(args);
    const bool noted = r.err.find("Revocation is saved. Waiting " + c.retryAfter + " seconds") != std::string::npos;
    EXPECT_EQ(noted, c.retried && c.extra.empty()) << c.retryAfter << ": " << r.err;
    if (c.retried) {
      EXPECT_EQ(r.code, 0) << c.retryAfter << ": " << r.err;
      ASSERT_FALSE(slept_.empty());
      // The last step of the clock is the announced delay itself: a Retry-After of 35 must give a
      // step of 35 seconds.
      EXPECT_EQ(slept_.back(), base::kSecond * std::stoi(c.retryAfter));
    } else {
      EXPECT_NE(r.code, 0) << c.retryAfter;
    }
    srv_->Faults().Clear();
  }
}

// record() is not called, so the state directory holds no registry. That counts as nothing to
// clean up: no warning and no reload.
TEST_F(LifecycleTest, DeleteWithoutARegistryAsksNoDaemon) {
  const standin::TunnelIdentity id = tunnel(true);
  Ran r = zarn({"delete", id.crid, "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("cleanup did not finish")));
  EXPECT_EQ(daemon_->reloads, 0);
}

// The resource is gone once the service has answered, so trouble with the local cleanup is a
// warning and the exit code stays 0.
TEST_F(LifecycleTest, DeleteCleansUpTheLocalShare) {
  const standin::TunnelIdentity id = tunnel(true);
  record(id, "on", 1);
  Ran r = zarn({"delete", id.crid, "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Recorded without a connector resource journal: the warning names it.
  EXPECT_THAT(r.err, HasSubstr("retire deleted local Connector binding: durable Connector resource state is missing"));
}

// The wait for a pending revocation sleeps on the command's clock and ends with the command: the
// command's cancellation, joined with the pending answer, and no second DELETE.
TEST_F(LifecycleTest, DeleteCanceledDuringTheRevocationWait) {
  auto cancelOnWait = [this](base::CancelFunc cancel) {
    return std::thread([this, cancel] {
      // Waits until one sleeper is on the clock, so the cancellation lands inside the wait and not
      // before the DELETE was answered.
      if (clock_.BlockUntil(1)) cancel();
    });
  };
  const standin::TunnelIdentity id = tunnel(true);
  srv_->Faults().Add(pendingRevocation(id.crid, "30"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  std::thread canceler = cancelOnWait(cancel);
  // drivenSleepers_ is still 2 and the wait has one sleeper, so the driver does not advance the
  // clock and the 30 seconds cannot run out before the cancellation.
  Ran r = zarn({"delete", id.crid, "--yes"});
  canceler.join();
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Revocation is saved. Waiting 30 seconds"));
  EXPECT_EQ(count(r.sent, "DELETE"), 1);

  const standin::TunnelIdentity other = tunnel(true);
  srv_->Faults().Add(pendingRevocation(other.crid, "30"));
  auto client = accountClient();
  // Sends the first DELETE by hand to obtain the pending error that confirmPendingDelete takes as
  // its starting point. No driver runs on the clock in this half, so only the cancellation can end
  // the wait.
  base::Result<api::DeleteResult> pending = client->Delete(base::Background(), other.crid);
  ASSERT_FALSE(pending.has_value());
  globalOpts opts;
  opts.applyDefaults();
  opts.quiet = true;
  opts.clock = &clock_;
  auto [waitCtx, stop] = base::WithCancel(base::Background());
  canceler = cancelOnWait(stop);
  base::Result<api::DeleteResult> again = confirmPendingDelete(waitCtx, opts, *client, other.crid, pending.error());
  canceler.join();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrCanceled));
  // The returned error must answer to both checks: a caller can see that the command was canceled
  // and also that the revocation is still pending.
  EXPECT_NE(pendingRevocationError(again.error()), nullptr) << again.error().Message();
}

// Whatever way the resource ended up gone, what this machine kept for it goes too: the CRID's
// saved link limits and, once the service has committed the revocation, its local share.
TEST_F(LifecycleTest, DeleteForgetsWhatThisMachineKept) {
  struct Case {
    std::string name;
    bool goneBefore;   // deleted through the client first
    bool committed5xx; // the DELETE is applied and then answered 503
    bool shared;       // a local share is recorded (without a Connector resource journal)
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"deleted", false, false, false, 0, ""},
      {"already gone", true, false, false, 0, "It was already deleted; nothing left to do."},
      {"committed, answered 503", false, true, false, 11, "HTTP 503"},
      {"committed, answered 503, cleanup fails", false, true, true, 11,
       "Revocation is committed, but local sharing cleanup did not finish: retire deleted local Connector binding: "
       "durable Connector resource state is missing"},
  };
  // Works on the same directory as the command, so Get below sees what the command removed.
  const local::state::ShareRuleStore rules(stateDir_, base::RealClock());
  for (const Case& c : cases) {
    const standin::TunnelIdentity id = tunnel(true);
    if (c.shared) record(id, "on", 1);
    ASSERT_FALSE(rules.Set(base::Background(), id.crid, accessrules::LinkLimits{.ExpiresIn = "1h"})) << c.name;
    if (c.goneBefore) ASSERT_TRUE(accountClient()->Delete(base::Background(), id.crid).has_value()) << c.name;
    if (c.committed5xx) {
      standin::Fault f = fault("DELETE", "/v1/resources/" + id.crid, 503);
      f.apply_first = true;
      srv_->Faults().Add(f);
    }
    Ran r = zarn({"delete", id.crid, "--yes"});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    // Holds for the resource that was already gone too: the client's own delete came before the
    // mark in zarn(), and the command still sends its DELETE to find out.
    EXPECT_EQ(count(r.sent, "DELETE"), 1) << c.name;
    auto saved = rules.Get(base::Background(), id.crid);
    ASSERT_TRUE(saved.has_value()) << c.name;
    // saved is a result around an optional: the line above checks that the read worked, this one
    // that nothing was found.
    EXPECT_FALSE(saved->has_value()) << c.name << ": the link limits are still saved";
    srv_->Faults().Clear();
  }
}

// A stop answer that names another resource than the local share is not applied to it.
TEST_F(LifecycleTest, StopAppliesNoAnswerForAnotherResource) {
  const standin::TunnelIdentity id = tunnel(true);
  const standin::TunnelIdentity other = tunnel(true);
  record(id, "on", 1);
  standin::Fault f = fault("PUT", "/v1/resources/" + id.crid + "/sharing", 200);
  // Puts the identity of another existing resource into an otherwise successful answer, so only
  // the comparison of identities can catch it.
  f.data_patch = base::Sprintf(R"({"resource_id":"%s","crid":"%s"})", other.resource_id, other.crid);
  srv_->Faults().Add(f);
  Ran r = zarn({"stop", id.crid});
  EXPECT_NE(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("sharing response identity does not match requested resource"));
  EXPECT_EQ(recorded(id.crid).DesiredState, "on");
  EXPECT_EQ(daemon_->reloads, 0);
}

}  // namespace
}  // namespace cli::cmd
