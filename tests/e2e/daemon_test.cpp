// `zarn daemon run` as an operator runs it under external supervision: refused without an account
// owner, then serving its control socket, a second one saying that it waits for the lease, and
// ended by SIGTERM as a cancelled command that logs the signal and leaves the state directory to
// the next daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/harness.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::HasSubstr;

constexpr int kCanceledExit = 130;

std::vector<std::string> userEnv(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
}

TEST(DaemonE2ETest, ExternalDaemonServesItsSocketAndEndsOnSigterm) {
  testsupport::TempDir home("zarn-e2e");
  const std::string state = home.path() + "/state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const std::vector<std::string> run = {ZARN_BINARY, "daemon",      "run", "--supervision",
                                        "external",  "--state-dir", state};

  testsupport::RunOptions o;
  o.clearEnv = true;
  o.env = userEnv(home.path());
  testsupport::RunResult refused = testsupport::RunProgram(run, o);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Zarn share daemon has no durable account owner"));

  // The account owner a login and publish would have recorded.
  {
    std::ofstream f(state + "/local_shares.json");
    f << R"({"version":2,"owner_id":"owner_1","shares":{}})"
      << "\n";
  }
  ASSERT_EQ(::chmod((state + "/local_shares.json").c_str(), 0600), 0);

  e2e::DaemonProcess daemon(run, userEnv(home.path()), home.path() + "/daemon.err");
  ASSERT_TRUE(daemon.started());

  const std::string socket = state + "/daemon.sock";
  testsupport::RunResult status;
  auto answers = [&] {
    status = e2e::ControlSocket(socket, "GET", "/status");
    return status.status == 0;
  };
  ASSERT_TRUE(e2e::Await(answers)) << status.err << daemon.err();
  EXPECT_THAT(status.out, HasSubstr(R"("job_version":"6/4.8.0")"));
  EXPECT_THAT(status.out, HasSubstr(R"("running":{})"));

  // A second daemon on the same directory waits for the lease, and says so.
  {
    e2e::DaemonProcess second(run, userEnv(home.path()), home.path() + "/second.err");
    ASSERT_TRUE(second.started());
    const std::string waits = "msg=\"share daemon waits for the daemon lease of its state directory\"";
    (void)e2e::Await([&] { return second.err().find(waits) != std::string::npos; });
    EXPECT_THAT(second.err(), HasSubstr(waits + " state_dir=" + state + " wait=1m0s\n"));
    EXPECT_EQ(second.terminate(), kCanceledExit) << second.err();
  }

  EXPECT_EQ(daemon.terminate(), kCanceledExit) << daemon.err();
  // The supervisor's ordinary stop: logged with its signal, not the interactive "interrupted".
  EXPECT_THAT(daemon.err(), HasSubstr("msg=\"share daemon stopped by signal\" signal=terminated\n"));
  EXPECT_THAT(daemon.err(), ::testing::Not(HasSubstr("interrupted")));
  EXPECT_NE(e2e::ControlSocket(socket, "GET", "/status").status, 0);

  // The lease went with the process: the next daemon starts at once, serves, and is ended the
  // same way.
  e2e::DaemonProcess next(run, userEnv(home.path()), home.path() + "/next.err");
  ASSERT_TRUE(next.started());
  EXPECT_TRUE(e2e::Await(answers)) << status.err << next.err();
  EXPECT_EQ(next.terminate(), kCanceledExit) << next.err();
}

}  // namespace
