#include "sdk/zarn/agent/native_connector.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

bool nativeConnectorCRIDMatches(std::string_view crid, std::string_view resource_key) {
  std::optional<std::vector<uint8_t>> key =
      decodeCanonical(canonicalEncoding::kBase64URLRaw, resource_key);
  if (!key) return false;
  base::Result<bool> match = crid::KeyMatches(crid, *key);
  return match.has_value() && *match;
}

base::Error validateNativeConnectorResourceRequest(const NativeConnectorResourceRequest* request,
                                                   bool nonce_required) {
  if (request == nullptr) return base::Errorf("%w: request must not be nil", ErrInvalidNativeConnectorResourceRequest);
  if (base::Error err = validateConnectorSlug(request->ConnectorID)) {
    return base::Errorf("%w: %w", ErrInvalidNativeConnectorResourceRequest, err);
  }
  if (!request->ExpectedCRID.empty()) {
    if (base::Error err = crid::Validate(request->ExpectedCRID)) {
      return base::Errorf("%w: expected CRID: %w", ErrInvalidNativeConnectorResourceRequest, err);
    }
  }
  if (nonce_required || !request->RequestNonce.empty()) {
    std::optional<std::vector<uint8_t>> nonce =
        decodeCanonical(canonicalEncoding::kBase64URLRaw, request->RequestNonce);
    if (!nonce || nonce->size() != kNativeConnectorRequestNonceSize) {
      return base::Errorf("%w: request nonce must be canonical unpadded base64url of %d bytes",
                          ErrInvalidNativeConnectorResourceRequest, kNativeConnectorRequestNonceSize);
    }
  }
  return {};
}

base::Result<NativeConnectorResourceRequest> NewNativeConnectorResourceRequest(
    std::string_view connector_id, std::string_view expected_crid) {
  NativeConnectorResourceRequest request{std::string(connector_id), std::string(expected_crid), ""};
  if (base::Error err = validateNativeConnectorResourceRequest(&request, false)) return std::unexpected(err);
  base::SecretBytes nonce(kNativeConnectorRequestNonceSize);  // wiped when it goes
  if (base::Error err = base::RandomBytes(nonce.mutable_span())) {
    return std::unexpected(
        base::Errorf("%w: generate request nonce: %w", ErrInvalidNativeConnectorResourceRequest, err));
  }
  request.RequestNonce = base::EncodeBase64(nonce.span(), base::Base64::kRawURL);
  return request;
}

}  // namespace sdk::zarn
