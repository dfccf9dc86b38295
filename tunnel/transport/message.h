// Request and answer over a session's message sender: a requester sends a message and waits for
// the one answer of a given type that carries its lane key (the NAT traversal's transaction ID),
// which the session's read side hands over with Dispatch.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/msg/dispatcher.h"
#include "tunnel/msg/messages.h"

namespace tunnel::transport {

using MessageSender = msg::MessageSender;

class MessageTransporter {
 public:
  virtual ~MessageTransporter() = default;
  // DispatchWithType with the message's type name.
  virtual bool Dispatch(msg::Message m, std::string_view lane_key) = 0;
  // Hands m to the Do waiting for (type name, lane key); true when it was delivered, false
  // when nobody waits or the waiter has gone.
  virtual bool DispatchWithType(msg::Message m, std::string_view msg_type,
                                std::string_view lane_key) = 0;
  // Sends req and waits for the answer of type recv_msg_type with lane_key, or for ctx to end
  // (then its error). A later Do for the same type and key takes the place of this one.
  virtual base::Result<msg::Message> Do(const base::Context& ctx, msg::Message req,
                                        std::string_view lane_key,
                                        std::string_view recv_msg_type) = 0;
  virtual base::Error Send(msg::Message m) = 0;
};

std::shared_ptr<MessageTransporter> NewMessageTransporter(std::shared_ptr<MessageSender> sender);

}  // namespace tunnel::transport
