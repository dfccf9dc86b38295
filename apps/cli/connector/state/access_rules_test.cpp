// The access-rule journal on disk, its version checks and conflicts, and its sync against the
// stand-in's account library through the command line's own service client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/cli/api/client.h"
#include "apps/cli/connector/state/access_rules.h"
#include "apps/cli/connector/state/internal.h"
#include "base/context.h"
#include "base/format.h"
#include "sdk/zarn/client/client.h"
#include "standin/access_rules.h"
#include "standin/server.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

using accessrules::AccountLibrary;
using accessrules::Definition;
using accessrules::Snapshot;

// Tests that drive AccessRuleStore through its public calls and compare the journal's bytes,
// version and rule names after each step. The file-level tests open a store in a temporary
// directory and use a remote in memory where one is needed. The sync tests add a local server
// shared by the whole suite, so their set-up clears what an earlier test left there and gives
// every test accounts of its own. Local versions run through nearly all of it: an accepted change
// raises the number by one, a refused one leaves it and the file alone, and an expectation of -1
// skips the check.
constexpr std::string_view kEndpoint = "https://api.example.test";

// Pads n with zeros to twelve digits, so uuid(7) is 00000000-0000-4000-8000-000000000007. The
// fixed digits give the text the form of a version 4 UUID.
std::string uuid(int n) { return base::Sprintf("00000000-0000-4000-8000-%012d", n); }

// Two calls with the same arguments give equal definitions, which the test of an unchanged save
// relies on. Calls with the same n but another name stand for an edit of one rule, because the id
// depends on n alone.
Definition rule(int n, std::string name = "") {
  Definition d;
  d.ID = uuid(n);
  d.Name = name.empty() ? "Rule " + std::to_string(n) : std::move(name);
  d.Mode = "public";
  return d;
}

std::vector<std::string> names(const std::vector<Definition>& rules) {
  std::vector<std::string> out;
  for (const Definition& d : rules) out.push_back(d.Name);
  return out;
}

// The temporary stream is closed at the end of its statement, so the data is on disk before the
// mode changes. The chmod is needed because the umask narrows the mode of a new file and
// truncating an existing file keeps its old mode: a 0640 left by one case would otherwise carry
// over to the next.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// An account library in memory, for the file-level sweeps.
class memoryRemote final : public accessrules::Remote {
 public:
  // Items is optional, so it is filled with an empty list here: the library then reads as having
  // no rules, not as lacking the list.
  explicit memoryRemote(std::string account) {
    lib.AccountID = std::move(account);
    lib.Items.emplace();
  }
  base::Result<AccountLibrary> Load(const base::Context&) override { return lib; }
  base::Result<AccountLibrary> Replace(const base::Context&, int64_t version,
                                       const std::optional<std::vector<Definition>>& items) override {
    // The caller must name the version it loaded. With the library at 3, a push for 2 is refused
    // and changes nothing, while a push for 3 replaces the whole list and returns the library at
    // 4.
    if (version != lib.Version) return std::unexpected(base::Error(accessrules::ErrRulesChanged));
    lib.Version++;
    lib.Items = items;
    return lib;
  }
  // Public so that a test can set the rules and version directly between syncs.
  AccountLibrary lib;
};

class AccessRulesTest : public ::testing::Test {
 protected:
  // Every call gives a new handle on the same directory. Handles can be mixed freely in a test
  // because the store reads the journal anew for each operation.
  AccessRuleStore open() {
    auto store = OpenAccessRules(dir_, kEndpoint, base::RealClock());
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return *store;
  }

  // The order of these members matters: dir_ is built from tmp_ and journal_ from dir_, and
  // members are initialised in the order of their declaration. Join only names the state
  // directory, which must not exist until a store is opened.
  testsupport::TempDir tmp_{"access-rules"};
  std::string dir_ = tmp_.Join("state");
  std::string journal_ = dir_ + "/access_rules.json";
  base::Context ctx_;
};

