/*
 * Checks path cleaning, splitting, joining, absolute paths and wildcard matching against fixed
 * expected results. The purely lexical functions are driven by tables of input and wanted output,
 * and a failing row names its input. The absolute path test alone depends on the process: it moves
 * into a temporary directory and back, since relative paths resolve against the working directory.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testsupport/temp_dir.h"

namespace base::filepath {
namespace {

// The rows cover both fates of "..". In "a/../.." the first ".." removes a, and the second has
// nothing left to remove, so it is kept. In "/.." it is dropped, as nothing lies above the root.
TEST(Filepath, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"/a/b/./../c/", "/a/c"},
      {"a/b/..", "a"},
      {"./", "."},
      {"//a//", "/a"},
      {"a/./b/../../c", "c"},
      {"..a/.b", "..a/.b"},
      {"/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

// Dir and Base treat a trailing slash differently. For "a/b/" Dir cuts at that last slash and
// gives "a/b", while Base strips it first and gives "b".
TEST(Filepath, DirBaseJoin) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // path, Dir, Base
      {"", ".", "."},
      {"a", ".", "a"},
      {"/a", "/", "a"},
      {"a/b/", "a/b", "b"},
      {"/a//b//", "/a/b", "b"},
      {"///", "/", "/"},
      {"conf.d/*.toml", "conf.d", "*.toml"},
      {"../x", "..", "x"},
  };
  for (const auto& [in, dir, base] : cases) {
    EXPECT_EQ(Dir(in), dir) << in;
    EXPECT_EQ(Base(in), base) << in;
  }
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "", "b/../c"}), "a/c");
  EXPECT_EQ(Join({"", "/x"}), "/x");
  // An absolute first element does not shield itself from a later "..": the text joined is
  // "/etc/../tmp/", and cleaning it removes etc.
  EXPECT_EQ(Join({"/etc", "../tmp/"}), "/tmp");
}

TEST(Filepath, Abs) {
  EXPECT_EQ(*Abs("/a/./b/.."), "/a");
  testsupport::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto rel = Abs("x/../y");
  // Join skips the empty element, so the result is the working directory itself, without a
  // trailing slash.
  auto here = Abs("");
  // Go back before the results are checked, so that a failed check cannot leave later tests in the
  // temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  // getcwd reports the resolved directory.
  EXPECT_EQ(*rel, std::string(real) + "/y");
  EXPECT_EQ(*here, real);
}

TEST(Filepath, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    // When set, Match must fail with ErrBadPattern, and the match field is not looked at.
    bool bad;
  };
  const Case cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "ab/c", false, false},  // a star never crosses a slash
      {"a*/b", "abc/b", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abe", true, false},
      {"a?b", "a/b", false, false},  // neither does a question mark
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"[\\]a]", "]", true, false},
      {"[x\\-]", "-", true, false},
      {"[\xce\xb1-\xce\xb5]", "\xce\xb2", true, false},  // classes compare runes
      {"*.toml", "client.toml", true, false},
      {"*.toml", "client.yaml", false, false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"[-]", "-", false, true},
      {"[a-]", "a", false, true},
      {"[]a]", "]", false, true},
      {"\\", "a", false, true},
      {"a*\\", "ab", false, true},
      // A mismatch before the fault still reports the malformed rest.
      {"x*[", "abc", false, true},
      {"a[b", "zz", false, true},
  };
  for (const Case& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (c.bad) {
      // An assertion rather than an expectation, since error() may be read only when there is no
      // value.
      ASSERT_FALSE(got) << c.pattern << " " << c.name;
      EXPECT_TRUE(Is(got.error(), ErrBadPattern));
      EXPECT_EQ(got.error().Message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got) << c.pattern << " " << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.match) << c.pattern << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace base::filepath
