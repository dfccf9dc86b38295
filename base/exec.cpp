/*
 * Runs child programs through posix_spawn and looks after them until they are reaped. Start
 * prepares descriptors, signal state and arguments, spawns, and registers a callback that signals
 * the child when the context ends. Wait reaps the child and turns its status into an ExitStatus;
 * Output drives both around a poll loop over the pipes. The callback, Signal and Wait meet in
 * Shared under its mutex: Wait sets ended before it reaps, and no signal is sent after that.
 */
#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/crypto.h"
#include "base/format.h"

extern char** environ;

namespace base::exec {

// What the context's watcher and Wait share.
struct Process::Shared {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool group = false;
  bool ended = false;          // the program has ended (it may not be reaped yet)
  bool killed_by_ctx = false;  // the context's watcher signalled it
  Context ctx;

  // Under mu.
  int SignalLocked(int sig) {
    // Counts as success: the child may be reaped by now and its id given to another process.
    if (ended) return 0;
    // A negative id addresses the whole group. The group's id equals pid because Start makes the
    // child the leader of a new group.
    return ::kill(group ? -pid : pid, sig) == 0 ? 0 : errno;
  }
};

namespace {

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

// The child-side descriptor a stream comes from; opens /dev/null or a pipe as needed.
struct StreamSource {
  fs::Fd owned;  // a descriptor this call opened for the child (closed after the spawn)
  int fd = -1;   // what the child gets
};

// Sets src.fd to what the child gets. Only kNull and kPipe fill src.owned, so an inherited or
// caller's descriptor is never closed through it. parent_end changes only for a pipe.
Result<StreamSource> PrepareStream(const Stdio& s, int target, fs::Fd& parent_end) {
  StreamSource src;
  switch (s.kind()) {
    case Stdio::Kind::kNull: {
      auto fd =
          fs::OpenAt(fs::kCwd, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0, fs::Follow::kYes);
      if (!fd) return std::unexpected(fd.error());
      src.owned = std::move(*fd);
      src.fd = src.owned.Get();
      break;
    }
    case Stdio::Kind::kInherit:
      src.fd = target;
      break;
    case Stdio::Kind::kFd:
      src.fd = s.fd();
      break;
    case Stdio::Kind::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(MakeSyscallError("pipe2", errno));
      fs::Fd r(p[0]), w(p[1]);
      // The child reads from target 0, so it gets the read end and the caller the write end; for 1
      // and 2 it is the other way round.
      if (target == 0) {
        src.owned = std::move(r);
        parent_end = std::move(w);
      } else {
        src.owned = std::move(w);
        parent_end = std::move(r);
      }
      src.fd = src.owned.Get();
      break;
    }
  }
  return src;
}

// RAII holders for the spawn attribute objects.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

}  // namespace

// Blocks SIGPIPE in this thread, so that a write to a pipe without a reader leaves the signal
// pending instead of delivering it. The pending signal is then consumed before the old mask
// returns.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to consume, so it is left in place.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    // The zero timeout makes this a check that does not block; it repeats only when another signal
    // interrupts it.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls may have changed errno, and callers tell EAGAIN and EPIPE apart by it.
  errno = saved;
  return n;
}

// ---- LookPath