TEST_F(AccessRulesTest, OpenAndEndpoint) {
  EXPECT_EQ(OpenAccessRules("", kEndpoint, base::RealClock()).error().Message(), "access rules require a profile and deployment");
  EXPECT_EQ(OpenAccessRules(dir_, "", base::RealClock()).error().Message(), "access rules require a profile and deployment");
  // Both refused calls must fail before the directory is made; the second one was given a usable
  // path.
  EXPECT_FALSE(std::filesystem::exists(dir_));

  AccessRuleStore store = open();
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(journal_));

  // Reading a missing journal gives version 0 and no file. The five built-in rules come with the
  // snapshot and are not stored, as the exact file text below shows.
  auto empty = store.Current(ctx_);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(empty->SchemaVersion, 1);
  EXPECT_EQ(empty->LocalVersion, 0);
  EXPECT_EQ(empty->Sync, "local");
  EXPECT_EQ(empty->BuiltIns.size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(journal_));

  ASSERT_TRUE(store.Save(ctx_, 0, rule(1)).has_value());
  // The comparison is byte for byte, so it fixes the order of the members and requires the empty
  // ones to be written out: account_id as "", base and conflicts as []. The first save moves the
  // version from 0 to 1.
  EXPECT_EQ(testsupport::ReadFile(journal_),
            R"({"schema_version":1,"local_version":1,"items":[{"id":")" + uuid(1) +
                R"(","name":"Rule 1","mode":"public"}],"endpoint":"https://api.example.test","account_id":"",)"
                R"("base":[],"sync":"local","conflicts":[]})");

  // Trailing slashes name the same endpoint; another endpoint is refused and nothing is written.
  auto slashed = OpenAccessRules(dir_, std::string(kEndpoint) + "//", base::RealClock());
  ASSERT_TRUE(slashed.has_value());
  EXPECT_EQ(slashed->Current(ctx_).value().Items.size(), 1u);
  auto other = OpenAccessRules(dir_, "https://other.example.test", base::RealClock());
  const std::string before = testsupport::ReadFile(journal_);
  // The expectation of -1 rules out a stale version as the reason, so the refusal must come from
  // the endpoint recorded in the journal.
  auto refused = other->Save(ctx_, -1, rule(2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), accessrules::ErrRulesOtherAccount)) << refused.error().Message();
  EXPECT_EQ(testsupport::ReadFile(journal_), before);
}

TEST_F(AccessRulesTest, EditsAndTheirChecks) {
  AccessRuleStore store = open();
  ASSERT_TRUE(store.Save(ctx_, 0, rule(1)).has_value());
  ASSERT_TRUE(store.Save(ctx_, 1, rule(2)).has_value());
  ASSERT_TRUE(store.Save(ctx_, 2, rule(3)).has_value());
  ASSERT_TRUE(store.Delete(ctx_, 3, "Rule 3").has_value());  // at 4 now

  struct stat st {};
  ASSERT_EQ(stat(journal_.c_str(), &st), 0);
  // Replacing a file by renaming a new one over it gives the path another inode. An equal inode
  // after the unchanged save below therefore shows that no such replacement took place, which
  // equal contents alone could not show.
  const ino_t inode = st.st_ino;
  Definition newer;
  // Decoding accepts the unknown member "glow"; the rule is refused later, when it is saved. The
  // returned value is an error, so false means success.
  ASSERT_FALSE(newer.UnmarshalJSON(R"({"id":")" + uuid(5) + R"(","name":"Newer","mode":"public","glow":1})"));
  Definition bad = rule(6);
  bad.ID = "not-a-uuid";

  // The journal stands at version 4 after three saves and one delete. Rows that pass 4 get through
  // the version check and reach the check they are named for; the stale rows pass 3, 5 and 0, so a
  // number ahead of the journal is refused like one behind it. "RULE 1" on rule 2 collides with
  // "Rule 1", which shows that names are compared without regard to case.
  const struct {
    std::string name;
    std::function<base::Result<Snapshot>()> op;
    std::string want;  // the error's text
  } refused[] = {
      {"stale version", [&] { return store.Save(ctx_, 3, rule(4)); }, "access rules changed; reload before retrying"},
      {"stale delete", [&] { return store.Delete(ctx_, 5, uuid(1)); }, "access rules changed; reload before retrying"},
      {"stale resolve", [&] { return store.Resolve(ctx_, 0, uuid(1), "local"); },
       "access rules changed; reload before retrying"},
      {"name of another rule", [&] { return store.Save(ctx_, 4, rule(2, "RULE 1")); },
       "an access rule with this name already exists"},
      {"name of a built-in rule", [&] { return store.Save(ctx_, 4, rule(7, "People you invite")); },
       "an access rule with this name already exists"},
      {"settings of a newer app", [&] { return store.Save(ctx_, 4, newer); },
       "access rule has settings from a newer Zarn app and cannot be changed or used here"},
      {"invalid rule", [&] { return store.Save(ctx_, 4, bad); }, "invalid custom access rule"},
      {"unknown rule", [&] { return store.Delete(ctx_, 4, "Rule 9"); }, "access rule not found"},
      {"bad choice", [&] { return store.Resolve(ctx_, 4, uuid(1), "mine"); }, "choose local or account"},
      {"resolve without conflict", [&] { return store.Resolve(ctx_, 4, uuid(1), "local"); }, "access rule not found"},
  };
  // Taken once before the loop and compared once after it, so a write by any of the refused calls
  // would show, whichever row made it.
  const std::string before = testsupport::ReadFile(journal_);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = c.op();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(testsupport::ReadFile(journal_), before);

  // Saving a rule as it stands writes nothing; a negative expectation skips the check.
  auto same = store.Save(ctx_, 4, rule(2));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->LocalVersion, 4);
  ASSERT_EQ(stat(journal_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  auto renamed = store.Save(ctx_, -1, rule(2, "Renamed"));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->LocalVersion, 5);
  EXPECT_EQ(names(renamed->Items), (std::vector<std::string>{"Rule 1", "Renamed"}));

  // The 101st rule breaks the library limit and leaves the journal as it was.
  accessRuleJournal full_journal;
  // The journal is written directly instead of through a hundred saves. Its endpoint must be the
  // store's own, or the save would be refused for that reason. The loop runs from 10 to 109, which
  // makes exactly 100 rules, so rule 200 is the 101st and the full journal itself must still be
  // readable.
  full_journal.Endpoint = std::string(kEndpoint);
  for (int i = 10; i < 110; ++i) full_journal.Items.push_back(rule(i));
  writeFile(journal_, encodeAccessRuleJournal(full_journal).value());
  const std::string full = testsupport::ReadFile(journal_);
  auto over = store.Save(ctx_, -1, rule(200));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), accessrules::ErrRulesLimit)) << over.error().Message();
  EXPECT_EQ(testsupport::ReadFile(journal_), full);
}

