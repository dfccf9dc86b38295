// Tasks: coroutines that run on a few executor threads, for orchestration with many waits and
// few bytes (runners, watchers, drains, retries). A waiting task costs its coroutine frame, not a
// thread stack.
//
//   base::Task<void> Watch(base::Context ctx, base::Signal changed, base::Clock& clock) {
//     for (;;) {
//       const int first =
//           co_await base::Select(ctx, changed, base::DeadlineAfter(clock, base::kSecond));
//       switch (first) {
//         case 0: co_return;     // ctx ended
//         case 1: break;         // changed was raised (and its raise is taken)
//         case 2: break;         // a second passed on clock
//       }
//       base::Error err = co_await base::Blocking([] { return fsyncSomething(); });
//     }
//   }
//   base::Spawn("watch", Watch(ctx, changed, clock));
//
// Rules:
// - A task never blocks its thread: file locks, fsync, network exchanges and other blocking
//   calls go through Blocking, which runs them on an elastic pool of threads.
// - Take a task's parameters by value. A coroutine keeps references, and what they refer to is
//   gone when the caller does not await the task at once.
// - Signal and Broadcast are handles: copies share one signal.
// - g++ 12 destroys a lambda written inside a co_await expression twice (a copy of it, so moving
//   out of it does not help). Name a lambda that owns anything (captures other than references
//   and plain values) in a statement of its own before the co_await that uses it. It has also
//   miscompiled a co_await inside an if condition (a crash on resumption): await into a variable
//   and test that.
//
// This is the one public header that includes Boost (a coroutine type cannot hide behind an
// opaque implementation).
#pragma once

