/*
 * Exercises the binding with fixture states and an in-memory store: key custody, snapshot checks,
 * key decoding, credential derivation and the opening of a client. Keys come from one-byte seeds,
 * and seed 7 matches the public key in the completed fixture. Cases that expect a refusal look at
 * the error kind, the message text or both, so that a refusal for another reason does not pass
 * unnoticed.
 */
#include "sdk/zarn/agent/binding.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/encoding.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

// Each byte equals the seed, so a test can name a key by one number and get a foreign one by
// changing it.
base::SecretBytes KeyOf(uint8_t seed) {
  base::SecretBytes k(32);
  for (auto& b : k.mutable_span()) b = seed;
  return k;
}

// Follows one key through its life: borrowed with its 32 bytes visible, taken once, then empty for
// the next taker and refused to the next borrower.
TEST(KeyHolderTest, BorrowTakeDestroy) {
  auto b = newAgentRuntimeBinding(fixture::Completed(), KeyOf(7));
  size_t seen = 0;
  EXPECT_FALSE(b->deviceStaticPrivateKey().withBorrow(nullptr, [&](base::ByteSpan k) {
    seen = k.size();
    return base::Error();
  }));
  EXPECT_EQ(seen, 32u);
  // The key is still held here, so the refusal comes from the null callback alone and carries the
  // kind passed in.
  EXPECT_TRUE(base::Is(b->deviceStaticPrivateKey().withBorrow(&ErrInvalidClientConfig, nullptr), ErrInvalidClientConfig));
  base::SecretBytes taken = b->TakeDeviceStaticPrivateKey();
  EXPECT_EQ(taken.size(), 32u);
  EXPECT_TRUE(b->TakeDeviceStaticPrivateKey().empty());
  // With a null kind the error falls back to ErrInvalidNativeKnockInput.
  base::Error after = b->deviceStaticPrivateKey().withBorrow(nullptr, [](base::ByteSpan) { return base::Error(); });
  EXPECT_TRUE(base::Is(after, ErrInvalidNativeKnockInput));
  EXPECT_NE(after.Message().find("already transferred or destroyed"), std::string::npos);

  auto d = newAgentRuntimeBinding(fixture::Completed(), KeyOf(7));
  d->Destroy();
  // Destroying twice must be harmless, and a destroyed key cannot be taken.
  d->Destroy();
  EXPECT_TRUE(d->TakeDeviceStaticPrivateKey().empty());
}

// Identity and assignment are judged independently. Changing the cell leaves the identity valid,
// and changing the agent ID leaves the assignment valid, so each row states both outcomes.
TEST(BindingTest, SnapshotChecks) {
  struct Case {
    std::string name;
    std::function<void(AgentRuntimeBinding&)> change;
    uint8_t keySeed;
    std::string identity;    // empty: identity accepted
    std::string assignment;  // empty: assignment accepted
  } cases[] = {
      {"unchanged", [](AgentRuntimeBinding&) {}, 7, "", ""},
      {"agent id", [](AgentRuntimeBinding& b) { b.AgentID = "agent-x"; }, 7, "authoritative snapshot", ""},
      {"public key", [](AgentRuntimeBinding& b) { b.PublicKeyB64 = fixture::PublicKeyOf(8); }, 7,
       "authoritative snapshot", ""},
      {"another agent's key", [](AgentRuntimeBinding&) {}, 8, "does not match the runtime binding", ""},
      {"cell", [](AgentRuntimeBinding& b) { b.CellID = "cell-2"; }, 7, "", "authoritative assignment"},
      {"generation", [](AgentRuntimeBinding& b) { ++b.AssignmentGeneration; }, 7, "", "authoritative assignment"},
      {"endpoint key", [](AgentRuntimeBinding& b) { b.Endpoint.ServerPublicKeyB64 = fixture::PublicKeyOf(1); }, 7,
       "", "authoritative assignment"},
  };
  for (const Case& c : cases) {
    // A fresh binding for each row keeps one row's edit from reaching the next.
    auto b = newAgentRuntimeBinding(fixture::Completed(), KeyOf(7));
    c.change(*b);
    base::SecretBytes key = KeyOf(c.keySeed);
    base::Error id = validateRuntimeBindingIdentity(b.get(), key);
    if (c.identity.empty()) {
      EXPECT_FALSE(id) << c.name << ": " << id.Message();
    } else {
      EXPECT_TRUE(base::Is(id, ErrInvalidNativeKnockInput)) << c.name;
      EXPECT_NE(id.Message().find(c.identity), std::string::npos) << c.name << ": " << id.Message();
    }
    // This value comes from the private copy and is untouched by the edit. A refusal below is
    // therefore caused by the public fields, not by the assignment passed in.
    AgentAssignment live = b->Assignment();
    auto checked = checkedAssignment(b.get(), &live);
    if (c.assignment.empty()) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_NE(checked.error().Message().find(c.assignment), std::string::npos) << c.name;
    }
  }
}

