// Module-internal: the first pass of the typed decoders.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tunnel::config::v1 {

// The envelope of a typed object, read leniently: the `type` text and the raw `plugin` value
// (none when absent).
struct TypedEnvelope {
  std::string Type;
  const base::json::Value* Plugin = nullptr;
};
base::Result<TypedEnvelope> ReadTypedEnvelope(const base::json::Value& v);
// Empty input (only white space) or the literal null.
bool IsEmptyOrNull(std::string_view data);

}  // namespace tunnel::config::v1
