// zarn payments connect, account and disconnect against the stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli/api/client.h"
#include "apps/cli/cmd/payments.h"
#include "apps/cli/cmd/standin_command_testing.h"
#include "base/strings.h"
#include "standin/faults.h"
#include "standin/server.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PaymentsTest : public StandinCommandSuite {
 protected:
  // The account the stand-in reports, changed by a merge patch for the next status read.
  void accountPatch(const std::string& patch) {
    standin::Fault f;
    f.method = "GET";
    f.path = "/v1/payments/account";
    // One patch serves one status read, so a test calls this again before each run that needs a
    // connected account.
    f.count = 1;
    f.data_patch = patch;
    srv_->Faults().Add(std::move(f));
  }
  // Looks for any DELETE among the requests of one run, whatever its path.
  static bool deleted(const Ran& r) {
    for (const auto& s : r.sent) {
      if (s.method == "DELETE") return true;
    }
    return false;
  }
};

// Besides exit code 2, each case must have sent nothing, which proves that the arguments are
// checked before the service is contacted.
TEST_F(PaymentsTest, ActionWordsAndYesAreCheckedFirst) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"payments", "Connect"}, "choose payments connect, payments account or payments disconnect"},
      {{"payments", "refund"}, "choose payments connect, payments account or payments disconnect"},
      {{"payments", "connect", "--yes"}, "--yes applies only to payments disconnect"},
      {{"payments", "account", "--yes"}, "--yes applies only to payments disconnect"},
      {{"payments", "account", "connect"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& [args, msg] : cases) {
    Ran r = zarn(args);
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_THAT(r.err, HasSubstr(msg)) << args[1];
    EXPECT_TRUE(r.sent.empty()) << args[1];
  }
}

TEST_F(PaymentsTest, ConnectAccountAndDisconnect) {
  Ran connect = zarn({"payments", "connect"});
  ASSERT_EQ(connect.code, 0) << connect.err;
  EXPECT_THAT(connect.out, HasSubstr("https://"));

  // Nothing connected: no prompt, no DELETE.
  Ran nothing = zarn({"payments", "disconnect", "-o", "json"});
  ASSERT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_THAT(nothing.out, HasSubstr("nothing_connected"));
  EXPECT_FALSE(deleted(nothing));

  // A connected account in a script needs --yes; on a terminal "n" keeps it.
  accountPatch(R"({"account_id":"acct_1","renewing_subscriptions":2})");
  Ran script = zarn({"payments", "disconnect"});
  EXPECT_EQ(script.code, 2) << script.err;
  EXPECT_FALSE(deleted(script));
  // The script run above used up its patch while reading the status, so the same account is set up
  // again for the terminal run.
  accountPatch(R"({"account_id":"acct_1","renewing_subscriptions":2})");
  Ran no = zarn({"payments", "disconnect"}, {.input = "n\n", .terminals = true});
  // Saying no is a normal end, not a failure, so the code is 0 although nothing was disconnected.
  EXPECT_EQ(no.code, 0) << no.err;
  EXPECT_THAT(no.err, HasSubstr("Disconnect Stripe account acct_1? 2 subscriptions will stop renewing; buyers keep "
                                "access until their paid period ends. [y/N] "));
  EXPECT_THAT(no.err, HasSubstr("Canceled \u2014 Stripe is still connected."));
  EXPECT_FALSE(deleted(no));
  // A count of 1 takes the branch with the singular wording, where the run before used 2 and the
  // plural.
  accountPatch(R"({"account_id":"acct_1","renewing_subscriptions":1})");
  Ran yes = zarn({"payments", "disconnect", "-o", "json"}, {.input = "y\n", .terminals = true});
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_THAT(yes.err, HasSubstr("1 subscription will stop renewing"));
  EXPECT_THAT(yes.out, HasSubstr(R"("disconnected")"));
  EXPECT_TRUE(deleted(yes));

  // Revoked or already disconnecting: no prompt.
  accountPatch(R"({"account_id":"acct_1","revoked":true})");
  Ran revoked = zarn({"payments", "disconnect", "-o", "json"});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_THAT(revoked.out, HasSubstr("released_revoked"));
  accountPatch(R"({"account_id":"acct_1","disconnecting":true,"status_unavailable":true})");
  // With no terminal and no --yes, a prompt would have ended in code 2 as in the script run, so 0
  // shows that none was needed.
  EXPECT_EQ(zarn({"payments", "disconnect"}).code, 0);

  // --yes reads no status.
  Ran unread = zarn({"payments", "disconnect", "--yes", "-o", "json"});
  EXPECT_EQ(unread.code, 0) << unread.err;
  EXPECT_THAT(unread.out, HasSubstr("unread"));
  // Exactly one request, the DELETE, shows that the status was skipped and not merely ignored.
  ASSERT_EQ(unread.sent.size(), 1u);
  EXPECT_EQ(unread.sent[0].method, "DELETE");
}

TEST_F(PaymentsTest, AccountFeeAndUnreadableStatus) {
  // 4 differs from the 3 percent built into the CLI, and the account is otherwise live, so the fee
  // check stops the output.
  accountPatch(R"({"account_id":"acct_1","ombrix_fee_percent":4})");
  Ran fee = zarn({"payments", "account"});
  EXPECT_NE(fee.code, 0);
  EXPECT_THAT(fee.err, HasSubstr("Ombrix's fee changed; upgrade the zarn CLI to see this account"));
  // The same fee on a revoked account passes, since the check covers live accounts only.
  accountPatch(R"({"account_id":"acct_1","ombrix_fee_percent":4,"revoked":true})");
  EXPECT_EQ(zarn({"payments", "account"}).code, 0);

  standin::Fault down;
  down.method = "GET";
  down.path = "/v1/payments/account";
  // More than one, so that a repeated read within the run meets the 503 as well.
  down.count = 10;
  down.status = 503;
  srv_->Faults().Add(std::move(down));
  Ran unavailable = zarn({"payments", "disconnect"});
  EXPECT_NE(unavailable.code, 0);
  EXPECT_THAT(unavailable.err, HasSubstr("To disconnect without reading the account status, re-run with --yes."));
  EXPECT_FALSE(deleted(unavailable));
  // The run need not have used all ten faults; this drops whatever is left.
  srv_->Faults().Clear();
}

}  // namespace
}  // namespace cli::cmd
