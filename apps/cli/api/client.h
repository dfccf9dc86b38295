// The command line's service clients. New makes the account client, authorised by the account
// API key as a bearer credential: it holds an SDK client and makes the program's own REST calls
// with the same credential, all through the program's retrying transport.
//
//   auto client = cli::api::New(config);
//   auto me = (*client)->Me(ctx);
//
// NewRegistered makes the registered-device client: it holds the device agent's SDK client and
// sends every own REST call through that agent's signing doer (device API key, allow-listed
// routes). It has no account key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/accessrules/library.h"
#include "apps/cli/api/access_requests.h"
#include "apps/cli/api/config.h"
#include "apps/cli/api/consumer_management.h"
#include "apps/cli/api/preview.h"
#include "apps/cli/api/publish.h"
#include "apps/cli/api/resource_settings.h"
#include "apps/cli/api/resources.h"
#include "apps/cli/api/sharing.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/client/client.h"

namespace sdk::zarn {
class AgentStateStore;
}  // namespace sdk::zarn

namespace cli::api {

// The API key behind a client, as the service describes it.
struct KeyIdentity {
  std::string KeyID;
  std::string Kind;
  std::vector<std::string> Scopes;
  std::optional<base::Time> ExpiresAt;
};

// Who the service takes the caller for (Me).
struct Identity {
  std::string OwnerID;
  std::string AccountID;
  std::string AccountEmail;
  std::string AuthType;
  // Present when the service described the key.
  std::optional<KeyIdentity> Key;
};

// Share: 0 and 0 mean the service's defaults.
struct ShareOptions {
  int64_t TTLSeconds = 0;
  int64_t SessionDurationSeconds = 0;
};

// What disconnecting the payment-provider account did.
enum class StripeDisconnectOutcome : int {
  kNothingConnected = 0,
  kDisconnected = 1,
  kReleasedRevoked = 2,
  kUnread = 3,  // confirmed in advance, so the account's state was not read
};

// A minted link (Share, MintLimitedLink).
struct ShareLink {
  std::string ZARN;
  std::string CRID;
  std::string Type;
  base::Time ExpiresAt;
  int64_t ExpiresInSeconds = 0;
  bool SingleUse = false;
  std::optional<base::Time> ResourceCreatedAt;
  api::Publisher Publisher;
};

// Enrolment keys. Each caller makes its own idempotency key (32 to 256 bytes, one line, not
// padded with white space) and keeps it for every repeat of one attempt.
struct MintAgentEnrollmentTokenOptions {
  std::string IdempotencyKey;
};
struct MintConnectorEnrollmentTokenOptions {
  std::string ConnectorID;
  std::string IdempotencyKey;
};
struct AgentEnrollmentToken {
  std::string Token;
  std::string KeyID;
  base::Time ExpiresAt;
};
struct ConnectorEnrollmentToken {
  std::string Token;
  std::string KeyID;
  base::Time ExpiresAt;
};

// What every service client offers. The methods keep the order of the full interface; the
// ones not declared here are added by the modules that build them.
class Client : public PublisherStripe {
 public:
  ~Client() override = default;

