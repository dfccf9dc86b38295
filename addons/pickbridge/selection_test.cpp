/*
 * Runs the selection checks against real files in a temporary directory, while the scripted
 * platform supplies bookmarks and access. Refusals are told apart by their message, which shows
 * which check stopped the request, and the platform's counters show whether access was started and
 * stopped in pairs. Base64 is tested by itself against known encodings.
 */
#include "addons/pickbridge/selection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "addons/pickbridge/platform_scripted.h"

namespace pickbridge {
namespace {

namespace fs = std::filesystem;

class PickbridgeSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script is shared by the whole process, so settings and counters left by an earlier test
    // are dropped here.
    scripted::platform() = scripted::Platform{};
    std::string pattern = (fs::temp_directory_path() / "pickbridge-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = (dir_ / "report.pdf").string();
    std::ofstream(file_) << "content";
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(file_, dir_ / "link");
    // Made and then removed, so the name is one the file system accepts and only the file is
    // absent.
    std::ofstream(dir_ / "gone") << "x";
    fs::remove(dir_ / "gone");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static FileURL url(std::string path, std::string host = "") {
    FileURL u;
    u.isFileURL = true;
    u.host = std::move(host);
    u.path = std::move(path);
    return u;
  }

  // The message of a refusal, or "" when the selection was accepted.
  static std::string judge(const std::vector<FileURL>& urls, bool sandboxed = false) {
    const char* error = nullptr;
    std::optional<SelectionDictionary> found = ZARNFinderSelection(urls, sandboxed, &error);
    if (found) return "";
    // A refusal that left `error` unset gets its own text, so it cannot match an expected message
    // or pass for an acceptance.
    return error == nullptr ? "(no message)" : error;
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(PickbridgeSelectionTest, Refusals) {
  FileURL notFile = url(file_);
  notFile.isFileURL = false;
  FileURL noUTF8 = url(file_);
  noUTF8.path.reset();
  // A slash and 32767 letters make exactly kMaxPathBytes (32768) bytes; the case that appends one
  // more "a" is the first length over the limit.
  std::string longest = "/" + std::string(kMaxPathBytes - 1, 'a');
  struct Case {
    const char* name;
    std::vector<FileURL> urls;
    std::string message;
  };
  // An empty message means accepted. The NUL case gives its string a length of 2, because a plain
  // C string would end at the NUL and leave the path valid. The link case points at the same file
  // that is accepted under its own name, so only the link itself can cause the refusal.
  const Case cases[] = {
      {"none", {}, kChooseOneFile},
      {"two", {url(file_), url(file_)}, kChooseOneFile},
      {"localhost", {url(file_, "localhost")}, ""},
      {"other host", {url(file_, "example.com")}, kChooseLocalFile},
      {"host differing in case", {url(file_, "LOCALHOST")}, kChooseLocalFile},
      {"not a file URL", {notFile}, kChooseLocalFile},
      {"no UTF-8 form", {noUTF8}, kChooseLocalFile},
      {"empty path", {url("")}, kChooseLocalFile},
      {"relative path", {url("report.pdf")}, kChooseLocalFile},
      {"NUL inside", {url(file_ + std::string("\0x", 2))}, kChooseLocalFile},
      // The longest path passes as local; no file of that length can be found here.
      {"32768 bytes", {url(longest)}, kChooseAvailableFile},
      {"32769 bytes", {url(longest + "a")}, kChooseLocalFile},
      {"directory", {url((dir_ / "folder").string())}, kChooseAvailableFile},
      {"link to a file", {url((dir_ / "link").string())}, kChooseAvailableFile},
      {"removed file", {url((dir_ / "gone").string())}, kChooseAvailableFile},
  };
  for (const Case& c : cases) EXPECT_EQ(judge(c.urls), c.message) << c.name;
}

TEST_F(PickbridgeSelectionTest, AcceptedPathIsTheURLsOwnAndUnsandboxedHasNoBookmark) {
  const char* error = nullptr;
  auto found = ZARNFinderSelection({url(file_)}, false, &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, file_);
  EXPECT_FALSE(found->bookmark);
  EXPECT_EQ(scripted::platform().accessStarted, 0);

  // The file system's own form of the path is what is looked at; the path is what is handed on.
  FileURL spelled = url("/Users/someone/Report.pdf");
  // Acceptance here depends on `file_`, the file that exists, being the one examined, while the
  // result must still carry the spelling in `path`.
  spelled.fileSystemPath = file_;
  found = ZARNFinderSelection({spelled}, false, &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "/Users/someone/Report.pdf");
}

TEST_F(PickbridgeSelectionTest, SandboxedBookmarkLimitAndAccessStoppedOnEveryPath) {
  struct Case {
    long bookmarkSize;
    std::string file;
    std::string message;
  };
  // The first two cases sit on either side of the bookmark limit, and -1 makes creation itself
  // fail. The folder is refused before a bookmark is asked for, so its size of 16 plays no part;
  // it shows that access is also stopped on that earlier way out.
  const Case cases[] = {
      {static_cast<long>(kMaxBookmarkBytes), file_, ""},
      {static_cast<long>(kMaxBookmarkBytes) + 1, file_, kCannotKeepAccess},
      {-1, file_, kCannotKeepAccess},
      {16, (dir_ / "folder").string(), kChooseAvailableFile},
  };
  for (const Case& c : cases) {
    // Fresh counters for each case, so the expected 1 counts this case alone.
    scripted::platform() = scripted::Platform{};
    scripted::platform().bookmarkSize = c.bookmarkSize;
    EXPECT_EQ(judge({url(c.file)}, true), c.message) << c.bookmarkSize;
    EXPECT_EQ(scripted::platform().accessStarted, 1) << c.bookmarkSize;
    EXPECT_EQ(scripted::platform().accessStopped, 1) << c.bookmarkSize;
  }

  scripted::platform() = scripted::Platform{};
  scripted::platform().bookmarkSize = 5;
  const char* error = nullptr;
  auto found = ZARNFinderSelection({url(file_)}, true, &error);
  ASSERT_TRUE(found);
  // The bytes the scripted BookmarkData makes for size 5, each index times 7.
  const unsigned char made[] = {0, 7, 14, 21, 28};
  EXPECT_EQ(found->bookmark, Base64(made, sizeof made));

  // Access that could not be started is not stopped, and the checks go on.
  scripted::platform() = scripted::Platform{};
  // The default of -1 would refuse the file for want of a bookmark and hide what is tested here.
  scripted::platform().bookmarkSize = 1;
  scripted::platform().accessGranted = false;
  EXPECT_EQ(judge({url(file_)}, true), "");
  EXPECT_EQ(scripted::platform().accessStopped, 0);
}

TEST(PickbridgeBase64, PaddedStandardAlphabetWithoutLineBreaks) {
  // Lengths 0 to 6 cover each remainder modulo 3, hence no padding, "==" and "=". The last case
  // reaches the end of the alphabet: ff fe splits into 63, 63, 56, giving "//4" and one "=".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64(reinterpret_cast<const unsigned char*>(in.data()), in.size()), want) << in;
  }
  // 600 bytes are 200 full groups, so 800 characters; a line break inserted anywhere in long
  // output would break the equality.
  const std::vector<unsigned char> zeros(600);
  EXPECT_EQ(Base64(zeros.data(), zeros.size()), std::string(800, 'A'));
}

}  // namespace
}  // namespace pickbridge
