// The SDK client: where the API lives, how requests are sent and authorised, and how large an
// answer may be. Built once by NewClient from a credential provider and options, then read-only
// and safe to share between tasks.
//
//   auto client = sdk::zarn::NewClient(sdk::zarn::BearerToken(key),
//                                      {sdk::zarn::WithBaseURL("https://api.example"),
//                                       sdk::zarn::WithHTTPClient(transport)});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/agent/runtime_options.h"

namespace sdk::zarn {

// Sends one HTTP request (the default HTTP client below, the command line's transport, or a test's).
using HTTPDoer = base::http::Doer;

// The API origin a client talks to unless told otherwise.
inline constexpr std::string_view kDefaultBaseURL = "https://api.zarn.dev";
// The maker's terms page and the service's pricing page, shown by the command line in the terms
// notice and in the hint of a quota refusal. Settings of the build.
inline constexpr std::string_view kTermsPageURL = "https://zarn.dev/terms";
inline constexpr std::string_view kPricingPageURL = "https://zarn.dev/pricing";
// The SDK's product token and release, sent as "zarn-cppsdk/v0.31.0".
inline constexpr std::string_view kSDKProductToken = "zarn-cppsdk";
inline constexpr std::string_view kSDKVersion = "v0.31.0";

// ---------------------------------------------------------------------------------------------
// Credential providers

// Sets the Authorization header of each request (or fails). Absent requests are refused.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual base::Error Authorize(const base::Context& ctx, base::http::Request* req) = 0;
};

// A fixed bearer token: "Bearer " and the token with surrounding white space trimmed.
class bearerTokenCredential final : public CredentialProvider {
 public:
  explicit bearerTokenCredential(std::string token) : token_(std::move(token)) {}
  ~bearerTokenCredential() override;
  base::Error Authorize(const base::Context& ctx, base::http::Request* req) override;

 private:
  std::string token_;
};
std::shared_ptr<CredentialProvider> BearerToken(std::string token);

// A plain function with Authorize's signature.
class CredentialProviderFunc final : public CredentialProvider {
 public:
  using Fn = std::function<base::Error(const base::Context&, base::http::Request*)>;
  explicit CredentialProviderFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Error Authorize(const base::Context& ctx, base::http::Request* req) override;
  bool empty() const { return !fn_; }

 private:
  Fn fn_;
};

// Reuses the Authorization value an inner provider produced for ttl; when it is missing or
// stale exactly one caller refreshes it while the others wait for that refresh (or for their
// own context to end).
class cachedCredentialProvider final : public CredentialProvider {
 public:
  using NowFn = std::function<base::Time()>;
  // now defaults to the wall clock.
  cachedCredentialProvider(std::shared_ptr<CredentialProvider> provider, base::Duration ttl,
                           NowFn now = nullptr);
  ~cachedCredentialProvider() override;

  base::Error Authorize(const base::Context& ctx, base::http::Request* req) override;

  // Pre-seeds the cache with a value known to be current.
  void Seed(std::string authorization, base::Time expires_at);

  const std::shared_ptr<CredentialProvider>& provider() const { return provider_; }
  base::Duration ttl() const { return ttl_; }

 private:
  base::Error refresh(const base::Context& ctx, base::http::Request* req, const base::Chan<int>& done);

  std::shared_ptr<CredentialProvider> provider_;
  base::Duration ttl_;
  NowFn now_;

  std::mutex mu_;
  std::string authorization_;
  base::Time expires_at_;
  // The refresh in flight, closed once when it ends (which wakes every waiter).
  std::optional<base::Chan<int>> refresh_done_;
};
std::shared_ptr<cachedCredentialProvider> newCachedCredentialProvider(
    std::shared_ptr<CredentialProvider> provider, base::Duration ttl,
    cachedCredentialProvider::NowFn now = nullptr);

// ---------------------------------------------------------------------------------------------
// Options

// Which kind of option last set a setting: none, a public option, or an agent option.
using clientOptionSource = uint8_t;
inline constexpr clientOptionSource kOptionSourceNone = 0;
inline constexpr clientOptionSource kOptionSourcePublic = 1;
inline constexpr clientOptionSource kOptionSourceAgent = 2;

