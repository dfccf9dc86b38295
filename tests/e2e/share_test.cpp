// Sharing as a new user does it, against zarn-standin in a private network namespace: `zarn share`
// on an empty home enrols this device with the stand-in's hub and cell, and a headless
// `zarn daemon run` enrols with a provisioned token and serves a local app through the edge.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/exec.h"
#include "base/json.h"
#include "tests/e2e/harness.h"
#include "testsupport/http_origin.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kCanceledExit = 130;
constexpr int kDaemonRunningExit = 7;

class ShareE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_->Start("zarn-e2e-share", "shared text\n");
    standin_ = suite_->get();
  }
  static void TearDownTestSuite() {
    standin_ = nullptr;
    suite_->Stop();
  }

  void SetUp() override {
    std::string why = suite_->NotReady();
    ASSERT_TRUE(why.empty()) << why;
  }

  testsupport::RunOptions userRun() const {
    testsupport::RunOptions o;
    o.clearEnv = true;
    o.env = standin_->UserEnv(home_.path());
    o.timeout = base::kSecond * 60;
    return o;
  }
  testsupport::RunResult zarn(std::vector<std::string> args) {
    args.insert(args.begin(), ZARN_BINARY);
    return testsupport::RunProgram(args, userRun());
  }
  int64_t hubRequests() const {
    base::Result<std::string> seen = standin_->Admin("/_standin/seen", "");
    EXPECT_TRUE(seen.has_value()) << seen.error().Message();
    const std::string text = seen.value_or("{}");
    base::Result<base::json::Value> v = base::json::Parse(text);
    const base::json::Value* n = v && v->IsObject() ? v->Find("hub_requests") : nullptr;
    return n != nullptr ? std::stoll(std::string(n->Text())) : -1;
  }

  static inline e2e::SuiteStandin* suite_ = new e2e::SuiteStandin();
  static inline e2e::Standin* standin_ = nullptr;
  testsupport::TempDir home_{"zarn-e2e-home"};
};

