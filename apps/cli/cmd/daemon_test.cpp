#include "apps/cli/cmd/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/daemon/headless.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/daemon/launchagent.h"
#include "apps/cli/connector/daemon/manager_fakes_testing.h"
#include "apps/cli/connector/daemon/operations.h"
#include "apps/cli/connector/daemon/standin_share_testing.h"
#include "apps/cli/connector/hub/hub.h"
#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/connector/state/share_fixture_testing.h"
#include "apps/cli/connector/state/supervision.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "connector/service/systemd_user.h"
#include "connector/share/native_runtime.h"
#include "connector/share/share_testing.h"
#include "sdk/zarn/agent/native_connector.h"
#include "standin/issuer.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_tool.h"
#include "testsupport/http_origin.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"
#include "tunnel/util/log/log.h"

namespace cli::cmd {
namespace {

namespace state = cli::local::state;
namespace cdaemon = cli::local::daemon;

// Every test starts from the real operations and leaves them so.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { cdaemon::resetDaemonOps(); }
  // Many fakes capture a test's local variables by reference, so one left installed would point at
  // dead objects when the next test called it.
  void TearDown() override { cdaemon::resetDaemonOps(); }
};

// Two calls with the same connector ID give shares with different CRIDs. Several tests rely on
// this and take shareFor(\"web\").CRID as the CRID of some other share.
state::LocalShare shareFor(std::string connectorID, uint64_t epoch = 5) {
  return state::testing::ShareFor(std::move(connectorID), epoch);
}

// The value may follow the flag as its own argument or after an equals sign, and the later
// occurrence wins whichever form it has. A bare \"--\" ends the search, a flag without a value and
// an absent flag both give an empty string, and \"--state-dirx\" must not be taken for
// \"--state-dir\" by its prefix.
TEST_F(DaemonTest, JobArgumentTakesTheLastOccurrenceBeforeTheSeparator) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"daemon", "run", "--state-dir", "/a", "--state-dir=/b"}, "/b"},
      {{"--state-dir=/b", "--state-dir", "/a"}, "/a"},
      {{"--state-dir=/a", "--", "--state-dir=/b"}, "/a"},
      {{"--state-dir"}, ""},
      {{"--state-dirx=/a", "--state-dir="}, ""},
      {{}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cdaemon::daemonJobArgument(c.args, "--state-dir"), c.want) << c.args.size();
  auto [out, err] = cdaemon::daemonJobLogPaths({"--job-stdout-log", "/o", "--job-stderr-log=/e"});
  EXPECT_EQ(out, "/o");
  EXPECT_EQ(err, "/e");
}

TEST_F(DaemonTest, PinnedHubNeedsAllThreeAndAValidTriple) {
  // Nothing set is a success that holds no override, which differs from the errors below: the
  // daemon then goes on without a pinned Hub.
  EXPECT_FALSE(cdaemon::exactDaemonHubOverride("", 0, "").value().has_value());
  // These triples lack, in turn, the port and key, the host, and the key. The same message covers
  // them, whichever part is missing.
  for (auto [host, port, key] :
       {std::tuple{"hub.example", 0, ""}, {"", 443, "a2V5"}, {"hub.example", 443, ""}}) {
    auto got = cdaemon::exactDaemonHubOverride(host, port, key);
    ASSERT_FALSE(got) << host << port << key;
    EXPECT_EQ(got.error().Message(),
              "share daemon Hub host, port, and server public key must be set together");
  }
  // Here nothing is missing, and the triple is still refused: being complete is not enough, the
  // values are validated as well.
  EXPECT_FALSE(
      cdaemon::exactDaemonHubOverride("hub.example", 8443, base::EncodeBase64(std::string(32, 'k'))));
}

// The ceiling of attempt n is 250 ms doubled n-1 times and cut off at 30 s, and the delay is half
// of it plus a random share of the other half. Attempt 7 has 250 ms * 64 = 16 s, hence 8 to 16 s;
// attempt 8 would have 32 s, is cut to 30 s and gives 15 to 30 s. Attempt 50 shows that the
// doubling does not overflow.
TEST_F(DaemonTest, HeadlessRetryDelayDoublesFrom250msUpTo30s) {
  struct Case {
    int64_t attempt;
    base::Duration low, high;
  } cases[] = {
      {1, base::kMillisecond * 125, base::kMillisecond * 250},
      {2, base::kMillisecond * 250, base::kMillisecond * 500},
      {7, base::kSecond * 8, base::kSecond * 16},
      {8, base::kSecond * 15, base::kSecond * 30},
      {50, base::kSecond * 15, base::kSecond * 30},
  };
  for (const Case& c : cases) {
    // A random part of 0 gives the lower end of the range, and returning the bound itself gives
    // the upper end, so both ends are tested exactly.
    cdaemon::daemonOps().randomUpTo = [](int64_t) { return 0; };
    EXPECT_EQ(cdaemon::headlessNativeRetryDelay(c.attempt), c.low) << c.attempt;
    cdaemon::daemonOps().randomUpTo = [](int64_t n) { return n; };
    EXPECT_EQ(cdaemon::headlessNativeRetryDelay(c.attempt), c.high) << c.attempt;
  }
  // With the real random source the exact value is unknown; twenty draws merely have to stay
  // within the range of the first attempt.
  cdaemon::resetDaemonOps();
  for (int i = 0; i < 20; ++i) {
    base::Duration d = cdaemon::headlessNativeRetryDelay(1);
    EXPECT_GE(d, base::kMillisecond * 125);
    EXPECT_LE(d, base::kMillisecond * 250);
  }
}

