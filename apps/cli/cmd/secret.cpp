// Reading a secret (an API key, a header value) from a hidden prompt or standard input.
#include <unistd.h>

#include <istream>
#include <span>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/stdin_read.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/term.h"

namespace cli::cmd {
namespace {

inline constexpr base::Kind errTokenTooLong{"bufio.Scanner: token too long"};

std::string normalise(std::string_view s, bool trimCROnly) {
  if (trimCROnly) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return std::string(s);
  }
  return std::string(base::TrimSpace(s));
}

// Overwrites a string that held a secret before it is dropped.
void wipe(std::string& s) {
  base::WipeString(s);
  s.clear();
}

// The first line of piped input, wiped when dropped.
struct pipedLine {
  std::string text;

  pipedLine() = default;
  pipedLine(pipedLine&&) = default;
  pipedLine& operator=(pipedLine&&) = default;
  ~pipedLine() { wipe(text); }
};

// The first line of in without its line feed (empty for input that ends at once), read a byte at
// a time, so that nothing after the line is consumed.
base::Result<pipedLine> firstLine(std::istream* in) {
  pipedLine line;
  // All the room the line may take, reserved up front: a string that grows leaves unwiped copies.
  line.text.reserve(base::term::kMaxPasswordLine);
  for (;;) {
    char c = 0;
    base::Result<size_t> n = readInput(in, std::span<char>(&c, 1));
    if (!n) return std::unexpected(base::NewError("read standard input: input/output error"));
    if (*n == 0) return line;
    if (c == '\n') return line;
    if (line.text.size() >= base::term::kMaxPasswordLine)
      return std::unexpected(base::Error(errTokenTooLong));
    line.text.push_back(c);
  }
}

}  // namespace

base::Result<std::string> readTerminalHidden(const base::Context& ctx) {
  return base::term::ReadPassword(ctx, STDIN_FILENO);
}

base::Result<std::string> readSecret(const base::Context& ctx, const globalOpts& opts,
                                     std::string_view prompt, std::string_view emptyMessage,
                                     bool trimCROnly) {
  const output::Streams& s = opts.streams;
  std::string raw;
  if (s.InIsTTY) {
    if (s.Err == nullptr) return std::unexpected(base::NewError("write: no standard error"));
    if (base::Error err = s.Err->Write(prompt)) return std::unexpected(err);
    // The terminal's echo comes back on every way out, an interrupt included.
    base::Result<std::string> typed = opts.readHidden(ctx);
    if (base::Error err = s.Err->Write("\n")) {
      if (typed) wipe(*typed);
      return std::unexpected(err);
    }
    if (!typed) return std::unexpected(base::Errorf("read hidden input: %w", typed.error()));
    raw = std::move(*typed);
  } else if (s.In != nullptr) {
    // On a task of its own, so that an interrupt ends the command while the pipe stays open.
    std::istream* in = s.In;
    base::Result<pipedLine> line =
        awaitRead<pipedLine>(ctx, "secret-input", [in] { return firstLine(in); });
    if (!line) return std::unexpected(line.error());
    raw = std::move(line->text);
  }
  std::string secret = normalise(raw, trimCROnly);
  wipe(raw);
  if (secret.empty()) return std::unexpected(exitcode::UsageError(base::NewError(std::string(emptyMessage))));
  return secret;
}

}  // namespace cli::cmd