TEST_F(ShareE2ETest, NewUserSharesThenSharesAgainWithoutEnrolling) {
  const int64_t before = hubRequests();
  testsupport::RunResult first = zarn({"share", standin_->Get("crid"), "--output", "json"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("Using a new device identity."));
  const std::string out = first.out;
  base::Result<base::json::Value> answer = base::json::Parse(out);
  ASSERT_TRUE(answer && answer->IsObject()) << first.out;
  const base::json::Value* link = answer->Find("zarn");
  ASSERT_NE(link, nullptr) << first.out;
  // The link the program verified before printing it opens on the stand-in's link origin.
  EXPECT_TRUE(std::string(link->Text()).starts_with(standin_->Get("link_origin"))) << first.out;
  EXPECT_GT(hubRequests(), before);

  // Warm: the registered device signs the request itself; the hub is asked nothing.
  const int64_t enrolled = hubRequests();
  testsupport::RunResult again = zarn({"share", standin_->Get("crid")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, Not(HasSubstr("Using a new device identity.")));
  EXPECT_THAT(again.out, HasSubstr(standin_->Get("link_origin")));
  EXPECT_EQ(hubRequests(), enrolled);
}

// A running `zarn daemon run` with its standard error kept in a file.
class DaemonProcess {
 public:
  DaemonProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& errPath)
      : errPath_(errPath) {
    const int errFd = ::open(errPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    base::exec::Cmd cmd;
    cmd.path = ZARN_BINARY;
    cmd.args = args;
    cmd.env = env;
    cmd.std_err = base::exec::Stdio::Fd(errFd);
    base::Result<base::exec::Process> p = base::exec::Start(base::Background(), cmd);
    ::close(errFd);
    if (p) process_.emplace(std::move(*p));
  }
  ~DaemonProcess() {
    if (process_ && !ended_) {
      (void)process_->Signal(SIGKILL);
      (void)process_->Wait();
    }
  }
  bool started() const { return process_.has_value(); }
  std::string err() const { return testsupport::ReadFile(errPath_); }
  // Sends SIGTERM and waits: the exit code, or -1.
  int terminate() {
    if (!process_ || process_->Signal(SIGTERM)) return -1;
    ended_ = true;
    base::Result<base::exec::ExitStatus> s = process_->Wait();
    return s ? s->code : -1;
  }

 private:
  std::string errPath_;
  std::optional<base::exec::Process> process_;
  bool ended_ = false;
};

testsupport::RunResult controlSocket(const std::string& socket, const std::string& method, const std::string& path) {
  return testsupport::RunProgram(
      {"/usr/bin/curl", "-sSf", "--max-time", "5", "-X", method, "--unix-socket", socket, "http://zarn" + path},
      std::vector<std::string>{});
}

// Asks through the edge until the app answers. A daemon under external supervision waits for its
// supervisor's first reload (30 s at most) before it serves: it gets one as soon as its control
// socket answers. Then the daemon enrols, registers and logs in.
e2e::Standin::EdgeAnswer awaitServing(const e2e::Standin& s, const std::string& routingID, const std::string& socket) {
  for (int i = 0; i < 200 && controlSocket(socket, "POST", "/reload").status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  e2e::Standin::EdgeAnswer got;
  for (int i = 0; i < 240; ++i) {
    got = s.EdgeGet(routingID, "/");
    if (got.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return got;
}

TEST_F(ShareE2ETest, HeadlessDaemonServesALocalAppThroughTheEdge) {
  testsupport::HTTPOrigin app("hello from the local app");
  base::Result<std::map<std::string, std::string>> c = standin_->Connector("owner_e2e", "e2e-app");
  ASSERT_TRUE(c) << c.error().Message();

  const std::string state = home_.path() + "/state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const std::string config = home_.WriteFile("headless.yaml", e2e::Standin::HeadlessConfig(*c, "http://" + app.Addr()));
  const std::string token = home_.WriteFile("enrollment-token", c->at("enrollment_token") + "\n");
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(token.c_str(), 0600), 0);
  std::vector<std::string> run = {ZARN_BINARY,   "daemon",      "run",        "--supervision",
                                  "external",    "--state-dir", state,        "--headless-config",
                                  config,        "--tunnel-ca-file", standin_->Get("ca_file"),
                                  "--tunnel-server-name", "localhost"};
  std::vector<std::string> firstRun = run;
  firstRun.insert(firstRun.end(), {"--enrollment-token-file", token});
  const std::vector<std::string> env = standin_->UserEnv(home_.path());

  {
    DaemonProcess daemon(firstRun, env, home_.path() + "/daemon.err");
    ASSERT_TRUE(daemon.started());
    e2e::Standin::EdgeAnswer got = awaitServing(*standin_, c->at("connector_routing_id"), state + "/daemon.sock");
    ASSERT_EQ(got.status, 200) << got.error << got.body << daemon.err();
    EXPECT_EQ(got.body, "hello from the local app");

    testsupport::RunResult status = controlSocket(state + "/daemon.sock", "GET", "/status");
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("\"serving\""));
    EXPECT_THAT(status.out, HasSubstr(c->at("resource_id")));

    // The state directory has its daemon: a second one under external supervision waits a minute
    // for the lease, then stops.
    testsupport::RunOptions o = userRun();
    o.timeout = base::kSecond * 120;
    testsupport::RunResult second = testsupport::RunProgram(run, o);
    EXPECT_EQ(second.status, kDaemonRunningExit) << second.err;

    EXPECT_EQ(daemon.terminate(), kCanceledExit) << daemon.err();
  }
  // The token was spent on the first start: the registered state serves again without it.
  {
    DaemonProcess daemon(run, env, home_.path() + "/daemon2.err");
    ASSERT_TRUE(daemon.started());
    e2e::Standin::EdgeAnswer got = awaitServing(*standin_, c->at("connector_routing_id"), state + "/daemon.sock");
    ASSERT_EQ(got.status, 200) << got.error << got.body << daemon.err();
    EXPECT_EQ(got.body, "hello from the local app");
    EXPECT_EQ(daemon.terminate(), kCanceledExit) << daemon.err();
  }
}

}  // namespace