TEST_F(DaemonTest, HeadlessFactoryRetriesTransientFailuresOnly) {
  std::vector<base::Duration> slept;
  // With no random part the waits are the lower ends of the ranges, 125 ms and then 250 ms, so
  // they can be compared exactly.
  cdaemon::daemonOps().randomUpTo = [](int64_t) { return 0; };
  // The waits are recorded and not slept, and success is returned so that the loop goes on to its
  // next attempt.
  cdaemon::daemonOps().sleepContext = [&](const base::Context&, base::Duration d) -> base::Error {
    slept.push_back(d);
    return {};
  };
  struct stubFactory final : cdaemon::ClosableGroupFactory {
    base::Task<base::Result<std::shared_ptr<cdaemon::GroupRunner>>> NewGroupRunner(
        base::Context, cdaemon::GroupConfig) override {
      co_return std::unexpected(base::NewError("unused"));
    }
    base::Error Close() override { return {}; }
  };
  int calls = 0;
  auto f = cdaemon::openHeadlessSessionFactory(
      base::Background(),
      [&](const base::Context&) -> base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> {
        // Calls one and two fail and the third succeeds, which makes two waits. The wrapped
        // \"503\" is not marked as an owner mismatch and so counts as transient.
        if (++calls < 3)
          return std::unexpected(
              base::Errorf("verify registered Connector owner: %w", base::NewError("503")));
        return std::make_shared<stubFactory>();
      });
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(slept,
            (std::vector<base::Duration>{base::kMillisecond * 125, base::kMillisecond * 250}));

  // A permanent failure ends the loop at once.
  calls = 0;
  // The sentinel ErrHeadlessOwnerVerification is wrapped with %w, and finding it in the chain is
  // what stops the retries. Asking again would not change whose account the device belongs to.
  auto permanent = cdaemon::openHeadlessSessionFactory(
      base::Background(),
      [&](const base::Context&) -> base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> {
        ++calls;
        return std::unexpected(
            base::Errorf("%w: configured owner %q does not match authenticated owner %q",
                         cdaemon::ErrHeadlessOwnerVerification, "a", "b"));
      });
  ASSERT_FALSE(permanent);
  EXPECT_EQ(calls, 1);

  // The end of the context during the wait ends start-up with the last failure and the cause.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The reset brings the real sleepContext back in place of the recording one, because the next
  // fake forwards to it.
  cdaemon::resetDaemonOps();
  cdaemon::daemonOps().randomUpTo = [](int64_t) { return 0; };
  int waits = 0;
  // The init capture copies the real operation before the assignment replaces it. Reading
  // daemonOps().sleepContext inside the body would find this very lambda and recurse without end.
  cdaemon::daemonOps().sleepContext = [&, cancel = cancel, wait = cdaemon::daemonOps().sleepContext](
                                 const base::Context& c, base::Duration d) {
    ++waits;
    // Cancelling before the real wait begins makes that wait end with the cancellation, so the
    // loop must stop after one wait even though the opener would go on failing.
    cancel();
    return wait(c, d);
  };
  auto ended = cdaemon::openHeadlessSessionFactory(
      ctx,
      [](const base::Context&) -> base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> {
        return std::unexpected(base::NewError("hub unreachable"));
      });
  EXPECT_EQ(waits, 1);
  ASSERT_FALSE(ended);
  // The error has to carry both halves: the cancellation for code that tests the kind of error,
  // and the last failure for the person who reads why start-up was still trying.
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
  EXPECT_NE(ended.error().Message().find("hub unreachable"), std::string::npos);

  // A missing opener and an opener that succeeds with a null factory are told apart by their
  // messages. Neither may reach the caller as a usable factory.
  auto nilInit = cdaemon::openHeadlessSessionFactory(base::Background(), nullptr);
  EXPECT_EQ(nilInit.error().Message(), "headless native session factory opener is nil");
  auto nilFactory = cdaemon::openHeadlessSessionFactory(base::Background(), [](const base::Context&) {
    return base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>>(nullptr);
  });
  EXPECT_EQ(nilFactory.error().Message(), "headless native session factory opener returned nil");
}

TEST_F(DaemonTest, OwnerVerification) {
  connector::share::NativeRuntime runtime;
  api::Config cfg;
  // Builds an identity reader that gives one fixed answer, so a case can stand for a good
  // identity, an empty one or a failed request without any network.
  auto reader = [](base::Result<std::optional<api::Identity>> answer) -> cdaemon::identityReader {
    return [answer](const base::Context&, connector::share::NativeRuntime&, const api::Config&) {
      return answer;
    };
  };
  api::Identity owner;
  owner.OwnerID = "owner_1";
  api::Identity other;
  other.OwnerID = "owner_2";
  struct Case {
    std::string name, owner;
    cdaemon::identityReader read;
    std::string err;  // empty: accepted
    // Whether the retry loop should give up on the error. In this table the failed request alone
    // is worth another attempt; a blank owner, a missing reader, an empty identity and a mismatch
    // would come out the same next time. The padded \" owner_1 \" shows that blanks around the
    // configured owner are ignored.
    bool permanent;
  } cases[] = {
      {"match", " owner_1 ", reader(std::optional(owner)), "", false},
      {"blank owner", "  ", reader(std::optional(owner)),
       "registered Connector owner verification failed: session-operation owner authority is empty",
       true},
      {"no reader", "owner_1", nullptr,
       "registered Connector owner verification failed: identity reader is unavailable", true},
      {"request fails", "owner_1", reader(std::unexpected(base::NewError("timeout"))),
       "verify registered Connector owner: timeout", false},
      {"empty identity", "owner_1", reader(std::optional<api::Identity>()),
       "registered Connector owner verification failed: Zarn account identity response is empty",
       true},
      {"other owner", "owner_1", reader(std::optional(other)),
       "registered Connector owner verification failed: configured owner \"owner_1\" does not "
       "match authenticated "
       "owner \"owner_2\"",
       true},
  };
  for (const Case& c : cases) {
    base::Error err = cdaemon::verifyNativeSessionOwner(base::Background(), runtime, cfg, c.owner, c.read);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      // An accepted case has no error to classify, so its permanent field is not looked at.
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_EQ(cdaemon::isPermanentHeadlessNativeOpenError(err), c.permanent) << c.name;
  }
}

TEST_F(DaemonTest, HeadlessRegistryOwnershipBeforeAnyNetworkUse) {
  testsupport::TempDir tmp("zarn-daemon");
  auto registry = state::OpenLocalShareRegistry(tmp.path(), base::RealClock()).value();
  const base::Context ctx = base::Background();
  state::LocalShare configured = shareFor("web");
  // base::Error is true when it holds a failure, so EXPECT_FALSE here means success. A registry
  // with no owner and no shares is acceptable, which is the state of a first start.
  EXPECT_FALSE(cdaemon::validateHeadlessRegistryOwnership(ctx, &registry, &configured));
  EXPECT_EQ(cdaemon::validateHeadlessRegistryOwnership(ctx, nullptr, &configured).Message(),
            "headless share registry ownership is incomplete");

  state::LocalShare otherCRID = configured;
  // The copy keeps the resource ID and connector of the stored share and changes the CRID alone.
  // Matching the resource ID would not be enough to claim the stored share.
  otherCRID.CRID = shareFor("web").CRID;
  ASSERT_FALSE(registry.BindOwner(ctx, "owner_1"));
  ASSERT_FALSE(registry.Put(ctx, configured));
  EXPECT_FALSE(cdaemon::validateHeadlessRegistryOwnership(ctx, &registry, &configured));
  EXPECT_EQ(cdaemon::validateHeadlessRegistryOwnership(ctx, &registry, &otherCRID).Message(),
            "headless share config does not own the resource already stored in this state "
            "directory; use a dedicated "
            "state volume");
  // With a second share stored, even the rightful configuration is refused: a headless state
  // directory holds one resource, and the message gives the count it found.
  ASSERT_FALSE(registry.Put(ctx, shareFor("api")));
  EXPECT_EQ(cdaemon::validateHeadlessRegistryOwnership(ctx, &registry, &configured).Message(),
            "headless share config owns exactly one resource but the state directory contains 2 "
            "resources; use a "
            "dedicated state volume");

  // cdaemon::daemonOwner: a bound owner other than the configuration's is refused first.
  state::HeadlessConfig cfg{2, "owner_2", {configured}};
  EXPECT_EQ(cdaemon::daemonOwner(ctx, registry, &cfg).error().Message(),
            "headless share config belongs to a different durable account owner; use a dedicated "
            "state volume");
  // Without a headless configuration the owner comes from the registry alone, so a directory to
  // which no owner was bound is an error, as the empty one below shows.
  auto plain = cdaemon::daemonOwner(ctx, registry, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ownerID, "owner_1");
  testsupport::TempDir empty("zarn-daemon");
  EXPECT_NE(cdaemon::daemonOwner(ctx, state::OpenLocalShareRegistry(empty.path(), base::RealClock()).value(), nullptr)
                .error()
                .Message()
                .find("has no durable account owner"),
            std::string::npos);
}

