/*
 * Checks the text form of credentials, identifiers and public keys. The base64 checks decode the
 * text to judge it and wipe the decoded bytes before returning; the two validators add prefix and
 * length rules and turn a refusal into an error of the caller's kind that names the value by its
 * role.
 */
#include "sdk/zarn/agent/credentials.h"


#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/x25519key/x25519key.h"

namespace sdk::zarn {

bool isCanonicalRawURLBase64Of(std::string_view text, size_t n) {
  // The decoder accepts only canonical text (no spare bits, no padding).
  auto decoded = base::DecodeBase64(text, base::Base64::kRawURL);
  if (!decoded) return false;
  bool ok = decoded->size() == n;
  // The size has been read by now, and the bytes may be those of a live credential.
  base::Wipe(*decoded);
  return ok;
}

bool isCanonicalX25519PublicKey(std::string_view text) {
  auto key = x25519key::DecodeCanonicalBase64(text);
  if (!key) return false;
  base::Wipe(*key);
  return true;
}

base::Error validateNativeDeviceCredential(std::string_view value, std::string_view what,
                                           const base::Kind& kind) {
  // 43 is the unpadded base64url length of 32 bytes. Length and prefix are tested first, so substr
  // cannot start beyond the end of a short value.
  bool ok = value.size() == kLiveKeyPrefix.size() + 43 &&
            base::HasPrefix(value, kLiveKeyPrefix) &&
            isCanonicalRawURLBase64Of(value.substr(kLiveKeyPrefix.size()),
                                      kDeviceCredentialBytes);
  if (ok) return {};
  return base::Errorf("%w: %s must match %s plus canonical unpadded base64url of %d bytes", kind,
                      what, kLiveKeyPrefix, kDeviceCredentialBytes);
}

base::Error validateAPIKeyID(std::string_view value, std::string_view what,
                             const base::Kind& kind) {
  bool ok = value.size() == kAPIKeyIDPrefix.size() + kAPIKeyIDSuffixLength &&
            base::HasPrefix(value, kAPIKeyIDPrefix);
  // ok starts as the length and prefix result, so a wrong length skips the loop and the first bad
  // character ends it. Explicit ranges keep the test to ASCII whatever the locale; '_' and '-' are
  // refused.
  for (size_t i = kAPIKeyIDPrefix.size(); ok && i < value.size(); ++i) {
    char c = value[i];
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (ok) return {};
  return base::Errorf("%w: %s must match %s plus %d alphanumeric characters", kind, what,
                      kAPIKeyIDPrefix, kAPIKeyIDSuffixLength);
}

}  // namespace sdk::zarn
