// CRIDs: the checksummed lower-case base32 names of protected resources.
//
// A CRID carries a version byte and a digest of the resource's public key, so a client can check
// offline that a key belongs to the CRID it asked for. This package only reads CRIDs; the
// service issues them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sdk::crid {

inline constexpr base::Kind ErrInvalidByte{"crid: byte outside the crid alphabet"};
inline constexpr base::Kind ErrInvalidLength{"crid: length is not a crid length"};
inline constexpr base::Kind ErrNonCanonical{"crid: non-canonical base32 encoding"};
inline constexpr base::Kind ErrChecksumMismatch{"crid: checksum mismatch"};
inline constexpr base::Kind ErrForbiddenVersion{"crid: forbidden version byte 0x00"};

// The domain-separation label of the key digest: SHA-256(label || 0x00 || public key).
// A protocol constant shared with the service (and its local stand-in); never change it alone.
inline constexpr std::string_view kKeyBindingLabel = "zarn-crid-key-v1";
static_assert(kKeyBindingLabel.size() == 16);

// Text lengths of the two forms (37 and 29 decoded bytes).
inline constexpr size_t kLongLength = 60;
inline constexpr size_t kShortLength = 47;

// The deployment a CRID version belongs to. Only the three constants below occur.
using Environment = std::string_view;
inline constexpr Environment kProduction = "production";
inline constexpr Environment kTest = "test";
inline constexpr Environment kUnknown = "unknown";

// A parsed CRID; made only by Parse, immutable.
class CRID {
 public:
  // The text exactly as given to Parse.
  const std::string& String() const { return value_; }
  uint8_t Version() const { return version_; }
  // True when the version is in the version table with this digest length.
  bool Known() const { return known_; }
  // The table's active flag for a known version; false otherwise.
  bool Active() const { return active_; }
  size_t DigestLength() const { return digest_.size(); }
  crid::Environment Environment() const { return environment_; }

 private:
  friend base::Result<CRID> Parse(std::string_view text);
  friend base::Result<bool> KeyMatches(std::string_view text, std::span<const uint8_t> key);

  std::string value_;
  uint8_t version_ = 0;
  bool known_ = false;
  bool active_ = false;
  crid::Environment environment_ = kUnknown;
  std::vector<uint8_t> digest_;
};

// Parses and checks a CRID text: alphabet, length, canonical base32, CRC-32C checksum and the
// version byte, in that order; the first failure wraps one of the kinds above.
base::Result<CRID> Parse(std::string_view text);

// The error Parse gives for text, or none.
base::Error Validate(std::string_view text);

// Whether the public key belongs to the CRID (its digest prefix matches, compared in constant
// time). A malformed CRID gives Parse's error; a well-formed one that does not match gives false.
base::Result<bool> KeyMatches(std::string_view text, std::span<const uint8_t> key);

// SHA-256(kKeyBindingLabel || 0x00 || key): the digest a CRID names, before truncation.
std::array<uint8_t, 32> KeyDigest(std::span<const uint8_t> key);

}  // namespace sdk::crid
