/*
 * Runs real programs such as the shell and cat, and checks what a caller sees: status or error,
 * captured text, and the descriptors and processes left behind. Several scripts sleep for 30
 * seconds while the tests allow 5, so a kill that does not happen shows up as a failure rather
 * than a slow pass.
 */
#include "base/exec.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace base::exec {
namespace {

using ::testing::HasSubstr;

// Arguments appended after the script become $0, $1 and so on inside it.
Cmd Shell(std::string script) {
  return Cmd{.path = "/bin/sh", .args = {"sh", "-c", std::move(script)}};
}

std::chrono::steady_clock::duration Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

TEST(Exec, ContextEndKillsProgramIgnoringSigterm) {
  // A zero grace sends SIGKILL at once; 50 ms sends SIGTERM first, which the shell ignores, and
  // then SIGKILL. Both must end the same way.
  for (Duration grace : {Duration(), kMillisecond * 50}) {
    SCOPED_TRACE(grace.String());
    // The shell ignores SIGTERM and the sleep it becomes inherits that. It says when the trap is
    // set, so that a loaded machine cannot end the context before the shell got that far.
    Cmd cmd = Shell("trap '' TERM; echo ready; exec sleep 30");
    cmd.std_out = Stdio::Pipe();
    cmd.kill_grace = grace;
    auto [ctx, cancel] = WithCancel(Background());
    auto start = std::chrono::steady_clock::now();
    auto p = Start(ctx, cmd);
    ASSERT_TRUE(p) << p.error().Message();
    char buf[16];
    // Blocks until the shell has printed, which it does only after setting the trap.
    ASSERT_GT(::read(p->Stdout().Get(), buf, sizeof buf), 0);
    cancel();
    auto status = p->Wait();
    ASSERT_FALSE(status);
    EXPECT_TRUE(Is(status.error(), ErrCanceled));
    EXPECT_LT(Since(start), std::chrono::seconds(5));
    ASSERT_TRUE(p->State());
    EXPECT_EQ(p->State()->signal, SIGKILL);
    EXPECT_EQ(p->State()->String(), "signal: killed");
  }
}

TEST(Exec, GraceLetsProgramEndOnSigterm) {
  Cmd cmd = Shell("exec sleep 30");
  // Far longer than the 5 seconds allowed below, so the test fails if Wait sits out the grace
  // after SIGTERM has ended the program.
  cmd.kill_grace = kSecond * 20;
  auto [ctx, cancel] = WithCancel(Background());
  auto p = Start(ctx, cmd);
  ASSERT_TRUE(p);
  auto start = std::chrono::steady_clock::now();
  cancel();
  auto status = p->Wait();
  EXPECT_TRUE(Is(status.error(), ErrCanceled));
  EXPECT_EQ(p->State()->signal, SIGTERM);
  EXPECT_LT(Since(start), std::chrono::seconds(5));
}

TEST(Exec, ExitStatusArgsEnvAndDir) {
  Cmd cmd = Shell("printf '%s|%s|%s' \"$1\" \"$ZARN_X\" \"$(pwd)\"; echo oops >&2; exit 3");
  // Becomes $0, so the next argument is $1. That one holds a space to show that it arrives as a
  // single argument.
  cmd.args.push_back("arg0");
  cmd.args.push_back("two words");
  // Replaces the whole environment, so PATH has to be given again.
  cmd.env = std::vector<std::string>{"ZARN_X=y z", "PATH=/usr/bin:/bin"};
  cmd.dir = "/tmp";
  auto out = Output(Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, "two words|y z|/tmp");
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->status.Err().Message(), "exit status 3");
  EXPECT_EQ(As<ExitError>(out->status.Err())->Status().code, 3);

  // With no args given, argv is just the path, so cat copies its standard input.
  auto input = Output(Background(), Cmd{.path = "/bin/cat"}, {.input = "fed through stdin"});
  ASSERT_TRUE(input);
  EXPECT_EQ(input->out, "fed through stdin");
  EXPECT_TRUE(input->status.Success());
  // A program that does not read its input still finishes.
  auto unread = Output(Background(), Shell("exit 0"), {.input = std::string(1 << 20, 'x')});
  ASSERT_TRUE(unread) << unread.error().Message();
}

