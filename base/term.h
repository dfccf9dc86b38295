// Terminal detection and reading a line without echo.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace base::term {

bool IsTerminal(int fd);
bool StdinIsTerminal();
bool StdoutIsTerminal();
bool StderrIsTerminal();

// The longest line ReadPassword accepts.
inline constexpr size_t kMaxPasswordLine = 64 * 1024;

// Reads one line from the terminal fd with echo turned off, without its line ending. The
// terminal's settings are restored on every path. Fails when fd is not a terminal, when the
// input ends before any byte (ErrEOF), when the line exceeds kMaxPasswordLine, and with
// ctx.Err() when ctx ends first. Backspace removes the last character, as it would when
// echoing.
Result<std::string> ReadPassword(const Context& ctx, int fd);

}  // namespace base::term
