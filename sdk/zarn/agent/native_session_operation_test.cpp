/*
 * Checks the session-operation record against stored vectors and against variations of the first
 * one. Each variation starts from a freshly decoded valid record, changes one thing and expects
 * the shared error or success. Seal recomputes the identifier and hash after a change, so that a
 * rule can be tested without a stale digest being the reason for the refusal. The remaining tests
 * call the identifier, identity and input checks directly.
 */
#include "sdk/zarn/agent/native_session_operation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sdk/zarn/agent/testdata/session_operation_vectors.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

using testvectors::kSessionOperationVectors;

// Replaces the first occurrence only. A missing pattern fails the test, since the case would
// otherwise run on the unchanged record and prove nothing.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Decodes the first vector anew on each call, so one case cannot affect the next.
NativeSessionOperation Plain() {
  NativeSessionOperation op;
  EXPECT_FALSE(op.UnmarshalJSON(kSessionOperationVectors[0].record));
  return op;
}

// Recomputes the identifier and the hash, as preparation does.
void Seal(NativeSessionOperation& op) {
  // The identifier has to come first, because the hash function compares it with its own
  // computation. If either step fails the field becomes empty, which validation refuses.
  auto id = nativeSessionOperationID(op.AgentPublicKeyB64, op.RunID, op.RunAttempt);
  op.OperationID = id ? *id : "";
  auto hash = nativeSessionOperationBindingSHA256(op);
  op.BindingSHA256 = hash ? *hash : "";
}

TEST(NativeSessionOperationTest, GoldenVectors) {
  for (const auto& v : kSessionOperationVectors) {
    NativeSessionOperation op;
    // An error tests true, so ASSERT_FALSE means that decoding succeeded. The assertion stops here
    // because the checks below would say nothing about an empty record.
    ASSERT_FALSE(op.UnmarshalJSON(v.record)) << v.name;
    EXPECT_EQ(op.MarshalJSON(), v.record) << v.name;
    EXPECT_EQ(nativeSessionOperationCanonicalBinding(op), v.binding) << v.name;
    auto id = nativeSessionOperationID(op.AgentPublicKeyB64, op.RunID, op.RunAttempt);
    ASSERT_TRUE(id) << v.name;
    EXPECT_EQ(*id, v.operation_id) << v.name;
    auto hash = nativeSessionOperationBindingSHA256(op);
    ASSERT_TRUE(hash) << v.name;
    EXPECT_EQ(*hash, v.binding_sha256) << v.name;
    EXPECT_FALSE(validateNativeSessionOperation(op)) << v.name;
  }
  // The final NUL is part of the hashed label. It survives only because the view is built with an
  // explicit length; a length taken from the C string would stop at 34.
  EXPECT_EQ(kNativeSessionOperationIDLabel.size(), 35u);
  EXPECT_EQ(kNativeSessionOperationIDLabel.back(), '\0');
}

