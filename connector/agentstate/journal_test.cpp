/*
 * Tests the journal at three levels: the canonical form, the rules and the file names in memory;
 * the loader and writer on a real directory; and the store operations under locks, faults,
 * simulated crashes and several processes. The helpers build the same record each time for a given
 * status and letter, so a test can name the stored record to a compare-and-swap without reading it
 * first. The store tests share a fixture whose fault hook and probe cache outlive a single test,
 * so its destructor resets both.
 */
#include "connector/agentstate/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "connector/agentstate/internal.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"
#include "sdk/zarn/agent/testdata/session_operation_vectors.h"
#include "sdk/zarn/errors.h"

namespace connector::agentstate {
namespace {

using sdk::zarn::NativeSessionOperation;

// A valid key in padded form. One rule case removes its last character to get a key that is
// refused.
const std::string kCellKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Starts from the first shared test vector and changes only the operation ID, so all operations
// made here belong to one resource and one journal.
NativeSessionOperation Operation(char id = 'a') {
  NativeSessionOperation op;
  EXPECT_FALSE(op.UnmarshalJSON(sdk::zarn::testvectors::kSessionOperationVectors[0].record));
  // The ID is one letter repeated 64 times. Its first character is therefore enough to recognise
  // the operation in Statuses().
  op.OperationID = std::string(64, id);
  return op;
}

// Builds a record that is valid for each of the six statuses, with its counters at zero. An
// unknown status is stored as given.
SessionOperationRecord Record(std::string_view status = kSessionOperationPrepared, char id = 'a') {
  auto r = NewSessionOperationRecord(Operation(id), {"cell-1.relay.example", 443, kCellKey});
  EXPECT_TRUE(r);
  r->Status = std::string(status);
  if (status == kSessionOperationMapped || status == kSessionOperationClosing || status == kSessionOperationClosed) {
    // The cell, the run and the attempt are copied from the operation because the admission must
    // agree with it. A CANCELED record is built without an admission.
    r->Admission = SessionOperationAdmission{r->Operation.CellID, 7, 1765700400001, r->Operation.RunID,
                                             r->Operation.RunAttempt};
  }
  return *r;
}

// Makes n DISPATCHING records with the letters a, b, c and so on. Nothing is validated, so
// Journal(0) gives an invalid journal on purpose.
sessionOperationJournal Journal(size_t n) {
  sessionOperationJournal j;
  j.ProtectedResourceID = Operation().ProtectedResourceID;
  for (size_t i = 0; i < n; ++i) j.Records.push_back(Record(kSessionOperationDispatching, static_cast<char>('a' + i)));
  return j;
}

TEST(SessionOperationJournal, CanonicalRoundTrip) {
  sessionOperationJournal j = Journal(2);
  // The second record carries an admission and three nonzero counters, while the first has
  // neither, so the optional members are seen both written and omitted.
  j.Records[1] = Record(kSessionOperationMapped, 'b');
  j.Records[1].RecoveryAttempt = 2;
  j.Records[1].RecoveryNotBeforeMilli = 1765700500000;
  j.Records[1].PostExpiryNoReplyAttempts = 1;
  auto text = encodeSessionOperationJournal(j);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"schema":2,"protected_resource_id":")"));
  // The text before the first "},{" is the first record, and it must not mention an admission at
  // all.
  EXPECT_FALSE(base::Contains(*text, R"("admission")") && base::Contains(text->substr(0, text->find("},{")), "admission"));
  auto back = decodeSessionOperationJournal(*text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Records.size(), 2u);
  EXPECT_TRUE(sameSessionOperationRecord(back->Records[1], j.Records[1]));
  EXPECT_FALSE(sameSessionOperationRecord(back->Records[0], j.Records[1]));

  // A zero counter is left out of the canonical text. Writing it out gives the same values in
  // different bytes, which the decoder must refuse.
  auto zeroWritten = [&](std::string s) {
    return base::ReplaceAll(s, R"("status":"DISPATCHING"})", R"("status":"DISPATCHING","recovery_attempt":0})");
  };
  const std::string one = *encodeSessionOperationJournal(Journal(1));
  // The ninth record has an ID of its own, so the number of records is the only thing wrong. The
  // encoder does not validate, which is why these invalid journals can be built as text.
  sessionOperationJournal nine = Journal(8);
  nine.Records.push_back(Record(kSessionOperationDispatching, 'z'));
  sessionOperationJournal dup = Journal(2);
  dup.Records[1].Operation.OperationID = dup.Records[0].Operation.OperationID;
  // The journal's own identifier changes while its record still names the original resource, so
  // the two disagree.
  sessionOperationJournal foreign = Journal(1);
  foreign.ProtectedResourceID = "other";
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"final newline", one + "\n"},
      {"second value", one + "{}"},
      {"members reordered", base::ReplaceAll(one, R"({"schema":2,"protected_resource_id":)", R"({"protected_resource_id":)")},
      {"zero counter written", zeroWritten(one)},
      {"unknown member", base::ReplaceAll(one, R"("status":"DISPATCHING")", R"("status":"DISPATCHING","x":1)")},
      {"nine records", *encodeSessionOperationJournal(nine)},
      {"one operation twice", *encodeSessionOperationJournal(dup)},
      {"foreign resource", *encodeSessionOperationJournal(foreign)},
      {"no records", *encodeSessionOperationJournal(Journal(0))},
      {"empty", ""},
  };
  // Each text must be refused as a whole; the decoder repairs or skips nothing.
  for (const auto& c : bad) EXPECT_FALSE(decodeSessionOperationJournal(c.text)) << c.name;
}