// Each start re-reads the stored share: it wins when it targets the same origin at no lower epoch,
// and a share stored "off" is turned back on only as far as the service's sharing state says.
TEST_F(DaemonTest, ReauthorizedHeadlessShareFollowsTheRegistryAndTheService) {
  const state::LocalShare configured = shareFor("web", 5);
  struct Case {
    std::string name;
    std::optional<state::LocalShare> stored;
    std::optional<api::Sharing> answer;  // none: the service is not asked
    std::string err;
    std::string wantDesired;  // of the configuration's share afterwards
    uint64_t wantEpoch;
  };
  // The target URL is made from the same port as LocalPort, so a case with port 9090 describes a
  // consistent share of another origin and not a damaged record.
  auto stored = [&](std::string desired, uint64_t epoch, int port = 8080) {
    state::LocalShare s = configured;
    s.DesiredState = std::move(desired);
    s.ServingEpoch = epoch;
    s.LocalPort = port;
    s.TargetURL = base::Sprintf("http://127.0.0.1:%d", port);
    return s;
  };
  auto answer = [&](std::string desired, uint64_t epoch) {
    api::Sharing a;
    a.ResourceID = configured.ResourceID;
    a.CRID = configured.CRID;
    a.DesiredState = std::move(desired);
    a.ServingEpoch = epoch;
    return a;
  };
  // The resource ID stays right and the CRID is wrong, which shows that the answer's identity is
  // checked on both.
  api::Sharing otherCRID = answer("on", 6);
  otherCRID.CRID = shareFor("web").CRID;
  // The configuration says \"on\" at epoch 5. A stored \"on\" at 7 raises it to 7, while a stored
  // \"off\" at 4 is older and is ignored, so the service is not asked. A stored \"off\" at 6 is
  // newer and makes the daemon ask: \"on\" at 9 gives on and 9, \"off\" at 6 keeps it off, and an
  // answer at 5 lies below 6 and is an error. The last two columns are not compared in cases that
  // expect an error.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, "", "on", 5},
      {"same state at a later epoch", stored("on", 7), std::nullopt, "", "on", 7},
      {"another target", stored("on", 7, 9090), std::nullopt, "", "on", 5},
      {"an older epoch", stored("off", 4), std::nullopt, "", "on", 5},
      {"off, service on at the same epoch", stored("off", 6), answer("on", 6), "", "on", 6},
      {"off, service off at the same epoch", stored("off", 6), answer("off", 6), "", "off", 6},
      {"off, service on later", stored("off", 6), answer("on", 9), "", "on", 9},
      {"off, service regressed", stored("off", 6), answer("on", 5),
       "Zarn sharing state regressed to serving epoch 5 below 6", "on", 5},
      {"off, service names another resource", stored("off", 6), otherCRID,
       "Zarn sharing response identity does not match local share", "on", 5},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp("zarn-daemon");
    auto registry = state::OpenLocalShareRegistry(tmp.path(), base::RealClock()).value();
    // Without a stored share the registry also stays without an owner, as in a fresh state
    // directory.
    if (c.stored) {
      ASSERT_FALSE(registry.BindOwner(base::Background(), "owner_1"));
      base::Error put = registry.Put(base::Background(), *c.stored);
      ASSERT_FALSE(put) << c.name << ": " << put.Message();
    }
    bool asked = false;
    // The fake notes that it was called, which lets the test tell \"not asked\" from \"asked and
    // ignored\". An unexpected call also fails, so it cannot pass as an answer.
    cdaemon::daemonOps().authoritativeSharingReader =
        [&](const base::Context&, connector::share::NativeRuntime&, const api::Config&,
            const std::string& crid) -> base::Result<api::Sharing> {
      asked = true;
      EXPECT_EQ(crid, configured.CRID);
      if (!c.answer) return std::unexpected(base::NewError("not expected"));
      return *c.answer;
    };
    connector::share::NativeRuntime runtime;
    state::LocalShare share = configured;
    base::Error err = cdaemon::reconcileReauthorizedHeadlessShare(base::Background(), runtime, api::Config{},
                                                         tmp.path(), share);
    EXPECT_EQ(asked, c.answer.has_value()) << c.name;
    if (!c.err.empty()) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.err)) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(share.DesiredState, c.wantDesired) << c.name;
    EXPECT_EQ(share.ServingEpoch, c.wantEpoch) << c.name;
    // Once the service has answered, the registry must agree with the share in memory. Otherwise
    // the next start would begin again from the old state.
    if (c.answer) {
      state::LocalShare now = registry.Get(base::Background(), configured.ResourceID).value();
      EXPECT_EQ(now.DesiredState, c.wantDesired) << c.name;
      EXPECT_EQ(now.ServingEpoch, c.wantEpoch) << c.name;
    }
  }
}

// The headless configuration of one share of owner_1.
std::string writeHeadlessConfig(testsupport::TempDir& dir, const state::LocalShare& s) {
  // desired_state is written in quotes because a bare on is a boolean to YAML 1.1 readers, while
  // the field is text. The owner is fixed, so a state directory used with this file must be bound
  // to owner_1 or to nobody.
  return dir.WriteFile(
      "headless.yaml",
      base::Sprintf(
          "version: 2\nowner_id: owner_1\nshares:\n  - crid: %s\n    resource_id: %s\n    "
          "connector_id: "
          "%s\n    connector_routing_id: %s\n    knock_resource_id: %s\n    target_url: %s\n    "
          "local_ip: "
          "127.0.0.1\n    local_port: %d\n    desired_state: \"on\"\n    serving_epoch: %d\n",
          s.CRID, s.ResourceID, s.ConnectorID, s.ConnectorRoutingID, s.KnockResourceID, s.TargetURL,
          s.LocalPort, s.ServingEpoch));
}

