// Taking a stream's bytes on the task that delivered them. A stream whose bytes arrive on a task
// of its own (a multiplexer's reader) may tell its watcher with FireUnlocked once it holds none of
// its locks; the watcher's notify may then hand DeferToFiringTask the work it would otherwise
// schedule elsewhere, and that work runs on the delivering task right after notify returns,
// free to call into the stream without waiting (TryRead, TryWrite). This spares a hand-over to
// another thread and its wake-up on every small message.
#pragma once

#include <functional>

#include "base/net/conn.h"

namespace base::net {

// Tells w (as WatchNotifier::Fire does) and then runs what its notify deferred. The caller
// holds none of the stream's locks.
void FireUnlocked(WatchNotifier& w);

// Inside a notify run by FireUnlocked: fn runs on the same task once notify has returned and
// the notifier is let go; fn must keep alive what it uses. Elsewhere (a plain Fire, another
// thread, or a second call), false, and fn is dropped.
bool DeferToFiringTask(std::function<void()> fn);

}  // namespace base::net
