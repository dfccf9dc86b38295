/*
 * Checks the logger end to end: the tests log through a Logger whose clock is fixed at kNow and
 * whose sink fills a string or a pipe, then compare the text that was written. Tests that change
 * the process-wide redactor or default logger put it back before they end, since other tests in
 * the same process would see the change.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace base::log {
namespace {

// The digits after the third show that fractions are cut, not rounded: 987654321 ns prints as
// .987, not .988.
const Time kNow = Time::FromUnix(1767323045, 987654321);  // 2026-01-02T03:04:05.987654321Z

// A logger writing into a string at a fixed time.
struct Captured {
  // The sink holds this, so a Captured must stay where it was built. UTC is forced, or the default
  // form's expected text would depend on the machine's time zone.
  explicit Captured(bool text, HandlerOptions opts = {}) {
    opts.utc = true;
    Sink sink = [this](std::string_view line) { out += line; };
    auto h = text ? NewTextHandler(sink, std::move(opts)) : NewDefaultHandler(sink, std::move(opts));
    logger = std::make_unique<Logger>(Logger(h).WithClock([] { return kNow; }));
  }
  std::string out;
  std::unique_ptr<Logger> logger;
};

inline constexpr Kind kBoom{"boom: share failed"};

TEST(Log, TextForm) {
  Captured c(true);
  c.logger->Warn("retrying share", {{"resource_id", "abc"}, {"retry_in", kSecond}});
  // The unsigned value is the largest uint64_t, which int64_t could not hold; the 5000000 ns time
  // needs its fraction padded with zeros to .005.
  c.logger->Info("ok", {{"attempt", 3}, {"n", -7}, {"u", 18446744073709551615ull},
                        {"fresh", true}, {"error", base::Error()}, Err(kBoom),
                        {"at", Time::FromUnix(1767323045, 5000000)}, {"d", kMillisecond * 1500}});
  c.logger->Error("", {{"", ""}});
  EXPECT_EQ(c.out,
            "time=2026-01-02T03:04:05.987Z level=WARN msg=\"retrying share\" resource_id=abc "
            "retry_in=1s\n"
            "time=2026-01-02T03:04:05.987Z level=INFO msg=ok attempt=3 n=-7 "
            "u=18446744073709551615 fresh=true error=<nil> error=\"boom: share failed\" "
            "at=2026-01-02T03:04:05.005Z d=1.5s\n"
            "time=2026-01-02T03:04:05.987Z level=ERROR msg=\"\" \"\"=\"\"\n");
}

TEST(Log, Quoting) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"(back\slash)"},
      {"<tag>&amp;", "<tag>&amp;"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\t", R"("tab\t")"},
      {"bell\a", R"("bell\a")"},
      {"del\x7f", R"("del\x7f")"},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},           // printable UTF-8 stays
      {"bad\xff", R"("bad\xff")"},                  // invalid UTF-8
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},          // no-break space
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // U+FFFD itself
      {"zw\xe2\x80\x8bsp", R"("zw\u200bsp")"},      // a format character
  };
  for (const Case& tc : cases) {
    // Each string is tried as a value and then as a key, since both follow the same quoting rule.
    Captured c(true);
    c.logger->Info("m", {{"k", tc.in}});
    EXPECT_EQ(c.out, "time=2026-01-02T03:04:05.987Z level=INFO msg=m k=" + tc.want + "\n")
        << tc.in;
    Captured key(true);
    key.logger->Info("m", {{tc.in, 1}});
    EXPECT_EQ(key.out, "time=2026-01-02T03:04:05.987Z level=INFO msg=m " + tc.want + "=1\n")
        << tc.in;
  }
}

TEST(Log, DefaultForm) {
  Captured c(false);
  c.logger->Info("key provider ready", {{"provider", "file"}, {"path", "/a b"}});
  c.logger->Debug("hidden");
  c.logger->Error("failed", {Err(kBoom)});
  c.logger->Info("");
  EXPECT_EQ(c.out,
            "2026/01/02 03:04:05 INFO key provider ready provider=file path=\"/a b\"\n"
            "2026/01/02 03:04:05 ERROR failed error=\"boom: share failed\"\n"
            "2026/01/02 03:04:05 INFO \n");
}

TEST(Log, LevelsAndWith) {
  Captured c(true, {.level = Level::kDebug});
  // The derived logger shares the handler, so its line lands in c.out, with the bound attribute
  // ahead of the call's own.
  Logger l = c.logger->With({{"resource_id", "r1"}});
  l.Debug("d", {{"attempt", 1}});
  Captured warn(true, {.level = Level::kWarn});
  warn.logger->Info("dropped");
  warn.logger->Warn("kept");
  EXPECT_EQ(c.out, "time=2026-01-02T03:04:05.987Z level=DEBUG msg=d resource_id=r1 attempt=1\n");
  EXPECT_EQ(warn.out, "time=2026-01-02T03:04:05.987Z level=WARN msg=kept\n");
  EXPECT_EQ(LevelString(Level::kInfo), "INFO");
  EXPECT_EQ(LevelString(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelString(static_cast<Level>(-5)), "DEBUG-1");
}

TEST(Log, RedactionSeesEveryLine) {
  auto mask = [](std::string from, std::string to) {
    return [from, to](std::string_view line) {
      std::string s(line);
      // Replaces until nothing matches, so the replacement must not contain the searched text or
      // the loop would not end.
      for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
      return s;
    };
  };
  SetRedactor(mask("sk_live_123", "sk_***"));
  // This line must pass both redactors: the handler's own masks the header, the process-wide one
  // the key.
  Captured text(true, {.redact = mask("Bearer tok", "Bearer ***")});
  text.logger->Error("call failed", {{"header", "Bearer tok"}, {"key", "sk_live_123"}});
  Captured def(false);
  def.logger->Info("key sk_live_123 in the message\n");
  EXPECT_EQ(Redact("a sk_live_123 b"), "a sk_*** b");
  // Clearing it also shows that the redactor is looked up for each line: the same handler now
  // writes the key unmasked.
  SetRedactor(nullptr);
  def.logger->Info("sk_live_123");
  EXPECT_EQ(Redact("sk_live_123"), "sk_live_123");
  EXPECT_EQ(text.out,
            "time=2026-01-02T03:04:05.987Z level=ERROR msg=\"call failed\" "
            "header=\"Bearer ***\" key=sk_***\n");
  EXPECT_EQ(def.out,
            "2026/01/02 03:04:05 INFO key sk_*** in the message\n"
            "2026/01/02 03:04:05 INFO sk_live_123\n");
}

TEST(Log, ProcessDefaultIsReplaceable) {
  Logger saved = Default();
  std::string out;
  SetDefault(Logger(NewTextHandler([&](std::string_view l) { out += l; }))
                 .WithClock([] { return kNow; }));
  Warn("retrying share", {{"retry_in", kSecond * 2}});
  Debug("not at info");
  // Put back before out goes out of scope, because the replaced logger's sink refers to it.
  SetDefault(saved);
  EXPECT_EQ(out, "time=2026-01-02T03:04:05.987Z level=WARN msg=\"retrying share\" retry_in=2s\n");
}

TEST(Log, ConcurrentLinesStayWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Logger l = Logger(NewTextHandler(FdSink(p[1]))).WithClock([] { return kNow; });
  const std::string value(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) l.Info("m", {{"t", t}, {"v", value}});
    });
  }
  std::string all;
  // A pipe holds a limited amount, so it is drained while the writers run; otherwise they could
  // block and never be joined.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) all.append(buf, n);
  });
  // The write end is closed after the writers are done; that makes read return 0 and lets the
  // reader finish.
  for (auto& th : threads) th.join();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size(); ++lines) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    EXPECT_TRUE(line.starts_with("time=2026-01-02T03:04:05.987Z level=INFO msg=m t="));
    EXPECT_TRUE(line.ends_with(" v=" + value));
    pos = nl + 1;
  }
  // Four threads write 50 lines each; the order of the lines is not checked.
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace base::log
