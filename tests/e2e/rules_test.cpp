// `zarn rules` as a new user runs it: saved rules work on a device that never signed in, and a
// sync there sends nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/program_testing.h"

namespace {

using ::testing::HasSubstr;

class RulesTest : public e2e::ProgramTest<RulesTest> {
 public:
  static constexpr const char* kName = "zarn-e2e-rules";

 protected:
  static std::string activity() { return admin("/_standin/seen", ""); }
};

TEST_F(RulesTest, SavedRulesWorkOfflineOnANewDevice) {
  const std::string before = activity();

  testsupport::RunResult r = zarn({"rules", "create", "Reviewers", "--mode", "review", "--approvals-last", "7d", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With -q the command prints the bare id and a newline, so the output is trimmed before the id
  // is built into later expectations and JSON bodies.
  const std::string id(base::TrimSpace(r.out));
  ASSERT_EQ(id.size(), 36u) << r.out;

  r = zarn({"rules", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Default access rules\n"));
  EXPECT_THAT(r.out, HasSubstr(id + "  \"Reviewers\"  People you approve · approvals last 7 days\n"));
  EXPECT_THAT(r.out, HasSubstr("Version: 1\nSync: local\n"));

  r = zarn({"rules", "list", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "once\nbuiltin.invite_only\nbuiltin.review\n" + id + "\n");

  r = zarn({"rules", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  base::Result<base::json::Value> doc = base::json::Parse(std::string_view(r.out));
  ASSERT_TRUE(doc.has_value()) << r.out;
  ASSERT_NE(doc->Find("local_version"), nullptr);
  const std::string version(doc->Find("local_version")->Text());
  // The JSON items hold just the created rule, while the -q list above also names three built-in
  // choices.
  EXPECT_EQ(doc->Find("items")->size(), 1u);

  // Both saves carry the version read above. The first is accepted and moves the stored rules on,
  // so the second, sent with the same number, is stale and must exit with 7. The sync below then
  // has to show "Approved people", which proves that the refused save changed nothing.
  r = zarn({"rules", "save", "--file", "-", "--version", version, "-q"},
           {}, base::Sprintf(R"({"id":"%s","name":"Approved people","mode":"review"})", id));
  ASSERT_EQ(r.status, 0) << r.err;
  r = zarn({"rules", "save", "--file", "-", "--version", version},
           {}, base::Sprintf(R"({"id":"%s","name":"Stale","mode":"review"})", id));
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "Error: Access rules changed. Reload the list before retrying.\n");

  r = zarn({"rules", "sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Warning: Access rules are saved on this device only. Run zarn account setup to sync them with an "
            "account.\n");
  EXPECT_THAT(r.out, HasSubstr("\"Approved people\""));

  r = zarn({"rules", "delete", "Approved people"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("None yet. Create one with zarn rules create."));

  r = zarn({"rules", "capabilities", "--output", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"schema_version\": 1"));

  EXPECT_EQ(activity(), before) << "a rules command reached the service";
}

}  // namespace
