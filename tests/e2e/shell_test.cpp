// The program's start: help, version, mistyped commands and invalid settings, as a user sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts the built program as a child process and compares its exit status and output with fixed
// text. The first test is a table: each row gives the arguments and extra environment for one run
// and what that run must produce, and a single loop executes them. The second test checks selected
// lines of the help text. Both clear the inherited environment and point HOME at a temporary
// directory, so the settings of the person running the tests can't change a result.
struct Case {
  const char* name;
  // Arguments after the program path, which the loop puts in front.
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string outPrefix;  // standard output starts with this
  std::string err;        // standard error, exactly
};

TEST(ShellTest, StartHelpVersionAndRefusals) {
  testsupport::TempDir home("zarn-e2e");
  // Three rows share ZARN_OUTPUT=yaml and show where settings are read: version and help still
  // exit with 0, while a run with no arguments exits with 2 and names the bad value.
  const Case cases[] = {
      {"no arguments", {}, {}, 0, "Publish a local app or remote URL as a protected Zarn resource", ""},
      {"mistyped command", {"lsit"}, {}, 2, "", "Error: unknown command \"lsit\" — did you mean `zarn list`?\n"},
      {"word near nothing", {"qqqqqq"}, {}, 2, "",
       "Error: unknown command \"qqqqqq\" — run `zarn --help` for the command list\n"},
      {"control characters never reach the terminal raw", {"\x1b]0;owned\x07"}, {}, 2, "",
       "Error: unknown command \"\\x1b]0;owned\\a\" — run `zarn --help` for the command list\n"},
      {"--version", {"--version"}, {}, 0, "zarn version 4.8.0\n", ""},
      {"version", {"version"}, {}, 0, "zarn version 4.8.0 (linux/", ""},
      {"version ignores an invalid output setting", {"version"}, {"ZARN_OUTPUT=yaml"}, 0, "zarn version 4.8.0 (", ""},
      {"help ignores an invalid output setting", {"help"}, {"ZARN_OUTPUT=yaml"}, 0, "Publish a local app", ""},
      {"the bare root resolves settings", {}, {"ZARN_OUTPUT=yaml"}, 2, "",
       "Error: invalid output format \"yaml\": must be \"text\" or \"json\"\n"},
      {"flag errors are usage errors", {"version", "--bogus"}, {}, 2, "", "Error: unknown flag: --bogus\n"},
      {"an invalid client product is ignored", {}, {"ZARN_CLIENT_PRODUCT=zarn-cli/1"}, 0, "Publish a local app", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ZARN_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::RunOptions o;
    o.clearEnv = true;
    o.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    // The row's variables go after the base ones, so a row adds settings such as ZARN_OUTPUT
    // without having to repeat HOME or PATH.
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    testsupport::RunResult r = testsupport::RunProgram(argv, o);
    // EXPECT is used instead of ASSERT so that one failing row doesn't hide the rest, and the
    // row's name in the message tells which one failed.
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_THAT(r.out, StartsWith(c.outPrefix)) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST(ShellTest, HelpListsTheCommandsButNotDocs) {
  testsupport::TempDir home("zarn-e2e");
  testsupport::RunOptions o;
  o.clearEnv = true;
  o.env = {"HOME=" + home.path()};
  testsupport::RunResult r = testsupport::RunProgram({ZARN_BINARY, "--help"}, o);
  ASSERT_EQ(r.status, 0);
  for (const char* line : {"  publish       Publish a URL or local app and get its CRID\n",
                           "  completion    Generate shell completion scripts\n",
                           "      --endpoint string      Zarn API endpoint (default https://"}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  // The spaces on both sides limit the match to a command column entry, so the letters "docs"
  // inside a longer word or an address don't fail the test.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("  docs ")));
}

}  // namespace
