// A process-wide registry of plugin creators by type name, filled at start-up and read after.
// The client and visitor plugin registries are two of these.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/check.h"
#include "base/error.h"
#include "base/format.h"

namespace tunnel::plugin {

template <class CreatorFn>
class Registry {
 public:
  // Adds fn under name; a name registered twice stops the program with "plugin [%s] is already
  // registered".
  void Register(std::string_view name, CreatorFn fn) {
    ZARN_CHECK(!creators_.contains(name), base::Sprintf("plugin [%s] is already registered", name));
    creators_.emplace(std::string(name), std::move(fn));
  }

  // The creator of name, or "plugin [%s] is not registered".
  base::Result<const CreatorFn*> Find(std::string_view name) const {
    auto it = creators_.find(name);
    if (it == creators_.end()) {
      return std::unexpected(base::Errorf("plugin [%s] is not registered", name));
    }
    return &it->second;
  }

 private:
  std::map<std::string, CreatorFn, std::less<>> creators_;
};

}  // namespace tunnel::plugin
