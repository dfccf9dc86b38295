#include "base/task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/check.h"
#include "base/sync.h"
#include "base/waiter.h"

namespace base {

// ---- Executor ----

struct Executor::Impl {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  bool driven = false;
  // Blocking calls of its tasks not yet handed back; the destructor waits for none.
  std::mutex mu;
  std::condition_variable idle;
  size_t blocking = 0;
};

namespace {

// The executor whose task the thread runs now, if any.
thread_local Executor* tlsCurrent = nullptr;

// Makes ex the thread's executor while it lives.
class RunningOn {
 public:
  explicit RunningOn(Executor* ex) : previous_(std::exchange(tlsCurrent, ex)) {}
  ~RunningOn() { tlsCurrent = previous_; }
  RunningOn(const RunningOn&) = delete;
  RunningOn& operator=(const RunningOn&) = delete;

 private:
  Executor* previous_;
};

}  // namespace

Executor::Executor(size_t threads) : impl_(std::make_unique<Impl>()) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this, impl = impl_.get()] {
      pthread_setname_np(pthread_self(), "task-executor");
      RunningOn on(this);
      impl->ioc.run();
    });
  }
}

Executor::Executor(Driven) : impl_(std::make_unique<Impl>()) { impl_->driven = true; }

Executor::~Executor() {
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->idle.wait(lock, [this] { return impl_->blocking == 0; });
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (std::thread& t : impl_->threads) t.join();
}

Executor& Executor::Default() {
  static Executor* executor = [] {
    size_t cores = std::thread::hardware_concurrency();
    return new Executor(std::clamp<size_t>(cores, 2, 4));
  }();
  return *executor;
}

size_t Executor::Threads() const { return impl_->threads.size(); }

boost::asio::any_io_executor Executor::Get() const { return impl_->ioc.get_executor(); }

size_t Executor::RunReady() {
  if (!impl_->driven) {
    std::fprintf(stderr, "fatal: RunReady on an executor with threads of its own\n");
    std::abort();
  }
  RunningOn on(this);
  return impl_->ioc.poll();
}

bool Executor::RunOneFor(Duration d) {
  if (!impl_->driven) {
    std::fprintf(stderr, "fatal: RunOneFor on an executor with threads of its own\n");
    std::abort();
  }
  RunningOn on(this);
  return impl_->ioc.run_one_for(std::chrono::nanoseconds(d.Nanoseconds())) > 0;
}

size_t Executor::BlockingOut() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->blocking;
}

void Spawn(std::string_view name, Task<void> task) {
  Spawn(tlsCurrent != nullptr ? *tlsCurrent : Executor::Default(), name, std::move(task));
}

void Spawn(Executor& executor, std::string_view name, Task<void> task) {
  boost::asio::co_spawn(executor.Get(), std::move(task),
                        [name = std::string(name)](std::exception_ptr ex) {
                          ZARN_CHECK(!ex, "task " + name + " ended with an exception");
                        });
}

namespace detail {

void BlockOnImpl(Executor& executor, Task<void> task) {
  std::promise<std::exception_ptr> done;
  std::future<std::exception_ptr> result = done.get_future();
  boost::asio::co_spawn(executor.Get(), std::move(task),
                        [&done](std::exception_ptr ex) { done.set_value(ex); });
  if (std::exception_ptr ex = result.get()) std::rethrow_exception(ex);
}

// ---- Blocking pool ----

namespace {

constexpr auto kBlockingIdle = std::chrono::seconds(30);
// Threads that wait for work at most; past a burst, the others end as they finish.
constexpr size_t kMaxIdle = 8;
// What the pool's threads are called while they wait for work, and while they run Blocking calls.
constexpr std::string_view kPoolName = "blocking";

class BlockingPool {
 public:
  // TrySubmit under the pool's own name; running out of threads ends the process, as Go does.
  void Submit(std::move_only_function<void()> job, std::string_view name = kPoolName) {
    Error err = TrySubmit(name, std::move(job));
    ZARN_CHECK(!err, err.Message());
  }

