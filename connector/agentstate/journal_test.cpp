#include "connector/agentstate/journal.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include "testsupport/temp_dir.h"
#include "sdk/zarn/agent/testdata/session_operation_vectors.h"

namespace connector::agentstate {
namespace {

using sdk::zarn::NativeSessionOperation;

const std::string kCellKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

NativeSessionOperation Operation(char id = 'a') {
  NativeSessionOperation op;
  EXPECT_FALSE(op.UnmarshalJSON(sdk::zarn::testvectors::kSessionOperationVectors[0].record));
  op.OperationID = std::string(64, id);
  return op;
}

SessionOperationRecord Record(std::string_view status = kSessionOperationPrepared, char id = 'a') {
  auto r = NewSessionOperationRecord(Operation(id), {"cell-1.relay.example", 443, kCellKey});
  EXPECT_TRUE(r);
  r->Status = std::string(status);
  if (status == kSessionOperationMapped || status == kSessionOperationClosing || status == kSessionOperationClosed) {
    r->Admission = SessionOperationAdmission{r->Operation.CellID, 7, 1765700400001, r->Operation.RunID,
                                             r->Operation.RunAttempt};
  }
  return *r;
}

sessionOperationJournal Journal(size_t n) {
  sessionOperationJournal j;
  j.ProtectedResourceID = Operation().ProtectedResourceID;
  for (size_t i = 0; i < n; ++i) j.Records.push_back(Record(kSessionOperationDispatching, static_cast<char>('a' + i)));
  return j;
}

TEST(SessionOperationJournal, CanonicalRoundTrip) {
  sessionOperationJournal j = Journal(2);
  j.Records[1] = Record(kSessionOperationMapped, 'b');
  j.Records[1].RecoveryAttempt = 2;
  j.Records[1].RecoveryNotBeforeMilli = 1765700500000;
  j.Records[1].PostExpiryNoReplyAttempts = 1;
  auto text = encodeSessionOperationJournal(j);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"schema":2,"protected_resource_id":")"));
  EXPECT_FALSE(base::Contains(*text, R"("admission")") && base::Contains(text->substr(0, text->find("},{")), "admission"));
  auto back = decodeSessionOperationJournal(*text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Records.size(), 2u);
  EXPECT_TRUE(sameSessionOperationRecord(back->Records[1], j.Records[1]));
  EXPECT_FALSE(sameSessionOperationRecord(back->Records[0], j.Records[1]));

  auto zeroWritten = [&](std::string s) {
    return base::ReplaceAll(s, R"("status":"DISPATCHING"})", R"("status":"DISPATCHING","recovery_attempt":0})");
  };
  const std::string one = *encodeSessionOperationJournal(Journal(1));
  sessionOperationJournal nine = Journal(8);
  nine.Records.push_back(Record(kSessionOperationDispatching, 'z'));
  sessionOperationJournal dup = Journal(2);
  dup.Records[1].Operation.OperationID = dup.Records[0].Operation.OperationID;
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
  for (const auto& c : bad) EXPECT_FALSE(decodeSessionOperationJournal(c.text)) << c.name;
}

TEST(SessionOperationJournal, RecordRules) {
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
    SessionOperationRecord r = Record(c.status);
    c.change(r);
    EXPECT_EQ(validSessionOperationRecord(r), c.valid) << c.name;
  }
  struct Host {
    std::string host;
    bool ok;
  } hosts[] = {{"cell-1.relay.example", true}, {"Cell.example", false},      {"192.0.2.1", false},
               {"::1", false},                 {"a-.example", false},        {std::string(64, 'a') + ".x", false},
               {std::string(63, 'a') + ".x", true}, {"cell.example.", false}, {"", false}};
  for (const auto& h : hosts) EXPECT_EQ(validRecoveryEndpointHost(h.host), h.ok) << h.host;
  EXPECT_FALSE(NewSessionOperationRecord(Operation(), {"cell.example", 8443, kCellKey}));
  NativeSessionOperation noID = Operation();
  noID.OperationID.clear();
  EXPECT_EQ(NewSessionOperationRecord(noID, {"cell.example", 8443, kCellKey}).error().Message(),
            "native session operation state conflict: invalid initial operation");
}

