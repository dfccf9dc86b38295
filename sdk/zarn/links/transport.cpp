// The transport form of a link credential: "zv2t1.C.S.G." followed by base64url chunks of at
// most 240 characters, so that every size is bounded before anything is joined or decoded.
#include <vector>

#include "base/http/url.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link_internal.h"

namespace sdk::zarn {
namespace {

// This is the unpadded URL-safe alphabet. "=", "+", "/" and "%" all fail, so padded,
// standard-alphabet or percent-escaped text is refused instead of being normalised.
bool IsBase64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// A count has one accepted spelling: decimal digits with no sign and no leading zero. Refusing a
// leading "0" also refuses zero itself, so a successful result lies between 1 and max.
base::Result<size_t> parseTransportCount(std::string_view part, size_t max, std::string_view field) {
  if (part.empty() || part[0] == '0') {
    return std::unexpected(base::Errorf("%w: %s chunk count is not canonical", ErrInvalidFragment, field));
  }
  size_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') {
      return std::unexpected(
          base::Errorf("%w: %s chunk count is not canonical", ErrInvalidFragment, field));
    }
    value = value * 10 + static_cast<size_t>(c - '0');
    // Checking after each digit keeps value at or below max before the next multiplication, so a
    // long digit string cannot overflow. With max 26, "27" goes from 2 to 27 and fails, and a run
    // of nines fails at its second digit.
    if (value > max) {
      return std::unexpected(
          base::Errorf("%w: %s chunk count exceeds maximum", ErrInvalidFragment, field));
    }
  }
  return value;
}

base::Result<std::string> joinTransportChunks(std::span<const std::string_view> chunks, size_t max,
                                              std::string_view field) {
  std::string out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string_view chunk = chunks[i];
    if (chunk.empty() || chunk.size() > kTransportChunkLength) {
      return std::unexpected(
          base::Errorf("%w: %s chunk length is outside transport limits", ErrInvalidFragment, field));
    }
    // Full non-final chunks give each field a single possible split: 500 characters must arrive as
    // 240, 240 and 20. Without this rule the same credential could be written in many ways.
    if (i + 1 < chunks.size() && chunk.size() != kTransportChunkLength) {
      return std::unexpected(base::Errorf("%w: non-final %s chunk must be exactly %d characters",
                                          ErrInvalidFragment, field, kTransportChunkLength));
    }
    for (char c : chunk) {
      if (!IsBase64URLChar(c)) {
        return std::unexpected(base::Errorf("%w: %s chunk contains a non-base64url character",
                                            ErrInvalidFragment, field));
      }
    }
    // The chunk count alone is too loose a bound. Three secret chunks could hold 720 characters
    // while the field limit is 512, so 240 + 240 + 32 passes and 240 + 240 + 33 fails. The check
    // comes before the append, so out never grows past max.
    if (out.size() + chunk.size() > max) {
      return std::unexpected(
          base::Errorf("%w: %s field exceeds transport limit", ErrInvalidFragment, field));
    }
    out.append(chunk);
  }
  return out;
}

// Turns the transport form into the compact "zv2.claims.secret.sig" text that parseFragment reads.
// Only sizes, counts and alphabet are checked here; the base64url content is not decoded. The
// length test comes first so that splitting works on bounded input.
base::Result<std::string> decodeTransportFragment(std::string_view fragment) {
  if (fragment.size() > kMaxTransportFragment) {
    return std::unexpected(
        base::Errorf("%w: transport fragment exceeds maximum length", ErrInvalidFragment));
  }
  const std::vector<std::string_view> parts = base::Split(fragment, ".");
  if (parts.size() < 4 || parts[0] != kTransportPrefix) {
    return std::unexpected(
        base::Errorf("%w: expected %s transport fragment", ErrInvalidFragment, kTransportPrefix));
  }
  auto claims_count = parseTransportCount(parts[1], kMaxClaimsChunks, "claims");
  if (!claims_count) return std::unexpected(claims_count.error());
  auto secret_count = parseTransportCount(parts[2], kMaxSecretChunks, "secret");
  if (!secret_count) return std::unexpected(secret_count.error());
  auto sig_count = parseTransportCount(parts[3], kMaxSignatureChunks, "signature");
  if (!sig_count) return std::unexpected(sig_count.error());
  // The counts must account for every part exactly, and this must be settled before the subspan
  // calls below, which have undefined behaviour when out of range. "zv2t1.2.1.1.A.A.A" has 7 parts
  // but declares 4 + 2 + 1 + 1 = 8, so it is refused.
  if (parts.size() != 4 + *claims_count + *secret_count + *sig_count) {
    return std::unexpected(base::Errorf(
        "%w: transport part count does not match declared counts", ErrInvalidFragment));
  }
  const std::span<const std::string_view> all(parts);
  auto claims = joinTransportChunks(all.subspan(4, *claims_count), kMaxClaimsField, "claims");
  if (!claims) return claims;
  auto secret = joinTransportChunks(all.subspan(4 + *claims_count, *secret_count), kMaxSecretField,
                                    "secret");
  if (!secret) return secret;
  auto sig = joinTransportChunks(all.subspan(4 + *claims_count + *secret_count, *sig_count),
                                 kMaxSignatureField, "signature");
  if (!sig) return sig;
  return "zv2." + *claims + "." + *secret + "." + *sig;
}

base::Result<Fragment> fragmentFromLink(std::string_view link) {
  // The cut is at the first "#" and nothing is percent-decoded. A second "#" therefore lands
  // inside a part and fails the checks there.
  const size_t hash = link.find('#');
  if (hash == std::string_view::npos) {
    return std::unexpected(
        base::Errorf("%w: Zarn link has no credential fragment", ErrInvalidFragment));
  }
  auto compact = decodeTransportFragment(link.substr(hash + 1));
  if (!compact) return std::unexpected(compact.error());
  return parseFragment(*compact);
}

// A shape test for telling credential links from other URLs, not a validity check: "#zv2t1.x"
// gives true although decodeTransportFragment refuses it for having too few parts. The URL must
// parse as a whole, and the prefix is then looked for in the raw text, not in a decoded fragment.
bool IsCredentialLink(std::string_view link) {
  if (!base::http::Parse(link)) return false;
  const size_t hash = link.find('#');
  if (hash == std::string_view::npos) return false;
  return link.substr(hash + 1).starts_with("zv2t1.");
}

}  // namespace sdk::zarn
