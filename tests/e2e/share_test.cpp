// Sharing as a new user does it, against zarn-standin in a private network namespace: `zarn share`
// on an empty home enrols this device with the stand-in's hub and cell, and a headless
// `zarn daemon run` enrols with a provisioned token and serves a local app through the edge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/json.h"
#include "tests/e2e/program_testing.h"
#include "testsupport/http_origin.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kCanceledExit = 130;
constexpr int kDaemonRunningExit = 7;

class ShareE2ETest : public e2e::ProgramTest<ShareE2ETest> {
 public:
  static constexpr const char* kName = "zarn-e2e-share";

 protected:
  static int64_t hubRequests() {
    const std::string seen = admin("/_standin/seen", "");
    base::Result<base::json::Value> v = base::json::Parse(seen);
    const base::json::Value* n = v && v->IsObject() ? v->Find("hub_requests") : nullptr;
    return n != nullptr ? std::stoll(std::string(n->Text())) : -1;
  }
};

TEST_F(ShareE2ETest, NewUserSharesThenSharesAgainWithoutEnrolling) {
  const int64_t before = hubRequests();
  testsupport::RunResult first = zarn({"share", standin().Get("crid"), "--output", "json"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("Using a new device identity."));
  const std::string out = first.out;
  base::Result<base::json::Value> answer = base::json::Parse(out);
  ASSERT_TRUE(answer && answer->IsObject()) << first.out;
  const base::json::Value* link = answer->Find("zarn");
  ASSERT_NE(link, nullptr) << first.out;
  // The link the program verified before printing it opens on the stand-in's link origin.
  EXPECT_TRUE(std::string(link->Text()).starts_with(standin().Get("link_origin"))) << first.out;
  EXPECT_GT(hubRequests(), before);

  // Warm: the registered device signs the request itself; the hub is asked nothing.
  const int64_t enrolled = hubRequests();
  testsupport::RunResult again = zarn({"share", standin().Get("crid")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, Not(HasSubstr("Using a new device identity.")));
  EXPECT_THAT(again.out, HasSubstr(standin().Get("link_origin")));
  EXPECT_EQ(hubRequests(), enrolled);
}

TEST_F(ShareE2ETest, HeadlessDaemonServesALocalAppThroughTheEdge) {
  testsupport::HTTPOrigin app("hello from the local app");
  base::Result<std::map<std::string, std::string>> c = standin().Connector("owner_e2e", "e2e-app");
  ASSERT_TRUE(c) << c.error().Message();

  const std::string state = home_.path() + "/state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const std::string config = home_.WriteFile("headless.yaml", e2e::Standin::HeadlessConfig(*c, "http://" + app.Addr()));
  const std::string token = home_.WriteFile("enrollment-token", c->at("enrollment_token") + "\n");
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(token.c_str(), 0600), 0);
  std::vector<std::string> run = {ZARN_BINARY,   "daemon",      "run",        "--supervision",
                                  "external",    "--state-dir", state,        "--headless-config",
                                  config,        "--tunnel-ca-file", standin().Get("ca_file"),
                                  "--tunnel-server-name", "localhost"};
  std::vector<std::string> firstRun = run;
  firstRun.insert(firstRun.end(), {"--enrollment-token-file", token});
  const std::vector<std::string> env = standin().UserEnv(home_.path());

  {
    e2e::DaemonProcess daemon(firstRun, env, home_.path() + "/daemon.err");
    ASSERT_TRUE(daemon.started());
    e2e::Standin::EdgeAnswer got = e2e::AwaitServing(standin(), c->at("connector_routing_id"), state + "/daemon.sock");
    ASSERT_EQ(got.status, 200) << got.error << got.body << daemon.err();
    EXPECT_EQ(got.body, "hello from the local app");

    // The daemon learns that its route serves from a watch of the tunnel's proxies on a ticker:
    // the edge may answer a moment before the status says so.
    testsupport::RunResult status;
    (void)e2e::Await(
        [&] {
          status = e2e::ControlSocket(state + "/daemon.sock", "GET", "/status");
          return status.status != 0 || status.out.find("\"serving\"") != std::string::npos;
        });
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
    e2e::DaemonProcess daemon(run, env, home_.path() + "/daemon2.err");
    ASSERT_TRUE(daemon.started());
    e2e::Standin::EdgeAnswer got = e2e::AwaitServing(standin(), c->at("connector_routing_id"), state + "/daemon.sock");
    ASSERT_EQ(got.status, 200) << got.error << got.body << daemon.err();
    EXPECT_EQ(got.body, "hello from the local app");
    EXPECT_EQ(daemon.terminate(), kCanceledExit) << daemon.err();
  }
}

}  // namespace
