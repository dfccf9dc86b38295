// zarn payments setup: paid access for one CRID in one command. The price and terms are checked
// locally, the payment account is connected on this device when none is (the browser consent
// returns to a one-shot page on a loopback port), a price is made or, on a repeat, matched, and
// the resource's policy becomes a contract policy at the next version.
#include <atomic>
#include <charconv>

#include "apps/cli/api/consumer_management.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/paid_access.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/config/config.h"
#include "apps/cli/cridux/cridux.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "base/sync.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// Sets up paid access by checking the flags locally, reading the resource and then either creating
// a price or confirming the one already there, before writing a contract policy at version + 1.
// Control runs through runSetup; isPaidAccessRetry picks the branch. When no payment account is
// connected, connectStripeOnDevice serves a one-shot loopback page and blocks until its handler
// reports through a channel. That handler and the waiting command share one returnRoute, whose
// address and state must be filled in before the server starts.
base::Error usage(std::string text) { return exitcode::UsageError(base::NewError(std::move(text))); }

// Setup writes version + 1, so the largest accepted input still gives 2^53 - 1, which a double
// holds exactly.
constexpr int64_t kMaxPolicyVersion = 9007199254740990;  // 2^53 - 2
constexpr int64_t kMaxAccessSeconds = 315360000;          // ten years of 365 days
constexpr size_t kMaxReturnCode = 1024;
constexpr std::string_view kInvalidReturn = "This Stripe return is invalid or already used.";
constexpr std::string_view kCanceled = "setup was canceled in Stripe. Run the command again when ready";

// Flag parsing writes into these fields through pointers. An empty interval means a one-time
// payment, and zero accessSeconds means no time limit.
struct setupFlags {
  std::string name, price, interval;
  int64_t version = 0, accessSeconds = 0;
  bool yes = false;
};

// The version is the one the existing offer has, so following the advice replaces that offer. For
// example, a run with --version 3 that finds another offer at 4 suggests --version 4, and that run
// then writes version 5.
std::string differentOffer(int64_t version) {
  return base::Sprintf("this CRID has a different paid offer at version %d. Review it before replacing it with --version %d",
                       version, version);
}

// The order matters: local checks come first, then reads, then the price, and the policy last, so
// a failure at an earlier step leaves the policy as it was.
base::Error runSetup(globalOpts& opts, Command& cmd, const Args& args, const setupFlags& f) {
  base::Result<int64_t> cents = validatePaidAccessSetup(f.price, f.interval, f.version, f.accessSeconds);
  if (!cents) return exitcode::UsageError(cents.error());
  base::Result<cridux::Assessment> a = cridux::Assess(args[0]);
  if (!a) return a.error();
  output::Printer p = opts.printer();
  if (base::Error err = applyCRIDGuards(p, *a, config::IsProductionEndpoint(opts.resolvedEndpoint), f.yes)) return err;
  const base::Context ctx = cmd.Context();
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  base::Result<api::ResourceSummary> resource = (*client)->Resource(ctx, args[0]);
  if (!resource) return resource.error();
  base::Result<bool> repeat = isPaidAccessRetry(*resource, f.version);
  if (!repeat) return repeat.error();
  // Changed tells an omitted --name from an empty one. Only the omitted flag falls back to the
  // public name; an empty one goes on to the name check.
  base::Result<std::string> name = paidAccessCheckoutName(ctx, **client, *resource, cmd.Flags().Changed("name"), f.name);
  if (!name) return name.error();
  std::shared_ptr<api::ConsumerManagementClient> management = (*client)->ConsumerManagement();
  // This pointer does not own the client; management has to stay in scope for as long as payments
  // is used. The cast also gives null when management is null, so one check covers both cases.
  const auto* payments = dynamic_cast<const api::deviceStripePayments*>(management.get());
  if (payments == nullptr) return base::NewError("publisher payments are unavailable in this client");

  sdk::zarn::CRIDPaymentPolicy payment;
  if (*repeat) {
    // Both dereferences rely on isPaidAccessRetry, which returns true only when the policy and its
    // payment are present.
    payment = *resource->ConsumerAccess->Payment;
    if (base::Error err = checkPaidAccessRetry(ctx, *payments, payment, *name, *cents, f.interval, f.accessSeconds,
                                               f.version + 1)) {
      return err;
    }
  } else {
    // The account has to be connected before a price can be created on it. The repeat branch skips
    // both steps and reuses the stored payment.
    if (base::Error err = ensurePublisherStripe(ctx, opts, *payments)) return err;
    base::Result<sdk::zarn::CRIDPaymentPolicy> made =
        payments->CreatePublisherStripePrice(ctx, *name, *cents, f.interval);
    if (!made) return made.error();
    payment = *made;
    // The access duration is not part of the price request, so it is added to the payment here.
    payment.AccessSeconds = f.accessSeconds;
  }
  sdk::zarn::ConsumerAccessPolicy policy;
  policy.Mode = "contract";
  policy.Version = f.version + 1;
  policy.ContractID = "paid-access";
  policy.Payment = payment;
  // Passes the version the user reviewed along with a policy numbered one higher. A repeat makes
  // the same call with the payment it has just confirmed.
  if (base::Error err = management->UpdateConsumerAccess(ctx, args[0], f.version, policy)) return err;
  return p.PaidAccessReady(resource->CRID, paidAccessLink(opts, resource->CRID), f.version + 1);
}

