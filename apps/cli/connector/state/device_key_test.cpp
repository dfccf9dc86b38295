// The device key reader: each reason it gives in place of a key, and the key itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "apps/cli/connector/state/inputs.h"
#include "apps/cli/connector/state/supervision.h"
#include "base/context.h"
#include "base/encoding.h"
#include "connector/agentstate/agentstate.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

// Writes agent states into temporary directories and checks what ReadDeviceStaticPrivateKey makes
// of them. The fixture builds one valid registered state around a fresh key and replaces the key
// provider resolver with a fixed answer, so that a test chooses the store without depending on the
// directory's contents. One test compares the returned key with the original bytes; the other runs
// a table of broken variants and expects a reason and an empty key from each.
void writeAt(const std::string& dir, const std::string& name, const std::string& data, mode_t mode) {
  std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(chmod((dir + "/" + name).c_str(), mode), 0);
}

class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = base::X25519NewPrivateKey();
    ASSERT_TRUE(key.has_value());
    key_ = std::move(*key);
    state_.AgentID = "ag-1";
    state_.PrivateKeyB64 = base::EncodeBase64(key_.span());
    state_.PublicKeyB64 = base::EncodeBase64(*base::X25519PublicKey(key_));
    state_.RegisteredAt = sdk::zarn::Timestamp::FromTime(base::Time::FromUnix(1765000000, 0));
    state_.SchemaVersion = 8;
    useProvider("file");
  }
  // Puts a resolver that asks ResolveKeyProvider back in place of the fixed answer.
  // KeyOfARegisteredDevice also calls this halfway through, so it has to stay harmless when run
  // twice.
  void TearDown() override {
    SetStoreOpeners({.resolve_key_provider = [](const std::string& dir) {
      return connector::agentstate::ResolveKeyProvider(dir);
    }});
  }

  void useProvider(base::Result<std::string> provider) {
    // The answer is captured by value because the resolver is called after this method has
    // returned; it may be an error as well as a name.
    SetStoreOpeners({.resolve_key_provider = [provider](const std::string&) { return provider; }});
  }
  std::string writeState(const sdk::zarn::AgentState& state) {
    // The counter gives each state its own directory, state-0, state-1 and so on, so the variants
    // of one test do not overwrite each other.
    std::string dir = tmp_.Join("state-" + std::to_string(n_++));
    EXPECT_FALSE(EnsureDirMode(dir));
    auto json = state.MarshalJSON();
    EXPECT_TRUE(json.has_value());
    writeAt(dir, "agent_state.json", *json, 0600);
    return dir;
  }
  DeviceStaticKey read(const std::string& dir, const base::env::Env& env = base::env::MapEnv{},
                       std::string_view supervision = "native") {
    return ReadDeviceStaticPrivateKey(base::Background(), dir, supervision, env);
  }

  testsupport::TempDir tmp_{"device-key"};
  base::SecretBytes key_;
  sdk::zarn::AgentState state_;
  int n_ = 0;
};

TEST_F(DeviceKeyTest, KeyOfARegisteredDevice) {
  std::string dir = writeState(state_);
  // With no agent ID in the environment any state is accepted; with one, the spaces around it must
  // not spoil the match with ag-1.
  for (const base::env::MapEnv& env : {base::env::MapEnv{}, base::env::MapEnv{{"ZARN_CONNECTOR_AGENT_ID", " ag-1 "}}}) {
    DeviceStaticKey got = read(" " + dir + " ", env);
    EXPECT_EQ(got.Reason, "");
    ASSERT_EQ(got.Key.size(), 32u);
    EXPECT_TRUE(std::equal(got.Key.span().begin(), got.Key.span().end(), key_.span().begin()));
  }
  // Through the real resolution, which finds the plaintext envelope.
  TearDown();
  EXPECT_EQ(read(dir).Reason, "");
}

