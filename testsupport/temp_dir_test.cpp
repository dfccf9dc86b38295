/*
 * Checks that a temporary directory is gone once its scope ends, and that it is created where
 * asked. Each test copies the path out of the inner block, because the object no longer exists
 * when the path is looked up.
 */
#include "testsupport/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

TEST(TempDirTest, RemovesEverythingEvenUnwritableSubdirectories) {
  std::string path;
  {
    TempDir dir("zarn-tempdir");
    path = dir.path();
    ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
    dir.WriteFile("sub/file", "x", 0400);
    // For an ordinary user, mode 0500 forbids deleting sub/file until the destructor restores
    // write permission.
    ASSERT_EQ(::chmod(dir.Join("sub").c_str(), 0500), 0);
    struct stat st{};
    ASSERT_EQ(::stat(dir.Join("sub/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
  }
  struct stat st{};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(TempDirTest, MadeUnderTheGivenParent) {
  TempDir parent("zarn-tempdir-parent");
  std::string path;
  {
    TempDir dir("inner", parent.path());
    path = dir.path();
    EXPECT_EQ(path.rfind(parent.path() + "/inner-", 0), 0u) << path;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  struct stat st{};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace testsupport
