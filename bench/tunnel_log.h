// The tunnel's log for benchmarks: warnings and errors only, on standard error, so the figures on
// standard output stand alone.
#pragma once

#include <cstdio>
#include <memory>
#include <span>

#include "base/net/conn.h"
#include "tunnel/util/log/log.h"

namespace bench {

inline void LogTunnelWarningsToStderr() {
  struct stderrWriter : base::net::Writer {
    using base::net::Writer::Write;
    base::Error Write(std::span<const uint8_t> d) override {
      std::fwrite(d.data(), 1, d.size(), stderr);
      return {};
    }
  };
  tunnel::util::log::SetLogger(
      std::make_shared<tunnel::util::log::Logger>(tunnel::util::log::Options{
          .output = std::make_shared<stderrWriter>(), .level = tunnel::util::log::Level::kWarn}));
}

}  // namespace bench