TEST(SessionOperationJournal, Transitions) {
  auto withCounters = [](SessionOperationRecord r, uint32_t attempt, int64_t notBefore, uint32_t noReply) {
    r.RecoveryAttempt = attempt, r.RecoveryNotBeforeMilli = notBefore, r.PostExpiryNoReplyAttempts = noReply;
    return r;
  };
  const SessionOperationRecord dispatching = withCounters(Record("DISPATCHING"), 1, 100, 0);
  SessionOperationRecord moved = dispatching;
  moved.RecoveryEndpoint.Host = "cell-9.relay.example";
  SessionOperationRecord otherOp = Record("DISPATCHING", 'b');
  SessionOperationRecord closedNoAdmission = Record("CANCELED");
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
  changedAdmission.Admission->SessionID = 8;
  EXPECT_FALSE(validSessionOperationTransition(Record("MAPPED"), changedAdmission));
}

TEST(SessionOperationJournal, FileNames) {
  auto name = sessionOperationFileName("r-1");
  ASSERT_TRUE(name);
  EXPECT_TRUE(validSessionOperationFileName(*name));
  EXPECT_EQ(*name, *sessionOperationFileName("r-1"));
  EXPECT_NE(*name, *sessionOperationFileName("r-2"));
  EXPECT_EQ(kSessionOperationFileLabel.size(), 50u);
  EXPECT_TRUE(validSessionOperationTemporaryFileName("." + *name + ".tmp-0123456789abcdef"));
  for (std::string bad : {*name + ".tmp-0123456789abcdef", "." + *name + ".tmp-0123456789ABCDEF",
                          "." + *name + ".tmp-0123", "." + *name}) {
    EXPECT_FALSE(validSessionOperationTemporaryFileName(bad)) << bad;
  }
  EXPECT_FALSE(validSessionOperationFileName(base::ReplaceAll(*name, "-", "_")));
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

TEST(SessionOperationJournal, LoadRefusesUnsafeFiles) {
  testsupport::TempDir tmp;
  auto dir = pinnedfs::EnsurePrivate(tmp.Join("state"), 0700);
  ASSERT_TRUE(dir);
  const std::string name = *sessionOperationFileName(Operation().ProtectedResourceID);
  auto absent = loadSessionOperationJournal(**dir, name);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  const std::string good = *encodeSessionOperationJournal(Journal(2));
  const std::string path = (*dir)->Path() + "/" + name;
  sessionOperationJournal two = Journal(2);
  ASSERT_FALSE(writeSessionOperationJournal(**dir, name, 2, two.ProtectedResourceID, two.Records));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An invalid journal is never written.
  sessionOperationJournal nine = Journal(8);
  nine.Records.push_back(Record(kSessionOperationDispatching, 'z'));
  EXPECT_TRUE(base::Is(writeSessionOperationJournal(**dir, name, 2, nine.ProtectedResourceID, nine.Records),
                       ErrNativeSessionOperationState));
  auto loaded = loadSessionOperationJournal(**dir, name);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->Records.size(), 2u);

  struct Case {
    const char* name;
    std::function<void()> stage;
  } cases[] = {
      {"empty", [&] { tmp.WriteFile("state/" + name, "", 0600); }},
      {"65537 bytes", [&] { tmp.WriteFile("state/" + name, std::string(65537, ' '), 0600); }},
      {"mode 0644", [&] { tmp.WriteFile("state/" + name, good, 0644); }},
      {"two links",
       [&] {
         tmp.WriteFile("state/" + name, good, 0600);
         ASSERT_EQ(::link(path.c_str(), (path + ".second").c_str()), 0);
       }},
      {"not canonical", [&] { tmp.WriteFile("state/" + name, good + "\n", 0600); }},
      {"symbolic link",
       [&] {
         std::string target = tmp.WriteFile("elsewhere", good, 0600);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
  };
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
  EXPECT_EQ(writeSessionOperationJournal(**dir, name, 2, two.ProtectedResourceID, two.Records).Message(),
            "native session operation " + path + " has an unsafe file shape");
}

}  // namespace
}  // namespace connector::agentstate
