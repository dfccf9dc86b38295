// What a typed CRID argument is: a CRID, a near miss with typo hints, a pasted resource public
// key, or nothing of the kind; and the check of a CRID's environment against the endpoint.
//
//   base::Result<cridux::Assessment> a = cridux::Assess(arg);
//   if (a && a->Kind == cridux::kValid) use(*a->CRID);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/cridux/errors.h"
#include "base/error.h"
#include "sdk/crid/crid.h"

namespace cli::cridux {

inline constexpr int kNotCRID = 0;
inline constexpr int kValid = 1;
inline constexpr int kNearMiss = 2;
inline constexpr int kResourceIdentity = 3;

inline constexpr std::string_view kTypoHint =
    "This CRID appears to contain a typo. Copy it again from the resource listing.";
inline constexpr std::string_view kDigitHint =
    "The characters 0, 1, 8, and 9 never appear in a CRID — check for mistyped o, l, b, or g.";

struct Assessment {
  std::string Input;
  int Kind = kNotCRID;
  std::optional<sdk::crid::CRID> CRID;  // set only for kValid
  std::vector<std::string> Warnings;    // typo hints of kNearMiss, in order
};

// Refuses text that can never be a resource identifier (each refusal wraps
// ErrNotResourceIdentifier); otherwise says what it is.
base::Result<Assessment> Assess(std::string_view input);

// For text written in the CRID alphabet that is too short or too long to be one, how long a CRID
// is and how long this text is ("a CRID is 47 or 60 characters long; this one has 46"); otherwise
// empty. Shorter texts (under 20 characters) may be names and get none.
std::string LengthHint(std::string_view input);

// Compares a CRID's environment ("test" or "production") with the endpoint. Returns the warning
// to show (may be empty) and the refusal of a test CRID sent to production without --yes.
std::pair<std::string, base::Error> EnvironmentGuard(std::string_view environment, bool productionEndpoint,
                                                     bool yes);

}  // namespace cli::cridux
