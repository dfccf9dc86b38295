// Environment lookup that tests can replace.
//
//   const base::env::Env& env = base::env::Process();
//   if (auto v = base::env::LookupNonEmpty(env, "ZARN_TOKEN")) ...
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace base::env {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's value, or nothing when it is not set (an empty value is set).
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
};

// The process's own environment.
const Env& Process();

// A fixed environment for tests.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> Lookup(std::string_view name) const override;
  void Set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void Unset(std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The value only when the variable is set and non-empty: the rule for variables whose
// empty value means "not given".
std::optional<std::string> LookupNonEmpty(const Env& env, std::string_view name);
inline bool IsSetNonEmpty(const Env& env, std::string_view name) {
  return LookupNonEmpty(env, name).has_value();
}

}  // namespace base::env
