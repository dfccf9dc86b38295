// Engine log lines kept in memory, for tests that check what was logged.
//
//   auto lines = log::CaptureLines();   // every level, without caller elements
//   ...
//   EXPECT_NE(lines->Text().find("[W] heartbeat timeout"), std::string::npos);
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/net/io.h"
#include "tunnel/util/log/log.h"

namespace tunnel::util::log {

class CapturedLines : public base::net::Writer {
 public:
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Makes the process's engine logger write every level, without caller elements, to a new
// capture, and returns it.
inline std::shared_ptr<CapturedLines> CaptureLines() {
  auto out = std::make_shared<CapturedLines>();
  SetLogger(std::make_shared<Logger>(Options{.output = out, .level = Level::kTrace, .caller = false}));
  return out;
}

}  // namespace tunnel::util::log
