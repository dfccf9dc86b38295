/*
 * Exercises the key wrapper at three depths: over a fake provider, over the local key provider,
 * and inside the SDK's sealed file store. The fake stores the plaintext as its ciphertext, which
 * lets a test alter the record or the returned key and see which check of the wrapper answers. The
 * later tests use real encryption, so a changed byte has to pass the wrapper's binding checks and
 * then fail in the provider. Binding and kDEK give the tests the same envelope and key unless a
 * case asks for another.
 */
#include "connector/agentstate/key_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/encoding.h"
#include "connector/agentstate/internal.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

// Exactly 32 bytes, the one length WrapKey accepts.
const std::string kDEK(32, 'd');

// Only the agent varies, so a binding for "agent-2" differs from the default one in a single
// context entry.
sdk::zarn::AgentStateKeyBinding Binding(std::string agent = "agent-1") {
  return {std::string(sdk::zarn::kAgentStateKeyPurpose), sdk::zarn::kSealedAgentStateEnvelopeVersion,
          "local-key", std::move(agent)};
}

// A provider that seals by copying and misbehaves on request.
class FakeProvider final : public KeyProvider {
 public:
  std::string name = "local-key";
  // Runs on the finished record just before Seal returns it; when unset, the record goes out as
  // sealed.
  std::function<void(SealedPrivateKey&)> tamper_seal;
  // Length of the key that Unseal hands back, whatever length was sealed.
  size_t unseal_size = 32;
  // Mutable, like the deadline below, because the provider interface's Seal and Unseal are const.
  mutable int unseals = 0;
  // Set by Seal only; it stays empty if the context that reached the provider had no deadline.
  mutable std::optional<base::SteadyTime> deadline;

  std::string Name() const override { return name; }
  base::Result<SealedPrivateKey> Seal(const base::Context& ctx, base::ByteSpan plaintext,
                                      const ContextMap& context) const override {
    deadline = ctx.Deadline();
    SealedPrivateKey r = sealedCiphertextRecord(name, "fake:v1", plaintext, context);
    if (tamper_seal) tamper_seal(r);
    return r;
  }
  base::Result<base::SecretBytes> Unseal(const base::Context&,
                                         const SealedPrivateKey& record) const override {
    ++unseals;
    auto bytes = sealedCiphertextBytes(record);
    if (!bytes) return std::unexpected(bytes.error());
    // With 31 the last byte is cut, with 33 one 'x' is appended, and with 32 the key comes back
    // unchanged.
    bytes->resize(unseal_size, 'x');
    return base::SecretBytes(*bytes);
  }
};

TEST(KeyWrapper, BindsTheRecordToTheEnvelope) {
  auto provider = std::make_shared<FakeProvider>();
  sdkStateKeyWrapper wrapper(provider);
  auto ctx = base::Background();
  auto wrapped = wrapper.WrapKey(ctx, base::BytesOf(kDEK), Binding());
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  EXPECT_EQ(wrapped->Version, 1);
  EXPECT_TRUE(wrapped->Metadata.text.empty());
  // The background context has no deadline of its own, so one seen here was added by WrapKey.
  EXPECT_TRUE(provider->deadline.has_value());  // the provider runs under a bounded context

  auto record = DecodeSealedPrivateKey(
      std::string(wrapped->Ciphertext.begin(), wrapped->Ciphertext.end()));
  ASSERT_TRUE(record);
  // The whole map is compared, so an added or renamed entry fails here before it can make stored
  // keys unreadable. The purpose is the module's prefix followed by the binding's own purpose.
  EXPECT_EQ(record->EncryptionContext,
            (ContextMap{{"agent_id", "agent-1"},
                        {"envelope_version", "1"},
                        {"provider_id", "local-key"},
                        {"purpose", "zarn-sdk-agentstate-dek/zarn-agent-state-v1"}}));

  auto key = wrapper.UnwrapKey(ctx, *wrapped, Binding());
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(std::string(key->span().begin(), key->span().end()), kDEK);

  // White space after the record is fine.
  sdk::zarn::WrappedAgentStateKey spaced = *wrapped;
  // The added bytes stand outside the JSON value, unlike the "second value" case of the next test,
  // which must be refused.
  spaced.Ciphertext.insert(spaced.Ciphertext.end(), {' ', '\n'});
  EXPECT_TRUE(wrapper.UnwrapKey(ctx, spaced, Binding()));
}

