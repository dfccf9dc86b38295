// The zarn program reading an API key as a person gives it: typed at a hidden prompt on a real
// terminal, or piped in.
#include <gtest/gtest.h>

#include <csignal>

#include "standin/server.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {
namespace {

using testsupport::RunOptions;
using testsupport::RunProgram;
using testsupport::RunResult;

constexpr std::string_view kPrompt = "Zarn API key (input hidden): ";

class LoginTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = standin::Server::Start({});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = std::move(*srv);
  }

  RunResult login(RunOptions o) {
    o.clearEnv = true;
    o.env = {"HOME=" + tmp_.path(), "ZARN_CONNECTOR_STATE_DIR=" + tmp_.path() + "/state",
             "ZARN_ENDPOINT=" + srv_->BaseURL(), "SSL_CERT_FILE=" + srv_->CAFile(), "NO_COLOR=1",
             // A half-set hub triple stops the device step before any network traffic.
             "ZARN_CONNECTOR_HUB_HOST=hub.zarn.test"};
    return RunProgram({ZARN_BINARY, "login"}, o);
  }

  // The bearers the account key check sent.
  std::vector<std::string> keyChecks() const {
    std::vector<std::string> out;
    for (const auto& r : srv_->Seen()) {
      if (r.target == "/v1/me") out.push_back(r.Header("Authorization"));
    }
    return out;
  }

  testsupport::TempDir tmp_{"zarn-login"};
  std::unique_ptr<standin::Server> srv_;
};

TEST_F(LoginTerminalTest, AKeyTypedAtTheHiddenPromptIsNotEchoed) {
  RunOptions o;
  o.terminalInput = srv_->APIKey() + "\r";
  RunResult r = login(o);
  ASSERT_TRUE(r.typed) << r.err;
  EXPECT_EQ(r.terminal, "");
  EXPECT_TRUE(r.err.starts_with(std::string(kPrompt) + "\n")) << r.err;
  EXPECT_EQ(r.err.find(srv_->APIKey()), std::string::npos);
  EXPECT_EQ(keyChecks(), std::vector<std::string>{"Bearer " + srv_->APIKey()});
  // The device step stops at the hub configuration, after the key was accepted.
  EXPECT_EQ(r.status, 3) << r.err;
}

TEST_F(LoginTerminalTest, PipedKeys) {
  struct Case {
    std::string name, input;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"CRLF", srv_->APIKey() + "\r\n", 3, ""},
      {"empty pipe", "", 2, "no API key provided"},
      {"wrong shape", "om_live_short\n", 4, "does not look like a Zarn API key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.stdinData = c.input;
    size_t before = keyChecks().size();
    RunResult r = login(o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kPrompt), std::string::npos);
    std::vector<std::string> checks = keyChecks();
    checks.erase(checks.begin(), checks.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(checks, c.status == 3 ? std::vector<std::string>{"Bearer " + srv_->APIKey()} : std::vector<std::string>{});
  }
}

// Ctrl-C at the hidden prompt, or while a pipe that stays open is read, ends login at once as a
// cancellation, with the terminal's echo back on and no key sent anywhere.
TEST_F(LoginTerminalTest, InterruptEndsTheKeyRead) {
  RunOptions atPrompt;
  atPrompt.terminalInput = "";  // nothing typed: the prompt waits
  atPrompt.signal = SIGINT;
  atPrompt.signalAfter = base::kMillisecond * 200;
  atPrompt.timeout = base::kSecond * 30;
  RunResult r = login(atPrompt);
  ASSERT_TRUE(r.typed) << r.err;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(r.echoAtEnd);
  EXPECT_EQ(r.err, std::string(kPrompt) + "\ninterrupted\n");

  RunOptions piped;
  piped.stdinData = "om_live_no_line_end_yet";
  piped.keepStdinOpen = true;
  piped.signal = SIGINT;
  piped.signalAfter = base::kMillisecond * 200;  // from when the program has read what was piped
  piped.timeout = base::kSecond * 30;
  r = login(piped);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.err, "interrupted\n");
  EXPECT_EQ(keyChecks(), std::vector<std::string>{});
}

}  // namespace
}  // namespace cli::cmd
