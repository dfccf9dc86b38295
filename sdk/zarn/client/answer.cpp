/*
 * Builds the decoders that read an answer's JSON envelope. Both factories go through
 * decodeAnswerEnvelope, which turns on case-insensitive keys before the caller's reader runs.
 */
#include "sdk/zarn/client/answer.h"

namespace sdk::zarn {

namespace json = base::json;

base::Error decodeAnswerEnvelope(std::string_view body,
                                 const std::function<void(json::ObjectReader&)>& fn) {
  return json::ReadObject(body, json::Mode::kLenient, [&](json::ObjectReader& r) {
    r.IgnoreCase();
    fn(r);
  });
}

resultDecoder envelopeDecoder(std::function<void(json::ObjectReader&)> fn) {
  return [fn = std::move(fn)](std::string_view body) { return decodeAnswerEnvelope(body, fn); };
}

resultDecoder dataDecoder(std::function<void(json::ObjectReader&)> fn, bool* present) {
  return [fn = std::move(fn), present](std::string_view body) {
    return decodeAnswerEnvelope(body, [&](json::ObjectReader& r) {
      // The flag is set but not cleared here, so the caller must start it at false.
      if (r.Optional("data", fn) && present != nullptr) *present = true;
    });
  };
}

}  // namespace sdk::zarn
