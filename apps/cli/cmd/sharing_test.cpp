// The readiness wait on a fake clock against the stand-in, its explanation by a share daemon with
// scripted status on a real control socket, and the status and inspect commands.
#include "apps/cli/cmd/sharing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "apps/cli/api/service_error.h"
#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/cmd/sharing_fixture_testing.h"
#include "apps/cli/cmd/testdata/publish_vectors.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/fs.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/strings.h"
#include "base/task.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/errors.h"
#include "standin/managed_resources.h"
#include "standin/tunnel_resources.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {
namespace {

using local::daemon::IPCServer;
using local::daemon::ResourceDiagnostic;
using local::state::LocalShare;
using ::testing::HasSubstr;
using ::testing::Not;

// The port a TCP listener got.
int portOf(const std::shared_ptr<base::net::TCPListener>& l) {
  // The cast is to a reference, so an address of another kind throws instead of yielding a wrong
  // port.
  return dynamic_cast<const base::net::TCPAddr&>(l->Addr()).AddrPort().Port();
}

// The vectors pin the delay to the nanosecond, which fixes the seed text, the hash byte and the
// rounding together.
TEST(SharingPollDelay, FollowsTheVectors) {
  for (const vectors::PollDelay& v : vectors::kPollDelays) {
    EXPECT_EQ(sharingPollDelay(v.crid, v.attempt).Nanoseconds(), v.nanoseconds) << v.crid << " #" << v.attempt;
  }
  // A negative attempt is treated like attempt 0 and gets the first delay without jitter.
  EXPECT_EQ(sharingPollDelay("x", -3), base::kMillisecond * 200);
  const base::Duration third = sharingPollDelay("zz3q5ngwdfqk7a2m4v", 3);
  // Attempt 3 doubles 200 ms three times to 1600 ms, and the deepest cut of 80 % leaves 1280 ms.
  EXPECT_GE(third, base::kMillisecond * 1280);
  EXPECT_LE(third, base::kMillisecond * 1600);
}

TEST(SharingPollDelay, RetryableFailures) {
  // The service error is wrapped in another one, as a client would return it, so the check must
  // look through the chain to find the status.
  auto svc = [](int status) {
    auto e = std::make_shared<api::Error>();
    e->StatusCode = status;
    return base::Errorf("get sharing: %w", base::Error(std::shared_ptr<const base::ErrorValue>(e)));
  };
  for (int status : {408, 425, 429, 500, 502, 503, 504}) EXPECT_TRUE(retryableSharingPollError(svc(status))) << status;
  // 501 is the telling case here: being a server error is not enough to be retried.
  for (int status : {400, 401, 404, 409, 501}) EXPECT_FALSE(retryableSharingPollError(svc(status))) << status;
  EXPECT_TRUE(retryableSharingPollError(base::NewError("connection reset by peer")));
  // No error at all is nothing to retry.
  EXPECT_FALSE(retryableSharingPollError({}));
  // Each kind is wrapped as well. None of them carries a service status, so without their own
  // checks they would be retried as transport failures.
  for (const base::Kind* kind : {&base::ErrCanceled, &base::ErrDeadlineExceeded, &sdk::zarn::ErrInvalidAPIResponse,
                                 &base::net::ErrCertificateVerification, &base::net::ErrNoSuchHost}) {
    EXPECT_FALSE(retryableSharingPollError(base::Errorf("request: %w", *kind))) << kind->Text();
  }
}

// Plays a running daemon's manager with scripted diagnostics: while startingReads lasts, the
// resource reports "starting" before its diagnostic.
class StubManager final : public local::daemon::ShareManager {
 public:
  std::map<std::string, ResourceDiagnostic> Diagnostics() override {
    std::lock_guard lock(mu);
    // The count shows how often the daemon was asked, which lets a test prove that it was not
    // asked at all.
    ++reads;
    if (startingReads > 0) {
      --startingReads;
      // No failure field and no retry attempt is set, so the settle loop takes this answer as one
      // that may still change.
      return {{resourceID, ResourceDiagnostic{.State = "starting", .LastTransition = base::Time::FromUnix(1700000000, 0)}}};
    }
    return diagnostics;
  }
  base::Task<base::Error> Run(base::Context ctx) override {
    // Waiting for the context keeps the manager running for as long as its server does. The wait
    // is handed to base::Blocking because it blocks.
    co_await base::Blocking([ctx] { ctx.Done().Wait(); });
    co_return base::Error();
  }
  std::map<std::string, std::string> Running() override {
    std::lock_guard lock(mu);
    return running;
  }
  void SetOverlay(local::daemon::Overlay) override {}
  void Trigger() override {}

