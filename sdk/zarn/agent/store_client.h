// The registered device's REST client: its device credential is read from the agent-state store
// when a request needs it and kept for a minute, so that a credential replaced by recovery in
// another process, or a state directory that now belongs to another agent, is noticed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "sdk/zarn/client/client.h"

namespace sdk::zarn {

class AgentStateStore;

// How long an authorisation read from the store is reused.
inline constexpr base::Duration kStoreCredentialTTL = base::kSecond * 60;

// Puts the store's device credential on a request after checking that the record still holds a
// usable credential of the expected agent.
class storeCredentialProvider final : public CredentialProvider {
 public:
  storeCredentialProvider(std::shared_ptr<AgentStateStore> store, std::string expectedAgentID)
      : store_(std::move(store)), expectedAgentID_(std::move(expectedAgentID)) {}
  base::Error Authorize(const base::Context& ctx, base::http::Request* req) override;

 private:
  std::shared_ptr<AgentStateStore> store_;
  std::string expectedAgentID_;
};

// A registered Client over the store; a non-empty initial credential fills the cache for the
// first minute. clock null means the system clock.
Client newStoreBackedClientWithCredential(std::shared_ptr<AgentStateStore> store, std::string baseURL,
                                          std::shared_ptr<HTTPDoer> httpClient, int64_t maxResponseBodyBytes,
                                          std::string_view initialCredential, std::string expectedAgentID,
                                          base::Clock* clock);

}  // namespace sdk::zarn
