/*
 * Tests terminal detection and ReadPassword on a pseudo-terminal opened anew for each test. To
 * read a line, ReadPassword runs on another thread against slave_, while the test types into
 * master_ and takes the result from a channel. The test types only after echo has gone off, which
 * shows that the reader has already changed the settings.
 */
#include "base/term.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "base/sync.h"

namespace base::term {
namespace {

constexpr Duration kLimit = kSecond * 5;

// A pseudo-terminal: the program side is a terminal, the test types into the other side.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  bool EchoOn() {
    struct termios t {};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits until the reader has turned echo off.
  void AwaitEchoOff() {
    auto [ctx, cancel] = WithTimeout(Background(), kLimit);
    while (EchoOn() && !ctx.Err()) (void)RealClock().Sleep(ctx, kMillisecond);
    cancel();
    ASSERT_FALSE(EchoOn());
  }
  void Type(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size())); }
  // Whatever the terminal has echoed back so far.
  std::string Echoed() {
    // Without O_NONBLOCK the last read would wait for more output instead of ending the loop.
    int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    fcntl(master_, F_SETFL, flags);
    return out;
  }

  // -1 marks a side that SetUp did not open, which TearDown then skips.
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PtyTest, DetectsTerminals) {
  EXPECT_TRUE(IsTerminal(slave_));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[0]));
  // A pipe has no terminal settings, so ReadPassword fails at its first tcgetattr, before reading.
  auto r = ReadPassword(Background(), p[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ENOTTY);
  close(p[0]);
  close(p[1]);
  EXPECT_FALSE(IsTerminal(-1));
}

TEST_F(PtyTest, ReadsLineWithoutEcho) {
  ASSERT_TRUE(EchoOn());
  Chan<Result<std::string>> got(1);
  Go("reader", [this, got] { got.Send(ReadPassword(Background(), slave_)); });
  AwaitEchoOff();
  // The 0x7f removes the 3 and the 2 takes its place, giving hunter2.
  Type("hunter3\x7f" "2\r\n");  // backspace and a CR LF ending
  auto r = got.RecvTimeout(kLimit);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Message();
  EXPECT_EQ(**r, "hunter2");
  // ReadPassword restores echo before it returns, so the received result means the setting is
  // already back.
  EXPECT_TRUE(EchoOn());  // restored
  EXPECT_EQ(Echoed().find("hunter"), std::string::npos);
}

TEST_F(PtyTest, ContextEndsReadAndRestores) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<Result<std::string>> got(1);
  Go("reader", [this, got, ctx = ctx] { got.Send(ReadPassword(ctx, slave_)); });
  AwaitEchoOff();
  // Without a newline the terminal holds these bytes back, so the reader is still waiting when
  // cancel comes.
  Type("partial");
  cancel();
  auto r = got.RecvTimeout(kLimit);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(Is(r->error(), ErrCanceled));
  EXPECT_TRUE(EchoOn());
}

TEST_F(PtyTest, EndOfInput) {
  Chan<Result<std::string>> got(1);
  Go("reader", [this, got] { got.Send(ReadPassword(Background(), slave_)); });
  AwaitEchoOff();
  // With no bytes before it, this makes read return 0 while the line is empty, which readLine
  // reports as ErrEOF.
  Type("\x04");  // end of file at the start of a line
  auto r = got.RecvTimeout(kLimit);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(Is(r->error(), ErrEOF));
  EXPECT_TRUE(EchoOn());
}

}  // namespace
}  // namespace base::term
