/*
 * Pairs requests with their answers across threads. Do registers a channel under the answer's type
 * and lane key, sends the request and blocks; Dispatch, which must run on another thread
 * meanwhile, finds that channel and puts the answer in it. Both share the registry under mu_,
 * which is released before sending or waiting.
 */
#include "tunnel/transport/message.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/sync.h"

namespace tunnel::transport {

namespace {

class transporterImpl : public MessageTransporter {
 public:
  explicit transporterImpl(std::shared_ptr<MessageSender> sender) : sender_(std::move(sender)) {}

  base::Error Send(msg::Message m) override { return sender_->Send(std::move(m)); }

  base::Result<msg::Message> Do(const base::Context& ctx, msg::Message req,
                                std::string_view lane_key,
                                std::string_view recv_msg_type) override {
    // One slot lets the dispatching thread leave the answer and return, even if this call has not
    // reached Recv yet.
    base::Chan<msg::Message> ch(1);
    {
      // Registering comes before sending, or a quick answer would find no waiter.
      std::unique_lock lock(mu_);
      registry_[std::string(recv_msg_type)].insert_or_assign(std::string(lane_key), ch);
    }
    auto leave = [&] {
      {
        std::unique_lock lock(mu_);
        auto& lanes = registry_[std::string(recv_msg_type)];
        // Only this call's own registration: a later Do may have taken the key over.
        auto it = lanes.find(lane_key);
        if (it != lanes.end() && it->second.SameAs(ch)) lanes.erase(it);
      }
      // Closing releases a dispatcher that copied the channel before the erase and is blocked on
      // its full slot.
      ch.Close();
    };
    if (base::Error err = sender_->Send(std::move(req))) {
      leave();
      return std::unexpected(err);
    }
    auto answer = ch.Recv(ctx);
    leave();
    return answer;
  }

  bool Dispatch(msg::Message m, std::string_view lane_key) override {
    std::string type(msg::TypeName(m));
    return DispatchWithType(std::move(m), type, lane_key);
  }

  bool DispatchWithType(msg::Message m, std::string_view msg_type,
                        std::string_view lane_key) override {
    std::optional<base::Chan<msg::Message>> ch;
    {
      std::shared_lock lock(mu_);
      auto lanes = registry_.find(msg_type);
      if (lanes == registry_.end()) return false;
      auto it = lanes->second.find(lane_key);
      if (it == lanes->second.end()) return false;
      // The copy is used after the lock is released: a Send blocked under mu_ would keep leave
      // from taking it to close the channel.
      ch = it->second;
    }
    // Waits while the queue holds an earlier answer; a waiter that has gone closed it.
    return ch->Send(std::move(m));
  }

 private:
  std::shared_ptr<MessageSender> sender_;
  std::map<std::string, std::map<std::string, base::Chan<msg::Message>, std::less<>>, std::less<>>
      registry_;
  base::RWMutex mu_;
};

}  // namespace

std::shared_ptr<MessageTransporter> NewMessageTransporter(std::shared_ptr<MessageSender> sender) {
  return std::make_shared<transporterImpl>(std::move(sender));
}

}  // namespace tunnel::transport
