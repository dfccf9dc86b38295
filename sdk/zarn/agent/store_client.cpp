/*
 * Authorizes a registered device's requests with the credential kept in its state store. The
 * client built here asks a cache first, which wraps the store-reading provider and may start out
 * seeded.
 */
#include "sdk/zarn/agent/store_client.h"

#include "base/format.h"
#include "sdk/zarn/agent/device_credential.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

base::Error storeCredentialProvider::Authorize(const base::Context& ctx, base::http::Request* req) {
  if (store_ == nullptr || req == nullptr) {
    return base::Errorf("%w: credential store must not be nil", ErrInvalidClientConfig);
  }
  if (base::Error err = validateContext(ctx, ErrInvalidClientConfig)) return err;
  base::Result<AgentState> state = store_->LoadAgentState(ctx);
  // A store without a record is reported as a missing credential, so callers can tell it from a
  // failed load.
  if (!state) {
    if (base::Is(state.error(), ErrAgentStateNotFound)) {
      return base::Errorf("%w: agent state store returned no state", ErrDeviceCredentialMissing);
    }
    return base::Errorf("zarn: load device credential for authorization: %w", state.error());
  }
  // The record's secrets are wiped when it goes, whichever way this returns.
  if (base::Error err = validatePersistedCredentialForState(&*state, ErrInvalidClientConfig)) return err;
  // The store may by now hold another agent's record, whose key must not be sent by this client.
  if (state->AgentID != expectedAgentID_) {
    return base::Errorf("%w: agent state identity changed after client open", ErrInvalidClientConfig);
  }
  std::string value = "Bearer " + state->DeviceAPIKey;
  req->Header.Set("Authorization", value);
  // Clears the local copy of the key once the header is set.
  base::WipeString(value);
  return {};
}

Client newStoreBackedClientWithCredential(std::shared_ptr<AgentStateStore> store, std::string baseURL,
                                          std::shared_ptr<HTTPDoer> httpClient, int64_t maxResponseBodyBytes,
                                          std::string_view initialCredential, std::string expectedAgentID,
                                          base::Clock* clock) {
  // The cache's time function keeps this pointer, so a given clock must outlive the client.
  base::Clock* c = clock != nullptr ? clock : &base::RealClock();
  auto cached = newCachedCredentialProvider(
      std::make_shared<storeCredentialProvider>(std::move(store), std::move(expectedAgentID)), kStoreCredentialTTL,
      [c] { return c->Now(); });
  // Without an initial credential nothing is seeded, and the first authorization has to read the
  // store.
  if (!initialCredential.empty()) {
    cached->Seed("Bearer " + std::string(initialCredential), c->Now().Add(kStoreCredentialTTL));
  }
  return newRegisteredAgentClient(cached, std::move(baseURL), std::move(httpClient), maxResponseBodyBytes);
}

}  // namespace sdk::zarn
