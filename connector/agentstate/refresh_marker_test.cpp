/*
 * Exercises the refresh marker's decoder, retry delay, load, request, attempt, success and clear
 * calls against a real temporary directory. The fixture pins a private state directory, puts a
 * fake clock behind the library's ops, and reads the marker file directly so that tests can
 * compare exact bytes. Pure decoder and backoff tests need no fixture. The later tests inject
 * faults, swap files in the middle of an operation or stop at crash points, then check that the
 * old or the new marker is left whole and that no temporary file remains after cleanup.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "connector/agentstate/internal.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kStart = 1700000000;  // the fake clock's start below, in seconds

class RefreshMarkerTest : public ::testing::Test {
 protected:
  // The ops lambda hands out clock_ by reference, so clock_ is declared ahead of ops_ and outlives
  // it. dir_ is declared last and is therefore released first, before tmp_ goes.
  RefreshMarkerTest()
      : clock_(base::Time::FromUnix(kStart, 0)),
        ops_(Ops{.clock = [this]() -> base::Clock& { return clock_; }}) {
    auto dir = pinnedfs::EnsurePrivate(tmp_.Join("state"), 0700);
    EXPECT_TRUE(dir);
    dir_ = std::move(*dir);
  }
  // Fault hooks here capture locals of the test body by reference, so one left installed by an
  // early return must not survive into the next test.
  ~RefreshMarkerTest() override { base::fs::SetFaultHook(nullptr); }

  std::string Path() const { return tmp_.Join("state/registration_refresh.json"); }
  // The default 0644 is the mode the loader insists on; a test passes another mode to provoke the
  // refusal.
  std::string Put(std::string_view content, mode_t mode = 0644) const {
    return tmp_.WriteFile("state/registration_refresh.json", content, mode);
  }
  // A read failure comes back as its message in angle brackets, so a comparison with expected JSON
  // fails and shows the cause.
  std::string Read() const {
    auto data = base::fs::ReadFileAt(base::fs::kCwd, Path(), 1 << 16);
    return data ? *data : "<" + data.error().Message() + ">";
  }
  // The result has three outcomes: an error, an absent marker, or a marker. The first two are
  // recorded as test failures and yield a zeroed marker, so the caller goes on without
  // dereferencing nothing.
  RefreshMarker Load() {
    auto m = loadRegistrationRefreshMarker(*dir_);
    EXPECT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : RefreshMarker{};
  }
  // Lists the whole directory rather than probing for the marker, which is how tests notice a
  // leftover temporary file.
  std::vector<std::string> Names() const { return *dir_->ReadDirNames(100); }

  testsupport::TempDir tmp_;
  testsupport::FakeClock clock_;
  ScopedOps ops_;
  std::unique_ptr<pinnedfs::Directory> dir_;
};

TEST(RefreshMarkerDecode, RefusesBadMarkers) {
  // The version is left out and there are no braces, so each case can put its own version or an
  // extra field in front.
  const std::string v3 = R"("attempt_count":0,"started_at_unix":5,"last_attempt_unix_milli":0,)"
                         R"("next_attempt_unix_milli":0,"refresh_succeeded_unix_milli":0)";
  struct Case {
    std::string text;
    std::string want;
  };
  // Apart from the case under test, the text is kept valid so that the expected rule is the one
  // that fires. Start is in seconds and the other times are in milliseconds: a start of 5 means
  // 5000, so a last attempt at 4999 is one millisecond too early. Likewise a next attempt or a
  // success at 5999 falls just before the attempt at 6000.
  const std::vector<Case> cases = {
      {"[]", "registration refresh marker must be a JSON object"},
      {R"({"version":3,"version":3,)" + v3 + "}",
       "duplicate registration refresh marker field \"version\""},
      {R"({"version":3,"extra":1,)" + v3 + "}",
       "unknown registration refresh marker field \"extra\""},
      {R"({"Version":3,)" + v3 + "}", "unknown registration refresh marker field \"Version\""},
      {R"({"version":3,)" + v3 + "} {}", "trailing JSON value"},
      {R"({"version":1,)" + v3 + "}", "unsupported registration refresh marker version 1"},
      {R"({"version":4,)" + v3 + "}", "unsupported registration refresh marker version 4"},
      {R"({"version":3,"attempt_count":0,"started_at_unix":5,"last_attempt_unix_milli":0,)"
       R"("next_attempt_unix_milli":0})",
       "registration refresh marker is missing required field \"refresh_succeeded_unix_milli\""},
      {R"({"version":2,)" + v3 + "}",
       "legacy registration refresh marker contains refresh_succeeded_unix_milli"},
      {R"({"version":3,"started_at_unix":5})",
       "registration refresh marker is missing required field \"attempt_count\""},
      {R"({"version":3,"attempt_count":0,"started_at_unix":0,"last_attempt_unix_milli":0,)"
       R"("next_attempt_unix_milli":0,"refresh_succeeded_unix_milli":0})",
       "registration refresh marker started_at_unix must be positive"},
      {R"({"version":3,"attempt_count":0,"started_at_unix":5,"last_attempt_unix_milli":9,)"
       R"("next_attempt_unix_milli":0,"refresh_succeeded_unix_milli":0})",
       "unattempted registration refresh marker must have zero attempt and success timestamps"},
      {R"({"version":3,"attempt_count":1,"started_at_unix":5,"last_attempt_unix_milli":4999,)"
       R"("next_attempt_unix_milli":6000,"refresh_succeeded_unix_milli":0})",
       "attempted registration refresh marker has an invalid retry schedule"},
      {R"({"version":3,"attempt_count":1,"started_at_unix":5,"last_attempt_unix_milli":6000,)"
       R"("next_attempt_unix_milli":5999,"refresh_succeeded_unix_milli":0})",
       "attempted registration refresh marker has an invalid retry schedule"},
      {R"({"version":3,"attempt_count":1,"started_at_unix":5,"last_attempt_unix_milli":6000,)"
       R"("next_attempt_unix_milli":7000,"refresh_succeeded_unix_milli":5999})",
       "successful registration refresh marker has an invalid handoff schedule"},
  };
  for (const Case& c : cases) {
    auto m = decodeRefreshMarker(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Message(), c.want) << c.text;
  }

  const std::string reason_rule =
      "registration refresh marker reason must be canonical UTF-8 without control characters and "
      "at most 256 bytes";
  // The doubled backslash leaves a JSON escape in the text, so the tab exists only after decoding;
  // the rule must be applied to the decoded string. U+0085 is a control character outside ASCII,
  // and 257 is one byte over the limit. Padding is refused here, whereas a request trims it.
  for (std::string reason : {std::string(" padded"), std::string("tab\\there"),
                             std::string("next\u0085line"), std::string(257, 'r')}) {
    auto m = decodeRefreshMarker(R"({"version":3,"reason":")" + reason + R"(",)" + v3 + "}");
    ASSERT_FALSE(m) << reason;
    EXPECT_EQ(m.error().Message(), reason_rule);
  }
  // Out-of-range counts and wrong types fail as the JSON reader reports them.
  for (std::string count : {"-1", "4294967296", "1.5", "\"1\""}) {
    // 4294967296 is one more than a uint32_t can hold, and the quoted 1 shows that strings are not
    // converted to numbers. Just the failure is checked, since the wording belongs to the JSON
    // reader.
    auto m =
        decodeRefreshMarker(R"({"version":3,"attempt_count":)" + count +
                            R"(,"started_at_unix":5,"last_attempt_unix_milli":0,)"
                            R"("next_attempt_unix_milli":0,"refresh_succeeded_unix_milli":0})");
    EXPECT_FALSE(m) << count;
  }
}

TEST(RefreshMarkerDecode, AcceptsAndMigrates) {
  // A null counts as present and leaves the member zero.
  auto m = decodeRefreshMarker(
      R"({"version":3,"reason":null,"attempt_count":0,"started_at_unix":5,)"
      R"("last_attempt_unix_milli":0,"next_attempt_unix_milli":null,"refresh_succeeded_unix_milli":0} )");
  // The blank after the closing brace is part of the case: trailing white space is accepted, while
  // a second JSON value is not.
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Reason, "");
  // A succeeded marker without a next attempt gets the un-jittered delay of its count.
  m = decodeRefreshMarker(
      R"({"version":3,"attempt_count":3,"started_at_unix":5,"last_attempt_unix_milli":6000,)"
      R"("next_attempt_unix_milli":0,"refresh_succeeded_unix_milli":7000})");
  ASSERT_TRUE(m) << m.error().Message();
  // The delay is counted from the success at 7000, not from the attempt at 6000. For count 3 it is
  // 5000 doubled twice, 20000, giving 27000.
  EXPECT_EQ(m->NextAttemptUnixMilli, 7000 + 20000);
  m = decodeRefreshMarker(
      R"({"version":2,"reason":"assignment expired","attempt_count":4294967295,"started_at_unix":5,)"
      R"("last_attempt_unix_milli":6000,"next_attempt_unix_milli":6000})");
  ASSERT_TRUE(m) << m.error().Message();
  // The largest uint32_t is a legal count, and a next attempt equal to the last one is still in
  // order. Version 2 has no success field, so its absence is not an error here.
  EXPECT_EQ(m->AttemptCount, 4294967295u);
}

TEST(RefreshMarkerBackoff, StaysWithinItsBand) {
  // The upper end starts at 5000 ms and doubles per attempt; the lower end is half of it. Count 6
  // gives 160000, and count 7 would give 320000 but is held at 300000.
  const int64_t bands[][2] = {{2500, 5000},   {5000, 10000},   {10000, 20000},   {20000, 40000},
                              {40000, 80000}, {80000, 160000}, {150000, 300000}, {150000, 300000}};
  for (uint32_t n = 1; n <= 8; ++n) {
    // The delay is jittered, so one draw would say little about the band; fifty are taken for each
    // count.
    for (int i = 0; i < 50; ++i) {
      int64_t ms = refreshRetryBackoff(n).Milliseconds();
      EXPECT_GE(ms, bands[n - 1][0]) << n;
      EXPECT_LE(ms, bands[n - 1][1]) << n;
    }
  }
  // A doubling done once per count would overflow long before this value, so the cap has to hold
  // for the largest count as well.
  EXPECT_LE(refreshRetryBackoff(4294967295u).Milliseconds(), 300000);
}

// Takes one marker through request, repeated request, attempt, success, second attempt and clear;
// each step relies on the file left by the one before.
TEST_F(RefreshMarkerTest, Lifecycle) {
  // Nothing there: loads as absent, attempts and successes change nothing.
  auto absent = loadRegistrationRefreshMarker(*dir_);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(markRegistrationRefreshAttempted(*dir_));
  EXPECT_FALSE(markRegistrationRefreshSucceeded(*dir_));
  EXPECT_TRUE(Names().empty());

  // Under this umask a file created with 0644 would end up as 0600, which the loader refuses. The
  // mode check below therefore proves that the writer sets the mode itself. The old umask is put
  // back before any assertion can leave the test.
  mode_t old = ::umask(077);
  base::Error err = requestRegistrationRefresh(*dir_, "  cell moved  ");
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  // Compares the exact bytes: field order, no white space, the reason trimmed, and zero for each
  // time that has no attempt behind it yet.
  EXPECT_EQ(Read(),
            R"({"version":3,"reason":"cell moved","attempt_count":0,"started_at_unix":1700000000,)"
            R"("last_attempt_unix_milli":0,"next_attempt_unix_milli":0,)"
            R"("refresh_succeeded_unix_milli":0})");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(markRegistrationRefreshSucceeded(*dir_).Message(),
            "registration refresh cannot succeed before an attempt");

  // A second request keeps the first one's reason and start.
  clock_.Advance(base::kSecond * 10);
  // Ten seconds have passed, so a request that replaced the marker would show a start of kStart +
  // 10.
  EXPECT_FALSE(requestRegistrationRefresh(*dir_, "other"));
  EXPECT_EQ(Load().Reason, "cell moved");
  EXPECT_EQ(Load().StartedAtUnix, kStart);

  ASSERT_FALSE(markRegistrationRefreshAttempted(*dir_));
  RefreshMarker m = Load();
  // 1700000010 seconds, in the milliseconds the marker uses. The next attempt must fall within the
  // first backoff band, 2500 to 5000 ms later.
  int64_t now_ms = (kStart + 10) * 1000;
  EXPECT_EQ(m.AttemptCount, 1u);
  EXPECT_EQ(m.LastAttemptUnixMilli, now_ms);
  EXPECT_GE(m.NextAttemptUnixMilli, now_ms + 2500);
  EXPECT_LE(m.NextAttemptUnixMilli, now_ms + 5000);

  // A clock that reads earlier than the last attempt records the attempt's time as success.
  ScopedOps earlier(Ops{.clock = [this]() -> base::Clock& {
    // Static because the lambda returns a reference that must stay valid after it returns. This
    // clock reads five seconds before the recorded attempt.
    static testsupport::FakeClock before(base::Time::FromUnix(kStart + 5, 0));
    return before;
  }});
  ASSERT_FALSE(markRegistrationRefreshSucceeded(*dir_));
  // Storing the clock's own 1700000005000 would put the success before the attempt, an order the
  // decoder refuses, so the attempt's time is stored instead.
  EXPECT_EQ(Load().RefreshSucceededUnixMilli, now_ms);
  // A further attempt clears the success again.
  ASSERT_FALSE(markRegistrationRefreshAttempted(*dir_));
  EXPECT_EQ(Load().RefreshSucceededUnixMilli, 0);
  EXPECT_EQ(Load().AttemptCount, 2u);

  EXPECT_FALSE(clearRegistrationRefreshMarker(*dir_));
  EXPECT_TRUE(Names().empty());
  EXPECT_FALSE(clearRegistrationRefreshMarker(*dir_));  // absent is fine
}

TEST_F(RefreshMarkerTest, RequestRefusesBadReasons) {
  // The control characters sit between letters so that trimming at the ends cannot remove them.
  // The byte 0xff cannot occur in valid UTF-8.
  for (std::string reason :
       {std::string(257, 'r'), std::string("a\tb"), std::string("a\u0085b"), std::string("\xff")}) {
    EXPECT_EQ(requestRegistrationRefresh(*dir_, reason).Message(),
              "registration refresh reason must be valid UTF-8 without control characters and at "
              "most 256 bytes");
  }
  // The limit is inclusive: 256 bytes pass where 257 failed.
  EXPECT_FALSE(requestRegistrationRefresh(*dir_, std::string(256, 'r')));
}

TEST_F(RefreshMarkerTest, LegacyMarkerBecomesVersionThree) {
  // The start equals 1699999990000 ms, the attempt follows five seconds later, and the next
  // attempt is due exactly at the fake clock's start.
  Put(R"({"version":2,"attempt_count":1,"started_at_unix":1699999990,)"
      R"("last_attempt_unix_milli":1699999995000,"next_attempt_unix_milli":1700000000000})");
  // Loading leaves the version as found; the conversion happens when the next change is written.
  EXPECT_EQ(Load().Version, 2);
  ASSERT_FALSE(markRegistrationRefreshAttempted(*dir_));
  RefreshMarker m = Load();
  EXPECT_EQ(m.Version, 3);
  EXPECT_EQ(m.AttemptCount, 2u);
  // Version 3 requires this field, so the rewritten file must carry it even though its value is
  // zero.
  EXPECT_THAT(Read(), HasSubstr(R"("refresh_succeeded_unix_milli":0})"));
}

TEST_F(RefreshMarkerTest, LoadRefusesBadFiles) {
  const std::string path = Path();
  struct Case {
    std::function<void()> make;
    std::string want;
  };
  // The cases also pin the order of checks. 4097 blanks fail on size and an empty object with mode
  // 0600 fails on mode, both before any decoding. An unsupported version with no other fields is
  // reported for the missing field first. An empty file shares the message of an oversized one.
  const std::vector<Case> cases = {
      {[&] { Put(""); }, path + " is 0 bytes, exceeds 4096-byte cap"},
      {[&] { Put(std::string(4097, ' ')); }, path + " is 4097 bytes, exceeds 4096-byte cap"},
      {[&] { Put("{}", 0600); }, path + ": registration refresh marker mode is 0600, want 0644"},
      {[&] { Put("{\"version\":1}"); },
       "decode " + path +
           ": registration refresh marker is missing required field \"attempt_count\""},
      {[&] {
         ::unlink(path.c_str());
         // The target is never created, so the refusal must come from the link itself.
         EXPECT_EQ(::symlink("elsewhere", path.c_str()), 0);
       },
       path + " must be a non-symlink regular file"},
  };
  for (const Case& c : cases) {
    c.make();
    auto m = loadRegistrationRefreshMarker(*dir_);
    ASSERT_FALSE(m) << c.want;
    // Callers can recognise a bad marker by this error value, whatever the detail in the message.
    EXPECT_TRUE(base::Is(m.error(), ErrInvalidRefreshMarker)) << c.want;
    EXPECT_EQ(m.error().Message(), "invalid assignment refresh marker: " + c.want);
    ::unlink(path.c_str());
  }
}

TEST_F(RefreshMarkerTest, WrongModeCannotBeOverwrittenButCanBeCleared) {
  const std::string old = R"({"version":3,"attempt_count":0,"started_at_unix":5,)"
                          R"("last_attempt_unix_milli":0,"next_attempt_unix_milli":0,)"
                          R"("refresh_succeeded_unix_milli":0})";
  Put(old, 0600);
  RefreshMarker m;
  m.Version = 3;
  // The start differs from the 5 on disk, so an overwrite would be visible when the file is read
  // back.
  m.StartedAtUnix = 6;
  EXPECT_EQ(writeRefreshMarker(*dir_, m).Message(),
            "registration refresh marker " + Path() + " has mode 0600, want 0644");
  EXPECT_EQ(Read(), old);
  // Clearing does not ask for the right mode, which makes it the way out when both loading and
  // writing refuse the file.
  EXPECT_FALSE(clearRegistrationRefreshMarker(*dir_));
  EXPECT_TRUE(Names().empty());
}

TEST_F(RefreshMarkerTest, FailedWritesLeaveTheOldMarker) {
  ASSERT_FALSE(requestRegistrationRefresh(*dir_, "first"));
  const std::string before = Read();
  for (const char* op : {"chmod", "write", "fsync"}) {
    std::string failing = op;
    // A nonzero return makes the named operation fail with that errno; zero lets it proceed. The
    // hook is removed before the checks because Read goes through base::fs as well.
    base::fs::SetFaultHook([&](std::string_view o) { return o == failing ? EIO : 0; });
    base::Error err = markRegistrationRefreshAttempted(*dir_);
    base::fs::SetFaultHook(nullptr);
    EXPECT_TRUE(err) << op;
    EXPECT_EQ(Read(), before) << op;
    EXPECT_EQ(Names(), std::vector<std::string>{"registration_refresh.json"}) << op;
  }
  // A temporary file changed before the commit is refused and removed; the old marker stays.
  ScopedOps swap(
      Ops{.beforeRefreshMarkerCommit = [this](const pinnedfs::Directory&, std::string_view temp) {
        std::string p = tmp_.Join("state/" + std::string(temp));
        tmp_.WriteFile("state/other", "{}", 0644);
        // The rename takes away the only link of the temporary file the writer holds open, so its
        // link count drops to 0. It also leaves the substitute under the temporary name, and that
        // must be removed too.
        EXPECT_EQ(::rename(tmp_.Join("state/other").c_str(), p.c_str()), 0);
      }});
  EXPECT_EQ(markRegistrationRefreshAttempted(*dir_).Message(),
            "temporary registration refresh marker link count is 0, want 1");
  EXPECT_EQ(Read(), before);
  EXPECT_EQ(Names(), std::vector<std::string>{"registration_refresh.json"});
}

TEST_F(RefreshMarkerTest, FailureAfterTheRenameIsReportedWithTheNewMarkerInPlace) {
  ASSERT_FALSE(requestRegistrationRefresh(*dir_, "first"));
  int syncs = 0;
  // Fails each directory sync while the rename itself still works, so the error arrives after the
  // new marker has its final name.
  ScopedOps failing(Ops{.syncStateDir = [&](const pinnedfs::Directory&) {
    ++syncs;
    return base::NewError("disk gone");
  }});
  EXPECT_EQ(markRegistrationRefreshAttempted(*dir_).Message(),
            "registration refresh marker rename committed but namespace sync failed: disk gone");
  EXPECT_EQ(syncs, 1);
  // The count has gone from 0 to 1 despite the error, so an error from this call does not mean
  // that nothing changed.
  EXPECT_EQ(Load().AttemptCount, 1u);
  EXPECT_EQ(clearRegistrationRefreshMarker(*dir_).Message(),
            "sync registration refresh marker removal " + Path() + ": disk gone");
}

TEST_F(RefreshMarkerTest, MarkerReplacedWhileReadIsRefused) {
  ASSERT_FALSE(requestRegistrationRefresh(*dir_, "first"));
  int closes = 0;
  // An override replaces the real close, so it must close the descriptor itself. The counter shows
  // that the file is closed once even though the load is refused.
  ScopedOps swap(Ops{.closeRefreshMarkerFile =
                         [&](base::fs::Fd& f) {
                           ++closes;
                           return f.Close();
                         },
                     .afterRefreshMarkerRead =
                         [this](const pinnedfs::Directory&) {
                           tmp_.WriteFile("state/other", "{}", 0644);
                           // Replacing the name unlinks the file that was just read, which the
                           // check after the read sees as a link count of 0.
                           EXPECT_EQ(::rename(tmp_.Join("state/other").c_str(), Path().c_str()), 0);
                         }});
  auto m = loadRegistrationRefreshMarker(*dir_);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrInvalidRefreshMarker));
  EXPECT_EQ(m.error().Message(),
            "invalid assignment refresh marker: " + Path() +
                ": registration refresh marker after read link count is 0, want 1");
  EXPECT_EQ(closes, 1);
}

TEST_F(RefreshMarkerTest, EveryCrashPointOfAWriteOrClearRecovers) {
  auto setup = [&] {
    // Removes whatever the previous round left, including temporary files whose names the test
    // does not know, so each round starts from the same single marker.
    for (const std::string& name : Names()) ::unlink(tmp_.Join("state/" + name).c_str());
    ASSERT_FALSE(requestRegistrationRefresh(*dir_, "first"));
  };
  // After each crash the state is judged through a directory pinned afresh, as the next
  // process would see it.
  auto reopen = [&] {
    auto fresh = pinnedfs::OpenPrivate(tmp_.Join("state"), 0700);
    EXPECT_TRUE(fresh) << fresh.error().Message();
    dir_ = std::move(*fresh);
  };
  // The result is dropped because an interrupted attempt may well report an error; what counts is
  // the state found on disk.
  auto attempt = [&] { (void)markRegistrationRefreshAttempted(*dir_); };
  testsupport::SweepCrashPoints(setup, attempt, [&](size_t point, std::string_view op) {
    reopen();
    // The marker is the old or the new one; the leftover temporary file goes, and the next
    // change succeeds.
    uint32_t count = Load().AttemptCount;
    // A count of 0 means the crash came before the new marker took its place, 1 that it came
    // after. Loading must succeed in both cases.
    EXPECT_TRUE(count == 0 || count == 1) << point << " " << op;
    EXPECT_FALSE(removeRefreshMarkerLeftovers(*dir_)) << point << " " << op;
    EXPECT_EQ(Names(), std::vector<std::string>{std::string(kRefreshMarkerName)})
        << point << " " << op;
    EXPECT_FALSE(markRegistrationRefreshAttempted(*dir_)) << point << " " << op;
    // The next attempt continues from whichever marker survived: 0 becomes 1, or 1 becomes 2.
    EXPECT_EQ(Load().AttemptCount, count + 1) << point << " " << op;
  });

  auto clear = [&] { (void)clearRegistrationRefreshMarker(*dir_); };
  testsupport::SweepCrashPoints(setup, clear, [&](size_t point, std::string_view op) {
    reopen();
    auto m = loadRegistrationRefreshMarker(*dir_);
    ASSERT_TRUE(m) << point << " " << op << ": " << m.error().Message();
    // Both outcomes are allowed: the marker is gone, or it is still there complete with its
    // original reason. A damaged one would already have failed to load.
    if (*m) {
      EXPECT_EQ((*m)->Reason, "first") << point;
    }
    // Repeating the clear must work whether or not the interrupted one had removed the file.
    EXPECT_FALSE(clearRegistrationRefreshMarker(*dir_)) << point << " " << op;
    EXPECT_EQ(Names(), std::vector<std::string>{}) << point;
  });
}

}  // namespace
}  // namespace connector::agentstate