// Two handles on one directory saving at once lose no change.
TEST_F(AccessRulesTest, InterleavedSavesLoseNothing) {
  // Creates the directory before the threads start, so that they compete over the journal and not
  // over making its directory.
  open();
  auto saver = [&](int first) {
    auto store = OpenAccessRules(dir_, kEndpoint, base::RealClock());
    // The threads use the ids 0 to 19 and 100 to 119, which do not overlap. They pass -1 because
    // the other thread may move the version between any two saves.
    for (int i = first; i < first + 20; ++i) EXPECT_TRUE(store->Save(ctx_, -1, rule(i)).has_value()) << i;
  };
  std::thread a(saver, 0), b(saver, 100);
  a.join();
  b.join();
  auto now = open().Current(ctx_);
  ASSERT_TRUE(now.has_value());
  // Had two saves read the same journal and both written it, one rule and one version step would
  // be missing. Forty rules at version 40 mean that every save built on the one before it.
  EXPECT_EQ(now->Items.size(), 40u);
  EXPECT_EQ(now->LocalVersion, 40);
}

TEST_F(AccessRulesTest, LocalVersionCeiling) {
  AccessRuleStore store = open();
  accessRuleJournal j;
  j.Endpoint = std::string(kEndpoint);
  // At 2^53 - 1 there is no next version, so a change cannot be recorded. The calls pass -1, which
  // leaves the ceiling as the source of ErrRulesChanged; reading the journal still works.
  j.LocalVersion = kMaxLocalVersion;
  j.Items = {rule(1)};
  writeFile(journal_, encodeAccessRuleJournal(j).value());
  for (auto got : {store.Save(ctx_, -1, rule(2)), store.Delete(ctx_, -1, uuid(1))}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), accessrules::ErrRulesChanged)) << got.error().Message();
  }
  EXPECT_EQ(store.Current(ctx_).value().LocalVersion, kMaxLocalVersion);
}

TEST_F(AccessRulesTest, DamagedJournalIsReportedAndKept) {
  AccessRuleStore store = open();
  const std::string r1 = R"({"id":")" + uuid(1) + R"(","name":"Rule 1","mode":"public"})";
  // The arguments are raw JSON, so a case can put null or a wrong number where a valid journal has
  // a list or the schema version.
  auto doc = [&](std::string schema, std::string items, std::string conflicts) {
    return R"({"schema_version":)" + schema + R"(,"local_version":1,"items":)" + items +
           R"(,"endpoint":"https://api.example.test","account_id":"","base":[],"sync":"local","conflicts":)" +
           conflicts + "}";
  };
  // The template with valid parts must decode. Without this check, a mistake in the template would
  // make every damaged case below pass for the wrong reason.
  ASSERT_TRUE(decodeAccessRuleJournal(doc("1", "[" + r1 + "]", "[]")).has_value());
  // Two causes are told apart. Mode and size are judged before the content: the oversized case is
  // 4194305 spaces, one byte over the limit, and is not reported as bad JSON. The rest are format
  // errors. The last two rows insert a member just after the opening brace, which gives one
  // document "sync" twice and another a member the format does not know.
  const struct {
    std::string name;
    std::string data;
    mode_t mode;
    std::string cause;
  } cases[] = {
      {"group-readable", doc("1", "[]", "[]"), 0640, "unsafe state file"},
      {"oversized", std::string(kAccessRulesMaxBytes + 1, ' '), 0600, "unsafe state file"},
      {"not JSON", "{", 0600, "invalid access rules journal"},
      {"schema 2", doc("2", "[]", "[]"), 0600, "invalid access rules journal"},
      {"items missing", doc("1", "null", "[]"), 0600, "invalid access rules journal"},
      {"conflicts missing", doc("1", "[]", "null"), 0600, "invalid access rules journal"},
      {"conflict of no rule", doc("1", "[" + r1 + "]", R"([")" + uuid(2) + R"("])"), 0600,
       "invalid access rules journal"},
      {"conflict named twice", doc("1", "[" + r1 + "]", R"([")" + uuid(1) + R"(",")" + uuid(1) + R"("])"), 0600,
       "invalid access rules journal"},
      {"repeated member", doc("1", "[]", "[]").insert(1, R"("sync":"local",)"), 0600, "invalid access rules journal"},
      {"unknown member", doc("1", "[]", "[]").insert(1, R"("extra":1,)"), 0600, "invalid access rules journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(journal_, c.data, c.mode);
    // Both calls run before the loop body, as the list is built first. A change has to read the
    // journal before it can write, so it must fail with the same error as a plain read.
    for (auto got : {store.Current(ctx_), store.Save(ctx_, -1, rule(3))}) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrAccessRulesFile));
      // The kind is enough to recognise the failure; the concrete type carries the details. The
      // cause is found in Err alone, since the message shows the user just the path.
      const auto* file = base::As<AccessRulesFileError>(got.error());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->Path, journal_);
      EXPECT_FALSE(file->LinkLimits);
      EXPECT_EQ(file->Err.Message(), c.cause);
      EXPECT_EQ(got.error().Message(), "access rules file is damaged or unreadable: " + journal_);
    }
    EXPECT_EQ(testsupport::ReadFile(journal_), c.data);
  }

  // A journal that is a link to a good one, or (when the tests may give files away) one owned by
  // another user, is refused the same way.
  const std::string good = tmp_.WriteFile("good.json", doc("1", "[]", "[]"));
  std::filesystem::remove(journal_);
  std::filesystem::create_symlink(good, journal_);
  auto linked = store.Current(ctx_);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(base::As<AccessRulesFileError>(linked.error())->Err.Message(), "unsafe state file");
  if (geteuid() == 0) {
    // The link must go first: writing through it would change good.json and leave the path a link,
    // and the case would then be refused for that instead of its owner. The block needs root
    // because an ordinary user may not give a file to another user.
    std::filesystem::remove(journal_);
    writeFile(journal_, doc("1", "[]", "[]"));
    ASSERT_EQ(chown(journal_.c_str(), 65534, 65534), 0);
    auto foreign = store.Current(ctx_);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(base::As<AccessRulesFileError>(foreign.error())->Err.Message(), "unsafe state file");
  }
}