  std::mutex mu;
  std::string resourceID;
  int startingReads = 0;
  int reads = 0;
  std::map<std::string, ResourceDiagnostic> diagnostics;
  std::map<std::string, std::string> running;
};

// A control server on its own thread, stopped at the end of the test.
class Daemon {
 public:
  // The constructor returns only after the server answers, so a test can use the socket at once.
  Daemon(std::string stateDir, std::string socket) {
    server_.StateDir = std::move(stateDir);
    server_.SocketPath = std::move(socket);
    server_.Manager = manager;
    server_.JobVersion = "6/4.8.0";
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The context is copied into the thread, which outlives this constructor.
    thread_ = std::thread([this, ctx = ctx] { (void)server_.Run(ctx); });
    local::daemon::IPCClient c{.SocketPath = server_.SocketPath, .clock = &base::RealClock()};
    // Without this wait, a test's first status read could arrive before the socket exists and see
    // no daemon.
    base::Error ready = c.WaitReady(base::Background());
    EXPECT_FALSE(ready) << ready.Message();
  }
  ~Daemon() {
    // The cancellation must come before the join, because the server runs until its context ends.
    cancel_();
    thread_.join();
  }
  // The manager is shared with the server, and tests change its script through this pointer while
  // the server runs. It is declared before the server, so it exists when the constructor body
  // hands it over.
  std::shared_ptr<StubManager> manager = std::make_shared<StubManager>();

 private:
  IPCServer server_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

class SharingTest : public api::testing::StandinSuite {
 protected:
  static standin::TunnelIdentity tunnel(bool on = true) {
    // The counter lives across tests, so each tunnel gets a name of its own on the backend they
    // share.
    static int made = 0;
    auto id = standin::AddTunnelResource(srv_->backend(), base::Sprintf("ready-%d", ++made), on);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or(standin::TunnelIdentity{});
  }
  static void script(const std::string& crid, standin::SharingScript s) {
    // The assertion macro returns from the function on failure, which is why this helper returns
    // nothing.
    ASSERT_TRUE(standin::ScriptSharing(srv_->backend().store, crid, s));
  }
  static LocalShare share(const standin::TunnelIdentity& id, std::string connectorID = "dash", int port = 1,
                          std::string desired = "on", uint64_t epoch = 1) {
    return testing::localShareOf(id, std::move(connectorID), port, std::move(desired), epoch);
  }
  // The service client over the stand-in whose retries do not wait.
  static std::shared_ptr<api::AccountClient> client(std::string baseURL = "",
                                                    std::shared_ptr<base::http::Doer> doer = nullptr) {
    api::Config config;
    config.BaseURL = baseURL.empty() ? srv_->BaseURL() : baseURL;
    config.APIKey = srv_->APIKey();
    // The suite's own HTTP client is the default. Passing a different one changes how the
    // connection is made and leaves the service the same.
    config.HTTPClient = doer ? doer : *doer_;
    // The client's own retries happen immediately, so they add no real time to a test.
    config.Sleep = [](base::Duration) {};
    base::Result<std::shared_ptr<api::AccountClient>> c = api::New(config);
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }
  base::Result<api::Sharing> wait(const LocalShare& s, uint64_t epoch, base::Duration limit,
                                  std::shared_ptr<api::AccountClient> c = nullptr,
                                  const base::Context& ctx = base::Background()) {
    // Two sleepers are expected, the wait's limit and its poll delay. The driver advances only
    // when both are waiting, so a request in progress does not lose its limit to the clock. It
    // stops when this function returns.
    testing::ClockDriver driver(clock_, 2);
    return waitForSharingWithPollLimit(ctx, c ? *c : *client(), s, epoch, limit, kSharingRequestLimit, clock_);
  }
  size_t sharingReads() {
    size_t n = 0;
    // Reads of the resource itself are left out, so the number is that of sharing polls since the
    // last markSeen.
    for (const standin::SeenRequest& r : seen()) n += base::HasSuffix(r.target, "/sharing") ? 1 : 0;
    return n;
  }

