/*
 * Tests the settings files from names and paths through to the two outcomes, a filled Config or an
 * exact error. Most document cases go through Load and a real file in a temporary directory, so
 * reading, decoding and checking are covered together. The expected messages include the path and
 * fix the wording a user sees. The file cases cover missing files, a directory in the file's place
 * and the size limit, and tables at the end cover the default directory and production endpoints.
 */
#include "apps/cli/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testsupport/temp_dir.h"

namespace cli::config {
namespace {

// Covers accepted and refused profile names, and that the name is checked whether or not there is
// a directory to read from.
TEST(ProfileTest, NamesAndPaths) {
  auto p = ProfilePath("/home/u/.config/zarn", "work_2-b");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/home/u/.config/zarn/profiles/work_2-b.yaml");

  // With no directory there is no file to read, so a well-formed name gives the empty record and
  // not an error.
  auto none = LoadProfile("", "work");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Config{});

  // The last entry is a word with an accented letter in UTF-8. Its two bytes lie outside ASCII, so
  // the name is refused.
  for (std::string_view bad : {"a.b", "a/b", "..", "", "a b", "caf\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    auto got = ProfilePath("", bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidProfileName));
    // Checked even when no file would be read.
    if (!bad.empty()) {
      // The empty name is left out of this part because LoadProfile takes it to mean the default
      // profile.
      auto loaded = LoadProfile("", bad);
      ASSERT_FALSE(loaded.has_value());
      EXPECT_TRUE(base::Is(loaded.error(), ErrInvalidProfileName));
    }
  }
  EXPECT_EQ(ProfilePath("", "a.b").error().Message(),
            "cli: invalid profile name: \"a.b\" must contain only alphanumeric, hyphen, or underscore characters");
}

// Gives a Config with one field set, so that a table row can state its expected value briefly.
Config connector(std::string id) {
  Config c;
  c.ConnectorID = std::move(id);
  return c;
}

// Each row is a whole document with either the record it must give or the error it must cause.
TEST(ProfileTest, Documents) {
  testsupport::TempDir dir("zarn-config");
  const std::string path = dir.Join("config.yaml");
  // Only the start of a parse message is fixed, because the rest may come from the YAML library's
  // own wording.
  const std::string parse = "cli: invalid config file: parse " + path + ": ";
  auto secret = [&](std::string_view key) {
    return "cli: config files must not contain an API key: remove \"" + std::string(key) + "\" from " + path +
           " and use `zarn login` or ZARN_API_KEY instead";
  };
  auto invalid = [&](std::string_view tail) { return "cli: invalid config file: " + path + ": " + std::string(tail); };
  struct Case {
    std::string name;
    std::string doc;
    Config want;
    std::string wantErr;  // exact text, or a prefix ending in ": " for parse failures
  };
  // Some rows pin down an order or a conversion. The number 0017 must keep its leading zeros,
  // since scalars are taken as text. Two rows hold two faults each and show which is reported:
  // output before color, and the secret rule before a value of the wrong shape. The row with
  // unrelated keys shows that a nested api_key and one in capitals are ignored.
  const Case cases[] = {
      {"empty", "", {}, ""},
      {"comments only", "# nothing\n\n", {}, ""},
      {"every setting",
       "endpoint: https://api.example\noutput: json\ncolor: never\nconnector_id: c-1\nshare_group_mode: per-share\n"
       "daemon_supervision: external\n",
       {"https://api.example", "json", "never", "c-1", "per-share", "external"},
       ""},
      {"null and unrelated keys", "output: ~\ncolor:\nthemes: [dark]\nnested: {api_key: x}\nAPI_KEY: y\n", {}, ""},
      {"numbers are texts", "connector_id: 0017\n", connector("0017"), ""},
      {"quoted null is a text", "connector_id: \"null\"\n", connector("null"), ""},
      {"output yaml", "output: yaml\n", {}, invalid("output \"yaml\" is not valid — use text or json")},
      {"output number", "output: 1\n", {}, invalid("output \"1\" is not valid — use text or json")},
      {"color in capitals", "color: Always\n", {}, invalid("color \"Always\" is not valid — use auto or always or never")},
      {"output checked before color", "color: x\noutput: y\n", {}, invalid("output \"y\" is not valid — use text or json")},
      {"group mode", "share_group_mode: many\n", {},
       invalid("share_group_mode \"many\" is not valid — use single or per-share")},
      {"supervision", "daemon_supervision: launchd\n", {},
       invalid("daemon_supervision \"launchd\" is not valid — use native or external")},
      {"api_key", "api_key: om_live_x\n", {}, secret("api_key")},
      {"secret in any case", "client_Secret: x\n", {}, secret("client_Secret")},
      {"secret rule before decoding", "output: [a]\napi_key: x\n", {}, secret("api_key")},
      {"sequence for a text", "output: [json]\n", {}, parse},
      {"mapping for a text", "endpoint: {host: x}\n", {}, parse},
      {"top level is a list", "- output\n", {}, parse},
      {"top level is a scalar", "json\n", {}, parse},
      {"repeated key", "output: json\noutput: text\n", {}, parse},
      {"malformed", "{output: json\n", {}, parse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row overwrites the same file, so the path in the expected messages stays the same.
    dir.WriteFile("config.yaml", c.doc);
    auto got = Load(dir.path());
    if (c.wantErr.empty()) {
      // Stops the test on failure, because the next line reads the value.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const std::string msg = got.error().Message();
    // Rows that expect just the parse prefix need some further text after it and the invalid file
    // kind. The other rows compare the full message.
    if (c.wantErr == parse) {
      EXPECT_TRUE(msg.starts_with(parse) && msg.size() > parse.size()) << msg;
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidConfigFile));
    } else {
      EXPECT_EQ(msg, c.wantErr);
    }
  }
}

TEST(ProfileTest, Files) {
  testsupport::TempDir dir("zarn-config");
  // Missing directory, missing file.
  EXPECT_EQ(Load(dir.Join("absent")).value(), Config{});
  // The directory exists here but has no "profiles" inside it, which must count as a missing file
  // too.
  EXPECT_EQ(LoadProfile(dir.path(), "work").value(), Config{});

  ASSERT_EQ(::mkdir(dir.Join("profiles").c_str(), 0700), 0);
  dir.WriteFile("profiles/work.yaml", "output: json\n");
  EXPECT_EQ(LoadProfile(dir.path(), "work").value().Output, "json");

  // A directory where the file belongs is an error, not an empty record.
  ASSERT_EQ(::mkdir(dir.Join("config.yaml").c_str(), 0700), 0);
  // Opening a directory for reading can succeed, so the failure may come from the read and not
  // from the open. Either way it is reported as a read error with the path.
  auto isDir = Load(dir.path());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_TRUE(base::Is(isDir.error(), ErrInvalidConfigFile));
  EXPECT_TRUE(isDir.error().Message().starts_with("cli: invalid config file: read " + dir.Join("config.yaml") + ": "))
      << isDir.error().Message();

  // The read is bounded: 1 MiB is read, one byte more is refused.
  const std::string big = "# " + std::string(kMaxConfigFileSize - 3, 'x') + "\n";
  // The text is 2 + (1048576 - 3) + 1 = 1048576 bytes, exactly the limit. It is a single comment
  // line, so it parses as an empty mapping and the size is the one thing under test.
  const std::string path = dir.WriteFile("big.yaml", big);
  EXPECT_TRUE(loadFile(path).has_value());
  // One more newline makes 1048577 bytes. The content is still valid YAML, so the refusal can come
  // only from the size.
  dir.WriteFile("big.yaml", big + "\n");
  auto tooBig = loadFile(path);
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().Message(), "cli: invalid config file: read " + path +
                                          ": size limit exceeded: the file is larger than 1048576 bytes");
  // The path is read cleaned and named as given.
  auto unclean = loadFile(dir.path() + "/./profiles//work.yaml");
  ASSERT_TRUE(unclean.has_value());
  EXPECT_EQ(unclean->Output, "json");
}

TEST(ProfileTest, DefaultDir) {
  // The slash at the end of HOME must not leave a doubled slash in the result. An empty HOME is
  // treated like a missing one.
  EXPECT_EQ(DefaultDir(base::env::MapEnv{{"HOME", "/home/u/"}}), "/home/u/.config/zarn");
  EXPECT_EQ(DefaultDir(base::env::MapEnv{{"HOME", ""}}), "");
  EXPECT_EQ(DefaultDir(base::env::MapEnv{}), "");
}

// Scheme, port, path and letter case make no difference to a match, but the host must be equal as
// a whole: a longer name that merely begins with the production host is refused. Text with no
// scheme, text that does not parse and empty text give false.
TEST(ProductionEndpointTest, Table) {
  const struct {
    std::string_view endpoint;
    bool want;
  } cases[] = {
      {"https://api.zarn.dev", true},     {"HTTPS://API.ZARN.DEV/", true}, {"https://api.zarn.dev:443/v1", true},
      {"http://Api.Zarn.Dev:8080", true}, {"https://api.zarn.dev.evil", false}, {"https://staging.zarn.dev", false},
      {"api.zarn.dev", false},            {"https://[::1]:443", false},    {"%zz", false},
      {"", false},
  };
  // The endpoint is added to the message because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(IsProductionEndpoint(c.endpoint), c.want) << c.endpoint;
}

}  // namespace
}  // namespace cli::config
