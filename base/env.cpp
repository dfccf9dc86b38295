/*
 * Looks up variables in the process environment or in a fixed map, both behind Env. LookupNonEmpty
 * works on either and treats an empty value as missing.
 */
#include "base/env.h"

#include <cstdlib>

namespace base::env {
namespace {

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    // getenv needs a terminated name; a name with NUL or '=' can never be set.
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        name.find('=') != std::string_view::npos) {
      return std::nullopt;
    }
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later setenv may invalidate the pointer.
    return std::string(v);
  }
};

}  // namespace

const Env& Process() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static const ProcessEnv* env = new ProcessEnv();
  return *env;
}

std::optional<std::string> MapEnv::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void MapEnv::Unset(std::string_view name) {
  auto it = vars_.find(name);
  // Unsetting an unknown name does nothing.
  if (it != vars_.end()) vars_.erase(it);
}

std::optional<std::string> LookupNonEmpty(const Env& env, std::string_view name) {
  std::optional<std::string> v = env.Lookup(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace base::env
