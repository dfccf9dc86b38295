/*
 * Builds the in-process listener from one fixed set of options, so that its callers share the same
 * queue size, closing behaviour and error texts.
 */
#include "tunnel/util/net/net.h"

namespace tunnel::util::net {

std::shared_ptr<base::net::InternalListener> NewInternalListener() {
  return std::make_shared<base::net::InternalListener>(base::net::InternalListenerOptions{
      .capacity = 128,
      .when_full = base::net::InternalListenerOptions::WhenFull::kDropAndClose,
      .drain_after_close = true,
      .accept_closed_text = "listener closed",
      .put_closed_text = "put conn error: listener is closed",
      .network = "internal",
      .address = "internal",
  });
}

}  // namespace tunnel::util::net
