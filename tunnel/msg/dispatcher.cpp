/*
 * Runs the control stream on two kinds of task that share the queue and its flags under mu_.
 * Senders append to queue_ and start sendLoop when none is active, so one task at most writes at a
 * time. readLoop passes messages to handlers_ and alone ends the dispatcher, when a read fails.
 * Handlers are registered before Run, which lets readLoop look them up without the lock.
 */
#include "tunnel/msg/dispatcher.h"

#include <optional>
#include <utility>

#include "base/net/watch.h"

namespace tunnel::msg {

Handler AsyncHandler(Handler h) {
  // Captures m by copy, since readLoop's message is gone by the time the task may run.
  return [h = std::move(h)](const Message& m) { base::Go("msg-handler", [h, m] { h(m); }); };
}

Dispatcher::Dispatcher(std::shared_ptr<ReadWriter> rw) : rw_(std::move(rw)) {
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

void Dispatcher::Run(std::function<void()> ended) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
    // Messages queued before Run get their send task now.
    if (!queue_.empty() && !sending_) {
      sending_ = true;
      base::Go("msg-send", [self = shared_from_this()] { self->sendLoop(); });
    }
  }
  ended_fn_ = std::move(ended);
  base::Go("msg-read", [self = shared_from_this()] { self->readLoop(); });
}

bool Dispatcher::park() {
  auto* awaiter = dynamic_cast<base::net::ReadAwaiter*>(rw_.get());
  if (awaiter == nullptr) return false;
  return awaiter->AwaitReadable(
      [self = shared_from_this()] { base::GoPooled("msg-read", [self] { self->readLoop(); }); });
}

base::Error Dispatcher::enqueue(outgoing o) {
  std::unique_lock lock(mu_);
  // With 99 entries a caller passes and makes it 100; the next sleeps until sendLoop pops one or
  // the read loop ends.
  room_.wait(lock, [this] { return ended_ || queue_.size() < kSendQueue; });
  if (ended_) return base::ErrEOF;
  queue_.push_back(std::move(o));
  if (sending_ || !running_) return {};
  // The send task runs while there is something to write, and ends when the queue is empty.
  sending_ = true;
  lock.unlock();
  base::Go("msg-send", [self = shared_from_this()] { self->sendLoop(); });
  return {};
}

base::Error Dispatcher::Send(Message m) { return enqueue(outgoing{.m = std::move(m), .written = {}}); }

base::Error Dispatcher::Flush(const base::Context& ctx) {
  auto [written, raise] = base::WithCancel(base::Background());
  // The mark takes a queue slot like a message, so sendLoop reaches it only after the earlier
  // writes have returned.
  if (enqueue(outgoing{.m = {}, .written = raise})) return base::ErrEOF;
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
    outgoing o;
    {
      std::lock_guard lock(mu_);
      // Finding the queue empty and clearing sending_ share one lock hold, so a concurrent enqueue
      // either has its entry popped here or starts a new task.
      if (ended_ || queue_.empty()) {
        sending_ = false;
        return;
      }
      o = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_one();
    if (o.written) {
      o.written();
      continue;
    }
    // A broken stream shows as a read error, which ends the dispatcher.
    (void)rw_->WriteMsg(o.m);
  }
}

void Dispatcher::readLoop() {
  for (;;) {
    if (park()) return;
    auto m = rw_->ReadMsg();
    if (!m) {
      {
        // ended_ is set before Done is raised, so whoever sees Done gets ErrEOF from Send.
        // Clearing the queue drops Flush marks unraised; their waiters wake through done_.
        std::lock_guard lock(mu_);
        ended_ = true;
        queue_.clear();
      }
      room_.notify_all();
      raise_done_();
      if (ended_fn_) ended_fn_();
      return;
    }
    if (const Handler& h = handlers_[m->index()]) h(*m);
  }
}

}  // namespace tunnel::msg