TEST(SessionOperationJournal, RecordRules) {
  // Each case makes one kind of change to a record that Record() built for the status. Two
  // no-reply attempts out of one attempt are refused, for instance, and so is a first attempt
  // whose not-before time is still 0.
  struct Case {
    const char* name;
    std::string status;
    std::function<void(SessionOperationRecord&)> change;
    bool valid;
  } cases[] = {
      {"prepared", "PREPARED", [](auto&) {}, true},
      {"mapped", "MAPPED", [](auto&) {}, true},
      {"attempt without not-before", "DISPATCHING", [](auto& r) { r.RecoveryAttempt = 1; }, false},
      {"no-reply above attempts", "DISPATCHING",
       [](auto& r) { r.RecoveryAttempt = 1, r.RecoveryNotBeforeMilli = 5, r.PostExpiryNoReplyAttempts = 2; }, false},
      {"admission of another cell", "MAPPED", [](auto& r) { r.Admission->CellID = "cell-2"; }, false},
      {"admission of another run", "MAPPED", [](auto& r) { r.Admission->RunID = "fedcba9876543210"; }, false},
      {"admission of another attempt", "MAPPED", [](auto& r) { r.Admission->RunAttempt = 2; }, false},
      {"session 0", "CLOSED", [](auto& r) { r.Admission->SessionID = 0; }, false},
      {"issued at 0", "CLOSING", [](auto& r) { r.Admission->SessionIssuedAtMillis = 0; }, false},
      {"mapped without admission", "MAPPED", [](auto& r) { r.Admission.reset(); }, false},
      {"prepared with admission", "PREPARED",
       [](auto& r) { r.Admission = SessionOperationAdmission{r.Operation.CellID, 1, 1, r.Operation.RunID, 1}; }, false},
      {"unknown status", "OPEN", [](auto&) {}, false},
      {"no operation id", "PREPARED", [](auto& r) { r.Operation.OperationID.clear(); }, false},
      {"invalid UTF-8 in operation", "PREPARED", [](auto& r) { r.Operation.OwnerID = "\xff"; }, false},
      {"port 8443", "PREPARED", [](auto& r) { r.RecoveryEndpoint.Port = 8443; }, false},
      {"unpadded key", "PREPARED", [](auto& r) { r.RecoveryEndpoint.ServerPublicKeyB64.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one change from reaching the next.
    SessionOperationRecord r = Record(c.status);
    c.change(r);
    EXPECT_EQ(validSessionOperationRecord(r), c.valid) << c.name;
  }
  // Whatever the text of a member, the operation stays valid while it survives a round trip
  // through its JSON: characters that are escaped come back, invalid UTF-8 does not.
  std::string NativeSessionOperation::* const texts[] = {
      &NativeSessionOperation::AgentID,       &NativeSessionOperation::AgentPublicKeyB64,
      &NativeSessionOperation::AuthServiceID, &NativeSessionOperation::BindingSHA256,
      &NativeSessionOperation::CellID,        &NativeSessionOperation::ConnectorIDClaim,
      &NativeSessionOperation::CredentialKind, &NativeSessionOperation::OperationID,
      &NativeSessionOperation::OwnerID,       &NativeSessionOperation::ProtectedResourceID,
      &NativeSessionOperation::ResourceID,    &NativeSessionOperation::RunID};
  // The first two values hold characters that JSON must escape, among them a NUL, which is why
  // that string is built with an explicit length. The other three are not UTF-8: a byte that never
  // occurs in it, an encoded surrogate and a two-byte character cut short.
  const std::pair<std::string, bool> values[] = {{"a\"\\<&>\n\x01\xe2\x80\xa8\xc3\xa9", true},
                                                 {std::string("a\0b", 3), true},
                                                 {"a\xff", false},
                                                 {"\xed\xa0\x80", false},
                                                 {"\xc3", false}};
  // Twelve members times five values make 60 checks, each on a fresh operation in which a single
  // member was replaced.
  for (size_t i = 0; i < std::size(texts); ++i) {
    for (const auto& [text, valid] : values) {
      NativeSessionOperation op = Operation();
      op.*texts[i] = text;
      // Even an odd operation ID such as one with a NUL passes here: these checks turn on the
      // round trip, not on the member's usual format.
      EXPECT_EQ(validOperation(op), valid) << "member " << i << ": " << base::Quote(text);
    }
  }
  // A label of 63 characters passes and one of 64 fails. Capitals, address literals, a label
  // ending in a hyphen, a trailing dot and the empty host fail too.
  struct Host {
    std::string host;
    bool ok;
  } hosts[] = {{"cell-1.relay.example", true}, {"Cell.example", false},      {"192.0.2.1", false},
               {"::1", false},                 {"a-.example", false},        {std::string(64, 'a') + ".x", false},
               {std::string(63, 'a') + ".x", true}, {"cell.example.", false}, {"", false}};
  for (const auto& h : hosts) EXPECT_EQ(validRecoveryEndpointHost(h.host), h.ok) << h.host;
  // The host and the key are fine, so the port is the reason for the refusal; Record() uses 443
  // and passes.
  EXPECT_FALSE(NewSessionOperationRecord(Operation(), {"cell.example", 8443, kCellKey}));
  NativeSessionOperation noID = Operation();
  noID.OperationID.clear();
  // Both the operation and the port are invalid here. The message shows that the operation is
  // checked first.
  EXPECT_EQ(NewSessionOperationRecord(noID, {"cell.example", 8443, kCellKey}).error().Message(),
            "native session operation state conflict: invalid initial operation");
}

TEST(SessionOperationJournal, Transitions) {
  // Takes the record by value, so the one passed in keeps its counters.
  auto withCounters = [](SessionOperationRecord r, uint32_t attempt, int64_t notBefore, uint32_t noReply) {
    r.RecoveryAttempt = attempt, r.RecoveryNotBeforeMilli = notBefore, r.PostExpiryNoReplyAttempts = noReply;
    return r;
  };
  // The starting point for the counter cases: one attempt, not before 100, no unanswered attempt.
  const SessionOperationRecord dispatching = withCounters(Record("DISPATCHING"), 1, 100, 0);
  SessionOperationRecord moved = dispatching;
  moved.RecoveryEndpoint.Host = "cell-9.relay.example";
  SessionOperationRecord otherOp = Record("DISPATCHING", 'b');
  SessionOperationRecord closedNoAdmission = Record("CANCELED");
  // From 1/100/0 a step to 2/101/0 or to 1/101/1 is allowed. A step to 2/100/0 is refused because
  // the not-before time stays, and one to 2/101/1 because both counts rise at once. The statuses
  // CLOSED and CANCELED do not even accept a step to an equal record.
  struct Case {
    const char* name;
    SessionOperationRecord from, to;
    bool ok;
  } cases[] = {
      {"prepared to dispatching", Record("PREPARED"), Record("DISPATCHING"), true},
      {"prepared to mapped", Record("PREPARED"), Record("MAPPED"), false},
      {"attempt and not-before up", dispatching, withCounters(Record("DISPATCHING"), 2, 101, 0), true},
      {"attempt up, not-before kept", dispatching, withCounters(Record("DISPATCHING"), 2, 100, 0), false},
      {"both counts up", dispatching, withCounters(Record("DISPATCHING"), 2, 101, 1), false},
      {"no-reply up", dispatching, withCounters(Record("DISPATCHING"), 1, 101, 1), true},
      {"attempt down", dispatching, withCounters(Record("DISPATCHING"), 0, 0, 0), false},
      {"endpoint moved", dispatching, moved, true},
      {"dispatching to mapped", Record("DISPATCHING"), Record("MAPPED"), true},
      {"mapped to mapped", withCounters(Record("MAPPED"), 1, 1, 0), withCounters(Record("MAPPED"), 2, 2, 0), false},
      {"mapped to closed", Record("MAPPED"), Record("CLOSED"), true},
      {"mapped to closing", Record("MAPPED"), Record("CLOSING"), true},
      {"admission dropped", Record("MAPPED"), Record("CANCELED"), false},
      {"closed is final", Record("CLOSED"), Record("CLOSED"), false},
      {"canceled is final", Record("CANCELED"), closedNoAdmission, false},
      {"another operation", Record("PREPARED"), otherOp, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSessionOperationTransition(c.from, c.to), c.ok) << c.name;
  SessionOperationRecord changedAdmission = Record("CLOSED");
  // Record() gives session 7. MAPPED to CLOSED is allowed as such, so the refusal below comes from
  // the changed admission.
  changedAdmission.Admission->SessionID = 8;
  EXPECT_FALSE(validSessionOperationTransition(Record("MAPPED"), changedAdmission));
}

TEST(SessionOperationJournal, FileNames) {
  auto name = sessionOperationFileName("r-1");
  ASSERT_TRUE(name);
  EXPECT_TRUE(validSessionOperationFileName(*name));
  // The name depends on the identifier alone, so each process finds the same file for a resource.
  EXPECT_EQ(*name, *sessionOperationFileName("r-1"));
  EXPECT_NE(*name, *sessionOperationFileName("r-2"));
  // The label is built with an explicit length, so its closing NUL is part of the hashed text.
  // Losing that NUL would rename every journal.
  EXPECT_EQ(kSessionOperationFileLabel.size(), 50u);
  EXPECT_TRUE(validSessionOperationTemporaryFileName("." + *name + ".tmp-0123456789abcdef"));
  // Each name misses one trait of a temporary name: the leading dot, lowercase digits, all 16
  // digits, or the suffix.
  for (std::string bad : {*name + ".tmp-0123456789abcdef", "." + *name + ".tmp-0123456789ABCDEF",
                          "." + *name + ".tmp-0123", "." + *name}) {
    EXPECT_FALSE(validSessionOperationTemporaryFileName(bad)) << bad;
  }
  EXPECT_FALSE(validSessionOperationFileName(base::ReplaceAll(*name, "-", "_")));
  // An empty identifier, a trailing space, a leading no-break space and 4,097 bytes are refused,
  // all with the same message. 4,096 bytes are still accepted below.
  for (std::string bad : {std::string(""), std::string("r-1 "), std::string("\xc2\xa0r"), std::string(4097, 'r')}) {
    auto n = sessionOperationFileName(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().Message(), "native session operation state conflict: invalid protected resource");
  }
  EXPECT_TRUE(sessionOperationFileName(std::string(4096, 'r')));
}

}  // namespace
}  // namespace connector::agentstate

namespace connector::agentstate {
namespace {

// Runs the loader and writer directly on a pinned directory, without a store and its lock.
TEST(SessionOperationJournal, LoadRefusesUnsafeFiles) {
  testsupport::TempDir tmp;
  auto dir = pinnedfs::EnsurePrivate(tmp.Join("state"), 0700);
  ASSERT_TRUE(dir);
  const std::string name = *sessionOperationFileName(Operation().ProtectedResourceID);
  // Absence is a success with an empty optional, hence the two separate checks.
  auto absent = loadSessionOperationJournal(**dir, name);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  const std::string good = *encodeSessionOperationJournal(Journal(2));
  const std::string path = (*dir)->Path() + "/" + name;
  sessionOperationJournal two = Journal(2);
  // An Error tests true when something failed, so ASSERT_FALSE here demands that the write
  // succeeded.
  ASSERT_FALSE(writeSessionOperationJournal(**dir, name, 2, two.ProtectedResourceID, two.Records));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An invalid journal is never written.
  sessionOperationJournal nine = Journal(8);
  nine.Records.push_back(Record(kSessionOperationDispatching, 'z'));
  EXPECT_TRUE(base::Is(writeSessionOperationJournal(**dir, name, 2, nine.ProtectedResourceID, nine.Records),
                       ErrNativeSessionOperationState));
  // The file still holds the two records written first: the refused write did not touch it.
  auto loaded = loadSessionOperationJournal(**dir, name);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->Records.size(), 2u);

  // Each case stages one defect. Where the mode, the link count or the link itself is the point,
  // the content is a valid journal, so the content cannot be the reason for the refusal.
  struct Case {
    const char* name;
    std::function<void()> stage;
  } cases[] = {
      {"empty", [&] { tmp.WriteFile("state/" + name, "", 0600); }},
      {"65537 bytes", [&] { tmp.WriteFile("state/" + name, std::string(65537, ' '), 0600); }},
      {"mode 0644", [&] { tmp.WriteFile("state/" + name, good, 0644); }},
      {"two links",
       [&] {
         // The second name is a hard link to the same file. The loader must refuse it although the
         // mode and the bytes are right.
         tmp.WriteFile("state/" + name, good, 0600);
         ASSERT_EQ(::link(path.c_str(), (path + ".second").c_str()), 0);
       }},
      {"not canonical", [&] { tmp.WriteFile("state/" + name, good + "\n", 0600); }},
      {"symbolic link",
       [&] {
         // The target is a valid private journal, so following the link would have succeeded.
         std::string target = tmp.WriteFile("elsewhere", good, 0600);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
  };
  // Both names are removed before each stage, because link and symlink fail when the name they
  // create already exists.
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    ::unlink((path + ".second").c_str());
    c.stage();
    auto r = loadSessionOperationJournal(**dir, name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrNativeSessionOperationJournal)) << c.name << ": " << r.error().Message();
  }
  // A file of the wrong shape is not replaced.
  ::unlink(path.c_str());
  tmp.WriteFile("state/" + name, good, 0644);
  // The content is valid and the mode is 0644, so the writer refuses on the mode alone, before it
  // creates a temporary file.
  EXPECT_EQ(writeSessionOperationJournal(**dir, name, 2, two.ProtectedResourceID, two.Records).Message(),
            "native session operation " + path + " has an unsafe file shape");
}

}  // namespace
}  // namespace connector::agentstate

