/*
 * Compares whole log lines, which works because the fixture fixes the clock, the time zone and the
 * output. Each test calls use() to install a logger with the level and caller setting it needs,
 * logs, and reads the result with text(). The logger, TZ and the redactor belong to the process,
 * so TearDown puts them back for the next test.
 */
#include "tunnel/util/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/log.h"
#include "testsupport/fake_clock.h"

namespace tunnel::util::log {
namespace {

// The engine logger writing to a string at a fixed time, in a fixed time zone (two hours east
// of UTC), restored afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX counts zones westward, so -2 means two hours east: 03:04 UTC prints as 05:04. tzset()
    // is needed because localtime_r need not read TZ itself.
    setenv("TZ", "XYZ-2", 1);
    tzset();
    saved_ = Current();
  }
  void TearDown() override {
    // The test's logger points at clock_, so it must not stay current once the fixture is
    // destroyed.
    SetLogger(saved_);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    base::log::SetRedactor(nullptr);
  }
  // Each call starts with a new output, so text() holds just the lines logged since the last
  // use().
  void use(Level level, bool caller) {
    out_ = std::make_shared<base::net::StringWriter>();
    SetLogger(std::make_shared<Logger>(
        Options{.output = out_, .level = level, .caller = caller, .clock = &clock_}));
  }
  std::string text() const { return out_->text; }

  testsupport::FakeClock clock_{
      base::Time::FromUnixMilli(1767323045678)};  // 2026-01-02T03:04:05.678Z
  std::shared_ptr<base::net::StringWriter> out_;

 private:
  std::shared_ptr<Logger> saved_;
  std::optional<std::string> saved_tz_;
};

// A value whose formatting the test can see.
struct Counted {
  std::string String() const {
    // Counts through a pointer, which a const method may do.
    ++*calls;
    return "counted";
  }
  int* calls;
};

TEST_F(LogTest, LineFormatLevelsAndCaller) {
  use(Level::kInfo, true);
  // Must stay directly above Infof, with Errorf on the line after it; the expected text uses line
  // and line + 1.
  int line = __LINE__ + 1;
  Infof("proxy %s started on %d", "web", 8080);
  Errorf("plain");
  EXPECT_EQ(text(), "2026-01-02 05:04:05.678 [I] [log/log_test.cpp:" + std::to_string(line) +
                        "] proxy web started on 8080\n"
                        "2026-01-02 05:04:05.678 [E] [log/log_test.cpp:" +
                        std::to_string(line + 1) + "] plain\n");

  // Below the level nothing is written, and nothing is formatted.
  use(Level::kWarn, false);
  // At level warn just the last of the four calls formats its argument, so the count ends at 1.
  int calls = 0;
  Infof("dropped %v", Counted{&calls});
  Debugf("dropped %v", Counted{&calls});
  Tracef("dropped %v", Counted{&calls});
  Warnf("kept %v", Counted{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text(), "2026-01-02 05:04:05.678 [W] kept counted\n");

  use(Level::kTrace, false);
  Tracef("t");
  Debugf("d");
  EXPECT_EQ(text(), "2026-01-02 05:04:05.678 [T] t\n2026-01-02 05:04:05.678 [D] d\n");
}

TEST_F(LogTest, LinesAreRedacted) {
  base::log::SetRedactor([](std::string_view line) {
    std::string s(line);
    for (size_t p; (p = s.find("s3cret")) != std::string::npos;) s.replace(p, 6, "***");
    return s;
  });
  use(Level::kInfo, false);
  Warnf("token %s refused", "s3cret");
  EXPECT_EQ(text(), "2026-01-02 05:04:05.678 [W] token *** refused\n");
}

TEST_F(LogTest, WriteLogger) {
  use(Level::kInfo, true);
  int line = __LINE__ + 1;
  auto w = NewWriteLogger(Level::kWarn, 2);
  EXPECT_EQ(w->Offset(), 2);
  ASSERT_FALSE(w->Write("http: proxy error\n\n"));
  // An empty write still produces a line, with nothing after its head.
  ASSERT_FALSE(w->Write(""));
  // The expected place is the NewWriteLogger call, not the Write calls.
  std::string where = "[log/log_test.cpp:" + std::to_string(line) + "] ";
  EXPECT_EQ(text(), "2026-01-02 05:04:05.678 [W] " + where + "http: proxy error\n" +
                        "2026-01-02 05:04:05.678 [W] " + where + "\n");
  EXPECT_EQ(LevelTag(Level::kTrace), "[T]");
}

}  // namespace
}  // namespace tunnel::util::log
