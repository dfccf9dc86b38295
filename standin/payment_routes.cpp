// Publisher payments: the payment provider's consent flow as the service runs it (an address on
// the provider's consent host with a state the service issued, then the state and code handed
// back), prices per offer on the connected account, and the account itself. Nothing here talks
// to the provider.
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/url.h"
#include "sdk/zarn/client/payments.h"
#include "standin/families.h"

namespace standin {

namespace json = base::json;

namespace {

// Handlers reach this through the store's Section and hold b.store.mu while they do. Disconnecting
// clears only account_id; states and prices stay.
struct Payments {
  std::set<std::string, std::less<>> issued_states;
  std::string account_id;  // empty until a consent completes
  uint64_t next_price = 1;
  // Price ids by offer: name, amount and interval.
  std::map<std::tuple<std::string, int64_t, std::string>, std::string> prices;
};

// Issues a state and returns the consent address that carries it. A loopback port becomes part of
// the state: an accepted 8080 gives 43 base64url characters followed by ".8080". The dot is
// outside the base64url alphabet, so it marks where the port begins.
Answer connect(const RestRequest& req, Backend& b) {
  std::string suffix;
  if (std::string port = req.Query("loopback_port"); !port.empty()) {
    int64_t n = 0;
    // from_chars stops at the first character that is not a digit, so the end pointer is compared
    // as well: "8080x" would otherwise pass as 8080. A number too large for int64_t is reported
    // through ec.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n < sdk::zarn::kMinStripeReturnPort ||
        n > sdk::zarn::kMaxStripeReturnPort) {
      return ProblemAnswer(400, "invalid_loopback_port", "Bad Request", "loopback_port must be 1024-65535", req);
    }
    // Printed from the parsed number, so "08080" ends up as ".8080".
    suffix = "." + std::to_string(n);
  }
  base::Result<std::vector<uint8_t>> nonce = base::RandomBytes(32);
  if (!nonce) return ProblemAnswer(500, "internal", "Internal Server Error", nonce.error().Message(), req);
  const std::string state = base::EncodeBase64(*nonce, base::Base64::kRawURL) + suffix;
  {
    // The full state, suffix included, is stored before the address is returned, so complete() can
    // find it as soon as the caller has it. The lock covers only the insert.
    std::lock_guard lock(b.store.mu);
    b.store.Section<Payments>().issued_states.insert(state);
  }
  const std::string url = base::Sprintf("https://%s%s?response_type=code&client_id=ca_standin&scope=read_write&state=%s",
                                        sdk::zarn::kStripeConnectHost, sdk::zarn::kStripeAuthorizePath,
                                        base::http::QueryEscape(state));
  return DataAnswer(200, [&](json::Writer& w) { w.BeginObject().Member("url", url).EndObject(); });
}

// {"state", "code"}: a state this service issued (used once) and a code connect the account.
Answer complete(const RestRequest& req, Backend& b) {
  std::string state, code;
  // ReadObject's result tests true on failure, hence the plain "or" with the missing code. An
  // empty state gets through here and is refused below, because issued states are never empty.
  if (json::ReadObject(req.body, json::Mode::kLenient, [&](json::ObjectReader& r) {
        r.Optional("state", &state);
        r.Optional("code", &code);
      }) ||
      code.empty()) {
    return ProblemAnswer(400, "invalid_consent_return", "Bad Request", "state and code are required", req);
  }
  std::lock_guard lock(b.store.mu);
  Payments& p = b.store.Section<Payments>();
  // Erasing tests and spends the state in one step under the lock, so a second return with the
  // same state finds nothing and gets 400. The code itself is only required to be non-empty.
  if (p.issued_states.erase(state) == 0) {
    return ProblemAnswer(400, "invalid_state", "Bad Request", "the state was not issued here", req);
  }
  // A further consent keeps the connected account. After a disconnect, the next one brings back
  // the same id, and offers priced earlier keep their price ids.
  if (p.account_id.empty()) p.account_id = "acct_standin1";
  return DataAnswer(200, [&](json::Writer& w) { w.BeginObject().Member("account_id", p.account_id).EndObject(); });
}

// {"name", "amount", "interval", "expected_price_id"}: the offer's price (made on first use); an
// expected price id must be the offer's.
Answer price(const RestRequest& req, Backend& b) {
  std::string name, interval, expected;
  // Optional, so that a missing amount can be told from an explicit 0, which is accepted.
  std::optional<int64_t> amount;
  if (json::ReadObject(req.body, json::Mode::kLenient, [&](json::ObjectReader& r) {
        r.Optional("name", &name);
        r.Optional("amount", &amount);
        r.Optional("interval", &interval);
        r.Optional("expected_price_id", &expected);
      }) ||
      name.empty() || !amount) {
    return ProblemAnswer(400, "invalid_price", "Bad Request", "name and amount are required", req);
  }
  std::lock_guard lock(b.store.mu);
  Payments& p = b.store.Section<Payments>();
  if (p.account_id.empty()) {
    return ProblemAnswer(409, "payment_account_required", "Conflict", "no payment account is connected", req);
  }
  // The interval is part of the key even when empty, so the same name and amount with another
  // interval is a separate offer with its own price.
  const auto offer = std::make_tuple(name, *amount, interval);
  auto it = p.prices.find(offer);
  // Checked before a price is made, so a mismatch uses up no number. If offer A has price_standin1
  // and a request for a new offer B expects that id, it gets 409 and B still has no price. An
  // offer without a price refuses whatever id is expected.
  if (!expected.empty() && (it == p.prices.end() || it->second != expected)) {
    return ProblemAnswer(409, "payment_price_mismatch", "Conflict", "the price belongs to another offer", req);
  }
  if (it == p.prices.end()) it = p.prices.emplace(offer, base::Sprintf("price_standin%d", p.next_price++)).first;
  return DataAnswer(200, [&](json::Writer& w) {
    w.BeginObject().Member("account_id", p.account_id).Member("price_id", it->second).Member("access_seconds", 0);
    w.EndObject();
  });
}

// Having no account is not an error: the answer is still 200, with an empty account_id, both
// enabled flags false and no setup_url.
Answer account(const RestRequest& req, Backend& b) {
  std::lock_guard lock(b.store.mu);
  const Payments& p = b.store.Section<Payments>();
  (void)req;
  return DataAnswer(200, [&](json::Writer& w) {
    w.BeginObject()
        .Member("account_id", p.account_id)
        .Member("ombrix_fee_percent", sdk::zarn::kPublisherFeePercent)
        .Member("charges_enabled", !p.account_id.empty())
        .Member("payouts_enabled", !p.account_id.empty())
        .Member("renewing_subscriptions", 0);
    if (!p.account_id.empty()) {
      w.Member("setup_url", "https://" + std::string(sdk::zarn::kStripeDashboardHost) + "/account/onboarding");
    }
    w.Member("disconnecting", false).Member("revoked", false).Member("status_unavailable", false).EndObject();
  });
}

// Disconnects the account (204 whether or not one was connected).
Answer disconnect(const RestRequest& req, Backend& b) {
  (void)req;
  std::lock_guard lock(b.store.mu);
  // From here price() answers 409 until complete() connects an account again. States issued before
  // the disconnect remain valid for that.
  b.store.Section<Payments>().account_id.clear();
  return NoContentAnswer();
}

}  // namespace

void RegisterPaymentRoutes(Router& r) {
  (void)r.Handle("POST /v1/payments/connect", "start the payment provider's consent flow (?loopback_port=)", connect);
  (void)r.Handle("POST /v1/payments/connect/complete", "finish it {\"state\", \"code\"}", complete);
  (void)r.Handle("POST /v1/payments/prices", "a price per offer {\"name\", \"amount\", \"interval\", \"expected_price_id\"}",
                 price);
  (void)r.Handle("GET /v1/payments/account", "the connected payment account and its status", account);
  (void)r.Handle("DELETE /v1/payments/account", "disconnect the payment account (204)", disconnect);
}

}  // namespace standin
