// The publisher of a resource as the service shows it.
#pragma once

#include <string>

namespace sdk::zarn {

struct Publisher {
  std::string Name;
  bool Verified = false;
};

}  // namespace sdk::zarn
