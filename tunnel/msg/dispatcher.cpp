#include "tunnel/msg/dispatcher.h"

#include <optional>
#include <utility>

namespace tunnel::msg {

Handler AsyncHandler(Handler h) {
  return [h = std::move(h)](const Message& m) { base::Go("msg-handler", [h, m] { h(m); }); };
}

Dispatcher::Dispatcher(std::shared_ptr<ReadWriter> rw) : rw_(std::move(rw)), send_ch_(kSendQueue) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  done_ = ctx;
  raise_done_ = cancel;
}

std::shared_ptr<Dispatcher> Dispatcher::New(std::shared_ptr<ReadWriter> rw) {
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(rw)));
}

void Dispatcher::RegisterHandler(const Message& prototype, Handler h) {
  handlers_[prototype.index()] = std::move(h);
}

void Dispatcher::Run() {
  base::Go("msg-send", [self = shared_from_this()] { self->sendLoop(); });
  base::Go("msg-read", [self = shared_from_this()] { self->readLoop(); });
}

base::Error Dispatcher::Send(Message m) {
  if (done_.Err()) return base::ErrEOF;
  if (send_ch_.Send(done_, std::move(m))) return base::ErrEOF;
  return {};
}

void Dispatcher::sendLoop() {
  for (;;) {
    std::optional<Message> m;
    if (base::Select(base::OnRecv(send_ch_, &m), done_.Done()) != 0 || !m) return;
    // A broken stream shows as a read error, which ends the dispatcher.
    (void)rw_->WriteMsg(*m);
  }
}

void Dispatcher::readLoop() {
  for (;;) {
    auto m = rw_->ReadMsg();
    if (!m) {
      raise_done_();
      return;
    }
    if (const Handler& h = handlers_[m->index()]) h(*m);
  }
}

}  // namespace tunnel::msg