  // Runs job on an idle thread when one waits (that thread takes the name given), else on a new
  // one; an error, and job dropped, when no thread can be started.
  Error TrySubmit(std::string_view name, std::move_only_function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Every idle thread takes one job; start a thread when the queue outgrows them, so that no
      // call waits behind another.
      if (idle_ > jobs_.size()) {
        jobs_.push_back(Job{std::string(name.substr(0, 15)), std::move(job)});
        cv_.notify_one();
        return {};
      }
    }
    auto first = std::make_shared<std::move_only_function<void()>>(std::move(job));
    return TryGo(name, [this, first, named = std::string(name.substr(0, 15))] {
      (*first)();
      *first = nullptr;
      Work(named);
    });
  }

 private:
  struct Job {
    std::string name;
    std::move_only_function<void()> fn;
  };

  static void Name(std::string& current, const std::string& want) {
    if (current == want) return;
    current = want;
    pthread_setname_np(pthread_self(), current.c_str());
  }

  void Work(std::string current) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (idle_ >= kMaxIdle) return;
        Name(current, std::string(kPoolName));
        ++idle_;
        bool got = cv_.wait_for(lock, kBlockingIdle, [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Name(current, job.name);
      job.fn();
      job.fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  size_t idle_ = 0;
};

BlockingPool& Pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace

}  // namespace detail

void GoPooled(std::move_only_function<void()> fn) { detail::Pool().Submit(std::move(fn)); }

void GoPooled(std::string_view name, std::move_only_function<void()> fn) {
  detail::Pool().Submit(std::move(fn), name);
}

Error TryGoPooled(std::string_view name, std::move_only_function<void()> fn) {
  return detail::Pool().TrySubmit(name, std::move(fn));
}

namespace detail {

void RunBlocking(std::move_only_function<void()> job) {
  if (tlsCurrent == nullptr) {
    Pool().Submit(std::move(job));
    return;
  }
  // Counted until the job (which hands the task back) has returned.
  Executor::Impl* impl = tlsCurrent->impl_.get();
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    ++impl->blocking;
  }
  Pool().Submit([impl, job = std::move(job)]() mutable {
    job();
    job = nullptr;
    std::lock_guard<std::mutex> lock(impl->mu);
    if (--impl->blocking == 0) impl->idle.notify_all();
  });
}

// ---- Signals, broadcasts and Select ----

namespace {

// One suspended Select. A case that becomes ready claims it; the task resumes once a case has
// claimed it and the Select has finished arming its cases (so that nothing is armed after the
// task has disarmed).
struct SelectWaiter {
  std::atomic<int> fired{-1};
  std::atomic<int> pending{2};
  Resume resume;

  bool Claim(int index) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  void Release() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Resume r = std::move(resume);
      r(fired.load(std::memory_order_acquire));
    }
  }
  // Claims for index and, when that succeeds, lets the task go.
  bool Fire(int index) {
    if (!Claim(index)) return false;
    Release();
    return true;
  }
};

struct Parked {
  std::shared_ptr<SelectWaiter> waiter;
  int index;
  bool operator==(const Parked&) const = default;
};

}  // namespace

struct SignalState {
  std::mutex mu;
  bool raised = false;
  std::deque<Parked> waiters;
};

struct BroadcastState {
  std::mutex mu;
  std::atomic<bool> closed{false};
  std::vector<Parked> waiters;
};

