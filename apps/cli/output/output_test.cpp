#include "apps/cli/output/output.h"

#include <gtest/gtest.h>

namespace cli::output {
namespace {

TEST(OutputTest, ValidFormatIsExactAndCaseSensitive) {
  EXPECT_TRUE(ValidFormat("text"));
  EXPECT_TRUE(ValidFormat("json"));
  for (std::string_view bad : {"", "JSON", "Text", "yaml", "json "}) EXPECT_FALSE(ValidFormat(bad)) << bad;
}

TEST(OutputTest, ResolveColor) {
  base::env::MapEnv none;
  base::env::MapEnv empty_no_color{{"NO_COLOR", ""}};
  struct Case {
    std::string_view mode;
    bool tty;
    const base::env::Env* env;
    bool want;
  } cases[] = {
      {"auto", true, &none, true},
      {"auto", false, &none, false},
      {"auto", true, &empty_no_color, false},  // set but empty still turns colour off
      {"auto", true, nullptr, true},           // no environment: NO_COLOR counts as unset
      {"always", false, &empty_no_color, true},
      {"never", true, &none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveColor(c.mode, c.tty, c.env), c.want) << c.mode << " tty=" << c.tty;
  }
}

TEST(OutputTest, ResolveASCII) {
  struct Case {
    base::env::MapEnv env;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"LANG", "C"}}, true},
      {{{"LANG", "en_US.UTF-8"}}, false},
      {{{"LANG", "de_DE.utf8"}}, false},
      {{{"LC_ALL", ""}, {"LC_CTYPE", "POSIX"}, {"LANG", "en_US.UTF-8"}}, true},  // empty LC_ALL skipped
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LANG", "C"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveASCII(&c.env), c.want);
  EXPECT_FALSE(ResolveASCII(nullptr));
}

}  // namespace
}  // namespace cli::output
