// Reading a secret (an API key, a header value) from a hidden prompt or standard input.
#include <unistd.h>

#include <istream>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/strings.h"
#include "base/term.h"
#include "base/crypto.h"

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

// The first line of in without its line feed; nullopt for input that ends at once.
base::Result<std::optional<std::string>> firstLine(std::istream& in) {
  std::string line;
  char c;
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') return std::optional<std::string>(std::move(line));
    if (line.size() >= base::term::kMaxPasswordLine) {
      wipe(line);
      return std::unexpected(base::Error(errTokenTooLong));
    }
    line.push_back(c);
  }
  if (in.bad()) {
    wipe(line);
    return std::unexpected(base::NewError("read standard input: input/output error"));
  }
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

}  // namespace

base::Result<std::string> readTerminalHidden() { return base::term::ReadPassword(base::Background(), STDIN_FILENO); }

base::Result<std::string> readSecret(const globalOpts& opts, std::string_view prompt, std::string_view emptyMessage,
                                     bool trimCROnly) {
  const output::Streams& s = opts.streams;
  std::string raw;
  if (s.InIsTTY) {
    if (s.Err == nullptr) return std::unexpected(base::NewError("write: no standard error"));
    if (base::Error err = s.Err->Write(prompt)) return std::unexpected(err);
    base::Result<std::string> typed = opts.readHidden();
    if (base::Error err = s.Err->Write("\n")) {
      if (typed) wipe(*typed);
      return std::unexpected(err);
    }
    if (!typed) return std::unexpected(base::Errorf("read hidden input: %w", typed.error()));
    raw = std::move(*typed);
  } else if (s.In != nullptr) {
    base::Result<std::optional<std::string>> line = firstLine(*s.In);
    if (!line) return std::unexpected(line.error());
    if (*line) raw = std::move(**line);
  }
  std::string secret = normalise(raw, trimCROnly);
  wipe(raw);
  if (secret.empty()) return std::unexpected(exitcode::UsageError(base::NewError(std::string(emptyMessage))));
  return secret;
}

}  // namespace cli::cmd
