// The key fingerprint that names a cell in relay paths and indexes the cell catalog.
#pragma once

#include <string>

#include "base/crypto.h"

namespace sdk::relayknock {

// The SHA-256 of the raw public-key bytes as unpadded base64url (43 characters).
std::string PubKeyFingerprint(base::ByteSpan publicKey);

}  // namespace sdk::relayknock
