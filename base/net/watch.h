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
#include "base/time.h"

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

// A stream whose reader may wait for its next bytes on the relay pool rather than on a thread of
// its own (TLSConn over a socket): for a reader that keeps a long-lived, mostly idle connection.
class ReadAwaiter {
 public:
  virtual ~ReadAwaiter() = default;
  // With nothing buffered to read, waits on the relay pool, holding no thread, until the
  // connection below brings bytes or its reading ends, then runs ready on a pool thread (ready
  // must not wait); the next Read takes those bytes, or reports the end. False, starting
  // nothing and never calling ready, when a Read may have bytes at once (some are buffered here)
  // or the stream cannot be waited on so: the caller reads as usual. One reader at a time: no
  // Read may run until ready has run, and the caller keeps the stream alive until then.
  virtual bool AwaitReadable(std::function<void()> ready) = 0;
  // Waits on this thread, up to d, until a Read may go on without waiting (bytes are buffered
  // or have come, or reading has ended): true then, false when d passed first or the stream
  // cannot tell (the default). A close during the wait may go unseen until d has passed.
  virtual bool WaitReadable(Duration d) {
    (void)d;
    return false;
  }
};

// Waits on this thread, up to d, until c may be read without waiting: through c's own
// WaitReadable when it is a ReadAwaiter, else by polling the descriptor below it. True then;
// false when d passed first or c cannot tell (no descriptor).
bool WaitReadable(Conn& c, Duration d);
// Polls fd, up to d, for bytes to read (or its end): true when they are there.
bool PollReadable(int fd, Duration d);

}  // namespace base::net
