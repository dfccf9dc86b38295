// Durations and times as Go has them, and the injectable clock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Context;

// A span of time in nanoseconds (Go's time.Duration).
class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration FromNanoseconds(int64_t ns) { return Duration(ns); }
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit from chrono
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  constexpr double Seconds() const { return static_cast<double>(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // Go's Duration.String: "0s", "1.5ms", "2µs", "1m0s", "1h2m3.5s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }
  constexpr Duration& operator-=(Duration o) {
    ns_ -= o.ns_;
    return *this;
  }

 private:
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond = Duration::FromNanoseconds(1);
inline constexpr Duration kMicrosecond = kNanosecond * 1000;
inline constexpr Duration kMillisecond = kMicrosecond * 1000;
inline constexpr Duration kSecond = kMillisecond * 1000;
inline constexpr Duration kMinute = kSecond * 60;
inline constexpr Duration kHour = kMinute * 60;

// Go's time.ParseDuration, with its error texts ("time: invalid duration \"x\"").
Result<Duration> ParseDuration(std::string_view s);

// An instant in UTC with nanosecond precision. The zero Time is Go's zero time
// (0001-01-01T00:00:00Z); IsZero tells it apart.
class Time {
 public:
  constexpr Time() = default;
  static Time FromUnix(int64_t seconds, int64_t nanoseconds);
  static Time FromUnixMilli(int64_t ms) { return FromUnix(ms / 1000, (ms % 1000) * 1000000); }
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  // Both wrap, as Go's do, when the result does not fit (the zero Time's UnixNano).
  int64_t UnixMilli() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u +
                                static_cast<uint64_t>(nsec_ / 1000000));
  }
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000u +
                                static_cast<uint64_t>(nsec_));
  }
  int32_t Nanosecond() const { return nsec_; }

  // "2006-01-02T15:04:05Z" and "2006-01-02T15:04:05.999999999Z" (trailing zeros dropped).
  std::string FormatRFC3339() const;
  std::string FormatRFC3339Nano() const;
  // FormatRFC3339Nano's text appended to out.
  void AppendRFC3339Nano(std::string& out) const;
  std::string String() const { return FormatRFC3339Nano(); }

  Time Add(Duration d) const;
  Duration Sub(Time o) const;
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  Time Truncate(Duration d) const;

  auto operator<=>(const Time&) const = default;

 private:
  // Seconds since 1970 of Go's zero time.
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// RFC 3339 with an optional fraction and any offset; the result is in UTC.
Result<Time> ParseRFC3339(std::string_view s);

// Unregisters a pending function; returns whether that prevented it from running (false once it
// has started or was stopped already).
using StopFunc = std::function<bool()>;

// The clock every module that reads the time or sleeps takes.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Monotonic time since an arbitrary origin, for measuring and waiting.
  virtual Duration Steady() = 0;
  // Sleeps for d; returns early with the context's error when it ends first.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
  // Runs fn on a task of its own once d has passed (soon, when d <= 0). No thread waits for a
  // pending function.
  virtual StopFunc AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Runs fn as AfterFunc does once the steady reading reaches at. The default reads Steady and
  // then registers the rest with AfterFunc; a clock whose time can move between the two (a test
  // clock) registers the absolute time in one step so that no move is lost.
  virtual StopFunc AtSteady(Duration at, std::function<void()> fn) {
    return AfterFunc(at - Steady(), std::move(fn));
  }
};

// The process's real clock.
Clock& RealClock();

}  // namespace base
