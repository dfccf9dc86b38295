#include "base/sync.h"

#include <future>

#include <openssl/crypto.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/check.h"
#include "base/format.h"

namespace base {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kTaskStack = 1024 * 1024;  // sanitizers need room for their redzones
#else
constexpr size_t kTaskStack = 256 * 1024;
#endif

// OpenSSL's own exit handler frees its global state while tasks may still be running (a task
// touching TLS after it would use freed memory) and forgets the per-thread state of every thread
// that ends after it. So it is never registered: OpenSSL is initialised here, before anything
// else uses it, without that handler; the operating system takes its memory back at exit, and a
// thread's own state (its error queue and random generators) goes with the thread, through
// OpenSSL's thread-exit destructor.
__attribute__((constructor(101))) void initOpenSSLWithoutExitHandler() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

struct TaskStart {
  std::string name;
  std::function<void()> fn;
};

void* RunTask(void* arg) {
  std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  std::function<void()> fn = std::move(start->fn);
  start.reset();
  fn();
  fn = nullptr;
  return nullptr;
}

}  // namespace

Error TryGo(std::string_view name, std::function<void()> fn) {
  auto start = std::make_unique<TaskStart>();
  start->name = std::string(name.substr(0, 15));
  start->fn = std::move(fn);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, RunTask, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Errorf("cannot start task %s: %s", start->name, std::strerror(rc));
  start.release();  // owned by the task now
  return {};
}

void Go(std::string_view name, std::function<void()> fn) {
  Error err = TryGo(name, std::move(fn));
  ZARN_CHECK(!err, err.Message());
}

// Timer.

Timer::Timer(Duration d) : Timer(detail::SteadyAfter(d.Chrono())) {}
Timer::Timer(SteadyTime at) : ev_(detail::TimerEvent::Start(at)) {}

bool Timer::Stop() {
  if (!ev_) return false;
  bool stopped = ev_->Stop();
  if (stopped) ev_.reset();
  return stopped;
}

void Timer::Reset(Duration d) {
  if (ev_) ev_->Stop();
  ev_ = detail::TimerEvent::Start(detail::SteadyAfter(d.Chrono()));
}

bool Timer::Fired() const { return ev_ && ev_->event().Fired(); }

detail::CaseDesc Timer::Desc() const {
  detail::CaseDesc d;
  if (ev_) {
    d.op = detail::CaseDesc::Op::kEvent;
    d.event = &ev_->event();
    d.keep = ev_;
  }
  return d;
}

Timer After(Duration d) { return Timer(d); }
Timer AtTime(SteadyTime t) { return Timer(t); }

// RWMutex.

void RWMutex::Lock() {
  std::unique_lock<std::mutex> lock(mu_);
  ++writers_waiting_;
  writers_cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

Error RWMutex::LockContext(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  // The context's end wakes the waiters; the wake reports when it has left the lock, so that
  // it never touches a mutex that is gone.
  auto left = std::make_shared<std::promise<void>>();
  std::future<void> gone = left->get_future();
  StopFunc stop = AfterFunc(ctx, [this, left] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      writers_cv_.notify_all();
    }
    left->set_value();
  });
  Error err;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++writers_waiting_;
    writers_cv_.wait(lock, [&] { return (!writer_ && readers_ == 0) || ctx.Err(); });
    --writers_waiting_;
    if (!writer_ && readers_ == 0) {
      writer_ = true;
    } else {
      err = ctx.Err();
      // Pass on a wake this waiter may have taken, and let readers in when no writer is left.
      if (writers_waiting_ > 0) {
        writers_cv_.notify_one();
      } else if (!writer_) {
        readers_cv_.notify_all();
      }
    }
  }
  if (!stop()) gone.wait();
  return err;
}

bool RWMutex::TryLock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RWMutex::Unlock() {
  std::lock_guard<std::mutex> lock(mu_);
  writer_ = false;
  if (writers_waiting_ > 0) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

void RWMutex::RLock() {
  std::unique_lock<std::mutex> lock(mu_);
  readers_cv_.wait(lock, [this] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool RWMutex::TryRLock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (writer_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

void RWMutex::RUnlock() {
  std::lock_guard<std::mutex> lock(mu_);
  --readers_;
  if (readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

// Once.

void Once::Do(const std::function<void()>& fn) {
  if (done_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (done_.load(std::memory_order_relaxed)) return;
  struct MarkDone {
    std::atomic<bool>& d;
    ~MarkDone() { d.store(true, std::memory_order_release); }
  } mark{done_};
  fn();
}

// WaitGroup.

void WaitGroup::Add(int n) {
  std::shared_ptr<detail::Event> fire;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ == 0 && n > 0) zero_ = std::make_shared<detail::Event>();
    count_ += n;
    ZARN_CHECK(count_ >= 0, "negative WaitGroup counter");
    if (count_ == 0 && n < 0) {
      fire = std::move(zero_);
      cv_.notify_all();
    }
  }
  if (fire) fire->Fire();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

Error WaitGroup::Wait(const Context& ctx) {
  std::shared_ptr<detail::Event> ev;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ == 0) return Error();
    ev = zero_;
  }
  detail::CaseDesc d[2] = {ctx.Done().Desc(), {}};
  d[1].op = detail::CaseDesc::Op::kEvent;
  d[1].event = ev.get();
  d[1].keep = ev;
  // Prefer reporting completion when both are ready.
  if (ev->Fired()) return Error();
  if (detail::SelectImpl(d, true) == 0 && !ev->Fired()) return ctx.Err();
  return Error();
}

void WaitGroup::Go(std::string_view name, std::function<void()> fn) {
  Add(1);
  base::Go(name, [this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what it captured goes before the waiter is told
    Done();
  });
}

}  // namespace base