// Covers a state without an assignment, which yields the zero assignment and a refusal from
// checkedAssignment, and the text form, which must redact both keys but still show the agent ID.
TEST(BindingTest, AssignmentAndString) {
  AgentState noAssignment = fixture::Completed();
  noAssignment.Assignment.reset();
  EXPECT_EQ(newAgentRuntimeBinding(noAssignment, KeyOf(7))->Assignment().CellID, "");
  EXPECT_FALSE(checkedAssignment(newAgentRuntimeBinding(noAssignment, KeyOf(7)).get(), nullptr));

  auto b = newAgentRuntimeBinding(fixture::Completed(), KeyOf(7));
  const AgentAssignment want = fixture::Assignment(), live = b->Assignment();
  EXPECT_TRUE(sameAgentAssignment(&want, &live));
  std::string s = b->String();
  EXPECT_NE(s.find("ServerPublicKeyB64:[REDACTED]"), std::string::npos) << s;
  EXPECT_NE(s.find("DeviceStaticPrivateKey:[REDACTED]"), std::string::npos);
  EXPECT_EQ(s.find(fixture::PublicKeyOf(9)), std::string::npos);
  EXPECT_NE(s.find("AgentID:\"" + fixture::kAgentID + "\""), std::string::npos);
}

TEST(BindingTest, DecodeRuntimePrivateKey) {
  AgentState s = fixture::Completed();
  auto key = decodeRuntimePrivateKey(s, ErrInvalidRegisterConfig);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // 31 bytes are valid Base64, so this reaches the length check; the text further down fails
  // earlier, in the decoder. Both errors must come back under a clear cause.
  s.PrivateKeyB64 = base::EncodeBase64(std::string(31, 'k'));
  auto shortKey = decodeRuntimePrivateKey(s, ErrInvalidRegisterConfig);
  ASSERT_FALSE(shortKey);
  EXPECT_NE(shortKey.error().Message().find("must be 32 bytes"), std::string::npos);
  s.PrivateKeyB64 = "not base64!";
  EXPECT_TRUE(base::Is(decodeRuntimePrivateKey(s, ErrInvalidRegisterConfig).error(), ErrInvalidRegisterConfig));
}

TEST(AnonymousEnrollmentCredentialTest, Derivation) {
  AgentEnrollmentCredentialRequest req{fixture::kAgentID, fixture::PublicKeyOf(7), false};
  auto a = AnonymousEnrollmentCredential(base::Background(), req);
  ASSERT_TRUE(a) << a.error().Message();
  // 8 prefix characters plus 43 for the 32-byte digest in unpadded Base64 make 51.
  EXPECT_EQ(a->size(), 51u);
  EXPECT_EQ(a->substr(0, 8), "om_live_");
  // The recovery flag is not part of the hash, so the credential stays the same; another agent ID
  // changes it.
  req.PendingActivationRecovery = true;
  EXPECT_EQ(AnonymousEnrollmentCredential(base::Background(), req).value(), *a);
  req.AgentID = "agent-other";
  EXPECT_NE(AnonymousEnrollmentCredential(base::Background(), req).value(), *a);

  std::string unpadded = fixture::PublicKeyOf(7);
  // Removes the closing "=" of the 44-character key text, which leaves it non-canonical even
  // though its data characters are intact.
  unpadded.pop_back();
  for (const auto& bad : {AgentEnrollmentCredentialRequest{fixture::kAgentID, unpadded, false},
                          AgentEnrollmentCredentialRequest{"agent-", fixture::PublicKeyOf(7), false}}) {
    auto r = AnonymousEnrollmentCredential(base::Background(), bad);
    ASSERT_FALSE(r) << bad.AgentID;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRegisterConfig));
  }
}

// Loading returns a copy, so wiping the loaded state leaves the saved one intact. Saving counts
// the attempt and fails, which exposes an open that tries to write.
class MemoryStore : public AgentStateStore {
 public:
  base::Result<AgentState> LoadAgentState(const base::Context&) override {
    if (!saved) return std::unexpected(base::Error(ErrAgentStateNotFound));
    return *saved;
  }
  base::Error SaveAgentState(const base::Context&, const AgentState&) override {
    ++saves;
    return base::NewError("an open must not save");
  }
  std::optional<AgentState> saved;
  int saves = 0;
};

// Only a completed state opens. An empty store and the three unfinished stages must each be
// refused, without a save in any case.
TEST(OpenRegisteredAgentTest, ByStage) {
  struct Case {
    std::string name;
    std::optional<AgentState> state;
    bool opens;
  } cases[] = {
      {"completed", fixture::Completed(), true},
      {"nothing saved", std::nullopt, false},
      {"pending activation", fixture::PendingActivation(), false},
      {"pending completion", fixture::PendingCompletion(), false},
      {"credential recovery", fixture::CredentialRecovery(), false},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    store->saved = c.state;
    auto client = OpenRegisteredAgent(base::Background(), store, {WithBaseURL("https://api.zarn.example/")});
    EXPECT_EQ(store->saves, 0) << c.name;
    if (!c.opens) {
      ASSERT_FALSE(client) << c.name;
      // The fixture's device key must not leak into the error text.
      EXPECT_EQ(client.error().Message().find(fixture::kDeviceKey), std::string::npos);
      continue;
    }
    ASSERT_TRUE(client) << c.name << ": " << client.error().Message();
    EXPECT_TRUE(client->registered());
    base::http::Request req;
    // The open has already wiped its loaded state by now, so this shows that the client can still
    // authorize a request with the device key.
    ASSERT_FALSE(client->credentials()->Authorize(base::Background(), &req));
    EXPECT_EQ(req.Header.Get("Authorization"), "Bearer " + fixture::kDeviceKey);
  }
  // A null store is refused before the context or the options are looked at.
  EXPECT_TRUE(base::Is(OpenRegisteredAgent(base::Background(), nullptr).error(), ErrInvalidClientConfig));
}

}  // namespace
}  // namespace sdk::zarn
