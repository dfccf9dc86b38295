#pragma once

#include <string_view>

#include "base/error.h"

namespace sdk::zarn {

// The deepest depth at which a value of a checked document may stand (the top value is at 0).
inline constexpr int64_t kMaxEnvelopeJSONDepth = 32;

// Accepts exactly one JSON value (white space around it allowed) in which no object at any depth
// repeats a key and nothing stands deeper than kMaxEnvelopeJSONDepth. Reads only.
base::Error rejectDuplicateJSONFields(std::string_view data);

}  // namespace sdk::zarn
