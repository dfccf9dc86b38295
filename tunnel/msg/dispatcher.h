// The two loops that own a control stream: one writes queued messages in order, the other reads
// messages and hands each to the handler registered for its type.
//
//   auto d = msg::NewDispatcher(conn);
//   d->RegisterHandler(msg::ReqWorkConn{}, msg::AsyncHandler(onReqWorkConn));
//   d->RegisterHandler(msg::Pong{}, onPong);
//   d->Run([] { /* the read side has ended */ });
//   (void)d->Send(msg::Ping{});
//   d->Done().Wait();   // the read side has ended (the owner closed the stream, or it failed)
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "tunnel/msg/messages.h"
#include "tunnel/msg/read_writer.h"

namespace tunnel::msg {

// Sends one message; what the dispatcher offers to those that only send.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual base::Error Send(Message m) = 0;
};

using Handler = std::function<void(const Message&)>;

// A handler that runs h on a task of its own for each message and returns at once.
Handler AsyncHandler(Handler h);

class Dispatcher : public MessageSender, public std::enable_shared_from_this<Dispatcher> {
 public:
  // The room of the send queue.
  static constexpr size_t kSendQueue = 100;

  // Registers h for the type of prototype (any message of that type), replacing an earlier
  // handler of that type. Only before Run.
  void RegisterHandler(const Message& prototype, Handler h);
  template <Record T>
  void RegisterHandler(Handler h) {
    RegisterHandler(Message(std::in_place_type<T>), std::move(h));
  }

  // Starts the read loop on a task that holds the dispatcher, and returns at once. Once only.
  // Over a read-writer that can wait for its stream's bytes on the relay pool (a
  // base::net::ReadAwaiter), the loop holds no thread between messages: it waits there and
  // reads on from a pooled task once bytes come.
  // Queued messages are written by a send task that runs while the queue has any and ends when
  // it is empty, so an idle control stream holds no thread for its writes. ended, when given,
  // runs on the read loop's task once that loop has ended and Done is raised: the owner's
  // clean-up, with no task of its own waiting for it.
  void Run(std::function<void()> ended = nullptr);

  // Queues m, waiting while the queue is full. ErrEOF once the read loop has ended (also when
  // it ends during the wait); a message queued as it ends is never written.
  base::Error Send(Message m) override;

  // Waits until every message queued before the call has been written: nil; ErrEOF once the
  // read loop has ended first; ctx.Err() when ctx ends first. What a graceful close calls
  // before it closes the stream.
  base::Error Flush(const base::Context& ctx);

  // Ready once the read loop has ended; never lowered again.
  base::DoneSignal Done() const { return done_.Done(); }

 private:
  friend std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<ReadWriter> rw);
  explicit Dispatcher(std::shared_ptr<ReadWriter> rw);
  void sendLoop();
  void readLoop();
  // Waits for the next message's bytes on the relay pool, the loop going on from another task;
  // false when rw_ cannot wait so, and this task reads.
  bool park();

  // A message to write, or (written set) a mark that Flush waits on.
  struct outgoing {
    Message m;
    base::CancelFunc written;
  };
  // Queues o, waiting while the queue is full; ErrEOF once the read loop has ended.
  base::Error enqueue(outgoing o);

  std::shared_ptr<ReadWriter> rw_;
  // The send queue, and whether a send task is draining it; ended_ once the read loop ended.
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<outgoing> queue_;
  bool running_ = false;
  bool sending_ = false;
  bool ended_ = false;
  base::Context done_;
  base::CancelFunc raise_done_;
  std::array<Handler, kMessageTypes + 1> handlers_;
  // Run's ended; set before the read loop starts.
  std::function<void()> ended_fn_;
};

// A dispatcher over rw, which it never closes. Nothing runs until Run.
std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<ReadWriter> rw);

}  // namespace tunnel::msg
