// The standard streams, the output format and the colour and ASCII decisions that every
// printer of the program is built from.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/env.h"

namespace cli::output {

// "text" or "json"; anything else is refused by ValidFormat.
using Format = std::string;
inline constexpr std::string_view kFormatText = "text";
inline constexpr std::string_view kFormatJSON = "json";

// True for exactly "text" and "json" (case-sensitive).
bool ValidFormat(std::string_view format);

// The process's three standard streams, each with whether it is a terminal. Made once at start
// and shared by everything; the streams belong to the process.
struct Streams {
  std::istream* In = nullptr;
  std::ostream* Out = nullptr;
  std::ostream* Err = nullptr;
  bool InIsTTY = false;
  bool OutIsTTY = false;
  bool ErrIsTTY = false;
};

// The process's standard input, output and error, each tested for being a terminal.
Streams Detect();

// Whether to colour a stream: "never" gives false, "always" true, and any other mode (only
// "auto" gets this far) true exactly when the stream is a terminal and NO_COLOR is not set at
// all (an empty NO_COLOR counts as set). Without an environment NO_COLOR counts as unset.
bool ResolveColor(std::string_view mode, bool is_tty, const base::env::Env* env);

// Whether to fall back to ASCII glyphs: the first of LC_ALL, LC_CTYPE and LANG that is set and
// not empty decides, and ASCII is on when its value, lower-cased, names neither "utf-8" nor
// "utf8". With none of them (or no environment) ASCII is off.
bool ResolveASCII(const base::env::Env* env);

}  // namespace cli::output