namespace connector::agentstate {
namespace {

// The journal through the store: a local-key store in a fresh state directory.
class SessionOperationStoreTest : public ::testing::Test {
 protected:
  // The replaced operations supply a fixed local key and a TPM probe that finds none, so the
  // outcome does not depend on the machine's hardware. The probe cache is cleared before the store
  // opens, so an earlier result cannot stand in for the fake one.
  SessionOperationStoreTest()
      : ops_(Ops{.env = [this]() -> const base::env::Env& { return env_; },
                 .newKeyProvider = [](std::string_view) -> base::Result<std::shared_ptr<KeyProvider>> {
                   return newLocalKeyProviderOwned(base::SecretBytes(base::BytesOf(std::string(32, 'k'))));
                 },
                 .probeTPMOnce = [] { return base::Errorf("%w: none here", ErrTPMUnavailable); }}) {
    resetTPMProbeCache();
    store_ = Open();
  }
  // Clears the hook and the cache while the members still exist; the members themselves go
  // afterwards.
  ~SessionOperationStoreTest() override {
    base::fs::SetFaultHook(nullptr);
    resetTPMProbeCache();
  }

  // Opens a store on the fixture's directory. A failure is recorded and gives null, so the tests
  // assert store_ before they use it.
  std::unique_ptr<SDKStore> Open() {
    auto store = NewSDKStore(Dir(), "");
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  std::string Dir() const { return tmp_.Join("state"); }
  std::string Resource() const { return Operation().ProtectedResourceID; }
  std::string JournalPath() const { return Dir() + "/" + *sessionOperationFileName(Resource()); }
  // Reads the file directly, without the store or its lock, so it can also be called inside a
  // change. An absent file gives an empty string.
  std::string JournalBytes() const {
    std::ifstream in(JournalPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Gives one entry per record in journal order, such as "a:PREPARED": the first character of the
  // operation ID and the status.
  std::vector<std::string> Statuses() {
    auto records = store_->LoadSessionOperations(base::Background(), Resource());
    EXPECT_TRUE(records) << records.error().Message();
    std::vector<std::string> out;
    if (records) {
      for (const auto& r : *records) out.push_back(std::string(1, r.Operation.OperationID[0]) + ":" + r.Status);
    }
    return out;
  }
  base::Error Create(char id) { return store_->CreateSessionOperation(base::Background(), Record("PREPARED", id)); }
  // Works only while the stored record still has zero counters and the default endpoint, because
  // the expected record is rebuilt from the letter and the status.
  base::Error Move(char id, std::string_view from, std::string_view to) {
    return store_->TransitionSessionOperation(base::Background(), Record(from, id), Record(to, id));
  }

  // Members are destroyed from the last to the first, so the store goes before the operations and
  // the directory it uses.
  testsupport::TempDir tmp_;
  base::env::MapEnv env_;
  ScopedOps ops_;
  std::unique_ptr<SDKStore> store_;
};

TEST_F(SessionOperationStoreTest, CreateTransitionDeleteAndTheirRefusals) {
  ASSERT_TRUE(store_);
  EXPECT_EQ(Statuses(), std::vector<std::string>{});
  ASSERT_FALSE(Create('a'));
  const std::string before = JournalBytes();
  EXPECT_EQ(Create('a').Message(), "native session operation state conflict: operation already exists");
  // The refused create left the file byte for byte as it was.
  EXPECT_EQ(JournalBytes(), before);
  // Adds b to h, which together with a makes the eight records a journal can hold.
  for (char id = 'b'; id < 'a' + 8; ++id) ASSERT_FALSE(Create(id)) << id;
  EXPECT_EQ(Create('i').Message(), "native session operation state conflict: operation journal is full or mismatched");
  EXPECT_EQ(store_->CreateSessionOperation(base::Background(), Record("DISPATCHING", 'i')).Message(),
            "native session operation state conflict: invalid initial record");

  ASSERT_FALSE(Move('a', "PREPARED", "DISPATCHING"));
  EXPECT_EQ(Move('b', "PREPARED", "MAPPED").Message(), "native session operation state conflict: invalid transition");
  // The expected record must be the stored one in every member.
  auto counted = [](SessionOperationRecord r) {
    r.RecoveryAttempt = 1, r.RecoveryNotBeforeMilli = 100;
    return r;
  };
  auto moved = [](SessionOperationRecord r) {
    r.RecoveryEndpoint.Host = "cell-2.relay.example";
    return r;
  };
  // DISPATCHING with zero counters is stored. These records differ from it in the status, in the
  // counters and in the endpoint respectively.
  const SessionOperationRecord stale[] = {Record("PREPARED", 'a'), counted(Record("DISPATCHING", 'a')),
                                          moved(Record("DISPATCHING", 'a'))};
  for (const auto& expected : stale) {
    // Each next record differs from its expected one only by the final status, so the transition
    // itself is valid and the refusal must come from the comparison with the stored record.
    SessionOperationRecord next = expected;
    next.Status = "CANCELED";
    base::Error err = store_->TransitionSessionOperation(base::Background(), expected, next);
    EXPECT_TRUE(base::Is(err, ErrNativeSessionOperationCASLost())) << err.Message();
    EXPECT_TRUE(base::Is(err, ErrNativeSessionOperationState));
    EXPECT_EQ(err.Message(), "native session operation state conflict: compare-and-swap lost: prior record changed");
  }

  ASSERT_FALSE(Move('a', "DISPATCHING", "MAPPED"));
  // MAPPED is not final, so this is refused before the journal is read.
  EXPECT_EQ(store_->DeleteSessionOperation(base::Background(), Record("MAPPED", 'a')).Message(),
            "native session operation state conflict: record is not a valid terminal");
  // CLOSED would be a deletable status, but MAPPED is what is stored, so the comparison fails.
  EXPECT_TRUE(base::Is(store_->DeleteSessionOperation(base::Background(), Record("CLOSED", 'a')),
                       ErrNativeSessionOperationCASLost()));
  ASSERT_FALSE(Move('a', "MAPPED", "CLOSED"));
  ASSERT_FALSE(store_->DeleteSessionOperation(base::Background(), Record("CLOSED", 'a')));
  ASSERT_FALSE(Create('i'));  // the deleted record made room
  // Deleting a leaves the order of the others alone, and a new record is appended, so b leads and
  // i ends the list.
  EXPECT_EQ(Statuses().front(), "b:PREPARED");
  EXPECT_EQ(Statuses().back(), "i:PREPARED");

  for (char id : std::string("bcdefghi")) {
    ASSERT_FALSE(Move(id, "PREPARED", "CANCELED"));
    ASSERT_FALSE(store_->DeleteSessionOperation(base::Background(), Record("CANCELED", id))) << id;
  }
  // The journal file goes with its last record, while the lock file stays in the directory.
  EXPECT_NE(::access(JournalPath().c_str(), F_OK), 0);
  EXPECT_EQ(Statuses(), std::vector<std::string>{});
  EXPECT_EQ(::access((Dir() + "/" + std::string(kSessionOperationLockName)).c_str(), F_OK), 0);
}

// One admission's life flushes each new journal and the directory once per write, and the
// directory once more for the removal: nothing is flushed twice.
TEST_F(SessionOperationStoreTest, OneLifeFlushesEachChangeOnce) {
  ASSERT_TRUE(store_);
  std::map<std::string, int, std::less<>> ops;
  // The hook counts each file operation by name and returns 0, which lets the operation go ahead.
  base::fs::SetFaultHook([&](std::string_view op) {
    ++ops[std::string(op)];
    return 0;
  });
  ASSERT_FALSE(Create('a'));
  ASSERT_FALSE(Move('a', "PREPARED", "DISPATCHING"));
  ASSERT_FALSE(Move('a', "DISPATCHING", "MAPPED"));
  ASSERT_FALSE(Move('a', "MAPPED", "CLOSING"));
  ASSERT_FALSE(Move('a', "CLOSING", "CLOSED"));
  ASSERT_FALSE(store_->DeleteSessionOperation(base::Background(), Record("CLOSED", 'a')));
  base::fs::SetFaultHook(nullptr);
  // Five writes flush the file and the directory, which makes 10; the removal flushes the
  // directory once more, which makes 11.
  EXPECT_EQ(ops["fsync"], 11);
  EXPECT_EQ(ops["rename"], 5);
  // Only the final delete unlinks anything: a committed temporary file has been renamed, so there
  // is none left to remove.
  EXPECT_EQ(ops["unlink"], 1);
  EXPECT_EQ(ops["write"], 5);
}

// Covers the steps inside one hold of the lock first, and then a change whose directory is
// replaced under it.
TEST_F(SessionOperationStoreTest, AChangeTakesItsStepsInTurnUnderOneHoldOfTheLock) {
  ASSERT_TRUE(store_);
  const std::string lockPath = Dir() + "/" + std::string(kSessionOperationLockName);
  // Each step sees the ones before it and is on disk when it returns; a failing step ends the
  // change with its error and keeps what the steps before it wrote.
  base::Error err = store_->ChangeSessionOperations(base::Background(), Resource(), [&](SessionOperationChange& c) {
    EXPECT_EQ(c.Records()->size(), 0u);
    EXPECT_FALSE(c.Create(Record("PREPARED", 'a')));
    EXPECT_FALSE(c.Transition(Record("PREPARED", 'a'), Record("DISPATCHING", 'a')));
    // The file is read from disk in the middle of the change, so the step must have been written
    // before it returned.
    EXPECT_NE(JournalBytes().find("DISPATCHING"), std::string::npos);
    auto records = c.Records();
    EXPECT_TRUE(records && records->size() == 1 && records->front().Status == "DISPATCHING");
    // Both refusals come from the checks on the records passed in. They end only their own step,
    // and the change goes on.
    EXPECT_EQ(c.Create(Record("DISPATCHING", 'b')).Message(),
              "native session operation state conflict: invalid initial record");
    EXPECT_EQ(c.Transition(Record("DISPATCHING", 'a'), Record("PREPARED", 'a')).Message(),
              "native session operation state conflict: invalid transition");
    // Another holder waits for the whole change.
    int other = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    // flock treats two separate opens as rivals even within one process. The attempt fails because
    // the change still holds the lock between its steps.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    // The second step already stored DISPATCHING, so this expected record is out of date and the
    // change ends with its error.
    return c.Transition(Record("PREPARED", 'a'), Record("CANCELED", 'a'));
  });
  EXPECT_TRUE(base::Is(err, ErrNativeSessionOperationCASLost())) << err.Message();
  // The first two steps stand although the change as a whole reported a failure.
  EXPECT_EQ(Statuses(), std::vector<std::string>{"a:DISPATCHING"});

  // The steps work in the pinned directory; its replacement meanwhile is reported by the check
  // that closes the change.
  err = store_->ChangeSessionOperations(base::Background(), Resource(), [&](SessionOperationChange& c) {
    // Moves the state directory away during the change and puts an empty one under its old path.
    EXPECT_EQ(::rename(Dir().c_str(), tmp_.Join("moved").c_str()), 0);
    EXPECT_EQ(::mkdir(Dir().c_str(), 0700), 0);
    // The step still succeeds because it works through the directory handle and not through the
    // path.
    return c.Transition(Record("DISPATCHING", 'a'), Record("CANCELED", 'a'));
  });
  EXPECT_TRUE(base::Is(err, sdk::zarn::ErrAgentStateNamespaceLost)) << err.Message();
  // The write landed in the moved directory. An error from the closing check therefore does not
  // mean that nothing was written.
  std::ifstream moved(tmp_.Join("moved") + "/" + *sessionOperationFileName(Resource()), std::ios::binary);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(moved), {}).find("CANCELED"), std::string::npos);
}

TEST_F(SessionOperationStoreTest, LoadRefusesAnotherResourcesJournal) {
  ASSERT_TRUE(store_);
  // Opens the directory beside the store, because the store would not write a journal under
  // another resource's name.
  auto dir = pinnedfs::OpenPrivate(Dir(), 0700);
  ASSERT_TRUE(dir);
  SessionOperationRecord other = Record("PREPARED");
  other.Operation.ProtectedResourceID = "other-resource";
  // The identifier and the record agree, so the journal itself is valid; just the file name
  // belongs to another resource.
  ASSERT_FALSE(writeSessionOperationJournal(**dir, *sessionOperationFileName(Resource()), 2, "other-resource", {other}));
  auto loaded = store_->LoadSessionOperations(base::Background(), Resource());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "native session operation state conflict: resource journal mismatch");
  // A create there refuses too; the scan reports the misnamed journal as permanent.
  EXPECT_TRUE(base::Is(Create('a'), ErrNativeSessionOperationState));
  SessionOperationResourceScan scan = store_->ScanSessionOperationResources(base::Background());
  // The misplaced journal is listed under neither of the two resources.
  EXPECT_TRUE(scan.ResourceIDs.empty());
  EXPECT_EQ(scan.PermanentError.Message(), "native session operation journal is corrupt: resource journal filename mismatch");
  EXPECT_FALSE(scan.RetryableError);
}

TEST_F(SessionOperationStoreTest, ScanListsJournalsAndClearsOrphanedTemporaries) {
  ASSERT_TRUE(store_);
  ASSERT_FALSE(Create('a'));
  const std::string name = *sessionOperationFileName(Resource());
  const std::string orphan = "." + name + ".tmp-0123456789abcdef";
  // The content is no valid journal and does not have to be: a leftover is judged by its name and
  // type and is never decoded.
  tmp_.WriteFile("state/" + orphan, "{", 0600);
  // A directory and a symbolic link under temporary names are reported as permanent and left
  // alone, since only regular files are removed.
  ASSERT_EQ(::mkdir((Dir() + "/." + name + ".tmp-1111111111111111").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (Dir() + "/." + name + ".tmp-2222222222222222").c_str()), 0);
  // Matches neither form of name, so the scan passes over it and its mode does not matter.
  tmp_.WriteFile("state/unrelated", "x", 0644);
  // A journal with mode 0644 is permanent and not listed.
  SessionOperationRecord loose = Record("PREPARED");
  loose.Operation.ProtectedResourceID = "loose";
  const std::string looseName = *sessionOperationFileName("loose");
  // The content is valid for its name, so the mode 0644 is the one reason for the report.
  tmp_.WriteFile("state/" + looseName, *encodeSessionOperationJournal({2, "loose", {loose}}), 0644);

  int syncs = 0;
  base::fs::SetFaultHook([&](std::string_view op) {
    syncs += op == "fsync";
    return 0;
  });
  SessionOperationResourceScan scan = store_->ScanSessionOperationResources(base::Background());
  base::fs::SetFaultHook(nullptr);
  EXPECT_EQ(scan.ResourceIDs, std::vector<std::string>{Resource()});
  EXPECT_FALSE(scan.RetryableError) << scan.RetryableError.Message();
  // Removing the leftover costs one directory flush, and reading the journals costs none.
  EXPECT_EQ(syncs, 1);
  const std::string perm = scan.PermanentError.Message();
  EXPECT_NE(perm.find("tmp-1111111111111111 has an unsafe shape"), std::string::npos) << perm;
  EXPECT_NE(perm.find("tmp-2222222222222222 has an unsafe shape"), std::string::npos) << perm;
  EXPECT_NE(perm.find("native session operation mode is 0644, want 0600"), std::string::npos) << perm;
  EXPECT_NE(::access((Dir() + "/" + orphan).c_str(), F_OK), 0);
  // The oddly shaped entry is still there after the scan.
  EXPECT_EQ(::access((Dir() + "/." + name + ".tmp-1111111111111111").c_str(), F_OK), 0);

  // Past 4,096 entries the scan lists nothing and may be retried.
  for (int i = 0; i < 4096; ++i) tmp_.WriteFile("state/f" + std::to_string(i), "", 0600);
  scan = store_->ScanSessionOperationResources(base::Background());
  // Listing the names fails before a single file is looked at. The permanent failures found by the
  // first scan are therefore missing here, although their causes remain.
  EXPECT_TRUE(scan.ResourceIDs.empty());
  EXPECT_FALSE(scan.PermanentError);
  EXPECT_TRUE(scan.RetryableError);
}

TEST_F(SessionOperationStoreTest, WaitsForTheLockOnlyAsLongAsTheContext) {
  ASSERT_TRUE(store_);
  ASSERT_FALSE(Create('a'));
  const std::string before = JournalBytes();
  // flock belongs to the open file: another descriptor stands for another process.
  int held = ::open((Dir() + "/" + std::string(kSessionOperationLockName)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Both calls below share these 60 milliseconds, so the scan starts with little or nothing left
  // of them.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 60);
  base::Error err = store_->TransitionSessionOperation(ctx, Record("PREPARED"), Record("DISPATCHING"));
  // The prefix is the same whether the wait for the turn or the wait for the lock file ran out.
  EXPECT_TRUE(err.Message().starts_with("lock native session operation: ")) << err.Message();
  SessionOperationResourceScan scan = store_->ScanSessionOperationResources(ctx);
  EXPECT_TRUE(scan.RetryableError);
  ::close(held);
  // A caller that never got the lock has changed nothing.
  EXPECT_EQ(JournalBytes(), before);
  // The same transition succeeds once the lock is free, which also shows that the callers that
  // timed out gave their turn back.
  EXPECT_FALSE(Move('a', "PREPARED", "DISPATCHING"));
}

TEST_F(SessionOperationStoreTest, CallersInOneProcessQueueForTheLockAndOnlyOnePollsIt) {
  ASSERT_TRUE(store_);
  ASSERT_FALSE(Create('a'));
  // The lock is polled on a clock that moves only when told: a caller that polls shows.
  testsupport::FakeClock clock;
  // A copy of the current operations in which the clock alone is replaced, so the fixture's key
  // and TPM probe stay in force.
  Ops withClock = ops();
  withClock.clock = [&clock]() -> base::Clock& { return clock; };
  ScopedOps scoped(std::move(withClock));
  int other = ::open((Dir() + "/" + std::string(kSessionOperationLockName)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  constexpr int kCallers = 32;
  // All 32 callers share this limit. A lost turn would show as an error in one of the slots
  // instead of a hang.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
  // Sized before the threads start, so each thread writes its own slot and needs no lock for it.
  std::vector<base::Error> errs(kCallers);
  std::atomic<int> held{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      errs[i] = store_->ChangeSessionOperations(ctx, Resource(), [&](SessionOperationChange& c) -> base::Error {
        ++held;
        auto records = c.Records();
        return records ? base::Error() : records.error();
      });
    });
  }
  // Returns once one caller sleeps on the fake clock, that is, once it holds the turn and has
  // found the lock file taken.
  ASSERT_TRUE(clock.BlockUntil(1));
  // A caller that gives up while queued leaves with the lock's error and takes no turn away.
  auto [quitting, quit] = base::WithCancel(base::Background());
  // This caller queues behind the turn holder. Its cancellation must end the wait without using up
  // the turn.
  std::thread quitter([&] {
    base::Error err = store_->ChangeSessionOperations(quitting, Resource(),
                                                      [&](SessionOperationChange&) { return base::Error(); });
    EXPECT_EQ(err.Message(), "lock native session operation: context canceled");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  quit();
  quitter.join();
  // Still a single sleeper: the other callers wait for the turn and not on the clock.
  EXPECT_EQ(clock.Sleepers(), 1u);

  // Once the other process lets go, one poll takes the lock and the queue drains without another.
  ::close(other);
  // Wakes the one poller. Each later caller finds the lock free at its first try, so the clock
  // need not move again.
  clock.Advance(base::fs::kLockPollInterval);
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Message();
  // Every callback ran once, so no caller was dropped from the queue.
  EXPECT_EQ(held.load(), kCallers);
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(Statuses(), std::vector<std::string>{"a:PREPARED"});
}

TEST_F(SessionOperationStoreTest, AFailureAfterTheRenameLeavesTheNewRecordForTheRetry) {
  ASSERT_TRUE(store_);
  ASSERT_FALSE(Create('a'));
  bool renamed = false;
  // Flushes fail with EIO only after a rename has been seen. The temporary file's own flush comes
  // before it and passes; the directory flush after it is the one that fails.
  base::fs::SetFaultHook([&](std::string_view op) {
    if (op == "rename") renamed = true;
    return renamed && op == "fsync" ? EIO : 0;
  });
  // The move reports the failure although the new journal is already in place.
  EXPECT_TRUE(Move('a', "PREPARED", "DISPATCHING"));
  base::fs::SetFaultHook(nullptr);
  base::Error retry = Move('a', "PREPARED", "DISPATCHING");
  // The retry expects PREPARED, but DISPATCHING is stored. After such an error a caller has to
  // read the journal again before it decides what to do.
  EXPECT_TRUE(base::Is(retry, ErrNativeSessionOperationCASLost())) << retry.Message();
  EXPECT_EQ(Statuses(), std::vector<std::string>{"a:DISPATCHING"});
}

TEST_F(SessionOperationStoreTest, ACrashAnywhereLeavesTheOldOrTheNewJournal) {
  ASSERT_TRUE(store_);
  // The before and after lists are what Statuses() gives around the action. The empty list of the
  // last step stands for a journal that no longer exists.
  struct Step {
    const char* name;
    std::vector<std::string> before, after;
    std::function<void()> setup;
    std::function<base::Error()> action;
  } steps[] = {
      {"create", {"a:DISPATCHING"}, {"a:DISPATCHING", "b:PREPARED"},
       [&] {
         ASSERT_FALSE(Create('a'));
         ASSERT_FALSE(Move('a', "PREPARED", "DISPATCHING"));
       },
       [&] { return Create('b'); }},
      {"transition", {"a:PREPARED"}, {"a:DISPATCHING"}, [&] { ASSERT_FALSE(Create('a')); },
       [&] { return Move('a', "PREPARED", "DISPATCHING"); }},
      {"delete last", {"a:CANCELED"}, {},
       [&] {
         ASSERT_FALSE(Create('a'));
         ASSERT_FALSE(Move('a', "PREPARED", "CANCELED"));
       },
       [&] { return store_->DeleteSessionOperation(base::Background(), Record("CANCELED")); }},
  };
  for (const Step& s : steps) {
    // Every crash point starts from the same state, so the journal left by the previous one is
    // removed first.
    auto setup = [&] {
      ::unlink(JournalPath().c_str());
      s.setup();
    };
    // The action's result is ignored because an interrupted action may well fail. What counts is
    // the state checked afterwards.
    testsupport::SweepChangeCrashPoints(setup, [&] { (void)s.action(); }, [&](size_t point, std::string_view op) {
      // The scan plays the restart after a crash: it must find no damage, and it clears the
      // temporary file that a cut-off write may have left.
      SessionOperationResourceScan scan = store_->ScanSessionOperationResources(base::Background());
      EXPECT_FALSE(scan.PermanentError) << s.name << " " << point << " " << op << ": " << scan.PermanentError.Message();
      EXPECT_FALSE(scan.RetryableError) << s.name << " " << point << " " << op << ": " << scan.RetryableError.Message();
      auto names = pinnedfs::OpenPrivate(Dir(), 0700).value()->ReadDirNames(100).value();
      for (const auto& n : names) EXPECT_FALSE(validSessionOperationTemporaryFileName(n)) << s.name << " " << point;
      std::vector<std::string> now = Statuses();
      // Either list is acceptable at each point; a mixture or a lost record is not.
      EXPECT_TRUE(now == s.before || now == s.after) << s.name << " " << point << " " << op;
    });
  }
}

// Each worker deletes its records except that of the last round, so it leaves exactly one behind.
constexpr int kWorkerRounds = 5;

// One of the processes of FourProcessesLoseNoChange (run by it, in a process of its own).
TEST_F(SessionOperationStoreTest, DISABLED_JournalWorker) {
  // The variables come from the parent test. The DISABLED_ prefix keeps an ordinary run from
  // starting this test without them.
  const char* dir = std::getenv("ZARN_JOURNAL_WORKER_DIR");
  const char* index = std::getenv("ZARN_JOURNAL_WORKER_INDEX");
  ASSERT_TRUE(dir != nullptr && index != nullptr);
  auto store = NewSDKStore(dir, "");
  ASSERT_TRUE(store) << store.error().Message();
  const int p = std::atoi(index);
  for (int k = 0; k < kWorkerRounds; ++k) {
    // Gives each worker five letters of its own: worker 1 in round 2 uses 'a' + 7, which is h. A
    // worker has at most one record in the journal at a time, so four workers stay below the limit
    // of eight.
    const char id = static_cast<char>('a' + p * kWorkerRounds + k);
    auto ctx = base::Background();
    ASSERT_FALSE((*store)->CreateSessionOperation(ctx, Record("PREPARED", id)));
    ASSERT_FALSE((*store)->TransitionSessionOperation(ctx, Record("PREPARED", id), Record("DISPATCHING", id)));
    // The last record stays at DISPATCHING for the parent to find.
    if (k == kWorkerRounds - 1) break;
    ASSERT_FALSE((*store)->TransitionSessionOperation(ctx, Record("DISPATCHING", id), Record("CANCELED", id)));
    ASSERT_FALSE((*store)->DeleteSessionOperation(ctx, Record("CANCELED", id)));
  }
  EXPECT_FALSE((*store)->Close());
}

TEST_F(SessionOperationStoreTest, FourProcessesLoseNoChange) {
  ASSERT_TRUE(store_);
  constexpr int kProcesses = 4;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Prepared before fork: the child only execs this test program again.
    std::vector<std::string> env = {"ZARN_JOURNAL_WORKER_DIR=" + Dir(), "ZARN_JOURNAL_WORKER_INDEX=" + std::to_string(p)};
    // The inherited environment follows the two worker variables.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so they are taken after the last string was
    // added; a growing vector could move them.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Runs the same test binary again, limited to the worker test, which needs the extra flag
    // because it is disabled.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=SessionOperationStoreTest.DISABLED_JournalWorker",
                disabled = "--gtest_also_run_disabled_tests", quiet = "--gtest_brief=1";
    char* argv[] = {self.data(), filter.data(), disabled.data(), quiet.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // If the exec fails, the child leaves at once with 127 through _exit, without running the
    // parent's exit handlers or the rest of the test. The parent then sees a nonzero status.
    if (pid == 0) {
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::string> got = Statuses();
  // The order in the journal depends on how the processes interleaved, so it is sorted before the
  // comparison.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int p = 0; p < kProcesses; ++p) {
    // With five rounds these are the letters e, j, o and t. A missing one would mean that one
    // process overwrote another's change.
    want.push_back(std::string(1, static_cast<char>('a' + p * kWorkerRounds + kWorkerRounds - 1)) + ":DISPATCHING");
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace connector::agentstate
