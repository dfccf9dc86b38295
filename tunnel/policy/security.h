// Unsafe features: engine behaviours that the host program must allow by name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tunnel::policy {

// Value sources of type "exec" for authentication tokens.
inline constexpr std::string_view TokenSourceExec = "TokenSourceExec";

// The features the operator allowed. A name that is absent or false is not allowed, and so is
// every name when there is no set at all.
struct UnsafeFeatures {
  std::map<std::string, bool, std::less<>> Features;

  bool IsEnabled(std::string_view name) const {
    auto it = Features.find(name);
    return it != Features.end() && it->second;
  }
};

inline bool IsEnabled(const UnsafeFeatures* features, std::string_view name) {
  return features != nullptr && features->IsEnabled(name);
}

}  // namespace tunnel::policy