struct clientOptions {
  int64_t maxResponseBodyBytes = 0;
  std::string baseURL{kDefaultBaseURL};
  std::shared_ptr<HTTPDoer> httpClient;  // the default HTTP client unless an option sets one
  std::string issuerStatePath;
  clientOptionSource baseURLSource = kOptionSourceNone;
  clientOptionSource httpClientSource = kOptionSourceNone;
};

class ClientOption {
 public:
  virtual ~ClientOption() = default;
  virtual base::Error applyClientOption(clientOptions& opts) const = 0;
};
using ClientOptionPtr = std::shared_ptr<const ClientOption>;

class clientOptionFunc final : public ClientOption {
 public:
  explicit clientOptionFunc(std::function<base::Error(clientOptions&)> fn) : fn_(std::move(fn)) {}
  base::Error applyClientOption(clientOptions& opts) const override { return fn_(opts); }

 private:
  std::function<base::Error(clientOptions&)> fn_;
};

ClientOptionPtr WithBaseURL(std::string url);
ClientOptionPtr WithHTTPClient(std::shared_ptr<HTTPDoer> client);

// An option of the device agent runtime's three calls that also serves every opener of an SDK
// Client.
class AgentResourceClientOption : public AgentRuntimeRegistrationOption,
                                  public AgentRuntimeRefreshOption,
                                  public AgentRuntimeRecoveryOption,
                                  public ClientOption {};

// The device agent runtime's options, seen as client options: they write the same two settings
// as the public options above, with the agent source.
class agentClientBaseURLOption final : public AgentResourceClientOption {
 public:
  explicit agentClientBaseURLOption(std::string url) : url_(std::move(url)) {}
  base::Error applyClientOption(clientOptions& opts) const override;
  base::Error applyAgentRuntimeOption(nativeAgentRuntimeConfig& cfg) const override;
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};
class agentClientHTTPClientOption final : public AgentResourceClientOption {
 public:
  explicit agentClientHTTPClientOption(std::shared_ptr<HTTPDoer> client) : client_(std::move(client)) {}
  base::Error applyClientOption(clientOptions& opts) const override;
  base::Error applyAgentRuntimeOption(nativeAgentRuntimeConfig& cfg) const override;
  const std::shared_ptr<HTTPDoer>& client() const { return client_; }

 private:
  std::shared_ptr<HTTPDoer> client_;
};
std::shared_ptr<const agentClientBaseURLOption> WithAgentClientBaseURL(std::string url);
// The agent client's base URL rule: HTTPS or loopback HTTP under the name "agent client base
// URL" with kind; every trailing "/" removed.
base::Result<std::string> validateAgentClientBaseURL(std::string_view url, const base::Kind& kind);
std::shared_ptr<const agentClientHTTPClientOption> WithAgentClientHTTPClient(std::shared_ptr<HTTPDoer> client);

// Resolves options in order over the defaults; the first failure is returned unchanged.
base::Result<clientOptions> applyClientOptions(const std::vector<ClientOptionPtr>& options);

// Claims a setting for an option kind: succeeds when the setting is unset or was set by the same
// kind, else "zarn: invalid client config: set only one of PUBLIC or AGENT".
base::Error claimClientOptionSource(clientOptionSource& source, clientOptionSource claimant,
                                    std::string_view public_name, std::string_view agent_name);

// ---------------------------------------------------------------------------------------------
// Client

// Records of the operations below, defined in their own headers.
struct AccessRule;   // access_rules.h
struct AccessRules;  // access_rules.h
struct ShareResourceOptions;  // share.h
struct ShareLink;             // share.h
struct Publisher;             // publisher.h
struct ResourcePreview;       // preview.h
struct PreviewPatch;          // preview.h
struct PreviewUploadForm;     // preview.h
// resources.h
struct Resource;
struct Portal;
struct PortalForURL;
struct ManagedResource;
struct ResourceDetail;
struct PortalSummary;
struct ResourceSession;
struct SessionTerminationPage;
struct ResourceListOptions;
struct PageOptions;
struct ResourceUpdate;
template <class T>
struct ManagementPage;
template <class T>
struct ManagementResponse;
class portalOptionApplier;
class resourceOptionApplier;
struct ConnectorResource;               // connector_resources.h
struct EnsureConnectorResourceResult;   // connector_resources.h
class ConnectorResourceOption;          // connector_resources.h
struct CRIDPaymentPolicy;               // consumer_policy.h
struct PublisherStripeDeviceConsent;    // payments.h
struct ConsumerAccessPolicy;            // consumer_policy.h
struct ConsumerInvitation;              // consumer_access.h
struct ConsumerGrant;                   // consumer_access.h
struct ConsumerGrantApproval;           // consumer_access.h
template <class T>
struct ConsumerPage;                    // consumer_access.h