  // The account's rule library (GET and PUT of /v1/me/access-rules, never retried).
  virtual std::shared_ptr<accessrules::Remote> AccessRules() = 0;
  // Waiting access requests of one resource, or of the account when identifier is blank.
  virtual base::Result<AccessRequestList> AccessRequests(const base::Context& ctx, std::string_view identifier) = 0;
  // Approves the request with a six-digit code; returns who got access.
  virtual base::Result<AllowedPasskey> ApproveAccessRequest(const base::Context& ctx, std::string_view identifier,
                                                            std::string_view code) = 0;
  // The SDK client's consumer and payment operations with the service error.
  virtual std::shared_ptr<ConsumerManagementClient> ConsumerManagement() = 0;
  // Deletes a resource by CRID or resource id (never retried); a resource the service no longer
  // knows is AlreadyGone.
  virtual base::Result<DeleteResult> Delete(const base::Context& ctx, std::string_view identifier) = 0;
  // Denies a request named by device id or code.
  virtual base::Error DenyAccessRequest(const base::Context& ctx, std::string_view identifier,
                                        std::string_view request) = 0;
  // Adds and removes single device keys.
  virtual base::Result<ResourceSummary> EditDeviceGrants(const base::Context& ctx, std::string_view identifier,
                                                         const std::vector<std::string>& add,
                                                         const std::vector<std::string>& remove) = 0;
  // Links the account the token names to the caller and returns its account id; the service
  // must confirm expectedOwnerID. Never retried.
  virtual base::Result<std::string> LinkAccount(const base::Context& ctx, std::string_view accountToken,
                                                std::string_view expectedOwnerID) = 0;
  // One page of the account's resources, every row checked.
  virtual base::Result<ResourcePage> List(const base::Context& ctx, const ListOptions& options) = 0;
  virtual base::Result<Identity> Me(const base::Context& ctx) = 0;
  // A key that enrols one connector; the answer must grant exactly that.
  virtual base::Result<ConnectorEnrollmentToken> MintConnectorEnrollmentToken(
      const base::Context& ctx, MintConnectorEnrollmentTokenOptions options) = 0;
  // A link for crid with explicit limits (a window or a lifetime, one-time use, a session
  // length); the lifetime and session texts must lie within the rule library's bounds. A
  // resource the service does not know is a service error with ShareNotFound.
  virtual base::Result<ShareLink> MintLimitedLink(const base::Context& ctx, std::string_view crid,
                                                  const accessrules::LinkLimits& limits) = 0;
  // A CRID's public preview.
  virtual base::Result<api::Preview> Preview(const base::Context& ctx, std::string_view crid) = 0;
  // The account's publisher profile.
  virtual base::Result<api::Publisher> Publisher(const base::Context& ctx) = 0;
  // Makes a resource of target (or of the connector's app); every requested setting must show in
  // the answer. Never retried.
  virtual base::Result<Published> Publish(const base::Context& ctx, std::string_view target,
                                          const PublishOptions& options) = 0;
  // Takes access away from approved people, in order, and re-reads the resource.
  virtual base::Result<ResourceSummary> RemoveAllowedPasskeys(const base::Context& ctx, std::string_view identifier,
                                                              const std::vector<std::string>& deviceIDs) = 0;
  // One resource by CRID or resource id; the answer must name the resource asked for.
  virtual base::Result<ResourceSummary> Resource(const base::Context& ctx, std::string_view identifier) = 0;
  // The sharing state of a tunnel resource: read, turned on or off, restarted. Only the read is
  // retried.
  virtual base::Result<api::Sharing> RestartSharing(const base::Context& ctx, std::string_view identifier) = 0;
  virtual base::Result<ResourceSummary> SetAccessRequests(const base::Context& ctx, std::string_view identifier,
                                                          bool on) = 0;
  // The credit price of a private resource; expectedVersion -1 uses the service's current one.
  virtual base::Result<ConsumerManagementResult> SetCreditPrice(const base::Context& ctx, std::string_view identifier,
                                                                int64_t creditPrice, int64_t expectedVersion) = 0;
  // Replaces the device grants as a whole (empty clears them).
  virtual base::Result<ResourceSummary> SetDeviceGrants(const base::Context& ctx, std::string_view identifier,
                                                        const std::vector<std::string>& keys) = 0;
  // Sets, or with none removes, the origin header.
  virtual base::Result<ResourceSummary> SetOriginHeader(const base::Context& ctx, std::string_view identifier,
                                                        const std::optional<OriginHeader>& header) = 0;
  // Renames the publisher ("" clears the name); a refused name's reason is PublisherNameReason.
  virtual base::Result<api::Publisher> SetPublisherName(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<api::Sharing> SetSharing(const base::Context& ctx, std::string_view identifier,
                                                const DesiredState& state) = 0;
  virtual base::Result<ResourceSummary> SetSignedIdentity(const base::Context& ctx, std::string_view identifier,
                                                          bool enabled) = 0;
  // A share link for crid with the service's defaults or the given lifetimes; a resource the
  // service does not know is a service error with ShareNotFound.
  virtual base::Result<ShareLink> Share(const base::Context& ctx, std::string_view crid,
                                        const ShareOptions& options) = 0;
  virtual base::Result<api::Sharing> Sharing(const base::Context& ctx, std::string_view identifier) = 0;
  virtual base::Result<api::Preview> UpdatePreview(const base::Context& ctx, std::string_view crid,
                                                   const PreviewPatch& patch) = 0;
  // Checks the local file (PreviewFileError before any request), registers an upload with the
  // sniffed type and size, and sends the file to the address the service names. replaceID (may
  // be empty) names the media the upload replaces. The preview as the service reported it when
  // it registered the upload.
  virtual base::Result<api::Preview> UploadPreview(const base::Context& ctx, std::string_view crid, std::string_view path,
                                                   std::string_view alt, std::string_view replaceID) = 0;
};

// The client authorised by the account API key.
class AccountClient : public Client {
 public:
  // A key that enrols an agent bound to nothing; the answer must grant exactly that.
  virtual base::Result<AgentEnrollmentToken> MintAgentEnrollmentToken(const base::Context& ctx,
                                                                      MintAgentEnrollmentTokenOptions options) = 0;
};

// The account client for config (BaseURL required). Sends nothing.
base::Result<std::shared_ptr<AccountClient>> New(const Config& config);

// Opens the device agent's registered SDK client with the two agent options, base URL first.
using RegisteredAgentOpener = std::function<base::Result<sdk::zarn::Client>(
    const base::Context& ctx, std::shared_ptr<const sdk::zarn::agentClientBaseURLOption> baseURL,
    std::shared_ptr<const sdk::zarn::agentClientHTTPClientOption> httpClient)>;

// The registered-device client for config (BaseURL required, APIKey blank) over the agent that
// open opens; its errors and those of the agent's resource doer are returned unchanged. Sends
// nothing of its own.
base::Result<std::shared_ptr<Client>> NewRegistered(const base::Context& ctx, const Config& config,
                                                    const RegisteredAgentOpener& open);
// The same over the agent-state store of the device's completed registration.
base::Result<std::shared_ptr<Client>> NewRegistered(const base::Context& ctx, const Config& config,
                                                    std::shared_ptr<sdk::zarn::AgentStateStore> store);

// The owner ids the account key may act for (1 to 65).
base::Result<std::vector<std::string>> AccountOwners(const base::Context& ctx, const Config& config);

// The most owners an account answer may list.
inline constexpr size_t kMaxAccountOwners = 65;

}  // namespace cli::api
