// The publisher's side of paid and invited access: a view over the SDK client's consumer and
// payment operations that presents service refusals as the command line's service error, the
// credit price of a private resource, and the status and disconnection of the payment-provider
// account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/consumer_access.h"
#include "sdk/zarn/client/consumer_policy.h"
#include "sdk/zarn/client/payments.h"

namespace cli::api {

// The seller's payment-provider account as the service reports it.
struct PublisherStripeAccount {
  std::string AccountID;
  std::string SetupURL;
  int64_t OmbrixFeePercent = 0;
  int64_t RenewingSubscriptions = 0;
  bool ChargesEnabled = false;
  bool PayoutsEnabled = false;
  bool Disconnecting = false;
  bool Revoked = false;
  bool StatusUnavailable = false;
};

// The most credits one hour of access may cost.
inline constexpr int64_t kMaxCreditPrice = 10;

// The consumer operations of a private resource, with the SDK's signatures.
class ConsumerManagementClient {
 public:
  virtual ~ConsumerManagementClient() = default;
  virtual base::Result<sdk::zarn::ConsumerGrant> ApproveConsumerGrant(
      const base::Context& ctx, std::string_view crid, std::string_view grantID,
      const sdk::zarn::ConsumerGrantApproval& approval) const = 0;
  virtual base::Result<sdk::zarn::ConsumerGrant> DenyConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                                   std::string_view grantID,
                                                                   int64_t expectedVersion) const = 0;
  virtual base::Result<sdk::zarn::ConsumerInvitation> InviteConsumer(const base::Context& ctx, std::string_view crid,
                                                                     std::string_view email) const = 0;
  virtual base::Result<sdk::zarn::ConsumerPage<sdk::zarn::ConsumerGrant>> ListConsumerGrants(
      const base::Context& ctx, std::string_view crid, std::string_view cursor) const = 0;
  virtual base::Result<sdk::zarn::ConsumerPage<sdk::zarn::ConsumerInvitation>> ListConsumerInvitations(
      const base::Context& ctx, std::string_view crid, std::string_view cursor) const = 0;
  virtual base::Result<sdk::zarn::ConsumerInvitation> ResendConsumerInvitation(const base::Context& ctx,
                                                                               std::string_view crid,
                                                                               std::string_view invitationID,
                                                                               int64_t expectedVersion) const = 0;
  virtual base::Result<sdk::zarn::ConsumerGrant> RevokeConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                                     std::string_view grantID,
                                                                     int64_t expectedVersion) const = 0;
  virtual base::Result<sdk::zarn::ConsumerInvitation> RevokeConsumerInvitation(const base::Context& ctx,
                                                                               std::string_view crid,
                                                                               std::string_view invitationID,
                                                                               int64_t expectedVersion) const = 0;
  virtual base::Error UpdateConsumerAccess(const base::Context& ctx, std::string_view crid, int64_t expectedVersion,
                                           sdk::zarn::ConsumerAccessPolicy policy) const = 0;
};

// Connecting the payment-provider account through a browser that returns to the service. A
// consumer-management client that is not one offers no publisher payments.
class publisherStripePayments {
 public:
  virtual ~publisherStripePayments() = default;
  virtual base::Result<std::string> ConnectPublisherStripe(const base::Context& ctx) const = 0;
  virtual base::Result<std::string> PublisherStripeAccount(const base::Context& ctx) const = 0;
};

// The payment operations of the paid-access setup on this device.
class deviceStripePayments {
 public:
  virtual ~deviceStripePayments() = default;
  virtual base::Error CompletePublisherStripe(const base::Context& ctx, std::string_view state,
                                              std::string_view code) const = 0;
  virtual base::Result<sdk::zarn::PublisherStripeDeviceConsent> ConnectPublisherStripeForDevice(
      const base::Context& ctx, int64_t loopbackPort) const = 0;
  virtual base::Result<sdk::zarn::CRIDPaymentPolicy> CreatePublisherStripePrice(const base::Context& ctx,
                                                                                std::string_view name, int64_t amount,
                                                                                std::string_view interval) const = 0;
  virtual base::Result<sdk::zarn::CRIDPaymentPolicy> MatchPublisherStripePrice(
      const base::Context& ctx, std::string_view name, int64_t amount, std::string_view interval,
      std::string_view expectedPriceID) const = 0;
  virtual base::Result<std::string> PublisherStripeAccount(const base::Context& ctx) const = 0;
};