// Each file operation of a change fails in turn, with every later one, as a process that died
// there leaves the disk: the journal then holds one whole version and the next change succeeds.
TEST_F(AccessRulesTest, CrashPointsOfAChange) {
  // Each round gets a directory of its own, so files left by one simulated crash cannot affect the
  // next.
  int round = 0;
  std::string dir;
  testsupport::SweepCrashPoints(
      [&] {
        dir = tmp_.Join("sweep-" + std::to_string(round++));
        auto store = OpenAccessRules(dir, kEndpoint, base::RealClock());
        ASSERT_TRUE(store->Save(ctx_, 0, rule(1)).has_value());
      },
      [&] {
        // Opening may itself hit the failing operation, hence the condition. The result of the
        // save is dropped because either outcome is valid; the disk is judged afterwards.
        if (auto store = OpenAccessRules(dir, kEndpoint, base::RealClock())) (void)store->Save(ctx_, 1, rule(2));
      },
      [&](size_t point, std::string_view op) {
        SCOPED_TRACE(base::Sprintf("crash point %d (%s)", point, op));
        auto store = OpenAccessRules(dir, kEndpoint, base::RealClock());
        auto now = store->Current(ctx_);
        ASSERT_TRUE(now.has_value()) << now.error().Message();
        const auto held = names(now->Items);
        // Either the old journal holds, with one rule at version 1, or the new one, with two rules
        // at version 2. The version must equal the number of rules, so new rules under an old
        // version, or the reverse, would fail.
        EXPECT_TRUE(held == std::vector<std::string>{"Rule 1"} ||
                    held == (std::vector<std::string>{"Rule 1", "Rule 2"}));
        EXPECT_EQ(now->LocalVersion, static_cast<int64_t>(held.size()));
        // Anything the crash left behind must not block the next change. It passes -1 because the
        // version may be 1 or 2 here.
        EXPECT_TRUE(store->Save(ctx_, -1, rule(3)).has_value());
      });
}

