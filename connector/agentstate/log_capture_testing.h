// Captures what the process-wide logger writes while it lives, every level included.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace connector::agentstate {

// Captures must end in the reverse order of their start, since each puts back the logger it found
// when it was built.
class LogCapture {
 public:
  // Both members are set before the body runs, so previous_ holds the earlier logger and not this
  // one.
  LogCapture() : handler_(std::make_shared<Handler>()), previous_(base::log::Default()) {
    base::log::SetDefault(base::log::Logger(handler_));
  }
  ~LogCapture() { base::log::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Hands out a copy made under the lock, so a caller can walk it while other threads go on
  // logging.
  std::vector<base::log::Record> Records() const {
    std::lock_guard lock(handler_->mu);
    return handler_->records;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.message);
    return out;
  }
  void Clear() {
    std::lock_guard lock(handler_->mu);
    handler_->records.clear();
  }

 private:
  struct Handler final : base::log::Handler {
    bool Enabled(base::log::Level) const override { return true; }
    void Handle(const base::log::Record& record) override {
      std::lock_guard lock(mu);
      records.push_back(record);
    }
    mutable std::mutex mu;
    std::vector<base::log::Record> records;
  };
  std::shared_ptr<Handler> handler_;
  base::log::Logger previous_;
};

}  // namespace connector::agentstate
