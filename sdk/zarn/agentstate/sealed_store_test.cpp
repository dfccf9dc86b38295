/*
 * Tests the sealed store end to end against a fake key wrapper whose switches make it misbehave in
 * one chosen way. The tests save a fixture state, edit the envelope text on disk or in memory, and
 * compare the exact error message, which shows which check refused. The wrapper's call counters
 * show whether a refusal came before or after the wrapper was used. The last test interrupts a
 * save at successive points and requires the old or the new state to load afterwards.
 */
#include "sdk/zarn/agentstate/sealed_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace sdk::zarn {
namespace {

// Success becomes an empty string, so a call that wrongly succeeds shows up as a text mismatch.
std::string Text(const base::Error& err) { return err ? err.Message() : ""; }
std::string Corrupt(std::string_view s) {
  return "zarn: agent state is present but unreadable or corrupt: sealed agent state " +
         std::string(s);
}

// Only a view, so the string must outlive the use. A temporary passed inside a call, as in
// Bytes(ad(b)), lives until the whole expression ends.
base::ByteSpan Bytes(std::string_view s) {
  return base::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// AES-256-GCM under a fixed test key, with the binding's four fields as associated data; every
// misbehaviour the store must catch has a switch.
class fakeWrapper : public AgentStateKeyWrapper {
 public:
  int wraps = 0;
  int unwraps = 0;
  int64_t version = 1;
  // Unset keeps the real ciphertext. Zero is a real setting and gives an empty one.
  std::optional<size_t> ciphertextSize;  // replaces the wrapped ciphertext
  // Contains <, & and >, which some JSON writers escape, so the round trip also covers metadata
  // with such characters.
  std::string metadata = R"({"provider":"test","note":"<a&b>"})";
  bool unwrap31 = false;
  bool unwrapOtherKey = false;
  bool unwrapInvalid = false;
  bool unwrapFails = false;
  bool ignoreBinding = false;  // unwraps anything to the last key it wrapped
  // Keeps the key buffer it was given and scribbles over it after wrapping: the store must have
  // passed a copy of its data key.
  bool scribble = false;

  base::Result<WrappedAgentStateKey> WrapKey(const base::Context&, base::ByteSpan key,
                                             const AgentStateKeyBinding& b) override {
    ++wraps;
    // Taken before the scribbling below, so ignoreBinding later returns the true key.
    lastKey.assign(key.begin(), key.end());
    std::vector<uint8_t> nonce(12, 0x42);
    // The result is 48 bytes, a 32-byte key and a 16-byte tag. With the nonce in front the wrapped
    // record is 60 bytes, and UnwrapKey splits it again at 12.
    auto sealed = base::Aes256GcmSeal(testKey(), nonce, key, Bytes(ad(b)));
    // Writes through the const view into the caller's buffer, after the key has been sealed. Had
    // the store passed its own data key, the unwrapped key would no longer match it and the save
    // would fail.
    if (scribble) std::fill_n(const_cast<uint8_t*>(key.data()), key.size(), 0xff);
    if (!sealed) return std::unexpected(sealed.error());
    WrappedAgentStateKey w;
    w.Version = version;
    w.Ciphertext = nonce;
    w.Ciphertext.insert(w.Ciphertext.end(), sealed->begin(), sealed->end());
    if (ciphertextSize) w.Ciphertext.assign(*ciphertextSize, 1);
    w.Metadata.text = metadata;
    return w;
  }

  base::Result<base::SecretBytes> UnwrapKey(const base::Context&, const WrappedAgentStateKey& w,
                                            const AgentStateKeyBinding& b) override {
    // Counted before any switch is looked at, so refused calls count too and an unchanged counter
    // means the wrapper was never reached.
    ++unwraps;
    // The two failing switches differ in kind. This one carries the sentinel that a load reports
    // as corruption; unwrapFails gives a plain error, which must stay a wrapper failure.
    if (unwrapInvalid)
      return std::unexpected(base::Errorf("%w: bad", ErrInvalidWrappedAgentStateKey));
    if (unwrapFails) return std::unexpected(base::NewError("provider busy"));
    if (unwrap31) return base::SecretBytes(31);
    // The right length, so only the comparison with the data key can catch it, whereas the 31-byte
    // key fails on its size.
    if (unwrapOtherKey) return base::SecretBytes(32);
    if (ignoreBinding) return base::SecretBytes(lastKey);
    // Guards the split below, as begin() + 12 would run past the end of a shorter record.
    if (w.Ciphertext.size() < 12)
      return std::unexpected(base::Errorf("%w", ErrInvalidWrappedAgentStateKey));
    std::vector<uint8_t> nonce(w.Ciphertext.begin(), w.Ciphertext.begin() + 12);
    std::vector<uint8_t> body(w.Ciphertext.begin() + 12, w.Ciphertext.end());
    auto key = base::Aes256GcmOpen(testKey(), nonce, body, Bytes(ad(b)));
    if (!key) return std::unexpected(base::Errorf("%w", ErrInvalidWrappedAgentStateKey));
    base::SecretBytes out(*key);
    return out;
  }

 private:
  std::vector<uint8_t> lastKey;
  // Joins the four binding fields, for example zarn-agent-state-v1|1|tpm|agent-other, so a change
  // in any of them makes the unwrap fail.
  static std::string ad(const AgentStateKeyBinding& b) {
    return b.Purpose + "|" + std::to_string(b.EnvelopeVersion) + "|" + b.ProviderID + "|" +
           b.AgentID;
  }
  static std::vector<uint8_t> testKey() { return std::vector<uint8_t>(32, 0x5a); }
};

// One temporary directory, one wrapper and the path of the envelope. The members are initialized
// in order, and file is built from tmp, so tmp has to stay first. The state directory does not
// exist until something creates it.
struct sealedTree {
  testsupport::TempDir tmp{"zarn-sealed"};
  std::string file = tmp.Join("state/agent_state.sealed.json");
  std::shared_ptr<fakeWrapper> wrapper = std::make_shared<fakeWrapper>();

  // Each call makes a new store on the same file and wrapper, so counters and switches carry over
  // from one store to the next.
  std::shared_ptr<SealedFileAgentStateStore> Open(
      std::string provider = "tpm", std::vector<SealedFileAgentStateOptionPtr> opts = {}) {
    auto s = NewSealedFileAgentState(file, provider, wrapper, opts);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  // The 4194304-byte limit is above the store's cap of 2097152, so even the oversized test file
  // can be read back whole and compared.
  std::string Read() { return *base::fs::ReadFileAt(base::fs::kCwd, file, 1 << 22); }
  void Write(const std::string& text) { tmp.WriteFile("state/agent_state.sealed.json", text); }
  bool Exists() {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
  }
};

// Walks the good path once, then shows that a wrong provider or agent is refused before the
// wrapper is asked.
TEST(SealedStoreTest, SaveAndLoad) {
  sealedTree t;
  auto store = t.Open();
  auto missing = store->LoadAgentState(base::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "zarn: agent state not found");

  AgentState state = fixture::Completed();
  t.wrapper->scribble = true;
  // A returned error is true on failure, so ASSERT_FALSE means that the save succeeded.
  ASSERT_FALSE(store->SaveAgentState(base::Background(), state));
  EXPECT_EQ(t.wrapper->wraps, 1);
  // The single unwrap is the store checking its freshly wrapped key. The load that follows brings
  // the count to 2.
  EXPECT_EQ(t.wrapper->unwraps, 1);

  auto loaded = store->LoadAgentState(base::Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded->MarshalJSON(), *state.MarshalJSON());
  EXPECT_EQ(t.wrapper->unwraps, 2);

  std::string text = t.Read();
  EXPECT_TRUE(
      base::HasPrefix(text, "{\n  \"version\": 1,\n  \"purpose\": \"zarn-agent-state-v1\",\n"));
  // The file ends at the closing brace, with no final newline.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(kAgentStateKeyPurpose.size(), 19u);

  // The reader sees the same record; another provider's reader refuses without calling the
  // wrapper.
  auto reader = OpenSealedFileAgentStateReadOnly(t.file, "tpm", t.wrapper);
  ASSERT_TRUE(reader);
  EXPECT_TRUE((*reader)->LoadAgentState(base::Background()));
  int before = t.wrapper->unwraps;
  auto other = OpenSealedFileAgentStateReadOnly(t.file, "aws-kms", t.wrapper);
  ASSERT_TRUE(other);
  auto refused = (*other)->LoadAgentState(base::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), Corrupt("provider id does not match configured wrapper"));
  // The unchanged count proves that the provider was compared before any unwrap.
  EXPECT_EQ(t.wrapper->unwraps, before);
  // A store that expects another agent refuses the envelope, also without the wrapper.
  auto expecting = t.Open("tpm", {WithExpectedSealedAgentID("agent-other")});
  auto foreign = expecting->LoadAgentState(base::Background());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), Corrupt("agent id does not match configured expectation"));
  EXPECT_EQ(t.wrapper->unwraps, before);
}