TEST_F(DaemonTest, HeadlessInputsWithoutConfiguration) {
  // With no configuration and no credential file there is nothing to load, and the result is a
  // success with an empty config. A credential without a configuration is refused, since it would
  // have no share to serve.
  auto none = cdaemon::loadHeadlessBootstrap(base::Background(), "/nowhere", "", "", base::RealClock());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->config);
  EXPECT_EQ(cdaemon::loadHeadlessBootstrap(base::Background(), "/nowhere", "", "/token", base::RealClock()).error().Message(),
            "--enrollment-token-file requires --headless-config");

  // A fresh state directory needs the one-time credential, and nothing is sent without it.
  testsupport::TempDir tmp("zarn-daemon");
  const std::string cfg = writeHeadlessConfig(tmp, shareFor("web"));
  // The directory is not created here, so the loader meets the state of a very first start, in
  // which the one-time credential is required.
  const std::string stateDir = tmp.path() + "/state";
  EXPECT_EQ(cdaemon::loadHeadlessBootstrap(base::Background(), stateDir, cfg, "", base::RealClock()).error().Message(),
            "--enrollment-token-file is required for first headless bootstrap");
  const std::string token = tmp.WriteFile("token", "enrol-123\n");
  ASSERT_EQ(::chmod(token.c_str(), 0600), 0);
  auto boot = cdaemon::loadHeadlessBootstrap(base::Background(), stateDir, cfg, token, base::RealClock());
  ASSERT_TRUE(boot) << boot.error().Message();
  // The file ends with a newline and the credential does not: the line end an editor or echo
  // leaves behind must not become part of it.
  EXPECT_EQ(boot->credential, "enrol-123");
  ASSERT_TRUE(boot->config);
  EXPECT_EQ(boot->config->OwnerID, "owner_1");
}

TEST_F(DaemonTest, SharingAnswerIdentityAndPlatform) {
  state::LocalShare s = shareFor("web");
  api::Sharing answer;
  answer.ResourceID = s.ResourceID;
  answer.CRID = s.CRID;
  // Resource ID and CRID both match, so the answer is accepted though its other fields are unset;
  // this check is about identity alone.
  EXPECT_FALSE(validateLocalSharing(&s, &answer));
  EXPECT_EQ(validateLocalSharing(nullptr, &answer).Message(),
            "Zarn sharing response is incomplete");
  answer.CRID = shareFor("web").CRID;
  base::Error err = validateLocalSharing(&s, &answer);
  // Callers can recognise the mismatch by its sentinel, while the message names the CRID of the
  // local share, the one the user knows, and not the CRID that was answered.
  EXPECT_TRUE(base::Is(err, ErrLocalSharingIdentity));
  EXPECT_EQ(err.Message(), "Zarn sharing response identity does not match local share " + s.CRID);
  for (const char* ok : {"darwin", "linux", "windows"})
    EXPECT_FALSE(requireLocalShareSupport(ok)) << ok;
  EXPECT_EQ(requireLocalShareSupport("plan9").Message(),
            "local app sharing is supported on macOS, Linux, and Windows only; unsupported "
            "platform: plan9");
}

// An empty flag yields this program's own job version. A job of program version 4.7.0 with the
// same group mode is admitted under its own name, but one for per-share sessions is refused by a
// program resolved to single, because it would serve the shares in a different way from what its
// definition says.
TEST_F(DaemonTest, JobVersionAdmission) {
  Harness h;
  h.build();
  globalOpts& o = *h.opts;
  o.resolvedShareGroupMode = "single";
  o.resolvedSupervision = "external";
  const std::string own = cdaemon::JobVersion(o.version, "single", "").value();
  EXPECT_EQ(cdaemon::admitDaemonJobVersion(base::Background(), daemonSettings(o), "").value(), own);
  EXPECT_EQ(cdaemon::admitDaemonJobVersion(base::Background(), daemonSettings(o), own).value(), own);
  const std::string older = cdaemon::JobVersion("4.7.0", "single", "").value();
  EXPECT_EQ(cdaemon::admitDaemonJobVersion(base::Background(), daemonSettings(o), older).value(), older);
  const std::string perShare = cdaemon::JobVersion(o.version, "per-share", "").value();
  EXPECT_EQ(cdaemon::admitDaemonJobVersion(base::Background(), daemonSettings(o), perShare).error().Message(),
            base::Sprintf("share daemon job version %q does not match binary %q", perShare, own));

  // Under native supervision the refused job is held first (here on a pause that returns).
  o.resolvedSupervision = "native";
  base::Duration held;
  // The fake notes the length of the pause and returns at once; the real one would keep the test
  // here for an hour.
  cdaemon::daemonOps().pauseContext = [&](const base::Context&, base::Duration d) { held = d; };
  // The arguments of this process are those of the test runner, so a daemon command line is
  // supplied in their place.
  cdaemon::daemonOps().daemonProgramArguments = [] { return std::vector<std::string>{"daemon", "run"}; };
  EXPECT_FALSE(cdaemon::admitDaemonJobVersion(base::Background(), daemonSettings(o), perShare));
  EXPECT_EQ(held, base::kHour);
}

// Both good CRIDs are made from the same key and differ in the first argument of MakeCRID, so the
// environment case cannot fail because of the key. The last-but-one case has well-formed base64 of
// ten bytes and therefore gets as far as the commitment check.
TEST_F(DaemonTest, ValidateTestResource) {
  std::vector<uint8_t> der = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
  const std::string id = base::EncodeBase64(der, base::Base64::kRawURL);
  const std::string crid = standin::MakeCRID(0x81, der);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{crid, id}, 0, ""},
      {{"not-a-crid", id}, 2, "CRID is not canonical"},
      {{standin::MakeCRID(0x01, der), id}, 2, "CRID is not registered for the test environment"},
      {{crid, id + "="}, 2, "resource identity is not canonical"},
      {{crid, ""}, 2, "resource identity is not canonical"},
      {{crid, base::EncodeBase64(std::string(10, 'x'), base::Base64::kRawURL)},
       2,
       "CRID does not commit to the resource identity"},
      {{crid}, 2, "accepts 2 arg(s), received 1"},
  };
  for (const Case& c : cases) {
    Harness h;
    std::vector<std::string> args = {"daemon", "validate-test-resource"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(h.exec(args), c.code) << c.err << h.err.str();
    if (!c.err.empty()) EXPECT_NE(h.err.str().find(c.err), std::string::npos) << h.err.str();
    // The command prints nothing on standard output even when it succeeds; the exit status is the
    // answer for a calling script.
    EXPECT_EQ(h.out.str(), "");
  }
}

