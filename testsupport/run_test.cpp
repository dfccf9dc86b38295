#include "testsupport/run.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace testsupport {
namespace {

TEST(RunProgramTest, InputEnvironmentStatusSignalAndTimeout) {
  RunOptions o;
  o.clearEnv = true;
  o.env = {"GREETING=hello"};
  o.stdinData = std::string(100000, 'x');  // more than a pipe holds
  RunResult r = RunProgram({"/bin/sh", "-c", "wc -c; echo \"$GREETING\" >&2; env | wc -l >&2; exit 3"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "100000\n");
  EXPECT_EQ(r.err.substr(0, 6), "hello\n");

  RunOptions sig;
  sig.signal = SIGTERM;
  sig.signalAfter = base::kMillisecond * 50;
  RunResult s = RunProgram({"/bin/sleep", "5"}, sig);
  EXPECT_EQ(s.status, 128 + SIGTERM);
  EXPECT_FALSE(s.timedOut);

  RunOptions slow;
  slow.timeout = base::kMillisecond * 100;
  RunResult t = RunProgram({"/bin/sleep", "5"}, slow);
  EXPECT_TRUE(t.timedOut);
  EXPECT_EQ(t.status, 128 + SIGKILL);

  EXPECT_EQ(RunProgram({"/nonexistent/program"}).status, 127);
}

TEST(RunProgramTest, TerminalInputIsTypedOnceEchoIsOff) {
  RunOptions o;
  o.terminalInput = "s3cret\r";  // Enter sends a carriage return; the terminal makes it a line feed
  RunResult r = RunProgram(
      {"/bin/sh", "-c", "test -t 0 || exit 9; stty -echo; IFS= read -r x; stty echo; printf 'got:%s' \"$x\""}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.typed);
  EXPECT_EQ(r.out, "got:s3cret");
  EXPECT_EQ(r.terminal, "");  // nothing echoed

  // A program that never turns echo off is never typed to.
  RunResult untyped = RunProgram({"/bin/sh", "-c", "test -t 0"}, o);
  EXPECT_EQ(untyped.status, 0);
  EXPECT_FALSE(untyped.typed);
}

}  // namespace
}  // namespace testsupport
