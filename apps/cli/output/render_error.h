// The one rendering of a failed command on standard error: a headline after "Error:", then
// blocks (an empty line and lines indented by two spaces) with a reason, a hint and the
// service's request ID. More than seventy known error kinds get a fixed headline and hint;
// any other error is shown by its own text.
//
//   output::RenderError(streams.Err, err, colorOnStderr);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/output/output.h"
#include "base/error.h"

namespace cli::api {
class Error;
}

namespace cli::output {

// Writes the lines of renderErrorLines, each redacted and followed by a newline. Write errors
// are ignored.
void RenderError(Writer* w, const base::Error& err, bool color);

// The lines for err: the first family that recognises it produces all of them. Only the
// printer's colour matters (its ASCII flag is off).
std::vector<std::string> renderErrorLines(const Printer& p, const base::Error& err);

// err followed by a line that says what to do next: its text is err's, an empty line and the
// hint indented by two spaces, and renderErrorLines shows the hint the same way after whatever
// lines err itself renders as (a known kind's headline, a user message), so no family drops it.
base::Error WithHint(const base::Error& err, std::string_view hint);

// A wait in words: "1 second", "45 seconds", "2 minutes", "1 hour", "2 hours 1 minute". The
// minutes are rounded up.
std::string waitInWords(uint64_t seconds);

// The lines of a service error: the problem lines, the hint block, the request-ID line.
std::vector<std::string> apiErrorLines(const Printer& p, const api::Error& e);
// "Error: TITLE (HTTP N)", the detail block and the sorted invalid-field block.
std::vector<std::string> apiProblemLines(const Printer& p, const api::Error& e);
// The hint for a service error, if any.
std::optional<std::string> errorHint(const api::Error& e);

}  // namespace cli::output
