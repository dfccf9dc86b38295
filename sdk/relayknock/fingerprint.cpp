/*
 * Names a public key by hashing its bytes and encoding the digest.
 */
#include "sdk/relayknock/fingerprint.h"

#include "base/encoding.h"

namespace sdk::relayknock {

std::string PubKeyFingerprint(base::ByteSpan publicKey) {
  return base::EncodeBase64(base::Sha256(publicKey), base::Base64::kRawURL);
}

}  // namespace sdk::relayknock