// The return page of the consent flow: one route, one accepted request.
struct returnRoute {
  std::string host;   // the listener's address, the only Host accepted
  std::string state;  // the state the service issued
  // Not owned; the object passed to connectStripeOnDevice must outlive any request being handled.
  const api::deviceStripePayments* payments = nullptr;
  // Atomic because two requests can arrive at the same time and only one may go on to complete the
  // setup.
  std::atomic<bool> used{false};
  // Room for one result lets the handler deliver without waiting for the command to be receiving.
  base::Chan<base::Error> result{1};
};

class returnHandler final : public base::http::Handler {
 public:
  explicit returnHandler(std::shared_ptr<returnRoute> route) : route_(std::move(route)) {}

  // Refuses in order: wrong path, wrong method, invalid return, already used. Only a request that
  // passes all four reaches the payment service, and only that one sends a result to the waiting
  // command.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    base::http::Header& h = w.Header();
    // Set before the path check so that refusals carry these headers too.
    h.Set("Cache-Control", "no-store");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    if (r.URL.Path != "/stripe/return") return base::http::NotFound(w, r);
    std::string code;
    const int status = stripeReturnCheck(r.Method, r.Host, r.URL.Query(), route_->host, route_->state, &code);
    if (status == 405) {
      h.Set("Allow", "GET");
      w.WriteHeader(405);
      return;
    }
    // The short circuit matters: claim runs only for a valid return, so a request with a wrong
    // state gets 400 without using up the single acceptance.
    if (status != 0 || !claim()) {
      w.WriteHeader(400);
      (void)w.Write(std::string(kInvalidReturn) + "\n");
      return;
    }
    // A valid state with no code, or an empty one, counts as a cancellation. It ends the wait with
    // an error and makes no service call.
    base::Error err = code.empty() ? base::NewError(std::string(kCanceled))
                                   : route_->payments->CompletePublisherStripe(r.Context, route_->state, code);
    // The page shows only a general message; the error itself goes through the channel to the
    // terminal.
    if (err) {
      w.WriteHeader(400);
      (void)w.Write("Stripe setup did not finish. Return to Zarn for details.\n");
    } else {
      w.WriteHeader(200);
      (void)w.Write("Stripe is connected. Return to Zarn to finish setting your price.\n");
    }
    (void)route_->result.TrySend(err);
  }

 private:
  // The exchange succeeds for the first caller and fails for later ones. The flag is never reset,
  // so even a failed completion needs a new run of the command.
  bool claim() {
    bool expected = false;
    return route_->used.compare_exchange_strong(expected, true);
  }
  std::shared_ptr<returnRoute> route_;
};

}  // namespace

bool stripeReturnValid(std::string_view host, const base::http::Values& query, std::string_view wantHost,
                       std::string_view wantState, std::string* code) {
  if (host != wantHost) return false;
  const std::vector<std::string>* states = query.Find("state");
  // A repeated state is refused rather than picking one of the values; the same goes for a
  // repeated code below.
  if (states == nullptr || states->size() != 1) return false;
  const std::vector<std::string>* codes = query.Find("code");
  if (codes != nullptr && codes->size() > 1) return false;
  const std::string& state = (*states)[0];
  // The constant-time comparison avoids showing through timing how much of the state matched; the
  // lengths are compared first.
  if (state.size() != wantState.size() || !base::ConstantTimeEqual(base::BytesOf(state), base::BytesOf(wantState))) {
    return false;
  }
  const std::string got = codes != nullptr ? (*codes)[0] : std::string();
  if (got.size() > kMaxReturnCode) return false;
  // Written only once every check has passed, so a refused return leaves the caller's string
  // untouched.
  if (code != nullptr) *code = got;
  return true;
}

int stripeReturnCheck(std::string_view method, std::string_view host, const base::http::Values& query,
                      std::string_view wantHost, std::string_view wantState, std::string* code) {
  // The method is tested first, so a POST gets 405 whatever its host or query.
  if (method != "GET") return 405;
  return stripeReturnValid(host, query, wantHost, wantState, code) ? 0 : 400;
}

