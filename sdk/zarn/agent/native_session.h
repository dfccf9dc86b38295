// What a native session admission leaves behind: the receipt a success acknowledgement gives,
// and the record of its retirement.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/relayknock/message.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"

namespace sdk::zarn {

struct NativeSessionReceipt {
  std::string CellID;
  uint64_t SessionID = 0;
  int64_t SessionIssuedAtMillis = 0;  // milliseconds since the Unix epoch
  std::string RunID;
  uint64_t RunAttempt = 0;
  // The agent the session was admitted for and the cell endpoint the knock went to; empty for a
  // link's cleanup receipt.
  std::string agentID;
  relayknock::nativeudp::Endpoint endpoint;
};

struct NativeSessionRetirement {
  NativeSessionReceipt SessionReceipt;
  std::string CloseEventID;
  std::string State;
};

// ---------------------------------------------------------------------------------------------
// Registered-agent knocks

struct NativeSessionOperation;

// The largest knock body.
inline constexpr size_t kNativeKnockMaxBody = 3840;

// An admission. The token is wiped when the result goes and is never shown.
struct NativeKnockResult {
  std::string ACToken;
  std::string ResourceHost;
  uint32_t OpenTime = 0;  // seconds
  uint64_t SessionID = 0;
  NativeSessionReceipt SessionReceipt;
  std::string AgentAddr;

  NativeKnockResult() = default;
  NativeKnockResult(NativeKnockResult&&) = default;
  NativeKnockResult& operator=(NativeKnockResult&&) = default;
  ~NativeKnockResult();
};

// What an ACK must echo: the live cell, the run, and the session operation's identifier and
// binding hash (empty without one). recovery allows a success to echo the operation.
struct nativeKnockExpectation {
  std::string cellID;
  std::string runID;
  uint64_t runAttempt = 0;
  std::string operationID;
  std::string bindingSHA256;
  bool recovery = false;
};

// Not blank, no surrounding white space, valid UTF-8, no C0 or C1 control; errors wrap
// ErrInvalidNativeKnockInput and name the value.
base::Error validateNativeKnockIdentity(std::string_view name, std::string_view value);

// The knock (headerType 1) or re-knock (8) body of a registered agent, with the session
// operation's members when op is set and its recovery marker when recover is set.
base::Result<base::SecretBytes> marshalNativeSessionApplicationBody(std::string_view agentID,
                                                                    std::string_view knockResourceID,
                                                                    std::string_view runID, uint64_t runAttempt,
                                                                    std::string_view protectedResourceID,
                                                                    const NativeSessionOperation* op, bool recover,
                                                                    int headerType);

// Reads an ACK against the expectation: a result, a ServerDenyError, "zarn: platform busy;
// retry later" for a cookie challenge, or an ErrMalformedPlatformReply error.
base::Result<NativeKnockResult> interpretNativeAgentKnockReply(const relayknock::Reply* reply,
                                                               std::string_view knockResourceID,
                                                               const nativeKnockExpectation& expect);
// interpretNativeAgentKnockReply, then the reply body is zeroed whatever the outcome.
base::Result<NativeKnockResult> consumeNativeAgentKnockReply(relayknock::Reply* reply,
                                                             std::string_view knockResourceID,
                                                             const nativeKnockExpectation& expect);

// "host:port" with an IPv4 literal or a bracketed IPv6 literal (no zone) and a port 1 to 65535.
bool validNativeAgentACKAddress(std::string_view addr);

class AgentRuntimeBinding;
struct AgentAssignment;
template <class... Kinds>
class runtimeOptionFunc;
class AgentRuntimeRegistrationOption;
class AgentRuntimeRefreshOption;
class AgentRuntimeRecoveryOption;
using nativeSessionUDPOptions = std::vector<std::shared_ptr<
    const runtimeOptionFunc<AgentRuntimeRegistrationOption, AgentRuntimeRefreshOption, AgentRuntimeRecoveryOption>>>;

// Knocks the binding's assigned cell for the knock resource, with the session operation the
// caller journalled (op may be null). Never retries: a silent first flight is an
// EndpointNoReplyError, a refusal a ServerDenyError.
base::Result<NativeKnockResult> KnockRegisteredAgent(const base::Context& ctx, AgentRuntimeBinding* binding,
                                                     base::ByteSpan deviceKey, std::string_view knockResourceID,
                                                     std::string_view runID, uint64_t runAttempt,
                                                     std::string_view protectedResourceID,
                                                     const NativeSessionOperation* op, bool recover,
                                                     const nativeSessionUDPOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Session operation recovery

// What a recovery knock learnt: whether the cell has finished the operation, and the session it
// admitted when it answered with an admission instead.
struct NativeSessionOperationRecovery {
  bool Complete = false;
  std::optional<NativeSessionReceipt> UnexpectedAdmission;
};

// A recovery knock that was answered with an admission. Matches ErrMalformedPlatformReply.
class NativeSessionOperationUnexpectedAdmissionError : public base::ErrorValue {
 public:
  NativeSessionReceipt SessionReceipt;
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// The record against the binding's authoritative identity and credential kind, and (admission)
// also against the assignment's cell and its time window at now. Bare
// ErrInvalidNativeSessionOperation on any violation.
base::Error validateNativeSessionOperationBinding(const AgentRuntimeBinding* binding, const NativeSessionOperation& op);
base::Error validateNativeSessionOperationAdmission(const AgentRuntimeBinding* binding, const AgentAssignment* assignment,
                                                    base::Time now, const NativeSessionOperation& op);

// The reading of a recovery knock's reply: 52029 open, 52030 complete, an admission both a
// receipt and a NativeSessionOperationUnexpectedAdmissionError.
base::Result<NativeSessionOperationRecovery> consumeNativeSessionOperationRecoveryReply(
    relayknock::Reply* reply, const NativeSessionOperation& op, base::Error* unexpected);

// Asks the recorded cell endpoint what became of a journalled operation. An unexpected admission
// returns the recovery with its receipt and the error together.
std::pair<NativeSessionOperationRecovery, base::Error> RecoverNativeSessionOperation(
    const base::Context& ctx, AgentRuntimeBinding* binding, base::ByteSpan deviceKey, std::string_view host, int port,
    std::string_view serverPublicKeyB64, const nativeSessionUDPOptions& options, const NativeSessionOperation& op);

// ---------------------------------------------------------------------------------------------
// Preparing session operations

struct NativeSessionOperationInput;

// Builds the record for a given assignment whose cell the input names.
base::Result<NativeSessionOperation> prepareNativeSessionOperationForAssignment(const AgentRuntimeBinding* binding,
                                                                               base::ByteSpan deviceKey,
                                                                               const AgentAssignment& assignment,
                                                                               const NativeSessionOperationInput& in);

// Prepares a record for the live assignment, renewed through the hub first when its lease would
// not outlast now by more than 425 s. The endpoint returned is that assignment's cell.
struct NativeSessionEndpoint {
  std::string Host;
  int Port = 0;
  std::string ServerPublicKeyB64;
};
base::Error PrepareLiveNativeSessionOperation(const base::Context& ctx, AgentRuntimeBinding* binding,
                                              base::ByteSpan deviceKey, const NativeSessionOperationInput& in,
                                              NativeSessionOperation* out, NativeSessionEndpoint* endpoint);

}  // namespace sdk::zarn
