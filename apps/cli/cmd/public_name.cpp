// The public name of a resource: what people who are sent a CRID see it called.
#include "apps/cli/cmd/commands.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace cli::cmd {

namespace {
// Counted in code points, not bytes: 100 two-byte characters take 200 bytes and still fit.
constexpr size_t kMaxPublicName = 100;
}  // namespace

bool validPublicName(std::string_view text) {
  // Blanks at either end fail here, because this function judges the text as it stands. Valid
  // UTF-8 is established first, so the loop below decodes whole characters.
  if (text.empty() || base::TrimSpace(text) != text || !base::unicode::ValidString(text)) return false;
  if (base::unicode::RuneCount(text) > kMaxPublicName) return false;
  for (size_t i = 0; i < text.size();) {
    base::unicode::Decoded d = base::unicode::DecodeRune(text.substr(i));
    char32_t r = d.rune;
    // Refuses C0 controls, DEL with the C1 range, format characters, and the line and paragraph
    // separators U+2028 and U+2029.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || base::unicode::IsFormat(r) || r == 0x2028 || r == 0x2029) {
      return false;
    }
    i += d.size;
  }
  return true;
}

// Trims first, so "  Reports " is accepted as "Reports"; the result is a copy, independent of the
// caller's text.
base::Result<std::string> checkPublicName(std::string_view text) {
  std::string_view name = base::TrimSpace(text);
  if (!validPublicName(name)) {
    return std::unexpected(exitcode::UsageError(base::NewError(
        "--name must be one line of 1 to 100 characters with no control or invisible formatting characters")));
  }
  return std::string(name);
}

}  // namespace cli::cmd