// Works on digits rather than floating point, so no rounding occurs. "5.5" splits into "5" and
// "5", is padded to "550" and parses as 550 cents.
base::Result<int64_t> paidAccessCents(std::string_view price) {
  const base::Error bad = base::NewError("set --price in US dollars from 0.50 to 999999.99, with up to two decimal places");
  const size_t dot = price.find('.');
  std::string_view whole = price.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : price.substr(dot + 1);
  // The limits bound the joined text to eight digits, which cannot overflow int64_t, so the parse
  // below needs no range check. They also keep 2 - fraction.size() from wrapping around. ".50" is
  // refused for its empty whole part.
  if (whole.empty() || whole.size() > 6 || fraction.size() > 2) return std::unexpected(bad);
  // Refuses a trailing dot, as in "5.", which would otherwise read as 500 cents.
  if (dot != std::string_view::npos && fraction.empty()) return std::unexpected(bad);
  std::string digits = std::string(whole) + std::string(fraction) + std::string(2 - fraction.size(), '0');
  // Also catches signs, spaces and a second dot, since "1.2." leaves "2." as the fraction.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(bad);
  }
  int64_t cents = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), cents);
  // "0.49" becomes "049" and so 49, just under the minimum.
  if (cents < 50) return std::unexpected(bad);
  return cents;
}

base::Result<int64_t> validatePaidAccessSetup(std::string_view price, std::string_view interval, int64_t version,
                                              int64_t accessSeconds) {
  // This range also keeps the later version + 1 from overflowing.
  if (version < 0 || version > kMaxPolicyVersion) return std::unexpected(base::NewError("invalid policy version"));
  if (!interval.empty() && interval != "month" && interval != "year") {
    return std::unexpected(base::NewError("use month or year for subscriptions"));
  }
  // A duration goes only with a one-time payment, so a nonzero one together with month or year is
  // refused.
  if (accessSeconds < 0 || accessSeconds > kMaxAccessSeconds || (accessSeconds != 0 && !interval.empty())) {
    return std::unexpected(
        base::NewError("set an access duration between 0 and 315360000 seconds only for a one-time payment"));
  }
  return paidAccessCents(price);
}

// Gives true for a repeat, false for a fresh setup and an error for a stale version. With
// --version 3, a paid-access policy at 4 is a repeat, a current version of 3 is fresh, and
// anything else asks the user to review.
base::Result<bool> isPaidAccessRetry(const api::ResourceSummary& resource, int64_t version) {
  if (resource.CRID.size() != 60) return std::unexpected(base::NewError("the service did not return the full CRID"));
  const std::optional<sdk::zarn::ConsumerAccessPolicy>& policy = resource.ConsumerAccess;
  // Without a policy, the resource's own version field is the one to match.
  const int64_t current = policy ? policy->Version : resource.ConsumerAccessVersion;
  // Must come before the mismatch check, since a repeat's version is one behind the current one
  // and would be refused there.
  if (policy && policy->Version == version + 1 && policy->Mode == "contract" && policy->ContractID == "paid-access" &&
      policy->Payment) {
    return true;
  }
  if (version != current) {
    return std::unexpected(usage(base::Sprintf(
        "the current policy version is %d. Review it and retry with --version %d to replace it", current, current)));
  }
  return false;
}

base::Result<std::string> paidAccessCheckoutName(const base::Context& ctx, ServiceClient& client,
                                                 const api::ResourceSummary& resource, bool nameGiven,
                                                 std::string_view name) {
  std::string chosen;
  if (nameGiven) {
    chosen = std::string(base::TrimSpace(name));
  } else {
    base::Result<api::Preview> preview = client.Preview(ctx, resource.CRID);
    if (!preview) return std::unexpected(preview.error());
    chosen = preview->Name;
  }
  // Applies to both sources, so a public name that does not qualify makes the user choose one with
  // --name.
  if (!validPublicName(chosen)) return std::unexpected(usage("set --name to the app name buyers should see at checkout"));
  return chosen;
}

base::Error checkPaidAccessRetry(const base::Context& ctx, const api::deviceStripePayments& payments,
                                 const sdk::zarn::CRIDPaymentPolicy& current, std::string_view name, int64_t cents,
                                 std::string_view interval, int64_t accessSeconds, int64_t newVersion) {
  // Compared first because it needs no service call.
  if (accessSeconds != current.AccessSeconds) return usage(differentOffer(newVersion));
  base::Result<sdk::zarn::CRIDPaymentPolicy> matched =
      payments.MatchPublisherStripePrice(ctx, name, cents, interval, current.PriceID);
  if (!matched) {
    const auto* svc = base::As<api::Error>(matched.error());
    // Only this code means the offer differs. Other failures, such as a lost connection, pass
    // through unchanged so they are not mistaken for a changed price.
    if (svc != nullptr && svc->Code == "payment_price_mismatch") return usage(differentOffer(newVersion));
    return matched.error();
  }
  // The match is made without the duration, so it is filled in before the whole payments are
  // compared; it was already found equal above.
  matched->AccessSeconds = accessSeconds;
  if (*matched != current) return usage(differentOffer(newVersion));
  return {};
}

