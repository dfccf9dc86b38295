/*
 * Decides whether slugs, CRIDs, resource ids, routing ids, item ids and portal target paths are
 * well formed. The checks work on the text alone and send nothing. The bool functions give a bare
 * verdict, and the validate functions turn a refusal into an error of the caller's or the resource
 * request's kind. Encoded ids first pass a length check and then decodeCanonical, so that one key
 * or byte string has a single accepted spelling.
 */
#include "sdk/zarn/client/resource_ids.h"

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "base/strings.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link.h"

namespace sdk::zarn {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "^[a-z][a-z0-9-]{1,62}[a-z0-9]$"
bool ValidSlug(std::string_view s) {
  // The size check comes first because front() and back() need a non-empty text.
  if (s.size() < 3 || s.size() > 64) return false;
  if (s.front() < 'a' || s.front() > 'z') return false;
  if (!IsLowerAlnum(s.back())) return false;
  return std::all_of(s.begin() + 1, s.end() - 1, [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

// The characters of "^/[A-Za-z0-9._~!$&()*+,;=:@%/?-]*$".
bool PortalPathChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("._~!$&()*+,;=:@%/?-").find(c) != std::string_view::npos;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "%" starts a complete two-digit escape.
bool PercentDecodes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut off by the end fails before its digits are read: in "/a?q=%2" the "%" is at 5,
    // and 5 + 2 reaches the size 7.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> decodeCanonical(canonicalEncoding encoding,
                                                    std::string_view text) {
  // Both decoders are strict: no padding, no other case, no spare bits set, no length that
  // no byte count encodes to. A text they accept is the one encoding of its bytes.
  base::Result<std::vector<uint8_t>> bytes = encoding == canonicalEncoding::kBase64URLRaw
                                                 ? base::DecodeBase64(text, base::Base64::kRawURL)
                                                 : base::DecodeBase32(text, base::Base32Case::kLower);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

base::Error validateConnectorSlug(std::string_view slug) {
  if (ValidSlug(slug)) return {};
  return base::Errorf(
      "%w: Zarn Connector slug must be 3-64 lowercase alphanumeric or hyphen characters, start "
      "with a letter, and end alphanumeric",
      ErrInvalidResourceRequest);
}

base::Error validateConnectorCRID(std::string_view crid) {
  base::Error err = crid::Validate(crid);
  if (!err) return {};
  return base::Errorf("%w: Zarn Connector requires a valid CRID: %w", ErrInvalidResourceRequest, err);
}

bool isValidConnectorResourceID(std::string_view id) {
  // The length check also keeps an empty id from matching lastValid, which starts out empty on
  // each thread.
  if (id.size() != kConnectorResourceIDLength) return false;
  // Parsing the key costs more than a whole knock body; a task checks the same protected
  // resource on every knock, so the last id it found valid is remembered (the verdict depends
  // on the text alone).
  thread_local std::string lastValid;
  if (id == lastValid) return true;
  std::optional<std::vector<uint8_t>> der = decodeCanonical(canonicalEncoding::kBase64URLRaw, id);
  // 122 characters carry 732 bits: 91 bytes and 4 spare bits, which the strict decoder requires to
  // be zero.
  if (!der || der->size() != 91) return false;
  base::Result<P256PublicKey> key = ParseP256PublicKeyDER(*der);
  // Encoding the parsed key again must give the same bytes, so another DER spelling of the same
  // key is refused.
  if (!key || key->Der() != *der) return false;
  lastValid.assign(id);
  return true;
}

base::Error validateConnectorResourceID(std::string_view id) {
  if (isValidConnectorResourceID(id)) return {};
  return base::Errorf(
      "%w: Zarn Connector resource id must be a canonical unpadded base64url P-256 DER SPKI "
      "public key",
      ErrInvalidResourceRequest);
}

bool isValidConnectorRoutingID(std::string_view id) {
  if (id.size() != kConnectorRoutingIDLength || !id.starts_with(kConnectorRoutingIDPrefix)) {
    return false;
  }
  std::optional<std::vector<uint8_t>> bytes =
      decodeCanonical(canonicalEncoding::kBase32Lower, id.substr(kConnectorRoutingIDPrefix.size()));
  // The 52 characters after the prefix carry 260 bits, which is 32 bytes and 4 spare bits.
  return bytes && bytes->size() == 32;
}

base::Error validateResourceItemID(std::string_view id, const base::Kind& kind) {
  // Trimming is for the checks alone: " x " passes and the caller keeps using the untrimmed id.
  const std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.starts_with(kAccessTokenPrefix)) {
    return base::Errorf(
        "%w: item id must be nonempty, must not be an access token, and must not be a dot segment",
        kind);
  }
  return {};
}

bool validPortalTargetPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPortalTargetPath || path.starts_with("//")) return false;
  if (path[0] != '/' || !std::all_of(path.begin(), path.end(), PortalPathChar)) return false;
  if (!PercentDecodes(path)) return false;
  // From here on the rules cover just the part before "?". So "/a?next=//x" passes while "/a//b"
  // does not, and an escape is allowed in the query but not in the path.
  const std::string_view p = path.substr(0, path.find('?'));
  if (p.find_first_of("%!()*;") != std::string_view::npos) return false;
  if (p.find("//") != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = p.find('/', start);
    const std::string_view piece = p.substr(start, end == std::string_view::npos ? end : end - start);
    // The last piece is tested before the loop returns, so "/a/." is refused too; "..." is an
    // ordinary name.
    if (piece == "." || piece == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace sdk::zarn
