// Engine log lines kept in memory, for tests that check what was logged.
//
//   auto lines = log::CaptureLines();   // every level, without caller elements
//   ...
//   EXPECT_NE(lines->Text().find("[W] heartbeat timeout"), std::string::npos);
#pragma once

#include <memory>

#include "testsupport/locked_writer.h"
#include "tunnel/util/log/log.h"

namespace tunnel::util::log {

using CapturedLines = testsupport::LockedWriter;

// Makes the process's engine logger write every level, without caller elements, to a new
// capture, and returns it.
inline std::shared_ptr<CapturedLines> CaptureLines() {
  auto out = std::make_shared<CapturedLines>();
  SetLogger(std::make_shared<Logger>(Options{.output = out, .level = Level::kTrace, .caller = false}));
  return out;
}

}  // namespace tunnel::util::log
