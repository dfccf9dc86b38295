/*
 * Keeps a logger's prefixes sorted and rendered, and carries the logger in a context. Each change
 * rebuilds the prefix string under the exclusive lock, so a log line only copies a finished string
 * under the shared one.
 */
#include "tunnel/util/xlog/xlog.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace tunnel::util::xlog {

namespace {

constexpr int kDefaultPriority = 10;

const base::ContextKey<std::shared_ptr<Logger>> kLoggerKey{"xlog"};

}  // namespace

// The caller must hold mu_ exclusively or own a logger nobody else has yet. The stable sort keeps
// equal priorities in the order they were added.
void Logger::render() {
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const LogPrefix& a, const LogPrefix& b) { return a.Priority < b.Priority; });
  prefix_string_.clear();
  for (const LogPrefix& p : prefixes_) {
    prefix_string_ += '[';
    prefix_string_ += p.Value;
    prefix_string_ += "] ";
  }
}

Logger& Logger::AddPrefix(LogPrefix p) {
  std::unique_lock lock(mu_);
  // Normalised before storing, so sorting and Prefixes() both see 10.
  if (p.Priority <= 0) p.Priority = kDefaultPriority;
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(),
                         [&](const LogPrefix& e) { return e.Name == p.Name; });
  if (it != prefixes_.end()) {
    it->Value = std::move(p.Value);
    it->Priority = p.Priority;
  } else {
    prefixes_.push_back(std::move(p));
  }
  render();
  return *this;
}

Logger& Logger::AppendPrefix(const std::string& value) {
  // The value doubles as the name, so appending the same text twice leaves one prefix. AddPrefix
  // takes the lock; holding it here would deadlock.
  return AddPrefix(LogPrefix{.Name = value, .Value = value, .Priority = kDefaultPriority});
}

std::vector<LogPrefix> Logger::ResetPrefixes() {
  std::unique_lock lock(mu_);
  std::vector<LogPrefix> old = std::move(prefixes_);
  prefixes_.clear();
  prefix_string_.clear();
  return old;
}

std::shared_ptr<Logger> Logger::Spawn() {
  auto l = std::make_shared<Logger>();
  std::shared_lock lock(mu_);
  l->prefixes_ = prefixes_;
  // Only the source needs locking, as the new logger is not shared yet.
  l->render();
  return l;
}

std::vector<LogPrefix> Logger::Prefixes() {
  std::shared_lock lock(mu_);
  return prefixes_;
}

std::string Logger::PrefixString() {
  std::shared_lock lock(mu_);
  return prefix_string_;
}

std::shared_ptr<Logger> New() { return std::make_shared<Logger>(); }

base::Context NewContext(const base::Context& ctx, std::shared_ptr<Logger> l) {
  return base::WithValue(ctx, kLoggerKey, std::move(l));
}

std::shared_ptr<Logger> FromContextSafe(const base::Context& ctx) {
  // A context without a logger and one holding a null pointer both fall through to a new logger.
  if (auto l = ctx.Value(kLoggerKey); l && *l) return *l;
  return New();
}

}  // namespace tunnel::util::xlog
