// Paid access for one CRID (zarn payments setup) and its loopback return page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/api/consumer_management.h"
#include "apps/cli/api/resources.h"
#include "apps/cli/cmd/options.h"
#include "base/cli/command.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/url.h"

namespace cli::cmd {

std::unique_ptr<base::cli::Command> paidAccessSetupCmd(globalOpts& opts);

// The price in cents; plain errors, which the command makes usage errors of.
base::Result<int64_t> validatePaidAccessSetup(std::string_view price, std::string_view interval, int64_t version,
                                              int64_t accessSeconds);
// "5" 500, "5.5" 550, "0.50" 50; at most six whole digits and two decimals, at least 50 cents.
base::Result<int64_t> paidAccessCents(std::string_view price);
// Whether the resource already has the policy this setup writes at version + 1.
base::Result<bool> isPaidAccessRetry(const api::ResourceSummary& resource, int64_t version);
base::Result<std::string> paidAccessCheckoutName(const base::Context& ctx, ServiceClient& client,
                                                 const api::ResourceSummary& resource, bool nameGiven,
                                                 std::string_view name);
// A repeat must find the same offer; anything else is the different-offer usage error.
base::Error checkPaidAccessRetry(const base::Context& ctx, const api::deviceStripePayments& payments,
                                 const sdk::zarn::CRIDPaymentPolicy& current, std::string_view name, int64_t cents,
                                 std::string_view interval, int64_t accessSeconds, int64_t newVersion);
base::Error ensurePublisherStripe(const base::Context& ctx, globalOpts& opts, const api::deviceStripePayments& payments);
// The browser consent returning to GET /stripe/return on a loopback port; at most 10 minutes.
base::Error connectStripeOnDevice(const base::Context& ctx, const api::deviceStripePayments& payments,
                                  const std::function<base::Error(const base::Context&, const std::string&)>& browser);
// Whether a return request carries exactly the listener's Host, one matching state and at most
// one code of at most 1,024 bytes (stored in code).
bool stripeReturnValid(std::string_view host, const base::http::Values& query, std::string_view wantHost,
                       std::string_view wantState, std::string* code);
// The return route's answer to a request before the once-only flag is taken: 405 for a method
// other than GET, 400 for a return that stripeReturnValid refuses, 0 for a valid one (its code in
// code).
int stripeReturnCheck(std::string_view method, std::string_view host, const base::http::Values& query,
                      std::string_view wantHost, std::string_view wantState, std::string* code);
// The link page of the CRID on the deployment's link site for the production and staging
// endpoints; "" for any other endpoint or when the deployment names no link site.
std::string paidAccessLink(const globalOpts& opts, std::string_view crid);

}  // namespace cli::cmd
