#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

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