// Arms one fault per case and expects the save to name it and leave no state file.
TEST(SealedStoreTest, WrapperMisbehaviourOnSave) {
  const std::string wrapperFailed = "zarn: agent state key wrapper failed: ";
  // Sizes sit one past the limit. The metadata case is 16383 letters plus two quotes, 16385 bytes
  // of valid JSON, so it fails on size and not on syntax.
  struct Case {
    std::string name;
    std::function<void(fakeWrapper&)> arm;
    std::string want;
  } cases[] = {
      {"version 0", [](fakeWrapper& w) { w.version = 0; },
       wrapperFailed + "wrapper returned invalid wrapped key: wrapper version must be positive"},
      {"empty ciphertext", [](fakeWrapper& w) { w.ciphertextSize = 0; },
       wrapperFailed + "wrapper returned invalid wrapped key: wrapped key length is invalid"},
      {"ciphertext of 65537", [](fakeWrapper& w) { w.ciphertextSize = 65537; },
       wrapperFailed + "wrapper returned invalid wrapped key: wrapped key length is invalid"},
      {"metadata of 16385",
       [](fakeWrapper& w) { w.metadata = "\"" + std::string(16383, 'm') + "\""; },
       wrapperFailed + "wrapper returned invalid wrapped key: wrapped key metadata is too large"},
      {"metadata not JSON", [](fakeWrapper& w) { w.metadata = "{"; },
       wrapperFailed +
           "wrapper returned invalid wrapped key: wrapped key metadata is not valid JSON"},
      {"unwrap 31 bytes", [](fakeWrapper& w) { w.unwrap31 = true; },
       wrapperFailed + "wrapped-key verification did not reproduce the 32-byte DEK"},
      {"unwrap another key", [](fakeWrapper& w) { w.unwrapOtherKey = true; },
       wrapperFailed + "wrapped-key verification did not reproduce the 32-byte DEK"},
      {"unwrap refuses", [](fakeWrapper& w) { w.unwrapInvalid = true; },
       wrapperFailed +
           "verify wrapped agent state DEK: zarn: invalid wrapped agent state key: bad"},
  };
  for (const auto& c : cases) {
    // A new tree per case keeps a switch armed for one case from affecting the next, and makes the
    // check for a missing file meaningful.
    sealedTree t;
    c.arm(*t.wrapper);
    auto store = t.Open();
    EXPECT_EQ(Text(store->SaveAgentState(base::Background(), fixture::Completed())), c.want)
        << c.name;
    EXPECT_FALSE(t.Exists()) << c.name;
  }
}