// Relinking from account A to B sets A's journal aside; a crash anywhere leaves a journal and a
// copy that are each one whole version, and the next sync completes the switch.
TEST_F(AccessRulesTest, CrashPointsOfAnAccountSwitch) {
  int round = 0;
  std::string dir;
  memoryRemote a("acct_a"), b("acct_b");
  b.lib.Items = {rule(2)};
  testsupport::SweepCrashPoints(
      [&] {
        dir = tmp_.Join("switch-" + std::to_string(round++));
        auto store = OpenAccessRules(dir, kEndpoint, base::RealClock());
        ASSERT_TRUE(store->Save(ctx_, 0, rule(1)).has_value());
        // The remote outlives the rounds and keeps the Rule 1 pushed in the last one, so it is
        // emptied to give every round the same start.
        a.lib.Version = 0;
        a.lib.Items.emplace();
        // This first sync binds the journal to acct_a. Without it the sync with b would find an
        // unbound journal, and there would be no switch to interrupt.
        AccessRulesSyncResult synced = store->Sync(ctx_, a);
        ASSERT_FALSE(synced.Err) << synced.Err.Message();
      },
      [&] {
        if (auto store = OpenAccessRules(dir, kEndpoint, base::RealClock())) (void)store->Sync(ctx_, b);
      },
      [&](size_t point, std::string_view op) {
        SCOPED_TRACE(base::Sprintf("crash point %d (%s)", point, op));
        auto store = OpenAccessRules(dir, kEndpoint, base::RealClock());
        auto now = store->Current(ctx_);
        ASSERT_TRUE(now.has_value()) << now.error().Message();
        AccessRulesSyncResult synced = store->Sync(ctx_, b);
        ASSERT_FALSE(synced.Err) << synced.Err.Message();
        EXPECT_EQ(names(synced.Snapshot->Items), std::vector<std::string>{"Rule 2"});
        EXPECT_EQ(synced.Snapshot->Sync, "synced");
        // The copy must exist whichever operation failed, because it is then the one place on this
        // device that still holds A's rules.
        const std::string copy = dir + "/" + accountJournalName("acct_a");
        auto a_copy = decodeAccessRuleJournal(testsupport::ReadFile(copy));
        ASSERT_TRUE(a_copy.has_value());
        EXPECT_EQ(a_copy->AccountID, "acct_a");
        EXPECT_EQ(names(a_copy->Items), std::vector<std::string>{"Rule 1"});
      });
}

// ---- Sync against the stand-in ---------------------------------------------------------------------

class AccessRulesSyncTest : public AccessRulesTest {
 protected:
  static void SetUpTestSuite() {
    auto srv = standin::Server::Start({});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    // The server is kept as a plain static pointer, as it has to outlive the single fixture
    // objects; TearDownTestSuite deletes it.
    srv_ = srv->release();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }

  void SetUp() override {
    // Faults and refusals belong to the shared server, so those left by an earlier test would
    // otherwise strike this one.
    srv_->Faults().Clear();
    standin::RefuseAccessRules(srv_->State(), "");
    // Every test has accounts of its own.
    prefix_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    link("a");
    api::Config c;
    c.BaseURL = srv_->BaseURL();
    c.APIKey = srv_->APIKey();
    c.Version = "4.8.0";
    c.HTTPClient = sdk::zarn::newHTTPClient(srv_->CAFile());
    // Waits that the client makes through this hook return at once, which keeps the failure cases
    // quick.
    c.Sleep = [](base::Duration) {};
    auto client = api::New(c);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    remote_ = (*client)->AccessRules();
    // Starts the count at the present end of the request log, so that requests of earlier tests
    // are not counted by puts().
    seen_ = srv_->Seen().size();
  }

  std::string account(std::string_view name) const { return prefix_ + "_" + std::string(name); }
  void link(std::string_view name) { standin::LinkAccessRulesAccount(srv_->State(), account(name)); }
  // Replaces the whole library, so a rule left out of items counts as deleted by the account. No
  // account is named: the change goes to the one linked last, which the account switch test relies
  // on. The text is longer than one character once a rule has been added, so a comma precedes all
  // but the first, and no rules give "[]".
  void changeUnderneath(const std::vector<Definition>& items) {
    std::string json = "[";
    for (const Definition& d : items) json += (json.size() > 1 ? "," : "") + d.MarshalJSON().value();
    ASSERT_FALSE(standin::ChangeAccessRules(srv_->State(), json + "]"));
  }
  // The account's library as the service holds it now.
  AccountLibrary library() { return remote_->Load(ctx_).value(); }
  // How many PUTs the stand-in saw since the last call.
  int puts() {
    // Moves the mark past the whole log, including requests that are not PUTs. A call whose result
    // is dropped therefore resets the count before the step to be measured.
    auto all = srv_->Seen();
    int n = 0;
    for (size_t i = seen_; i < all.size(); ++i) n += all[i].method == "PUT";
    seen_ = all.size();
    return n;
  }
  // For syncs that must succeed. Tests that expect an error call Sync on the store directly.
  AccessRulesSyncResult sync(AccessRuleStore& store) {
    AccessRulesSyncResult r = store.Sync(ctx_, *remote_);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_TRUE(r.Snapshot.has_value());
    return r;
  }
  // Answers the next count requests of this method on the rules path with the given status and
  // body. The count has to match the requests expected, or a fault left over would hit a later
  // sync.
  void arm(std::string method, int status, std::string body, int count) {
    standin::Fault f;
    f.method = std::move(method);
    f.path = "/v1/me/access-rules";
    f.status = status;
    f.count = count;
    f.body = std::move(body);
    f.headers = {{"Content-Type", "application/json"}};
    srv_->Faults().Add(std::move(f));
  }

  inline static standin::Server* srv_ = nullptr;
  std::string prefix_;
  std::shared_ptr<accessrules::Remote> remote_;
  size_t seen_ = 0;
};

