/*
 * Pins the agent-state record format, the checks a loaded record must pass and the helpers around
 * them, by exact text and exact error message. Table rows take a valid record from fixture, change
 * it and compare the outcome, with an empty string standing for success. The load checks run on
 * the struct and again through encode and decode, so both entries have to agree. A small in-memory
 * store that keeps the encoded text takes loadOrCreateAgentState through its missing, valid and
 * corrupt outcomes.
 */
#include "sdk/zarn/agentstate/agent_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"

namespace sdk::zarn {
namespace {

std::string Text(const base::Error& err) { return err ? err.Message() : ""; }
std::string Corrupt(std::string_view s) {
  return "zarn: agent state is present but unreadable or corrupt: " + std::string(s);
}

// A failed encode is reported but can't end the test here, as ASSERT needs a function returning
// void. MarshalJSON must therefore succeed for the invalid states of the load-check table too.
std::string Encode(const AgentState& s) {
  auto text = s.MarshalJSON();
  EXPECT_TRUE(text) << text.error().Message();
  return *text;
}

// Text is encoded, decoded and encoded again. A member that decoding dropped or altered would
// differ in the second text, without a field-by-field comparison of AgentState.
TEST(AgentStateJSONTest, RoundTripsEveryStage) {
  for (const AgentState& s :
       {fixture::Identity(), fixture::PendingActivation(), fixture::PendingCompletion(),
        fixture::Completed(), fixture::CredentialRecovery(), fixture::RecoveryIssue(),
        fixture::RefreshRequired()}) {
    std::string text = Encode(s);
    auto back = decodePlaintextAgentState(text);
    ASSERT_TRUE(back) << back.error().Message() << "\n" << text;
    EXPECT_EQ(Encode(*back), text);
  }
}

TEST(AgentStateJSONTest, WrittenForm) {
  AgentState s = fixture::Identity();
  s.AgentID = "a<b";
  s.RegisteredAt = *Timestamp::Parse("2027-01-15T10:00:00.250+02:00");
  EXPECT_EQ(Encode(s), "{\n  \"agent_id\": \"a\\u003cb\",\n  \"private_key_b64\": \"" +
                           s.PrivateKeyB64 + "\",\n  \"public_key_b64\": \"" + s.PublicKeyB64 +
                           "\",\n  \"registered_at\": \"2027-01-15T10:00:00.25+02:00\",\n"
                           "  \"schema_version\": 8\n}");
}

// A record may hold the private key alone. Decoding accepts it, and prepareLoadedAgentState then
// derives the public half.
TEST(AgentStateJSONTest, OnlyPrivateKeyLoadsAndGetsItsPublicKey) {
  auto s = decodePlaintextAgentState(R"({"private_key_b64":")" + fixture::PrivateKey() + R"("})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(prepareLoadedAgentState(&*s, ErrInvalidRegisterConfig));
  EXPECT_EQ(s->PublicKeyB64, fixture::PublicKeyOf(7));
}

TEST(AgentStateJSONTest, DecodeRefusals) {
  // One JSON member without braces, so each case below can wrap it and add one fault; the key
  // itself is valid and can't be what gets refused.
  const std::string key = R"("private_key_b64":")" + fixture::PrivateKey() + R"(")";
  const char* cases[] = {
      "", "null", "{}", R"({"private_key_b64":""})", "[]",
  };
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  // Unknown members are refused at the top level and inside assignment alike, so a record can't be
  // loaded and then written back without them.
  all.push_back("{" + key + R"(,"extra":1})");
  all.push_back("{" + key + R"(,"assignment":{"cell_id":"c","x":1}})");
  all.push_back("{" + key + "," + key + "}");
  all.push_back("{" + key + "} {}");
  // The version must be an integer literal: 8.0 equals 8 as a number and is still refused, as is
  // the string "8".
  all.push_back("{" + key + R"(,"schema_version":8.0})");
  all.push_back("{" + key + R"(,"schema_version":"8"})");
  all.push_back("{" + key + R"(,"registered_at":"yesterday"})");
  for (const auto& text : all) {
    auto got = decodePlaintextAgentState(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), Corrupt("decode agent state")) << text;
  }
  // An assignment without its cell reads as a zero value, which the load checks refuse.
  auto noCell = decodePlaintextAgentState(
      "{" + key + R"(,"agent_id":"agent-1","assignment":{"assignment_generation":1}})");
  // This text parses, so the message comes from the load checks and names the assignment, unlike
  // the plain decode refusals above.
  ASSERT_FALSE(noCell);
  EXPECT_EQ(noCell.error().Message(),
            Corrupt("persisted assignment: zarn: assignment response invalid: invalid assignment"));
  // Explicit nulls of optional members read as unset.
  EXPECT_TRUE(decodePlaintextAgentState("{" + key + R"(,"assignment":null,"registered_at":null})"));
}

// Each row starts from a fixture and changes it to meet or break a rule, and the wanted text shows
// which check fired. Since the first failing check decides the message, reordering the checks can
// fail a row.
TEST(AgentStateLoadChecksTest, Table) {
  struct Case {
    std::string name;
    std::function<AgentState()> make;
    std::string want;  // empty: loads
  } cases[] = {
      {"schema 0", [] { auto s = fixture::Identity(); s.SchemaVersion = 0; return s; }, ""},
      {"schema 9", [] { auto s = fixture::Identity(); s.SchemaVersion = 9; return s; },
       Corrupt("unsupported agent state schema version 9")},
      {"schema -1", [] { auto s = fixture::Identity(); s.SchemaVersion = -1; return s; },
       Corrupt("unsupported agent state schema version -1")},
      {"odd id without lifecycle", [] { auto s = fixture::Identity(); s.AgentID = "Agent X"; return s; }, ""},
      {"odd id with assignment", [] { auto s = fixture::Completed(); s.AgentID = "Agent-1"; return s; },
       Corrupt("persisted native agent id is missing or non-canonical")},
      {"bad assignment", [] { auto s = fixture::Completed(); s.Assignment->Endpoint.Port = 444; return s; },
       Corrupt("persisted assignment: zarn: assignment response invalid: invalid assignment endpoint")},
      {"activation beside registered_at",
       [] { auto s = fixture::PendingActivation(); s.RegisteredAt = fixture::At(1); return s; },
       Corrupt("pending activation cannot coexist with completion or a completed device credential")},
      {"activation with bad ticket",
       [] { auto s = fixture::PendingActivation(); s.PendingActivation->AssignmentTicket = "a b"; return s; },
       Corrupt("pending activation ticket is invalid")},
      {"completion without assignment",
       [] { auto s = fixture::PendingCompletion(); s.Assignment.reset(); return s; },
       Corrupt("pending completion requires an assignment")},
      {"completion bad credential",
       [] { auto s = fixture::PendingCompletion(); s.PendingCompletion->DeviceAPIKey = "x"; return s; },
       Corrupt("pending device credential must match om_live_ plus canonical unpadded base64url of 32 bytes")},
      {"completion other cell",
       [] { auto s = fixture::PendingCompletion(); s.PendingCompletion->CellID = "cell-2"; return s; },
       Corrupt("pending completion does not match the persisted assignment")},
      {"completion horizon off",
       [] { auto s = fixture::PendingCompletion(); s.PendingCompletion->RecoveryExpiresAt = fixture::At(5); return s; },
       Corrupt("pending completion recovery deadline is invalid")},
      {"completion beside credential",
       [] { auto s = fixture::PendingCompletion(); s.DeviceAPIKey = fixture::kDeviceKey; return s; },
       Corrupt("pending completion cannot coexist with a completed device credential")},
      {"issue beside activation",
       [] { auto s = fixture::PendingActivation(); s.PendingCredentialRecoveryIssue = fixture::Issue(s); return s; },
       Corrupt("credential recovery issue cannot coexist with registration recovery")},
      {"issue at schema 6",
       [] { auto s = fixture::RecoveryIssue(); s.SchemaVersion = 6; return s; },
       Corrupt("credential recovery issue requires current completed state")},
      {"issue invalid",
       [] { auto s = fixture::RecoveryIssue(); s.PendingCredentialRecoveryIssue->HubPort = 1; return s; },
       Corrupt("pending credential recovery Hub issue is invalid")},
      {"issue for another key",
       [] { auto s = fixture::RecoveryIssue(); s.PendingCredentialRecoveryIssue->AgentPublicKeyB64 = fixture::PublicKeyOf(8); return s; },
       Corrupt("credential recovery issue identity does not match state")},
      {"issue beside a usable grant",
       [] { auto s = fixture::CredentialRecovery(); s.PendingCredentialRecoveryIssue = fixture::Issue(s); return s; },
       Corrupt("credential recovery issue may coexist only with a rejected grant")},
      {"issue beside a rejected grant",
       [] {
         // The counterpart of the row before: the same grant and issue together, but with
         // NeedsFreshGrant set the grant counts as rejected and the pair loads.
         auto s = fixture::CredentialRecovery();
         s.PendingCredentialRecovery->NeedsFreshGrant = true;
         s.PendingCredentialRecoveryIssue = fixture::Issue(s);
         return s;
       },
       ""},
      {"issue cutoff after the episode",
       [] {
         // Starts from the combination that loads above, so the refusal comes from the cutoff: 91
         // * 86400 = 7862400 seconds, or 91 days, after kTicketExpiry.
         auto s = fixture::CredentialRecovery();
         s.PendingCredentialRecovery->NeedsFreshGrant = true;
         s.PendingCredentialRecoveryIssue = fixture::Issue(s);
         s.PendingCredentialRecoveryIssue->ReplayNotAfter = fixture::At(fixture::kTicketExpiry + 91 * 86400);
         return s;
       },
       Corrupt("credential recovery issue cutoff exceeds its Authority episode")},
      {"recovery at schema 6",
       [] { auto s = fixture::CredentialRecovery(); s.SchemaVersion = 6; return s; },
       Corrupt("legacy state contains credential recovery fields")},
      {"recovery not registered",
       [] { auto s = fixture::CredentialRecovery(); s.RegisteredAt.reset(); return s; },
       Corrupt("credential recovery requires a completed agent identity")},
      {"recovery keeps old credential",
       [] { auto s = fixture::CredentialRecovery(); s.DeviceAPIKeyID = fixture::kKeyID; return s; },
       Corrupt("pending credential recovery must not retain the revoked device credential")},
      {"recovery invalid",
       [] { auto s = fixture::CredentialRecovery(); s.PendingCredentialRecovery->RecoveryGrant = "x"; return s; },
       Corrupt("pending credential recovery is invalid")},
      {"refresh at schema 7",
       [] { auto s = fixture::RefreshRequired(); s.SchemaVersion = 7; return s; },
       Corrupt("legacy state contains post-recovery refresh authority")},
      {"refresh beside recovery",
       [] { auto s = fixture::CredentialRecovery(); s.CredentialRecoveryRefreshRequired = true; return s; },
       Corrupt("post-recovery refresh cannot coexist with another lifecycle transition")},
      {"refresh unregistered",
       [] { auto s = fixture::RefreshRequired(); s.RegisteredAt.reset(); return s; },
       Corrupt("post-recovery refresh requires current completed state")},
      {"refresh bad key id",
       [] { auto s = fixture::RefreshRequired(); s.DeviceAPIKeyID = "key_1"; return s; },
       Corrupt("recovered device credential id must match key_ plus 12 alphanumeric characters")},
  };
  for (const auto& c : cases) {
    AgentState s = c.make();
    EXPECT_EQ(Text(validateLoadedAgentAssignment(&s)), c.want) << c.name;
    // The plaintext decode runs the same checks on what it read.
    auto decoded = decodePlaintextAgentState(Encode(s));
    // The broken states have to survive encoding for this to check anything. An empty string here
    // means the decode succeeded.
    EXPECT_EQ(decoded ? "" : decoded.error().Message(), c.want) << c.name;
  }
}

TEST(AgentStateKeypairTest, Checks) {
  struct Case {
    std::string name;
    std::function<void(AgentState&)> change;
    // A value ending in a colon and a space is compared as a prefix, since the decoder's own
    // detail follows it; others must match in full.
    std::string want;
  } cases[] = {
      {"valid", [](AgentState&) {}, ""},
      {"31 bytes", [](AgentState& s) { s.PrivateKeyB64 = base::EncodeBase64(std::string(31, 'k')); },
       "zarn: invalid register config: agent private key must be X25519"},
      {"trailing bits", [](AgentState& s) { s.PrivateKeyB64[42] = 'B'; },
       "zarn: invalid register config: decode agent private key: "},
      {"other public key", [](AgentState& s) { s.PublicKeyB64 = fixture::PublicKeyOf(8); },
       "zarn: invalid register config: agent public key does not match private key"},
  };
  for (const auto& c : cases) {
    AgentState s = fixture::Identity();
    // This is the private half of PublicKeyOf(7), so the unchanged row passes. In base64 its 256
    // bits take 43 characters of 6 bits, 258 in all, so the character at index 42 ends in two
    // unused bits. Setting it to B, 000001, leaves one of them set, which is refused although the
    // length is right.
    s.PrivateKeyB64 = base::EncodeBase64(std::string(32, '\x07'));
    c.change(s);
    std::string got = Text(s.ensureKeypair(ErrInvalidRegisterConfig));
    if (base::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(got, c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  EXPECT_EQ(Text(prepareLoadedAgentState(nullptr, ErrInvalidRegisterConfig)),
            "zarn: invalid register config: agent state store returned nil state");
}

TEST(AgentStateTest, CloneIsDeep) {
  AgentState source = fixture::PendingActivation();
  // The edits below reach the top-level assignment and the one nested in the pending activation; a
  // shallow copy of either would let them show in source.
  AgentState copy = source.clone();
  copy.Assignment->CellID = "other";
  copy.PendingActivation->Assignment.AssignmentGeneration = 99;
  EXPECT_EQ(source.Assignment->CellID, "cell-1");
  EXPECT_EQ(source.PendingActivation->Assignment.AssignmentGeneration, 3);
}

TEST(AgentStateTest, IdentityChecks) {
  // With an id but no registration time, the state passes the id check and fails the completed
  // check, which asks for more.
  AgentState s = fixture::Identity();
  EXPECT_FALSE(validatePersistedAgentID(&s, ErrInvalidRegisterConfig));
  EXPECT_EQ(Text(validateCompletedAgentIdentity(&s, ErrInvalidRegisterConfig)),
            "zarn: invalid register config: registered agent state missing registration time");
  s.AgentID = "  ";
  EXPECT_EQ(Text(validatePersistedAgentID(&s, ErrInvalidRegisterConfig)),
            "zarn: invalid register config: registered agent state missing agent id");
  EXPECT_EQ(Text(validatePersistedAgentID(nullptr, ErrInvalidRegisterConfig)),
            "zarn: invalid register config: registered agent state is nil");
  std::vector<uint8_t> buf = {1, 2, 3};
  // The bytes are overwritten in place and the length stays 3; just clearing the vector would
  // leave the old values in its memory.
  wipeBytes(buf);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0, 0, 0}));
}

// An in-memory store of encoded records.
class memoryStore : public AgentStateStore {
 public:
  // The stored record as text; unset means nothing was saved. It is public so a test can plant a
  // broken record and see afterwards whether it was touched.
  std::optional<std::string> text;
  base::Error loadErr;
  base::Result<AgentState> LoadAgentState(const base::Context&) override {
    if (loadErr) return std::unexpected(loadErr);
    if (!text) return std::unexpected(base::Errorf("%w", ErrAgentStateNotFound));
    return decodePlaintextAgentState(*text);
  }
  base::Error SaveAgentState(const base::Context&, const AgentState& s) override {
    // Encoding comes before the assignment to text, so a failed save keeps the earlier record.
    auto encoded = s.MarshalJSON();
    if (!encoded) return encoded.error();
    text = *encoded;
    return {};
  }
};

TEST(LoadOrCreateAgentStateTest, Paths) {
  memoryStore store;
  // With no record the caller gets a fresh state, still at schema version 0, that exists in memory
  // alone; writing it is left to the caller.
  auto fresh = loadOrCreateAgentState(base::Background(), &store, ErrInvalidRegisterConfig);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->ensureKeypair(ErrInvalidRegisterConfig));
  EXPECT_EQ(fresh->SchemaVersion, 0);
  EXPECT_FALSE(store.text);  // nothing saved

  AgentState saved = fixture::Completed();
  // Saved without its public key, so the value seen after loading must have been derived on the
  // way in: loading includes the preparation, not just the decode.
  saved.PublicKeyB64.clear();
  ASSERT_FALSE(store.SaveAgentState(base::Background(), saved));
  auto loaded = loadOrCreateAgentState(base::Background(), &store, ErrInvalidRegisterConfig);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->PublicKeyB64, fixture::PublicKeyOf(7));

  // A corrupt record must give an error and stay as it is. Treating it like a missing one would
  // hand out a new identity and invite a save over what is left of the old.
  store.text = "{";
  auto bad = loadOrCreateAgentState(base::Background(), &store, ErrInvalidRegisterConfig);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "zarn: invalid register config: load agent state: " + Corrupt("decode agent state"));
  EXPECT_TRUE(base::Is(bad.error(), ErrAgentStateCorrupt));
  EXPECT_EQ(*store.text, "{");
}

}  // namespace
}  // namespace sdk::zarn
