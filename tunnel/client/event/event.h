// What a proxy wrapper asks of its manager: send a NewProxy or a CloseProxy to the server.
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "base/error.h"
#include "tunnel/msg/messages.h"

namespace tunnel::client::event {

inline constexpr base::Kind ErrPayloadType{"error payload type"};

struct StartProxyPayload {
  std::shared_ptr<msg::NewProxy> NewProxyMsg;
};

struct CloseProxyPayload {
  std::shared_ptr<msg::CloseProxy> CloseProxyMsg;
};

// Handles one payload; any payload but the two above fails with ErrPayloadType.
using Handler = std::function<base::Error(const std::any& payload)>;

}  // namespace tunnel::client::event