// Each case ends with status 2 and its own message. The input of 4097 blanks is one byte over the
// limit and is refused for its length before the JSON reader sees it; the one with two values is
// refused because text follows the first object. The native case carries valid input, so nothing
// but the supervision mode can be the reason.
TEST_F(DaemonTest, RetargetLocalRefusesBadInputBeforeTheRegistry) {
  struct Case {
    std::string name, supervision, input, err;
  } cases[] = {
      {"native", "native",
       R"({"owner_id":"o","connector_id_prefix":"p","target":"http://127.0.0.1:1"})",
       "local target conversion requires external supervision"},
      {"too long", "external", std::string(4097, ' '),
       "local target conversion input must be JSON under 4096 bytes"},
      {"extra key", "external", R"({"owner_id":"o","connector_id_prefix":"p","target":"t","x":1})",
       "local target conversion input has an invalid JSON shape"},
      {"two values", "external", R"({"owner_id":"o"} {})",
       "local target conversion input has an invalid JSON shape"},
      {"not a string", "external", R"({"owner_id":1})",
       "local target conversion input has an invalid JSON shape"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.env.Set("ZARN_DAEMON_SUPERVISION", c.supervision);
    h.env.Set("ZARN_STATE_DIR", h.tmp.path() + "/state");
    h.in.str(c.input);
    EXPECT_EQ(h.exec({"daemon", "retarget-local"}), 2) << c.name << h.err.str();
    EXPECT_NE(h.err.str().find(c.err), std::string::npos) << c.name << ": " << h.err.str();
  }
}

// `zarn daemon run` in process, on a thread, until its context is cancelled.
struct runningDaemon {
  Harness h;
  std::string stateDir;
  base::Context ctx;
  base::CancelFunc cancel;
  base::CancelCauseFunc cancelCause;
  std::thread thread;
  // -1 means that the command has not returned yet. The daemon's thread writes it while the test
  // may be reading it, hence the atomic.
  std::atomic<int> code{-1};

  // stateDir, the environment and additional option hooks have to be set before this call, because
  // it builds the options and starts the thread.
  void start(std::vector<std::string> extra = {}) {
    auto [c, cancelFn] = base::WithCancelCause(base::Background());
    ctx = c;
    cancelCause = cancelFn;
    // This cancels with an empty cause, so the daemon sees a plain cancellation; signal() below is
    // the variant whose cause names a signal.
    cancel = [cancelFn] { cancelFn(base::Error()); };
    h.extra.push_back([this](globalOpts& o) {
      // The hook ignores the flag and returns the member, so --state-dir in the arguments does not
      // decide which directory the command uses.
      o.resolveShareStateDir = [this](const std::string&) -> base::Result<std::string> {
        return stateDir;
      };
      // The daemon shares this process with the test, so redirecting the engine's log would change
      // it for the test runner too.
      o.redirectKIVLogs = [] {};
    });
    h.build();
    std::vector<std::string> args = {"daemon", "run"};
    args.insert(args.end(), extra.begin(), extra.end());
    thread = std::thread([this, args] { code = h.exec(args, ctx); });
  }
  // Ends the command as the signal sig delivered to the process does.
  void signal(int sig) { cancelCause(base::Error(std::make_shared<base::SignalCause>(sig))); }
  int wait() {
    // joinable() makes a second call harmless: the destructor calls this again after a test has
    // already waited.
    if (thread.joinable()) thread.join();
    return code;
  }
  ~runningDaemon() {
    // A test may leave early through a failed ASSERT with the daemon still running. Destroying a
    // joinable std::thread ends the process, so the daemon is cancelled and joined first; cancel
    // is empty if start() was not called.
    if (cancel) cancel();
    wait();
  }
};

TEST_F(DaemonTest, RunServesStatusRefusesASecondDaemonAndReleasesTheLease) {
  std::atomic<int> opened{0};
  // The opener counts its calls and fails, so the test can show at the end that a daemon without
  // shares did not open a session factory.
  cdaemon::daemonOps().daemonGroupFactoryOpener = [&](auto&&...) {
    ++opened;
    return base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>>(
        std::unexpected(base::NewError("not in this test")));
  };
  runningDaemon d;
  d.stateDir = d.h.tmp.path() + "/state";
  ASSERT_EQ(::mkdir(d.stateDir.c_str(), 0700), 0);
  // The registry needs an owner but no share: a daemon without a bound owner is refused, and one
  // without shares still answers on its socket.
  ASSERT_FALSE(
      state::OpenLocalShareRegistry(d.stateDir, base::RealClock()).value().BindOwner(base::Background(), "owner_1"));
  // An explicit empty installed product replaces the environment's: the job version has none.
  d.h.env.Set("ZARN_CLIENT_PRODUCT", "myapp/1.2.3");
  d.start({"--client-product-b64="});

  cdaemon::IPCClient client;
  client.StateDir = d.stateDir;
  client.SocketPath = d.stateDir + "/daemon.sock";
  client.clock = &base::RealClock();
  // The thread needs time to take the lease and open the socket. The limit of 20 s turns a start
  // that hangs into a failure.
  auto [readyCtx, readyCancel] = base::WithTimeout(base::Background(), base::kSecond * 20);
  ASSERT_FALSE(client.WaitReady(readyCtx)) << d.h.err.str();
  readyCancel();
  cdaemon::IPCClient::StatusResult st = client.Status(base::Background());
  ASSERT_FALSE(st.err) << st.err.Message();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.status.JobVersion, cdaemon::JobVersion("4.8.0", "single", "").value());

  // A second daemon on the same natively supervised directory gives up after 100 ms; an invalid
  // group mode fails before it would wait for the lease at all.
  // A lower-case http_proxy refuses the start before the lease too.
  {
    // Scoped on its own so that this daemon is gone before the next ones start. Status 3, and not
    // the 7 of a held lease, shows that the proxy check came first, although the first daemon
    // still holds the directory.
    runningDaemon proxied;
    proxied.stateDir = d.stateDir;
    proxied.h.env.Set("http_proxy", "http://proxy.example:3128");
    proxied.start();
    EXPECT_EQ(proxied.wait(), 3) << proxied.h.err.str();
    EXPECT_NE(proxied.h.err.str().find("lowercase http_proxy is set"), std::string::npos)
        << proxied.h.err.str();
  }
  for (auto [extra, code, text] :
       {std::tuple{std::vector<std::string>{}, 7, "Zarn share daemon is already running"},
        {{"--share-group-mode", "bogus"}, 2, "invalid share group mode"}}) {
    runningDaemon second;
    second.stateDir = d.stateDir;
    // The time is taken before the start and checked for the lease case alone: that daemon must
    // have waited at least 100 ms, whereas the invalid group mode is free to fail sooner.
    const auto t0 = std::chrono::steady_clock::now();
    second.start(extra);
    EXPECT_EQ(second.wait(), code) << second.h.err.str();
    EXPECT_NE(second.h.err.str().find(text), std::string::npos) << second.h.err.str();
    if (code == 7) EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  }

  d.cancel();
  EXPECT_NE(d.wait(), 0);
  EXPECT_EQ(opened, 0);  // no share: the deferred factory never opened
  // Taking the lease again within 100 ms proves that the stopped daemon gave it back. Calling the
  // returned function releases it, and its error is checked as well.
  auto lease =
      state::AcquireDaemonLeaseWithin(base::Background(), d.stateDir, base::kMillisecond * 100, base::RealClock());
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_FALSE((*lease)());
}