  testsupport::FakeClock clock_;
};

TEST_F(SharingTest, WaitEndsWhenTheShareServesAtTheEpoch) {
  const standin::TunnelIdentity id = tunnel();
  // The third read is the first to report serving, so exactly three reads are expected below.
  script(id.crid, {.connection_state = "connecting", .serve_after_reads = 3});
  base::Result<api::Sharing> got = wait(share(id), 1, base::kSecond * 30);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ConnectionState, "serving");
  EXPECT_EQ(sharingReads(), 3u);

  // 503s and a transport failure are retried within the limit.
  markSeen();
  srv_->Faults().Add(fault("GET", "/v1/resources/" + id.crid + "/sharing", 503, 4));
  got = wait(share(id), 1, base::kSecond * 30);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Four failed reads and the one that succeeds make at least five.
  EXPECT_GE(sharingReads(), 5u);
}

TEST_F(SharingTest, WaitTimesOutWithTheLastState) {
  const standin::TunnelIdentity id = tunnel();
  // The script never reaches serving, so only the limit can end this wait.
  script(id.crid, {.connection_state = "connecting"});
  base::Result<api::Sharing> got = wait(share(id), 1, base::kSecond * 3);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
  // The whole message is compared. Nothing follows the deadline text, because the last poll
  // succeeded and left no failure to join.
  EXPECT_EQ(got.error().Message(),
            "Zarn share " + id.crid +
                " did not start serving within 3s (last state: desired=on, connection=connecting, serving_epoch=1): "
                "context deadline exceeded");
  // With the longest jitter the reads fall at 0, 0.2, 0.6 and 1.4 s, so three within 3 s is a
  // lenient floor.
  EXPECT_GE(sharingReads(), 3u);

  // Nothing ever answers: the detail says so and the last failure is joined.
  base::Result<api::Sharing> refused = wait(share(id), 1, base::kSecond * 2, client("https://127.0.0.1:1"));
  ASSERT_FALSE(refused.has_value());
  // The newline at the end shows that a second error was joined behind the timeout, namely the
  // last refused connection.
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("did not start serving within 2s (no sharing-state response completed): context deadline "
                        "exceeded\n"));
}

