/*
 * Pins the exact bytes that the printer and its helpers produce, including escapes, padding and
 * newlines. The printer tests mostly use a Fixture, whose string streams capture both outputs and
 * whose fake clock moves only when told to. Failure paths use limitWriter, which runs out of room
 * at a chosen byte and counts attempts made after that. Expected strings are spelled out in full,
 * so a change of wording or spacing in the printer must be matched here.
 */
#include "apps/cli/output/output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "apps/cli/output/fixture_testing.h"
#include "base/json_writer.h"
#include "testsupport/fake_clock.h"

namespace cli::output {
namespace {

// "json " shows that surrounding space is not trimmed.
TEST(OutputTest, ValidFormatIsExactAndCaseSensitive) {
  EXPECT_TRUE(ValidFormat("text"));
  EXPECT_TRUE(ValidFormat("json"));
  for (std::string_view bad : {"", "JSON", "Text", "yaml", "json "}) EXPECT_FALSE(ValidFormat(bad)) << bad;
}

// The cases also cross mode with terminal: "always" colours a non-terminal despite NO_COLOR, and
// "never" leaves a terminal plain.
TEST(OutputTest, ResolveColor) {
  base::env::MapEnv none;
  base::env::MapEnv empty_no_color{{"NO_COLOR", ""}};
  struct Case {
    std::string_view mode;
    bool tty;
    const base::env::Env* env;
    bool want;
  } cases[] = {
      {"auto", true, &none, true},
      {"auto", false, &none, false},
      {"auto", true, &empty_no_color, false},  // set but empty still turns colour off
      {"auto", true, nullptr, true},           // no environment: NO_COLOR counts as unset
      {"always", false, &empty_no_color, true},
      {"never", true, &none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveColor(c.mode, c.tty, c.env), c.want) << c.mode << " tty=" << c.tty;
  }
}

// The last row sets a UTF-8 LC_ALL against LANG=C and expects false, which proves that later
// variables are not consulted once one has decided.
TEST(OutputTest, ResolveASCII) {
  struct Case {
    base::env::MapEnv env;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"LANG", "C"}}, true},
      {{{"LANG", "en_US.UTF-8"}}, false},
      {{{"LANG", "de_DE.utf8"}}, false},
      {{{"LC_ALL", ""}, {"LC_CTYPE", "POSIX"}, {"LANG", "en_US.UTF-8"}}, true},  // empty LC_ALL skipped
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LANG", "C"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveASCII(&c.env), c.want);
  EXPECT_FALSE(ResolveASCII(nullptr));
}

// Accepts writes while they fit in `limit` bytes; the first that does not fails, and so does
// every later one. Counts the writes tried after the failure.
class limitWriter final : public Writer {
 public:
  explicit limitWriter(size_t limit) : limit_(limit) {}
  base::Error Write(std::string_view data) override {
    if (failed_) {
      ++afterFailure;
      return base::Errno(EPIPE);
    }
    // A write that does not fit is refused whole, so text holds only complete writes.
    if (text.size() + data.size() > limit_) {
      failed_ = true;
      return base::MakePathError("write", "/dev/stdout", ENOSPC);
    }
    text.append(data);
    return {};
  }
  std::string text;
  int afterFailure = 0;

 private:
  size_t limit_;
  bool failed_ = false;
};


TEST(PrinterTest, NotesAndWarnings) {
  // Has a form that api::Redact replaces, so the expected lines show om_*** in its place.
  const std::string key = "om_live_" + std::string(48, 'k');
  struct Case {
    bool color;
    std::string want;
  } cases[] = {
      {false, "Warning: key om_*** was refused\nnext step\n\n"},
      {true, "\x1b[33mWarning:\x1b[0m key om_*** was refused\n\x1b[2mnext step\x1b[0m\n\n"},
  };
  // Each printer sends all three lines to the error stream and must leave standard output empty,
  // since that is where results go.
  for (const Case& c : cases) {
    Fixture f(c.color);
    f.p.Warnf("key %s was refused", key);
    f.p.Notef("next %s", "step");
    f.p.Notef("");  // an empty dimmed text carries no escapes
    EXPECT_EQ(f.errS.str(), c.want);
    EXPECT_EQ(f.outS.str(), "");
  }
  Fixture plain;
  // Without colour the styles and labels must add no bytes at all.
  EXPECT_EQ(plain.p.bold("x") + plain.p.unverifiedLabel() + plain.p.errorLabel(), "xUNVERIFIEDError:");
  Fixture coloured(true);
  EXPECT_EQ(coloured.p.unverifiedLabel(), "\x1b[1m\x1b[33mUNVERIFIED\x1b[0m");
  EXPECT_EQ(coloured.p.errorLabel(), "\x1b[31m\x1b[1mError:\x1b[0m");
  EXPECT_EQ(coloured.p.green(""), "");
}