TEST(NativeSessionOperationTest, DecodeAcceptsOnlyTheCanonicalForm) {
  const std::string good(kSessionOperationVectors[0].record);
  // The leading comma and closing brace pin the match to the last member, so "binding_schema"
  // cannot be hit by mistake.
  const std::string schemaTail = ",\"schema\":2}";
  // Most of these texts hold the same data in another spelling or with one member altered. The
  // changed window moves a time by one millisecond and leaves the hash as it was, so the seal no
  // longer fits.
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"extra space", Replace(good, "\"cell_id\":", "\"cell_id\": ")},
      {"keys reordered", Replace(Replace(good, "\"agent_id\":\"agent-7f3a\",", ""), schemaTail,
                                 ",\"schema\":2,\"agent_id\":\"agent-7f3a\"}")},
      {"17 keys", Replace(good, schemaTail, "}")},
      {"19 keys", Replace(good, schemaTail, ",\"schema\":2,\"x\":1}")},
      {"duplicate key", Replace(good, schemaTail, ",\"schema\":2,\"schema\":2}")},
      {"unescaped <", Replace(good, "\"owner-1\"", "\"own<er\"")},
      {"escaped plain char", Replace(good, "\"owner-1\"", "\"owner\\u002d1\"")},
      {"trailing newline", good + "\n"},
      {"trailing data", good + "{}"},
      {"number as text", Replace(good, "\"run_attempt\":1", "\"run_attempt\":\"1\"")},
      {"exponent", Replace(good, "\"schema\":2}", "\"schema\":2e0}")},
      {"leading zero", Replace(good, "\"run_attempt\":1", "\"run_attempt\":01")},
      {"attempt 0", Replace(good, "\"run_attempt\":1", "\"run_attempt\":0")},
      {"negative attempt", Replace(good, "\"run_attempt\":1", "\"run_attempt\":-1")},
      {"null", Replace(good, "\"owner-1\"", "null")},
      {"schema 1", Replace(good, "\"schema\":2}", "\"schema\":1}")},
      {"hash upper case", Replace(good, "d671e59e", "D671E59E")},
      {"changed window", Replace(good, "1765701600000", "1765701600001")},
      {"array", "[" + good + "]"},
      {"empty", ""},
      {"invalid UTF-8", Replace(good, "\"owner-1\"", "\"owner\xff\"")},
  };
  for (const auto& c : cases) {
    // Starts from a filled record, so that a decoder which cleared or partly overwrote its target
    // would be noticed below.
    NativeSessionOperation op = Plain();
    const std::string before = op.MarshalJSON();
    base::Error err = op.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.name;
    // The exact text shows that no detail is appended, and the next check that the error can still
    // be matched by kind.
    EXPECT_EQ(err.Message(), "zarn: invalid native session operation") << c.name;
    EXPECT_TRUE(base::Is(err, ErrInvalidNativeSessionOperation)) << c.name;
    EXPECT_EQ(op.MarshalJSON(), before) << c.name << ": a refused decode changed the record";
  }
}

TEST(NativeSessionOperationTest, Validation) {
  struct Case {
    const char* name;
    std::function<void(NativeSessionOperation&)> change;
    // When true, the digests fit the changed fields and a refusal comes from the field rule. When
    // false, the stale digests are what is being tested.
    bool reseal;  // recompute identifier and hash after the change
    bool valid;
  } cases[] = {
      {"window of 30 minutes", [](auto& op) { op.ExpiresAtMillis = op.PreparedAtMillis + 1'800'000; }, true, true},
      {"one ms more", [](auto& op) { op.ExpiresAtMillis = op.PreparedAtMillis + 1'800'001; }, true, false},
      {"empty window", [](auto& op) { op.ExpiresAtMillis = op.PreparedAtMillis; }, true, false},
      {"prepared at 0", [](auto& op) { op.PreparedAtMillis = 0; }, true, false},
      {"bootstrap kind", [](auto& op) { op.CredentialKind = "bootstrap"; }, true, true},
      {"connector_bootstrap kind", [](auto& op) { op.CredentialKind = "connector_bootstrap"; }, true, false},
      {"agent kind", [](auto& op) { op.CredentialKind = "agent"; }, true, false},
      {"connector claim", [](auto& op) { op.ConnectorIDClaim = "c"; }, true, false},
      {"auth service", [](auto& op) { op.AuthServiceID = "device"; }, true, false},
      {"binding schema", [](auto& op) { op.BindingSchema = 3; }, true, false},
      {"key schema", [](auto& op) { op.AgentKeySchema = 1; }, true, false},
      {"protected equals resource", [](auto& op) { op.ResourceID = op.ProtectedResourceID; }, true, false},
      {"protected not a resource id", [](auto& op) { op.ProtectedResourceID = "r-1"; }, true, false},
      {"run id upper case", [](auto& op) { op.RunID = "0123456789ABCDEF"; }, true, false},
      {"key with stray bits", [](auto& op) { op.AgentPublicKeyB64.replace(op.AgentPublicKeyB64.size() - 2, 1, "B"); }, true, false},
      {"short key", [](auto& op) { op.AgentPublicKeyB64 = "AQID"; }, true, false},
      {"empty cell", [](auto& op) { op.CellID.clear(); }, true, false},
      // Any change without a new hash breaks the seal; a new attempt also needs a new identifier.
      {"changed expiry", [](auto& op) { op.ExpiresAtMillis -= 1; }, false, false},
      {"changed owner", [](auto& op) { op.OwnerID = "owner-2"; }, false, false},
      {"attempt without new id",
       [](auto& op) {
         op.RunAttempt = 2;
         // The stored identifier still belongs to attempt 1, so the recomputed one differs and no
         // hash is produced.
         auto hash = nativeSessionOperationBindingSHA256(op);
         EXPECT_FALSE(hash);
       },
       false, false},
      {"changed schema", [](auto& op) { op.Schema = 3; }, false, false},
  };
  for (const auto& c : cases) {
    NativeSessionOperation op = Plain();
    c.change(op);
    // For a bad key or run identifier no digest can be computed and Seal leaves both empty; the
    // record is refused all the same.
    if (c.reseal) Seal(op);
    base::Error err = validateNativeSessionOperation(op);
    EXPECT_EQ(!err, c.valid) << c.name;
    if (err) {
      EXPECT_EQ(err.Message(), "zarn: invalid native session operation") << c.name;
    }
    // A record that passes validation must also survive encoding and strict decoding, so the two
    // paths agree on what is valid.
    if (c.valid) {
      NativeSessionOperation back;
      EXPECT_FALSE(back.UnmarshalJSON(op.MarshalJSON())) << c.name;
    }
  }
}

