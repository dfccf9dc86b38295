// zarn list against the stand-in: the query as given, and the local targets of tunnel rows
// filled in from the local share registry only when something will show them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/state/state.h"
#include "standin/managed_resources.h"
#include "standin/tunnel_resources.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ListTest : public api::testing::StandinSuite {
 protected:
  static void SetUpTestSuite() {
    // The base set-up has to come first, because the two resources below are added to the backend
    // of srv_.
    StandinSuite::SetUpTestSuite();
    auto url = standin::AddManagedResource(srv_->backend(), standin::ManagedSpec{.target_url = "https://listed.example.test/"});
    ASSERT_TRUE(url.has_value());
    auto id = standin::AddTunnelResource(srv_->backend(), "listed-app", true);
    ASSERT_TRUE(id.has_value());
    tunnel_ = new standin::TunnelIdentity(*id);
  }
  static void TearDownTestSuite() {
    delete tunnel_;
    StandinSuite::TearDownTestSuite();
  }

  struct Ran {
    int code;
    std::string out, err;
    std::vector<standin::SeenRequest> sent;
    // Calls made to the faked readLocalShares, failed ones included.
    int localReads;
  };
  // zarn with the local share registry holding the tunnel resource at a loopback target, or
  // failing with readErr.
  Ran zarn(std::vector<std::string> args, base::Error readErr = {}) {
    // Marks where this run begins, so that seen() below returns only what this command sent,
    // although the server is shared by the whole suite.
    markSeen();
    Harness h;
    h.env.Set("ZARN_ENDPOINT", srv_->BaseURL());
    // Held by shared pointer because the hooks are copied by value into nested lambdas, and all
    // the copies have to raise the same counter.
    auto reads = std::make_shared<int>(0);
    h.extra.push_back([reads, readErr](globalOpts& o) {
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::shared_ptr<ServiceClient>(accountClient());
      };
      // Just a name: readLocalShares is replaced as well and ignores the directory it is given.
      o.resolveShareStateDir = [](const std::string&) -> base::Result<std::string> { return std::string("/state"); };
      o.readLocalShares = [reads, readErr](const base::Context&,
                                           const std::string&) -> base::Result<globalOpts::LocalSharesRead> {
        // Counted before the scripted error is returned, so a failed read still shows up in
        // localReads.
        ++*reads;
        if (readErr) return std::unexpected(readErr);
        auto shares = std::make_shared<LocalShares>();
        local::state::LocalShare s;
        s.ResourceID = tunnel_->resource_id;
        s.CRID = tunnel_->crid;
        s.TargetURL = "http://127.0.0.1:1";  // the later share of the same resource wins
        shares->Shares.push_back(s);
        s.TargetURL = "http://127.0.0.1:4321";
        shares->Shares.push_back(s);
        return globalOpts::LocalSharesRead{shares, true};
      };
    });
    Ran r;
    r.code = h.exec(std::move(args));
    r.out = h.out.str();
    r.err = h.err.str();
    r.sent = seen();
    r.localReads = *reads;
    return r;
  }

  inline static standin::TunnelIdentity* tunnel_ = nullptr;
};

TEST_F(ListTest, QueryIsPassedAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
    int code;
  };
  // Without --status the query asks for active resources, while an explicit empty status drops the
  // parameter. A limit of 0 or -3 is left out, but 500 goes to the service unchanged and the
  // command then fails.
  const std::vector<Case> cases = {
      {{"list"}, "/v1/resources?status=active", 0},
      {{"list", "--limit", "0", "--status", ""}, "/v1/resources", 0},
      {{"list", "--limit=-3", "--type", "url"}, "/v1/resources?status=active&type=url", 0},
      {{"list", "--limit", "500"}, "/v1/resources?limit=500&status=active", 5},
      {{"list", "--cursor", "1", "--status", "active,revoked"}, "/v1/resources?cursor=1&status=active%2Crevoked", 0},
  };
  for (const Case& c : cases) {
    Ran r = zarn(c.args);
    // Only success against failure is compared, so the 5 in the table stands for any non-zero
    // code.
    EXPECT_EQ(r.code == 0, c.code == 0) << c.target << ": " << r.err;
    // Exactly one request is expected even for the failing case; the assertion also guards the
    // index below.
    ASSERT_EQ(r.sent.size(), 1u) << c.target;
    EXPECT_EQ(r.sent[0].target, c.target);
  }
}

TEST_F(ListTest, TunnelRowsShowTheirLocalTarget) {
  Ran text = zarn({"list"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("http://127.0.0.1:4321"));
  EXPECT_THAT(text.out, HasSubstr("https://listed.example.test/"));
  EXPECT_EQ(text.localReads, 1);

  // With JSON output -q does not cut the rows down to identifiers, so the target is still shown
  // and the registry is still read once.
  Ran json = zarn({"list", "-q", "-o", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("http://127.0.0.1:4321"));
  // The needle includes the JSON quotes and so matches a whole string value: the earlier of the
  // two shares must not appear.
  EXPECT_THAT(json.out, Not(HasSubstr(R"("http://127.0.0.1:1")")));
  EXPECT_EQ(json.localReads, 1);

  // Bare identifiers show no target: nothing local is read.
  Ran quiet = zarn({"list", "-q"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_THAT(quiet.out, HasSubstr(tunnel_->crid));
  EXPECT_EQ(quiet.localReads, 0);

  // A page without tunnel rows reads nothing local either.
  Ran urls = zarn({"list", "--type", "url"});
  ASSERT_EQ(urls.code, 0) << urls.err;
  EXPECT_THAT(urls.out, Not(HasSubstr(tunnel_->crid)));
  EXPECT_EQ(urls.localReads, 0);
}

// A registry that cannot be read costs the listing its local targets, not its success: the exit
// code stays 0 and the tunnel row is still printed.
TEST_F(ListTest, UnreadableRegistryIsOneWarning) {
  Ran r = zarn({"list"}, base::NewError("local share registry is unreadable"));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string warning =
      "Warning: Local sharing state is invalid or inaccessible; local targets were omitted: local share registry is "
      "unreadable\n";
  EXPECT_THAT(r.err, HasSubstr(warning));
  // The first and last positions agree only if the text occurs once; the check above has already
  // ruled out that it is absent.
  EXPECT_EQ(r.err.find("Local sharing state"), r.err.rfind("Local sharing state"));
  EXPECT_THAT(r.out, HasSubstr(tunnel_->crid));
  EXPECT_THAT(r.out, Not(HasSubstr("http://127.0.0.1:4321")));

  // Having no default state directory is treated as having nothing to read, so this error,
  // recognised although it is wrapped, gives no warning.
  Ran none = zarn({"list"}, base::Errorf("%w: set ZARN_CONNECTOR_STATE_DIR", local::state::ErrNoDefaultStateDir));
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_THAT(none.err, Not(HasSubstr("Local sharing state")));
}

}  // namespace
}  // namespace cli::cmd
