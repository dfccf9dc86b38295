// The implementation behind Client and AccountClient; private to this module.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/api/client.h"
#include "apps/cli/api/rest.h"
#include "base/json.h"
#include "sdk/zarn/client/client.h"

namespace cli::api {

// Carries out the Client and AccountClient operations over an SDK client, a REST client and a
// clock, which are handed in at construction and used by its methods. The public overrides are the
// entry points; the private helpers are the steps behind them, such as the probes for access
// requests or the PATCH of a resource. Which credential goes out is settled by the SDK and REST
// clients passed in, not here. registeredClient puts a narrower face on such an object: it holds a
// Client, passes calls straight through and leaves out the one operation that AccountClient adds.
class client final : public AccountClient {
 public:
  // Only stores its arguments: nothing is checked or sent. The clock must hold a callable, because
  // now() invokes it directly and an empty std::function throws std::bad_function_call. upload_
  // starts as null, so a particular transfer client has to be set with setUploadClient before the
  // first UploadPreview that should use it.
  client(std::shared_ptr<const sdk::zarn::Client> sdk, restClient rest, std::function<base::Time()> now)
      : sdk_(std::move(sdk)), rest_(std::move(rest)), now_(std::move(now)) {}

  std::shared_ptr<accessrules::Remote> AccessRules() override;
  base::Result<DeleteResult> Delete(const base::Context& ctx, std::string_view identifier) override;
  base::Result<AccessRequestList> AccessRequests(const base::Context& ctx, std::string_view identifier) override;
  // The code is text, not a number, so leading zeros survive: "012345" stays six digits, where an
  // integer would shrink it to 12345.
  base::Result<AllowedPasskey> ApproveAccessRequest(const base::Context& ctx, std::string_view identifier,
                                                    std::string_view code) override;
  std::shared_ptr<ConsumerManagementClient> ConsumerManagement() override;
  base::Error DenyAccessRequest(const base::Context& ctx, std::string_view identifier,
                                std::string_view request) override;
  // This and PublisherStripeStatus implement the PublisherStripe base of Client, which is why the
  // Client class body does not list them.
  base::Error DisconnectPublisherStripe(const base::Context& ctx) override;
  base::Result<ResourceSummary> EditDeviceGrants(const base::Context& ctx, std::string_view identifier,
                                                 const std::vector<std::string>& add,
                                                 const std::vector<std::string>& remove) override;
  base::Result<Published> Publish(const base::Context& ctx, std::string_view target,
                                  const PublishOptions& options) override;
  base::Result<PublisherStripeAccount> PublisherStripeStatus(const base::Context& ctx) override;
  // The order of deviceIDs matters, as people are removed one after another; a failure part of the
  // way through can therefore leave the earlier ones already removed.
  base::Result<ResourceSummary> RemoveAllowedPasskeys(const base::Context& ctx, std::string_view identifier,
                                                      const std::vector<std::string>& deviceIDs) override;
  base::Result<ResourceSummary> SetAccessRequests(const base::Context& ctx, std::string_view identifier,
                                                  bool on) override;
  base::Result<ConsumerManagementResult> SetCreditPrice(const base::Context& ctx, std::string_view identifier,
                                                        int64_t creditPrice, int64_t expectedVersion) override;
  // Differs from EditDeviceGrants in what happens to keys that are not mentioned. With k1 and k2
  // granted, an edit that adds k3 and removes k1 ends with k2 and k3, while setting the list to k3
  // alone drops both old keys.
  base::Result<ResourceSummary> SetDeviceGrants(const base::Context& ctx, std::string_view identifier,
                                                const std::vector<std::string>& keys) override;
  // std::nullopt is the request to remove the header, so a caller that merely has no change to
  // make must not call this with an empty optional.
  base::Result<ResourceSummary> SetOriginHeader(const base::Context& ctx, std::string_view identifier,
                                                const std::optional<OriginHeader>& header) override;
  base::Result<ResourceSummary> SetSignedIdentity(const base::Context& ctx, std::string_view identifier,
                                                  bool enabled) override;
  base::Result<std::string> LinkAccount(const base::Context& ctx, std::string_view accountToken,
                                        std::string_view expectedOwnerID) override;
  base::Result<ResourcePage> List(const base::Context& ctx, const ListOptions& options) override;
  base::Result<Identity> Me(const base::Context& ctx) override;
  // The one operation that Client does not declare, so code that needs it must hold an
  // AccountClient. The options come by value and may be moved in; a caller that could repeat the
  // attempt has to keep its own copy of the idempotency key, since a new key would make the repeat
  // a new attempt.
  base::Result<AgentEnrollmentToken> MintAgentEnrollmentToken(const base::Context& ctx,
                                                              MintAgentEnrollmentTokenOptions options) override;
  base::Result<ConnectorEnrollmentToken> MintConnectorEnrollmentToken(
      const base::Context& ctx, MintConnectorEnrollmentTokenOptions options) override;
  base::Result<ShareLink> MintLimitedLink(const base::Context& ctx, std::string_view crid,
                                          const accessrules::LinkLimits& limits) override;
  // The return type needs its api:: prefix: inside this class the plain name Preview means the
  // method, which hides the type. The same holds for Publisher and Sharing.
  base::Result<api::Preview> Preview(const base::Context& ctx, std::string_view crid) override;
  base::Result<api::Publisher> Publisher(const base::Context& ctx) override;
  base::Result<ResourceSummary> Resource(const base::Context& ctx, std::string_view identifier) override;
  base::Result<api::Sharing> RestartSharing(const base::Context& ctx, std::string_view identifier) override;
  base::Result<api::Publisher> SetPublisherName(const base::Context& ctx, std::string_view name) override;
  base::Result<api::Sharing> SetSharing(const base::Context& ctx, std::string_view identifier,
                                        const DesiredState& state) override;
  base::Result<ShareLink> Share(const base::Context& ctx, std::string_view crid,
                                const ShareOptions& options) override;
  base::Result<api::Sharing> Sharing(const base::Context& ctx, std::string_view identifier) override;
  base::Result<api::Preview> UpdatePreview(const base::Context& ctx, std::string_view crid,
                                           const PreviewPatch& patch) override;
  base::Result<api::Preview> UploadPreview(const base::Context& ctx, std::string_view crid, std::string_view path,
                                           std::string_view alt, std::string_view replaceID) override;