TEST_F(SharingTest, DefiniteAnswersEndTheWaitAtOnce) {
  const standin::TunnelIdentity id = tunnel();
  const standin::TunnelIdentity other = tunnel();
  const std::string path = "/v1/resources/" + id.crid + "/sharing";
  struct Case {
    std::string name;
    std::function<void()> arm;
    uint64_t epoch;
    std::string message;
    const base::Kind* kind;
    int status = 0;
  };
  // The cases run in order on one resource. The second leaves it at epoch 3, so the later ones
  // wait for 3 and fail for their own reason and not for a mismatch.
  std::vector<Case> cases = {
      {"regressed", [] {}, 2, "Zarn sharing state regressed to serving epoch 1 below 2", nullptr},
      {"advanced", [&] { script(id.crid, {.serving_epoch = 3}); }, 2,
       "Zarn sharing state advanced to serving epoch 3 while waiting for 2", nullptr},
      {"not found", [&] { srv_->Faults().Add(fault("GET", path, 404)); }, 3, "", nullptr, 404},
      {"invalid answer", [&] { srv_->Faults().Add([&] {
         standin::Fault f = fault("GET", path, 200);
         // The epoch becomes a string where a number belongs, so the answer arrives with status
         // 200 and fails to decode.
         f.data_patch = R"({"serving_epoch":"5"})";
         return f;
       }()); },
       3, "", &sdk::zarn::ErrInvalidAPIResponse},
  };
  for (const Case& c : cases) {
    // Resetting the record for each case is what makes the count of one read below meaningful.
    markSeen();
    c.arm();
    base::Result<api::Sharing> got = wait(share(id), c.epoch, base::kSecond * 30);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (!c.message.empty()) EXPECT_EQ(got.error().Message(), c.message) << c.name;
    if (c.kind != nullptr) EXPECT_TRUE(base::Is(got.error(), *c.kind)) << c.name << ": " << got.error().Message();
    if (c.status != 0) {
      const auto* svc = base::As<api::Error>(got.error());
      ASSERT_NE(svc, nullptr) << c.name << ": " << got.error().Message();
      EXPECT_EQ(svc->StatusCode, c.status);
    }
    // A definite answer must not be dressed up as a timeout.
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("did not start serving"))) << c.name;
    // One read proves that the failure was neither retried nor slept on.
    EXPECT_EQ(sharingReads(), 1u) << c.name;
  }
  // An answer about another resource is refused before anything else.
  LocalShare mismatched = share(id);
  // Only the CRID is swapped. The service truthfully answers about the other tunnel, and that
  // answer no longer fits the remaining fields of the share.
  mismatched.CRID = other.crid;
  base::Result<api::Sharing> identity = wait(mismatched, 1, base::kSecond * 30);
  ASSERT_FALSE(identity.has_value());
  EXPECT_TRUE(base::Is(identity.error(), ErrLocalSharingIdentity)) << identity.error().Message();

  // A certificate the client does not trust.
  base::Result<api::Sharing> untrusted =
      wait(share(id), 3, base::kSecond * 30, client("", sdk::zarn::newHTTPClient()));
  ASSERT_FALSE(untrusted.has_value());
  // The certificate failure must come through as itself. Were it retried, the wait would end in a
  // timeout and hide the cause.
  EXPECT_TRUE(base::Is(untrusted.error(), base::net::ErrCertificateVerification)) << untrusted.error().Message();
  EXPECT_THAT(untrusted.error().Message(), Not(HasSubstr("did not start serving")));
}

TEST_F(SharingTest, InterruptEndsTheWaitWithTheCancellationAlone) {
  const standin::TunnelIdentity id = tunnel();
  script(id.crid, {.connection_state = "connecting"});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The placeholder error makes a waiter that never stored its result fail the message check.
  base::Result<api::Sharing> got = std::unexpected(base::NewError("not run"));
  // The wait gets its own thread and no clock driver, so the fake time stands still and only the
  // cancellation can end it.
  std::thread waiter([&, ctx = ctx] {
    got = waitForSharingWithPollLimit(ctx, *client(), share(id), 1, base::kSecond * 30, kSharingRequestLimit, clock_);
  });
  // Two sleepers mean that the first poll is over and the wait is in its delay. The cancellation
  // therefore lands in the sleep and not in a request.
  ASSERT_TRUE(clock_.BlockUntil(2));
  cancel();
  waiter.join();
  ASSERT_FALSE(got.has_value());
  // The exact text shows that no timeout or last state was added.
  EXPECT_EQ(got.error().Message(), "context canceled");
}