TEST_F(DeviceKeyTest, Reasons) {
  auto with = [&](auto change) {
    // Each variant starts from a copy of the valid state, so the one change made to it is what
    // causes the reason.
    sdk::zarn::AgentState s = state_;
    change(s);
    return writeState(s);
  };
  std::string good = writeState(state_);
  std::string padding = with([](sdk::zarn::AgentState& s) {
    // The last Base64 character of a 32-byte key carries two spare bits: set one.
    std::string& b64 = s.PrivateKeyB64;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The first 42 characters carry 252 of the 256 bits, so the character at index 42 holds the
    // last four and two zero bits below them. Setting the lowest turns A (0) into B (1), for
    // example. The 32 key bytes are unchanged and would still match the public key, so the refusal
    // has to come from the decoding.
    b64[42] = alphabet[alphabet.find(b64[42]) | 1];
  });
  std::string other_public = with([&](sdk::zarn::AgentState& s) {
    s.PublicKeyB64 = base::EncodeBase64(*base::X25519PublicKey(*base::X25519NewPrivateKey()));
  });
  // 32 zero bytes pass the length check and reach the all-zero check, while the 31 bytes of the
  // next variant stop at the length.
  std::string zero_key = with([](sdk::zarn::AgentState& s) { s.PrivateKeyB64 = base::EncodeBase64(std::string(32, '\0')); });
  std::string short_key = with([](sdk::zarn::AgentState& s) { s.PrivateKeyB64 = base::EncodeBase64(std::string(31, 'k')); });
  std::string unregistered = with([](sdk::zarn::AgentState& s) { s.RegisteredAt.reset(); });
  std::string empty_dir = tmp_.Join("empty");
  ASSERT_FALSE(EnsureDirMode(empty_dir));
  std::string damaged = tmp_.Join("damaged");
  ASSERT_FALSE(EnsureDirMode(damaged));
  writeAt(damaged, "agent_state.json", "{", 0600);

  // External supervision recorded in a fresh directory that then gets a sealed envelope.
  std::string external = tmp_.Join("external");
  ASSERT_FALSE(EstablishExternalRuntimeMode(base::Background(), external, base::RealClock()));
  writeAt(external, "agent_state.sealed.json", "{}", 0600);
  const base::env::MapEnv kms{{"OMBRIX_KEY_PROVIDER", "aws-kms"}};

  // The provider column is what the replaced resolver answers, and env is what the reader sees as
  // its environment. The kms row with native supervision expects supervision rather than
  // key_storage, which pins the supervision check ahead of the choice of store.
  const struct {
    std::string name;
    std::string dir;
    base::Result<std::string> provider;
    base::env::MapEnv env;
    std::string supervision;
    std::string want;
  } cases[] = {
      {"no directory", "  ", "file", {}, "native", "no_state"},
      {"no envelope", empty_dir, "file", {}, "native", "no_state"},
      {"missing directory", tmp_.Join("absent"), "file", {}, "native", "no_state"},
      {"supervision differs", external, "file", {}, "native", "supervision"},
      {"supervision not understood", good, "file", {}, "Native", "supervision"},
      {"sealed by a cloud key service", external, "aws-kms", kms, "external", "key_storage"},
      {"cloud key service refused for native", good, "file", kms, "native", "supervision"},
      {"provider unresolved", good, std::unexpected(base::NewError("both envelopes")), {}, "native", "key_storage"},
      {"provider not servable", good, "gcp-kms", {}, "native", "key_storage"},
      {"damaged state", damaged, "file", {}, "native", "unreadable"},
      {"sealed state unreadable", external, "tpm", {}, "external", "unreadable"},
      {"not registered", unregistered, "file", {}, "native", "not_registered"},
      {"other agent", good, "file", {{"ZARN_CONNECTOR_AGENT_ID", "ag-2"}}, "native", "agent_id"},
      {"padding bits", padding, "file", {}, "native", "invalid_key"},
      {"public key of another", other_public, "file", {}, "native", "invalid_key"},
      {"zero key", zero_key, "file", {}, "native", "invalid_key"},
      {"short key", short_key, "file", {}, "native", "invalid_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useProvider(c.provider);
    DeviceStaticKey got = read(c.dir, c.env, c.supervision);
    EXPECT_EQ(got.Reason, c.want);
    // A reason must never come with key bytes.
    EXPECT_TRUE(got.Key.empty());
  }
  // Nothing was created on the way.
  struct stat st {};
  EXPECT_NE(stat(tmp_.Join("absent").c_str(), &st), 0);
}

}  // namespace
}  // namespace cli::local::state
