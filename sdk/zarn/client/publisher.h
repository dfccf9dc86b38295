// The publisher of a resource as the service shows it.
#pragma once

#include <string>

namespace base::json {
class ObjectReader;
}  // namespace base::json

namespace sdk::zarn {

struct Publisher {
  std::string Name;
  bool Verified = false;
};

// Reads the wire form {"name", "verified"} by the answer rules (answer.h).
void readPublisherWire(base::json::ObjectReader& r, Publisher* out);

}  // namespace sdk::zarn
