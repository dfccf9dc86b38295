/*
 * Checks the version, docs and completion commands at two levels. Harness runs a command inside
 * the test process and captures its output, which suits exact comparisons of text and exit status.
 * RunProgram starts the built program instead, where the environment, the real home lookup or
 * another shell matters. Generated man pages and scripts are then handed to groff and the shells
 * themselves, so those tests depend on the tools being installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/connector/hub/hub.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::RunProgram;
using testsupport::RunResult;

// The whole note as written to standard error. Paths start with "~" although the test's home is a
// temporary directory, so the expected text stays the same from run to run.
constexpr std::string_view kNote =
    "The Zarn skill saved at ~/.codex/skills/zarn/SKILL.md is older than this release of the Zarn CLI works with. "
    "To replace it, run:\n"
    "  mkdir -p ~/.codex/skills/zarn && curl -fsSL https://zarn.dev/skills/zarn/SKILL.md -o "
    "~/.codex/skills/zarn/SKILL.md\n";

// Runs the version forms against a home that holds an outdated skill file, then replaces the file
// with a current one and expects silence.
TEST(VersionTest, OutputAndSkillNote) {
  testsupport::TempDir home("zarn-home");
  std::filesystem::create_directories(home.Join(".codex/skills/zarn"));
  // Without a space after the colon, YAML reads "version:3" as plain text and not as a key with a
  // value. The file therefore gives no version and is expected to count as outdated.
  home.WriteFile(".codex/skills/zarn/SKILL.md", "---\nmetadata:\n  version:3\n---\n");
  std::string goarch = std::string(buildGOARCH());
  struct Case {
    std::vector<std::string> args;
    // When false, the harness's own home setting stays in place and no note is expected, even
    // though the outdated file exists.
    bool homeHook;
    std::string wantOut, wantErr;
  } cases[] = {
      {{"version"}, false, "zarn version 4.8.0 (linux/" + goarch + ")\n", ""},
      {{"version"}, true, "zarn version 4.8.0 (linux/" + goarch + ")\n", std::string(kNote)},
      {{"--version"}, true, "zarn version 4.8.0\n", std::string(kNote)},
      {{"version", "-q"}, true, "zarn version 4.8.0 (linux/" + goarch + ")\n", ""},
  };
  for (const Case& c : cases) {
    // A fresh harness for each case keeps captured output and parsed flags from carrying over into
    // the next one.
    Harness h;
    if (c.homeHook) {
      // The hook captures home by reference. That works because home is declared before the
      // harness and so is destroyed after it.
      h.extra.push_back([&](globalOpts& o) { o.userHomeDir = [&]() -> base::Result<std::string> { return home.path(); }; });
    }
    EXPECT_EQ(h.exec(c.args), 0) << c.args[0];
    EXPECT_EQ(h.out.str(), c.wantOut);
    EXPECT_EQ(h.err.str(), c.wantErr);
  }

  // The current form of the same file gets no note.
  home.WriteFile(".codex/skills/zarn/SKILL.md", "---\nmetadata:\n  version: \"3\" # current\n---\n");
  Harness h;
  h.extra.push_back([&](globalOpts& o) { o.userHomeDir = [&]() -> base::Result<std::string> { return home.path(); }; });
  EXPECT_EQ(h.exec({"version"}), 0);
  // Quotes around the number and a trailing comment must not make a current file look outdated.
  EXPECT_EQ(h.err.str(), "");
}

// The release self-check, run as the real program so that it sees only the environment given.
TEST(VersionTest, ReleaseSelfCheck) {
  testsupport::TempDir dir("zarn-release");
  auto fp = local::hub::EmbeddedProductionPinFingerprint();
  // Stops here if the pin cannot be read, because the comparison below dereferences fp.
  ASSERT_TRUE(fp.has_value());

  testsupport::RunOptions clean;
  clean.clearEnv = true;
  // HOME points at a temporary directory with no skill files yet, so the result does not depend on
  // the developer's own home.
  clean.env = {"HOME=" + dir.path(), "PATH=/usr/bin:/bin"};
  RunResult ok = RunProgram({ZARN_BINARY, "version", "--verify-release-native-trust"}, clean);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, *fp + "\n");
  EXPECT_EQ(ok.err, "");

  testsupport::RunOptions blank = clean;
  // Two spaces are trimmed to nothing, so this run must pass just as with the variable absent.
  blank.env.push_back("ZARN_DEPLOYMENT=  ");
  EXPECT_EQ(RunProgram({ZARN_BINARY, "version", "--verify-release-native-trust"}, blank).status, 0);

  testsupport::RunOptions set = clean;
  // WriteFile gives back the file's path, so the variable names a file that exists. The check
  // still refuses, because a value that is not blank is enough.
  set.env.push_back("ZARN_DEPLOYMENT=" + dir.WriteFile("deployment.json", "{}"));
  RunResult refused = RunProgram({ZARN_BINARY, "version", "--verify-release-native-trust"}, set);
  // A failed self-check exits with 1, unlike the usage errors in the Refusals test, which exit
  // with 2. Standard output stays empty, so a script cannot take an error for a fingerprint.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("release verification requires ZARN_DEPLOYMENT to be unset"));

  // The real program looks below HOME for saved skill files.
  std::filesystem::create_directories(dir.Join(".claude/skills/zarn"));
  dir.WriteFile(".claude/skills/zarn/SKILL.md", "no front matter\n");
  RunResult noted = RunProgram({ZARN_BINARY, "version"}, clean);
  // An outdated skill changes only the error stream; the exit status is still 0.
  EXPECT_EQ(noted.status, 0);
  EXPECT_THAT(noted.out, ::testing::StartsWith("zarn version "));
  EXPECT_THAT(noted.err, HasSubstr("The Zarn skill saved at ~/.claude/skills/zarn/SKILL.md is older"));

  // The flag is not shown in the help.
  RunResult help = RunProgram({ZARN_BINARY, "version", "--help"}, clean);
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, ::testing::Not(HasSubstr("verify-release")));
}

// Wrong counts are refused by the argument rule and wrong words by the run callbacks, yet both
// must end as usage errors with status 2, one line of error text and nothing on standard output.
TEST(DocsCompletionTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {{"docs", "pdf"}, "Error: docs mode must be \"man\" or \"markdown\", got \"pdf\"\n"},
      {{"docs"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"docs", "man", "markdown"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"completion", "tcsh"}, "Error: unsupported shell \"tcsh\": use bash, zsh, fish, or powershell\n"},
      {{"completion"}, "Error: accepts 1 arg(s), received 0\n"},
  };
  for (const Case& c : cases) {
    Harness h;
    EXPECT_EQ(h.exec(c.args), 2) << c.args[0];
    EXPECT_EQ(h.err.str(), c.wantErr);
    EXPECT_EQ(h.out.str(), "");
  }
}

// Writes the man pages into a directory three levels deep that does not exist yet, checks the
// modes and names, and has groff read every page.
TEST(DocsCompletionTest, ManPagesRenderCleanly) {
  testsupport::TempDir dir("zarn-docs");
  std::string out = dir.Join("a/b/man");
  // The umask belongs to the whole process, so it is put back straight after the command and
  // before the first assertion that could leave the test.
  mode_t old = ::umask(027);
  Harness h;
  // The extra slash sends the path through the cleaning step before the directories are made.
  int status = h.exec({"docs", "man", "--output-dir", out + "/"});
  ::umask(old);
  ASSERT_EQ(status, 0) << h.err.str();
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask 027 removes group write and all access for others. Those bits are already off in
  // 0750, so the expected mode is 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~027u);
  // The parents made on the way must have the same mode as the last directory.
  ASSERT_EQ(::stat(dir.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~027u);

  std::vector<std::string> pages;
  for (const auto& e : std::filesystem::directory_iterator(out)) pages.push_back(e.path().filename());
  // Directory iteration has no fixed order; sorting makes failure messages repeatable.
  std::sort(pages.begin(), pages.end());
  EXPECT_THAT(pages, ::testing::Contains("zarn.1"));
  EXPECT_THAT(pages, ::testing::Contains("zarn-version.1"));
  EXPECT_THAT(pages, ::testing::Contains("zarn-completion.1"));
  EXPECT_THAT(pages, ::testing::Not(::testing::Contains("zarn-docs.1")));  // hidden
  for (const std::string& page : pages) {
    // Here -ww turns on all warnings and -z drops the formatted output, so text on the error
    // stream means a page has a fault. Status 127 is the usual sign that the program was not
    // found.
    RunResult r = RunProgram({"groff", "-man", "-ww", "-Tutf8", "-z", out + "/" + page});
    ASSERT_NE(r.status, 127) << "groff is missing: run scripts/bootstrap";
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.err, "") << page;
  }
  EXPECT_THAT(testsupport::ReadFile(out + "/zarn-version.1"), HasSubstr("ZARN"));
  EXPECT_THAT(testsupport::ReadFile(out + "/zarn-version.1"), HasSubstr("Ombrix"));

  Harness md;
  ASSERT_EQ(md.exec({"docs", "markdown", "-d", dir.Join("md")}), 0) << md.err.str();
  EXPECT_TRUE(std::filesystem::exists(dir.Join("md/zarn_version.md")));
}

// The scripts parse in their shells, and a bash session completes through the real program.
TEST(DocsCompletionTest, ScriptsWorkInTheirShells) {
  testsupport::TempDir dir("zarn-completion");
  std::string bin = dir.Join("bin");
  std::filesystem::create_directories(bin);
  // The scripts call the program by the name zarn, so a link of that name is put first on PATH and
  // leads to the binary under test.
  std::filesystem::create_symlink(ZARN_BINARY, bin + "/zarn");
  std::vector<std::string> env = {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + dir.path(),
                                  "XDG_CONFIG_HOME=" + dir.Join("config"), "XDG_DATA_HOME=" + dir.Join("data"),
                                  "XDG_CACHE_HOME=" + dir.Join("cache")};
  struct Shell {
    std::string name;
    // These options make each shell parse the file without running it.
    std::vector<std::string> check;
  } shells[] = {{"bash", {"bash", "-n"}}, {"zsh", {"zsh", "-n"}}, {"fish", {"fish", "--no-execute"}}};
  for (const Shell& s : shells) {
    RunResult script = RunProgram({ZARN_BINARY, "completion", s.name}, env);
    ASSERT_EQ(script.status, 0) << s.name << ": " << script.err;
    std::string file = dir.WriteFile("zarn." + s.name, script.out);
    std::vector<std::string> argv = s.check;
    argv.push_back(file);
    RunResult r = RunProgram(argv, env);
    ASSERT_NE(r.status, 127) << s.name << " is missing: run scripts/bootstrap";
    EXPECT_EQ(r.status, 0) << s.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << s.name;
  }
  RunResult ps = RunProgram({ZARN_BINARY, "completion", "powershell"}, env);
  EXPECT_EQ(ps.status, 0);
  // The PowerShell script is checked by its text alone, and no PowerShell is started.
  EXPECT_THAT(ps.out, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'zarn'"));

  // Plays the part of bash when Tab is pressed. The function name is cut out of what "complete -p"
  // prints, by dropping everything through " -F " and then everything after the next space. The
  // COMP_ variables describe the line "zarn ver" with the cursor at its end, position 8, in word
  // 1; type and key 9 are the Tab character. The function receives the command, the current word
  // and the previous word, as bash would pass them.
  std::string session = dir.WriteFile("session.bash", R"(
source <(zarn completion bash) || exit 1
registered=$(complete -p zarn) || exit 1
fn=${registered#* -F }
fn=${fn%% *}
COMP_LINE="zarn ver"
COMP_POINT=${#COMP_LINE}
COMP_WORDS=(zarn ver)
COMP_CWORD=1
COMP_TYPE=9
COMP_KEY=9
COMPREPLY=()
"$fn" zarn ver zarn
printf '%s|' "${COMPREPLY[@]}"
printf '\n'
)");
  // Startup files are kept out so that the user's own completions cannot affect the result.
  RunResult r = RunProgram({"bash", "--norc", "--noprofile", session}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // Each candidate is printed with a "|" after it, so this text means exactly one candidate, with
  // no added space or description.
  EXPECT_EQ(r.out, "version|\n");
}

}  // namespace
}  // namespace cli::cmd
