/*
 * Tests the version scanner on literal texts and the folder search on real files in a temporary
 * home directory. The search tests create files, directories and links below that home, then
 * compare the path and command that come back. What makes a file outdated here is where its number
 * stands: under "metadata:" it counts, at the top level it does not. The unreadable-file checks
 * depend on the user running them.
 */
#include "apps/cli/agentskill/agentskill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/temp_dir.h"

namespace cli::agentskill {
namespace {

// Rows wanting 0 cover both a missing version and one that is present but unusable. Several put a
// good number where it must not count: after the closing fence, in another block, at a deeper
// indentation or behind an empty first version key.
TEST(VersionTest, FrontMatterForms) {
  struct Case {
    const char* name;
    std::string text;
    int64_t want;
  } cases[] = {
      {"plain", "---\nname: zarn\nmetadata:\n  version: 3\n---\nbody\n", 3},
      {"quoted with comment", "---\nmetadata:\n  author: x\n  version: \"3\" # current\n---\n", 3},
      {"single quotes", "---\nmetadata:\n  version: '12'\n---\n", 12},
      {"byte-order mark and CRLF", "\xEF\xBB\xBF---\r\nmetadata:\r\n  version: 4\r\n---\r\n", 4},
      {"blanks after the fences", "---  \t\nmetadata: # block\n\tversion:\t5\n", 5},
      {"comments and empty lines skipped", "---\n# top\nmetadata:\n\n  # note\n  version: 6\n", 6},
      {"top-level version", "---\nversion: 3\nmetadata:\n  name: x\n---\n", 0},
      {"no blank after the colon", "---\nmetadata:\n  version:3\n---\n", 0},
      {"no front matter", "metadata:\n  version: 3\n", 0},
      {"front matter ends first", "---\nmetadata:\n  name: x\n---\nmetadata:\n  version: 3\n", 0},
      {"another block", "---\nother:\n  version: 3\n---\n", 0},
      {"block closed by a top-level key", "---\nmetadata:\n  name: x\nother: y\n  version: 3\n", 0},
      {"deeper indentation than the block's first line", "---\nmetadata:\n  name: x\n    version: 3\n", 0},
      {"reference reset by the next block", "---\nmetadata:\n    name: x\nmetadata:\n  version: 7\n", 7},
      {"mismatched quotes", "---\nmetadata:\n  version: \"3'\n", 0},
      {"negative", "---\nmetadata:\n  version: -3\n", 0},
      {"empty value", "---\nmetadata:\n  version:\n  version: 3\n", 0},
      {"not a number", "---\nmetadata:\n  version: v3\n", 0},
      {"hash without a blank is no comment", "---\nmetadata:\n  version: 3#x\n", 0},
      {"too large", "---\nmetadata:\n  version: 99999999999999999999\n", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Version(c.text), c.want) << c.name;
}

TEST(VersionTest, OnlyTheFirst8KiBCount) {
  std::string head = "---\nmetadata:\n";
  std::string pad = "  note: " + std::string(kMaxRead - head.size() - 8 - 20, 'x') + "\n";
  std::string inside = head + pad + "  version: 9\n";
  ASSERT_LE(inside.size(), kMaxRead);
  EXPECT_EQ(Version(inside + std::string(100000, 'y')), 9);
  // Here the note line alone exceeds the limit, so the version line after it is cut off.
  std::string outside = head + "  note: " + std::string(kMaxRead, 'x') + "\n  version: 9\n";
  EXPECT_EQ(Version(outside), 0);
}

class FindOutdatedTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and so its own home directory.
  testsupport::TempDir home_{"zarn-skill-test"};

  // Saves content as the skill file of one assistant folder, creating the directories above it
  // first.
  std::string put(const std::string& folder, const std::string& content) {
    std::filesystem::create_directories(home_.Join(folder + "/skills/zarn"));
    return home_.WriteFile(folder + "/skills/zarn/SKILL.md", content);
  }
};

constexpr const char* kCurrent = "---\nmetadata:\n  version: \"3\" # ok\n---\n";
// The 3 stands at the top level, outside any metadata block, so this file reads as version 0.
constexpr const char* kOld = "---\nversion: 3\n---\n";

TEST_F(FindOutdatedTest, FirstOutdatedInFolderOrder) {
  // An empty home and a home without skill files both give no result.
  EXPECT_FALSE(FindOutdated("", "linux").found);
  EXPECT_FALSE(FindOutdated(home_.path(), "linux").found);

  // The first folder in order holds a current file and must be passed over. Of the two outdated
  // ones, .cursor is checked before .config/opencode and wins.
  put(".claude", kCurrent);
  put(".cursor", kOld);
  put(".config/opencode", kOld);
  Outdated got = FindOutdated(home_.path(), "linux");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.displayPath, "~/.cursor/skills/zarn/SKILL.md");
  EXPECT_EQ(got.command, "mkdir -p ~/.cursor/skills/zarn && curl -fsSL https://zarn.dev/skills/zarn/SKILL.md -o "
                         "~/.cursor/skills/zarn/SKILL.md");