// Under external supervision nothing is served before the supervisor's first reload, so the
// daemon says so as it starts: what to send, where, and how long it waits. The supervisor's
// SIGTERM is its ordinary end: logged with the signal, with no "interrupted" line, and the
// status of a cancelled command.
TEST_F(DaemonTest, ExternallySupervisedDaemonSaysItWaitsForAReloadAndLogsTheSignalThatStopsIt) {
  cdaemon::daemonOps().daemonGroupFactoryOpener = [](auto&&...) {
    return base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>>(
        std::unexpected(base::NewError("not in this test")));
  };
  // Declared outside the block below, so the capture outlives the daemon. The block's end joins
  // the thread, and the text is read after nothing can add to it.
  cdaemon::testing::LogCapture log;
  {
    runningDaemon d;
    d.stateDir = d.h.tmp.path() + "/state";
    ASSERT_EQ(::mkdir(d.stateDir.c_str(), 0700), 0);
    // The directory has to be marked as externally supervised beforehand, as the flag alone does
    // not establish that for a directory.
    ASSERT_FALSE(state::EstablishExternalRuntimeMode(base::Background(), d.stateDir, base::RealClock()));
    ASSERT_FALSE(
        state::OpenLocalShareRegistry(d.stateDir, base::RealClock()).value().BindOwner(base::Background(), "owner_1"));
    d.start({"--supervision", "external"});
    cdaemon::IPCClient client;
    client.StateDir = d.stateDir;
    client.SocketPath = d.stateDir + "/daemon.sock";
    client.clock = &base::RealClock();
    auto [readyCtx, readyCancel] = base::WithTimeout(base::Background(), base::kSecond * 20);
    // The control socket answers before the first reload. It has to, because that reload arrives
    // over the same socket.
    EXPECT_FALSE(client.WaitReady(readyCtx)) << d.h.err.str();
    readyCancel();
    d.signal(SIGTERM);
    // 130 is the shell's usual status for an interrupted command. It stays even though the signal
    // was reported in the log and standard error is empty.
    EXPECT_EQ(d.wait(), 130) << d.h.err.str();
    EXPECT_EQ(d.h.err.str(), "");
  }
  const std::string lines = log.Text();
  EXPECT_THAT(lines, ::testing::HasSubstr("share daemon waits for its supervisor's first reload before serving; "
                                          "send POST /reload on its control socket"));
  EXPECT_THAT(lines, ::testing::HasSubstr("wait=30s"));
  EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr("waits for the daemon lease")));  // it was free
  EXPECT_THAT(lines, ::testing::HasSubstr("msg=\"share daemon stopped by signal\" signal=terminated\n"));
}

// The tunnel engine's lines in the daemon carry no source file and line.
TEST(DaemonLogTest, EngineLinesNameNoCaller) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("stderr");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error under another descriptor, so that it can be put back after
  // descriptor 2 has been pointed at the file.
  const int saved = ::dup(STDERR_FILENO);
  const std::shared_ptr<tunnel::util::log::Logger> before = tunnel::util::log::Current();
  // The engine writes to the process's standard error and not to a stream the test could pass in,
  // so the descriptor itself is replaced.
  ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
  cdaemon::redirectKIVLogsToStderr(false);
  tunnel::util::log::Warnf("proxy %s lost its origin", "web");
  tunnel::util::log::Infof("not written at warn level");
  // The old logger returns before the old descriptor does. No assertion stands between the
  // redirection and the end of the restoring, so a failure below is still shown on the real
  // standard error.
  tunnel::util::log::SetLogger(before);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  const std::string got = testsupport::ReadFile(path);
  // regex_match must cover the whole file, so this checks three things at once: the layout of the
  // line, that no file name or line number stands between the level and the text, and that the
  // info line was not written.
  EXPECT_TRUE(std::regex_match(
      got, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[W\] proxy web lost its origin\n)")))
      << got;
}

