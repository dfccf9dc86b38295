// The prefixed context logger: a short list of bracketed prefixes (the run ID, a proxy's name)
// in front of every line it hands to the engine's logger. It travels in the context.
//
//   auto xl = tunnel::util::xlog::FromContextSafe(ctx);
//   xl->AppendPrefix(proxyName);
//   xl->Infof("start proxy success");   // "... [I] [proxy/proxy.cpp:80] [run] [web] start proxy
//   success"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "tunnel/util/log/log.h"

namespace tunnel::util::xlog {

struct LogPrefix {
  // Identifies the prefix within one logger.
  std::string Name;
  // What is printed.
  std::string Value;
  // Lower values print first; 0 or less means 10.
  int Priority = 0;

  bool operator==(const LogPrefix&) const = default;
};

class Logger {
 public:
  Logger() = default;

  // Replaces the value and priority of the prefix with p's name, or appends p.
  Logger& AddPrefix(LogPrefix p);
  // A prefix named and valued value, of priority 10.
  Logger& AppendPrefix(const std::string& value);
  // Empties the list and returns what it held.
  std::vector<LogPrefix> ResetPrefixes();
  // A new logger with a copy of the prefixes.
  std::shared_ptr<Logger> Spawn();

  std::vector<LogPrefix> Prefixes();
  // The rendered prefixes: "[a] [b] ".
  std::string PrefixString();

  template <class... Args>
  void Errorf(log::Format f, const Args&... args) {
    logf(log::Level::kError, f, args...);
  }
  template <class... Args>
  void Warnf(log::Format f, const Args&... args) {
    logf(log::Level::kWarn, f, args...);
  }
  template <class... Args>
  void Infof(log::Format f, const Args&... args) {
    logf(log::Level::kInfo, f, args...);
  }
  template <class... Args>
  void Debugf(log::Format f, const Args&... args) {
    logf(log::Level::kDebug, f, args...);
  }
  template <class... Args>
  void Tracef(log::Format f, const Args&... args) {
    logf(log::Level::kTrace, f, args...);
  }

 private:
  template <class... Args>
  void logf(log::Level level, const log::Format& f, const Args&... args) {
    if (!log::Current()->Enabled(level)) return;
    log::detail::Logf(level, f, PrefixString(), args...);
  }
  void render();

  base::RWMutex mu_;
  std::vector<LogPrefix> prefixes_;
  std::string prefix_string_;
};

std::shared_ptr<Logger> New();
// A child of ctx carrying l.
base::Context NewContext(const base::Context& ctx, std::shared_ptr<Logger> l);
// ctx's logger, or a new empty one (not stored anywhere).
std::shared_ptr<Logger> FromContextSafe(const base::Context& ctx);

}  // namespace tunnel::util::xlog
