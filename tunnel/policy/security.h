// Unsafe features: capabilities that the host program must allow by name before a
// configuration may use them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel::policy {

// Value sources of type "exec" (a command run for a secret) for authentication tokens.
inline constexpr std::string_view TokenSourceExec = "TokenSourceExec";

// A table of feature name to flag. A name that is absent or set to false is not enabled; so is
// every name when there is no set at all (callers hold it by pointer and pass none).
class UnsafeFeatures {
 public:
  UnsafeFeatures() = default;
  explicit UnsafeFeatures(std::map<std::string, bool, std::less<>> features)
      : features_(std::move(features)) {}

  bool IsEnabled(std::string_view name) const {
    auto it = features_.find(name);
    return it != features_.end() && it->second;
  }

 private:
  std::map<std::string, bool, std::less<>> features_;
};

// The set that enables each of the given names.
inline UnsafeFeatures NewUnsafeFeatures(const std::vector<std::string>& allowed) {
  std::map<std::string, bool, std::less<>> features;
  for (const std::string& name : allowed) features[name] = true;
  return UnsafeFeatures(std::move(features));
}

}  // namespace tunnel::policy