namespace {

// Tasks waiting for contexts to end. One registration with the context per done event, however
// many tasks wait on it, so that the end of a context shared by thousands of tasks starts one
// thread, not thousands.
class ContextWatches {
 public:
  void Add(const Context& ctx, const CaseDesc& done, Parked p) {
    std::shared_ptr<Watch> watch;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::shared_ptr<Watch>& slot = watches_[done.event];
      if (!slot) {
        slot = std::make_shared<Watch>();
        slot->event = done.event;
        slot->keep = done.keep;
        fresh = true;
      }
      slot->waiters.push_back(std::move(p));
      watch = slot;
    }
    if (!fresh) return;
    StopFunc stop = AfterFunc(ctx, [this, watch] { Fire(watch); });
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = watches_.find(watch->event);
      if (it != watches_.end() && it->second == watch) {
        watch->stop = std::move(stop);
        return;
      }
    }
    // Every waiter left before the registration was stored.
    (void)stop();
  }

  void Remove(const Event* event, const Parked& p) {
    StopFunc stop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = watches_.find(event);
      if (it == watches_.end()) return;
      std::erase(it->second->waiters, p);
      if (!it->second->waiters.empty()) return;
      stop = std::move(it->second->stop);
      watches_.erase(it);
    }
    if (stop) (void)stop();
  }

 private:
  struct Watch {
    const Event* event = nullptr;
    std::shared_ptr<void> keep;  // the event stays while it is a key
    StopFunc stop;
    std::vector<Parked> waiters;
  };

  void Fire(const std::shared_ptr<Watch>& watch) {
    std::vector<Parked> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = watches_.find(watch->event);
      if (it != watches_.end() && it->second == watch) watches_.erase(it);
      waiters.swap(watch->waiters);
    }
    for (Parked& p : waiters) p.waiter->Fire(p.index);
  }

  std::mutex mu_;
  std::unordered_map<const Event*, std::shared_ptr<Watch>> watches_;
};

ContextWatches& Watches() {
  static ContextWatches* watches = new ContextWatches();
  return *watches;
}

bool TakeRaise(SignalState& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  return std::exchange(s.raised, false);
}

// Whether the case is ready now; a signal's raise is taken.
bool Poll(const SelectCase& c) {
  switch (c.kind) {
    case SelectCase::Kind::kSignal:
      return TakeRaise(*c.signal);
    case SelectCase::Kind::kBroadcast:
      return c.broadcast->closed.load(std::memory_order_acquire);
    case SelectCase::Kind::kContext:
      return static_cast<bool>(c.ctx.Err());
    case SelectCase::Kind::kDeadline:
      return c.deadline.clock->Steady() >= c.deadline.at;
  }
  return false;
}

// What disarming a case needs.
struct Armed {
  bool parked = false;
  const Event* event = nullptr;
  TimerHandle timer;
  StopFunc stop;
};

// Registers the case with w; true when the case claimed w at once.
bool Arm(const SelectCase& c, const std::shared_ptr<SelectWaiter>& w, int index, Armed& a) {
  Parked p{w, index};
  switch (c.kind) {
    case SelectCase::Kind::kSignal: {
      std::lock_guard<std::mutex> lock(c.signal->mu);
      if (c.signal->raised && w->Claim(index)) {
        c.signal->raised = false;
        return true;
      }
      c.signal->waiters.push_back(std::move(p));
      a.parked = true;
      return false;
    }
    case SelectCase::Kind::kBroadcast: {
      std::lock_guard<std::mutex> lock(c.broadcast->mu);
      if (c.broadcast->closed.load(std::memory_order_relaxed)) return w->Claim(index);
      c.broadcast->waiters.push_back(std::move(p));
      a.parked = true;
      return false;
    }
    case SelectCase::Kind::kContext: {
      CaseDesc done = c.ctx.Done().Desc();
      if (done.op != CaseDesc::Op::kEvent) return false;  // never ends
      if (done.event->Fired()) return w->Claim(index);
      a.event = done.event;
      Watches().Add(c.ctx, done, std::move(p));
      return false;
    }
    case SelectCase::Kind::kDeadline: {
      Clock& clock = *c.deadline.clock;
      if (clock.Steady() >= c.deadline.at) return w->Claim(index);
      auto fire = [w, index] { w->Fire(index); };
      if (&clock == &RealClock()) {
        // The real clock's steady reading is the steady clock's; its timer thread only posts.
        a.timer = ScheduleTimer(
            SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(c.deadline.at.Chrono())),
            std::move(fire));
      } else {
        // By absolute time: a move of the clock since the reading above is not lost.
        a.stop = clock.AtSteady(c.deadline.at, std::move(fire));
      }
      return false;
    }
  }
  return false;
}