// Boost.Asio's awaitable uses std::exchange without including <utility>.
// clang-format off
#include <utility>
// clang-format on

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace base {

// A coroutine returning T. It starts when it is awaited or spawned.
template <class T = void>
using Task = boost::asio::awaitable<T>;

class Signal;
class Broadcast;

namespace detail {
struct SignalState;
struct BroadcastState;
struct SelectCase;
SelectCase ToSelectCase(const Signal& s);
SelectCase ToSelectCase(const Broadcast& b);
void RunBlocking(std::move_only_function<void()> job);
}  // namespace detail

// A fixed pool of threads that runs tasks, or (Driven) none: then the tasks run on whichever
// thread calls RunReady or RunOneFor, which can tell when none of them has anything to do.
class Executor {
 public:
  struct Driven {};

  explicit Executor(size_t threads);
  explicit Executor(Driven);
  // Waits for its tasks' Blocking calls to return, then stops the threads; tasks still waiting
  // are destroyed without resuming.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The process's executor: min(4, cores) threads, at least 2. It lives until the process ends.
  static Executor& Default();

  size_t Threads() const;
  boost::asio::any_io_executor Get() const;

  // Driven only (one calling thread at a time): runs the steps of its tasks that are ready, and
  // those they make ready, until none is; answers how many ran.
  size_t RunReady();
  // Driven only: waits up to d for a step to become ready and runs it; false when none came.
  bool RunOneFor(Duration d);
  // The Blocking calls of its tasks that have not yet handed their task back.
  size_t BlockingOut() const;

 private:
  friend void detail::RunBlocking(std::move_only_function<void()> job);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts task on the executor: the given one, else the one running the calling task, else
// Default(). The task owns itself; an exception that leaves it ends the process with a message
// naming the task.
void Spawn(std::string_view name, Task<void> task);
void Spawn(Executor& executor, std::string_view name, Task<void> task);

// A one-slot signal: Raise never blocks, and raises that nobody has taken yet coalesce into one.
// A wait (or a Select case) takes the raise.
class Signal {
 public:
  Signal();

  void Raise() const;
  // Takes a pending raise; false when there is none.
  bool TryTake() const;
  // Waits for a raise and takes it.
  Task<void> Wait() const;

 private:
  friend detail::SelectCase detail::ToSelectCase(const Signal&);
  std::shared_ptr<detail::SignalState> state_;
};

// Closed once, and then ready for every waiter forever.
class Broadcast {
 public:
  Broadcast();

  // Closes it; false when it was closed already.
  bool Close() const;
  bool Closed() const;
  Task<void> Wait() const;

 private:
  friend detail::SelectCase detail::ToSelectCase(const Broadcast&);
  std::shared_ptr<detail::BroadcastState> state_;
};

// A Select case ready once the steady reading of clock reaches at.
struct ClockDeadline {
  Clock* clock;
  Duration at;
};
// The deadline d after now on clock; fix it once and reuse it to bound several waits together.
ClockDeadline DeadlineAfter(Clock& clock, Duration d);

namespace detail {

struct SelectCase {
  enum class Kind { kSignal, kBroadcast, kContext, kDeadline };
  Kind kind = Kind::kSignal;
  std::shared_ptr<SignalState> signal;
  std::shared_ptr<BroadcastState> broadcast;
  Context ctx;
  ClockDeadline deadline{};
};

SelectCase ToSelectCase(const Context& ctx);
SelectCase ToSelectCase(const ClockDeadline& d);

Task<int> SelectCases(std::vector<SelectCase> cases);

// Resumes a task suspended by Suspend, with a value, on the task's own executor. Called once.
using Resume = std::move_only_function<void(int)>;

// Suspends the awaiting task and calls init with the means to resume it; the co_await yields the
// value given to that Resume.
template <class Init>
Task<int> Suspend(Init init) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(int)>(
      [init = std::move(init)](auto handler) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        std::move(init)(Resume([h = std::move(handler), ex](int value) mutable {
          boost::asio::post(ex, [h = std::move(h), value]() mutable { std::move(h)(value); });
        }));
      },
      boost::asio::use_awaitable);
}

// Runs job on a thread of the elastic blocking pool: an idle thread when there is one, else a
// new one. Threads end after 30 s without work.
void RunBlocking(std::move_only_function<void()> job);  // counted in its executor's BlockingOut

template <class R>
struct BlockingOut {
  std::optional<R> value;
  std::exception_ptr ex;
  template <class F>
  void Run(F& fn) {
    try {
      value.emplace(fn());
    } catch (...) {
      ex = std::current_exception();
    }
  }
  R Take() {
    if (ex) std::rethrow_exception(ex);
    return std::move(*value);
  }
};

template <>
struct BlockingOut<void> {
  std::exception_ptr ex;
  template <class F>
  void Run(F& fn) {
    try {
      fn();
    } catch (...) {
      ex = std::current_exception();
    }
  }
  void Take() {
    if (ex) std::rethrow_exception(ex);
  }
};

void BlockOnImpl(Executor& executor, Task<void> task);

template <class T>
Task<void> StoreResult(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

}  // namespace detail

template <class T>
concept TaskSelectCase = std::same_as<T, Signal> || std::same_as<T, Broadcast> ||
    std::same_as<T, Context> || std::same_as<T, ClockDeadline>;

// Waits until one case is ready and answers its index (in argument order; when several are
// ready at once, the first). Cases: a Signal (its raise is taken only when its case is the
// answer), a Broadcast (closed), a Context (ended) and a ClockDeadline (reached).
template <class... Cases>
requires(TaskSelectCase<Cases>&&...) Task<int> Select(const Cases&... cases) {
  return detail::SelectCases(std::vector<detail::SelectCase>{detail::ToSelectCase(cases)...});
}

namespace detail {
template <class R>
Task<R> AwaitBlocking(std::move_only_function<void()> job, std::shared_ptr<BlockingOut<R>> out) {
  auto init = [&job](Resume resume) {
    RunBlocking([job = std::move(job), resume = std::move(resume)]() mutable {
      job();
      resume(0);
    });
  };
  auto wait = Suspend(std::move(init));
  co_await std::move(wait);
  co_return out->Take();
}
}  // namespace detail

// Runs fn on the blocking pool and resumes the task with its result; the task's thread goes on
// running other tasks meanwhile.
template <class F>
Task<std::invoke_result_t<std::decay_t<F>&>> Blocking(F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto out = std::make_shared<detail::BlockingOut<R>>();
  std::move_only_function<void()> job = [fn = std::decay_t<F>(std::forward<F>(fn)), out]() mutable {
    out->Run(fn);
  };
  return detail::AwaitBlocking<R>(std::move(job), std::move(out));
}

// Runs task on the executor and blocks the calling thread until it ends, for code outside tasks
// (start-up, tests). Never call it from a task.
template <class T>
T BlockOn(Task<T> task, Executor& executor = Executor::Default()) {
  if constexpr (std::is_void_v<T>) {
    detail::BlockOnImpl(executor, std::move(task));
  } else {
    std::optional<T> out;
    detail::BlockOnImpl(executor, detail::StoreResult(std::move(task), &out));
    return std::move(*out);
  }
}

}  // namespace base
