// The device key reader: the agent's static X25519 private key for the link commands, read
// without the setup lock, or a short reason why it cannot be had.
#include <algorithm>
#include <memory>

#include "apps/cli/connector/state/inputs.h"
#include "apps/cli/connector/state/internal.h"
#include "apps/cli/connector/state/supervision.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "connector/agentstate/agentstate.h"
#include "sdk/zarn/agentstate/agent_state.h"

namespace cli::local::state {
namespace {

// Runs a chain of checks that ends either in a key with an empty reason or in an empty key with
// the first reason that applied. ReadDeviceStaticPrivateKey looks for an envelope and checks
// supervision, then openDeviceStateReader picks the store to load the state from, and
// deviceKeyFromState judges that state and extracts the key. The order of the checks decides which
// reason is reported when several apply.
DeviceStaticKey noKey(NoDeviceKey reason) { return DeviceStaticKey{base::SecretBytes(), reason}; }

struct openedReader {
  std::shared_ptr<sdk::zarn::AgentStateReader> reader;
  NoDeviceKey reason;
};

// A read-only reader of the directory's envelope; nothing is created or re-moded.
openedReader openDeviceStateReader(const std::string& dir, const base::env::Env& env) {
  // The environment is judged before the directory: a selection other than file or tpm ends here,
  // whatever envelope the directory holds.
  if (selectedProviderNeedsEnvironment(env).second) return {nullptr, kNoDeviceKeyKeyStorage};
  base::Result<std::string> provider = resolveKeyProvider(dir);
  if (!provider) return {nullptr, kNoDeviceKeyKeyStorage};
  base::Result<std::shared_ptr<sdk::zarn::AgentStateReader>> reader;
  if (*provider == "tpm") {
    reader = connector::agentstate::OpenSDKStateReader(dir, ConfiguredAgentID(env));
  } else if (*provider == "file") {
    reader = sdk::zarn::OpenFileAgentStateReadOnly(dir + "/" + std::string(connector::agentstate::kPlaintextEnvelopeName));
  } else {
    return {nullptr, kNoDeviceKeyKeyStorage};
  }
  if (!reader || *reader == nullptr) return {nullptr, kNoDeviceKeyUnreadable};
  return {std::move(*reader), {}};
}

}  // namespace

DeviceStaticKey deviceKeyFromState(const sdk::zarn::AgentState& state, std::string_view agent_id) {
  if (!state.RegisteredAt || state.RegisteredAt->IsZero()) return noKey(kNoDeviceKeyNotRegistered);
  // An empty agent_id matches the state of any agent.
  if (!agent_id.empty() && agent_id != state.AgentID) return noKey(kNoDeviceKeyAgentID);

  base::Result<std::vector<uint8_t>> decoded = base::DecodeBase64(state.PrivateKeyB64, base::Base64::kStd);
  if (!decoded) return noKey(kNoDeviceKeyInvalidKey);
  base::SecretBytes key(*decoded);
  // The key has its own copy by now; without the wipe the decoded bytes would stay behind in the
  // vector's memory.
  base::Wipe(*decoded);
  if (key.size() != base::kX25519KeySize ||
      std::all_of(key.span().begin(), key.span().end(), [](uint8_t b) { return b == 0; })) {
    return noKey(kNoDeviceKeyInvalidKey);
  }
  auto pub = base::X25519PublicKey(key);
  // Ties the two stored halves together: the public key derived from the private one must encode
  // to exactly the stored text.
  if (!pub || base::EncodeBase64(*pub, base::Base64::kStd) != state.PublicKeyB64) return noKey(kNoDeviceKeyInvalidKey);
  return DeviceStaticKey{std::move(key), {}};
}

DeviceStaticKey ReadDeviceStaticPrivateKey(const base::Context& ctx, std::string_view dir_in,
                                           std::string_view supervision, const base::env::Env& env) {
  const std::string dir(base::TrimSpace(dir_in));
  if (dir.empty() || !EnvelopePresent(dir)) return noKey(kNoDeviceKeyNoState);
  if (RequireRuntimeSupervision(dir, supervision, env)) return noKey(kNoDeviceKeySupervision);

  openedReader opened = openDeviceStateReader(dir, env);
  if (opened.reader == nullptr) return noKey(opened.reason);
  base::Result<sdk::zarn::AgentState> state = opened.reader->LoadAgentState(ctx);
  // Closed before the load result is looked at, so that a failed load does not leave the reader
  // open.
  base::Error close_err = opened.reader->Close();
  if (!state) return noKey(kNoDeviceKeyUnreadable);
  if (close_err) {
    // The loaded state holds the private key in Base64, so this early return wipes it just as the
    // normal path does.
    state->wipe();
    return noKey(kNoDeviceKeyUnreadable);
  }
  DeviceStaticKey key = deviceKeyFromState(*state, ConfiguredAgentID(env));
  state->wipe();
  return key;
}

}  // namespace cli::local::state