TEST_F(AccessRulesSyncTest, PushMergeAndNothingToPush) {
  AccessRuleStore store = open();
  ASSERT_TRUE(store.Save(ctx_, -1, rule(1)).has_value());
  ASSERT_TRUE(store.Save(ctx_, -1, rule(2)).has_value());

  // Local-only rules join the account's library as local additions.
  AccessRulesSyncResult first = sync(store);
  EXPECT_EQ(first.Snapshot->Sync, "synced");
  EXPECT_EQ(first.Snapshot->LocalVersion, 2);
  EXPECT_EQ(puts(), 1);
  AccountLibrary lib = library();
  EXPECT_EQ(lib.AccountID, account("a"));
  EXPECT_EQ(lib.Version, 2);
  EXPECT_EQ(names(*lib.Items), (std::vector<std::string>{"Rule 1", "Rule 2"}));

  // The account renamed a rule the device left alone: taken over, nothing pushed.
  changeUnderneath({rule(1, "Renamed elsewhere"), rule(2)});
  // The merged list differs from the journal, so the local version rises from 2 to 3. It equals
  // the account's list, so there is nothing to push.
  AccessRulesSyncResult second = sync(store);
  EXPECT_EQ(second.Snapshot->Sync, "synced");
  EXPECT_EQ(names(second.Snapshot->Items), (std::vector<std::string>{"Renamed elsewhere", "Rule 2"}));
  EXPECT_EQ(second.Snapshot->LocalVersion, 3);
  EXPECT_EQ(puts(), 0);

  // Edits on both sides that do not collide merge and are pushed.
  ASSERT_TRUE(store.Delete(ctx_, -1, "Rule 2").has_value());
  EXPECT_EQ(store.Current(ctx_).value().Sync, "pending");
  changeUnderneath({rule(1, "Renamed elsewhere"), rule(2), rule(3)});
  // The last synced state held rules 1 and 2. The device has since deleted rule 2 and the account
  // has added rule 3, so the merge keeps 1 and 3. That differs from the account's three rules,
  // which makes one push necessary.
  AccessRulesSyncResult third = sync(store);
  EXPECT_EQ(third.Snapshot->Sync, "synced");
  EXPECT_EQ(names(third.Snapshot->Items), (std::vector<std::string>{"Renamed elsewhere", "Rule 3"}));
  EXPECT_EQ(names(*library().Items), (std::vector<std::string>{"Renamed elsewhere", "Rule 3"}));
  EXPECT_EQ(puts(), 1);
}

TEST_F(AccessRulesSyncTest, ConflictsBlockEditsUntilResolved) {
  AccessRuleStore store = open();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store.Save(ctx_, -1, rule(i)).has_value());
  // Makes the three rules the common base. Without a base, a later difference could not be traced
  // to one side or the other.
  sync(store);
  (void)puts();

  // Rule 1 renamed on both sides differently, rule 2 changed here and deleted there, rule 3 the same
  // on both: two conflicts, and nothing is pushed.
  ASSERT_TRUE(store.Save(ctx_, -1, rule(1, "Device name")).has_value());
  ASSERT_TRUE(store.Save(ctx_, -1, rule(2, "Device two")).has_value());
  ASSERT_TRUE(store.Save(ctx_, -1, rule(3, "Both")).has_value());
  changeUnderneath({rule(1, "Account name"), rule(3, "Both")});
  AccessRulesSyncResult conflicted = sync(store);
  EXPECT_EQ(conflicted.Snapshot->Sync, "conflict");
  EXPECT_EQ(conflicted.Snapshot->Conflicts, (std::vector<std::string>{uuid(1), uuid(2)}));
  // An open conflict keeps the device's version of the rule. The order follows the account's list,
  // and rule 2, which the account no longer has, comes last.
  EXPECT_EQ(names(conflicted.Snapshot->Items), (std::vector<std::string>{"Device name", "Both", "Device two"}));
  EXPECT_EQ(puts(), 0);

  // Refused edits do not raise the version, so the same number is still valid for the first
  // Resolve below.
  const int64_t v = conflicted.Snapshot->LocalVersion;
  // The version is current, so the refusal comes from the open conflict. It shares its kind with a
  // stale version, and the added text tells the two apart.
  for (auto got : {store.Save(ctx_, v, rule(1, "Third")), store.Delete(ctx_, v, "Device two")}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "access rules changed; reload before retrying: resolve this rule's sync conflict first");
    EXPECT_TRUE(base::Is(got.error(), accessrules::ErrRulesChanged));
  }
  // A rule is found among the conflicts by the account's name as well.
  auto theirs = store.Resolve(ctx_, v, "Account name", "account");
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Message();
  EXPECT_EQ(theirs->LocalVersion, v + 1);
  EXPECT_EQ(theirs->Conflicts, std::vector<std::string>{uuid(2)});
  EXPECT_EQ(theirs->Sync, "conflict");
  // The account deleted rule 2: taking its side deletes it here.
  auto gone = store.Resolve(ctx_, v + 1, uuid(2), "account");
  ASSERT_TRUE(gone.has_value()) << gone.error().Message();
  // With the last conflict settled, the rules equal the account's, so the state becomes "synced"
  // without another call to the service.
  EXPECT_EQ(names(gone->Items), (std::vector<std::string>{"Account name", "Both"}));
  EXPECT_EQ(gone->Sync, "synced");

  // Keeping the local side of a conflict leaves a change to push.
  ASSERT_TRUE(store.Save(ctx_, -1, rule(3, "Device three")).has_value());
  changeUnderneath({rule(1, "Account name"), rule(3, "Account three")});
  // Rule 3 was "Both" at the last sync and now differs on both sides, while rule 1 is the same
  // everywhere, so this is the one conflict.
  EXPECT_EQ(sync(store).Snapshot->Sync, "conflict");
  auto ours = store.Resolve(ctx_, -1, uuid(3), "local");
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours->Sync, "pending");
  AccessRulesSyncResult pushed = sync(store);
  EXPECT_EQ(pushed.Snapshot->Sync, "synced");
  EXPECT_EQ(names(*library().Items), (std::vector<std::string>{"Account name", "Device three"}));
}