  // .agents comes before .cursor in the search order, so this later file takes over the result.
  put(".agents", kOld);
  EXPECT_EQ(FindOutdated(home_.path(), "linux").displayPath, "~/.agents/skills/zarn/SKILL.md");
}

TEST_F(FindOutdatedTest, UnusableFilesAreSkipped) {
  std::filesystem::create_directories(home_.Join(".claude/skills/zarn/SKILL.md"));  // a directory
  // Outdated by content, but with its permission bits cleared it cannot be opened, so it must be
  // skipped rather than reported.
  put(".agents", kOld);
  ::chmod(home_.Join(".agents/skills/zarn/SKILL.md").c_str(), 0);
  std::filesystem::create_directories(home_.Join(".codex/skills/zarn"));
  // The link's target does not exist, so looking up the file fails.
  std::filesystem::create_symlink(home_.Join("missing"), home_.Join(".codex/skills/zarn/SKILL.md"));
  // Root can read a file whatever its permission bits, and the .agents file would then be found,
  // so this check and the one below run only for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(FindOutdated(home_.path(), "linux").found);
  }

  // A link to an outdated regular file counts.
  std::string target = home_.WriteFile("old.md", kOld);
  std::filesystem::create_directories(home_.Join(".gemini/skills/zarn"));
  std::filesystem::create_symlink(target, home_.Join(".gemini/skills/zarn/SKILL.md"));
  if (::geteuid() != 0) {
    EXPECT_EQ(FindOutdated(home_.path(), "linux").displayPath, "~/.gemini/skills/zarn/SKILL.md");
  }
}

// Each row puts the home in a subdirectory whose name decides the quoting. A blank alone keeps
// double quotes, while a percent sign, dollar sign or backtick calls for single ones.
TEST_F(FindOutdatedTest, WindowsQuoting) {
  struct Case {
    const char* sub;
    const char* quoteOpen;
  } cases[] = {{"plain dir", "\""}, {"100% it's", "'"}, {"a$b", "'"}, {"a`b", "'"}};
  for (const Case& c : cases) {
    std::string base = home_.Join(c.sub);
    std::filesystem::create_directories(base + "/.claude/skills/zarn");
    std::string full = base + "/.claude/skills/zarn/SKILL.md";
    // The file is written directly because put() works below home_ itself, whereas the home here
    // is the row's subdirectory.
    FILE* f = std::fopen(full.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kOld, f);
    std::fclose(f);
    Outdated got = FindOutdated(base, "windows");
    ASSERT_TRUE(got.found) << c.sub;
    EXPECT_EQ(got.displayPath, full);
    std::string quoted = full;
    // Within single quotes each apostrophe is doubled, so "100% it's" appears in the command as
    // "100% it''s". The displayed path stays unquoted.
    if (std::string(c.quoteOpen) == "'") {
      quoted.clear();
      for (char ch : full) {
        quoted += ch;
        if (ch == '\'') quoted += '\'';
      }
    }
    EXPECT_EQ(got.command, "curl.exe -fsSL https://zarn.dev/skills/zarn/SKILL.md -o " + std::string(c.quoteOpen) +
                               quoted + c.quoteOpen)
        << c.sub;
  }
}

}  // namespace
}  // namespace cli::agentskill