// Covers states refused before the wrapper is called, and a random source that fails.
TEST(SealedStoreTest, SaveRefusals) {
  sealedTree t;
  auto store = t.Open("tpm", {WithExpectedSealedAgentID(fixture::kAgentID)});
  AgentState other = fixture::Completed();
  other.AgentID = "agent-other";
  EXPECT_EQ(Text(store->SaveAgentState(base::Background(), other)),
            "zarn: invalid bootstrap config: agent id does not match configured sealed-state "
            "expectation");
  AgentState longID = fixture::Identity();
  // 257 bytes is one over the limit. The store also expects a different agent, yet the message is
  // about the form of the id, because that is checked first.
  longID.AgentID = std::string(257, 'a');
  EXPECT_EQ(Text(store->SaveAgentState(base::Background(), longID)),
            "zarn: invalid bootstrap config: agent id must be non-empty, valid UTF-8, canonical "
            "(no surrounding whitespace or control characters), and at most 256 bytes");
  AgentState huge = fixture::Completed();
  // This one field already fills the whole 1048576-byte limit, so the JSON around it pushes the
  // state over.
  huge.EnrollmentCredentialKind = std::string(kMaxAgentStateBytes, 'k');
  EXPECT_EQ(Text(store->SaveAgentState(base::Background(), huge)),
            "zarn: invalid bootstrap config: encoded agent state exceeds 1048576 bytes");
  EXPECT_FALSE(t.Exists());
  // All three states were turned away before a data key was wrapped.
  EXPECT_EQ(t.wrapper->wraps, 0);

  // The data key is the first thing drawn in a save, so the error names the key and not the nonce.
  auto failing = newSealedFileAgentStateWithRandom(
      t.file, "tpm", t.wrapper, {},
      [](std::span<uint8_t>) { return base::NewError("no entropy"); });
  ASSERT_TRUE(failing);
  EXPECT_EQ(Text((*failing)->SaveAgentState(base::Background(), fixture::Completed())),
            "zarn: generate agent state DEK: no entropy");
}