// These tests give the wait a state directory of its own, with or without a daemon on the socket
// inside it.
class DiagnosticsTest : public SharingTest {
 protected:
  void SetUp() override {
    SharingTest::SetUp();
    stateDir_ = tmp_.path() + "/state";
    ASSERT_EQ(::mkdir(stateDir_.c_str(), 0700), 0);
    opts_.clock = &clock_;
    // The empty environment keeps the variables of the machine running the tests from influencing
    // where the socket is looked for.
    opts_.lookupEnv = &env_;
  }
  // The readiness wait of a share held "connecting", explained.
  std::string explained(const standin::TunnelIdentity& id, const std::string& stateDir) {
    script(id.crid, {.connection_state = "connecting"});
    const LocalShare s = share(id);
    // The same driver serves the readiness wait and the settle loop after it, since both have a
    // limit and a pause on this clock.
    testing::ClockDriver driver(clock_, 2);
    base::Result<api::Sharing> got =
        waitForSharingWithDiagnostics(base::Background(), opts_, *client(), &s, stateDir, 1, base::kSecond);
    EXPECT_FALSE(got.has_value());
    return got ? "" : got.error().Message();
  }
  // The daemon has to listen where the code under test will look for it, which is this name inside
  // the state directory.
  std::string socket() const { return stateDir_ + "/daemon.sock"; }

  testsupport::TempDir tmp_{"zarn-sharing-diag"};
  std::string stateDir_;
  base::env::MapEnv env_;
  globalOpts opts_;
};

TEST_F(DiagnosticsTest, FailedWaitIsExplainedByTheDaemon) {
  const standin::TunnelIdentity id = tunnel();
  // Every explanation below must end in this unchanged timeout, so that the daemon's view adds to
  // the failure and does not replace it.
  const std::string timeout =
      "Zarn share " + id.crid +
      " did not start serving within 1s (last state: desired=on, connection=connecting, serving_epoch=1): context "
      "deadline exceeded";
  // A relative directory fails before any socket is tried.
  EXPECT_EQ(explained(id, "relative/state"),
            "Zarn share did not become ready (daemon socket unresolved: share daemon state directory must be absolute): " +
                timeout);
  // The directory exists but nothing listens in it yet.
  EXPECT_EQ(explained(id, stateDir_), "Zarn share did not become ready (daemon state not_running): " + timeout);
  {
    Daemon d(stateDir_, socket());
    // Every optional field is filled in, which checks their order and wording in one message. The
    // failure code keeps its leading zeros because it is text.
    d.manager->diagnostics = {{id.resource_id, ResourceDiagnostic{.State = "retrying",
                                                                  .LastTransition = base::Time::FromUnix(1700000000, 0),
                                                                  .FailureCategory = "network",
                                                                  .FailureCode = "00042",
                                                                  .RetryAttempt = 2,
                                                                  .NextRetryAt = base::Time::FromUnix(1700000060, 0)}}};
    EXPECT_EQ(explained(id, stateDir_),
              "Zarn share did not become ready (daemon state retrying, failure category network, failure code 00042, "
              "retry attempt 2): " +
                  timeout);
    d.manager->diagnostics = {};
    // Listed as running without a diagnostic, the resource counts as unsettled. The loop uses up
    // its 500 ms on the fake clock before this is reported as starting.
    d.manager->running = {{id.resource_id, id.crid}};
    EXPECT_EQ(explained(id, stateDir_), "Zarn share did not become ready (daemon state starting): " + timeout);
    d.manager->running = {};
    // With neither a diagnostic nor a running entry there is nothing to wait for, and the first
    // answer stands.
    EXPECT_EQ(explained(id, stateDir_),
              "Zarn share did not become ready (daemon running, resource diagnostic absent): " + timeout);
  }
  {
    // Another state directory's daemon on this socket answers, and cannot be trusted.
    const std::string other = tmp_.path() + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    Daemon d(other, socket());
    // The message says unavailable and not not_running: something did answer, but its answer was
    // not accepted.
    EXPECT_EQ(explained(id, stateDir_), "Zarn share did not become ready (daemon state unavailable): " + timeout);
  }
}