TEST_F(AccessRulesSyncTest, StaleVersionRetriesAndGivesUpAfterThree) {
  AccessRuleStore store = open();
  ASSERT_TRUE(store.Save(ctx_, -1, rule(1)).has_value());
  sync(store);

  // Another device changes the library between this device's read and its push: the stand-in
  // refuses the push as stale and the next attempt merges both.
  class racingRemote final : public accessrules::Remote {
   public:
    racingRemote(accessrules::Remote& inner, std::function<void()> race) : inner_(inner), race_(std::move(race)) {}
    base::Result<AccountLibrary> Load(const base::Context& ctx) override {
      auto lib = inner_.Load(ctx);
      // The race runs after the load, so the caller goes on with a library that is already out of
      // date. The exchange empties race_ before the call, so it happens once: the first push is
      // refused, and the second attempt loads the changed library undisturbed.
      if (race_) std::exchange(race_, nullptr)();
      return lib;
    }
    base::Result<AccountLibrary> Replace(const base::Context& ctx, int64_t version,
                                         const std::optional<std::vector<Definition>>& items) override {
      return inner_.Replace(ctx, version, items);
    }

   private:
    accessrules::Remote& inner_;
    std::function<void()> race_;
  };
  ASSERT_TRUE(store.Save(ctx_, -1, rule(2)).has_value());
  racingRemote racing(*remote_, [&] { changeUnderneath({rule(1), rule(3)}); });
  (void)puts();
  AccessRulesSyncResult raced = store.Sync(ctx_, racing);
  ASSERT_FALSE(raced.Err) << raced.Err.Message();
  EXPECT_EQ(raced.Snapshot->Sync, "synced");
  // One refused push and one accepted. The merged list has the account's rules 1 and 3 first, then
  // the device's own addition, rule 2.
  EXPECT_EQ(puts(), 2);
  EXPECT_EQ(names(*library().Items), (std::vector<std::string>{"Rule 1", "Rule 3", "Rule 2"}));

  // Three refused pushes in a row end in the failure path with the changed kind.
  ASSERT_TRUE(store.Save(ctx_, -1, rule(4)).has_value());
  arm("PUT", 409, R"({"error":{"code":"access_rules_version_conflict","title":"Conflict"}})", 3);
  AccessRulesSyncResult refused = store.Sync(ctx_, *remote_);
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err.Message(), "access rules changed; reload before retrying");
  // The error comes with a snapshot, so a caller can still show the rules. The three faults match
  // the three attempts and are used up, which lets the next sync succeed.
  EXPECT_EQ(refused.Snapshot->Sync, "offline");
  EXPECT_EQ(puts(), 3);
  EXPECT_EQ(sync(store).Snapshot->Sync, "synced");
}

