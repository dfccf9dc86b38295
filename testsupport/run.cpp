#include "testsupport/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace testsupport {
namespace {

std::vector<std::string> buildEnv(const RunOptions& o) {
  std::vector<std::string> out = o.env;
  if (o.clearEnv) return out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    std::string prefix(var.substr(0, var.find('=') + 1));
    bool replaced = false;
    for (const std::string& extra : o.env) replaced = replaced || extra.starts_with(prefix);
    if (!replaced) out.emplace_back(var);
  }
  return out;
}

int64_t millis(base::Duration d) { return d.Milliseconds(); }

// A pseudo-terminal: the leader kept here, the follower handed to the program.
struct pseudoTerminal {
  int leader = -1;
  int follower = -1;
};

bool openPseudoTerminal(pseudoTerminal* t) {
  t->leader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t->leader < 0) return false;
  char name[128];
  if (grantpt(t->leader) != 0 || unlockpt(t->leader) != 0 || ptsname_r(t->leader, name, sizeof name) != 0) {
    close(t->leader);
    return false;
  }
  t->follower = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t->follower < 0) {
    close(t->leader);
    return false;
  }
  return true;
}

// The bytes written to a pipe that its reader has not read yet (either end can be asked).
int unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Whether the terminal still echoes what is typed (the leader reads the shared settings).
bool echoing(int leader) {
  termios t{};
  return tcgetattr(leader, &t) != 0 || (t.c_lflag & ECHO) != 0;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& o) {
  // A program that exits before reading its input must not end the test with SIGPIPE.
  static const bool ignored_sigpipe = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored_sigpipe;
  RunResult result;
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  const bool stdinPipe = o.stdinData || o.keepStdinOpen;
  if (stdinPipe && pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  pseudoTerminal tty;
  if (o.terminalInput && !openPseudoTerminal(&tty)) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (o.terminalInput) {
    posix_spawn_file_actions_adddup2(&actions, tty.follower, 0);
  } else if (stdinPipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child gets default signal handling and an empty mask, whatever the test process has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = buildEnv(o);
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  // The follower stays open here too, so that the terminal's settings can be read once the
  // program has ended; the program's output pipes tell when it has.
  if (rc != 0) {
    for (int fd : {out_pipe[0], err_pipe[0], in_pipe[1], tty.leader, tty.follower}) {
      if (fd >= 0) close(fd);
    }
    result.status = 127;
    result.err = "cannot start " + argv[0];
    return result;
  }

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + std::chrono::milliseconds(millis(o.timeout));
  auto signal_at = start + std::chrono::milliseconds(millis(o.signalAfter));
  bool signalled = o.signal == 0;
  size_t written = 0;
  const std::string noInput;
  const std::string& input = o.stdinData ? *o.stdinData : noInput;
  // A pipe kept open is written here and closed only once the program has ended.
  int openStdin = o.keepStdinOpen ? in_pipe[1] : -1;
  // With input on a pipe kept open, the signal is counted from when the program has read it all.
  const bool readFirst = !signalled && openStdin >= 0 && !input.empty();
  bool inputTaken = false;
  pollfd fds[4] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}, {tty.leader, POLLIN, 0}};
  if (stdinPipe && input.empty()) {
    if (openStdin < 0) close(fds[2].fd);
    fds[2].fd = -1;
  }
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto now = clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (readFirst && !inputTaken && written == input.size() && unread(openStdin) == 0) {
      inputTaken = true;
      signal_at = now + std::chrono::milliseconds(millis(o.signalAfter));
    }
    // A signal that waits for the input to be typed, or read, is not due before.
    auto waitsForInput = [&] { return (o.terminalInput && !result.typed) || (readFirst && !inputTaken); };
    if (!signalled && now >= signal_at && !waitsForInput()) {
      kill(pid, o.signal);
      signalled = true;
    }
    if (fds[3].fd >= 0 && !result.typed && !echoing(fds[3].fd)) {
      // Typed in one go, as a person's line arrives; it is short enough for the terminal's buffer.
      result.typed = write(fds[3].fd, o.terminalInput->data(), o.terminalInput->size()) ==
                     static_cast<ssize_t>(o.terminalInput->size());
      if (result.typed) signal_at = clock::now() + std::chrono::milliseconds(millis(o.signalAfter));
    }
    auto next = signalled || waitsForInput() ? deadline : std::min(deadline, signal_at);
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
    // Until the input is typed, the terminal's settings are looked at again every few ms; until a
    // signal's input is read, the pipe's unread bytes.
    if ((fds[3].fd >= 0 && !result.typed) || (readFirst && !inputTaken)) wait_ms = std::min(wait_ms, 5);
    if (poll(fds, 4, wait_ms) < 0) continue;
    if (fds[3].fd >= 0 && fds[3].revents != 0) {
      char buf[4096];
      ssize_t n = read(fds[3].fd, buf, sizeof buf);
      if (n > 0) {
        result.terminal.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Hung up: the program closed its end.
        close(fds[3].fd);
        fds[3].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = (fds[2].revents & POLLOUT) != 0
                      ? write(fds[2].fd, input.data() + written, input.size() - written)
                      : -1;
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == input.size()) {
        if (openStdin < 0) close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  // The terminal stays open until its settings have been read.
  for (auto& f : fds) {
    if (f.fd >= 0 && f.fd != openStdin && f.fd != tty.leader) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (openStdin >= 0) close(openStdin);
  if (tty.follower >= 0) {
    termios t{};
    result.echoAtEnd = tcgetattr(tty.follower, &t) == 0 && (t.c_lflag & ECHO) != 0;
    close(tty.follower);
  }
  if (fds[3].fd >= 0) close(fds[3].fd);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
