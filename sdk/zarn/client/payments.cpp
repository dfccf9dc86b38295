/*
 * Runs the publisher's payment calls: arguments are checked locally, a JSON request goes out
 * through doJSONStatus expecting 200, and the decoded answer is checked before the caller sees it.
 * A bad argument gives ErrInvalidResourceRequest with nothing sent; an answer that decodes but
 * breaks a rule gives ErrInvalidAPIResponse. In the device flow, ConnectPublisherStripeForDevice
 * returns a state that CompletePublisherStripe later takes together with the consent code, and
 * both rely on the same state parser.
 */
#include "sdk/zarn/client/payments.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "base/format.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/client/answer.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

constexpr std::string_view kConnectPath = "/v1/payments/connect";
constexpr size_t kStateTokenLength = 43;

bool stateTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// A refused state comes back as the default value, so an empty port alone does not tell a refused
// state from a valid one without a port; callers that care must read valid.
publisherStripeState publisherStripeReturnPort(std::string_view state) {
  const size_t dot = state.find('.');
  // Without a dot, find gives npos and substr takes the whole text, so a bare token meets the same
  // length check as one with a port.
  const std::string_view token = state.substr(0, dot);
  if (token.size() != kStateTokenLength || !std::all_of(token.begin(), token.end(), stateTokenChar)) return {};
  if (dot == std::string_view::npos) return {.valid = true, .port = std::nullopt};
  const std::string_view rest = state.substr(dot + 1);
  int64_t port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // from_chars stops at the first character it cannot use, so the end check refuses "80.80" and
  // "8080 ". Printing the number again refuses other spellings: "08080" parses as 8080 but prints
  // as "8080".
  if (ec != std::errc() || end != rest.data() + rest.size() || port < kMinStripeReturnPort ||
      port > kMaxStripeReturnPort || std::to_string(port) != rest) {
    return {};
  }
  return {.valid = true, .port = port};
}

base::Result<base::http::URL> Client::connectPublisherStripe(const base::Context& ctx, std::string_view path) const {
  std::string address;
  base::Error err = doJSONStatus(*this, ctx, "POST", path, nullptr,
                                 dataDecoder([&](json::ObjectReader& d) { d.Optional("url", &address); }), 200);
  if (err) return std::unexpected(err);
  base::Result<base::http::URL> url = base::http::Parse(address);
  // A missing url member leaves address empty and is refused here too. Host is compared whole, so
  // an added ":443" or a longer name that merely begins with the expected host fails.
  if (!url || url->Scheme != "https" || url->Host != kStripeConnectHost || url->User) {
    return std::unexpected(base::Error(ErrInvalidAPIResponse));
  }
  return url;
}

base::Result<std::string> Client::ConnectPublisherStripe(const base::Context& ctx) const {
  auto url = connectPublisherStripe(ctx, kConnectPath);
  if (!url) return std::unexpected(url.error());
  return url->String();
}

base::Result<PublisherStripeDeviceConsent> Client::ConnectPublisherStripeForDevice(const base::Context& ctx,
                                                                                   int64_t loopbackPort) const {
  // This is the range the state parser accepts, so a port that passes here can be matched in the
  // returned state.
  if (loopbackPort < kMinStripeReturnPort || loopbackPort > kMaxStripeReturnPort) {
    return std::unexpected(base::Errorf("%w: invalid Stripe return port", ErrInvalidResourceRequest));
  }
  auto url = connectPublisherStripe(ctx, base::Sprintf("%s?loopback_port=%d", kConnectPath, loopbackPort));
  if (!url) return std::unexpected(url.error());
  base::Result<base::http::Values> query = base::http::ParseQuery(url->RawQuery);
  // A query that does not parse leaves states null, so it is refused together with a missing state
  // below.
  const std::vector<std::string>* states = query ? query->Find("state") : nullptr;
  // Two states are refused even when equal, since the one returned to the caller must be the only
  // one in the address. For port 8080, a state ending in ".8081" fails, and so does one without a
  // port, because an empty optional never equals a number.
  if (url->Path != kStripeAuthorizePath || states == nullptr || states->size() != 1 ||
      publisherStripeReturnPort(states->front()).port != loopbackPort) {
    return std::unexpected(base::Error(ErrInvalidAPIResponse));
  }
  return PublisherStripeDeviceConsent{url->String(), states->front()};
}