// A job definition written by a newer program passes a flag this one does not know: the job is
// held, serving the refused status on its socket meanwhile, and then fails as a usage error.
TEST_F(DaemonTest, UnreadableJobArgumentsServeTheRefusedStatusWhileHeld) {
  runningDaemon d;
  d.stateDir = d.h.tmp.path() + "/state";
  ASSERT_EQ(::mkdir(d.stateDir.c_str(), 0700), 0);
  // The job version stands before the unknown flag, so it has been read by the time parsing breaks
  // off. That is what marks this command line as a job's and makes the error one to hold.
  const std::vector<std::string> args = {"--state-dir", d.stateDir, "--job-version", "6/9.9.9",
                                         "--from-the-future"};
  // The hold is given no parsed flag values, since parsing failed. What it needs, such as the
  // job's directory, has to come from the raw arguments, and those are supplied here.
  cdaemon::daemonOps().daemonProgramArguments = [args] {
    std::vector<std::string> all = {"daemon", "run"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  cdaemon::IPCClient::DoResult seen;
  base::Duration held;
  // The fake pause runs on the daemon's thread in the middle of the hold, which is when the
  // refused status can be observed. Returning from it ends the hold. seen and held are read after
  // wait() has joined that thread, so they need no lock.
  cdaemon::daemonOps().pauseContext = [&](const base::Context&, base::Duration d2) {
    held = d2;
    cdaemon::IPCClient client;
    client.StateDir = d.stateDir;
    client.SocketPath = d.stateDir + "/daemon.sock";
    (void)testsupport::Eventually([&] {
      seen = client.Do(base::Background(), "GET", "/status", "", cdaemon::kMaxStatusBytes);
      return !seen.err && seen.running;
    });
  };
  d.start(args);
  EXPECT_EQ(d.wait(), 2) << d.h.err.str();
  EXPECT_NE(d.h.err.str().find("unknown flag: --from-the-future"), std::string::npos)
      << d.h.err.str();
  // The pause asked for is the full hour, although the fake let it pass at once.
  EXPECT_EQ(held, base::kHour);
  ASSERT_FALSE(seen.err) << seen.err.Message();
  EXPECT_TRUE(seen.reply.refused);
  EXPECT_NE(seen.reply.body.find("0/refused"), std::string::npos) << seen.reply.body;
  // The hold gave the lease back.
  auto lease =
      state::AcquireDaemonLeaseWithin(base::Background(), d.stateDir, base::kMillisecond * 100, base::RealClock());
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_FALSE((*lease)());
}

TEST_F(DaemonTest, ExternalSupervisionWaitsAMinuteForTheLease) {
  cdaemon::testing::LogCapture log;
  testsupport::FakeClock clock;
  runningDaemon d;
  // The clock has to be in place before the options are built, and start() does that, so the hook
  // is added beforehand.
  d.h.extra.push_back([&clock](globalOpts& o) { o.clock = &clock; });
  d.stateDir = d.h.tmp.path() + "/state";
  ASSERT_EQ(::mkdir(d.stateDir.c_str(), 0700), 0);
  d.h.env.Set("ZARN_DAEMON_SUPERVISION", "external");
  // The test itself holds the lease, on the real clock, so the daemon can get it at no point of
  // the fake minute.
  auto held = state::AcquireDaemonLeaseWithin(base::Background(), d.stateDir, base::kSecond, base::RealClock());
  ASSERT_TRUE(held);
  d.start();
  // Both the minute's timer and the lease's poll wait on the clock before it moves.
  ASSERT_TRUE(clock.BlockUntil(2));
  // At 59 s the minute is not over and the daemon must still wait. The further 2 s bring the clock
  // to 61 s, past the limit, and the command then gives up with status 7, the one for a daemon
  // already running.
  clock.Advance(base::kSecond * 59);
  // The poll took its turn and waits again beside the minute's timer.
  ASSERT_TRUE(clock.BlockUntil(2));
  EXPECT_EQ(d.code, -1);  // still waiting
  // Said once, as the wait began, so that the operator knows why nothing happens.
  EXPECT_EQ(log.Count("share daemon waits for the daemon lease of its state directory"), 1u);
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("state_dir=" + d.stateDir + " wait=1m0s\n"));
  clock.Advance(base::kSecond * 2);
  EXPECT_EQ(d.wait(), 7) << d.h.err.str();
  // Released after the daemon has ended, so the refusal above can come from nothing but the held
  // lease.
  EXPECT_FALSE((*held)());
}

#ifdef __linux__
// The job's program is this test: the job manager is handed the built zarn in its place, with
// every argument as the controller wrote it.
struct builtProgramJobs final : connector::service::UserJobManager {
  // Does the real work. Ensure and Replace carry a job and get its program swapped on the way;
  // Remove and Status know a job by its label and pass through unchanged.
  std::shared_ptr<connector::service::UserJobManager> inner;
  base::Error Ensure(const connector::service::UserJob& job) override { return inner->Ensure(built(job)); }
  base::Error Replace(const connector::service::UserJob& job) override { return inner->Replace(built(job)); }
  base::Error Remove(std::string_view label) override { return inner->Remove(label); }
  base::Result<connector::service::ServiceStatus> Status(std::string_view label) override {
    return inner->Status(label);
  }
  // Takes the job by value, so the swap changes a copy and the controller's own definition keeps
  // the program it named.
  static connector::service::UserJob built(connector::service::UserJob job) {
    job.BinaryPath = ZARN_BINARY;
    return job;
  }
};

// Whether process pid has ended (gone, or a zombie nobody reaped yet).
bool ended(int pid) {
  // For a process that is gone there is no status file and the read gives an empty string. A
  // zombie still has one with the state Z, and it counts as ended because it runs no more code and
  // holds no files.
  std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  return status.empty() || status.find("State:\tZ") != std::string::npos;
}

// A native Ensure on a machine without systemd: the fake systemctl plays the user manager, its
// start runs the unit's command line, and so the real `zarn daemon run` of the job definition
// comes up on the state directory's socket; a second Ensure only reloads it, and removing the
// job stops it and frees the state directory.
TEST_F(DaemonTest, NativeEnsureRunsTheDaemonAsAUserUnit) {
  testsupport::TempDir root("zarn-native-job");
  const std::string stateDir = root.Join("state");
  ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
  ASSERT_FALSE(state::OpenLocalShareRegistry(stateDir, base::RealClock()).value().BindOwner(base::Background(), "owner_1"));

  testsupport::FakeTool systemctl("systemctl");
  // The fake tool reads the units from this directory and the manager writes them through unitPath
  // below. Both have to lie under the same config root, or a start would find no unit.
  systemctl.ServeUnits(root.Join("config/systemd/user"));
  std::shared_ptr<connector::service::systemdUserJobManager> systemd = connector::service::NewSystemdUserJobManager(systemctl.path());
  systemd->unitPath = [&](std::string_view label) { return connector::service::UserUnitPath(root.Join("config"), label); };
  auto jobs = std::make_shared<builtProgramJobs>();
  jobs->inner = systemd;

  base::env::MapEnv env;
  // The controller is asked for program version 4.8.0 in single mode, which is where the expected
  // job version 6/4.8.0 further down comes from.
  auto made = cdaemon::NewJobController(
      stateDir, root.Join("logs"), "4.8.0", "https://api.zarn.example/v1", "single", "native",
      [] {
        return base::Result<sdk::zarn::HubBootstrap>(
            sdk::zarn::HubBootstrap{"hub.zarn.example", 443, cli::local::hub::defaultServerPublicKeyB64()});
      },
      env, base::RealClock());
  ASSERT_TRUE(made) << made.error().Message();
  cdaemon::JobController& c = **made;
  const std::string path = systemctl.path();
  // The controller's own manager is replaced, so the user's real systemd is not touched. The
  // wrapper keeps the check of whether a user manager is available and points it at the fake tool
  // as well.
  c.Manager = std::make_shared<cdaemon::diagnosedJobManager>(
      jobs, [path] { return connector::service::SystemdUserManagerAvailable(path); });
  const std::string unit = std::string(cdaemon::kJobLabel) + ".service";
  const std::string errLog = root.Join("logs/share-daemon.err.log");

  ASSERT_FALSE(c.Ensure(base::Background()));
  // A pid above 0 means that the fake started the unit's command line. It is kept in order to
  // recognise a restart later on.
  const int pid = systemctl.UnitPid(unit);
  ASSERT_GT(pid, 0);
  cdaemon::IPCClient client{
      .StateDir = stateDir, .SocketPath = stateDir + "/daemon.sock", .clock = &base::RealClock()};
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 30);
    // The daemon is a separate process here, so the reason for a failed start is in its log file
    // and not in a harness stream.
    ASSERT_FALSE(client.WaitReady(ctx)) << testsupport::ReadFile(errLog);
    cancel();
  }
  cdaemon::IPCClient::StatusResult st = client.Status(base::Background());
  ASSERT_FALSE(st.err) << st.err.Message();
  EXPECT_EQ(st.status.JobVersion, "6/4.8.0");
  auto status = c.Status();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->Installed && status->Running);

  // The daemon answers with this version: it is reloaded, not started again.
  const size_t calls = systemctl.Calls().size();
  ASSERT_FALSE(c.Ensure(base::Background()));
  EXPECT_EQ(systemctl.Calls().size(), calls);
  EXPECT_EQ(systemctl.UnitPid(unit), pid);

  ASSERT_FALSE(c.Manager->Remove(cdaemon::kJobLabel));
  // Removal is checked from several sides: the unit has no process, the old process has ended, no
  // definition is installed, the lease can be taken again and the socket no longer answers.
  EXPECT_EQ(systemctl.UnitPid(unit), 0);
  EXPECT_TRUE(ended(pid));
  EXPECT_FALSE(c.Status().value().Installed);
  auto lease = state::AcquireDaemonLeaseWithin(base::Background(), stateDir, base::kMillisecond * 100, base::RealClock());
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_FALSE((*lease)());
  EXPECT_FALSE(client.Status(base::Background()).running);
}
#endif

}  // namespace
}  // namespace cli::cmd

namespace cli::cmd {
namespace {

namespace zarn = sdk::zarn;
namespace ts = standin::tunnelserver;

// `zarn daemon run` against the stand-in's hub, cell, tunnel server and edge: a registered
// device's share is served through the edge until the daemon is cancelled, which closes the
// cell's session and leaves no operation journalled.
class DaemonStandinTest : public DaemonTest {
 protected:
  void SetUp() override {
    // The base goes first because it resets the operations; called afterwards, it would throw away
    // the replacements made below.
    DaemonTest::SetUp();
    cdaemon::daemonOps().nativeRuntimeOpener = [this](const base::Context& ctx,
                                             const connector::share::NativeRuntimeConfig& cfg) {
      connector::share::NativeRuntimeConfig c = cfg;
      c.UDPOptions = w_.udp;
      return connector::share::OpenNativeRuntime(ctx, c);
    };
    // Resolving the configured resource talks to the cell on its own, apart from the runtime
    // opener, and therefore needs the same UDP options.
    cdaemon::daemonOps().configuredResourceResolver =
        [this](const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding,
               state::Store* store, const state::ConnectorResourceBinding* configured) {
          return cli::local::agent::ResolveConfiguredResourceWithResult(ctx, binding, store,
                                                                            configured, w_.udp);
        };
  }

