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

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<ReadWriter> rw) {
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
  if (send_ch_.Send(done_, outgoing{.m = std::move(m), .written = {}})) return base::ErrEOF;
  return {};
}

base::Error Dispatcher::Flush(const base::Context& ctx) {
  auto [written, raise] = base::WithCancel(base::Background());
  if (done_.Err() || send_ch_.Send(done_, outgoing{.m = {}, .written = raise})) {
    return base::ErrEOF;
  }
  switch (base::Select(written.Done(), done_.Done(), ctx.Done())) {
    case 0:
      return {};
    case 1:
      return base::ErrEOF;
    default:
      return ctx.Err();
  }
}

void Dispatcher::sendLoop() {
  for (;;) {
    std::optional<outgoing> o;
    if (base::Select(base::OnRecv(send_ch_, &o), done_.Done()) != 0 || !o) return;
    if (o->written) {
      o->written();
      continue;
    }
    // A broken stream shows as a read error, which ends the dispatcher.
    (void)rw_->WriteMsg(o->m);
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
