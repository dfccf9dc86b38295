// The tunnel engine's process-wide levelled logger.
//
// A line reads "2026-01-02 03:04:05.678 [I] [client/service.cpp:120] [abc123] message": the
// local time with milliseconds, the level tag, the caller's file (its last two path elements)
// and line when caller information is on, the prefixes of a context logger, and the message.
//
//   tunnel::util::log::Warnf("start proxy %s error: %v", name, err);
//
// The format is Go-style (base::Sprintf). A line below the logger's level formats nothing.
// Every line passes the process-wide redactor (base::log::Redact) and is written with one
// write under the logger's lock.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/net/io.h"
#include "base/time.h"

namespace tunnel::util::log {

enum class Level : int { kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };

// "[T]", "[D]", "[I]", "[W]", "[E]".
std::string_view LevelTag(Level level);

struct Options {
  // Where lines go; standard output when null.
  std::shared_ptr<base::net::Writer> output{};
  // The least level written.
  Level level = Level::kInfo;
  // Whether lines name their caller's file and line.
  bool caller = true;
  // Where the time comes from; the real clock when null.
  base::Clock* clock = nullptr;
};

class Logger {
 public:
  explicit Logger(Options options);

  bool Enabled(Level level) const {
    return static_cast<int>(level) >= static_cast<int>(options_.level);
  }
  // Writes one line (message without its newline) at level, for the code at where.
  void Write(Level level, const std::source_location& where, std::string_view prefix,
             std::string_view message);

 private:
  Options options_;
  std::mutex mu_;
};

// The logger every engine line goes through: at first standard output, level info, caller
// information on. Replace it before any tunnel task starts.
std::shared_ptr<Logger> Current();
void SetLogger(std::shared_ptr<Logger> logger);

// A format string together with the place that logs it.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

namespace detail {
template <class... Args>
void Logf(Level level, const Format& f, std::string_view prefix, const Args&... args) {
  std::shared_ptr<Logger> l = Current();
  if (!l->Enabled(level)) return;
  if constexpr (sizeof...(Args) == 0) {
    l->Write(level, f.where, prefix, base::Sprintf(f.text));
  } else {
    l->Write(level, f.where, prefix, base::Sprintf(f.text, args...));
  }
}
}  // namespace detail

template <class... Args>
void Errorf(Format f, const Args&... args) {
  detail::Logf(Level::kError, f, "", args...);
}
template <class... Args>
void Warnf(Format f, const Args&... args) {
  detail::Logf(Level::kWarn, f, "", args...);
}
template <class... Args>
void Infof(Format f, const Args&... args) {
  detail::Logf(Level::kInfo, f, "", args...);
}
template <class... Args>
void Debugf(Format f, const Args&... args) {
  detail::Logf(Level::kDebug, f, "", args...);
}
template <class... Args>
void Tracef(Format f, const Args&... args) {
  detail::Logf(Level::kTrace, f, "", args...);
}

// Turns writer-based logging (another library's error log) into lines at one level: each
// Write, without its trailing newlines, is one line. The caller element names the place that
// made the writer.
class WriteLogger : public base::net::Writer {
 public:
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override;
  int Offset() const { return offset_; }

 private:
  friend std::shared_ptr<WriteLogger> NewWriteLogger(Level, int, std::source_location);
  WriteLogger(Level level, int offset, std::source_location where)
      : level_(level), offset_(offset), where_(where) {}
  Level level_;
  int offset_;
  std::source_location where_;
};

// offset is kept for callers that name how deep their logging call sits; lines take their
// caller from where.
std::shared_ptr<WriteLogger> NewWriteLogger(
    Level level, int offset, std::source_location where = std::source_location::current());

}  // namespace tunnel::util::log