TEST(Exec, OutputCapsAndContext) {
  auto start = std::chrono::steady_clock::now();
  // The output never ends by itself, so the call can return only because the cap stops it.
  auto big = Output(Background(), Cmd{.path = "/bin/cat", .args = {"cat", "/dev/zero"}},
                    {.stdout_cap = 1000});
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), fs::ErrTooLarge));
  EXPECT_THAT(big.error().Message(), HasSubstr("stdout of the program exceeds 1000 bytes"));
  // Discarded standard error counts against no cap.
  auto quiet = Output(Background(), Shell("head -c 5000 /dev/zero >&2; echo out"),
                      {.stderr_cap = 10, .discard_stderr = true});
  ASSERT_TRUE(quiet) << quiet.error().Message();
  EXPECT_EQ(quiet->out, "out\n");
  EXPECT_EQ(quiet->err, "");

  // A grandchild holding the output open does not keep Output waiting past the context.
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 100);
  auto slow = Output(ctx, Shell("sleep 2 & exec sleep 30"));
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded));
  EXPECT_LT(Since(start), std::chrono::seconds(5));

  auto [done, cancel_done] = WithCancel(Background());
  cancel_done();
  EXPECT_TRUE(Is(Start(done, Shell("exit 0")).error(), ErrCanceled));
}

TEST(Exec, DescriptorHandOverAboveTwo) {
  int key_pipe[2];
  ASSERT_EQ(::pipe2(key_pipe, O_CLOEXEC), 0);
  fs::Fd key_r(key_pipe[0]), key_w(key_pipe[1]);
  // A descriptor left open across exec by mistake must not reach the child. It sits at a number
  // far above any the child's shell opens for itself, so finding it there means it leaked.
  fs::Fd leaked(::fcntl(STDERR_FILENO, F_DUPFD, 200));
  ASSERT_GE(leaked.Get(), 200);

  Cmd cmd = Shell(
      "printf %s 0123456789abcdef0123456789abcdef >&7; "
      "if [ -e /dev/fd/" +
      std::to_string(leaked.Get()) + " ]; then exit 9; fi");
  cmd.extra_fds = {{key_w.Get(), 7}};
  auto status = exec::Run(Background(), cmd);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->code, 0) << "the leaked descriptor reached the child";
  // Close gives an Error, which is false on success. The write end must go before ReadAll, or the
  // read would wait for an end of file that cannot come.
  ASSERT_FALSE(key_w.Close());
  auto key = fs::ReadAll(key_r.Get(), 64);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "0123456789abcdef0123456789abcdef");

  // Numbers below 3 belong to the standard streams, so Start refuses this mapping before it spawns
  // anything.
  cmd.extra_fds = {{key_r.Get(), 2}};
  EXPECT_FALSE(Start(Background(), cmd));
}

TEST(Exec, PipesAndProcessGroup) {
  // The background sleep inherits the output pipe, so killing the shell alone would leave the pipe
  // open.
  Cmd cmd = Shell("read line; echo \"got $line\"; sleep 30 & wait");
  cmd.std_in = Stdio::Pipe();
  cmd.std_out = Stdio::Pipe();
  cmd.process_group = true;
  auto [ctx, cancel] = WithCancel(Background());
  auto p = Start(ctx, cmd);
  ASSERT_TRUE(p);
  ASSERT_FALSE(fs::WriteAll(p->Stdin().Get(), "hello\n"));
  char buf[64];
  ssize_t n = ::read(p->Stdout().Get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "got hello\n");
  cancel();
  EXPECT_TRUE(Is(p->Wait().error(), ErrCanceled));
  // The whole group was killed: the sleep no longer holds the output open.
  p->Stdin() = fs::Fd();
  // Returns promptly only if no process holds the write end any more.
  auto rest = fs::ReadAll(p->Stdout().Get(), 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
}

TEST(Exec, PathsAndLookPath) {
  EXPECT_THAT(Start(Background(), Cmd{.path = "sh"}).error().Message(), HasSubstr("not absolute"));
  // The path is absolute, so it passes the first check and the error comes from the spawn.
  auto missing = Start(Background(), Cmd{.path = "/nonexistent/prog"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  // The relative and empty entries are skipped and the nonexistent directory has no match, which
  // leaves /bin.
  EXPECT_EQ(*LookPath("sh", "relative:/nonexistent::/bin"), "/bin/sh");
  EXPECT_EQ(*LookPath("/bin/sh", ""), "/bin/sh");
  auto none = LookPath("sh", ".:bin:");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotFound));
  EXPECT_EQ(none.error().Message(), "exec: \"sh\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath("passwd", "/etc"));  // not executable
}

TEST(Exec, DroppedProcessIsReaped) {
  pid_t pid;
  {
    auto p = Start(Background(), Shell("exec sleep 30"));
    ASSERT_TRUE(p);
    pid = p->Pid();
  }
  errno = 0;
  // With WNOHANG, a running child would give 0 and a zombie its pid. ECHILD shows that the
  // destructor had already reaped it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace base::exec
