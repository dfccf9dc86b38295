// Registration completion with the assigned cell: the "agent_registration_completion" request,
// the strict reading of its answer, the refusal codes and the retry rule of the exchange.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/agent/exchange.h"
#include "sdk/zarn/agent/hub_assignment.h"

namespace sdk::zarn {

struct AgentState;
class AgentStateStore;
struct nativeAgentRuntimeConfig;

// Completes the state's pending completion with its assigned cell inside the completion's
// recovery boundary; on success the record is completed and saved (the save survives a
// cancellation that arrives once the cell has answered).
base::Error completePending(const nativeAgentRuntimeConfig& cfg, const base::Context& ctx, AgentStateStore& store,
                            AgentState& state, base::ByteSpan deviceKey);
// One completion exchange with the cell: the device credential identifier.
base::Result<std::string> runCompletionExchange(const nativeAgentRuntimeConfig& cfg, const base::Context& bounded,
                                                const relayknock::nativeudp::Endpoint& endpoint,
                                                base::ByteSpan body, base::ByteSpan deviceKey);

// The request body that names the candidate device credential.
base::Result<base::SecretBytes> marshalCompletionRequest(std::string_view agentID, std::string_view deviceAPIKey);

// Reads the cell's answer: the device credential identifier, or a CompletionError, or an error
// wrapping ErrRegistrationReplyMalformed. "errMsg" is never shown.
base::Result<std::string> parseCompletionReply(std::string_view body);
// A refusal with its code, the raw members of the answer giving errMsg and retryAfterSeconds.
base::Error classifyCompletionError(std::string_view code, const jsonMembers& members);
// Transport failures and "completion unavailable" (after its delay) are retried.
retryInfo completionRetryInfo(const base::Error& err);
// "%w: invalid %s".
base::Error invalidNativeProducerReply(const base::Kind& kind, std::string_view what);

// A refusal of the completion by the cell. Matches its kind.
class CompletionError : public base::ErrorValue {
 public:
  CompletionError(std::string code, base::Duration retryAfter, const base::Kind& kind)
      : Code(std::move(code)), RetryAfter(retryAfter), kind_(&kind) {}
  std::string Code;
  base::Duration RetryAfter;

  const base::Kind& kind() const { return *kind_; }
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  const base::Kind* kind_;
};

// The completion exchange ran out of attempts or time. Matches "zarn: registration completion
// recovery required" and Last.
class CompletionRecoveryRequiredError : public base::ErrorValue {
 public:
  int Attempts = 0;
  base::Duration Elapsed;
  base::Error Last;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};
base::Error newCompletionRecovery(int attempts, base::Duration elapsed, base::Error last);

}  // namespace sdk::zarn
