#include "apps/cli/resourceidentity/resourceidentity.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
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

// The canonical SPKI of a P-256 key is this header followed by the 65-byte uncompressed point.
constexpr uint8_t kP256SPKIHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                       0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// True when der is the canonical SPKI of a point on P-256. Reading the point directly on one
// shared group costs a small part of a generic key decode, which matters to readers that check
// thousands of identities at once; anything this does not accept goes the generic way.
bool canonicalP256SPKI(const std::vector<uint8_t>& der) {
  if (der.size() != sizeof kP256SPKIHeader + 65 || std::memcmp(der.data(), kP256SPKIHeader, sizeof kP256SPKIHeader) != 0 ||
      der[sizeof kP256SPKIHeader] != 0x04) {
    return false;
  }
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (group == nullptr) return false;
  // A thread's point and scratch numbers are kept for its next check: making them afresh cost
  // more than the check itself.
  struct Scratch {
    EC_POINT* point;
    BN_CTX* ctx;
    ~Scratch() {
      EC_POINT_free(point);
      BN_CTX_free(ctx);
    }
  };
  thread_local const Scratch scratch{EC_POINT_new(group), BN_CTX_new()};
  if (scratch.point == nullptr || scratch.ctx == nullptr) return false;
  // Setting a point from its coordinates checks that it lies on the curve.
  return EC_POINT_oct2point(group, scratch.point, der.data() + sizeof kP256SPKIHeader, 65, scratch.ctx) == 1 &&
         EC_POINT_is_at_infinity(group, scratch.point) == 0;
}

}  // namespace

base::Result<std::vector<uint8_t>> ValidateResourceID(std::string_view text) {
  std::optional<std::vector<uint8_t>> der =
      sdk::zarn::decodeCanonical(sdk::zarn::canonicalEncoding::kBase64URLRaw, text);
  if (!der) return std::unexpected(base::NewError("resource identity is not canonical unpadded base64url"));
  if (canonicalP256SPKI(*der)) return std::move(*der);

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