Result<std::string> LookPath(std::string_view file, std::string_view path_list) {
  auto not_found = [&] { return std::unexpected(Errorf("exec: %q: %w", file, ErrNotFound)); };
  if (file.empty()) return not_found();
  if (file.find('/') != std::string_view::npos) {
    std::string f(file);
    if (IsExecutable(f)) return f;
    return not_found();
  }
  while (true) {
    size_t colon = path_list.find(':');
    // Without a colon, substr takes the rest of the list, so the last entry is handled here too
    // before the loop breaks.
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      // Adds a slash only where one is missing: "/bin" and "/bin/" both give "/bin/sh" for "sh".
      std::string candidate = std::string(dir) + (dir.back() == '/' ? "" : "/") + std::string(file);
      if (IsExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return not_found();
}

Result<std::string> LookPath(std::string_view file) {
  const char* path = std::getenv("PATH");
  // An unset PATH becomes one empty entry, which is skipped, so a bare name is then not found.
  return LookPath(file, path ? path : "");
}

std::string SignalName(int sig) {
  const char* s = ::sigdescr_np(sig);
  if (s == nullptr) return "signal " + std::to_string(sig);
  std::string name = s;
  // Lowers just the first letter, so "Killed" becomes "killed"; the rest of the description stays
  // as it is.
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// ---- ExitStatus

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return "exit status " + std::to_string(code);
}

base::Error ExitStatus::Err() const {
  if (Success()) return {};
  return MakeError<ExitError>(*this);
}

// ---- Process

Process::Process(Process&& o) noexcept
    : shared_(std::move(o.shared_)),
      stop_watch_(std::move(o.stop_watch_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      state_(o.state_) {
  // Leaves the source without a process, so its destructor neither kills the child nor stops the
  // watch, which both belong to this object now.
  o.shared_ = nullptr;
  o.stop_watch_ = nullptr;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Ends the process held so far before its handle is overwritten; otherwise it would run on
    // with nobody to reap it.
    Reset();
    shared_ = std::move(o.shared_);
    stop_watch_ = std::move(o.stop_watch_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    state_ = o.state_;
    o.shared_ = nullptr;
    o.stop_watch_ = nullptr;
  }
  return *this;
}

Process::~Process() { Reset(); }

void Process::Reset() {
  // Without state_ the child has not been reaped. The kill comes first, or Wait would block for as
  // long as the program runs.
  if (shared_ && !state_) {
    (void)Signal(SIGKILL);
    (void)Wait();
  }
  // Wait drops the watch only after it has reaped the child, so it can still be set here when Wait
  // failed.
  if (stop_watch_) stop_watch_();
  stop_watch_ = nullptr;
  shared_ = nullptr;
}

pid_t Process::Pid() const { return shared_ ? shared_->pid : -1; }

base::Error Process::Signal(int sig) {
  if (!shared_) return MakeSyscallError("kill", ESRCH);
  std::lock_guard lock(shared_->mu);
  if (int e = shared_->SignalLocked(sig)) return MakeSyscallError("kill", e);
  return {};
}

Result<ExitStatus> Process::Wait() {
  if (!shared_) return std::unexpected(MakeSyscallError("wait", ECHILD));
  // A child can be reaped only once, so later calls answer from the stored status.
  if (state_) return *state_;
  const pid_t pid = shared_->pid;
  // Wait without reaping first, so that no signal can reach a reused process id.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(MakeSyscallError("waitid", errno));
  bool killed;
  {
    // The child is still a zombie here, so its id is still its own. A signal being sent under the
    // lock finishes first, and later ones see ended. The callback cannot set killed_by_ctx after
    // this either, so the value read is final.
    std::lock_guard lock(shared_->mu);
    shared_->ended = true;
    killed = shared_->killed_by_ctx;
  }
  // Wakes a callback that is waiting out its grace, so that it returns without sending SIGKILL.
  shared_->cv.notify_all();
  int status = 0;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(MakeSyscallError("wait", errno));
  if (stop_watch_) stop_watch_();
  stop_watch_ = nullptr;

  ExitStatus st;
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }
  state_ = st;
  // Even a program that answered SIGTERM with exit code 0 is reported as the context's error.
  // state_ is already set, so State() still tells how it ended.
  if (killed) {
    base::Error err = shared_->ctx.Err();
    if (err) return std::unexpected(err);
  }
  return st;
}

// ---- Start

Result<Process> Start(const Context& ctx, const Cmd& cmd) {
  if (base::Error e = ctx.Err()) return std::unexpected(e);
  if (cmd.path.empty() || cmd.path[0] != '/') {
    return std::unexpected(Errorf("exec: %q: the program's path is not absolute", cmd.path));
  }
  for (const FdMapping& m : cmd.extra_fds) {
    if (m.child_fd < 3) {
      return std::unexpected(Errorf("exec: descriptor %d for the child is below 3", m.child_fd));
    }
    for (const FdMapping& o : cmd.extra_fds) {
      // Compares addresses, so that an entry does not clash with itself while two entries with the
      // same child_fd do.
      if (&o != &m && o.child_fd == m.child_fd) {
        return std::unexpected(Errorf("exec: descriptor %d for the child given twice", m.child_fd));
      }
    }
  }

  // Has no shared_ until the spawn has succeeded, so an early return just closes its pipe ends and
  // signals nobody.
  Process proc;
  // Keeps the child's ends open until Start returns. They must close in this process, or a reader
  // of the output would not see end of file after the child has gone.
  StreamSource streams[3];
  const Stdio* stdio[3] = {&cmd.std_in, &cmd.std_out, &cmd.std_err};
  fs::Fd* parent_ends[3] = {&proc.stdin_, &proc.stdout_, &proc.stderr_};
  for (int i = 0; i < 3; ++i) {
    auto s = PrepareStream(*stdio[i], i, *parent_ends[i]);
    if (!s) return std::unexpected(s.error());
    streams[i] = std::move(*s);
  }

  // Every source is first copied above all targets, so that placing one cannot overwrite
  // another's source; dup2 onto the target then also clears close-on-exec.
  std::vector<std::pair<int, int>> moves;  // (source, target)
  for (int i = 0; i < 3; ++i) moves.emplace_back(streams[i].fd, i);
  for (const FdMapping& m : cmd.extra_fds) moves.emplace_back(m.parent_fd, m.child_fd);
  // One above the highest target, and at least 3. With one extra descriptor for 7 it is 8: the
  // copies land at 8 or above, 3 to 6 are closed, and closing from 8 up removes the rest.
  int high = 3;
  for (const auto& [src, dst] : moves) high = std::max(high, dst + 1);
  std::vector<fs::Fd> copies;
  SpawnActions actions;
  for (const auto& [src, dst] : moves) {
    int copy = ::fcntl(src, F_DUPFD_CLOEXEC, high);
    if (copy < 0) return std::unexpected(Errorf("exec: descriptor %d: %w", src, Errno(errno)));
    copies.emplace_back(copy);
    // This only records the step for the child to carry out, so the copies must stay open until
    // posix_spawn has run.
    posix_spawn_file_actions_adddup2(&actions.a, copy, dst);
  }
  // Then everything else goes: the gaps below the highest target, and all above it.
  for (int fd = 3; fd < high; ++fd) {
    bool target = std::any_of(moves.begin(), moves.end(), [fd](auto& m) { return m.second == fd; });
    if (!target) posix_spawn_file_actions_addclose(&actions.a, fd);
  }
  // Comes after the dup2 steps because it also closes the copies they read from.
  posix_spawn_file_actions_addclosefrom_np(&actions.a, high);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, cmd.dir.c_str());

  SpawnAttr attr;
  // Blocked and ignored signals would carry over into the new program. The child therefore starts
  // with nothing blocked and default actions, whatever the calling thread had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  if (cmd.process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Zero makes the child's own pid the group id, which SignalLocked relies on when it negates
    // pid.
    posix_spawnattr_setpgroup(&attr.a, 0);
  }
  // An attribute set above takes effect only if its flag is passed here.
  posix_spawnattr_setflags(&attr.a, flags);

  std::vector<std::string> args = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not be changed or resized before the
  // spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env = environ;
  // A vector that is given but empty is not the same as nullopt: the child then gets an
  // environment with no entries.
  if (cmd.env) {
    env_copy = *cmd.env;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &actions.a, &attr.a, argv.data(), env);
  // posix_spawn returns the error number instead of setting errno. Wrapped this way, a missing
  // program matches ErrNotExist.
  if (rc != 0) return std::unexpected(MakeError<PathError>("fork/exec", cmd.path, Errno(rc)));

  // The fields are filled before the callback is registered, since it may run as soon as the
  // context ends.
  auto shared = std::make_shared<Process::Shared>();
  shared->pid = pid;
  shared->group = cmd.process_group;
  shared->ctx = ctx;
  proc.shared_ = shared;
  const Duration grace = cmd.kill_grace;
  // Captures shared rather than proc, because proc is moved out to the caller while the callback
  // may still be waiting.
  proc.stop_watch_ = AfterFunc(ctx, [shared, grace] {
    std::unique_lock lock(shared->mu);
    if (shared->ended) return;
    shared->killed_by_ctx = true;
    if (grace > Duration()) {
      shared->SignalLocked(SIGTERM);
      // The wait releases the lock, which lets Wait set ended meanwhile. When the grace runs out
      // the lock is held again, as SignalLocked needs.
      if (shared->cv.wait_for(lock, grace.Chrono(), [&] { return shared->ended; })) return;
    }
    shared->SignalLocked(SIGKILL);
  });
  return proc;
}

Result<ExitStatus> Run(const Context& ctx, const Cmd& cmd) {
  auto p = Start(ctx, cmd);
  if (!p) return std::unexpected(p.error());
  return p->Wait();
}

// ---- Output

Result<Captured> Output(const Context& ctx, const Cmd& cmd, const OutputOptions& options) {
  Cmd c = cmd;
  c.std_out = Stdio::Pipe();
  c.std_err = options.discard_stderr ? Stdio::Null() : Stdio::Pipe();
  if (options.input) c.std_in = Stdio::Pipe();
  auto started = Start(ctx, c);
  if (!started) return std::unexpected(started.error());
  Process& p = *started;

  // Becomes readable when the context ends.
  int wake[2];
  // Returning from here drops started, which kills and reaps the program.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(MakeSyscallError("pipe2", errno));
  }
  // Both ends are shared with the callback: a callback that has started (stop_wake does not
  // wait for it) still writes into an open pipe after this function has returned, rather than
  // into one without a reader, which would raise SIGPIPE.
  struct WakePipe {
    fs::Fd r, w;
  };
  auto wake_pipe = std::make_shared<WakePipe>(WakePipe{fs::Fd(wake[0]), fs::Fd(wake[1])});
  StopFunc stop_wake = AfterFunc(ctx, [wake_pipe] { (void)!::write(wake_pipe->w.Get(), "x", 1); });

  Captured result;
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  // With a blocking pipe, a large input could hang both sides: this process writing input while
  // the program waits for its output to be read. An empty input closes the pipe at once, so the
  // program reads end of file.
  if (p.Stdin().Valid()) {
    ::fcntl(p.Stdin().Get(), F_SETFL, O_NONBLOCK);
    if (input.empty()) p.Stdin() = fs::Fd();
  }
  base::Error failure;
  char buf[16 * 1024];
  // Ends when both outputs are closed, even if input is left over; the program's exit is collected
  // by Wait afterwards.
  while (!failure && (p.Stdout().Valid() || p.Stderr().Valid())) {
    pollfd fds[4];
    int n = 0;
    // Stays at index 0, where the check below expects it. The poll has no timeout, so this is how
    // the context interrupts it.
    fds[n++] = {wake_pipe->r.Get(), POLLIN, 0};
    int out_i = -1, err_i = -1, in_i = -1;
    if (p.Stdout().Valid()) {
      out_i = n;
      fds[n++] = {p.Stdout().Get(), POLLIN, 0};
    }
    if (p.Stderr().Valid()) {
      err_i = n;
      fds[n++] = {p.Stderr().Get(), POLLIN, 0};
    }
    if (p.Stdin().Valid()) {
      in_i = n;
      fds[n++] = {p.Stdin().Get(), POLLOUT, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      failure = MakeSyscallError("poll", errno);
      break;
    }
    if (fds[0].revents != 0) {
      failure = ctx.Err();
      break;
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // Writes as much as the pipe takes; the remainder waits for a later round.
      ssize_t w = WriteNoSigpipe(p.Stdin().Get(), input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      // The program may close its input early; the rest is not wanted.
      if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) p.Stdin() = fs::Fd();
    }
    struct Stream {
      int index;
      fs::Fd& fd;
      std::string& into;
      size_t cap;
      const char* name;
    };
    Stream streams[] = {{out_i, p.Stdout(), result.out, options.stdout_cap, "stdout"},
                        {err_i, p.Stderr(), result.err, options.stderr_cap, "stderr"}};
    for (Stream& s : streams) {
      // Tests for any event, not just POLLIN: a hang-up must also lead to a read, which returns
      // the remaining data and then 0.
      if (s.index < 0 || fds[s.index].revents == 0 || failure) continue;
      ssize_t r = ::read(s.fd.Get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failure = MakeSyscallError("read", errno);
      } else if (r == 0) {
        // An invalid descriptor is left out of the next poll, and the loop ends once both outputs
        // are gone.
        s.fd = fs::Fd();
      } else if (s.into.size() + static_cast<size_t>(r) > s.cap) {
        // Exactly cap bytes are accepted. With a cap of 1000, a chunk that would bring the total
        // to 1001 fails and is not appended.
        failure = Errorf("exec: %s: %s of the program exceeds %d bytes: %w", cmd.path, s.name,
                         s.cap, fs::ErrTooLarge);
      } else {
        s.into.append(buf, static_cast<size_t>(r));
      }
    }
  }
  // The output may hold secrets.
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  stop_wake();
  // The pipes close before Wait, so that a program still reading input sees end of file instead of
  // blocking.
  p.Stdin() = fs::Fd();
  p.Stdout() = fs::Fd();
  p.Stderr() = fs::Fd();
  // Kills only for failures found here, such as an exceeded cap. If the context ended, its
  // callback does the signalling and keeps to the grace.
  if (failure && !ctx.Err()) (void)p.Signal(SIGKILL);
  auto status = p.Wait();
  // A failure from the loop takes precedence over what Wait says, so an exceeded cap is not
  // reported as a killed program.
  if (failure || !status) {
    WipeString(result.out);
    WipeString(result.err);
    return std::unexpected(failure ? failure : status.error());
  }
  result.status = *status;
  return result;
}

}  // namespace base::exec