  // The transfer client of preview uploads (Config::UploadHTTPClient), or none for a fresh one.
  void setUploadClient(std::shared_ptr<base::http::Doer> doer) { upload_ = std::move(doer); }

  // The reference points into this object and is good only while the client lives.
  const restClient& rest() const { return rest_; }
  // Also a reference to a member; copy the shared_ptr to keep the SDK client alive beyond this
  // object.
  const std::shared_ptr<const sdk::zarn::Client>& sdk() const { return sdk_; }
  // Asks the clock afresh on each call, so two calls in one operation can give different instants.
  // A step that must measure from an earlier moment takes that time as a parameter, as
  // keepExistingPublic does with start.
  base::Time now() const { return now_(); }

 private:
  // GET, PUT or POST (restart) of a resource's sharing state.
  base::Result<api::Sharing> doSharing(const base::Context& ctx, std::string_view method, std::string_view identifier,
                                       restBody body, bool retry);

  // Publishing steps (publish.cpp).
  base::Error confirmAccessRequests(const base::Context& ctx, Published* published);
  // Takes the options next to the reply, so that a refusal can be explained in terms of what was
  // asked for. It yields only an error; trying again without "private" is the separate step
  // keepExistingPublic, which receives the refusal as an argument.
  base::Error publishRefusal(const base::Context& ctx, const restReply& reply, const PublishOptions& options);
  // The first request again without "private" (built anew, so that no copy of a secret is kept).
  base::Result<Published> keepExistingPublic(const base::Context& ctx, std::string_view target,
                                             const PublishOptions& options, const base::Error& refusal,
                                             base::Time start);
  // Access-request probes (access_requests.cpp).
  bool refusedForNoAccessRequests(const base::Context& ctx, const restReply& reply);
  // Has three outcomes: true, false, or an error when the question could not be answered. False is
  // a proper answer and not a failure, so callers must look at the error before they read the
  // value.
  base::Result<bool> accessRequestsOffered(const base::Context& ctx, const std::string& path, bool probe);
  // The reply's problem when the service offers access requests; else why not (or the probe's error).
  base::Result<base::Error> classifyAccessNotFound(const base::Context& ctx, const std::string& path,
                                                   const restReply& reply);
  // Gives a single error, where classifyAccessNotFound has two levels: there a failed Result means
  // the probe itself failed, and a successful one carries the error that describes the reply.
  base::Error accessNotFound(const base::Context& ctx, const std::string& path, const restReply& reply,
                             std::string message);
  // The account flag tells the account-wide listing, which a blank identifier selects in
  // AccessRequests, from the listing of one resource.
  base::Error accessListingProblem(const base::Context& ctx, const std::string& path, bool account,
                                   const restReply& reply);
  // Receives the whole id list with a position in it, next, instead of a shortened copy, so the
  // ids before that position remain available to it. As an index, next must not exceed ids.size().
  base::Result<ResourceSummary> finishRemoval(const base::Context& ctx, const std::string& id,
                                              const std::string& path, const std::vector<std::string>& ids,
                                              size_t next, bool firstHadList);
  // A PATCH of the resource path with body; the answer's row checked against id.
  base::Result<resourceRow> patchResource(const base::Context& ctx, const std::string& id, const std::string& path,
                                          std::string body, std::string_view what);
  // Takes the consumer policy together with the price because the two share one wire object:
  // writeConsumerPolicyWire puts the policy's keys and "credits" side by side. A price of 0 shows
  // there as a missing member, not as a zero.
  base::Result<ConsumerManagementResult> updateCreditPrice(const base::Context& ctx, const std::string& id,
                                                           const std::string& path,
                                                           const sdk::zarn::ConsumerAccessPolicy& policy,
                                                           int64_t credits);