TEST(SealedStoreTest, OpenRefusals) {
  sealedTree t;
  const std::string providerRule =
      "zarn: invalid bootstrap config: provider id must be 1-64 lowercase characters matching "
      "^[a-z][a-z0-9]*([.-][a-z0-9]+)*$";
  EXPECT_EQ(Text(NewSealedFileAgentState(t.file, "tpm", nullptr).error()),
            "zarn: invalid bootstrap config: agent state key wrapper must not be nil");
  EXPECT_EQ(Text(NewSealedFileAgentState(t.file, "tpm", t.wrapper, {nullptr}).error()),
            "zarn: invalid bootstrap config: nil SealedFileAgentStateOption");
  EXPECT_EQ(
      Text(NewSealedFileAgentState(t.file, "tpm", t.wrapper, {WithExpectedSealedAgentID(" a")})
               .error()),
      "zarn: invalid bootstrap config: expected sealed agent id: agent id must be non-empty, "
      "valid UTF-8, canonical (no surrounding whitespace or control characters), and at most "
      "256 bytes");
  EXPECT_EQ(Text(NewSealedFileAgentState("  ", "tpm", t.wrapper).error()),
            "zarn: invalid bootstrap config: sealed agent state path must not be empty");
  // The state directory is still absent after every refusal above, so the checks ran before the
  // path was opened for creation.
  EXPECT_FALSE(::access(t.tmp.Join("state").c_str(), F_OK) == 0);  // nothing made yet
  // Each refused id breaks a different part of the rule: 65 characters, a capital, a leading
  // digit, a doubled separator, a trailing one, nothing at all, a leading blank.
  struct Case {
    std::string provider;
    bool ok;
  } cases[] = {
      {"aws-kms", true},
      {"gcp-confidential-space", true},
      {"local-key", true},
      {"a.b-c1", true},
      {std::string(65, 'a'), false},
      {"Tpm", false},
      {"1tpm", false},
      {"a..b", false},
      {"a-", false},
      {"", false},
      {" tpm", false},
  };
  for (const auto& c : cases) {
    auto got = NewSealedFileAgentState(t.file, c.provider, t.wrapper);
    EXPECT_EQ(got.has_value(), c.ok) << c.provider;
    if (!got) {
      EXPECT_EQ(got.error().Message(), providerRule) << c.provider;
    }
  }
}

// Replaces the first occurrence of from in s.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  // Without this, a change in the envelope's layout would let a case run on unaltered text without
  // anyone noticing.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The base64 of n bytes, so the decoded field has exactly n bytes and only its length is wrong.
std::string B64(size_t n) { return base::EncodeBase64(std::string(n, 'c')); }

