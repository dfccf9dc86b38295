#include "apps/cli/connector/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/temp_dir.h"

namespace cli::connector::state {
namespace {

TEST(StateDirTest, ResolveDir) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string_view name;
    std::string_view explicit_dir;
    base::env::MapEnv env;
    std::string want;
  } cases[] = {
      {"explicit wins", " /a/b/../c/ ", {{"ZARN_CONNECTOR_STATE_DIR", "/env"}}, "/a/c"},
      {"relative explicit is made absolute", "rel/dir", {}, cwd + "/rel/dir"},
      {"blank explicit falls through", "   ", {{"ZARN_CONNECTOR_STATE_DIR", " /env/x "}}, "/env/x"},
      {"xdg state home", "", {{"XDG_STATE_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/zarn/connector-v2"},
      {"relative xdg ignored", "", {{"XDG_STATE_HOME", "xdg"}, {"HOME", "/home/u"}},
       "/home/u/.local/state/zarn/connector-v2"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> dir = ResolveDir(c.explicit_dir, c.env);
    ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error().Message();
    EXPECT_EQ(*dir, c.want) << c.name;
  }

  base::env::MapEnv unusable{{"XDG_STATE_HOME", "rel"}, {"HOME", "also-rel"}, {"ZARN_CONNECTOR_STATE_DIR", ""}};
  base::Result<std::string> dir = ResolveDir("", unusable);
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(base::Is(dir.error(), ErrNoDefaultStateDir));
  EXPECT_EQ(dir.error().Message(), "no default zarn sharing state directory: set ZARN_CONNECTOR_STATE_DIR");
}

TEST(StateDirTest, EnvelopePresent) {
  testsupport::TempDir tmp;
  EXPECT_FALSE(EnvelopePresent(tmp.path()));
  EXPECT_FALSE(EnvelopePresent(tmp.Join("missing")));
  tmp.WriteFile("agent_state.sealed.json", "{}");
  EXPECT_TRUE(EnvelopePresent(tmp.path()));

  // A directory that cannot be searched counts as holding state.
  testsupport::TempDir locked;
  ASSERT_EQ(chmod(locked.path().c_str(), 0), 0);
  if (access(locked.Join("agent_state.json").c_str(), F_OK) != 0 && errno == EACCES) {
    EXPECT_TRUE(EnvelopePresent(locked.path()));
  }
  chmod(locked.path().c_str(), 0700);
}

TEST(StateDirTest, ConfiguredAgentID) {
  EXPECT_EQ(ConfiguredAgentID(base::env::MapEnv{{"ZARN_CONNECTOR_AGENT_ID", "  agent-1\n"}}), "agent-1");
  EXPECT_EQ(ConfiguredAgentID(base::env::MapEnv{}), "");
}

TEST(StateDirTest, ParseRuntimeSupervision) {
  for (std::string_view ok : {"native", "external"}) EXPECT_EQ(ParseRuntimeSupervision(ok).value_or(""), ok);
  for (std::string_view bad : {"Native", "", "externally"}) {
    base::Result<RuntimeSupervision> s = ParseRuntimeSupervision(bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              "invalid daemon supervision \"" + std::string(bad) + "\": must be native or external");
  }
}

}  // namespace
}  // namespace cli::connector::state
