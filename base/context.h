// Contexts: cancellation, deadlines and request-scoped values passed down a call tree.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 5 * base::kSecond);
//   ...
//   cancel();   // always call it once the work is done: it frees the context's resources
//
// A Context is a cheap copyable handle; a default-constructed one is Background(). Every
// call that can block takes one and returns promptly with ctx.Err() when it ends. Done() can
// be waited on alone or in base::Select together with channels and timers.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {

// A key for Context values, compared by its address. Declare keys as
//   inline constexpr base::ContextKey<std::string> kRequestIDKey{"request-id"};
// The name is for debugging only.
template <class T>
class ContextKey {
 public:
  constexpr explicit ContextKey(const char* name = "") : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  constexpr const char* Name() const { return name_; }

 private:
  const char* name_;
};

namespace detail {
struct ContextNode;
}

// The "done" side of a context: ready once the context is cancelled or its deadline passes.
// A DoneSignal of a context that can never end is never ready.
class DoneSignal {
 public:
  DoneSignal() = default;

  bool Ready() const { return ev_ && ev_->Fired(); }
  // Blocks until ready. Blocks forever on a context that can never end.
  void Wait() const;
  // Blocks until ready or until d has passed; true when ready.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime t) const;

  // For base::Select.
  detail::CaseDesc Desc() const;

 private:
  friend class Context;
  explicit DoneSignal(std::shared_ptr<detail::Event> ev) : ev_(std::move(ev)) {}
  std::shared_ptr<detail::Event> ev_;
};

class Context {
 public:
  // Background().
  Context();

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Error Err() const;
  // Why the context ended: the cause given to a CancelCauseFunc, else the same as Err().
  // Empty while the context is live, and for WithoutCancel contexts.
  Error Cause() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<SteadyTime> Deadline() const;
  DoneSignal Done() const;

  // The value stored under key by the nearest WithValue, or nothing.
  template <class T>
  std::optional<T> Value(const ContextKey<T>& key) const {
    const void* p = rawValue(&key);
    if (p == nullptr) return std::nullopt;
    return *static_cast<const T*>(p);
  }

  // Whether two handles refer to the same context.
  bool SameAs(const Context& o) const { return node_ == o.node_; }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const void* rawValue(const void* key) const;

  std::shared_ptr<const detail::ContextNode> node_;
};

// The root context: never cancelled, no deadline, no values.
Context Background();
// Like Background, marking places where the right context is not plumbed through yet.
Context TODO();

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

// A child that ends when cancel is called or the parent ends, whichever comes first.
// Calling cancel more than once does nothing.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; cancel(cause) records cause as the context's Cause() (an empty cause
// records ErrCanceled). Err() is ErrCanceled either way.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends with ErrDeadlineExceeded at deadline (or at the parent's deadline
// when that is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A child that also ends with ErrDeadlineExceeded once timeout has passed on clock. On the real
// clock this is WithTimeout; on another clock a task sleeps on it, so a fake clock advanced past
// the timeout ends the context. cancel waits for that task, so call it before the clock goes.
std::pair<Context, CancelFunc> WithClockTimeout(const Context& parent, Clock& clock,
                                                Duration timeout);

namespace detail {
Context WithValueRaw(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

// A child carrying value under key; everything else comes from the parent.
template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return detail::WithValueRaw(parent, &key, std::make_shared<const T>(std::forward<V>(value)));
}

// A child with the parent's values that is never cancelled and has no deadline.
Context WithoutCancel(const Context& parent);

// Runs fn on its own task once ctx ends (at once when it has ended already). The returned
// stop function unregisters fn and returns true if that prevented it from running.
StopFunc AfterFunc(const Context& ctx, std::function<void()> fn);

// ctx.Cause().
inline Error Cause(const Context& ctx) { return ctx.Cause(); }

// The cause a NotifyContext (and its children) carries when a signal ended it: ErrCanceled in
// its text and to Is, with the signal's number, so that a command can say which signal stopped it.
//
//   if (const auto* sig = base::As<base::SignalCause>(ctx.Cause())) ... sig->Signal ...
class SignalCause final : public ErrorValue {
 public:
  explicit SignalCause(int signal) : Signal(signal) {}
  std::string Message() const override { return Error(ErrCanceled).Message(); }
  std::vector<Error> Unwrap() const override { return {Error(ErrCanceled)}; }
  int Signal;
};

// A child cancelled when one of signals arrives (its cause a SignalCause), or the parent ends,
// or stop is called. Until stop is called the signals are caught rather than acted upon; stop
// restores their previous handling once no other NotifyContext wants them.
std::pair<Context, CancelFunc> NotifyContext(const Context& parent,
                                             std::initializer_list<int> signals = {SIGINT,
                                                                                   SIGTERM});

}  // namespace base