TEST(PrinterTest, JSONDocuments) {
  Fixture f;
  escapedJSONString name{"a\nb\t<c>&\"d\\\u00a0\u200b\u202e\U0001F600\U000E0001\xff\ufffd"};
  ASSERT_FALSE(f.p.writeJSON([&](base::json::Writer& w) {
    w.BeginObject();
    w.Key("name");
    name.WriteTo(w);
    w.Member("plain", "x<y\n");
    w.Member("list", std::vector<std::string>{});
    w.EndObject();
  }));
  EXPECT_EQ(f.outS.str(),
            "{\n"
            "  \"name\": \"a\\u000ab\\u0009\\u003cc\\u003e\\u0026\\\"d\\\\\\u00a0\\u200b\\u202e\U0001F600"
            "\\udb40\\udc01\\ufffd\\ufffd\",\n"
            "  \"plain\": \"x\\u003cy\\n\",\n"
            "  \"list\": []\n"
            "}\n");

  Fixture env;
  // The headers are given out of order and come out sorted, because they travel in a std::map. The
  // angle brackets in header and body must survive, as HTML escaping is off here.
  ASSERT_FALSE(env.p.RequestEnvelope(200, {{"x-request-id", "r<1>"}, {"content-type", "application/json"}},
                                     R"({"a":"<b>"})"));
  EXPECT_EQ(env.outS.str(),
            "{\n  \"status\": 200,\n  \"headers\": {\n    \"content-type\": \"application/json\",\n"
            "    \"x-request-id\": \"r<1>\"\n  },\n  \"body\": {\"a\":\"<b>\"}\n}\n");
}

// The durations sit on both sides of each change of unit, such as 59 and 60 seconds or 86399 and
// 86400.
TEST(PrinterTest, DurationsAndTimes) {
  struct Dur {
    base::Duration d;
    std::string want;
  } durations[] = {
      {base::kSecond * 59, "59s"},       {base::kSecond * 60, "1m"},      {base::kSecond * 3599, "59m"},
      {base::kSecond * 3600, "1h"},      {base::kMinute * 119, "1h"},     {base::kSecond * 86399, "23h"},
      {base::kSecond * 86400, "1d"},     {base::kHour * 47, "1d"},        {base::Duration(), "0s"},
  };
  for (const Dur& c : durations) EXPECT_EQ(Printer::formatDuration(c.d), c.want) << c.want;

  Fixture f;
  base::Time now = f.clock.Now();
  EXPECT_EQ(f.p.relativeTime(now.Add(-(base::kSecond * 59))), "just now");
  // An hour in the future, as clock skew could produce, must not print a negative age.
  EXPECT_EQ(f.p.relativeTime(now.Add(base::kHour)), "just now");
  EXPECT_EQ(f.p.relativeTime(now.Add(-(base::kSecond * 60))), "1m ago");
  EXPECT_EQ(f.p.formatExpiry(now), "expired");
  // The clock stands at 22:13:20, so 90 minutes later is 23:43:20, and the remaining time is
  // rounded down to one hour.
  EXPECT_EQ(f.p.formatExpiry(now.Add(base::kMinute * 90)), "2023-11-14T23:43:20Z (in 1h)");
  EXPECT_EQ(f.p.expiresIn(now.Add(base::kMinute * 5)), "in 5m");
  EXPECT_EQ(f.p.expiresIn(now), "expired");
  EXPECT_EQ(f.p.listExpires(std::nullopt), "never");
  EXPECT_EQ(Printer::createdDate(base::Time()), "");
  EXPECT_EQ(Printer::createdDate(std::nullopt), "");
  // 50 hours is two days and two hours, shown as 2d.
  EXPECT_EQ(f.p.createdText(now.Add(-(base::kHour * 50))), "2023-11-12 (2d ago)");
  // The clock is read afresh on every call.
  f.clock.Advance(base::kMinute * 10);
  EXPECT_EQ(f.p.relativeTime(now), "10m ago");
}