// Starts from one good wrapped key and spoils a single property per case. Each case must give the
// same error kind, and the provider's unseal counter must still be zero at the end.
TEST(KeyWrapper, RefusesRecordsOutsideTheBindingBeforeTheProviderSeesThem) {
  auto provider = std::make_shared<FakeProvider>();
  sdkStateKeyWrapper wrapper(provider);
  auto ctx = base::Background();
  auto good = wrapper.WrapKey(ctx, base::BytesOf(kDEK), Binding());
  ASSERT_TRUE(good);
  auto record = *DecodeSealedPrivateKey(std::string(good->Ciphertext.begin(), good->Ciphertext.end()));
  // Encodes a changed record again as valid JSON, so that the refusal comes from the comparison of
  // its fields and not from the parser.
  auto stored = [](const SealedPrivateKey& r) {
    std::string json = *EncodeSealedPrivateKey(r);
    return std::vector<uint8_t>(json.begin(), json.end());
  };

  struct Case {
    std::string name;
    std::function<void(sdk::zarn::WrappedAgentStateKey&)> change;
  };
  const std::vector<Case> cases = {
      {"wrapped version 2", [](auto& w) { w.Version = 2; }},
      {"metadata", [](auto& w) { w.Metadata.text = "{}"; }},
      {"not JSON", [](auto& w) { w.Ciphertext = {'x'}; }},
      {"undeclared member",
       [](auto& w) {
         // Removes the record's closing brace; the appended text brings its own, so the result is
         // well-formed JSON with one unknown member.
         w.Ciphertext.pop_back();
         std::string extra = R"(,"note":"x"})";
         w.Ciphertext.insert(w.Ciphertext.end(), extra.begin(), extra.end());
       }},
      {"second value",
       [](auto& w) { w.Ciphertext.insert(w.Ciphertext.end(), {'{', '}'}); }},
      {"record version 2",
       [&](auto& w) {
         SealedPrivateKey r = record;
         r.Version = 2;
         w.Ciphertext = stored(r);
       }},
      {"other provider",
       [&](auto& w) {
         SealedPrivateKey r = record;
         r.Provider = "aws-kms";
         w.Ciphertext = stored(r);
       }},
      {"extra context entry",
       [&](auto& w) {
         SealedPrivateKey r = record;
         // The expected entries are all still present, so this case passes only if the contexts
         // are compared for equality and not for inclusion.
         r.EncryptionContext["x"] = "y";
         w.Ciphertext = stored(r);
       }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    sdk::zarn::WrappedAgentStateKey w = *good;
    c.change(w);
    auto key = wrapper.UnwrapKey(ctx, w, Binding());
    ASSERT_FALSE(key) << c.name;
    // The kind itself, without detail.
    EXPECT_EQ(key.error().AsKind(), &sdk::zarn::ErrInvalidWrappedAgentStateKey) << c.name;
  }
  // Another agent's binding.
  EXPECT_FALSE(wrapper.UnwrapKey(ctx, *good, Binding("agent-2")));
  // Covers every refusal above, the other agent's included; wrapping the good key called Seal only
  // and does not count.
  EXPECT_EQ(provider->unseals, 0);
}

TEST(KeyWrapper, ProviderMisbehaviour) {
  auto provider = std::make_shared<FakeProvider>();
  sdkStateKeyWrapper wrapper(provider);
  auto ctx = base::Background();

  // Each change makes the sealed record disagree with the request in one way: an additional entry,
  // a different value, or another provider's name.
  const std::vector<std::function<void(SealedPrivateKey&)>> outside = {
      [](SealedPrivateKey& r) { r.EncryptionContext["extra"] = "1"; },
      [](SealedPrivateKey& r) { r.EncryptionContext["agent_id"] = "someone-else"; },
      [](SealedPrivateKey& r) { r.Provider = "tpm"; },
  };
  for (const auto& tamper : outside) {
    provider->tamper_seal = tamper;
    EXPECT_EQ(wrapper.WrapKey(ctx, base::BytesOf(kDEK), Binding()).error().Message(),
              "state key provider returned a record outside the requested binding");
  }
  // The tampering must be off before the wrap below, whose record the unseal cases need intact.
  provider->tamper_seal = nullptr;
  EXPECT_EQ(wrapper.WrapKey(ctx, base::BytesOf(std::string(31, 'd')), Binding()).error().Message(),
            "state DEK must be 32 bytes");

  auto wrapped = wrapper.WrapKey(ctx, base::BytesOf(kDEK), Binding());
  ASSERT_TRUE(wrapped);
  // One byte either side of 32, so that both a short and a long key are refused.
  for (size_t n : {31u, 33u}) {
    provider->unseal_size = n;
    EXPECT_EQ(wrapper.UnwrapKey(ctx, *wrapped, Binding()).error().Message(),
              "state key provider returned " + std::to_string(n) + " bytes, want 32");
  }

  // A wrapper without a provider can be built; each call then returns an error. The good record
  // from above shows that unwrapping stops at the provider and not at the record.
  sdkStateKeyWrapper nil(nullptr);
  EXPECT_EQ(nil.WrapKey(ctx, base::BytesOf(kDEK), Binding()).error().Message(),
            "state key provider is nil");
  EXPECT_EQ(nil.UnwrapKey(ctx, *wrapped, Binding()).error().Message(), "state key provider is nil");
}

TEST(KeyWrapper, OverTheLocalKey) {
  auto local = newLocalKeyProviderOwned(base::SecretBytes(base::BytesOf(std::string(32, 'k'))));
  ASSERT_TRUE(local);
  sdkStateKeyWrapper wrapper(*local);
  auto ctx = base::Background();
  auto wrapped = wrapper.WrapKey(ctx, base::BytesOf(kDEK), Binding());
  ASSERT_TRUE(wrapped);
  auto key = wrapper.UnwrapKey(ctx, *wrapped, Binding());
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(std::string(key->span().begin(), key->span().end()), kDEK);

  // One changed byte of the sealed blob fails authentication.
  auto record = *DecodeSealedPrivateKey(
      std::string(wrapped->Ciphertext.begin(), wrapped->Ciphertext.end()));
  auto blob = *sealedCiphertextBytes(record);
  // Flips the lowest bit of one byte. The record is then encoded again with its context and
  // provider name untouched, so it passes the wrapper's checks and the failure comes from the
  // provider.
  blob[20] ^= 1;
  record.CiphertextBase64 = base::EncodeBase64(blob);
  std::string json = *EncodeSealedPrivateKey(record);
  wrapped->Ciphertext.assign(json.begin(), json.end());
  EXPECT_THAT(wrapper.UnwrapKey(ctx, *wrapped, Binding()).error().Message(),
              ::testing::StartsWith("local-key AES-GCM authentication failed: "));
}

// The SDK's sealed store over this wrapper and the local key: what it saves it loads again, and
// an envelope whose sealed record was touched does not open.
TEST(KeyWrapper, SealedStoreEndToEnd) {
  testsupport::TempDir tmp("zarn-sealed-local");
  const std::string file = tmp.Join("state/agent_state.sealed.json");
  auto provider = newLocalKeyProviderOwned(base::SecretBytes(base::BytesOf(std::string(32, 'k'))));
  ASSERT_TRUE(provider);
  auto wrapper = std::make_shared<sdkStateKeyWrapper>(*provider);
  auto ctx = base::Background();

  sdk::zarn::AgentState state = sdk::zarn::fixture::Completed();
  {
    // The inner scope ends the first store before the file is opened again, so the state that is
    // loaded has to come from the file.
    auto store = sdk::zarn::NewSealedFileAgentState(file, "local-key", wrapper);
    ASSERT_TRUE(store) << store.error().Message();
    base::Error saved = (*store)->SaveAgentState(ctx, state);
    ASSERT_FALSE(saved) << saved.Message();
    EXPECT_FALSE((*store)->Close());
  }
  auto store = sdk::zarn::NewSealedFileAgentState(
      file, "local-key", wrapper, {sdk::zarn::WithExpectedSealedAgentID(state.AgentID)});
  ASSERT_TRUE(store) << store.error().Message();
  auto loaded = (*store)->LoadAgentState(ctx);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The states are compared through their JSON form.
  EXPECT_EQ(*loaded->MarshalJSON(), *state.MarshalJSON());
  EXPECT_FALSE((*store)->Close());

  // Another local key cannot open it.
  auto other = newLocalKeyProviderOwned(base::SecretBytes(base::BytesOf(std::string(32, 'o'))));
  auto stranger = sdk::zarn::NewSealedFileAgentState(
      file, "local-key", std::make_shared<sdkStateKeyWrapper>(*other));
  // Opening succeeds even with the wrong key; the failure appears only when the state is loaded.
  ASSERT_TRUE(stranger);
  EXPECT_FALSE((*stranger)->LoadAgentState(ctx));
  EXPECT_FALSE((*stranger)->Close());

  // One byte of the sealed record's ciphertext changed inside the envelope.
  std::string envelope = *base::fs::ReadFileAt(base::fs::kCwd, file, 1 << 22);
  // Two layers of Base64 lie between the file and the sealed bytes: the envelope holds the
  // record's JSON encoded, and that JSON holds the blob encoded. The envelope has a space after
  // the colon and the record has none, hence the two different search texts.
  auto wrapped_at = envelope.find("\"ciphertext\": \"");
  ASSERT_NE(wrapped_at, std::string::npos) << envelope;
  size_t b64 = wrapped_at + std::string_view("\"ciphertext\": \"").size();
  std::string b64_text = envelope.substr(b64, envelope.find('"', b64) - b64);
  std::string record = *base::DecodeBase64String(b64_text);
  auto blob_at = record.find("\"ciphertext_b64\":\"") + std::string_view("\"ciphertext_b64\":\"").size();
  // Changes the fifth Base64 character, which holds the top six bits of the blob's fourth byte.
  // 'A' becomes 'B' and any other character becomes 'A', so the text always changes yet stays
  // valid Base64 of the same length.
  record[blob_at + 4] = record[blob_at + 4] == 'A' ? 'B' : 'A';
  envelope.replace(b64, b64_text.size(), base::EncodeBase64(record));
  tmp.WriteFile("state/agent_state.sealed.json", envelope, 0600);
  auto reopened = sdk::zarn::NewSealedFileAgentState(file, "local-key", wrapper);
  ASSERT_TRUE(reopened);
  auto refused = (*reopened)->LoadAgentState(ctx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("local-key AES-GCM authentication failed"));
  EXPECT_FALSE((*reopened)->Close());
}

}  // namespace
}  // namespace connector::agentstate