// Edits a good envelope in one place per case and expects a refusal before the wrapper is used.
TEST(SealedStoreTest, EnvelopeRefusals) {
  sealedTree t;
  auto store = t.Open();
  ASSERT_FALSE(store->SaveAgentState(base::Background(), fixture::Completed()));
  const std::string good = t.Read();
  auto env = decodeSealedAgentStateEnvelope(good);
  ASSERT_TRUE(env);
  const std::string nonce = base::EncodeBase64(env->Nonce);
  const std::string ct = base::EncodeBase64(env->Ciphertext);
  std::string deep = "1";
  // Puts 33 arrays around the 1. The member is undeclared as well, but the nesting check runs
  // before the strict decode, so the nesting message is the one expected.
  for (int i = 0; i < 33; ++i) deep = "[" + deep + "]";

  // The lengths lie just outside the limits: 11 and 13 around a 12-byte nonce, 15 below the bare
  // tag, and 1048593 above 1048576 + 16. The 2097153-byte file is padded with blanks, which keep
  // the JSON valid, so only the size cap can refuse it.
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"version 2",
       Replace(good, "\"version\": 1,\n  \"purpose\"", "\"version\": 2,\n  \"purpose\""),
       Corrupt("unsupported envelope purpose or version")},
      {"purpose off by one byte", Replace(good, "zarn-agent-state-v1", "zarn-agent-state-v2"),
       Corrupt("unsupported envelope purpose or version")},
      {"agent id with a trailing blank",
       Replace(good, fixture::kAgentID + "\"", fixture::kAgentID + " \""),
       Corrupt("invalid outer agent id")},
      {"repeated nonce", Replace(good, "\"nonce\"", "\"nonce\": \"" + nonce + "\",\n  \"nonce\""),
       Corrupt("envelope contains duplicate object fields")},
      {"value at depth 33", Replace(good, "\"nonce\"", "\"x\": " + deep + ",\n  \"nonce\""),
       Corrupt("JSON nesting exceeds limit")},
      {"undeclared member", Replace(good, "\"nonce\"", "\"x\": 1,\n  \"nonce\""),
       Corrupt("decode envelope")},
      {"malformed", good.substr(0, good.size() - 1), Corrupt("envelope contains malformed JSON")},
      {"nonce of 11", Replace(good, nonce, B64(11)), Corrupt("invalid AES-GCM nonce length")},
      {"nonce of 13", Replace(good, nonce, B64(13)), Corrupt("invalid AES-GCM nonce length")},
      {"ciphertext of 0", Replace(good, ct, ""), Corrupt("invalid ciphertext length")},
      {"ciphertext of 15", Replace(good, ct, B64(15)), Corrupt("invalid ciphertext length")},
      {"ciphertext of 1048593", Replace(good, ct, B64(1048593)),
       Corrupt("invalid ciphertext length")},
      {"another provider", Replace(good, "\"tpm\"", "\"aws-kms\""),
       Corrupt("provider id does not match configured wrapper")},
      {"file of 2097153", good + std::string(2097153 - good.size(), ' '),
       "zarn: agent state is present but unreadable or corrupt: sealed agent state exceeds "
       "2097152-byte cap"},
  };
  for (const auto& c : cases) {
    t.Write(c.text);
    int before = t.wrapper->unwraps;
    auto got = store->LoadAgentState(base::Background());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // These are all faults of form or provider, so none may cost an unwrap.
    EXPECT_EQ(t.wrapper->unwraps, before) << c.name;
    EXPECT_EQ(t.Read(), c.text) << c.name;  // a load changes nothing
  }
}

