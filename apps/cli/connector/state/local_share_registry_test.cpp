/*
 * Tests the local share registry on real files: owner binding, the serving-epoch rules, lookup,
 * conversion of stopped shares to a private socket, the daemon lease, crashes during a write and
 * competing writers. The fixture binds an owner and stores one share at epoch 5, and the tests
 * then act on that state. Because the atomic writer renames a new file into place, a changed inode
 * means a write and an unchanged one means none. Time comes from a fake clock that moves when a
 * test advances it, except for the competing writers, which wait on the real clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/connector/state/share_fixture_testing.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/connector/state/supervision.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "standin/issuer.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

// The default epoch 5 is the baseline that the epoch table's expected messages name. The alias
// check also relies on a second call with the same connector id giving a different resource.
LocalShare shareFor(std::string connector_id, uint64_t epoch = 5) { return testing::ShareFor(std::move(connector_id), epoch); }

// Must differ from the target that shareFor gives, since the rows using it expect a target change.
const LocalTarget kOther{"http://127.0.0.1:9090", "127.0.0.1", 9090, "", ""};

// Reads the whole file as bytes for exact comparison; a file that cannot be opened gives an empty
// string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Members are initialised in the order declared, and reg_ is opened on tmp_ with clock_, so both
// must stay declared above it.
class RegistryTest : public ::testing::Test {
 protected:
  // The owner has to be bound first, because Put refuses to store a share in a registry without
  // one.
  void SetUp() override {
    ASSERT_FALSE(reg_.BindOwner(ctx_, "acct"));
    ASSERT_FALSE(reg_.Put(ctx_, share_));
  }
  // The file's inode: the atomic writer gives every rewrite a new one.
  ino_t inode() {
    struct stat st {};
    EXPECT_EQ(stat(file_.c_str(), &st), 0);
    return st.st_ino;
  }

  testsupport::TempDir tmp_{"registry"};
  std::string file_ = tmp_.Join("local_shares.json");
  testsupport::FakeClock clock_;
  base::Context ctx_;
  LocalShareRegistry reg_ = OpenLocalShareRegistry(tmp_.path(), clock_).value();
  LocalShare share_ = shareFor("web-app");
};

// Uses no fixture, since it needs a directory where no owner has been bound yet.
TEST(RegistryOwnerTest, BindOwnerAndPutOrder) {
  testsupport::TempDir tmp("registry");
  testsupport::FakeClock clock;
  base::Context ctx;
  // White space around the directory is trimmed, as the later checks find the file under the plain
  // path; a blank directory is refused as empty.
  LocalShareRegistry reg = OpenLocalShareRegistry("  " + tmp.path() + " ", clock).value();
  EXPECT_EQ(OpenLocalShareRegistry(" ", clock).error().Message(),
            "local share registry directory is empty");

  EXPECT_EQ(reg.Put(ctx, shareFor("web-app")).Message(),
            "local share account owner must be bound before a share is stored");
  // The refused Put must leave the directory without a registry file, and the owner still reads as
  // unbound.
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("local_shares.json")));
  EXPECT_FALSE(reg.OwnerID(ctx)->second);

  EXPECT_EQ(reg.BindOwner(ctx, " ").Message(), "local share account owner is invalid");
  // The owner is stored trimmed, so binding "acct" below is the same owner and leaves the inode
  // alone.
  ASSERT_FALSE(reg.BindOwner(ctx, " acct "));
  struct stat before {};
  ASSERT_EQ(stat(tmp.Join("local_shares.json").c_str(), &before), 0);
  ASSERT_FALSE(reg.BindOwner(ctx, "acct"));
  struct stat after {};
  ASSERT_EQ(stat(tmp.Join("local_shares.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  base::Error err = reg.BindOwner(ctx, "other");
  // Callers can recognise the conflict by its sentinel without parsing the message, which names
  // both owners.
  EXPECT_TRUE(base::Is(err, ErrLocalShareOwnerConflict));
  EXPECT_EQ(
      err.Message(),
      R"(local share account owner conflicts with the native identity namespace: bound to "acct", requested "other")");
  EXPECT_EQ(*reg.OwnerID(ctx), std::pair(std::string("acct"), true));
}

// One row per line of the registry's state table.
TEST_F(RegistryTest, EpochTable) {
  // Differs from the stored share in state alone, at the same epoch, so the refusal is about the
  // state and not the target.
  LocalShare same_target_off = share_;
  same_target_off.DesiredState = "off";
  // The state, epoch and url fields are compared for rows that succeed; rows with want_err leave
  // them as fillers. The writes field is checked either way, so a refused operation must also
  // leave the file untouched.
  struct Case {
    std::string name;
    std::function<base::Result<LocalShare>(LocalShareRegistry&)> op;
    std::string want_err;  // empty: success
    std::string state;
    uint64_t epoch;
    std::string url;
    bool writes;
  } cases[] = {
      {"Put above",
       [&](LocalShareRegistry& r) -> base::Result<LocalShare> {
         LocalShare s = share_;
         // Epoch 6 is above the stored 5, so the state and the target may both change in one Put.
         s.ServingEpoch = 6, s.DesiredState = "off", s.TargetURL = kOther.URL, s.LocalPort = 9090;
         if (base::Error err = r.Put(ctx_, s)) return std::unexpected(err);
         return r.Get(ctx_, s.ResourceID);
       },
       "", "off", 6, kOther.URL, true},
      {"Put equal, same",
       [&](LocalShareRegistry& r) -> base::Result<LocalShare> {
         // An identical Put at the same epoch is accepted and still rewrites the file, unlike
         // SetDesired with an unchanged state, which writes nothing.
         if (base::Error err = r.Put(ctx_, share_)) return std::unexpected(err);
         return r.Get(ctx_, share_.ResourceID);
       },
       "", "on", 5, share_.TargetURL, true},
      {"Put equal, other state",
       [&](LocalShareRegistry& r) -> base::Result<LocalShare> {
         // The result is wrapped as an error without a check: should Put wrongly succeed, the
         // message comparison below fails the row.
         return std::unexpected(r.Put(ctx_, same_target_off));
       },
       R"(refuse contradictory desired state "off" at serving epoch 5)", "", 0, "", false},
      {"Put equal, other target",
       [&](LocalShareRegistry& r) -> base::Result<LocalShare> {
         LocalShare s = share_;
         s.TargetURL = kOther.URL, s.LocalPort = 9090;
         return std::unexpected(r.Put(ctx_, s));
       },
       "refuse local target change without a newer serving epoch than 5", "", 0, "", false},
      {"Put below",
       [&](LocalShareRegistry& r) -> base::Result<LocalShare> {
         LocalShare s = share_;
         // One below the stored epoch 5, with nothing else changed, so the age of the epoch is the
         // sole ground for refusal.
         s.ServingEpoch = 4;
         return std::unexpected(r.Put(ctx_, s));
       },
       "refuse stale serving epoch 4 below local epoch 5", "", 0, "", false},
      {"Put changed identity",
       [&](LocalShareRegistry& r) -> base::Result<LocalShare> {
         LocalShare s = share_;
         // The epoch is raised along with the identity field to show that a newer epoch does not
         // permit an identity change.
         s.KnockResourceID = "knock-2", s.ServingEpoch = 6;
         return std::unexpected(r.Put(ctx_, s));
       },
       "local share immutable resource identity changed", "", 0, "", false},
      {"SetDesired above",
       [&](LocalShareRegistry& r) { return r.SetDesired(ctx_, share_.ConnectorID, "off", 7); }, "",
       "off", 7, share_.TargetURL, true},
      {"SetDesired equal, same",
       [&](LocalShareRegistry& r) { return r.SetDesired(ctx_, share_.CRID, "on", 5); }, "", "on", 5,
       share_.TargetURL, false},
      {"SetDesired equal, other",
       [&](LocalShareRegistry& r) { return r.SetDesired(ctx_, share_.CRID, "off", 5); },
       R"(refuse contradictory desired state "off" at serving epoch 5)", "", 0, "", false},
      {"SetDesired below",
       [&](LocalShareRegistry& r) { return r.SetDesired(ctx_, share_.CRID, "on", 4); },
       "refuse stale serving epoch 4 below local epoch 5", "", 0, "", false},
      {"SetDesired bad state",
       [&](LocalShareRegistry& r) { return r.SetDesired(ctx_, share_.CRID, "up", 6); },
       R"(invalid local share desired state "up")", "", 0, "", false},
      {"Disable at current",
       [&](LocalShareRegistry& r) { return r.DisableAtCurrentEpoch(ctx_, share_.CRID, 5); }, "",
       "off", 5, share_.TargetURL, true},
      {"Disable at other",
       [&](LocalShareRegistry& r) { return r.DisableAtCurrentEpoch(ctx_, share_.CRID, 6); },
       "refuse local disable for serving epoch 6 while local epoch is 5", "", 0, "", false},
      {"Enable when on",
       [&](LocalShareRegistry& r) { return r.EnableAtCurrentEpoch(ctx_, share_.CRID, 5); }, "",
       "on", 5, share_.TargetURL, false},
      {"Retarget above",
       [&](LocalShareRegistry& r) { return r.Retarget(ctx_, share_.CRID, kOther, 8); }, "", "on", 8,
       kOther.URL, true},
      {"Retarget equal",
       [&](LocalShareRegistry& r) { return r.Retarget(ctx_, share_.CRID, kOther, 5); },
       "refuse local target change without a newer serving epoch than 5", "", 0, "", false},
      {"Delete",
       [&](LocalShareRegistry& r) -> base::Result<LocalShare> {
         // The expected error comes from the Get after a successful Delete, which is why this row
         // has an error and a write together.
         if (base::Error err = r.Delete(ctx_, share_.ResourceID)) return std::unexpected(err);
         return r.Get(ctx_, share_.ResourceID);
       },
       "file does not exist", "", 0, "", true},
      {"Delete missing",
       [&](LocalShareRegistry& r) -> base::Result<LocalShare> {
         // Deleting an unknown id succeeds without a write, and the existing share stays readable.
         if (base::Error err = r.Delete(ctx_, "nothing")) return std::unexpected(err);
         return r.Get(ctx_, share_.ResourceID);
       },
       "", "on", 5, share_.TargetURL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an absent file brings the row back to epoch 5. Without it, the Put below would
    // be refused as stale after a row that left epoch 6, 7 or 8.
    std::filesystem::remove(file_);
    ASSERT_FALSE(reg_.BindOwner(ctx_, "acct"));
    ASSERT_FALSE(reg_.Put(ctx_, share_));
    std::string before = readFile(file_);
    ino_t ino = inode();
    // Moves time past the stored update time, so a rewrite that stamped the new time would show in
    // the bytes as well as in the inode.
    clock_.Advance(base::kSecond);
    base::Result<LocalShare> got = c.op(reg_);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->DesiredState, c.state);
      EXPECT_EQ(got->ServingEpoch, c.epoch);
      EXPECT_EQ(got->TargetURL, c.url);
    }
    if (c.writes) {
      // The old file still exists while its replacement is written, so the two cannot share an
      // inode.
      EXPECT_NE(inode(), ino);
    } else {
      EXPECT_EQ(readFile(file_), before);
      EXPECT_EQ(inode(), ino);
    }
  }
}

TEST_F(RegistryTest, SelectorsAliasesAndReads) {
  // A share is found by resource id, CRID or connector id, and white space around the selector is
  // ignored.
  for (std::string sel : {share_.ResourceID, " " + share_.CRID + "\n", share_.ConnectorID}) {
    base::Result<LocalShare> got = reg_.Get(ctx_, sel);
    ASSERT_TRUE(got.has_value()) << sel;
    EXPECT_EQ(got->ResourceID, share_.ResourceID);
    // The clock has not moved since SetUp stored the share, so its update time equals the present.
    EXPECT_EQ(got->UpdatedAt, clock_.Now());
  }
  base::Result<LocalShare> missing = reg_.Get(ctx_, "nope");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(reg_.SetDesired(ctx_, "nope", "on", 9).error(), base::ErrNotExist));

  // Reuses the connector id under another resource id. Accepting it would make that selector
  // ambiguous between two shares.
  LocalShare alias = shareFor(share_.ConnectorID);
  EXPECT_EQ(reg_.Put(ctx_, alias).Message(), "local share identity aliases an existing resource");
  LocalShare second = shareFor("api-app");
  ASSERT_FALSE(reg_.Put(ctx_, second));
  EXPECT_EQ(reg_.List(ctx_)->size(), 2u);

  auto present = ReadLocalSharesIfPresent(ctx_, tmp_.path());
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->second);
  EXPECT_EQ(present->first.size(), 2u);
  // Reading a directory without a registry reports absence through the pair's second member and
  // must create nothing there, not even a lock file.
  testsupport::TempDir empty("registry-empty");
  auto absent = ReadLocalSharesIfPresent(ctx_, empty.path());
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->second);
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));

  EXPECT_FALSE(reg_.ValidateTarget(ctx_, "web-app", kOther));
  // The trailing slash alone makes this differ from kOther, which passed just above: a target must
  // be a bare origin without a path.
  EXPECT_EQ(
      reg_.ValidateTarget(ctx_, "web-app", {"http://127.0.0.1:9090/", "127.0.0.1", 9090, "", ""})
          .Message(),
      "local share target must be a plain loopback HTTP origin");
}

// Converts loopback shares to a Unix socket while no daemon serves them. The sequence matters: the
// mode is refused first, then established in a fresh directory, then bad arguments are tried, and
// the conversion comes last because it changes what the registry accepts afterwards.
TEST_F(RegistryTest, StoppedConversionToPrivate) {
  const std::string url = "http+unix:///run/zarn/app.sock";
  // Only for externally supervised directories.
  EXPECT_FALSE(reg_.RetargetStoppedToPrivate(ctx_, "acct", "web-", url).has_value());
  // External supervision is recorded in a fresh directory only.
  std::filesystem::remove(file_);
  // The mode is recorded before the owner is bound, since binding writes the registry file and the
  // directory would no longer be fresh.
  ASSERT_FALSE(EstablishExternalRuntimeMode(ctx_, tmp_.path(), clock_));
  ASSERT_FALSE(reg_.BindOwner(ctx_, "acct"));
  ASSERT_FALSE(reg_.Put(ctx_, share_));

  EXPECT_EQ(reg_.RetargetStoppedToPrivate(ctx_, "other", "web-", url).error().Message(),
            "local target conversion account owner does not match");
  EXPECT_EQ(
      reg_.RetargetStoppedToUnix(ctx_, "acct", "web-", "http+npipe://./pipe/x").error().Message(),
      "local Unix target must be an absolute socket URL without authority, query or fragment on a "
      "supported "
      "platform");

  base::Result<int> n = reg_.RetargetStoppedToPrivate(ctx_, "acct", "web-", url);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // The result counts the converted shares: web-app is the one share stored and it matches the
  // prefix "web-".
  EXPECT_EQ(*n, 1);
  LocalShare got = reg_.Get(ctx_, share_.ConnectorID).value();
  EXPECT_EQ(got.LocalSocketPath, "/run/zarn/app.sock");
  EXPECT_EQ(got.LocalPort, 0);
  // The target changes without a new epoch, which Retarget refuses in the epoch table; the desired
  // state is kept as well, and the port is cleared in favour of the socket path.
  EXPECT_EQ(got.ServingEpoch, 5u);
  EXPECT_EQ(got.DesiredState, "on");

  // Again: nothing changes and nothing is written.
  ino_t ino = inode();
  // A repeated conversion finds nothing left to change, so it reports 0 and can be retried without
  // harm to the record.
  EXPECT_EQ(reg_.RetargetStoppedToPrivate(ctx_, "acct", "web-", url).value(), 0);
  EXPECT_EQ(inode(), ino);
  // The first conversion fixed the prefix, so a later call with another one is refused.
  EXPECT_EQ(reg_.RetargetStoppedToPrivate(ctx_, "acct", "api-", url).error().Message(),
            "local target conversion prefix differs from the private origin namespace");
  // The namespace now refuses loopback origins.
  EXPECT_EQ(reg_.ValidateTarget(ctx_, "web-next", kOther).Message(),
            "private origin shares require private transport");
  // Matches the private prefix but has a loopback target, so Put is refused just as ValidateTarget
  // refused it above.
  LocalShare loopback = shareFor("web-other");
  EXPECT_EQ(reg_.Put(ctx_, loopback).Message(),
            "refuse invalid local share registry: private origin shares require private transport");
}

// A held lease makes a conversion give up after 100 ms, and releasing the lease lets the next
// caller take it.
TEST_F(RegistryTest, DaemonLease) {
  base::Result<ReleaseLease> first =
      AcquireDaemonLeaseWithin(ctx_, tmp_.path(), base::kSecond * 60, clock_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // External supervision is recorded in a fresh directory only.
  std::filesystem::remove(file_);
  ASSERT_FALSE(EstablishExternalRuntimeMode(ctx_, tmp_.path(), clock_));
  ASSERT_FALSE(reg_.BindOwner(ctx_, "acct"));
  ASSERT_FALSE(reg_.Put(ctx_, share_));

  // Written by the conversion thread and read after join, so it needs no lock. It starts as a
  // value, so the test fails if no error is ever stored.
  base::Result<int> converted = 0;
  std::thread conversion([&] {
    converted = reg_.RetargetStoppedToPrivate(ctx_, "acct", "web-", "http+unix:///run/app.sock");
  });
  // Advancing the clock before the thread has set its deadline would leave that deadline in the
  // future with nobody to move time again, and join would hang.
  ASSERT_TRUE(clock_.BlockUntil(2));  // the 100 ms deadline and the lock's poll
  clock_.Advance(base::kMillisecond * 100);
  conversion.join();
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().Message(),
            "cannot obtain exclusive daemon ownership: context deadline exceeded");
  EXPECT_TRUE(base::Is(converted.error(), base::ErrDeadlineExceeded));

  ASSERT_FALSE((*first)());
  // Nothing advances the fake clock during this call, so the lease must be free at the first
  // attempt.
  base::Result<ReleaseLease> again =
      AcquireDaemonLeaseWithin(ctx_, tmp_.path(), base::kMillisecond * 100, clock_);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)());
}

// Wherever the write of a second share is cut off, the registry must hold either the old version
// or the new one, never a mixture.
TEST_F(RegistryTest, CrashPointsKeepOneWholeVersion) {
  const LocalShare second = shareFor("api-app");
  std::string old_content;
  testsupport::SweepCrashPoints(
      [&] {
        // Starts again from one stored share and keeps its exact bytes for comparison after the
        // crash.
        std::filesystem::remove(file_);
        ASSERT_FALSE(reg_.BindOwner(ctx_, "acct"));
        ASSERT_FALSE(reg_.Put(ctx_, share_));
        old_content = readFile(file_);
      },
      [&] { (void)reg_.Put(ctx_, second); },
      [&](size_t, std::string_view op) {
        SCOPED_TRACE(op);
        // What the crash left is judged by a registry opened afterwards, as the next process
        // would; its first lock removes the killed write's temporary file.
        LocalShareRegistry fresh = OpenLocalShareRegistry(tmp_.path(), clock_).value();
        base::Result<std::vector<LocalShare>> shares = fresh.List(ctx_);
        ASSERT_TRUE(shares.has_value()) << shares.error().Message();
        EXPECT_TRUE(shares->size() == 1 || shares->size() == 2);
        // One share means the rename did not take effect, so the file must be byte for byte the
        // old one; two shares mean the new version is in place.
        if (shares->size() == 1) EXPECT_EQ(readFile(file_), old_content);
        // Retrying must work in both outcomes: the share is either new or identical at the same
        // epoch, which Put accepts.
        ASSERT_FALSE(fresh.Put(ctx_, second));
        for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
          EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
        }
      });
}

// A Put that read the file, then overwrote a share another writer had added meanwhile, would show
// up here as a missing share.
TEST_F(RegistryTest, InterleavedPutsLoseNothing) {
  constexpr int kEach = 10;
  std::vector<LocalShare> a, b;
  for (int i = 0; i < kEach; ++i) {
    a.push_back(shareFor("a-" + std::to_string(i)));
    b.push_back(shareFor("b-" + std::to_string(i)));
  }
  // Each thread opens its own registry, so nothing but the lock in the directory keeps the two
  // apart, as it would between processes.
  auto worker = [&](const std::vector<LocalShare>& shares) {
    // The two writers contend for the registry's lock, whose poll runs on the real clock.
    LocalShareRegistry own = OpenLocalShareRegistry(tmp_.path(), base::RealClock()).value();
    for (const LocalShare& s : shares) EXPECT_FALSE(own.Put(ctx_, s));
  };
  std::thread ta(worker, std::cref(a)), tb(worker, std::cref(b));
  ta.join();
  tb.join();
  // Two writers with 10 shares each, plus the one stored by SetUp, make 21.
  EXPECT_EQ(reg_.List(ctx_)->size(), static_cast<size_t>(2 * kEach + 1));
}

}  // namespace
}  // namespace cli::local::state