TEST(NativeSessionOperationTest, IdentifierDependsOnKeyRunAndAttemptOnly) {
  NativeSessionOperation op = Plain();
  // The three calls differ in one input at a time: b changes the attempt and c the run, each
  // compared with a.
  auto a = nativeSessionOperationID(op.AgentPublicKeyB64, op.RunID, 1);
  auto b = nativeSessionOperationID(op.AgentPublicKeyB64, op.RunID, 2);
  auto c = nativeSessionOperationID(op.AgentPublicKeyB64, "fedcba9876543210", 1);
  ASSERT_TRUE(a && b && c);
  // The vector was made for attempt 1, so its stored identifier has to come out again.
  EXPECT_EQ(*a, op.OperationID);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_FALSE(nativeSessionOperationID(op.AgentPublicKeyB64, op.RunID, 0));
  // A 32-byte key takes 44 characters, the last one "="; cutting to 43 removes just that.
  EXPECT_FALSE(nativeSessionOperationID(op.AgentPublicKeyB64.substr(0, 43), op.RunID, 1));  // unpadded
}

TEST(NativeSessionOperationTest, IdentityRule) {
  // In the U+3000 case the literal is split before "a", because a hexadecimal escape takes in
  // every hex digit that follows and would swallow the letter.
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"a", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {" a", false},
      {"a ", false},
      {"a\xc2\xa0", false},             // U+00A0 at the end
      {"\xe3\x80\x80" "a", false},      // U+3000 at the start
      {"a b", true},
      {"a\xc2\x80z", true},             // U+0080 is allowed
      {"a\x7fz", false},
      {"a\tz", false},
      {"a\xffz", false},
      {"\xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validNativeSessionOperationIdentity(c.s), c.ok) << c.s;
}

TEST(NativeSessionOperationTest, InputCellRule) {
  NativeSessionOperation op = Plain();
  // Positional, in the declaration order of the input struct.
  NativeSessionOperationInput in{op.CellID,    op.ExpiresAtMillis, op.OwnerID,    op.PreparedAtMillis,
                                 op.ProtectedResourceID, op.ResourceID, op.RunAttempt, op.RunID};
  EXPECT_FALSE(validateNativeSessionOperationInput(in, true));
  // The same input fails once the cell is not wanted, because a cell that is present is then an
  // error. Clearing it below turns both results round.
  EXPECT_TRUE(validateNativeSessionOperationInput(in, false));
  in.CellID.clear();
  EXPECT_FALSE(validateNativeSessionOperationInput(in, false));
  EXPECT_TRUE(validateNativeSessionOperationInput(in, true));
}

}  // namespace
}  // namespace sdk::zarn
