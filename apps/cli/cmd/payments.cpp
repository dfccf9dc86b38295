// zarn payments: the publisher's payment-provider account, its consent address, its state and its
// disconnection; `payments setup` (paid_access.cpp) prices one CRID.
#include "apps/cli/cmd/payments.h"

#include <istream>

#include "apps/cli/api/consumer_management.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/paid_access.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/strings.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// Wraps the text as a usage error, which ends the command with exit code 2.
base::Error usage(std::string text) { return exitcode::UsageError(base::NewError(std::move(text))); }

// The fee the help texts quote. They spell out 3% by hand, so a change here has to be made in
// kPaymentsLong and in the summary in paymentsCmd too.
constexpr int64_t kOmbrixFeePercent = 3;

// The paragraph on disconnecting describes the branches of disconnectStripe: when it asks, when it
// doesn't, and what --yes leaves unread. The two have to change together.
constexpr std::string_view kPaymentsLong =
    "Connect Stripe to receive CRID payments; Ombrix collects 3%. Use zarn payments setup to set a price on a CRID. "
    "For dashboard setup, first run zarn account setup to link this device. Open the consent URL yourself, then "
    "finish setup in Ombrix billing while signed in to that publisher account. Run zarn payments account after "
    "completion to see whether Stripe lets the account take payments.\n\nzarn payments disconnect stops every "
    "subscription from renewing, then removes Ombrix from the Stripe account. Buyers keep access until their paid "
    "period ends and are not charged again or refunded. New purchases stop until you connect the same or another "
    "account. Interactive runs confirm first; scripts and pipelines must pass --yes. Finishing a disconnect that "
    "already started, or releasing an account whose Ombrix access was removed in Stripe, asks nothing more. With "
    "--yes no status is read, so \"disconnected\": true then means that nothing is connected any more, whether or "
    "not something was.";

base::Error runPayments(globalOpts& opts, Command& cmd, const Args& args, bool yes) {
  const std::string& action = args[0];
  // The word and the flag are checked before a client exists, so a mistyped call sends no request.
  // setup is not in this list because paymentsCmd adds it as a subcommand.
  if (action != "connect" && action != "account" && action != "disconnect") {
    return usage("choose payments connect, payments account or payments disconnect");
  }
  // The three actions share one command and so one flag set; the parser accepts --yes for each of
  // them, and it has to be refused here.
  if (yes && action != "disconnect") return usage("--yes applies only to payments disconnect");
  const base::Context ctx = cmd.Context();
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  output::Printer p = opts.printer();
  if (action == "connect") {
    base::Result<std::shared_ptr<api::publisherStripePayments>> payments = publisherPayments(**client);
    if (!payments) return payments.error();
    base::Result<std::string> address = (*payments)->ConnectPublisherStripe(ctx);
    if (!address) return address.error();
    return p.PublisherPayments(*address);
  }
  if (action == "account") {
    base::Result<api::PublisherStripeAccount> account = (*client)->PublisherStripeStatus(ctx);
    if (!account) return account.error();
    // A fee other than 3 blocks the output only for an account that is connected, not revoked, not
    // disconnecting and whose status was readable. A live account at 4 percent gives the error,
    // while a revoked one at 4 percent is still printed.
    if (!account->AccountID.empty() && !account->Revoked && !account->Disconnecting && !account->StatusUnavailable &&
        account->OmbrixFeePercent != kOmbrixFeePercent) {
      return base::NewError("Ombrix's fee changed; upgrade the zarn CLI to see this account");
    }
    return p.PublisherStripeAccount(*account);
  }
  return disconnectStripe(ctx, opts, **client, yes);
}

}  // namespace

bool statusReadMayRecover(const base::Error& err) {
  if (!err) return false;
  // An answer from the service decides by its status code alone: 503 gives true, 404 gives false.
  // The time-out test below is reached only when the error holds no such answer.
  if (const auto* svc = base::As<api::Error>(err); svc != nullptr) return svc->StatusCode >= 500;
  return base::net::IsTimeout(err) && !base::Is(err, base::ErrCanceled);
}