TEST_F(AccessRulesSyncTest, FailuresMarkTheJournalOffline) {
  AccessRuleStore store = open();
  ASSERT_TRUE(store.Save(ctx_, -1, rule(1)).has_value());

  // Not linked: the rules stay local and say so.
  standin::RefuseAccessRules(srv_->State(), "not_linked");
  AccessRulesSyncResult local = store.Sync(ctx_, *remote_);
  EXPECT_TRUE(base::Is(local.Err, accessrules::ErrRulesLocalOnly)) << local.Err.Message();
  // An account that is not linked is no service failure: the state stays "local" and does not
  // become "offline".
  EXPECT_EQ(local.Snapshot->Sync, "local");
  standin::RefuseAccessRules(srv_->State(), "");
  sync(store);

  ASSERT_TRUE(store.Save(ctx_, -1, rule(2)).has_value());
  // One number serves all the cases, because a failed sync may change the state but must not raise
  // the local version.
  const int64_t version = store.Current(ctx_).value().LocalVersion;
  // This is a well-formed answer for the right account, but its version 9 and empty list do not
  // fit the push. If it were accepted, the empty list could replace the device's rules, which the
  // check of the names below rules out.
  const std::string lib_answer =
      R"({"data":{"account_id":")" + account("a") + R"(","version":9,"items":[]}})";
  // The GET case fails before there is anything to merge, the PUT cases after the merge. All must
  // leave the journal's rules and version as they were.
  const struct {
    std::string name;
    std::string method;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"service down", "GET", 503, R"({"error":{"code":"unavailable","title":"Unavailable"}})", "could not synchronize"},
      {"push answered with another version", "PUT", 200, lib_answer, "invalid account access rules response"},
      {"push refused", "PUT", 500, R"({"error":{"code":"internal","title":"Oops"}})", "could not synchronize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm(c.method, c.status, c.body, 1);
    AccessRulesSyncResult failed = store.Sync(ctx_, *remote_);
    ASSERT_TRUE(failed.Err);
    EXPECT_NE(failed.Err.Message().find(c.want), std::string::npos) << failed.Err.Message();
    ASSERT_TRUE(failed.Snapshot.has_value());
    EXPECT_EQ(failed.Snapshot->Sync, "offline");
    EXPECT_EQ(failed.Snapshot->LocalVersion, version);
    EXPECT_EQ(names(failed.Snapshot->Items), (std::vector<std::string>{"Rule 1", "Rule 2"}));
  }
  // The next edit recomputes the state; the next sync pushes.
  EXPECT_EQ(store.Save(ctx_, -1, rule(3)).value().Sync, "pending");
  EXPECT_EQ(sync(store).Snapshot->Sync, "synced");
  EXPECT_EQ(names(*library().Items), (std::vector<std::string>{"Rule 1", "Rule 2", "Rule 3"}));
}

TEST_F(AccessRulesSyncTest, AccountsAToBAndBack) {
  AccessRuleStore store = open();
  ASSERT_TRUE(store.Save(ctx_, -1, rule(1, "Rule of A")).has_value());
  sync(store);

  // Linked to B: A's journal is set aside and B's library (new to this device) is taken.
  link("b");
  changeUnderneath({rule(2, "Rule of B")});
  AccessRulesSyncResult on_b = sync(store);
  EXPECT_EQ(names(on_b.Snapshot->Items), std::vector<std::string>{"Rule of B"});
  EXPECT_EQ(on_b.Snapshot->Sync, "synced");
  // The version goes on rising across the switch instead of starting again for B, so a number
  // remembered from A's journal cannot match B's by chance.
  EXPECT_GT(on_b.Snapshot->LocalVersion, 1);
  auto a_copy = decodeAccessRuleJournal(testsupport::ReadFile(dir_ + "/" + accountJournalName(account("a"))));
  ASSERT_TRUE(a_copy.has_value());
  EXPECT_EQ(a_copy->AccountID, account("a"));
  EXPECT_EQ(names(a_copy->Items), std::vector<std::string>{"Rule of A"});
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/" + accountJournalName(account("a"))).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An edit made while on B and not yet pushed travels with B's copy.
  ASSERT_TRUE(store.Save(ctx_, -1, rule(3, "Unpushed on B")).has_value());
  link("a");
  // A's rules return from the copy set aside earlier, yet the version still rises above the one
  // seen on B instead of falling back to the copy's own number.
  AccessRulesSyncResult back = sync(store);
  EXPECT_EQ(names(back.Snapshot->Items), std::vector<std::string>{"Rule of A"});
  EXPECT_EQ(back.Snapshot->Sync, "synced");
  EXPECT_GT(back.Snapshot->LocalVersion, on_b.Snapshot->LocalVersion);

  link("b");
  // B's copy kept the unpushed rule together with the last synced state, so the merge sees the
  // rule as a local addition and pushes it.
  AccessRulesSyncResult b_again = sync(store);
  EXPECT_EQ(names(b_again.Snapshot->Items), (std::vector<std::string>{"Rule of B", "Unpushed on B"}));
  EXPECT_EQ(names(*library().Items), (std::vector<std::string>{"Rule of B", "Unpushed on B"}));

  // A copy that names another account is refused, and the journal stays with B.
  accessRuleJournal foreign;
  // The endpoint is the right one, so the account id inside the copy is the one thing that does
  // not fit the name of its file.
  foreign.Endpoint = std::string(kEndpoint);
  foreign.AccountID = "someone_else";
  writeFile(dir_ + "/" + accountJournalName(account("c")), encodeAccessRuleJournal(foreign).value());
  link("c");
  AccessRulesSyncResult refused = store.Sync(ctx_, *remote_);
  EXPECT_TRUE(base::Is(refused.Err, accessrules::ErrRulesOtherAccount)) << refused.Err.Message();
  // The refusal comes before any merge, so there is no snapshot, unlike a service failure, which
  // returns the journal marked "offline".
  EXPECT_FALSE(refused.Snapshot.has_value());
  link("b");
  EXPECT_EQ(names(sync(store).Snapshot->Items), (std::vector<std::string>{"Rule of B", "Unpushed on B"}));
}

}  // namespace
}  // namespace cli::local::state