TEST_F(DiagnosticsTest, SettledStatusWaitsOutStarting) {
  const standin::TunnelIdentity id = tunnel();
  Daemon d(stateDir_, socket());
  d.manager->resourceID = id.resource_id;
  d.manager->startingReads = 3;
  // Setting the count back to zero leaves out any read made while the server came up.
  d.manager->reads = 0;
  d.manager->diagnostics = {{id.resource_id, ResourceDiagnostic{.State = "failed",
                                                                .LastTransition = base::Time::FromUnix(1700000000, 0),
                                                                .FailureCategory = "identity"}}};
  testing::ClockDriver driver(clock_, 2);
  settledDaemonStatus got = settledSharingDaemonStatus(base::Background(), stateDir_, socket(), id.resource_id, clock_);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_TRUE(got.reached);
  EXPECT_EQ(got.status.Resources.at(id.resource_id).State, "failed");
  // Three starting answers and the one that ended the loop make four reads.
  EXPECT_EQ(d.manager->reads, 4);

  // A daemon that stays "starting" is answered as it was when the time is up.
  d.manager->startingReads = 1000;
  // Only about twenty pauses of 25 ms fit into 500 ms, so the thousand starting answers cannot run
  // out first.
  got = settledSharingDaemonStatus(base::Background(), stateDir_, socket(), id.resource_id, clock_);
  ASSERT_FALSE(got.err) << got.err.Message();
  // Running out of time is no error here; the last answer is returned with its state as it was.
  EXPECT_EQ(got.status.Resources.at(id.resource_id).State, "starting");
}

TEST(SharingPreflight, PrivateOriginsAreCheckedBeforeTheyAreDialled) {
  testsupport::TempDir tmp("zarn-preflight");
  const std::string open = tmp.path() + "/open";
  const std::string closed = tmp.path() + "/closed";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // The umask can take bits away from the mode given to mkdir, so it is set again to be sure that
  // the directory really is open to others.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  globalOpts opts;
  auto check = [&](const std::string& path) {
    return preflightShareTarget(base::Background(), opts, "http+unix://" + path, "", 0, path, "");
  };
  // Nothing listens here either, so this message in place of the connection one proves that the
  // directory is checked first.
  EXPECT_EQ(check(open + "/app.sock").Message(), "local Unix origin must be inside a directory you own with mode 0700");
  // The directory passes now, and the failure moves on to the dial.
  EXPECT_EQ(check(closed + "/app.sock").Message(),
            "local private origin is not accepting connections; start it and retry");
  auto listener = base::net::ListenUnix(closed + "/app.sock", 0600);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  EXPECT_FALSE(check(closed + "/app.sock"));
  // The URL and the recorded path disagree. Neither directory exists, and it does not matter,
  // because the comparison comes before both.
  EXPECT_EQ(preflightShareTarget(base::Background(), opts, "http+unix:///x/app.sock", "", 0, "/y/app.sock", "").Message(),
            "local private target is invalid");

  // Loopback TCP goes to the operation of the options.
  opts.preflightTarget = preflightLocalTarget;
  // The URL and the address agree with each other, but the address is not a loopback one.
  EXPECT_EQ(preflightShareTarget(base::Background(), opts, "http://10.0.0.1:80", "10.0.0.1", 80, "", "").Message(),
            "local share target must be a loopback IP and valid port");
  EXPECT_EQ(preflightLocalTarget(base::Background(), "127.0.0.1", 0).Message(),
            "local share target must be a loopback IP and valid port");
  // Port 0 asks the system for a free port, which is then read back from the listener.
  auto tcp = base::net::ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  const int port = portOf(*tcp);
  EXPECT_FALSE(preflightLocalTarget(base::Background(), "127.0.0.1", port));
  (void)(*tcp)->Close();
  // The same port is tried again after its listener is closed, so the only difference from the
  // success above is that nobody accepts.
  base::Error down = preflightLocalTarget(base::Background(), "127.0.0.1", port);
  EXPECT_THAT(down.Message(), HasSubstr(base::Sprintf("local app is not accepting TCP connections at 127.0.0.1:%d: "
                                                      "start it, then try again: ",
                                                      port)));
}

