// How credential recovery ties a replayed hub request to its recovery credential, and the one
// way it writes the agent state: a save that, when the store reports a failure, checks whether
// the write reached the disk after all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace sdk::zarn {

struct AgentState;
class AgentStateStore;
struct nativeAgentRuntimeConfig;

// The domain label of recovery-credential fingerprints: 50 bytes ending in NUL.
inline constexpr std::string_view kCredentialRecoveryFingerprintLabel{
    "zarnsdk/pending-credential-recovery-credential/v1\0", 50};

// Unpadded base64url of SHA-256 over a domain label and a value.
std::string fingerprintWithDomain(std::string_view label, std::string_view value);
// Unpadded base64url of SHA-256 over the label and the credential.
std::string credentialRecoveryFingerprint(std::string_view recoveryCredential);
// Whether credential has that fingerprint (compared in constant time).
bool sameCredentialRecoveryCredential(std::string_view recoveryCredential, std::string_view fingerprint);

// Whether a reloaded state is the one that was written, as far as credential recovery is
// concerned; neither may hold a pending activation or completion.
bool sameCredentialRecoveryState(const AgentState& a, const AgentState& b);

// Saves next through store. A save reported as failed is reconciled by a reload (which ignores
// the caller's cancellation and ends after the UDP time-out, 1 s when that is not positive):
// when the reloaded state equals next, the save counts as done. On success current becomes the
// saved (or reloaded) state; otherwise "KIND: ACTION: CAUSE" and current stays as it was.
base::Error saveCredentialRecoveryState(const base::Context& ctx, const nativeAgentRuntimeConfig& cfg,
                                        AgentStateStore& store, AgentState& current, const AgentState& next,
                                        const base::Kind& kind, std::string_view action);

}  // namespace sdk::zarn
