// The payments command: the publisher's payment-provider account and paid access for one CRID.
#pragma once

#include <memory>
#include <string_view>

#include "apps/cli/api/consumer_management.h"
#include "apps/cli/cmd/options.h"
#include "base/cli/command.h"
#include "base/context.h"
#include "base/error.h"

namespace cli::cmd {

std::unique_ptr<base::cli::Command> paymentsCmd(globalOpts& opts);

// Whether a failed status read may pass: a 5xx answer, or a network time-out that is no cancellation.
bool statusReadMayRecover(const base::Error& err);
base::Result<bool> confirmStripeDisconnect(globalOpts& opts, const api::PublisherStripeAccount& account);
// Disconnects the payment account, after reading its status and confirming unless yes.
base::Error disconnectStripe(const base::Context& ctx, globalOpts& opts, ServiceClient& client, bool yes);

}  // namespace cli::cmd
