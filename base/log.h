// A structured logger with levels and key=value attributes, in two line forms:
//
//   text:     time=2026-01-02T03:04:05.000Z level=WARN msg="retrying share" resource_id=abc retry_in=1s
//   default:  2026/01/02 03:04:05 INFO message key=value
//
// Values (and keys) are quoted, with Go's strconv quoting, only when they must be: when empty or
// when they hold a space, '=', '"', a control character or another character that does not
// print. Every line passes the handler's redaction function and then the process-wide one
// (SetRedactor) before it is written, and is written whole.
//
//   base::log::Warn("retrying share", {{"resource_id", id}, {"retry_in", delay}});
//   base::log::SetDefault(base::log::Logger(base::log::NewTextHandler(base::log::FdSink(2))));
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
// "DEBUG", "INFO", "WARN", "ERROR"; levels between them as "INFO+2", "DEBUG-1".
std::string LevelString(Level level);

// An attribute's value: a string, an integer, a bool, a Duration, an Error or a Time.
using Value = std::variant<std::string, int64_t, uint64_t, bool, Duration, base::Error, Time>;

struct Attr {
  template <class T>
  Attr(std::string_view k, const T& v) : key(k), value(Convert(v)) {}

  std::string key;
  Value value;

 private:
  template <class T>
  static Value Convert(const T& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      return static_cast<uint64_t>(v);
    } else if constexpr (std::is_same_v<D, Duration> || std::is_same_v<D, Time> ||
                         std::is_same_v<D, base::Error>) {
      return v;
    } else if constexpr (std::is_same_v<D, Kind>) {
      return base::Error(v);
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      static_assert(sizeof(D) == 0, "base::log: unsupported attribute type");
    }
  }
};

// The "error" attribute.
inline Attr Err(const base::Error& err) { return Attr("error", err); }

struct Record {
  Time time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Receives formatted records. Implementations are safe for concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

// Rewrites a line (given without its final newline) before it is written.
using Redactor = std::function<std::string(std::string_view)>;
// Takes one whole line, final newline included. Called under the handler's lock.
using Sink = std::function<void(std::string_view)>;

// A sink that writes each line to fd with as few write calls as the system allows (one,
// for a line that fits a pipe's buffer). Errors are ignored: logging never fails its caller.
Sink FdSink(int fd);

struct HandlerOptions {
  // The least level written.
  Level level = Level::kInfo;
  // Applied to every line before the process-wide redactor.
  Redactor redact = nullptr;
  // The default form heads lines with the local date and time, as the system's time zone
  // gives it; this writes UTC instead. (The text form always writes UTC with a "Z".)
  bool utc = false;
};

// The key=value form.
std::shared_ptr<Handler> NewTextHandler(Sink sink, HandlerOptions options = {});
// The form headed by date and time: "2026/01/02 03:04:05 INFO message key=value".
std::shared_ptr<Handler> NewDefaultHandler(Sink sink, HandlerOptions options = {});
// Writes nothing.
std::shared_ptr<Handler> NewDiscardHandler();

// The process-wide redactor every handler applies to every line (empty for none).
void SetRedactor(Redactor redactor);
// line passed through the process-wide redactor (unchanged when none is set), for writers of
// lines that do not go through a Handler.
std::string Redact(std::string_view line);

// A handler with attributes bound to it. Cheap to copy.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler);

  // The same logger with attrs added before each record's own.
  Logger With(std::initializer_list<Attr> attrs) const;
  // The same logger reading the time from now (tests).
  Logger WithClock(std::function<Time()> now) const;

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, message, attrs);
  }

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
  std::function<Time()> now_;
};

// The process-wide logger; at first the default form at information level on standard error.
Logger Default();
void SetDefault(Logger logger);

inline void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Default().Debug(message, attrs);
}
inline void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Default().Info(message, attrs);
}
inline void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Default().Warn(message, attrs);
}
inline void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Default().Error(message, attrs);
}

}  // namespace base::log
