// Taking a stream's bytes on the task that delivered them. A stream whose bytes arrive on a task
// of its own (a multiplexer's reader) may tell its watcher with FireUnlocked once it holds none of
// its locks; the watcher's notify may then hand DeferToFiringTask the work it would otherwise
// schedule elsewhere, and that work runs on the delivering task right after notify returns,
// free to call into the stream without waiting (TryRead, TryWrite). This spares a hand-over to
// another thread and its wake-up on every small message.
#pragma once

#include <functional>
#include <span>

#include "base/net/conn.h"

namespace base::net {

// Tells w (as WatchNotifier::Fire does) and then runs what its notify deferred. The caller
// holds none of the stream's locks.
void FireUnlocked(WatchNotifier& w);

// Inside a notify run by FireUnlocked: fn runs on the same task once notify has returned and
// the notifier is let go; fn must keep alive what it uses. Elsewhere (a plain Fire, another
// thread, or a second call), false, and fn is dropped.
bool DeferToFiringTask(std::function<void()> fn);

// A stream that can take a write without waiting on the connection below (TLSConn). Wrappers
// that only look at a stream's writes forward their inner stream's.
class NoWaitWriter {
 public:
  virtual ~NoWaitWriter() = default;
  // Takes all of data at once and writes what the connection below takes without waiting; the
  // rest is kept, in order, for the next Write (or Close), which someone must then call. True
  // when bytes were kept. ErrWouldBlock, taking nothing, when that cannot be done without
  // waiting.
  virtual Result<bool> WriteNoWait(std::span<const uint8_t> data) = 0;
};

// A stream that sends several buffers as one write to what lies below: a socket hands them to
// the kernel together, a TLS connection seals each into records of its own (a buffer starts a
// record, so that a reader which takes a frame's header apart from its payload opens the payload
// straight into place) and sends the records together. Wrappers that only look at a stream's
// writes forward their inner stream's.
class GatherWriter {
 public:
  virtual ~GatherWriter() = default;
  // Writes the parts in order, as Write would their concatenation. A wrapper over a stream
  // that has no such write returns ErrUnsupported, writing nothing.
  virtual Error WriteGathered(std::span<const std::span<const uint8_t>> parts) = 0;
};

}  // namespace base::net
