/*
 * Forwards consumer access and publisher payment calls to the SDK, translating the errors that
 * come back, and adds credit pricing and the Stripe account's status and disconnection through
 * REST requests. For a credit price, SetCreditPrice checks its arguments, reads the resource,
 * works out the next policy version and passes it to updateCreditPrice, which sends the change and
 * accepts only an answer that confirms it. A Stripe status body goes through decodeStripeStatus,
 * which checks presence, ranges and the setup link before a caller gets the record. The
 * consumerManagement object is built on the client's own sdk_.
 */
#include "apps/cli/api/consumer_management.h"

#include "apps/cli/api/client_internal.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/json.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// A success passes through untouched and a failure goes through mapError. T is deduced from the
// SDK's result, so one helper serves the forwarding methods that return a value.
template <class T>
base::Result<T> mapped(base::Result<T> r) {
  if (!r) return std::unexpected(mapError(r.error()));
  return r;
}

// The largest policy version a JSON number carries exactly.
constexpr int64_t kMaxPolicyVersion = 9007199254740991;

// Accepts acct_ followed by 1 to 128 ASCII letters or digits: acct_1A passes, acct_ alone and
// acct_a-b do not. The ranges are spelled out, so the locale cannot change the answer.
bool validAccountID(std::string_view id) {
  if (!id.starts_with("acct_")) return false;
  std::string_view rest = id.substr(5);
  if (rest.empty() || rest.size() > 128) return false;
  for (char c : rest) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// The credits are a separate argument, so their member is spliced into the text the SDK writes for
// the policy. {"a":1} with 5 credits becomes {"a":1,"credits":5}; with 0 credits the SDK's text
// goes out unchanged.
void writeConsumerPolicyWire(base::json::Writer& w, const sdk::zarn::ConsumerAccessPolicy& policy, int64_t credits) {
  base::json::Writer inner;
  sdk::zarn::WriteConsumerAccessPolicy(inner, policy);
  std::string text = inner.Finish().value_or("{}");
  if (credits != 0 && text.ends_with('}')) {
    text.pop_back();
    // An empty object gets no comma: {} becomes {"credits":5}, since a leading comma would not be
    // JSON.
    if (text != "{") text += ",";
    text += "\"credits\":" + std::to_string(credits) + "}";
  }
  w.Raw(text);
}

// The forwarding methods from here to PublisherStripeAccount make no checks of their own: the
// arguments reach the SDK as given, and only errors are changed on the way back.
base::Result<sdk::zarn::ConsumerGrant> consumerManagement::ApproveConsumerGrant(
    const base::Context& ctx, std::string_view crid, std::string_view grantID,
    const sdk::zarn::ConsumerGrantApproval& approval) const {
  return mapped(sdk_->ApproveConsumerGrant(ctx, crid, grantID, approval));
}
base::Result<sdk::zarn::ConsumerGrant> consumerManagement::DenyConsumerGrant(const base::Context& ctx,
                                                                             std::string_view crid,
                                                                             std::string_view grantID,
                                                                             int64_t expectedVersion) const {
  return mapped(sdk_->DenyConsumerGrant(ctx, crid, grantID, expectedVersion));
}
base::Result<sdk::zarn::ConsumerInvitation> consumerManagement::InviteConsumer(const base::Context& ctx,
                                                                               std::string_view crid,
                                                                               std::string_view email) const {
  return mapped(sdk_->InviteConsumer(ctx, crid, email));
}
base::Result<sdk::zarn::ConsumerPage<sdk::zarn::ConsumerGrant>> consumerManagement::ListConsumerGrants(
    const base::Context& ctx, std::string_view crid, std::string_view cursor) const {
  return mapped(sdk_->ListConsumerGrants(ctx, crid, cursor));
}
base::Result<sdk::zarn::ConsumerPage<sdk::zarn::ConsumerInvitation>> consumerManagement::ListConsumerInvitations(
    const base::Context& ctx, std::string_view crid, std::string_view cursor) const {
  return mapped(sdk_->ListConsumerInvitations(ctx, crid, cursor));
}
base::Result<sdk::zarn::ConsumerInvitation> consumerManagement::ResendConsumerInvitation(
    const base::Context& ctx, std::string_view crid, std::string_view invitationID, int64_t expectedVersion) const {
  return mapped(sdk_->ResendConsumerInvitation(ctx, crid, invitationID, expectedVersion));
}
base::Result<sdk::zarn::ConsumerGrant> consumerManagement::RevokeConsumerGrant(const base::Context& ctx,
                                                                               std::string_view crid,
                                                                               std::string_view grantID,
                                                                               int64_t expectedVersion) const {
  return mapped(sdk_->RevokeConsumerGrant(ctx, crid, grantID, expectedVersion));
}
base::Result<sdk::zarn::ConsumerInvitation> consumerManagement::RevokeConsumerInvitation(
    const base::Context& ctx, std::string_view crid, std::string_view invitationID, int64_t expectedVersion) const {
  return mapped(sdk_->RevokeConsumerInvitation(ctx, crid, invitationID, expectedVersion));
}
// There is no value to return, so mapError is called directly, on success too; it must hand an
// empty Error back as empty or a successful update would look failed. The policy is taken by value
// so that it can be moved into the SDK call.
base::Error consumerManagement::UpdateConsumerAccess(const base::Context& ctx, std::string_view crid,
                                                     int64_t expectedVersion,
                                                     sdk::zarn::ConsumerAccessPolicy policy) const {
  return mapError(sdk_->UpdateConsumerAccess(ctx, crid, expectedVersion, std::move(policy)));
}
base::Error consumerManagement::CompletePublisherStripe(const base::Context& ctx, std::string_view state,
                                                        std::string_view code) const {
  return mapError(sdk_->CompletePublisherStripe(ctx, state, code));
}
base::Result<std::string> consumerManagement::ConnectPublisherStripe(const base::Context& ctx) const {
  return mapped(sdk_->ConnectPublisherStripe(ctx));
}
base::Result<sdk::zarn::PublisherStripeDeviceConsent> consumerManagement::ConnectPublisherStripeForDevice(
    const base::Context& ctx, int64_t loopbackPort) const {
  return mapped(sdk_->ConnectPublisherStripeForDevice(ctx, loopbackPort));
}
base::Result<sdk::zarn::CRIDPaymentPolicy> consumerManagement::CreatePublisherStripePrice(
    const base::Context& ctx, std::string_view name, int64_t amount, std::string_view interval) const {
  return mapped(sdk_->CreatePublisherStripePrice(ctx, name, amount, interval));
}
base::Result<sdk::zarn::CRIDPaymentPolicy> consumerManagement::MatchPublisherStripePrice(
    const base::Context& ctx, std::string_view name, int64_t amount, std::string_view interval,
    std::string_view expectedPriceID) const {
  return mapped(sdk_->MatchPublisherStripePrice(ctx, name, amount, interval, expectedPriceID));
}
base::Result<std::string> consumerManagement::PublisherStripeAccount(const base::Context& ctx) const {
  return mapped(sdk_->PublisherStripeAccount(ctx));
}

std::shared_ptr<ConsumerManagementClient> client::ConsumerManagement() {
  return std::make_shared<consumerManagement>(sdk_);
}

// An expectedVersion of -1 means whatever version the resource has when it is read here. Another
// value goes into the request as the caller's expectation, without being compared with the version
// read. Bad arguments are refused before the resource is fetched.
base::Result<ConsumerManagementResult> client::SetCreditPrice(const base::Context& ctx, std::string_view identifier,
                                                              int64_t creditPrice, int64_t expectedVersion) {
  auto target = deviceGrantsPath(identifier);
  if (!target) return std::unexpected(target.error());
  const auto& [id, path] = *target;
  // The limit is one below the largest exact version because the new policy gets expectedVersion +
  // 1: 9007199254740990 still leads to 9007199254740991.
  if (creditPrice < 1 || creditPrice > kMaxCreditPrice || expectedVersion < -1 ||
      expectedVersion > kMaxPolicyVersion - 1) {
    return std::unexpected(base::Errorf("%w: invalid credit price or policy version", ErrInvalidResourceRequest));
  }
  auto current = Resource(ctx, id);
  if (!current) return std::unexpected(current.error());
  if (current->Private != true) {
    return std::unexpected(base::Errorf("%w: credit pricing requires a private resource", ErrInvalidResourceRequest));
  }
  if (current->ConsumerAccess && current->ConsumerAccess->Payment) {
    return std::unexpected(base::Errorf("%w: this CRID has a Stripe payment policy", ErrInvalidResourceRequest));
  }
  if (expectedVersion == -1) {
    expectedVersion = current->ConsumerAccessVersion;
    // Setting the price that already applies sends no change and so does not raise the version.
    // The policy must also have the resource's current version; otherwise the change is sent. With
    // an explicit expectedVersion this shortcut is not taken.
    if (current->CreditPrice == creditPrice && current->ConsumerAccess &&
        current->ConsumerAccess->Version == current->ConsumerAccessVersion) {
      ConsumerManagementResult done;
      done.Action = "configure";
      done.CRID = current->CRID;
      done.Policy = current->ConsumerAccess;
      done.CreditPrice = creditPrice;
      return done;
    }
  }
  // The policy is built afresh, not copied from the current one: with an expected version of 3 it
  // is a contract policy of version 4. An existing contract's id is carried over, so repricing
  // keeps the contract.
  sdk::zarn::ConsumerAccessPolicy policy;
  policy.Mode = "contract";
  policy.Version = expectedVersion + 1;
  policy.ContractID = current->ConsumerAccess && current->ConsumerAccess->Mode == "contract"
                          ? current->ConsumerAccess->ContractID
                          : std::string("crid-credits");
  return updateCreditPrice(ctx, id, path, policy, creditPrice);
}

base::Result<ConsumerManagementResult> client::updateCreditPrice(const base::Context& ctx, const std::string& id,
                                                                 const std::string& path,
                                                                 const sdk::zarn::ConsumerAccessPolicy& policy,
                                                                 int64_t credits) {
  if (base::Error err = policy.Validate()) return std::unexpected(err);
  // Deriving this from the new policy keeps the two versions in the body exactly one apart.
  const int64_t expected = policy.Version - 1;
  base::json::Writer w;
  w.BeginObject().Key("consumer_access");
  writeConsumerPolicyWire(w, policy, credits);
  w.Member("expected_consumer_access_version", expected).EndObject();
  auto body = w.Finish();
  if (!body) return std::unexpected(base::Errorf("encode Zarn API request: %w", body.error()));
  auto reply = doRESTRequest(rest_, ctx, "PATCH", path, restBody::Raw(std::move(*body)), nullptr, false);
  // The message names the version the change was based on, and %w keeps the cause, so a caller can
  // still match it.
  if (!reply) return std::unexpected(base::Errorf("credit price update at policy version %d: %w", expected, reply.error()));
  if (reply->status != 200) {
    return std::unexpected(base::Errorf("credit price update at policy version %d: %w", expected, problem(*reply)));
  }
  auto row = decodeChangeRow(id, reply->body, "credit price update");
  if (!row) return std::unexpected(row.error());
  // A 200 alone is not proof of the change. The returned row has to be private and show the same
  // credits, version and policy definition as the request; a row without a policy fails before it
  // is dereferenced.
  const bool confirmed = row->isPrivate == true && row->consumerAccess && row->credits == credits &&
                         row->consumerAccess->Version == policy.Version &&
                         row->consumerAccess->SameDefinition(policy);
  if (!confirmed) {
    return std::unexpected(
        base::Errorf("%w: API did not confirm the requested credit price", ErrInvalidAPIResponse));
  }
  ConsumerManagementResult result;
  result.Action = "configure";
  result.CRID = row->crid;
  result.Policy = row->consumerAccess;
  result.CreditPrice = row->credits;
  return result;
}

// An empty url gives no error, since an account may have no setup link. Otherwise the link must
// parse, use https, name exactly the Stripe dashboard host and have no user part, so one with a
// name and @ before the host is refused.
base::Error stripeSetupURL(std::string_view url) {
  if (url.empty()) return {};
  auto u = base::http::Parse(url);
  if (!u || u->Scheme != "https" || u->Host != sdk::zarn::kStripeDashboardHost || u->User.has_value()) {
    return base::Errorf("%w: invalid Stripe account", ErrInvalidAPIResponse);
  }
  return {};
}

base::Result<PublisherStripeAccount> decodeStripeStatus(std::string_view body) {
  auto doc = base::json::Parse(body);
  base::Error err = doc ? base::Error() : doc.error();
  // raw is still read after the reader that finds it has gone, so doc must stay alive until the
  // end of the function.
  const base::json::Value* raw = nullptr;
  if (!err) {
    if (!doc->IsObject()) {
      err = base::json::detail::WrongType("object", *doc, "");
    } else {
      base::json::ObjectReader r(*doc, base::json::Mode::kLenient);
      raw = r.Find("data");
      err = r.Finish();
    }
  }
  if (err) return std::unexpected(base::Errorf("%w: decode Stripe account: %w", ErrInvalidAPIResponse, err));
  if (raw == nullptr || !raw->IsObject()) {
    return std::unexpected(base::Errorf("%w: invalid Stripe account", ErrInvalidAPIResponse));
  }
  PublisherStripeAccount a;
  base::json::ObjectReader r(*raw, base::json::Mode::kLenient);
  // Optional lets a member be absent, so these reads alone cannot tell a missing charges_enabled
  // from false. The loop below does that.
  r.Optional("account_id", &a.AccountID);
  r.Optional("setup_url", &a.SetupURL);
  r.Optional("ombrix_fee_percent", &a.OmbrixFeePercent);
  r.Optional("renewing_subscriptions", &a.RenewingSubscriptions);
  r.Optional("charges_enabled", &a.ChargesEnabled);
  r.Optional("payouts_enabled", &a.PayoutsEnabled);
  r.Optional("disconnecting", &a.Disconnecting);
  r.Optional("revoked", &a.Revoked);
  r.Optional("status_unavailable", &a.StatusUnavailable);
  if (r.Finish()) return std::unexpected(base::Errorf("%w: invalid Stripe account", ErrInvalidAPIResponse));
  // Absent and null are treated alike. Members not listed here, such as setup_url and revoked, may
  // be missing.
  for (std::string_view key :
       {"account_id", "ombrix_fee_percent", "charges_enabled", "payouts_enabled", "renewing_subscriptions"}) {
    const base::json::Value* v = raw->FindLast(key);
    if (v == nullptr || v->IsNull()) {
      return std::unexpected(base::Errorf("%w: Stripe account has no %s; the service predates this CLI",
                                          ErrInvalidAPIResponse, key));
    }
  }
  // An account_id that is present but empty is accepted; a non-empty one must have the right form.
  // stripeSetupURL returns an error, so true means a bad link.
  if (a.RenewingSubscriptions < 0 || (!a.AccountID.empty() && !validAccountID(a.AccountID)) ||
      stripeSetupURL(a.SetupURL)) {
    return std::unexpected(base::Errorf("%w: invalid Stripe account", ErrInvalidAPIResponse));
  }
  return a;
}

base::Result<PublisherStripeAccount> client::PublisherStripeStatus(const base::Context& ctx) {
  auto reply = doREST(rest_, ctx, "GET", "/v1/payments/account");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(problem(*reply));
  return decodeStripeStatus(reply->body);
}

base::Error client::DisconnectPublisherStripe(const base::Context& ctx) {
  auto reply = doREST(rest_, ctx, "DELETE", "/v1/payments/account");
  if (!reply) return reply.error();
  const int64_t status = reply->status;
  if (status == 204) return {};
  // Must come before the check for 300 and above, or these two would be reported as an ordinary
  // service problem.
  if (status == 404 || status == 405) {
    return base::Errorf("%w: this Zarn service cannot disconnect Stripe yet (HTTP %d)", ErrInvalidAPIResponse, status);
  }
  if (status >= 300) return problem(*reply);
  // Reached by statuses below 300 other than 204, such as 200 or 202: the service answered without
  // confirming the disconnection.
  return base::Errorf("%w: Stripe disconnect answered %d, not 204", ErrInvalidAPIResponse, status);
}

}  // namespace cli::api