TEST(PrinterTest, QuotingOfNamesAndReasons) {
  std::string long300;
  // 255 one-byte runes and then two-byte ones, so the 256th rune is an é. A limit counted in bytes
  // would cut that rune in half.
  for (int i = 0; i < 300; ++i) long300 += (i < 255 ? "x" : "\u00e9");
  Fixture uni, ascii(false, true);
  // 256 runes but 257 bytes.
  std::string first256 = long300.substr(0, 255) + "\u00e9";
  EXPECT_EQ(uni.p.publisherName(long300), "\"" + first256 + "\"\u2026");
  EXPECT_EQ(ascii.p.publisherName(long300), "\"" + long300.substr(0, 255) + "\\u00e9\"...");
  EXPECT_EQ(uni.p.escapedPublisherName("a\"b\n"), "a\\\"b\\n");
  EXPECT_EQ(uni.p.publisherName("tab\there\x1b\x7f\u200b\xff"), "\"tab\\there\\x1b\\x7f\\u200b\\xff\"");
  EXPECT_EQ(uni.p.previewText(std::string(501, 'p')), "\"" + std::string(500, 'p') + "\"\u2026");
  EXPECT_EQ(Printer::consumerTerminalText("Ren\u00e9e \"x\""), "Ren\\u00e9e \\\"x\\\"");

  // In the second reason the ESC becomes one U+FFFD and the two adjacent invalid bytes together
  // another. In the third the no-break space counts as white space and turns into a plain one.
  struct Reason {
    std::string in, want;
  } reasons[] = {
      {"  too\tmany\n\n requests  ", "too many requests"},
      {"bad\x1b[2Jbyte\xff\xfe end", "bad\ufffd[2Jbyte\ufffd end"},
      {"rtl\u202eflip\u00a0nbsp", "rtl\ufffdflip nbsp"},
      {std::string(300, 'r'), std::string(256, 'r') + "\u2026"},
  };
  for (const Reason& c : reasons) EXPECT_EQ(uni.p.ServiceReason(c.in), c.want) << c.in;
  // 257 runes is the shortest input that gets cut.
  EXPECT_EQ(ascii.p.ServiceReason(std::string(257, 'r')), std::string(256, 'r') + "...");
}

// With colour only the words after the dash are green; the name itself carries no escapes.
TEST(PrinterTest, PublisherStatus) {
  struct Case {
    bool color, ascii;
    std::string name;
    bool verified;
    std::string want;
  } cases[] = {
      {false, false, "Acme", true, "\"Acme\" \u2014 verified by Ombrix"},
      {false, false, "", false, "no name provided \u2014 UNVERIFIED (not confirmed by Ombrix)"},
      {false, true, "Acme", false, "\"Acme\" - UNVERIFIED (self-declared name, not confirmed by Ombrix)"},
      {true, false, "Acme", true, "\"Acme\" \u2014 \x1b[32mverified by Ombrix\x1b[0m"},
  };
  for (const Case& c : cases) {
    Fixture f(c.color, c.ascii);
    EXPECT_EQ(f.p.publisherStatus(c.name, c.verified), c.want);
  }
}

// The line without tabs splits the block. Above it the first column is 4 + 2 = 6 wide, set by
// CRID; below it the column is measured afresh as 2 + 2 = 4. Counting the bytes of "éé" instead of
// its runes would give 6.
TEST(PrinterTest, AlignedBlocks) {
  std::ostringstream s;
  OStreamWriter w(&s);
  aligner a(&w);
  errWriter ew(&a);
  ew.printf("%s\t%s\n", "CRID", "STATUS");
  ew.printf("%s\t%s\t%s\n", "abc", "active", "x");
  ew.printf("%s\n", "no tabs here");
  ew.printf("%s\t%s\n", "\u00e9\u00e9", "v");
  EXPECT_EQ(s.str(), "");  // nothing before the flush
  ASSERT_FALSE(ew.flush());
  EXPECT_EQ(s.str(),
            "CRID  STATUS\n"
            "abc   active  x\n"
            "no tabs here\n"
            "\u00e9\u00e9  v\n");
}

TEST(PrinterTest, FirstWriteErrorStopsTheForm) {
  // In the middle of an aligned block: the first failure is returned, nothing follows it.
  limitWriter lw(20);
  aligner a(&lw);
  errWriter ew(&a);
  for (int i = 0; i < 5; ++i) ew.printf("row%d\tvalue\n", i);
  base::Error err = ew.flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ENOSPC);
  EXPECT_EQ(lw.text, "row0  value\n");
  // Zero shows that flush gave up at the failed row and did not try the remaining three.
  EXPECT_EQ(lw.afterFailure, 0);

  // Plain writes: sticky too.
  limitWriter plain(8);
  errWriter pw(&plain);
  pw.write("12345");
  pw.write("67890");
  pw.write("more");
  EXPECT_EQ(base::ErrnoOf(pw.flush()), ENOSPC);
  EXPECT_EQ(plain.text, "12345");
  EXPECT_EQ(plain.afterFailure, 0);

  // A JSON document that does not fit reports the write failure.
  limitWriter small(4);
  // Built through New without a clock, which then falls back to the system's.
  Printer p = New(Streams{nullptr, &small, &small, false, false, false}, "json", false, false, false);
  EXPECT_EQ(base::ErrnoOf(p.writeJSON([](base::json::Writer& w) { w.Write(std::string("long enough")); })),
            ENOSPC);
}

TEST(PrinterTest, FrameworkStreamOverAWriter) {
  // "hello" uses 5 of the 6 bytes, so " world" is refused whole and the stream's state has to show
  // it.
  limitWriter lw(6);
  std::unique_ptr<std::ostream> os = NewOStream(&lw);
  *os << "hello";
  EXPECT_TRUE(os->good());
  *os << " world";
  EXPECT_FALSE(os->good());
  EXPECT_EQ(lw.text, "hello");
}

}  // namespace
}  // namespace cli::output
