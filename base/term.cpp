/*
 * Tells whether a descriptor is a terminal, and reads one line from a terminal with echo off.
 * ReadPassword saves the terminal's settings, changes them, lets readLine collect the bytes and
 * puts the saved settings back whatever readLine answered. readLine polls the terminal together
 * with a pipe that a context callback writes to, so the end of the context wakes a wait for input.
 */
#include "base/term.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/sync.h"

namespace base::term {

bool IsTerminal(int fd) {
  struct termios t {};
  // The settings can be read only from a terminal, so a pipe or a descriptor of -1 gives false.
  return tcgetattr(fd, &t) == 0;
}
bool StdinIsTerminal() { return IsTerminal(STDIN_FILENO); }
bool StdoutIsTerminal() { return IsTerminal(STDOUT_FILENO); }
bool StderrIsTerminal() { return IsTerminal(STDERR_FILENO); }

namespace {

// A pipe that becomes readable when a context ends, to wake poll.
class WakePipe {
 public:
  Error Open() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return MakeSyscallError("pipe2", errno);
    return Error();
  }
  ~WakePipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

Result<std::string> readLine(const Context& ctx, int fd) {
  WakePipe wake;
  if (Error err = wake.Open()) return std::unexpected(err);
  // The pipe outlives the function only through the callback, which is stopped (or has
  // finished writing) before it is closed.
  const int wfd = wake.WriteEnd();
  Chan<int> finished(1);
  StopFunc stop = AfterFunc(ctx, [wfd, finished] {
    const char b = 1;
    ssize_t n = write(wfd, &b, 1);
    (void)n;
    finished.Send(1);
  });
  // Declared after wake, so it is destroyed first and the pipe is still open while a running
  // callback writes.
  struct StopGuard {
    StopFunc& stop;
    Chan<int>& finished;
    ~StopGuard() {
      if (!stop()) (void)finished.Recv();  // it ran: wait until it has written
    }
  } guard{stop, finished};

  // All the room the line may take, reserved up front: a string that grows leaves unwiped copies.
  std::string line;
  line.reserve(kMaxPasswordLine);
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake.ReadEnd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      WipeString(line);
      return std::unexpected(MakeSyscallError("poll", errno));
    }
    // Checked before the input: when both are ready, the end of the context wins.
    if (p[1].revents != 0) {
      WipeString(line);
      return std::unexpected(ctx.Err());
    }
    char c = 0;
    // One byte at a time, so whatever follows the newline stays unread.
    ssize_t r = read(fd, &c, 1);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      WipeString(line);
      return std::unexpected(MakeSyscallError("read", errno));
    }
    // An end after some bytes counts as the end of the line.
    if (r == 0) {
      if (line.empty()) return std::unexpected(Error(ErrEOF));
      return line;
    }
    switch (c) {
      case '\b':
      case 0x7f:
        if (!line.empty()) line.pop_back();
        break;
      case '\n':
        return line;
      case '\r':
        break;
      default:
        // Tested before the push: 65536 bytes fit, and one more fails before the string could
        // outgrow its reserved room and move.
        if (line.size() >= kMaxPasswordLine) {
          WipeString(line);
          return std::unexpected(Errorf("password line longer than %d bytes", kMaxPasswordLine));
        }
        line.push_back(c);
    }
  }
}

}  // namespace

Result<std::string> ReadPassword(const Context& ctx, int fd) {
  if (Error err = ctx.Err()) return std::unexpected(err);
  struct termios old {};
  if (tcgetattr(fd, &old) != 0) return std::unexpected(MakeSyscallError("tcgetattr", errno));
  struct termios quiet = old;
  // ICANON hands input over by whole lines, ISIG keeps the interrupt key working, and ICRNL turns
  // the Enter key's carriage return into the newline that readLine stops at.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return std::unexpected(MakeSyscallError("tcsetattr", errno));
  }
  Result<std::string> line = readLine(ctx, fd);
  // A failed restore replaces readLine's answer, so a line already read is wiped here.
  if (tcsetattr(fd, TCSANOW, &old) != 0) {
    Error err = MakeSyscallError("tcsetattr", errno);
    if (line) WipeString(*line);
    return std::unexpected(err);
  }
  return line;
}

}  // namespace base::term
