// Tasks against threads, in one run:
// - memory: 3,000 tasks each waiting on a timer on the executor, against 3,000 base::Go threads
//   each waiting on a timer; the resident memory the tasks add should be at most a quarter of
//   what the threads add;
// - wake-up: a Signal raised for a waiting task, against a condition variable notified for a
//   waiting thread; the task's median wake-up should be at most twice the thread's.
//
//   bench_share_task_bench [waiters, default 3000] [wake-ups, default 2000]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of the process in KiB.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void WaitFor(const std::atomic<int>& n, int want) {
  while (n.load() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

base::Task<void> TimerTask(base::Broadcast release, std::atomic<int>* waiting,
                           base::WaitGroup* wg) {
  ++*waiting;
  (void)co_await base::Select(base::DeadlineAfter(base::RealClock(), base::kHour), release);
  wg->Done();
}

long TasksKiB(int n) {
  base::Broadcast release;
  std::atomic<int> waiting{0};
  base::WaitGroup wg;
  const long before = ResidentKiB();
  wg.Add(n);
  for (int i = 0; i < n; ++i) base::Spawn("bench-timer", TimerTask(release, &waiting, &wg));
  WaitFor(waiting, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long added = ResidentKiB() - before;
  release.Close();
  wg.Wait();
  return added;
}

long ThreadsKiB(int n) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> waiting{0};
  base::WaitGroup wg;
  const long before = ResidentKiB();
  for (int i = 0; i < n; ++i) {
    wg.Go("bench-thread", [ctx = ctx, &waiting] {
      ++waiting;
      (void)base::Select(base::After(base::kHour), ctx.Done());
    });
  }
  WaitFor(waiting, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long added = ResidentKiB() - before;
  cancel();
  wg.Wait();
  return added;
}

struct Wake {
  std::atomic<bool> parked{false};
  std::atomic<Clock::time_point::rep> raisedAt{0};
  std::vector<double> micros;

  void Record() {
    auto now = Clock::now().time_since_epoch().count();
    micros.push_back(static_cast<double>(now - raisedAt.load()) / 1000.0);
  }
  // Waits until the wakee has announced its wait and a moment has passed, so that the wake-up
  // finds it parked, then marks the time.
  void BeforeRaise() {
    while (!parked.exchange(false)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    raisedAt = Clock::now().time_since_epoch().count();
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

base::Task<void> SignalWakee(base::Signal signal, Wake* w, int n, base::WaitGroup* wg) {
  for (int i = 0; i < n; ++i) {
    w->parked = true;
    co_await signal.Wait();
    w->Record();
  }
  wg->Done();
}

void SignalWakes(Wake& w, int n) {
  base::Signal signal;
  base::WaitGroup wg;
  wg.Add(1);
  base::Spawn("bench-wakee", SignalWakee(signal, &w, n, &wg));
  for (int i = 0; i < n; ++i) {
    w.BeforeRaise();
    signal.Raise();
  }
  wg.Wait();
}

void CondvarWakes(Wake& w, int n) {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  std::thread wakee([&] {
    for (int i = 0; i < n; ++i) {
      std::unique_lock<std::mutex> lock(mu);
      w.parked = true;
      cv.wait(lock, [&] { return raised; });
      raised = false;
      w.Record();
    }
  });
  for (int i = 0; i < n; ++i) {
    w.BeforeRaise();
    {
      std::lock_guard<std::mutex> lock(mu);
      raised = true;
    }
    cv.notify_one();
  }
  wakee.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int waiters = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int wakes = argc > 2 ? std::atoi(argv[2]) : 2000;

  // Start the executor, the timer thread and the blocking pool before measuring.
  base::BlockOn([]() -> base::Task<void> {
    (void)co_await base::Select(base::DeadlineAfter(base::RealClock(), base::kMillisecond));
    co_await base::Blocking([] {});
  }());

  // Tasks first: their frames are freed to the heap, while thread stacks are fresh mappings.
  const long tasks = TasksKiB(waiters);
  const long threads = ThreadsKiB(waiters);
  std::printf("%d tasks waiting on a timer:   %8ld KiB (%.2f KiB each)\n", waiters, tasks,
              static_cast<double>(tasks) / waiters);
  std::printf("%d threads waiting on a timer: %8ld KiB (%.2f KiB each)\n", waiters, threads,
              static_cast<double>(threads) / waiters);
  const double memory = threads > 0 ? static_cast<double>(tasks) / threads : 0;
  std::printf("memory ratio (tasks / threads): %.3f (target <= 0.25) %s\n", memory,
              memory <= 0.25 ? "PASS" : "ABOVE TARGET");

  // Rounds of each in turn, so that a change in the machine's load meets both alike.
  Wake cvWakes, signalWakes;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    CondvarWakes(cvWakes, wakes / kRounds);
    SignalWakes(signalWakes, wakes / kRounds);
  }
  const double cv = Median(cvWakes.micros);
  const double signal = Median(signalWakes.micros);
  std::printf("condition variable wake-up, p50: %7.1f us\n", cv);
  std::printf("Signal wake-up of a task, p50:   %7.1f us\n", signal);
  const double wake = signal / cv;
  std::printf("wake-up ratio (Signal / condition variable): %.2f (target <= 2.00) %s\n", wake,
              wake <= 2.0 ? "PASS" : "ABOVE TARGET");
  return 0;
}
