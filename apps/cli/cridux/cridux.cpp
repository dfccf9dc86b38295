/*
 * Sorts a typed argument in stages: empty input and bytes outside the URL-safe Base64 alphabet are
 * refused first, then the length decides whether the text goes to the CRID parser or is tried as a
 * long Base64 key. Text that fits neither comes back as kNotCRID without an error, which leaves
 * the decision to the caller. LengthHint and EnvironmentGuard do not depend on an Assessment, and
 * nothing is kept between calls.
 */
#include "apps/cli/cridux/cridux.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/unicode.h"

namespace cli::cridux {
namespace {

bool allowedByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Takes all ten digits, so a mistyped 8 still counts as CRID-like text. An empty string gives
// true; both callers have checked the length before they ask.
bool lowerOrDigit(std::string_view s) {
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The texts of a CRID: 24- and 32-byte digests.
constexpr size_t kShortCRIDLength = 47;
constexpr size_t kLongCRIDLength = 60;
// A resource public key pasted as unpadded URL-safe Base64 is at least this long.
constexpr size_t kMinResourceIdentityLength = 80;

}  // namespace

base::Result<Assessment> Assess(std::string_view input) {
  if (input.empty()) return std::unexpected(base::Errorf("%w: it is empty", ErrNotResourceIdentifier));
  for (size_t i = 0; i < input.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    if (!allowedByte(c)) {
      // The byte as the character with that code (below 256), quoted.
      return std::unexpected(base::Errorf("%w: character %q at position %d can never appear in one",
                                          ErrNotResourceIdentifier, base::unicode::EncodeRune(c), i));
    }
  }
  Assessment a;
  a.Input = std::string(input);
  // A parse error that matches none of the branches below leaves kNotCRID, the default.
  if (input.size() == kShortCRIDLength || input.size() == kLongCRIDLength) {
    base::Result<sdk::crid::CRID> parsed = sdk::crid::Parse(input);
    if (parsed) {
      a.Kind = kValid;
      a.CRID = std::move(*parsed);
    } else if (base::Is(parsed.error(), sdk::crid::ErrForbiddenVersion)) {
      return std::unexpected(base::Errorf("%w: it is a permanently invalid form", ErrNotResourceIdentifier));
    } else if (base::Is(parsed.error(), sdk::crid::ErrChecksumMismatch) ||
               base::Is(parsed.error(), sdk::crid::ErrNonCanonical)) {
      a.Kind = kNearMiss;
      a.Warnings = {std::string(kTypoHint)};
    } else if (base::Is(parsed.error(), sdk::crid::ErrInvalidByte) && lowerOrDigit(input)) {
      // Tells a slip of the finger from other text: 60 characters with an 8 among them get both
      // hints, with a Q or a hyphen they stay kNotCRID.
      a.Kind = kNearMiss;
      a.Warnings = {std::string(kTypoHint), std::string(kDigitHint)};
    }
    return a;
  }
  // Length alone is not enough: 81 characters leave a remainder of 1 after groups of four, which
  // no Base64 text has.
  if (input.size() >= kMinResourceIdentityLength && base::DecodeBase64(input, base::Base64::kRawURL)) {
    a.Kind = kResourceIdentity;
  }
  return a;
}

std::string LengthHint(std::string_view input) {
  constexpr size_t kShortestLooking = 20;
  if (input.size() < kShortestLooking || input.size() == kShortCRIDLength || input.size() == kLongCRIDLength) {
    return "";
  }
  // What remains is 20 to 79 characters, without 47 and 60.
  if (input.size() >= kMinResourceIdentityLength || !lowerOrDigit(input)) return "";
  return base::Sprintf("a CRID is %d or %d characters long; this one has %d", kShortCRIDLength, kLongCRIDLength,
                       input.size());
}

std::pair<std::string, base::Error> EnvironmentGuard(std::string_view environment, bool productionEndpoint,
                                                     bool yes) {
  // With --yes the refusal turns into a warning. An environment other than the two named ones
  // passes without either.
  if (environment == sdk::crid::kTest && productionEndpoint) {
    if (yes) return {"Sending a test CRID to the production Zarn service because --yes was given.", {}};
    return {"", base::Errorf("%w: %s", ErrTestCRIDOnProduction,
                             "this is a test CRID, but the CLI is pointed at the production Zarn service. Re-run "
                             "with --yes to send it anyway.")};
  }
  if (environment == sdk::crid::kProduction && !productionEndpoint) {
    return {"This is a production CRID, but the CLI is pointed at a non-production endpoint. The result may not be "
            "what you expect.",
            {}};
  }
  return {"", {}};
}

}  // namespace cli::cridux