base::Error ensurePublisherStripe(const base::Context& ctx, globalOpts& opts,
                                  const api::deviceStripePayments& payments) {
  base::Result<std::string> account = payments.PublisherStripeAccount(ctx);
  if (!account) return account.error();
  // An empty account name means none is connected; anything else skips the browser step.
  if (!account->empty()) return {};
  opts.printer().Notef("Complete Stripe setup in your browser.");
  return connectStripeOnDevice(ctx, payments, opts.openBrowser);
}

base::Error connectStripeOnDevice(const base::Context& parent, const api::deviceStripePayments& payments,
                                  const std::function<base::Error(const base::Context&, const std::string&)>& browser) {
  // One deadline covers the consent request, opening the browser and the wait for the return.
  auto [ctx, cancel] = base::WithTimeout(parent, base::kMinute * 10);
  // Runs cancel on every return path, so the timeout's resources are released early.
  struct release {
    std::function<void()> f;
    ~release() { f(); }
  } released{cancel};
  // Port 0 lets the system pick a free port, and the loopback address keeps the page off the
  // network.
  base::Result<std::shared_ptr<base::net::Listener>> listener = base::net::Listen("tcp4", "127.0.0.1:0");
  if (!listener) return listener.error();
  auto route = std::make_shared<returnRoute>();
  route->host = (*listener)->Addr().String();
  route->payments = &payments;
  int64_t port = 0;
  const std::string portText = route->host.substr(route->host.rfind(':') + 1);
  std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The listener comes first because this request must name the port.
  base::Result<sdk::zarn::PublisherStripeDeviceConsent> consent = payments.ConnectPublisherStripeForDevice(ctx, port);
  if (!consent) {
    (void)(*listener)->Close();
    return consent.error();
  }
  // Set before the server exists, so no request is checked against an empty state.
  route->state = consent->State;

  auto server = std::make_shared<base::http::Server>(std::make_shared<returnHandler>(route));
  server->ReadTimeout = base::kSecond * 10;
  server->ReadHeaderTimeout = base::kSecond * 5;
  server->WriteTimeout = base::kSecond * 30;
  server->MaxHeaderBytes = 16384;
  // Serving begins before the browser opens, so a quick return finds the page ready, and it stays
  // in scope through the wait below.
  base::http::ServeScope serving(server, *listener, "stripe-return");

  if (!browser || browser(ctx, consent->URL)) return base::NewError("could not open Stripe in a browser on this device");
  // There are two layers of error here: the outer one means the wait itself ended, for example at
  // the deadline, and the inner one is what the handler reported, empty on success.
  base::Result<base::Error> result = route->result.Recv(ctx);
  if (!result) return result.error();
  return *result;
}

std::string paidAccessLink(const globalOpts& opts, std::string_view crid) {
  // The link site is the deployment's link origin: the shipped deployment's for production, the
  // one of the deployment file in use for staging.
  if (!config::IsProductionEndpoint(opts.resolvedEndpoint) && !config::IsStagingEndpoint(opts.resolvedEndpoint)) {
    return "";
  }
  return resourceAddress(opts, crid);
}

std::unique_ptr<Command> paidAccessSetupCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("setup <CRID>", "Set a price, connect Stripe if needed, and turn on paid access");
  cmd->long_help = "Set a price and connect Stripe if needed. Turning on paid access makes the CRID private.";
  cmd->args = exactArgs(1);
  // Shared ownership keeps the fields alive after this function returns, both for the flag
  // pointers and for the run closure.
  auto f = std::make_shared<setupFlags>();
  base::cli::FlagSet& fs = cmd->Flags();
  fs.StringVar(&f->name, "name", "", "app name on Stripe Checkout (defaults to the public CRID name)");
  fs.StringVar(&f->price, "price", "", "price in US dollars (for example, 5.00)");
  fs.StringVar(&f->interval, "interval", "", "subscription interval: month or year (empty means pay once)");
  // The default of 0 suits a resource whose current version is 0 and makes its first policy
  // version 1.
  fs.Int64Var(&f->version, "version", 0, "current policy version; replacing a policy can revoke access");
  fs.Int64Var(&f->accessSeconds, "payment-access-seconds", 0,
              "one-time access duration; zero lasts for the resource lifetime");
  fs.BoolVar(&f->yes, "yes", false, "allow changes to a test CRID on a production endpoint");
  cmd->run = [&opts, f](Command& c, const Args& args) { return runSetup(opts, c, args, *f); };
  return cmd;
}

}  // namespace cli::cmd
