/*
 * Creates device credentials and decides whether a saved one may be used. The checks go from the
 * state of the record to the form of its values: a record without progress is refused first, then
 * an unfinished refresh or recovery, and last a missing or malformed credential or identifier.
 * Apart from the unfinished refresh, which has its own error type, refusals are wrapped in one
 * recovery-required error that carries the agent's ID and the cause.
 */
#include "sdk/zarn/agent/device_credential.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace {

// A null state is allowed and leaves AgentID at its default.
base::Error recoveryRequired(const AgentState* state, base::Error cause) {
  auto e = std::make_shared<NativeCredentialRecoveryRequiredError>();
  if (state != nullptr) e->AgentID = state->AgentID;
  e->Cause = std::move(cause);
  return base::Error(std::move(e));
}

}  // namespace

base::Result<std::string> generateDeviceCredential(const nativeAgentRuntimeConfig& cfg) {
  // A configured credential is returned as it stands, without a format check and without drawing
  // random bytes.
  if (!cfg.deviceCredential.empty()) return cfg.deviceCredential;
  base::SecretBytes raw(kDeviceCredentialBytes);
  if (base::Error err = cfg.random(raw.mutable_span())) {
    return std::unexpected(base::Errorf("zarn: generate device credential: %w", err));
  }
  std::string credential = std::string(kLiveKeyPrefix) + base::EncodeBase64(raw.span(), base::Base64::kRawURL);
  // Wiped before the validation, so both ways out below leave no raw copy in this buffer.
  raw.Wipe();
  // Holds the result to the same form that is later demanded of the saved credential.
  if (base::Error err = validateNativeDeviceCredential(credential, "generated device credential", ErrInvalidRegisterConfig)) {
    base::WipeString(credential);
    return std::unexpected(err);
  }
  return credential;
}

base::Error validatePersistedNativeDeviceCredential(const AgentState* state, const base::Kind& kind) {
  if (state == nullptr) return recoveryRequired(nullptr, base::Errorf("%w: native agent state is nil", kind));
  // Tested before the pending recoveries, so a record with this flag set reports the refresh even
  // if a recovery is also pending.
  if (state->CredentialRecoveryRefreshRequired) {
    auto e = std::make_shared<CredentialRecoveredAssignmentRefreshRequiredError>();
    e->AgentID = state->AgentID;
    e->Cause = base::Errorf("%w: durable post-recovery assignment refresh is incomplete", kind);
    return base::Error(std::move(e));
  }
  // A candidate and a mere issue request both block use, however well formed the stored credential
  // is.
  if (state->PendingCredentialRecovery || state->PendingCredentialRecoveryIssue) {
    return recoveryRequired(state, base::Error(ErrAgentCredentialRecoveryRequired));
  }
  return validatePersistedNativeDeviceCredentialMaterial(state, kind);
}

base::Error validatePersistedNativeDeviceCredentialMaterial(const AgentState* state, const base::Kind& kind) {
  // Tested here as well because this check can be called directly, not just through the one above.
  if (state == nullptr) return recoveryRequired(nullptr, base::Errorf("%w: native agent state is nil", kind));
  // An empty credential gets its own cause; the form check below would report it as malformed
  // instead.
  if (state->DeviceAPIKey.empty()) return recoveryRequired(state, base::Error(ErrDeviceCredentialMissing));
  if (base::Error err = validateNativeDeviceCredential(state->DeviceAPIKey, "persisted device credential", kind)) {
    return recoveryRequired(state, err);
  }
  if (base::Error err = validateAPIKeyID(state->DeviceAPIKeyID, "persisted device credential id", kind)) {
    return recoveryRequired(state, err);
  }
  return {};
}

base::Error validatePersistedCredentialForState(const AgentState* state, const base::Kind& kind) {
  // kind is used only for records with progress. A null state or one without progress is reported
  // as corrupt, whatever kind the caller passed.
  if (state != nullptr && state->hasProgress()) return validatePersistedNativeDeviceCredential(state, kind);
  return recoveryRequired(state, base::Errorf("%w: completed state is not a native UDP runtime state", ErrAgentStateCorrupt));
}

}  // namespace sdk::zarn
