// A test suite that runs the zarn program as a new user would, against one zarn-standin of its
// own inside the private network namespace: each test has a fresh home, and the suite's
// stand-in is reached through its admin routes for what a test sets up without zarn.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/e2e/harness.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace e2e {

// Suite names the suite (Suite::kName, the stand-in's folder).
template <class Suite>
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_->Start(Suite::kName, "served\n"); }
  static void TearDownTestSuite() { suite_->Stop(); }

  void SetUp() override {
    std::string why = suite_->NotReady();
    ASSERT_TRUE(why.empty()) << why;
  }

  static Standin& standin() { return *suite_->get(); }

  // The user's environment, extraEnv replacing variables of the same name.
  std::vector<std::string> userEnv(std::vector<std::string> extraEnv = {}) const {
    std::vector<std::string> env = standin().UserEnv(home_.path());
    for (std::string& e : extraEnv) {
      std::erase_if(env, [&](const std::string& have) {
        return have.substr(0, have.find('=')) == e.substr(0, e.find('='));
      });
      env.push_back(std::move(e));
    }
    return env;
  }

  // How zarn runs for this test's user: a clean environment (extraEnv replacing variables of the
  // same name) and a minute at most.
  testsupport::RunOptions userRun(std::vector<std::string> extraEnv = {}) const {
    testsupport::RunOptions o;
    o.clearEnv = true;
    o.env = userEnv(std::move(extraEnv));
    o.timeout = base::kSecond * 60;
    return o;
  }

  // Runs zarn with the user's environment, extraEnv replacing variables of the same name.
  testsupport::RunResult zarn(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
                              std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv = {ZARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions o = userRun(std::move(extraEnv));
    o.stdinData = std::move(input);
    return testsupport::RunProgram(argv, o);
  }

  // Posts body to an admin route of the stand-in; its answer, or "" (the failure recorded).
  static std::string admin(const std::string& path, const std::string& body) {
    base::Result<std::string> answer = standin().Admin(path, body);
    EXPECT_TRUE(answer.has_value()) << path << ": " << answer.error().Message();
    return answer.value_or("");
  }

  // A resource made by the admin route from spec (a JSON object); its CRID, or "".
  static std::string managedResource(const std::string& spec) {
    const std::string answer = admin("/_standin/managed", spec);
    base::Result<base::json::Value> doc = base::json::Parse(std::string_view(answer));
    const base::json::Value* data = doc ? doc->Find("data") : nullptr;
    const base::json::Value* crid = data != nullptr ? data->Find("crid") : nullptr;
    EXPECT_NE(crid, nullptr) << answer;
    return crid != nullptr ? std::string(crid->Text()) : "";
  }

  static inline SuiteStandin* suite_ = new SuiteStandin();
  testsupport::TempDir home_{"zarn-e2e-home"};
};

}  // namespace e2e
