/*
 * Exercises ShareRuleStore against real files in a temporary directory, comparing exact bytes,
 * modes and inode numbers as well as returned values. The cases follow the life of
 * share_rules.json: created on the first Set, left alone by calls that change nothing, and kept
 * byte for byte when it is damaged or full. The last two interrupt a write at successive points
 * and run two writers at once, to show that the locked read-change-replace cycle loses no entry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/cli/connector/state/access_rules.h"
#include "apps/cli/connector/state/state.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "standin/issuer.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

using accessrules::LinkLimits;

// Built from n alone, because the tests call it again with the same n to find an entry they saved
// earlier.
std::string crid(int n) { return standin::MakeCRID(0x01, base::BytesOf("resource key " + std::to_string(n))); }

// A file that cannot be opened reads as an empty string, which matches none of the contents
// expected here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tells a rewrite from an untouched file: a write puts a new file under the name, so the inode
// changes even where the bytes might not. lstat looks at the name itself, not at a link's target.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// dir_ is only a path at first; nothing here creates it, so tests can check whether the store did.
// The members must stay in this order, since file_ and store_ are initialised from dir_, and dir_
// from tmp_.
class ShareRulesTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"share-rules"};
  std::string dir_ = tmp_.Join("state");
  std::string file_ = dir_ + "/share_rules.json";
  ShareRuleStore store_{dir_, base::RealClock()};
  base::Context ctx_;
};

TEST_F(ShareRulesTest, SaveReadAndForget) {
  // Nothing saved: reading and forgetting create neither the directory nor a lock.
  auto none = store_.Get(ctx_, crid(1));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(store_.Set(ctx_, crid(1), std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir_));

  LinkLimits limits{.ExpiresIn = "7d", .OneTimeUse = true, .SessionDuration = "1h"};
  ASSERT_FALSE(store_.Set(ctx_, crid(1), limits));
  ASSERT_FALSE(store_.Set(ctx_, crid(2), LinkLimits{.ExpiresIn = "1h"}));
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Which CRID sorts first is not known beforehand, while the file lists them in key order, so the
  // expected text is assembled after sorting the two.
  std::string a = crid(1), b = crid(2);
  if (b < a) std::swap(a, b);
  std::string first = a == crid(1) ? R"({"expires_in":"7d","one_time_use":true,"session_duration":"1h"})"
                                   : R"({"expires_in":"1h"})";
  std::string second = a == crid(1) ? R"({"expires_in":"1h"})"
                                    : R"({"expires_in":"7d","one_time_use":true,"session_duration":"1h"})";
  EXPECT_EQ(readFile(file_), R"({"schema_version":1,"shares":{")" + a + R"(":)" + first + R"(,")" + b + R"(":)" +
                                 second + "}}");

  auto got = store_.Get(ctx_, crid(1));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->ExpiresIn, "7d");
  EXPECT_EQ((*got)->OneTimeUse, std::optional<bool>(true));
  EXPECT_EQ((*got)->SessionDuration, std::optional<std::string>("1h"));
  EXPECT_FALSE(store_.Get(ctx_, crid(3))->has_value());

  // Forgetting what was never saved leaves the file alone; forgetting a saved entry rewrites it.
  ino_t before = inodeOf(file_);
  ASSERT_FALSE(store_.Set(ctx_, crid(3), std::nullopt));
  EXPECT_EQ(inodeOf(file_), before);
  ASSERT_FALSE(store_.Set(ctx_, crid(2), std::nullopt));
  EXPECT_NE(inodeOf(file_), before);
  EXPECT_FALSE(store_.Get(ctx_, crid(2))->has_value());
  EXPECT_TRUE(store_.Get(ctx_, crid(1))->has_value());
}

// Covers both halves of the check in Set, the key and the limits. The directory must still be
// absent at the end, which shows that the refusal came before EnsureDirMode.
TEST_F(ShareRulesTest, InvalidChangesWriteNothing) {
  struct Case {
    std::string name, crid;
    LinkLimits limits;
  } cases[] = {
      {"not a CRID", "not-a-crid", {.ExpiresIn = "1h"}},
      {"upper-case CRID", base::ToUpperASCII(crid(1)), {.ExpiresIn = "1h"}},
      {"expiry too short", crid(1), {.ExpiresIn = "30s"}},
      {"expiry too long", crid(1), {.ExpiresIn = "31d"}},
      {"session not whole seconds", crid(1), {.ExpiresIn = "1h", .SessionDuration = "1.5s"}},
  };
  for (const Case& c : cases) {
    base::Error err = store_.Set(ctx_, c.crid, c.limits);
    EXPECT_EQ(err.Message(), "invalid share link limits") << c.name;
  }
  // Forgetting with a bad key fails too, although nothing is saved: the key check precedes the
  // shortcut for a missing file.
  EXPECT_EQ(store_.Set(ctx_, "nope", std::nullopt).Message(), "invalid share link limits");
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(ShareRulesTest, DamagedFilesAreReportedAndKept) {
  std::string valid = crid(1);
  struct Case {
    std::string name, content;
    unsigned mode;
    std::string cause;  // empty: the read's own cause
  } cases[] = {
      {"schema 2", R"({"schema_version":2,"shares":{}})", 0600, "invalid share rules"},
      {"key not a CRID", R"({"schema_version":1,"shares":{"abc":{"expires_in":"1h"}}})", 0600,
       "invalid share rules"},
      {"null shares", R"({"schema_version":1,"shares":null})", 0600, "invalid share rules"},
      {"missing shares", R"({"schema_version":1})", 0600, "invalid share rules"},
      {"limits out of bounds", R"({"schema_version":1,"shares":{")" + valid + R"(":{"expires_in":"90d"}}})", 0600,
       "invalid share rules"},
      {"unknown member", R"({"schema_version":1,"shares":{},"extra":1})", 0600, "invalid share rules"},
      {"repeated key", R"({"schema_version":1,"shares":{")" + valid + R"(":{"expires_in":"1h"},")" + valid +
                           R"(":{"expires_in":"2h"}}})",
       0600, "invalid share rules"},
      {"not JSON", "{", 0600, "invalid share rules"},
      {"readable by others", R"({"schema_version":1,"shares":{}})", 0644, "unsafe state file"},
      {"oversized", std::string(kShareRulesMaxBytes + 1, ' '), 0600, "unsafe state file"},
  };
  // The test plants the files itself, so it has to create the directory that Set would otherwise
  // make.
  ASSERT_FALSE(EnsureDirMode(dir_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    {
      std::ofstream(file_, std::ios::binary) << c.content;
    }
    // The mode is set explicitly because the one ofstream creates depends on the umask.
    ASSERT_EQ(chmod(file_.c_str(), c.mode), 0);
    auto got = store_.Get(ctx_, valid);
    ASSERT_FALSE(got.has_value());
    // Reading, saving and forgetting must fail alike. If one of them took a damaged file for an
    // empty table, the next write would wipe the remembered limits; the content check after the
    // loop guards against that.
    for (const base::Error& err : std::vector<base::Error>{got.error(),
                                                           store_.Set(ctx_, crid(2), LinkLimits{.ExpiresIn = "1h"}),
                                                           store_.Set(ctx_, valid, std::nullopt)}) {
      const AccessRulesFileError* fe = base::As<AccessRulesFileError>(err);
      ASSERT_NE(fe, nullptr) << err.Message();
      EXPECT_TRUE(fe->LinkLimits);
      EXPECT_EQ(fe->Path, file_);
      EXPECT_EQ(fe->Err.Message(), c.cause);
      EXPECT_TRUE(base::Is(err, ErrAccessRulesFile));
      EXPECT_EQ(err.Message(), "access rules file is damaged or unreadable: " + file_);
    }
    EXPECT_EQ(readFile(file_), c.content);
  }

  // A symbolic link in the file's place is not followed.
  std::filesystem::remove(file_);
  std::string target = tmp_.WriteFile("elsewhere.json", R"({"schema_version":1,"shares":{}})");
  std::filesystem::create_symlink(target, file_);
  // The link's target is a valid, empty table, so it is not the target's content that brings the
  // error.
  base::Error err = store_.Set(ctx_, valid, LinkLimits{.ExpiresIn = "1h"});
  ASSERT_NE(base::As<AccessRulesFileError>(err), nullptr) << err.Message();
  EXPECT_EQ(readFile(target), R"({"schema_version":1,"shares":{}})");
}

TEST_F(ShareRulesTest, TooManySharesLeavesFileUnchanged) {
  std::string content = R"({"schema_version":1,"shares":{)";
  std::vector<std::string> keys;
  for (size_t i = 0; i < kMaxShareRules; ++i) keys.push_back(crid(static_cast<int>(i)));
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    content += (i ? ",\"" : "\"") + keys[i] + R"(":{"expires_in":"1h"})";
  }
  content += "}}";
  ASSERT_FALSE(EnsureDirMode(dir_));
  tmp_.WriteFile("state/share_rules.json", content);

  // The saved keys use 0 to kMaxShareRules - 1, so -1 gives a CRID that is new to the table and
  // would push it one past the limit.
  base::Error err = store_.Set(ctx_, crid(-1), LinkLimits{.ExpiresIn = "1h"});
  EXPECT_EQ(err.Message(), "too many shares remember link limits on this device");
  EXPECT_EQ(readFile(file_), content);
  // Changing a remembered entry is still possible at the limit.
  ASSERT_FALSE(store_.Set(ctx_, keys[0], LinkLimits{.ExpiresIn = "2h"}));
  EXPECT_EQ(store_.Get(ctx_, keys[0]).value()->ExpiresIn, "2h");
}

// The three callbacks restore the old file, run the write to be interrupted, and judge what is
// left on disk.
TEST_F(ShareRulesTest, CrashPointsLeaveOneWholeVersion) {
  const std::string old_content = R"({"schema_version":1,"shares":{")" + crid(1) + R"(":{"expires_in":"1h"}}})";
  testsupport::SweepCrashPoints(
      [&] {
        std::filesystem::remove_all(dir_);
        ASSERT_FALSE(EnsureDirMode(dir_));
        tmp_.WriteFile("state/share_rules.json", old_content);
      },
      [&] { (void)store_.Set(ctx_, crid(2), LinkLimits{.ExpiresIn = "2h"}); },
      [&](size_t point, std::string_view op) {
        SCOPED_TRACE(std::to_string(point) + " " + std::string(op));
        std::string now = readFile(file_);
        // The new version must hold the old entry beside the added one; a file with crid(2) alone
        // would mean that the table was lost.
        bool whole_new = now.find(crid(2)) != std::string::npos && now.find(crid(1)) != std::string::npos;
        EXPECT_TRUE(now == old_content || whole_new) << now;
        // A further Set has to work after the interruption, so leftovers of the broken write must
        // not block the lock or the replacement, and the oldest entry must survive both.
        ASSERT_FALSE(store_.Set(ctx_, crid(3), LinkLimits{.ExpiresIn = "3h"}));
        EXPECT_EQ(store_.Get(ctx_, crid(1)).value()->ExpiresIn, "1h");
      });
}

TEST_F(ShareRulesTest, ConcurrentSetsLoseNothing) {
  constexpr int kEach = 20;
  auto worker = [&](int offset) {
    // Each thread has its own store object, so the two meet only through the directory and its
    // lock, much as separate processes would.
    ShareRuleStore own(dir_, base::RealClock());
    for (int i = 0; i < kEach; ++i) {
      EXPECT_FALSE(own.Set(ctx_, crid(offset + i), LinkLimits{.ExpiresIn = "1h"}));
    }
  };
  // Offsets 0 and 1000 give the ranges 0 to 19 and 1000 to 1019, which do not overlap, so 40
  // entries must be there at the end.
  std::thread a(worker, 0), b(worker, 1000);
  a.join();
  b.join();
  for (int offset : {0, 1000}) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(store_.Get(ctx_, crid(offset + i)).value().has_value());
  }
}

}  // namespace
}  // namespace cli::local::state
