/*
 * Turns log calls into single lines and hands them to sinks. Logger::Log asks its handler whether
 * the level is wanted, builds a Record from the time, the message and the attributes, and passes
 * it to LineHandler::Handle, which has a subclass format it, runs the redactors and writes it
 * under the handler's lock. The process-wide redactor and default logger have a mutex each, held
 * while the value is copied or swapped, not while it is used.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/format.h"
#include "base/unicode.h"

namespace base::log {
namespace {

std::mutex g_redactor_mu;
std::shared_ptr<const Redactor> g_redactor;

// Hands out a reference of its own, so a redactor stays alive while it runs even if SetRedactor
// puts another in its place meanwhile.
std::shared_ptr<const Redactor> GlobalRedactor() {
  std::lock_guard lock(g_redactor_mu);
  return g_redactor;
}

// Whether a key or value must be quoted to read back unambiguously: empty, or holding a space,
// '=', '"', a control character, DEL, invalid UTF-8 or a rune that does not print. A backslash
// alone does not need quoting.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    if (d.rune == unicode::kRuneError || !unicode::IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void AppendString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

// RFC 3339 in UTC with exactly three fraction digits (truncated).
void AppendTime(std::string& out, Time t) {
  // Truncating to the second leaves a string that ends in Z, and the fraction goes in just before
  // that letter: 987654321 ns gives 987, so 03:04:05Z becomes 03:04:05.987Z.
  std::string s = t.Truncate(kSecond).FormatRFC3339();  // "...T03:04:05Z"
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(t.Nanosecond() / 1000000));
  s.insert(s.size() - 1, frac);
  out += s;
}

void AppendValue(std::string& out, const Value& v) {
  // Every alternative of Value needs a branch here: one without it would still compile and would
  // print nothing after the '='.
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += x.String();
        } else if constexpr (std::is_same_v<T, base::Error>) {
          AppendString(out, x ? x.Message() : "<nil>");
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendTime(out, x);
        }
      },
      v);
}

void AppendAttr(std::string& out, const Attr& a) {
  AppendString(out, a.key);
  out += '=';
  AppendValue(out, a.value);
}

// Shared by the two forms: level filter, redaction and whole-line writes.
class LineHandler : public Handler {
 public:
  LineHandler(Sink sink, HandlerOptions options)
      : sink_(std::move(sink)), options_(std::move(options)) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(options_.level);
  }

  // Formatting and redaction run before the lock is taken, so Format and the redactors may run on
  // several threads at once and must guard whatever state they share. The level is not checked
  // here; Logger::Log does that first.
  void Handle(const Record& r) override {
    std::string line = Format(r);
    // A message may end in its own newline, which the default form copies unquoted; removing it
    // keeps the output to one line end.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (options_.redact) line = options_.redact(line);
    if (auto global = GlobalRedactor(); global && *global) line = (*global)(line);
    line += '\n';
    std::lock_guard lock(mu_);
    sink_(line);
  }

 protected:
  virtual std::string Format(const Record& r) const = 0;
  const HandlerOptions& options() const { return options_; }

 private:
  std::mutex mu_;
  Sink sink_;
  HandlerOptions options_;
};

class TextHandler : public LineHandler {
 public:
  using LineHandler::LineHandler;

 protected:
  std::string Format(const Record& r) const override {
    std::string out;
    if (!r.time.IsZero()) {
      out += "time=";
      AppendTime(out, r.time);
      out += ' ';
    }
    out += "level=";
    out += LevelString(r.level);
    out += " msg=";
    AppendString(out, r.message);
    for (const Attr& a : r.attrs) {
      out += ' ';
      AppendAttr(out, a);
    }
    return out;
  }
};

class DefaultHandler : public LineHandler {
 public:
  using LineHandler::LineHandler;

 protected:
  std::string Format(const Record& r) const override {
    std::string out;
    if (!r.time.IsZero()) {
      time_t secs = static_cast<time_t>(r.time.Unix());
      struct tm tm {};
      // The _r functions fill the local tm instead of a shared static one, which matters because
      // Format runs outside the handler's lock.
      if (options().utc) {
        gmtime_r(&secs, &tm);
      } else {
        localtime_r(&secs, &tm);
      }
      char head[64];
      std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      out += head;
    }
    out += LevelString(r.level);
    out += ' ';
    out += r.message;
    for (const Attr& a : r.attrs) {
      out += ' ';
      AppendAttr(out, a);
    }
    return out;
  }
};

class DiscardHandler : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Record&) override {}
};

Time SystemNow() { return Time::FromSystem(std::chrono::system_clock::now()); }

std::mutex g_default_mu;

Logger& DefaultSlot() {
  // Never destroyed, so that tasks still running at exit can log.
  static Logger* logger = new Logger(NewDefaultHandler(FdSink(STDERR_FILENO)));
  return *logger;
}

}  // namespace

// Takes the highest named level not above the given one and adds the distance: 10 gives ERROR+2
// and -1 gives DEBUG+3. Levels below kDebug also count from DEBUG, and to_string supplies their
// minus sign.
std::string LevelString(Level level) {
  auto str = [](const char* base, int delta) {
    if (delta == 0) return std::string(base);
    return std::string(base) + (delta > 0 ? "+" : "") + std::to_string(delta);
  };
  int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::kInfo)) return str("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return str("INFO", l - static_cast<int>(Level::kInfo));
  if (l < static_cast<int>(Level::kError)) return str("WARN", l - static_cast<int>(Level::kWarn));
  return str("ERROR", l - static_cast<int>(Level::kError));
}

Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      // write may take just part of the line, so the loop goes on with the rest. A call
      // interrupted by a signal is tried again; any other error drops what is left.
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::shared_ptr<Handler> NewTextHandler(Sink sink, HandlerOptions options) {
  return std::make_shared<TextHandler>(std::move(sink), std::move(options));
}

std::shared_ptr<Handler> NewDefaultHandler(Sink sink, HandlerOptions options) {
  return std::make_shared<DefaultHandler>(std::move(sink), std::move(options));
}

std::shared_ptr<Handler> NewDiscardHandler() { return std::make_shared<DiscardHandler>(); }

void SetRedactor(Redactor redactor) {
  // An empty function is stored as a null pointer, which switches process-wide redaction off.
  auto r = redactor ? std::make_shared<const Redactor>(std::move(redactor)) : nullptr;
  std::lock_guard lock(g_redactor_mu);
  g_redactor = std::move(r);
}

std::string Redact(std::string_view line) {
  if (auto global = GlobalRedactor(); global && *global) return (*global)(line);
  return std::string(line);
}

// A null handler becomes a discarding one, so the other methods can use handler_ without a null
// check.
Logger::Logger(std::shared_ptr<Handler> handler)
    : handler_(handler ? std::move(handler) : NewDiscardHandler()), now_(SystemNow) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  // The bound attributes are copied into a new vector, not appended in place, because copies of
  // this logger share the old one.
  auto all = attrs_ ? std::make_shared<std::vector<Attr>>(*attrs_)
                    : std::make_shared<std::vector<Attr>>();
  all->insert(all->end(), attrs.begin(), attrs.end());
  l.attrs_ = std::move(all);
  return l;
}

Logger Logger::WithClock(std::function<Time()> now) const {
  Logger l = *this;
  l.now_ = now ? std::move(now) : SystemNow;
  return l;
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  // Checked first, so a disabled level costs no clock reading and no copy of the message or
  // attributes.
  if (!handler_->Enabled(level)) return;
  Record r;
  r.time = now_();
  r.level = level;
  r.message = std::string(message);
  if (attrs_) r.attrs = *attrs_;
  r.attrs.insert(r.attrs.end(), attrs.begin(), attrs.end());
  handler_->Handle(r);
}

// Returns a copy, so the lock is not held while the caller logs, and a later SetDefault does not
// change loggers already handed out.
Logger Default() {
  std::lock_guard lock(g_default_mu);
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(logger);
}

}  // namespace base::log