  // The stand-in's tunnel CA and name and its hub, pinned.
  std::vector<std::string> standinFlags(runningDaemon& d, const connector::share::NativeRuntimeConfig& cfg) {
    // The Hub's host, port and key are passed together, as a partial set is refused. The
    // certificate is written to the daemon's own temporary directory and so lives as long as the
    // daemon.
    return {"--tunnel-ca-file",
            d.h.tmp.WriteFile("ca.pem", w_.srv->CACertPEM()),
            "--tunnel-server-name",
            "localhost",
            "--hub-host",
            cfg.Hub.Host,
            "--hub-port",
            "443",
            "--hub-server-public-key-b64",
            cfg.Hub.ServerPublicKeyB64};
  }

  // The operations installed in SetUp capture this fixture and read w_.udp. TearDown resets them
  // while the fixture still exists, so they do not outlive it.
  cdaemon::testing::StandinShareWorld w_;
};

// A registered device of owner_1 in stateDir with its connector resource "web-a", as a login and
// publish leave it.
zarn::ConnectorResource registerDevice(const cdaemon::testing::StandinShareWorld& w,
                                       const std::string& stateDir) {
  connector::share::NativeRuntime rt =
      connector::share::OpenNativeRuntime(base::Background(), w.runtimeConfig(stateDir)).value();
  // The name \"web-a\" has to equal the ConnectorID that shareOf writes, since both describe the
  // same connector.
  auto req = zarn::NewNativeConnectorResourceRequest("web-a", "").value();
  zarn::ConnectorResource resource = zarn::ResolveRegisteredAgentConnectorResource(
                                         base::Background(), rt.Binding.get(), req, w.udp)
                                         .value()
                                         .Resource;
  // The runtime is closed before the daemon opens its own on the same state directory; what the
  // test needs afterwards is the resource alone.
  EXPECT_FALSE(rt.Close());
  return resource;
}

state::LocalShare shareOf(const zarn::ConnectorResource& resource,
                          const testsupport::HTTPOrigin& web) {
  // The identifiers come from the registered resource, with its public key as the resource ID, and
  // the target from the running origin. The port appears both in TargetURL and in LocalPort, and
  // the two must agree.
  state::LocalShare s;
  s.CRID = resource.CRID;
  s.ResourceID = resource.ResourcePublicKey;
  s.ConnectorID = "web-a";
  s.ConnectorRoutingID = resource.ConnectorRoutingID;
  s.KnockResourceID = resource.KnockResourceID;
  s.TargetURL = "http://" + web.Addr();
  s.LocalIP = "127.0.0.1";
  s.LocalPort = web.Port();
  s.DesiredState = "on";
  s.ServingEpoch = 1;
  return s;
}

TEST_F(DaemonStandinTest, ServesARegisteredShareThroughTheEdgeUntilCancelled) {
  runningDaemon d;
  d.stateDir = d.h.tmp.path() + "/state";
  // The device registers and provisions its connector resource first (publish does this).
  const connector::share::NativeRuntimeConfig cfg = w_.runtimeConfig(d.stateDir);
  const zarn::ConnectorResource resource = registerDevice(w_, d.stateDir);
  testsupport::HTTPOrigin web("web-a");
  auto registry = state::OpenLocalShareRegistry(d.stateDir, base::RealClock()).value();
  // The owner is bound before the share is put, the order the other registry tests follow too.
  ASSERT_FALSE(registry.BindOwner(base::Background(), "owner_1"));
  const state::LocalShare s = shareOf(resource, web);
  ASSERT_FALSE(registry.Put(base::Background(), s));

  d.start(standinFlags(d, cfg));
  // The edge answers with the origin's text only when the entire route stands, which takes the
  // daemon a while, so the test polls. The origin was created with the text \"web-a\" to make its
  // answer recognisable.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return w_.get(resource.ConnectorRoutingID) == "web-a";
  })) << w_.get(resource.ConnectorRoutingID)
      << d.h.err.str();

  cdaemon::IPCClient client;
  client.StateDir = d.stateDir;
  client.SocketPath = d.stateDir + "/daemon.sock";
  cdaemon::IPCClient::StatusResult st = client.Status(base::Background());
  ASSERT_FALSE(st.err) << st.err.Message();
  // The status maps the resource ID to the CRID. Comparing the whole map also shows that no other
  // share is running.
  EXPECT_EQ(st.status.Running, (std::map<std::string, std::string>{{s.ResourceID, s.CRID}}));

  d.cancel();
  EXPECT_NE(d.wait(), 0);
  // The exit of the command must take the route down: the origin is still up, so its text could
  // come through if the tunnel had survived.
  EXPECT_NE(w_.get(resource.ConnectorRoutingID), "web-a");
  // A single admission in the book means that the daemon was admitted once and did not open a
  // second session along the way. Its closing is polled for, because the cell may note it after
  // the daemon has returned.
  ASSERT_EQ(w_.book->All().size(), 1u);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return w_.book->All()[0].state == ts::AdmissionState::kClosed; }));
}

}  // namespace
}  // namespace cli::cmd

namespace cli::cmd {
namespace {

// A headless deployment on a device already registered: no credential file is needed, the
// configured resource is re-authorised with the cell, the share is written into the registry
// after the factory opened, and it is served at once.
TEST_F(DaemonStandinTest, HeadlessShareOnARegisteredDeviceIsServedWithoutACredential) {
  runningDaemon d;
  d.stateDir = d.h.tmp.path() + "/state";
  const connector::share::NativeRuntimeConfig cfg = w_.runtimeConfig(d.stateDir);
  const zarn::ConnectorResource resource = registerDevice(w_, d.stateDir);
  testsupport::HTTPOrigin web("web-a");
  // The owner is bound but no share is put, so the share that gets served can come from the YAML
  // file alone.
  ASSERT_FALSE(
      state::OpenLocalShareRegistry(d.stateDir, base::RealClock()).value().BindOwner(base::Background(), "owner_1"));
  const state::LocalShare s = shareOf(resource, web);
  const std::string yaml = writeHeadlessConfig(d.h.tmp, s);
  std::vector<std::string> flags = standinFlags(d, cfg);
  // There is no --enrollment-token-file here. A first bootstrap is refused without one, but
  // registerDevice has already left a registered device in this directory.
  flags.insert(flags.end(), {"--headless-config", yaml});
  d.start(flags);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return w_.get(resource.ConnectorRoutingID) == "web-a";
  })) << w_.get(resource.ConnectorRoutingID)
      << d.h.err.str();
  // A registry opened afresh reads what the daemon stored, while the daemon is still running, so
  // the record was written during start-up and not on the way out.
  auto stored =
      state::OpenLocalShareRegistry(d.stateDir, base::RealClock()).value().Get(base::Background(), s.ResourceID);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->DesiredState, "on");
  d.cancel();
  EXPECT_NE(d.wait(), 0);
}

}  // namespace
}  // namespace cli::cmd