class Client {
 public:
  const std::string& baseURL() const { return baseURL_; }
  const std::shared_ptr<HTTPDoer>& httpClient() const { return httpClient_; }
  const std::shared_ptr<CredentialProvider>& credentials() const { return credentials_; }
  int64_t maxResponseBodyBytes() const { return maxResponseBodyBytes_; }
  bool registered() const { return registered_; }

  // The transport that sends other code's REST requests with this registered client's device
  // credential, on an allow-list of routes (agent/resource_transport.h). Only a registered
  // client has one.
  base::Result<std::shared_ptr<HTTPDoer>> RegisteredAgentResourceHTTPDoer() const;

  // The account's access-rule library (access_rules.h).
  base::Result<zarn::AccessRules> AccessRules(const base::Context& ctx) const;
  // Replaces the library read at `version` with items and the quick-share rule.
  base::Result<zarn::AccessRules> SaveAccessRules(const base::Context& ctx, int64_t version,
                                                  const std::vector<AccessRule>& items,
                                                  std::string_view quickShareRuleID) const;

  // Mints a short-lived share link for one of the account's resources (share.h); options may be
  // absent.
  base::Result<ShareLink> ShareResource(const base::Context& ctx, std::string_view crid,
                                        const ShareResourceOptions* options = nullptr) const;

  // The public preview of one of the account's CRIDs, a change to it, and a form for uploading
  // new media (preview.h). Each answer must show a revision that grew where the call changes it.
  base::Result<ResourcePreview> Preview(const base::Context& ctx, std::string_view crid) const;
  base::Result<ResourcePreview> UpdatePreview(const base::Context& ctx, std::string_view crid,
                                              const PreviewPatch& patch) const;
  base::Result<PreviewUploadForm> CreatePreviewUpload(const base::Context& ctx, std::string_view crid,
                                                      int64_t revision, std::string_view contentType, int64_t size,
                                                      std::string_view alt,
                                                      const std::optional<std::string>& replaceID) const;
  // The account's publisher profile, and a new name for it (sent as given; "" clears it).
  base::Result<zarn::Publisher> Publisher(const base::Context& ctx) const;
  base::Result<zarn::Publisher> SetPublisherName(const base::Context& ctx, std::string_view name) const;

  // Resources, portals and sessions (resources.h). Options may not be null; ids are CRIDs or
  // resource public keys.
  //
  // A resource bound to this client with only its CRID set; nothing is checked or sent.
  zarn::Resource ResourceByCRID(std::string_view crid) const;
  // Protects an http(s) URL as a resource; CreateResource is the same call.
  base::Result<zarn::Resource> ProtectURL(const base::Context& ctx, std::string_view targetURL,
                                          const std::vector<std::shared_ptr<const resourceOptionApplier>>& options = {}) const;
  base::Result<zarn::Resource> CreateResource(const base::Context& ctx, std::string_view targetURL,
                                              const std::vector<std::shared_ptr<const resourceOptionApplier>>& options = {}) const;
  // Mints a portal for a resource bound to this client or to none.
  base::Result<zarn::Portal> CreatePortal(const base::Context& ctx, const zarn::Resource* resource,
                                          const std::vector<std::shared_ptr<const portalOptionApplier>>& options = {}) const;
  // Protects a URL and mints a portal for it in one request.
  base::Result<PortalForURL> CreatePortalForURL(const base::Context& ctx, std::string_view targetURL,
                                                const std::vector<std::shared_ptr<const portalOptionApplier>>& options = {}) const;
  base::Error RevokePortal(const base::Context& ctx, std::string_view crid, std::string_view portalID) const;
  base::Result<ManagementPage<ManagedResource>> ListResources(const base::Context& ctx,
                                                              const ResourceListOptions& options) const;
  base::Result<ManagementResponse<ResourceDetail>> GetResource(const base::Context& ctx, std::string_view id) const;
  base::Result<ManagementResponse<ManagedResource>> UpdateResource(const base::Context& ctx, std::string_view id,
                                                                   const ResourceUpdate& update) const;
  base::Error RevokeResource(const base::Context& ctx, std::string_view id) const;
  base::Result<ManagementPage<PortalSummary>> ListPortals(const base::Context& ctx, std::string_view id,
                                                          const PageOptions& options) const;
  base::Result<ManagementPage<ResourceSession>> ListSessions(const base::Context& ctx, std::string_view id,
                                                             std::string_view cursor) const;
  base::Error TerminateSession(const base::Context& ctx, std::string_view id, std::string_view sessionID) const;
  base::Result<SessionTerminationPage> TerminateSessions(const base::Context& ctx, std::string_view id,
                                                         std::string_view cursor) const;

