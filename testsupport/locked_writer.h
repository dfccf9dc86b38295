// A writer that keeps what several tasks write (log lines from server tasks), for a test to read.
#pragma once

#include <mutex>
#include <span>
#include <string>

#include "base/net/io.h"

namespace testsupport {

class LockedWriter final : public base::net::Writer {
 public:
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  // Everything written so far.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace testsupport
