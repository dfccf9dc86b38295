/*
 * Runs one table of names through both validPublicName, which judges the text as given, and
 * checkPublicName, which trims it first and returns the cleaned name or a usage error. The two
 * answers differ just where blanks surround an otherwise good name.
 */
#include <gtest/gtest.h>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/exitcode/exitcode.h"

namespace cli::cmd {
namespace {

TEST(PublicNameTest, Rule) {
  // An empty checked can stand for the error because an empty name is itself refused and so is
  // never a successful result.
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string checked;  // what checkPublicName gives; "" for its usage error
  } cases[] = {
      {"plain", "Reports API", true, "Reports API"},
      {"surrounding blanks are trimmed by the check", "  Reports \t", false, "Reports"},
      {"no-break space around", "\u00a0Reports\u00a0", false, "Reports"},
      {"100 code points", std::string(100, 'a'), true, std::string(100, 'a')},
      {"100 multi-byte code points", [] { std::string s; for (int i = 0; i < 100; i++) s += "\u00e9"; return s; }(), true,
       [] { std::string s; for (int i = 0; i < 100; i++) s += "\u00e9"; return s; }()},
      {"101 code points", std::string(101, 'a'), false, ""},
      {"empty", "", false, ""},
      {"blank", "   ", false, ""},
      {"line break inside", "a\nb", false, ""},
      {"C1 control", "a\u0085b", false, ""},
      {"DEL", "a\x7f" "b", false, ""},
      {"soft hyphen", "a\u00adb", false, ""},
      {"zero-width space", "a\u200bb", false, ""},
      {"bidi override", "a\u202eb", false, ""},
      {"line separator", "a\u2028b", false, ""},
      {"byte-order mark", "\ufeffab", false, ""},
      {"invalid UTF-8", "a\xff", false, ""},
      {"emoji", "Caf\u00e9 \U0001F600", true, "Caf\u00e9 \U0001F600"},
  };
  for (const Case& c : cases) {
    // "  Reports \t" is false here and still yields "Reports" below, so valid and checked are
    // compared separately.
    EXPECT_EQ(validPublicName(c.text), c.valid) << c.name;
    base::Result<std::string> got = checkPublicName(c.text);
    if (c.checked.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(),
                "--name must be one line of 1 to 100 characters with no control or invisible formatting characters");
      // The error must also carry the usage exit status, not just the right text.
      EXPECT_EQ(exitcode::FromError(got.error()), 2);
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.checked) << c.name;
    }
  }
}

}  // namespace
}  // namespace cli::cmd
