// How the SDK reads the service's answers. Every answer body is an object whose "data" member
// holds the result, with "meta" beside it on paged management answers. Answers are read by one
// set of rules, the same for every call: members nobody asks for are ignored, keys match without
// regard to letter case (an exact match is preferred), the last of repeated members counts, a
// null leaves the field unset, and an integer field takes only an in-range integer literal.
//
//   bool present = false;
//   auto decode = dataDecoder([&](base::json::ObjectReader& d) { d.Optional("crid", &crid); },
//   &present); base::Error err = doJSONStatus(client, ctx, "GET", path, nullptr, decode, 200);
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "sdk/zarn/client/executor.h"

namespace sdk::zarn {

// Reads body's envelope object with fn by the rules above.
base::Error decodeAnswerEnvelope(std::string_view body,
                                 const std::function<void(base::json::ObjectReader& envelope)>& fn);

// A result decoder over the whole envelope (for answers that carry "meta" or a list in "data").
resultDecoder envelopeDecoder(std::function<void(base::json::ObjectReader& envelope)> fn);

// A result decoder over the object in "data". *present, when given, is set when "data" is there
// and not null (it must outlive the call).
resultDecoder dataDecoder(std::function<void(base::json::ObjectReader& data)> fn,
                          bool* present = nullptr);

}  // namespace sdk::zarn
