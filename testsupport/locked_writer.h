// A writer that keeps what several tasks write (log lines from server tasks), for a test to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/net/io.h"

namespace testsupport {

class LockedWriter final : public base::net::Writer {
 public:
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    cv_.notify_all();
    return {};
  }
  // Everything written so far.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until what has been written, at most limit; whether it has.
  bool WaitFor(std::string_view what, std::chrono::milliseconds limit) {
    return WaitUntil([&](std::string_view text) { return text.find(what) != std::string_view::npos; }, limit);
  }
  // Waits until done holds for everything written so far, at most limit; whether it does. done
  // runs under the writer's lock: it must not call back into this writer.
  template <typename Done>
  bool WaitUntil(Done done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(std::string_view(text_)); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace testsupport
