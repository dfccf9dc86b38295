/*
 * Reduces a recovery credential to a fingerprint, compares agent states as far as credential
 * recovery needs, and saves a state while settling writes whose outcome is unclear. A save goes to
 * the store first. If the store reports an error, the state is loaded again, prepared and compared
 * field by field with the one meant to be written. Only a match turns the failure into success, so
 * the comparison decides what a caller may treat as durable.
 */
#include "sdk/zarn/agent/credential_recovery_state.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/agent_state.h"

namespace sdk::zarn {

// Nothing is hashed between label and value, so a label has to mark its own end; the recovery
// label does so with its trailing NUL. The 32-byte digest becomes 43 characters.
std::string fingerprintWithDomain(std::string_view label, std::string_view value) {
  base::Sha256Hasher h;
  h.Write(base::BytesOf(label));
  h.Write(base::BytesOf(value));
  std::array<uint8_t, base::kSha256Size> sum = h.Sum();
  return base::EncodeBase64(sum, base::Base64::kRawURL);
}

std::string credentialRecoveryFingerprint(std::string_view recoveryCredential) {
  return fingerprintWithDomain(kCredentialRecoveryFingerprintLabel, recoveryCredential);
}

// The fingerprint is recomputed and compared as text, so a padded or shortened form of the same
// digest does not match.
bool sameCredentialRecoveryCredential(std::string_view recoveryCredential, std::string_view fingerprint) {
  std::string mine = credentialRecoveryFingerprint(recoveryCredential);
  return base::ConstantTimeEqual(base::BytesOf(mine), base::BytesOf(fingerprint));
}

namespace {

bool sameRegisteredAt(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
  if (!a || !b) return !a && !b;
  return sameInstant(*a, *b);
}

// NeedsFreshGrant counts too: a reloaded candidate that differs in this flag alone is a different
// state.
bool sameCandidate(const PendingAgentCredentialRecovery& a, const PendingAgentCredentialRecovery& b) {
  return a.RecoveryGrant == b.RecoveryGrant && sameInstant(a.RecoveryGrantIssuedAt, b.RecoveryGrantIssuedAt) &&
         sameInstant(a.RecoveryGrantExpiresAt, b.RecoveryGrantExpiresAt) &&
         sameInstant(a.RecoveryAnchorGrantExpiresAt, b.RecoveryAnchorGrantExpiresAt) &&
         sameInstant(a.RecoveryExpiresAt, b.RecoveryExpiresAt) && a.DeviceAPIKey == b.DeviceAPIKey &&
         sameAgentAssignment(&a.Assignment, &b.Assignment) && a.NeedsFreshGrant == b.NeedsFreshGrant;
}

bool sameIntent(const PendingAgentCredentialRecoveryIssue& a, const PendingAgentCredentialRecoveryIssue& b) {
  return a.RequestNonce == b.RequestNonce && sameInstant(a.ReplayNotAfter, b.ReplayNotAfter) &&
         a.RecoveryCredentialFingerprintB64 == b.RecoveryCredentialFingerprintB64 && a.AgentID == b.AgentID &&
         a.AgentPublicKeyB64 == b.AgentPublicKeyB64 && a.HubHost == b.HubHost && a.HubPort == b.HubPort &&
         a.HubServerPublicKeyB64 == b.HubServerPublicKeyB64;
}

// Two absent values are equal and one absent value is a difference; same runs only when both are
// present, so it can take plain references.
template <class T, class F>
bool sameOptional(const std::optional<T>& a, const std::optional<T>& b, F same) {
  if (!a || !b) return !a && !b;
  return same(*a, *b);
}

}  // namespace

bool sameCredentialRecoveryState(const AgentState& a, const AgentState& b) {
  // A pending activation or completion on either side gives false, even for a state compared with
  // itself, so a failed save of such a state cannot be reconciled.
  if (a.PendingActivation || a.PendingCompletion || b.PendingActivation || b.PendingCompletion) return false;
  return a.AgentID == b.AgentID && a.PrivateKeyB64 == b.PrivateKeyB64 && a.PublicKeyB64 == b.PublicKeyB64 &&
         a.SchemaVersion == b.SchemaVersion && a.DeviceAPIKey == b.DeviceAPIKey &&
         a.DeviceAPIKeyID == b.DeviceAPIKeyID &&
         a.CredentialRecoveryRefreshRequired == b.CredentialRecoveryRefreshRequired &&
         sameRegisteredAt(a.RegisteredAt, b.RegisteredAt) &&
         sameAgentAssignment(a.Assignment ? &*a.Assignment : nullptr, b.Assignment ? &*b.Assignment : nullptr) &&
         sameOptional(a.PendingCredentialRecovery, b.PendingCredentialRecovery, sameCandidate) &&
         sameOptional(a.PendingCredentialRecoveryIssue, b.PendingCredentialRecoveryIssue, sameIntent);
}

base::Error saveCredentialRecoveryState(const base::Context& ctx, const nativeAgentRuntimeConfig& cfg,
                                        AgentStateStore& store, AgentState& current, const AgentState& next,
                                        const base::Kind& kind, std::string_view action) {
  base::Error err = store.SaveAgentState(ctx, next);
  if (!err) {
    current = next;
    return {};
  }
  // A zero or negative timeout would end the reload before it began, hence the fallback.
  const base::Duration wait = cfg.timeout > base::Duration() ? cfg.timeout : base::kSecond;
  // The save may have failed because ctx was cancelled; a reload under that same ctx would then
  // fail too and hide a write that had landed.
  auto [reload, cancel] = base::WithClockTimeout(base::WithoutCancel(ctx), *cfg.clock, wait);
  base::Result<AgentState> loaded = store.LoadAgentState(reload);
  cancel();
  // The loaded state is prepared before it is compared. A failed load, a failed preparation and a
  // mismatch all lead to the error below.
  if (loaded && !prepareLoadedAgentState(&*loaded, kind) && sameCredentialRecoveryState(*loaded, next)) {
    current = std::move(*loaded);
    return {};
  }
  // The cause is the error of the save; why the reload did not settle the matter is not reported.
  return base::Errorf("%w: %s: %w", kind, action, err);
}

}  // namespace sdk::zarn