  // Whether other is this client or a copy of it (not merely one with the same settings).
  bool sameClient(const Client& other) const { return identity_ == other.identity_; }
  // Connector resources (connector_resources.h): the slug's tunnel resource, found or created.
  base::Result<EnsureConnectorResourceResult> EnsureConnectorResource(const base::Context& ctx,
                                                                      std::string_view slug) const;
  base::Result<EnsureConnectorResourceResult> EnsureConnectorResourceWithOptions(
      const base::Context& ctx, std::string_view slug,
      const std::vector<std::shared_ptr<const ConnectorResourceOption>>& options) const;
  base::Result<ConnectorResource> GetConnectorResource(const base::Context& ctx, std::string_view crid) const;
  base::Result<ConnectorResource> GetConnectorResourceBySlug(const base::Context& ctx,
                                                             std::string_view slug) const;
  base::Error DeleteConnectorResource(const base::Context& ctx, std::string_view crid) const;

  // Publisher payments (payments.h). The consent flow for a browser that returns to the service:
  // the provider's consent address.
  base::Result<std::string> ConnectPublisherStripe(const base::Context& ctx) const;
  // The consent flow for a browser that returns to a loopback port of this device.
  base::Result<PublisherStripeDeviceConsent> ConnectPublisherStripeForDevice(const base::Context& ctx,
                                                                             int64_t loopbackPort) const;
  // Hands the state and code the browser brought back to the service.
  base::Error CompletePublisherStripe(const base::Context& ctx, std::string_view state, std::string_view code) const;
  // A price on the connected account for an offer (amount in cents; interval "", "month" or
  // "year"), or the existing price of the same offer, which must be expectedPriceID.
  base::Result<CRIDPaymentPolicy> CreatePublisherStripePrice(const base::Context& ctx, std::string_view name,
                                                             int64_t amount, std::string_view interval) const;
  base::Result<CRIDPaymentPolicy> MatchPublisherStripePrice(const base::Context& ctx, std::string_view name,
                                                            int64_t amount, std::string_view interval,
                                                            std::string_view expectedPriceID) const;
  // The connected account's id; empty when none is connected.
  base::Result<std::string> PublisherStripeAccount(const base::Context& ctx) const;

