/*
 * Implements contexts as a chain of nodes, each pointing at its parent, over a separate tree of
 * mutable cancel scopes. Value lookups walk the node chain, while errors, deadlines and done
 * signals come from the scope a node points at, which value contexts share with their parent.
 * Ending a scope records the error and cause under its mutex, then fires its event, ends child
 * scopes and starts registered functions with the mutex released. Timers, clock tasks and cancel
 * functions all end a context through that same path, and the first to get there decides the
 * error.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/sync.h"

namespace base {
namespace detail {

struct CancelScope;

// A function registered with AfterFunc.
struct AfterFuncEntry {
  enum State { kPending, kStarted, kStopped };
  std::atomic<int> state{kPending};
  std::function<void()> fn;
  // Keeps the scope alive while fn is pending, so that a context nobody holds any more can
  // still run it when an ancestor ends. Cleared once it has started or was stopped.
  std::shared_ptr<CancelScope> scope;

  void Start() {
    int expected = kPending;
    if (!state.compare_exchange_strong(expected, kStarted)) return;
    Go("afterfunc", std::move(fn));
    scope.reset();
  }
};

// The mutable cancellation state shared by a context and the value contexts under it.
struct CancelScope : std::enable_shared_from_this<CancelScope> {
  std::shared_ptr<CancelScope> parent;  // the scope this one is registered with, if any
  std::optional<SteadyTime> deadline;
  std::shared_ptr<Event> done = std::make_shared<Event>();

  std::mutex mu;
  Error err;
  Error cause;
  std::unordered_map<CancelScope*, std::weak_ptr<CancelScope>> children;
  std::vector<std::shared_ptr<AfterFuncEntry>> afterfuncs;
  TimerHandle timer;

  // The strong parent pointer guarantees that parent->mu still exists here. Erasing does nothing
  // when Cancel has already taken the entry out.
  ~CancelScope() {
    CancelTimer(timer);
    if (parent) {
      std::lock_guard<std::mutex> lock(parent->mu);
      parent->children.erase(this);
    }
  }

  void Cancel(Error e, Error c, bool remove_from_parent) {
    std::unordered_map<CancelScope*, std::weak_ptr<CancelScope>> kids;
    std::vector<std::shared_ptr<AfterFuncEntry>> fns;
    TimerHandle t;
    {
      std::lock_guard<std::mutex> lock(mu);
      // err doubles as the ended flag, so the first call wins: a cancel after the deadline leaves
      // ErrDeadlineExceeded in place.
      if (err) return;
      err = e;
      cause = c ? c : e;
      // Taken out under the lock but handled after it: dropping the last reference to a child runs
      // its destructor, which locks this same mutex.
      kids.swap(children);
      fns.swap(afterfuncs);
      t = std::exchange(timer, TimerHandle{});
    }
    // err is set before the event fires, so a waiter that wakes finds Err() non-empty.
    done->Fire();
    CancelTimer(t);
    for (auto& [raw, weak] : kids) {
      if (auto child = weak.lock()) child->Cancel(e, cause, false);
    }
    for (auto& f : fns) f->Start();
    if (remove_from_parent && parent) {
      std::lock_guard<std::mutex> lock(parent->mu);
      parent->children.erase(this);
    }
  }

  std::pair<Error, Error> State() {
    std::lock_guard<std::mutex> lock(mu);
    return {err, cause};
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelScope> scope;  // null: never ends
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace detail

struct ContextAccess {
  static const std::shared_ptr<const detail::ContextNode>& Node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const detail::ContextNode> n) { return Context(std::move(n)); }
};

namespace {

using detail::CancelScope;
using detail::ContextNode;

// Allocated once and never freed, so contexts stay usable during static destruction. With one
// shared node, default-constructed contexts compare equal under SameAs.
const std::shared_ptr<const ContextNode>& BackgroundNode() {
  static const auto* node = new std::shared_ptr<const ContextNode>(std::make_shared<ContextNode>());
  return *node;
}

// Makes a child scope of parent with the given own deadline (if any), registered for
// cancellation with the parent's scope.
std::pair<Context, std::shared_ptr<CancelScope>> NewScope(const Context& parent,
                                                          std::optional<SteadyTime> deadline) {
  const auto& pnode = ContextAccess::Node(parent);
  auto scope = std::make_shared<CancelScope>();
  const std::shared_ptr<CancelScope>& pscope = pnode->scope;
  // Keeps the earlier deadline: a child asking for one hour under a parent with 20 ms left gets
  // the parent's.
  if (pscope && pscope->deadline && (!deadline || *pscope->deadline <= *deadline)) {
    deadline = pscope->deadline;
  }
  scope->deadline = deadline;

  auto node = std::make_shared<ContextNode>();
  node->parent = pnode;
  node->scope = scope;

  if (pscope) {
    Error perr, pcause;
    {
      // Check and registration share one critical section; otherwise the parent could end between
      // them and the child would never be told.
      std::lock_guard<std::mutex> lock(pscope->mu);
      if (pscope->err) {
        perr = pscope->err;
        pcause = pscope->cause;
      } else {
        pscope->children.emplace(scope.get(), scope);
      }
    }
    if (perr) {
      scope->Cancel(perr, pcause, false);
    } else {
      scope->parent = pscope;
    }
  }
  return {ContextAccess::Make(std::move(node)), std::move(scope)};
}

void ArmDeadline(const std::shared_ptr<CancelScope>& scope, bool own_deadline) {
  if (!scope->deadline) return;
  // Ends the context before it is handed out, so a zero or negative timeout needs no timer.
  if (*scope->deadline <= std::chrono::steady_clock::now()) {
    scope->Cancel(Error(ErrDeadlineExceeded), Error(), true);
    return;
  }
  // A deadline inherited from the parent fires through the parent.
  if (!own_deadline) return;
  std::weak_ptr<CancelScope> weak = scope;
  detail::TimerHandle h = detail::ScheduleTimer(*scope->deadline, [weak] {
    if (auto s = weak.lock()) s->Cancel(Error(ErrDeadlineExceeded), Error(), true);
  });
  // The scope may have ended while the timer was being scheduled. Cancel then found no handle to
  // take, so the timer has to be cancelled here.
  std::lock_guard<std::mutex> lock(scope->mu);
  if (scope->err) {
    detail::CancelTimer(h);
  } else {
    scope->timer = h;
  }
}

}  // namespace

// DoneSignal.

void DoneSignal::Wait() const {
  detail::CaseDesc d[1] = {Desc()};
  detail::SelectImpl(d, true);
}

bool DoneSignal::WaitFor(Duration d) const {
  return WaitUntil(detail::SteadyAfter(d.Chrono()));
}

bool DoneSignal::WaitUntil(SteadyTime t) const {
  // Checked first so that an ended context gives true even when t has already passed.
  if (Ready()) return true;
  Timer timer(t);
  detail::CaseDesc d[2] = {Desc(), timer.Desc()};
  return detail::SelectImpl(d, true) == 0;
}

detail::CaseDesc DoneSignal::Desc() const {
  detail::CaseDesc d;
  if (ev_) {
    d.op = detail::CaseDesc::Op::kEvent;
    d.event = ev_.get();
    d.keep = ev_;
  }
  return d;
}

// Context.

Context::Context() : node_(BackgroundNode()) {}

Error Context::Err() const {
  if (!node_->scope) return Error();
  return node_->scope->State().first;
}

Error Context::Cause() const {
  if (!node_->scope) return Error();
  return node_->scope->State().second;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!node_->scope) return std::nullopt;
  // Read without the lock: NewScope sets it before the context is handed out and nothing writes it
  // later.
  return node_->scope->deadline;
}

DoneSignal Context::Done() const {
  if (!node_->scope) return DoneSignal();
  return DoneSignal(node_->scope->done);
}

const void* Context::rawValue(const void* key) const {
  // Nearest node first, so an inner value hides an outer one under the same key. Nodes without a
  // value have a null key and are passed over.
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Background() { return Context(); }
Context TODO() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, scope] = NewScope(parent, std::nullopt);
  return {ctx, [scope] { scope->Cancel(Error(ErrCanceled), Error(), true); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, scope] = NewScope(parent, std::nullopt);
  return {ctx, [scope](Error cause) { scope->Cancel(Error(ErrCanceled), cause, true); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, scope] = NewScope(parent, deadline);
  ArmDeadline(scope, scope->deadline == deadline);
  return {ctx, [scope] { scope->Cancel(Error(ErrCanceled), Error(), true); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, detail::SteadyAfter(timeout.Chrono()));
}

std::pair<Context, CancelFunc> WithClockTimeout(const Context& parent, Clock& clock,
                                                Duration timeout) {
  if (&clock == &RealClock()) return WithTimeout(parent, timeout);
  // No own deadline is stored, since timeout is measured on clock, so Deadline() reports at most
  // the parent's.
  auto [ctx, scope] = NewScope(parent, std::nullopt);
  if (timeout <= Duration()) {
    scope->Cancel(Error(ErrDeadlineExceeded), Error(), true);
    return {ctx, [] {}};
  }
  auto done = std::make_shared<WaitGroup>();
  done->Add(1);
  Context watched = ctx;
  std::weak_ptr<CancelScope> weak = scope;
  // Measured from now, not from when the task starts sleeping.
  const Duration start = clock.Steady();
  Go("clock-deadline", [&clock, timeout, start, watched, weak, done] {
    // The sleep ends early when the context ends for another reason.
    if (!clock.Sleep(watched, timeout - (clock.Steady() - start))) {
      if (auto s = weak.lock()) s->Cancel(Error(ErrDeadlineExceeded), Error(), true);
    }
    done->Done();
  });
  return {ctx, [scope, done] {
            // Cancelling first wakes the sleep; waiting first could block until the timeout
            // passed. The wait keeps the task from using clock after cancel returns.
            scope->Cancel(Error(ErrCanceled), Error(), true);
            done->Wait();
          }};
}

namespace detail {
Context WithValueRaw(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  // Shares the scope instead of making one, so the value context ends exactly when its parent
  // does.
  node->scope = node->parent->scope;
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}
}  // namespace detail

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  // Keeps the parent link for value lookups but leaves scope null, which cuts off cancellation and
  // the deadline.
  node->parent = ContextAccess::Node(parent);
  return ContextAccess::Make(std::move(node));
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> fn) {
  auto entry = std::make_shared<detail::AfterFuncEntry>();
  entry->fn = std::move(fn);
  const std::shared_ptr<CancelScope>& scope = ContextAccess::Node(ctx)->scope;
  if (scope) {
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(scope->mu);
      if (scope->err) {
        ended = true;
      } else {
        // Forms a reference cycle with afterfuncs, which lasts until Start or the stop function
        // clears this pointer.
        entry->scope = scope;
        scope->afterfuncs.push_back(entry);
      }
    }
    if (ended) entry->Start();
  }
  return [entry] {
    int expected = detail::AfterFuncEntry::kPending;
    if (!entry->state.compare_exchange_strong(expected, detail::AfterFuncEntry::kStopped)) {
      return false;
    }
    std::shared_ptr<CancelScope> scope = std::move(entry->scope);
    entry->fn = nullptr;
    if (scope) {
      std::lock_guard<std::mutex> lock(scope->mu);
      // Finds nothing if Cancel has already swapped the list out; Start then sees kStopped and
      // skips fn.
      std::erase(scope->afterfuncs, entry);
    }
    return true;
  };
}

}  // namespace base