// The payment-provider account of the publisher, as the service reports it, and its removal.
class PublisherStripe {
 public:
  virtual ~PublisherStripe() = default;
  virtual base::Error DisconnectPublisherStripe(const base::Context& ctx) = 0;
  virtual base::Result<PublisherStripeAccount> PublisherStripeStatus(const base::Context& ctx) = 0;
};

// What an access operation did. SetCreditPrice fills the configure result; the access commands
// fill the rest.
struct ConsumerManagementResult {
  int64_t CreditPrice = 0;
  std::string Action;
  std::string CRID;
  std::optional<sdk::zarn::ConsumerAccessPolicy> Policy;
  std::optional<sdk::zarn::ConsumerInvitation> Invitation;
  std::optional<sdk::zarn::ConsumerGrant> Grant;
  std::vector<sdk::zarn::ConsumerInvitation> Invitations;
  std::vector<sdk::zarn::ConsumerGrant> Grants;
  std::string NextCursor;
};

// The view ConsumerManagement returns: every operation is the SDK client's, with an SDK answer
// error presented as the service error that still wraps it.
class consumerManagement final : public ConsumerManagementClient,
                                 public publisherStripePayments,
                                 public deviceStripePayments {
 public:
  explicit consumerManagement(std::shared_ptr<const sdk::zarn::Client> sdk) : sdk_(std::move(sdk)) {}

  base::Result<sdk::zarn::ConsumerGrant> ApproveConsumerGrant(
      const base::Context& ctx, std::string_view crid, std::string_view grantID,
      const sdk::zarn::ConsumerGrantApproval& approval) const override;
  base::Result<sdk::zarn::ConsumerGrant> DenyConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                           std::string_view grantID,
                                                           int64_t expectedVersion) const override;
  base::Result<sdk::zarn::ConsumerInvitation> InviteConsumer(const base::Context& ctx, std::string_view crid,
                                                             std::string_view email) const override;
  base::Result<sdk::zarn::ConsumerPage<sdk::zarn::ConsumerGrant>> ListConsumerGrants(
      const base::Context& ctx, std::string_view crid, std::string_view cursor) const override;
  base::Result<sdk::zarn::ConsumerPage<sdk::zarn::ConsumerInvitation>> ListConsumerInvitations(
      const base::Context& ctx, std::string_view crid, std::string_view cursor) const override;
  base::Result<sdk::zarn::ConsumerInvitation> ResendConsumerInvitation(const base::Context& ctx,
                                                                       std::string_view crid,
                                                                       std::string_view invitationID,
                                                                       int64_t expectedVersion) const override;
  base::Result<sdk::zarn::ConsumerGrant> RevokeConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                             std::string_view grantID,
                                                             int64_t expectedVersion) const override;
  base::Result<sdk::zarn::ConsumerInvitation> RevokeConsumerInvitation(const base::Context& ctx,
                                                                       std::string_view crid,
                                                                       std::string_view invitationID,
                                                                       int64_t expectedVersion) const override;
  base::Error UpdateConsumerAccess(const base::Context& ctx, std::string_view crid, int64_t expectedVersion,
                                   sdk::zarn::ConsumerAccessPolicy policy) const override;

  base::Error CompletePublisherStripe(const base::Context& ctx, std::string_view state,
                                      std::string_view code) const override;
  base::Result<std::string> ConnectPublisherStripe(const base::Context& ctx) const override;
  base::Result<sdk::zarn::PublisherStripeDeviceConsent> ConnectPublisherStripeForDevice(
      const base::Context& ctx, int64_t loopbackPort) const override;
  base::Result<sdk::zarn::CRIDPaymentPolicy> CreatePublisherStripePrice(const base::Context& ctx,
                                                                        std::string_view name, int64_t amount,
                                                                        std::string_view interval) const override;
  base::Result<sdk::zarn::CRIDPaymentPolicy> MatchPublisherStripePrice(const base::Context& ctx,
                                                                       std::string_view name, int64_t amount,
                                                                       std::string_view interval,
                                                                       std::string_view expectedPriceID) const override;
  base::Result<std::string> PublisherStripeAccount(const base::Context& ctx) const override;

 private:
  std::shared_ptr<const sdk::zarn::Client> sdk_;
};

// The account answer's checks: the data member's required keys, the subscription count, the
// account id and the setup address. Failures wrap "zarn: invalid API response".
base::Result<PublisherStripeAccount> decodeStripeStatus(std::string_view body);

// Nothing for an empty address or an https address on the dashboard host without a port or
// user information.
base::Error stripeSetupURL(std::string_view url);

}  // namespace cli::api
