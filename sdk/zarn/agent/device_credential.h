// The device credential a registered agent generates, and the checks every opener of a completed
// registration applies to the saved one before using it.
#pragma once

#include "base/error.h"
#include "base/crypto.h"

namespace sdk::zarn {

struct AgentState;
struct nativeAgentRuntimeConfig;

// A new candidate credential: the settings' fixed one, else the live-key prefix and 32 random
// bytes from the settings' random source as unpadded base64url.
base::Result<std::string> generateDeviceCredential(const nativeAgentRuntimeConfig& cfg);

// Whether a completed record's credential may be used now: not during a post-recovery refresh
// or a recovery under way, and in its proper form.
base::Error validatePersistedNativeDeviceCredential(const AgentState* state, const base::Kind& kind);
// The credential and identifier forms alone.
base::Error validatePersistedNativeDeviceCredentialMaterial(const AgentState* state, const base::Kind& kind);
// The check of a record read from the store at request time: it must hold lifecycle data.
base::Error validatePersistedCredentialForState(const AgentState* state, const base::Kind& kind);

}  // namespace sdk::zarn
