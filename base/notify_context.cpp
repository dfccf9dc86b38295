// NotifyContext: signals are caught by a handler that writes their numbers to a pipe; one
// task reads the pipe and cancels the contexts that asked for them.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "base/check.h"
#include "base/context.h"
#include "base/sync.h"

namespace base {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: when the pipe is full the signal is already pending delivery anyway.
  ssize_t n = write(g_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

struct Watch {
  uint64_t id;
  std::vector<int> signals;
  CancelCauseFunc cancel;
};

class SignalHub {
 public:
  // Registers cancel for signals; returns the registration's id.
  uint64_t Add(const std::vector<int>& signals, CancelCauseFunc cancel) {
    std::lock_guard<std::mutex> lock(mu_);
    start();
    const uint64_t id = ++next_id_;
    watches_.push_back(Watch{id, signals, std::move(cancel)});
    for (int s : signals) {
      if (counts_[s]++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        struct sigaction old {};
        sigaction(s, &sa, &old);
        saved_[s] = old;
      }
    }
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; });
    if (it == watches_.end()) return;
    for (int s : it->signals) {
      if (--counts_[s] == 0) {
        sigaction(s, &saved_[s], nullptr);
        counts_.erase(s);
        saved_.erase(s);
      }
    }
    watches_.erase(it);
  }

 private:
  void start() {
    if (started_) return;
    started_ = true;
    ZARN_CHECK(pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0,
               std::string("signal pipe: ") + std::strerror(errno));
    // The reading end blocks; only the handler's end must not.
    fcntl(g_pipe[0], F_SETFL, fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
    Go("signals", [this] { run(); });
  }

  void run() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<CancelCauseFunc> fire;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Watch& w : watches_) {
          if (std::find(w.signals.begin(), w.signals.end(), b) != w.signals.end()) {
            fire.push_back(w.cancel);
          }
        }
      }
      const Error cause(std::make_shared<SignalCause>(b));
      for (auto& f : fire) f(cause);
    }
  }

  std::mutex mu_;
  bool started_ = false;
  uint64_t next_id_ = 0;
  std::vector<Watch> watches_;
  std::map<int, int> counts_;
  std::map<int, struct sigaction> saved_;
};

SignalHub& Hub() {
  static SignalHub* hub = new SignalHub();  // never destroyed: its task outlives statics
  return *hub;
}

}  // namespace

std::pair<Context, CancelFunc> NotifyContext(const Context& parent,
                                             std::initializer_list<int> signals) {
  auto [ctx, cancel] = WithCancelCause(parent);
  const uint64_t id = Hub().Add(std::vector<int>(signals), cancel);
  auto once = std::make_shared<Once>();
  CancelFunc stop = [id, cancel, once] {
    once->Do([id] { Hub().Remove(id); });
    cancel(Error());
  };
  return {ctx, stop};
}

}  // namespace base
