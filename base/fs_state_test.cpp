/*
 * Checks the name test and the path resolution on fixed tables of cases, the latter against real
 * directories, links and a file in a temporary directory.
 */
#include "base/fs_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "testsupport/temp_dir.h"

namespace base::fs {
namespace {

TEST(FsState, MatchesTempName) {
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {
      {".rec.tmp-0123456789abcdef", true},
      {".rec.tmp-0123456789ABCDEF", false},  // the writers write lower case
      {".rec.tmp-0123456789abcde", false},
      {".rec.tmp-0123456789abcdef0", false},
      {".rec.tmp-0123456789abcdeg", false},
      {"rec.tmp-0123456789abcdef", false},
  };
  // The prefix has 9 characters and 16 digits follow, so only names of 25 can match; a name of 24
  // or 26 fails on length alone.
  for (const Case& c : cases) EXPECT_EQ(MatchesTempName(c.name, ".rec.tmp-", 16), c.want) << c.name;
}

TEST(FsState, ResolveExistingPrefixFollowsLinksOfWhatExists) {
  testsupport::TempDir tmp;
  // The temporary directory may itself lie behind a link, so the wanted paths start from its
  // resolved form.
  auto real = ResolveExistingPrefix(tmp.path());
  ASSERT_TRUE(real) << real.error().Message();
  ASSERT_EQ(::mkdir(tmp.Join("var").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("var/home").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("var/home", tmp.Join("home").c_str()), 0);
  ASSERT_EQ(::symlink("missing", tmp.Join("dangling").c_str()), 0);
  tmp.WriteFile("file", "x");
  struct Case {
    std::string path, want;
  } cases[] = {
      {tmp.Join("home"), *real + "/var/home"},
      {tmp.Join("home/u/.local/state"), *real + "/var/home/u/.local/state"},
      {tmp.Join("absent/x"), *real + "/absent/x"},
      // A dangling link is left for the walk that refuses it; so is a file on the way.
      {tmp.Join("dangling/x"), *real + "/dangling/x"},
      {tmp.Join("file/x"), *real + "/file/x"},
      {"/", "/"},
  };
  // For home/u/.local/state realpath(3) fails three times, moving /state, /.local and /u to the
  // rest, and then resolves home through its link.
  for (const Case& c : cases) {
    auto got = ResolveExistingPrefix(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

}  // namespace
}  // namespace base::fs
