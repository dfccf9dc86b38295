/*
 * Checks that both environments tell an empty variable from a missing one, and that the non-empty
 * rule merges the two.
 */
#include "base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace base::env {
namespace {

TEST(EnvTest, MapEnvAndNonEmptyRule) {
  MapEnv env{{"SET", "value"}, {"EMPTY", ""}};
  struct Case {
    const char* name;
    std::optional<std::string> lookup;
    std::optional<std::string> non_empty;
  };
  const Case cases[] = {
      {"SET", "value", "value"},
      {"EMPTY", "", std::nullopt},
      {"MISSING", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env.Lookup(c.name), c.lookup);
    EXPECT_EQ(LookupNonEmpty(env, c.name), c.non_empty);
    EXPECT_EQ(IsSetNonEmpty(env, c.name), c.non_empty.has_value());
  }
  // Changes come after the loop, because the cases describe the initial map.
  env.Unset("SET");
  env.Set("EMPTY", "x");
  EXPECT_EQ(env.Lookup("SET"), std::nullopt);
  EXPECT_EQ(LookupNonEmpty(env, "EMPTY"), "x");
}

TEST(EnvTest, ProcessEnvironment) {
  ASSERT_EQ(setenv("ZARN_ENV_TEST_EMPTY", "", 1), 0);
  ASSERT_EQ(setenv("ZARN_ENV_TEST_SET", "a=b", 1), 0);
  const Env& env = Process();
  EXPECT_EQ(env.Lookup("ZARN_ENV_TEST_EMPTY"), "");
  EXPECT_FALSE(IsSetNonEmpty(env, "ZARN_ENV_TEST_EMPTY"));
  EXPECT_EQ(env.Lookup("ZARN_ENV_TEST_SET"), "a=b");
  EXPECT_EQ(env.Lookup("ZARN_ENV_TEST_UNSET_NAME"), std::nullopt);
  // "X=Y" must not find X's entry through a lookup of a name holding '='.
  EXPECT_EQ(env.Lookup("ZARN_ENV_TEST_SET=a"), std::nullopt);
  // The length 19 covers the 17-character name, the NUL and the 'x'. Passed on to getenv, the name
  // would end at the NUL and wrongly find the variable.
  EXPECT_EQ(env.Lookup(std::string_view("ZARN_ENV_TEST_SET\0x", 19)), std::nullopt);
  // Removed again, since the environment is shared by every test in the process.
  unsetenv("ZARN_ENV_TEST_EMPTY");
  unsetenv("ZARN_ENV_TEST_SET");
}

}  // namespace
}  // namespace base::env