// The status and inspect commands against the stand-in, with the local share registry in a
// temporary state directory.
class StatusCommandTest : public SharingTest {
 protected:
  void SetUp() override {
    SharingTest::SetUp();
    stateDir_ = tmp_.path() + "/state";
    ASSERT_EQ(::mkdir(stateDir_.c_str(), 0700), 0);
  }
  void record(const LocalShare& s) { testing::recordShare(stateDir_, s); }
  // Besides the exit code and both outputs, it holds the requests this one run sent to the
  // service.
  struct Ran {
    int code;
    std::string out, err;
    std::vector<standin::SeenRequest> sent;
  };
  Ran zarn(std::vector<std::string> args, std::function<void(globalOpts&)> setup = nullptr) {
    markSeen();
    Harness h;
    h.env.Set("ZARN_ENDPOINT", srv_->BaseURL());
    // The case's own setup runs last, so it can replace what is set here as well as other
    // operations.
    h.extra.push_back([this, setup](globalOpts& o) {
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::shared_ptr<ServiceClient>(accountClient());
      };
      // The registry and the daemon socket are both looked for under this directory, never under
      // the user's own.
      o.resolveShareStateDir = [this](const std::string&) -> base::Result<std::string> { return stateDir_; };
      if (setup) setup(o);
    });
    Ran r;
    r.code = h.exec(std::move(args));
    r.out = h.out.str();
    r.err = h.err.str();
    r.sent = seen();
    return r;
  }
  // A loopback port where nothing listens.
  static int closedPort() {
    // The port is taken and released at once, so it is a valid number that was free a moment ago.
    auto l = base::net::ListenTCP("tcp", "127.0.0.1:0");
    const int port = portOf(*l);
    (void)(*l)->Close();
    return port;
  }

  testsupport::TempDir tmp_{"zarn-status-cmd"};
  std::string stateDir_;
};

TEST_F(StatusCommandTest, ResourcesThatAreNoTunnel) {
  auto url = standin::AddManagedResource(srv_->backend(), standin::ManagedSpec{.target_url = "https://status.example.test/"});
  ASSERT_TRUE(url.has_value());
  // Both commands must fall back in the same way, as a resource without a tunnel has no separate
  // inspect view.
  for (const std::string cmd : {"status", "inspect"}) {
    Ran r = zarn({cmd, url->crid});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("https://status.example.test/")) << cmd;
    // The sharing request is refused first, and the resource request then finds out what the
    // argument names.
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[1].target, "/v1/resources/" + url->crid);
  }

  // A tunnel whose sharing state the service refuses as invalid input.
  const standin::TunnelIdentity id = tunnel();
  standin::Fault refused = fault("GET", "/v1/resources/" + id.crid + "/sharing", 400);
  // The code in this body, together with status 400, is what makes the command ask a second time.
  refused.body = R"({"error":{"code":"invalid_input","title":"Bad Request","detail":"no"}})";
  refused.headers = {{"Content-Type", "application/problem+json"}};
  srv_->Faults().Add(refused);
  Ran r = zarn({"status", id.crid});
  EXPECT_NE(r.code, 0);
  // The second answer says tunnel, so the user sees the first refusal and not a resource view.
  EXPECT_THAT(r.err, HasSubstr("Bad Request (HTTP 400)"));
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[1].target, "/v1/resources/" + id.crid);
}

