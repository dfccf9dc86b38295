// Small helpers of the tunnel engine: random identifiers, number ranges, string comparison.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tunnel::util {

// The engine's version, announced in every login.
inline constexpr std::string_view kVersion = "0.71.0";

// n lower-case hexadecimal characters from the system's secure random source ("" for n <= 0).
base::Result<std::string> RandIDWithLen(int n);
// RandIDWithLen(16).
base::Result<std::string> RandID();

// The most numbers ParseRangeNumbers expands a text to.
inline constexpr size_t kMaxRangeNumbers = 65536;

// Expands "1-3, 5" to 1, 2, 3, 5: parts separated by ",", each a decimal number or two joined by
// "-" (the first not above the second), blanks around numbers allowed. On a failure the numbers
// expanded before it come back with the error: "range number is invalid" or "range number is
// invalid, REASON".
std::pair<std::vector<int64_t>, base::Error> ParseRangeNumbers(std::string_view text);

// Whether a and b are equal, in time that depends only on their lengths.
bool ConstantTimeEqString(std::string_view a, std::string_view b);

}  // namespace tunnel::util
