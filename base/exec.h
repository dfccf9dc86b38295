// Starting programs: by absolute path (or through an explicit LookPath), with an argument
// vector and never through a shell, with chosen standard streams and extra descriptors, under
// a context that kills the program when it ends.
//
//   base::exec::Cmd cmd{.path = "/usr/bin/tool", .args = {"tool", "--flag"}};
//   auto out = base::exec::Output(ctx, cmd);
//   if (!out) return out.error();
//   if (!out->status.Success()) return out->status.Err();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"

namespace base::exec {

inline constexpr Kind ErrNotFound{"executable file not found in $PATH"};

// The program named file: file itself when it holds a slash (it must name an executable
// regular file), else the first executable regular file of that name in the directories of
// path_list (colon-separated, as $PATH). Empty and relative entries are skipped, so that no
// program is ever picked from the current directory. Errors match ErrNotFound.
Result<std::string> LookPath(std::string_view file, std::string_view path_list);
// The same with the process's $PATH.
Result<std::string> LookPath(std::string_view file);

// Where a standard stream of the child comes from.
class Stdio {
 public:
  enum class Kind { kNull, kInherit, kPipe, kFd };
  // /dev/null (the default).
  static Stdio Null() { return Stdio(Kind::kNull, -1); }
  // The caller's own stream of the same number.
  static Stdio Inherit() { return Stdio(Kind::kInherit, -1); }
  // A pipe whose other end the Process holds.
  static Stdio Pipe() { return Stdio(Kind::kPipe, -1); }
  // A descriptor of the caller (a file, socket or pipe end); the caller keeps it.
  static Stdio Fd(int fd) { return Stdio(Kind::kFd, fd); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

// A descriptor of the caller given to the child as child_fd (3 or more).
struct FdMapping {
  int parent_fd;
  int child_fd;
};

struct Cmd {
  // Absolute path of the program.
  std::string path = {};
  // The argument vector, argv[0] first; empty means {path}.
  std::vector<std::string> args = {};
  // "KEY=value" entries; nullopt inherits the caller's environment.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // Working directory; empty keeps the caller's.
  std::string dir = {};
  Stdio std_in = Stdio::Null();
  Stdio std_out = Stdio::Null();
  Stdio std_err = Stdio::Null();
  // Further descriptors for the child. Every other descriptor of the caller is closed in the
  // child, whether or not it was opened close-on-exec.
  std::vector<FdMapping> extra_fds = {};
  // When the context ends: with a grace of zero the program is sent SIGKILL at once; else
  // SIGTERM, and SIGKILL if it is still running after the grace.
  Duration kill_grace = {};
  // Starts the program in a process group of its own and signals the whole group, so that
  // the programs it starts end with it.
  bool process_group = false;
};

// A signal's name as exit statuses print it: "terminated", "interrupt", "killed".
std::string SignalName(int sig);

// How a program ended.
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0

  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
  // Empty on success, else an ExitError with String() as its text.
  base::Error Err() const;
};

class ExitError : public ErrorValue {
 public:
  explicit ExitError(ExitStatus status) : status_(status) {}
  const ExitStatus& Status() const { return status_; }
  std::string Message() const override { return status_.String(); }

 private:
  ExitStatus status_;
};

// A started program. Dropping it without Wait kills it (SIGKILL) and reaps it, so that no
// process is left behind as a zombie.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;
  // The caller's ends of the streams that were Stdio::Pipe() (else invalid descriptors).
  fs::Fd& Stdin() { return stdin_; }
  fs::Fd& Stdout() { return stdout_; }
  fs::Fd& Stderr() { return stderr_; }

  // Sends sig to the program (to its group when it has one), unless it has ended already.
  base::Error Signal(int sig);
  // Waits for the program to end and reaps it. The error is the context's when the context
  // ended it, or the failure of waiting; a non-zero exit is not an error here (see State).
  Result<ExitStatus> Wait();
  // How the program ended, once Wait has returned.
  const std::optional<ExitStatus>& State() const { return state_; }

 private:
  friend Result<Process> Start(const Context& ctx, const Cmd& cmd);
  struct Shared;
  Process() = default;
  void Reset();

  std::shared_ptr<Shared> shared_;
  StopFunc stop_watch_;
  fs::Fd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> state_;
};

// One write(2) to a pipe whose reader may have gone: EPIPE is returned without raising SIGPIPE
// in this process.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size);

// Starts cmd. A context that has ended already starts nothing and gives its error.
Result<Process> Start(const Context& ctx, const Cmd& cmd);

// Start and Wait.
Result<ExitStatus> Run(const Context& ctx, const Cmd& cmd);

struct OutputOptions {
  // More output than this fails the call with fs::ErrTooLarge and kills the program.
  size_t stdout_cap = 1 << 20;
  size_t stderr_cap = 64 << 10;
  // Standard error goes to /dev/null instead of being captured.
  bool discard_stderr = false;
  // Written to the program's standard input (which is then a pipe) and closed.
  std::optional<std::string> input = std::nullopt;
};

struct Captured {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Runs cmd with its standard output and error captured (whatever cmd says of them) until it
// ends and both streams are closed, or the context ends. A non-zero exit is not an error: see
// Captured::status.
Result<Captured> Output(const Context& ctx, const Cmd& cmd, const OutputOptions& options = {});

}  // namespace base::exec