// Shows that each bound outer field is covered by the envelope's own authentication, even when the
// wrapper ignores its binding.
TEST(SealedStoreTest, AuthenticatedFields) {
  sealedTree t;
  // Spread over several lines so that the file holds spacing which the test can then remove.
  // Replace looks for this text verbatim, so it must reach the file unchanged.
  t.wrapper->metadata = "{\n    \"provider\": \"test\",\n    \"note\": \"<a&b>\"\n  }";
  auto store = t.Open();
  ASSERT_FALSE(store->SaveAgentState(base::Background(), fixture::Completed()));
  const std::string good = t.Read();
  auto env = decodeSealedAgentStateEnvelope(good);
  ASSERT_TRUE(env);
  std::vector<uint8_t> flipped = env->WrappedKey.Ciphertext;
  // Changes one bit in the record's first byte, which belongs to the fake wrapper's nonce. The
  // length and the JSON stay valid.
  flipped[0] ^= 1;

  // Re-indenting the metadata keeps the additional data: the envelope still opens.
  t.Write(Replace(good, "{\n    \"provider\": \"test\",\n    \"note\": \"<a&b>\"\n  }",
                  R"({"provider":"test","note":"<a&b>"})"));
  EXPECT_TRUE(store->LoadAgentState(base::Background()));

  // The wrapper keeps unwrapping whatever it is given; the additional data still catches every
  // change.
  t.wrapper->ignoreBinding = true;
  // The provider column follows the edit: the envelope changed to tpn is opened as tpn, or the
  // plain provider comparison would refuse it before authentication.
  struct Case {
    std::string name;
    std::string text;
    std::string provider;
  } cases[] = {
      {"agent id", Replace(good, fixture::kAgentID + "\"", "agent-0123abce\""), "tpm"},
      {"provider id", Replace(good, "\"tpm\"", "\"tpn\""), "tpn"},
      {"metadata", Replace(good, "\"test\"", "\"tesu\""), "tpm"},
      {"wrapped ciphertext",
       Replace(good, base::EncodeBase64(env->WrappedKey.Ciphertext), base::EncodeBase64(flipped)),
       "tpm"},
  };
  for (const auto& c : cases) {
    // Called directly so that the provider can vary, and with an empty expected agent id, which
    // leaves the altered id for authentication to catch.
    auto got = decodeSealedAgentState(base::Background(), c.text, c.provider, "", t.wrapper.get());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), Corrupt("envelope authentication failed")) << c.name;
  }
  // With the wrapper honest again, the same flipped bit is caught one step earlier, and the
  // message says so.
  t.wrapper->ignoreBinding = false;
  auto wrapped = decodeSealedAgentState(
      base::Background(),
      Replace(good, base::EncodeBase64(env->WrappedKey.Ciphertext), base::EncodeBase64(flipped)),
      "tpm", "", t.wrapper.get());
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Message(), Corrupt("wrapped key authentication failed"));

  t.wrapper->unwrap31 = true;
  EXPECT_EQ(Text(store->LoadAgentState(base::Background()).error()),
            "zarn: agent state key wrapper failed: unwrap returned a DEK with invalid length");
  t.wrapper->unwrap31 = false;
  t.wrapper->unwrapFails = true;
  auto busy = store->LoadAgentState(base::Background());
  ASSERT_FALSE(busy);
  // A busy provider must not look like a damaged file, or a caller might discard good state over a
  // passing fault.
  EXPECT_TRUE(base::Is(busy.error(), ErrAgentStateKeyWrapper));
  EXPECT_FALSE(base::Is(busy.error(), ErrAgentStateCorrupt));
}

// Saves a new state over an old one, interrupts the save at successive points, and checks what a
// fresh store then finds.
TEST(SealedStoreTest, CrashPointsOfASave) {
  sealedTree t;
  ASSERT_EQ(::mkdir(t.tmp.Join("state").c_str(), 0700), 0);
  // Holds the envelope of the old state. The fake wrapper's key is fixed, so this text still opens
  // each time it is put back.
  std::string oldText;
  {
    auto store = t.Open();
    ASSERT_FALSE(store->SaveAgentState(base::Background(), fixture::Identity()));
    oldText = t.Read();
  }
  const AgentState newState = fixture::Completed();
  std::shared_ptr<SealedFileAgentStateStore> store;
  auto setup = [&] {
    // The old store goes first, before its lock file is removed and the old envelope restored, so
    // that each point starts from the same directory.
    store.reset();
    ::unlink((t.file + ".lock").c_str());
    t.Write(oldText);
    store = t.Open();
  };
  testsupport::SweepCrashPoints(
      setup, [&] { (void)store->SaveAgentState(base::Background(), newState); },
      [&](size_t point, std::string_view op) {
        // Dropped before reopening, so the check sees only what is on disk and not anything the
        // interrupted store remembered.
        store.reset();
        auto fresh = t.Open();
        ASSERT_TRUE(fresh) << point << " " << op;
        auto got = fresh->LoadAgentState(base::Background());
        ASSERT_TRUE(got) << point << " " << op << ": " << got.error().Message();
        std::string text = *got->MarshalJSON();
        // Either state is acceptable, since the interruption may fall before or after the switch;
        // a mixture or an unreadable file is not.
        EXPECT_TRUE(text == *fixture::Identity().MarshalJSON() || text == *newState.MarshalJSON())
            << point << " " << op;
        // An interrupted save must not block the next one, so this save has to succeed.
        EXPECT_FALSE(fresh->SaveAgentState(base::Background(), newState)) << point << " " << op;
        // The save's setup lock removed what the killed save left.
        EXPECT_EQ(
            fixture::Names(t.tmp.Join("state")),
            (std::vector<std::string>{"agent_state.sealed.json", "agent_state.sealed.json.lock"}))
            << point << " " << op;
      });
}

}  // namespace
}  // namespace sdk::zarn