base::Error Client::CompletePublisherStripe(const base::Context& ctx, std::string_view state,
                                            std::string_view code) const {
  // Only valid is read, so states with and without a port can both be completed. The code is
  // limited in bytes, not characters: 1024 pass and 1025 do not.
  if (!publisherStripeReturnPort(state).valid || code.empty() || code.size() > kMaxStripeConsentCodeBytes ||
      !base::unicode::ValidString(code)) {
    return base::Errorf("%w: invalid Stripe consent return", ErrInvalidResourceRequest);
  }
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject().Member("state", state).Member("code", code).EndObject();
    return w.Finish();
  };
  // The decoder reads no member because nothing in the answer is needed, yet a "data" value of the
  // wrong kind still makes the call fail.
  return doJSONStatus(*this, ctx, "POST", "/v1/payments/connect/complete", body, dataDecoder([](json::ObjectReader&) {}),
                      200);
}

// Serves both creating and matching. An empty expectedPriceID means that no particular price is
// expected: the member is left out of the request and the final comparison is skipped.
base::Result<CRIDPaymentPolicy> Client::publisherStripePrice(const base::Context& ctx, std::string_view name,
                                                             int64_t amount, std::string_view interval,
                                                             std::string_view expectedPriceID) const {
  const std::string_view trimmed = base::TrimSpace(name);
  // The checks apply to the trimmed name, which is also the one sent, so a tab at either end is
  // dropped but one inside is refused. Length counts runes, so an accented letter of two bytes
  // counts once.
  if (trimmed.empty() || !base::unicode::ValidString(trimmed) ||
      base::unicode::RuneCount(trimmed) > kMaxStripePriceNameRunes || base::unicode::ContainsControl(trimmed) ||
      amount < kMinStripePriceAmount || amount > kMaxStripePriceAmount ||
      (interval != "" && interval != "month" && interval != "year")) {
    return std::unexpected(base::Errorf("%w: invalid Stripe price", ErrInvalidResourceRequest));
  }
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject()
        .Member("name", trimmed)
        .Member("amount", amount)
        .MemberOmitEmpty("interval", interval)
        .MemberOmitEmpty("expected_price_id", expectedPriceID)
        .EndObject();
    return w.Finish();
  };
  CRIDPaymentPolicy policy;
  base::Error err = doJSONStatus(*this, ctx, "POST", "/v1/payments/prices", body, dataDecoder([&](json::ObjectReader& d) {
                                   d.Optional("account_id", &policy.AccountID);
                                   d.Optional("price_id", &policy.PriceID);
                                   d.Optional("access_seconds", &policy.AccessSeconds);
                                 }),
                                 200);
  if (err) return std::unexpected(err);
  // The returned price is compared with the expected one here as well, so a 200 answer naming
  // another price is still an error.
  if (!validStripeAccountID(policy.AccountID) || !validStripePriceID(policy.PriceID) || policy.AccessSeconds != 0 ||
      (!expectedPriceID.empty() && policy.PriceID != expectedPriceID)) {
    return std::unexpected(base::Error(ErrInvalidAPIResponse));
  }
  return policy;
}

base::Result<CRIDPaymentPolicy> Client::CreatePublisherStripePrice(const base::Context& ctx, std::string_view name,
                                                                   int64_t amount, std::string_view interval) const {
  return publisherStripePrice(ctx, name, amount, interval, "");
}

base::Result<CRIDPaymentPolicy> Client::MatchPublisherStripePrice(const base::Context& ctx, std::string_view name,
                                                                  int64_t amount, std::string_view interval,
                                                                  std::string_view expectedPriceID) const {
  // Without this check an empty ID would reach publisherStripePrice and be taken as no expectation
  // at all.
  if (!validStripePriceID(expectedPriceID)) {
    return std::unexpected(base::Errorf("%w: invalid expected Stripe price ID", ErrInvalidResourceRequest));
  }
  return publisherStripePrice(ctx, name, amount, interval, expectedPriceID);
}

base::Result<std::string> Client::PublisherStripeAccount(const base::Context& ctx) const {
  std::string account;
  // Starting at 0 makes an answer without a fee fail the comparison below, just as a wrong fee
  // does.
  int64_t fee = 0;
  base::Error err = doJSONStatus(*this, ctx, "GET", "/v1/payments/account", nullptr, dataDecoder([&](json::ObjectReader& d) {
                                   d.Optional("account_id", &account);
                                   d.Optional("ombrix_fee_percent", &fee);
                                 }),
                                 200);
  if (err) return std::unexpected(err);
  // An empty account is a valid result, meaning that none is connected; only a non-empty one must
  // have the form of an account ID.
  if (fee != kPublisherFeePercent || (!account.empty() && !validStripeAccountID(account))) {
    return std::unexpected(base::Error(ErrInvalidAPIResponse));
  }
  return account;
}

}  // namespace sdk::zarn