  // Consumer access (consumer_access.h) of the resource crid. Replaces its policy, read at
  // expectedVersion, with policy (whose Version must be expectedVersion + 1).
  base::Error UpdateConsumerAccess(const base::Context& ctx, std::string_view crid, int64_t expectedVersion,
                                   ConsumerAccessPolicy policy) const;
  base::Result<ConsumerInvitation> InviteConsumer(const base::Context& ctx, std::string_view crid,
                                                  std::string_view email) const;
  base::Result<ConsumerInvitation> ResendConsumerInvitation(const base::Context& ctx, std::string_view crid,
                                                            std::string_view invitationID,
                                                            int64_t expectedVersion) const;
  base::Result<ConsumerInvitation> RevokeConsumerInvitation(const base::Context& ctx, std::string_view crid,
                                                            std::string_view invitationID,
                                                            int64_t expectedVersion) const;
  base::Result<ConsumerPage<ConsumerInvitation>> ListConsumerInvitations(const base::Context& ctx,
                                                                         std::string_view crid,
                                                                         std::string_view cursor) const;
  base::Result<ConsumerGrant> ApproveConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                   std::string_view grantID,
                                                   const ConsumerGrantApproval& approval) const;
  base::Result<ConsumerGrant> DenyConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                std::string_view grantID, int64_t expectedVersion) const;
  base::Result<ConsumerGrant> RevokeConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                  std::string_view grantID, int64_t expectedVersion) const;
  base::Result<ConsumerPage<ConsumerGrant>> ListConsumerGrants(const base::Context& ctx, std::string_view crid,
                                                               std::string_view cursor) const;

 private:
  base::Result<base::http::URL> connectPublisherStripe(const base::Context& ctx, std::string_view path) const;
  base::Result<CRIDPaymentPolicy> publisherStripePrice(const base::Context& ctx, std::string_view name, int64_t amount,
                                                       std::string_view interval,
                                                       std::string_view expectedPriceID) const;
  base::Result<zarn::AccessRules> accessRules(const base::Context& ctx, std::string_view method,
                                              std::function<base::Result<std::string>()> body) const;

  friend base::Result<Client> NewClient(std::shared_ptr<CredentialProvider>, const std::vector<ClientOptionPtr>&);
  friend Client newRegisteredAgentClient(std::shared_ptr<CredentialProvider>, std::string,
                                         std::shared_ptr<HTTPDoer>, int64_t);
  Client() = default;

  int64_t maxResponseBodyBytes_ = 0;
  std::shared_ptr<CredentialProvider> credentials_;
  std::string baseURL_;
  std::shared_ptr<HTTPDoer> httpClient_;
  bool registered_ = false;
  // Made once when the client is made and shared by its copies: what sameClient compares.
  std::shared_ptr<const int> identity_ = std::make_shared<const int>(0);
};

base::Result<Client> NewClient(std::shared_ptr<CredentialProvider> provider,
                               const std::vector<ClientOptionPtr>& options = {});
// The device agent runtime's client for a registered device (checked by its opener); a cap of 0
// is the default response-body cap.
Client newRegisteredAgentClient(std::shared_ptr<CredentialProvider> provider, std::string baseURL,
                                std::shared_ptr<HTTPDoer> httpClient, int64_t maxResponseBodyBytes = 0);

// The process-wide HTTP client of clients that set none: HTTPS with the system roots, proxies from
// the environment, gzip decoded transparently, redirects returned rather than followed, no
// cookies, 30 s for the whole exchange.
std::shared_ptr<HTTPDoer> defaultHTTPClient();
inline constexpr base::Duration kDefaultHTTPTimeout = base::kSecond * 30;
// An HTTP client with the default client's settings and the given trusted roots (a PEM file; the
// system's roots when empty).
std::shared_ptr<HTTPDoer> newHTTPClient(std::string caFile = "");

// "zarn-cppsdk/v0.31.0", computed once.
const std::string& sdkUserAgent();
// The User-Agent for a release version: the token alone when version is "" or "(devel)".
std::string computeSDKUserAgent(std::string_view version);

// ---------------------------------------------------------------------------------------------
// Checks shared with the rest of the SDK and the device agent runtime

base::Error setBearer(base::http::Request* req, std::string_view token);
base::Error validateExactBearerToken(std::string_view value, std::string_view label, const base::Kind& kind);
base::Error validateHeaderValueWithKind(std::string_view value, std::string_view label, const base::Kind& kind);
base::Error validateClientCredentialProvider(const CredentialProvider* provider, std::string_view baseURL);
base::Error validateCredentials(const base::Context& ctx, CredentialProvider& provider, std::string_view baseURL);

// An http or https URL with a host and no user information.
base::Result<base::http::URL> parseHTTPURL(std::string_view url, std::string_view label, const base::Kind& kind);
base::Error validateHTTPSOrLoopbackURL(std::string_view url, std::string_view label, const base::Kind& kind);
bool isLoopbackHost(std::string_view host);

}  // namespace sdk::zarn
