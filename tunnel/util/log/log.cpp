/*
 * Builds log lines and writes them through one process-wide logger that can be swapped at run
 * time. A caller takes a shared pointer to the current logger under one mutex, so a swap can't
 * destroy a logger still in use. The line is built without a lock, and the logger's own mutex
 * covers just the output write, which keeps lines from different threads apart.
 */
#include "tunnel/util/log/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/fs.h"
#include "base/log.h"

namespace tunnel::util::log {

namespace {

// Writes to the descriptor directly, past stdio's buffer, so pending printf output can appear
// after a later log line.
class StdoutWriter : public base::net::Writer {
 public:
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    return base::fs::WriteAll(
        STDOUT_FILENO, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
};

// "2026-01-02 03:04:05.678" in local time.
void appendTime(std::string& out, base::Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&secs, &tm);
  // Seven ints of up to 11 characters, 6 separators and the terminator need at most 84 bytes.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(t.Nanosecond() / 1000000));
  out += buf;
}

// "[dir/file.cpp:12] ": the last two elements of the path.
void appendCaller(std::string& out, const std::source_location& where) {
  std::string_view file = where.file_name() != nullptr ? where.file_name() : "";
  if (file.empty()) {
    out += "[???:0] ";
    return;
  }
  size_t last = file.rfind('/');
  // "/a/log/x.cpp" becomes "log/x.cpp", while "log/x.cpp" has no second slash and stays whole. The
  // test for last > 0 keeps last - 1 from wrapping round.
  if (last != std::string_view::npos && last > 0) {
    size_t before = file.rfind('/', last - 1);
    if (before != std::string_view::npos) file = file.substr(before + 1);
  }
  out += '[';
  out += file;
  out += ':';
  out += std::to_string(where.line());
  out += "] ";
}

// Hold currentMu() while using the returned reference. The slot is never freed, so code that runs
// during static destruction can still log.
std::shared_ptr<Logger>& currentSlot() {
  static auto* slot = new std::shared_ptr<Logger>(std::make_shared<Logger>(Options{}));
  return *slot;
}

std::mutex& currentMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kTrace:
      return "[T]";
    case Level::kDebug:
      return "[D]";
    case Level::kInfo:
      return "[I]";
    case Level::kWarn:
      return "[W]";
    case Level::kError:
      return "[E]";
  }
  return "[?]";
}

Logger::Logger(Options options) : options_(std::move(options)) {
  if (!options_.output) options_.output = std::make_shared<StdoutWriter>();
  if (options_.clock == nullptr) options_.clock = &base::RealClock();
}

void Logger::Write(Level level, const std::source_location& where, std::string_view prefix,
                   std::string_view message) {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(64 + prefix.size() + message.size());
  appendTime(line, options_.clock->Now());
  line += ' ';
  line += LevelTag(level);
  line += ' ';
  if (options_.caller) appendCaller(line, where);
  line += prefix;
  line += message;
  // Redaction sees the whole line, prefix and caller included. The newline is added afterwards, so
  // the redactor can't remove it.
  line = base::log::Redact(line);
  line += '\n';
  std::lock_guard lock(mu_);
  (void)options_.output->Write(line);
}

std::shared_ptr<Logger> Current() {
  std::lock_guard lock(currentMu());
  return currentSlot();
}

void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(currentMu());
  // Null selects a default logger, so Current() never returns null and its callers need no check.
  currentSlot() = logger ? std::move(logger) : std::make_shared<Logger>(Options{});
}

base::Error WriteLogger::Write(std::span<const uint8_t> data) {
  // Newlines inside the text stay: "a\nb\n" is written as "a\nb" under a single line head.
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::shared_ptr<Logger> l = Current();
  if (l->Enabled(level_)) l->Write(level_, where_, "", text);
  return {};
}

// Uses new because std::make_shared can't reach the private constructor, which is open to this
// friend.
std::shared_ptr<WriteLogger> NewWriteLogger(Level level, int offset, std::source_location where) {
  return std::shared_ptr<WriteLogger>(new WriteLogger(level, offset, where));
}

}  // namespace tunnel::util::log
