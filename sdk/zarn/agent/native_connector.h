#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/client/connector_resources.h"

namespace sdk::zarn {

// The 32-byte nonce of a Connector resource request.
inline constexpr size_t kNativeConnectorRequestNonceSize = 32;

// A Connector resource lookup addressed to the assigned cell. The nonce identifies the request:
// a request persisted before it is sent is sent again unchanged after an interruption.
struct NativeConnectorResourceRequest {
  std::string ConnectorID;
  std::string ExpectedCRID;  // may be empty
  std::string RequestNonce;  // canonical unpadded base64url of 32 bytes
};

// A request with a fresh nonce; errors wrap ErrInvalidNativeConnectorResourceRequest.
base::Result<NativeConnectorResourceRequest> NewNativeConnectorResourceRequest(
    std::string_view connector_id, std::string_view expected_crid);

// The Connector slug rule, a non-empty expected CRID that parses and, when required or given,
// a canonical 32-byte nonce.
base::Error validateNativeConnectorResourceRequest(const NativeConnectorResourceRequest* request,
                                                   bool nonce_required);

// True only when resource_key is canonical unpadded base64url and the key bytes it decodes to
// belong to the CRID. Any decoding failure, unparsable CRID or digest mismatch is false.
bool nativeConnectorCRIDMatches(std::string_view crid, std::string_view resource_key);

}  // namespace sdk::zarn

namespace sdk::zarn {

class AgentRuntimeBinding;
template <class... Kinds>
class runtimeOptionFunc;
class AgentRuntimeRegistrationOption;
class AgentRuntimeRefreshOption;
class AgentRuntimeRecoveryOption;

// The largest request and reply body of the lookup, and the longest retry-after a refusal names.
inline constexpr size_t kNativeConnectorMaxBody = 976;
inline constexpr int64_t kNativeConnectorMaxRetryAfterSeconds = 3600;

// What the cell answered: the resource (no consumer settings) and whether it existed already.
struct ConnectorResourceResolution {
  ConnectorResource Resource;
  bool FoundExisting = false;
};

// A refusal of the lookup by the cell; matches its kind (see the refusal table).
class ConnectorResourceDiscoveryError : public base::ErrorValue {
 public:
  ConnectorResourceDiscoveryError(std::string code, base::Duration retryAfter, const base::Kind* kind)
      : Code(std::move(code)), RetryAfter(retryAfter), kind_(kind) {}
  std::string Code;
  base::Duration RetryAfter;  // zero when none

  const base::Kind* kind() const { return kind_; }
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  const base::Kind* kind_ = nullptr;
};

// Asks the binding's assigned cell for the Connector's resource in one exchange (no retry). The
// device key is copied out of the binding and wiped again on every way out; the renewal of the
// assignment and the exchange run without the binding's key lock held.
base::Result<ConnectorResourceResolution> ResolveRegisteredAgentConnectorResource(
    const base::Context& ctx, AgentRuntimeBinding* binding, const NativeConnectorResourceRequest& request,
    const std::vector<std::shared_ptr<const runtimeOptionFunc<
        AgentRuntimeRegistrationOption, AgentRuntimeRefreshOption, AgentRuntimeRecoveryOption>>>& options = {});

// Not empty, no surrounding white space, valid UTF-8, at most 64 bytes, no C0 or C1 control.
base::Error validateNativeConnectorKnockID(std::string_view id);

// The LST body; errors wrap ErrInvalidNativeConnectorResourceRequest.
base::Result<std::string> marshalNativeConnectorResourceRequest(std::string_view agentID,
                                                                const NativeConnectorResourceRequest& request);
// The LRT body against the request: a resolution, a ConnectorResourceDiscoveryError, or an
// ErrInvalidNativeConnectorResourceResponse error whose text holds no reply content.
base::Result<ConnectorResourceResolution> parseNativeConnectorResourceResponse(
    std::string_view body, std::string_view agentID, const NativeConnectorResourceRequest& request);

}  // namespace sdk::zarn
