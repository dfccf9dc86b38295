// Tasks for short jobs that come often, on the elastic pool of threads that Blocking calls use
// (base/task.h), without the Boost headers.
//
//   base::Error err = base::TryGoPooled("work-conn", [conn] { serve(conn); });
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace base {

// TryGo (base/sync.h) for short jobs that come often: fn runs on an idle thread of the pool when
// one waits, else on a new thread that joins the pool after it. The pool keeps at most 8 threads
// waiting for work, each for 30 s at most. Waking an idle thread is quick also on a busy machine,
// where a new thread waits for its first turn behind the runnable ones. The thread is named name
// while fn runs; unlike Go's, it keeps its OpenSSL state between jobs.
Error TryGoPooled(std::string_view name, std::move_only_function<void()> fn);

}  // namespace base