void Disarm(const SelectCase& c, const std::shared_ptr<SelectWaiter>& w, int index, Armed& a) {
  Parked p{w, index};
  switch (c.kind) {
    case SelectCase::Kind::kSignal:
      if (a.parked) {
        std::lock_guard<std::mutex> lock(c.signal->mu);
        std::erase(c.signal->waiters, p);
      }
      break;
    case SelectCase::Kind::kBroadcast:
      if (a.parked) {
        std::lock_guard<std::mutex> lock(c.broadcast->mu);
        std::erase(c.broadcast->waiters, p);
      }
      break;
    case SelectCase::Kind::kContext:
      if (a.event != nullptr) Watches().Remove(a.event, p);
      break;
    case SelectCase::Kind::kDeadline:
      if (a.timer) (void)CancelTimer(a.timer);
      if (a.stop) (void)a.stop();
      break;
  }
}

}  // namespace

SelectCase ToSelectCase(const Signal& s) {
  SelectCase c;
  c.kind = SelectCase::Kind::kSignal;
  c.signal = s.state_;
  return c;
}
SelectCase ToSelectCase(const Broadcast& b) {
  SelectCase c;
  c.kind = SelectCase::Kind::kBroadcast;
  c.broadcast = b.state_;
  return c;
}
SelectCase ToSelectCase(const Context& ctx) {
  SelectCase c;
  c.kind = SelectCase::Kind::kContext;
  c.ctx = ctx;
  return c;
}
SelectCase ToSelectCase(const ClockDeadline& d) {
  SelectCase c;
  c.kind = SelectCase::Kind::kDeadline;
  c.deadline = d;
  return c;
}

Task<int> SelectCases(std::vector<SelectCase> cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    if (Poll(cases[i])) co_return static_cast<int>(i);
  }
  auto w = std::make_shared<SelectWaiter>();
  std::vector<Armed> armed(cases.size());
  auto arm = [&](Resume resume) {
    w->resume = std::move(resume);
    for (size_t i = 0; i < cases.size(); ++i) {
      if (Arm(cases[i], w, static_cast<int>(i), armed[i])) {
        w->Release();  // the claim's share
        break;
      }
    }
    w->Release();  // arming's share
  };
  auto wait = Suspend(std::move(arm));
  int index = co_await std::move(wait);
  for (size_t i = 0; i < cases.size(); ++i) Disarm(cases[i], w, static_cast<int>(i), armed[i]);
  co_return index;
}

}  // namespace detail

// ---- Signal ----

Signal::Signal() : state_(std::make_shared<detail::SignalState>()) {}

void Signal::Raise() const {
  detail::Parked taker;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (;;) {
      if (state_->waiters.empty()) {
        state_->raised = true;
        return;
      }
      detail::Parked p = std::move(state_->waiters.front());
      state_->waiters.pop_front();
      if (p.waiter->Claim(p.index)) {
        taker = std::move(p);
        break;
      }
    }
  }
  taker.waiter->Release();
}

bool Signal::TryTake() const { return detail::TakeRaise(*state_); }

Task<void> Signal::Wait() const { (void)co_await Select(*this); }

// ---- Broadcast ----

Broadcast::Broadcast() : state_(std::make_shared<detail::BroadcastState>()) {}

bool Broadcast::Close() const {
  std::vector<detail::Parked> waiters;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed.load(std::memory_order_relaxed)) return false;
    state_->closed.store(true, std::memory_order_release);
    waiters.swap(state_->waiters);
  }
  for (detail::Parked& p : waiters) p.waiter->Fire(p.index);
  return true;
}

bool Broadcast::Closed() const { return state_->closed.load(std::memory_order_acquire); }

Task<void> Broadcast::Wait() const { (void)co_await Select(*this); }

// ---- Deadlines ----

ClockDeadline DeadlineAfter(Clock& clock, Duration d) {
  Duration now = clock.Steady();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (d.Nanoseconds() > 0 && now.Nanoseconds() > kMax - d.Nanoseconds()) {
    return ClockDeadline{&clock, Duration::FromNanoseconds(kMax)};
  }
  return ClockDeadline{&clock, now + d};
}

}  // namespace base
