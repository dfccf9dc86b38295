// Connection interfaces of the tunnel engine beyond base::net::Conn.
#pragma once

#include "base/context.h"

namespace tunnel::util::net {

// A connection that carries a context: the one of the session or proxy it serves. Wrappers find
// it on the connection they wrap with dynamic_cast.
class ContextConn {
 public:
  virtual ~ContextConn() = default;
  virtual base::Context Context() const = 0;
  virtual void WithContext(const base::Context& ctx) = 0;
};

}  // namespace tunnel::util::net
