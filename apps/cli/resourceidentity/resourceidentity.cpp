#include "apps/cli/resourceidentity/resourceidentity.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "sdk/crid/crid.h"
#include "sdk/zarn/client/resource_ids.h"

namespace cli::resourceidentity {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  return std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

base::Result<std::vector<uint8_t>> ValidateResourceID(std::string_view text) {
  std::optional<std::vector<uint8_t>> der =
      sdk::zarn::decodeCanonical(sdk::zarn::canonicalEncoding::kBase64URLRaw, text);
  if (!der) return std::unexpected(base::NewError("resource identity is not canonical unpadded base64url"));

  const unsigned char* p = der->data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || p != der->data() + der->size()) {
    return std::unexpected(base::NewError("resource identity is not a DER SPKI public key"));
  }
  if (!isP256(key.get())) return std::unexpected(base::NewError("resource identity is not a P-256 public key"));

  // The standard encoding carries the uncompressed point, whatever form came in.
  unsigned char* out = nullptr;
  int n = -1;
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) == 1) {
    n = i2d_PUBKEY(key.get(), &out);
  }
  const bool same = n > 0 && static_cast<size_t>(n) == der->size() && std::memcmp(out, der->data(), der->size()) == 0;
  OPENSSL_free(out);
  if (!same) return std::unexpected(base::NewError("resource identity DER is not canonical"));
  return std::move(*der);
}

base::Error ValidatePair(std::string_view crid, std::string_view identity) {
  auto der = ValidateResourceID(identity);
  if (!der) return der.error();
  base::Result<bool> match = sdk::crid::KeyMatches(crid, *der);
  if (!match) return base::Errorf("CRID is invalid: %w", match.error());
  if (!*match) return base::NewError("CRID does not match resource identity");
  return {};
}

}  // namespace cli::resourceidentity
