/*
 * Checks durations and times against fixed texts and values, then the timer functions of the
 * process's real clock. Most tests walk a table of inputs and expected results, printing and
 * parsing being compared character by character, error messages included. Two round trips feed
 * printed values back to the parsers. The cases gather at the edges: the ends of the 64-bit range,
 * times before 1970, the zero time and malformed input. The clock test depends on real elapsed
 * time and collects its results through a channel.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "base/sync.h"

namespace base {
namespace {

// The two ends are not symmetric: the smallest value has no positive counterpart, so printing and
// parsing need it tested apart from the largest.
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();

Duration Ns(int64_t n) { return Duration::FromNanoseconds(n); }

TEST(DurationTest, String) {
  struct Case {
    Duration d;
    std::string want;
  };
  // The cases cross each change of unit, keep zero seconds after whole minutes and hours, and end
  // with both limits, whose last digits differ by one.
  const Case cases[] = {
      {Ns(0), "0s"},
      {Ns(1), "1ns"},
      {Ns(1100), "1.1\u00b5s"},
      {kMicrosecond * 2, "2\u00b5s"},
      {kMicrosecond * 1500, "1.5ms"},
      {kMillisecond * 2200, "2.2s"},
      {kMillisecond * 500, "500ms"},
      {kMinute, "1m0s"},
      {kMinute * 4 + kSecond * 5, "4m5s"},
      {kMinute * 4 + kMillisecond * 5001, "4m5.001s"},
      {kHour + kMinute * 2 + kMillisecond * 3500, "1h2m3.5s"},
      {kHour * 5 + kMinute * 6 + kMillisecond * 7001, "5h6m7.001s"},
      {kMinute * 8 + Ns(1), "8m0.000000001s"},
      {kHour * 100, "100h0m0s"},
      {-Ns(1), "-1ns"},
      {-(kMillisecond * 1500), "-1.5s"},
      {-kMinute, "-1m0s"},
      {Ns(kMaxNs), "2562047h47m16.854775807s"},
      {Ns(kMinNs), "-2562047h47m16.854775808s"},
  };
  // The raw count is added to a failure, since two durations could print alike if the formatting
  // were wrong.
  for (const Case& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
}

TEST(DurationTest, ParseValid) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Beyond plain units, these cover a missing side of the point, units out of order and both micro
  // characters. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that whole
  // numbers stay in integers. The last case has 21 fraction digits, of which the parser keeps 19.
  const Case cases[] = {
      {"0", Ns(0)},
      {"-0", Ns(0)},
      {"+0", Ns(0)},
      {"0s", Ns(0)},
      {"5s", kSecond * 5},
      {"+5s", kSecond * 5},
      {"-5s", -(kSecond * 5)},
      {"5.6s", kSecond * 5 + kMillisecond * 600},
      {"5.s", kSecond * 5},
      {".5s", kMillisecond * 500},
      {"1.0040s", kMillisecond * 1004},
      {"100.00100s", kSecond * 100 + kMillisecond},
      {"10ns", Ns(10)},
      {"11us", kMicrosecond * 11},
      {"12\u00b5s", kMicrosecond * 12},
      {"12\u03bcs", kMicrosecond * 12},
      {"13ms", kMillisecond * 13},
      {"15m", kMinute * 15},
      {"16h", kHour * 16},
      {"3h30m", kHour * 3 + kMinute * 30},
      {"10.5s4m", kMinute * 4 + kMillisecond * 10500},
      {"-2m3.4s", -(kMinute * 2 + kMillisecond * 3400)},
      {"1h2m3s4ms5us6ns",
       kHour + kMinute * 2 + kSecond * 3 + kMillisecond * 4 + kMicrosecond * 5 + Ns(6)},
      {"0.3333333333333333333h", kMinute * 20},
      {"9007199254740993ns", Ns((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Ns(kMaxNs)},
      {"9223372036854775.807us", Ns(kMaxNs)},
      {"9223372036s854ms775us807ns", Ns(kMaxNs)},
      {"-9223372036854775808ns", Ns(kMinNs)},
      {"-2562047h47m16.854775808s", Ns(kMinNs)},
      {"0.830103483285477580700h", kMinute * 49 + kSecond * 48 + Ns(372539827)},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    // ASSERT leaves the test on failure, so the value below is not read from an error. The message
    // operands are evaluated only when the check fails.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->Nanoseconds(), c.want.Nanoseconds()) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The overflow cases stop at different checks: twenty nines while reading digits, "3000000h"
  // when scaling by the unit, and "9223372036854ms775us808ns" in the final positive limit, as its
  // parts add up to exactly 1<<63. Bytes outside ASCII must come back escaped one by one.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1q", R"(time: unknown unit "q" in duration "1q")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1\xff\"", R"(time: unknown unit "\xff\"" in duration "1\xff\"")"},
      {"\u00b5s", R"(time: invalid duration "\xc2\xb5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    // Reading the error of a successful result would be invalid, so the test stops here if parsing
    // succeeds.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DurationTest, StringParsesBack) {
  // The values go through the different shapes of the text: "0s", plain nanoseconds, a fraction of
  // a microsecond, "1m1.000000001s", "-1h2m3.5s" and the two limits.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1500}, int64_t{61000000001},
                     int64_t{-3723500000000}, kMaxNs, kMinNs}) {
    Result<Duration> got = ParseDuration(Ns(ns).String());
    ASSERT_TRUE(got.has_value()) << ns;
    EXPECT_EQ(got->Nanoseconds(), ns);
  }
}

TEST(TimeTest, ZeroTime) {
  // A default Time is year 1, not 1970, so the Unix epoch must not count as zero.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  // Out of range, so it wraps as Go's does rather than trapping.
  EXPECT_EQ(zero.UnixNano(), -6795364578871345152);
}

TEST(TimeTest, Format) {
  struct Case {
    Time t;
    std::string rfc3339, nano;
  };
  // Without the nano form the fraction is dropped, not rounded: 999999999 ns still prints second
  // 05. FromUnixMilli(-1500) passes -1 s and -500000000 ns, which become second -2 plus half a
  // second, hence 58.5. The last rows leave the four-digit years on both sides; year 0 exists and
  // is followed downward by -0001.
  const Case cases[] = {
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1136214245, 0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {Time::FromUnix(1136214245, 999999999), "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.999999999Z"},
      {Time::FromUnix(1136214245, 500000000), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z"},
      {Time::FromUnix(1136214245, 120), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.00000012Z"},
      {Time::FromUnix(-1, 500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {Time::FromUnix(0, -1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnixMilli(-1500), "1969-12-31T23:59:58Z", "1969-12-31T23:59:58.5Z"},
      {Time::FromUnix(951782400, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::FromUnix(-2208988800, 0), "1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z"},
      {Time::FromUnix(253402300799, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {Time::FromUnix(253402300800, 0), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      {Time::FromUnix(-62135596800 - 86400, 0), "0000-12-31T00:00:00Z", "0000-12-31T00:00:00Z"},
      {Time::FromUnix(-62167219200 - 86400, 5), "-0001-12-31T00:00:00Z",
       "-0001-12-31T00:00:00.000000005Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339(), c.rfc3339);
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.String(), c.nano);
  }
}

TEST(TimeTest, FromSystem) {
  using namespace std::chrono;
  // The sum is in nanoseconds, so this compiles only where system_clock's tick is at least that
  // fine.
  EXPECT_EQ(Time::FromSystem(system_clock::time_point(seconds(1136214245) + nanoseconds(7))),
            Time::FromUnix(1136214245, 7));
  // One nanosecond before 1970 must round down to second -1; the two checks after this show how it
  // is stored.
  EXPECT_EQ(Time::FromSystem(system_clock::time_point(nanoseconds(-1))), Time::FromUnix(0, -1));
  EXPECT_EQ(Time::FromUnix(0, -1).Unix(), -1);
  EXPECT_EQ(Time::FromUnix(0, -1).Nanosecond(), 999999999);
  // 2500000000 ns carries two seconds into the 5, leaving 7 s and 500 ms.
  EXPECT_EQ(Time::FromUnix(5, 2500000000).UnixMilli(), 7500);
}

TEST(TimeTest, AddSubTruncate) {
  const Time t = Time::FromUnix(1136214245, 900000000);  // 2006-01-02T15:04:05.9Z
  // 0.9s plus 0.2s passes the end of the second, which exercises the carry in Add.
  EXPECT_EQ(t.Add(kMillisecond * 200).FormatRFC3339Nano(), "2006-01-02T15:04:06.1Z");
  EXPECT_EQ(t.Add(-(kSecond * 2)).FormatRFC3339Nano(), "2006-01-02T15:04:03.9Z");
  // 37 years of 365 days leave out the nine leap days between 1969 and 2006, so the result is
  // January 11 and not January 2.
  EXPECT_EQ(t.Add(-kHour * 24 * 365 * 37).FormatRFC3339Nano(), "1969-01-11T15:04:05.9Z");
  EXPECT_EQ(t.Add(kMillisecond * 100).Sub(t), kMillisecond * 100);
  // Subtracting a later time gives a negative span.
  EXPECT_EQ(t.Sub(t.Add(kHour + Ns(1))), -(kHour + Ns(1)));
  EXPECT_TRUE(t.Before(t.Add(Ns(1))));
  EXPECT_TRUE(t.After(t.Add(-Ns(1))));
  // Spans beyond about 292 years saturate.
  EXPECT_EQ(Time().Sub(t).Nanoseconds(), kMinNs);
  EXPECT_EQ(t.Sub(Time()).Nanoseconds(), kMaxNs);

  EXPECT_EQ(t.Truncate(kSecond).FormatRFC3339Nano(), "2006-01-02T15:04:05Z");
  EXPECT_EQ(t.Truncate(kHour).FormatRFC3339Nano(), "2006-01-02T15:00:00Z");
  // A zero or negative step leaves the time as it is, fraction included.
  EXPECT_EQ(t.Truncate(Ns(0)), t);
  EXPECT_EQ(t.Truncate(-kSecond), t);
  // Counted from the zero time (a Monday), not from 1970 (a Thursday).
  EXPECT_EQ(Time::FromUnix(1136376000, 0).Truncate(kHour * 24 * 7).FormatRFC3339(),
            "2006-01-02T00:00:00Z");
  // Half a second before 1970 goes back to second -1, not forward to 0, so truncation has the same
  // direction on both sides of the epoch.
  EXPECT_EQ(Time::FromUnix(-1, 500000000).Truncate(kSecond).FormatRFC3339Nano(),
            "1969-12-31T23:59:59Z");
  EXPECT_EQ(Time::FromUnix(-1, 500000000).Truncate(kMinute).FormatRFC3339Nano(),
            "1969-12-31T23:59:00Z");
}

TEST(TimeTest, ParseRFC3339Valid) {
  struct Case {
    std::string in;
    Time want;
  };
  // A positive offset is taken off and a negative one added, which may change the date, as the
  // -23:59 case does. The tenth fraction digit is dropped without rounding.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", Time::FromUnix(1136214245, 0)},
      {"2006-01-02T15:04:05.999999999Z", Time::FromUnix(1136214245, 999999999)},
      {"2006-01-02T15:04:05.5Z", Time::FromUnix(1136214245, 500000000)},
      {"2006-01-02T15:04:05.1234567891Z", Time::FromUnix(1136214245, 123456789)},
      {"2006-01-02T15:04:05+07:00", Time::FromUnix(1136214245 - 7 * 3600, 0)},
      {"2006-01-02T15:04:05.25-07:30", Time::FromUnix(1136214245 + 7 * 3600 + 1800, 250000000)},
      {"2006-01-02T15:04:05-00:00", Time::FromUnix(1136214245, 0)},
      {"2006-01-01T23:30:00-23:59", Time::FromUnix(1136244540, 0)},  // 2006-01-02T23:29:00Z
      {"1969-12-31T23:59:59.5Z", Time::FromUnix(-1, 500000000)},
      {"0001-01-01T00:00:00Z", Time()},
      {"2000-02-29T00:00:00Z", Time::FromUnix(951782400, 0)},
      {"9999-12-31T23:59:59Z", Time::FromUnix(253402300799, 0)},
  };
  for (const Case& c : cases) {
    Result<Time> got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in << " -> " << got->FormatRFC3339Nano();
  }
  // The zero time must survive parsing exactly, or IsZero would fail for a value read back from
  // text.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  const Time t = Time::FromUnix(-123456789, 1000);
  // A time before 1970 with a short fraction: 1000 ns prints as ".000001" and must be read back as
  // the same pair of seconds and nanoseconds.
  EXPECT_EQ(ParseRFC3339(t.FormatRFC3339Nano()).value(), t);
}

TEST(TimeTest, ParseRFC3339Errors) {
  // p ends inside the opening quote and as begins with the closing one, so a case puts the raw
  // input between them.
  const std::string p = R"(parsing time ")";
  const std::string as = R"(" as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string in;
    std::string want;
  };
  // Syntax errors quote the rest of the input from the failing piece, while range errors name the
  // field. Offsets of 24 and 25 hours are refused by different checks and have different texts. In
  // the last case the input holds one raw byte, but the expected text is a raw string in which
  // \xff is four characters.
  const Case cases[] = {
      {"", p + as + R"("" as "2006")"},
      {"x", p + "x" + as + R"("x" as "2006")"},
      {"20a6-01-02T15:04:05Z",
       p + "20a6-01-02T15:04:05Z" + as + R"("20a6-01-02T15:04:05Z" as "2006")"},
      {"2006-01-02 15:04:05Z", p + "2006-01-02 15:04:05Z" + as + R"(" 15:04:05Z" as "T")"},
      {"2006-1-02T15:04:05Z", p + "2006-1-02T15:04:05Z" + as + R"("1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:4:05Z", p + "2006-01-02T15:4:05Z" + as + R"("4:05Z" as "04")"},
      {"2006-01-02T15:04:05", p + "2006-01-02T15:04:05" + as + R"("" as "Z07:00")"},
      {"2006-01-02T15:04:05z", p + "2006-01-02T15:04:05z" + as + R"("z" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z", p + "2006-01-02T15:04:05.Z" + as + R"(".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700", p + "2006-01-02T15:04:05+0700" + as + R"("+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05*07:00",
       p + "2006-01-02T15:04:05*07:00" + as + R"("*07:00" as "Z07:00")"},
      {"2006-01-02T1:04:05Z", p + "2006-01-02T1:04:05Z" + as + R"("1" as "15")"},
      {"2006-01-02T15:04:05,5Z", p + "2006-01-02T15:04:05,5Z" + as + R"("," as ".")"},
      {"2006-13-02T15:04:05Z", p + R"(2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", p + R"(2006-00-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", p + R"(2006-02-29T15:04:05Z": day out of range)"},
      {"1900-02-29T00:00:00Z", p + R"(1900-02-29T00:00:00Z": day out of range)"},
      {"2006-01-00T15:04:05Z", p + R"(2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", p + R"(2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", p + R"(2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", p + R"(2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05Zjunk", p + R"(2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+24:00",
       p + R"(2006-01-02T15:04:05+24:00": timezone hour out of range)"},
      {"2006-01-02T15:04:05+25:00",
       p + R"(2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+01:60",
       p + R"(2006-01-02T15:04:05+01:60": timezone minute out of range)"},
      {"2006-01-02T15:04:05\xff",
       p + R"(2006-01-02T15:04:05\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\xff" as "Z07:00")"},
  };
  for (const Case& c : cases) {
    Result<Time> got = ParseRFC3339(c.in);
    // Stops before error() is read from a result that holds a time.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(RealClockTest, AfterFuncRunsOnceUnlessStopped) {
  // The callbacks capture the channel by value and send distinct numbers, so the sum below tells
  // which of them ran.
  Chan<int> ran(3);
  StopFunc fired = RealClock().AfterFunc(kMillisecond, [ran] { ran.Send(1); });
  StopFunc now = RealClock().AfterFunc(Duration(), [ran] { ran.Send(2); });
  StopFunc stopped = RealClock().AfterFunc(kMillisecond * 20, [ran] { ran.Send(3); });
  // Stopped well before its 20 ms are up, so this call prevents the run and returns true. The
  // second call has nothing left to prevent.
  EXPECT_TRUE(stopped());
  EXPECT_FALSE(stopped());
  int sum = 0;
  // The two callbacks may arrive in either order, so their sum is checked: 1 + 2 = 3. A receive
  // that times out adds 100, which makes 3 impossible. The five seconds are a generous limit for
  // slow machines, not an expected wait.
  for (int i = 0; i < 2; ++i) sum += ran.RecvTimeout(kSecond * 5).value_or(100);
  EXPECT_EQ(sum, 3);
  // Both functions have sent their values by now, so stopping them comes too late and must return
  // false.
  EXPECT_FALSE(fired());
  EXPECT_FALSE(now());
  // The wait is longer than the 20 ms delay of the stopped function, so a run that was not
  // prevented would have time to show up.
  EXPECT_FALSE(ran.RecvTimeout(kMillisecond * 50));  // the stopped one never runs
}

}  // namespace
}  // namespace base