// Words the question from the account status the caller has just read. A value of false means the
// user declined; without a terminal to ask on, the result is an error and the command ends with
// code 2.
base::Result<bool> confirmStripeDisconnect(globalOpts& opts, const api::PublisherStripeAccount& account) {
  std::string consequence;
  // This comes before the counts, so that a zero from an unreadable status is not presented as "No
  // subscriptions are renewing".
  if (account.StatusUnavailable) {
    consequence = "Every renewing subscription will stop renewing";
  } else if (account.RenewingSubscriptions == 0) {
    consequence = "No subscriptions are renewing";
  } else if (account.RenewingSubscriptions == 1) {
    consequence = "1 subscription will stop renewing";
  } else {
    consequence = base::Sprintf("%d subscriptions will stop renewing", account.RenewingSubscriptions);
  }
  return confirmOnTerminal(
      opts, "disconnect",
      base::Sprintf("Disconnect Stripe account %s? %s; buyers keep access until their paid period ends. [y/N] ",
                    account.AccountID, consequence));
}

base::Error disconnectStripe(const base::Context& ctx, globalOpts& opts, ServiceClient& client, bool yes) {
  output::Printer p = opts.printer();
  // Stays kUnread when --yes skips the status read, so the final output does not claim to know
  // what was connected before.
  api::StripeDisconnectOutcome outcome = api::StripeDisconnectOutcome::kUnread;
  if (!yes) {
    base::Result<api::PublisherStripeAccount> account = client.PublisherStripeStatus(ctx);
    if (!account) {
      // The hint to skip the read is given only for failures that may be temporary. The error is
      // returned in either case, so a failed read never leads to a disconnect.
      if (statusReadMayRecover(account.error())) {
        p.Notef(
            "To disconnect without reading the account status, re-run with --yes. That skips the confirmation: every "
            "Ombrix subscription on the account stops renewing.");
      }
      return account.error();
    }
    // With no account there is nothing to remove: the command succeeds without a disconnect
    // request.
    if (account->AccountID.empty()) return p.PublisherStripeDisconnected(api::StripeDisconnectOutcome::kNothingConnected);
    // A revoked account or a disconnect already under way skips the question but still goes on to
    // the request below, which finishes the release.
    if (!account->Disconnecting && !account->Revoked) {
      base::Result<bool> confirmed = confirmStripeDisconnect(opts, *account);
      if (!confirmed) return confirmed.error();
      if (!*confirmed) {
        // Declining counts as success, so the command exits with 0 after this note.
        p.Notef("Canceled \u2014 Stripe is still connected.");
        return {};
      }
    }
    // Chosen from the status read before the request, and printed only once the request has
    // succeeded. Revoked wins when both flags are set.
    outcome = account->Revoked ? api::StripeDisconnectOutcome::kReleasedRevoked
                               : api::StripeDisconnectOutcome::kDisconnected;
  }
  if (base::Error err = client.DisconnectPublisherStripe(ctx)) return err;
  return p.PublisherStripeDisconnected(outcome);
}

std::unique_ptr<Command> paymentsCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("payments <setup|connect|account|disconnect>",
                                       "Connect Stripe to receive CRID payments; Ombrix collects 3%");
  cmd->long_help = std::string(kPaymentsLong);
  cmd->example = "  zarn payments account\n  zarn payments disconnect --yes";
  cmd->args = exactArgs(1);
  // The flag set keeps a raw pointer to this value and the run function a shared one, so it lives
  // on after this function returns.
  auto yes = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(yes.get(), "yes", false, "disconnect without confirmation");
  // opts is captured by reference and has to outlive the command.
  cmd->run = [&opts, yes](Command& c, const Args& args) { return runPayments(opts, c, args, *yes); };
  cmd->AddCommand(paidAccessSetupCmd(opts));
  return cmd;
}

}  // namespace cli::cmd