  // Shared and const: other holders may keep the same SDK client, and this class can call only its
  // const methods.
  std::shared_ptr<const sdk::zarn::Client> sdk_;
  restClient rest_;
  // The source of the current time for this class, so whoever builds the client decides what "now"
  // is.
  std::function<base::Time()> now_;
  // Kept apart from rest_ because the file goes to an address the service names, not to one of the
  // program's own REST routes. Null is a valid state, and passing null to setUploadClient returns
  // to it.
  std::shared_ptr<base::http::Doer> upload_;
};

// A registered-device client: offers Client only, by forwarding every method to the inner
// client. The raw request recognises a registered client by this type.
class registeredClient final : public Client {
 public:
  // inner must not be null, since the forwarding methods dereference it without a check. The
  // constructor is explicit so that a shared_ptr to a Client never turns into a registered client
  // unnoticed.
  explicit registeredClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}

  // Each pure virtual method of Client and its base needs a forwarder in this class. When one is
  // added to the interface, this class stays abstract and cannot be built until it forwards that
  // method too.
  std::shared_ptr<accessrules::Remote> AccessRules() override { return inner_->AccessRules(); }
  base::Result<DeleteResult> Delete(const base::Context& ctx, std::string_view identifier) override {
    return inner_->Delete(ctx, identifier);
  }
  base::Result<AccessRequestList> AccessRequests(const base::Context& ctx, std::string_view identifier) override {
    return inner_->AccessRequests(ctx, identifier);
  }
  base::Result<AllowedPasskey> ApproveAccessRequest(const base::Context& ctx, std::string_view identifier,
                                                    std::string_view code) override {
    return inner_->ApproveAccessRequest(ctx, identifier, code);
  }
  // Hands out the inner client's object as it is, so calls made on it go directly there and do not
  // pass through this wrapper again.
  std::shared_ptr<ConsumerManagementClient> ConsumerManagement() override { return inner_->ConsumerManagement(); }
  base::Error DenyAccessRequest(const base::Context& ctx, std::string_view identifier,
                                std::string_view request) override {
    return inner_->DenyAccessRequest(ctx, identifier, request);
  }
  base::Error DisconnectPublisherStripe(const base::Context& ctx) override {
    return inner_->DisconnectPublisherStripe(ctx);
  }
  base::Result<ResourceSummary> EditDeviceGrants(const base::Context& ctx, std::string_view identifier,
                                                 const std::vector<std::string>& add,
                                                 const std::vector<std::string>& remove) override {
    return inner_->EditDeviceGrants(ctx, identifier, add, remove);
  }
  base::Result<Published> Publish(const base::Context& ctx, std::string_view target,
                                  const PublishOptions& options) override {
    return inner_->Publish(ctx, target, options);
  }
  base::Result<PublisherStripeAccount> PublisherStripeStatus(const base::Context& ctx) override {
    return inner_->PublisherStripeStatus(ctx);
  }
  base::Result<ResourceSummary> RemoveAllowedPasskeys(const base::Context& ctx, std::string_view identifier,
                                                      const std::vector<std::string>& deviceIDs) override {
    return inner_->RemoveAllowedPasskeys(ctx, identifier, deviceIDs);
  }
  base::Result<ResourceSummary> SetAccessRequests(const base::Context& ctx, std::string_view identifier,
                                                  bool on) override {
    return inner_->SetAccessRequests(ctx, identifier, on);
  }
  // Passes expectedVersion on untouched, so -1 keeps its special meaning and is interpreted by the
  // inner client alone.
  base::Result<ConsumerManagementResult> SetCreditPrice(const base::Context& ctx, std::string_view identifier,
                                                        int64_t creditPrice, int64_t expectedVersion) override {
    return inner_->SetCreditPrice(ctx, identifier, creditPrice, expectedVersion);
  }
  // An empty list is forwarded like any other; skipping the call as having nothing to do would
  // lose the request to clear the grants.
  base::Result<ResourceSummary> SetDeviceGrants(const base::Context& ctx, std::string_view identifier,
                                                const std::vector<std::string>& keys) override {
    return inner_->SetDeviceGrants(ctx, identifier, keys);
  }
  base::Result<ResourceSummary> SetOriginHeader(const base::Context& ctx, std::string_view identifier,
                                                const std::optional<OriginHeader>& header) override {
    return inner_->SetOriginHeader(ctx, identifier, header);
  }
  base::Result<ResourceSummary> SetSignedIdentity(const base::Context& ctx, std::string_view identifier,
                                                  bool enabled) override {
    return inner_->SetSignedIdentity(ctx, identifier, enabled);
  }
  base::Result<std::string> LinkAccount(const base::Context& ctx, std::string_view accountToken,
                                        std::string_view expectedOwnerID) override {
    return inner_->LinkAccount(ctx, accountToken, expectedOwnerID);
  }
  base::Result<ResourcePage> List(const base::Context& ctx, const ListOptions& options) override {
    return inner_->List(ctx, options);
  }
  base::Result<Identity> Me(const base::Context& ctx) override { return inner_->Me(ctx); }
  base::Result<ConnectorEnrollmentToken> MintConnectorEnrollmentToken(
      const base::Context& ctx, MintConnectorEnrollmentTokenOptions options) override {
    // options is this method's own copy, so moving it on hands over the strings without copying
    // them again. The idempotency key reaches the inner client unchanged, which a repeat of the
    // same attempt depends on.
    return inner_->MintConnectorEnrollmentToken(ctx, std::move(options));
  }
  base::Result<ShareLink> MintLimitedLink(const base::Context& ctx, std::string_view crid,
                                          const accessrules::LinkLimits& limits) override {
    return inner_->MintLimitedLink(ctx, crid, limits);
  }
  base::Result<api::Preview> Preview(const base::Context& ctx, std::string_view crid) override {
    return inner_->Preview(ctx, crid);
  }
  base::Result<api::Publisher> Publisher(const base::Context& ctx) override { return inner_->Publisher(ctx); }
  base::Result<ResourceSummary> Resource(const base::Context& ctx, std::string_view identifier) override {
    return inner_->Resource(ctx, identifier);
  }
  base::Result<api::Sharing> RestartSharing(const base::Context& ctx, std::string_view identifier) override {
    return inner_->RestartSharing(ctx, identifier);
  }
  // The empty name goes through as well, because it is the request to clear the name.
  base::Result<api::Publisher> SetPublisherName(const base::Context& ctx, std::string_view name) override {
    return inner_->SetPublisherName(ctx, name);
  }
  base::Result<api::Sharing> SetSharing(const base::Context& ctx, std::string_view identifier,
                                        const DesiredState& state) override {
    return inner_->SetSharing(ctx, identifier, state);
  }
  base::Result<ShareLink> Share(const base::Context& ctx, std::string_view crid,
                                const ShareOptions& options) override {
    return inner_->Share(ctx, crid, options);
  }
  base::Result<api::Sharing> Sharing(const base::Context& ctx, std::string_view identifier) override {
    return inner_->Sharing(ctx, identifier);
  }
  base::Result<api::Preview> UpdatePreview(const base::Context& ctx, std::string_view crid,
                                           const PreviewPatch& patch) override {
    return inner_->UpdatePreview(ctx, crid, patch);
  }
  // The views are passed on without copying, so the caller's text must stay valid until the call
  // returns. An empty replaceID is forwarded as it is and means that no media is replaced.
  base::Result<api::Preview> UploadPreview(const base::Context& ctx, std::string_view crid, std::string_view path,
                                           std::string_view alt, std::string_view replaceID) override {
    return inner_->UploadPreview(ctx, crid, path, alt, replaceID);
  }

  // Check for a registered client on the outer object before unwrapping it. The inner one may be a
  // client, which is also an AccountClient, so a cast made after unwrapping could succeed although
  // no account key is present.
  const std::shared_ptr<Client>& inner() const { return inner_; }

 private:
  // Set once at construction and never replaced. Ownership is shared, so a copy taken through
  // inner() can outlive this wrapper.
  std::shared_ptr<Client> inner_;
};

// The row of a change answer ({"data": row}); a decoding failure is "zarn: invalid API response:
// decode WHAT: ...", and the row must name the resource id was asked for.
base::Result<resourceRow> decodeChangeRow(std::string_view id, const std::string& body, std::string_view what);

// A missing time and the zero instant both count as absent.
std::optional<base::Time> presentTime(const std::optional<base::Time>& t);

// The policy's keys at the top level plus "credits" (left out when 0).
void writeConsumerPolicyWire(base::json::Writer& w, const sdk::zarn::ConsumerAccessPolicy& policy, int64_t credits);

// Reads a JSON answer leniently (unknown members ignored) with fn.
base::Error decodeAnswer(const std::string& body, const std::function<void(base::json::ObjectReader&)>& fn);

}  // namespace cli::api
