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
  EXPECT_TRUE(r.echoAtEnd);

  // A program that never turns echo off is never typed to.
  RunResult untyped = RunProgram({"/bin/sh", "-c", "test -t 0"}, o);
  EXPECT_EQ(untyped.status, 0);
  EXPECT_FALSE(untyped.typed);
}

// A signal for a program at its prompt is sent once the input was typed, and the terminal's echo
// is read as the program left it.
TEST(RunProgramTest, SignalAtThePromptAndEchoAtTheEnd) {
  RunOptions o;
  o.terminalInput = "";
  o.signal = SIGTERM;
  o.signalAfter = base::kMillisecond * 50;
  o.timeout = base::kSecond * 20;
  RunResult left = RunProgram({"/bin/sh", "-c", "stty -echo; exec sleep 10"}, o);
  EXPECT_TRUE(left.typed);
  EXPECT_FALSE(left.timedOut);
  EXPECT_FALSE(left.echoAtEnd);
  RunResult restored = RunProgram({"/bin/sh", "-c", "trap 'stty echo; exit 7' TERM; stty -echo; sleep 10 >/dev/null 2>&1 & wait"}, o);
  EXPECT_EQ(restored.status, 7);
  EXPECT_TRUE(restored.echoAtEnd);
}

// Standard input kept open: a reader of it gets the data, then blocks until it is interrupted. The
// signal is counted from when the program has read it all, however late it starts reading: this
// one takes its signal only once it has set its trap and read its line.
TEST(RunProgramTest, StandardInputKeptOpen) {
  RunOptions o;
  o.stdinData = "first\n";
  o.keepStdinOpen = true;
  o.signal = SIGTERM;
  o.signalAfter = base::kMillisecond * 50;
  o.timeout = base::kSecond * 20;
  RunResult r = RunProgram({"/bin/sh", "-c", "IFS= read -r x; printf '%s\\n' \"$x\"; exec cat"}, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "first\n");

  RunResult late = RunProgram(
      {"/bin/sh", "-c", "sleep 1; trap 'kill $!; echo caught; exit 7' TERM; IFS= read -r x; sleep 10 >/dev/null 2>&1 & wait"}, o);
  EXPECT_FALSE(late.timedOut);
  EXPECT_EQ(late.status, 7) << late.err;
  EXPECT_EQ(late.out, "caught\n");
}

}  // namespace
}  // namespace testsupport