TEST_F(StatusCommandTest, LocalSharesAreNamedByCRIDNotConnectorID) {
  const standin::TunnelIdentity id = tunnel();
  record(share(id, "dash"));
  Ran byID = zarn({"status", "dash"});
  // Exit code 2 marks wrong usage, as opposed to a failure at the service.
  EXPECT_EQ(byID.code, 2);
  EXPECT_THAT(byID.err, HasSubstr("status accepts a CRID or resource ID, not a Connector ID; use CRID " + id.crid));
  // The refusal comes from the local registry alone, before any request.
  EXPECT_TRUE(byID.sent.empty());

  Ran status = zarn({"status", id.crid});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Target:"));
  // The recorded port is 1, where no app was started. Status still succeeds, because it prints the
  // target without dialling it.
  EXPECT_THAT(status.out, HasSubstr("http://127.0.0.1:1"));
  EXPECT_THAT(status.out, HasSubstr("Serving epoch:"));
}

TEST_F(StatusCommandTest, InspectShowsTheDaemonAndTheLocalTarget) {
  // A case sets what the service wants, whether the app and the daemon are up, and the pieces of
  // JSON that must appear.
  struct Case {
    std::string name;
    std::string desired;
    bool listening, daemon;
    std::function<void(globalOpts&)> setup;
    std::vector<std::string> want;
  };
  // The second case runs a daemon with a retrying diagnostic and still expects "stopped", because
  // switched-off sharing is reported without asking it. In the third, Unix time 1700000060 is the
  // 22:14:20Z shown as the next retry.
  const std::vector<Case> cases = {
      {"app down, no daemon", "on", false, false, nullptr,
       {R"("daemon_state": "not_running")", R"("local_target_health": "unreachable")"}},
      {"stopped at the service", "off", true, true, nullptr,
       {R"("daemon_state": "stopped")", R"("local_target_health": "healthy")"}},
      {"daemon diagnoses it", "on", true, true, nullptr,
       {R"("daemon_state": "retrying")", R"("failure_category": "network")", R"("retry_attempt": 3)",
        R"("next_retry_at": "2023-11-14T22:14:20Z")"}},
      {"registry unreadable", "on", true, false,
       [](globalOpts& o) {
         o.readLocalShares = [](const base::Context&, const std::string&) -> base::Result<globalOpts::LocalSharesRead> {
           return std::unexpected(base::NewError("local share registry is unreadable"));
         };
       },
       {R"("daemon_state": "unavailable")", R"("failure_category": "local_state")",
        R"("local_target_health": "not_available")"}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh tunnel, because the shares recorded by earlier cases stay in the same
    // registry.
    const standin::TunnelIdentity id = tunnel(c.desired == "on");
    auto app = base::net::ListenTCP("tcp", "127.0.0.1:0");
    ASSERT_TRUE(app.has_value());
    // The listener stays open in every case; a case without an app records a different port, one
    // that has been closed.
    const int port = c.listening ? portOf(*app) : closedPort();
    record(share(id, base::Sprintf("app-%d", port), port, c.desired, c.desired == "on" ? 1 : 0));
    // The daemon ends with its loop pass, so the next case finds the socket free, or finds no
    // daemon when it wants none.
    std::optional<Daemon> d;
    if (c.daemon) {
      d.emplace(stateDir_, stateDir_ + "/daemon.sock");
      d->manager->reads = 0;
      d->manager->diagnostics = {{id.resource_id, ResourceDiagnostic{.State = "retrying",
                                                                     .LastTransition = base::Time::FromUnix(1700000000, 0),
                                                                     .FailureCategory = "network",
                                                                     .RetryAttempt = 3,
                                                                     .NextRetryAt = base::Time::FromUnix(1700000060, 0)}}};
    }
    Ran r = zarn({"-o", "json", "inspect", id.crid}, c.setup);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    for (const std::string& want : c.want) EXPECT_THAT(r.out, HasSubstr(want)) << c.name;
    // A running daemon that was never read proves that the switched-off case stops before the
    // status request.
    if (d && c.desired == "off") EXPECT_EQ(d->manager->reads, 0) << c.name;
  }
}

}  // namespace
}  // namespace cli::cmd
