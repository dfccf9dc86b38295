// Resources, portals and sessions. A resource is a protected target that the service knows by a
// CRID and by the resource's public key; a portal is a link minted for a resource that lets its
// holder in for a limited time or number of sessions; a session is one visitor's use of a portal.
// Every operation is a method of Client (client.h); every answer of a creating or mutating call
// is checked against the request before it is believed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/consumer_policy.h"

namespace base::json {
class ObjectReader;
}  // namespace base::json

namespace sdk::zarn {

struct Portal;
struct portalOptions;
class portalOptionApplier;
using PortalOption = std::shared_ptr<const portalOptionApplier>;

// A resource as the SDK hands it out.
struct Resource {
  std::optional<ConsumerAccessPolicy> ConsumerAccess;  // "consumer_access"
  std::optional<Client> client;                        // the client it is bound to; never encoded
  std::string CRID;                                    // "crid"
  std::string ResourcePublicKey;                       // "resource_public_key"
  std::string TargetURL;                               // "target_url"
  std::string Status;                                  // "status", when non-empty
  std::string Description;                             // "description", when non-empty
  std::vector<std::string> Tags;                       // "tags", when non-empty
  std::optional<std::string> CustomDomain;             // "custom_domain"
  std::optional<std::string> Alias;                    // "alias"
  std::optional<bool> Private;                         // "private"
  std::optional<bool> AccessRequests;                  // "access_requests"
  std::optional<int64_t> ZARNCount;                    // "zarn_count"
  std::optional<base::Time> CreatedAt;                 // "created_at"
  std::optional<base::Time> ExpiresAt;                 // "expires_at"

  // Mints a portal through the client the resource is bound to.
  base::Result<Portal> CreatePortal(const base::Context& ctx,
                                    const std::vector<PortalOption>& options = {}) const;
  // The keys above in that order; absent members left out.
  base::Result<std::string> MarshalJSON() const;
};

// A minted portal link.
struct Portal {
  std::string CRID;
  std::string ResourcePublicKey;
  std::string Link;
  std::string Site;
  std::optional<base::Time> ExpiresAt;
  std::optional<int64_t> ExpiresInSeconds;
  std::string ZARNID;
  std::string Label;
  std::optional<std::string> TargetPath;
};

// A portal and the resource it was made for (CreatePortalForURL).
struct PortalForURL {
  zarn::Portal Portal;
  zarn::Resource Resource;
};

// ---------------------------------------------------------------------------------------------
// Options

// What resource options write: the request members of the same meaning.
struct resourceOptions {
  std::optional<ConsumerAccessPolicy> consumerAccess;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::string customDomain;
  std::string alias;
  std::optional<bool> private_;
};
class resourceOptionApplier {
 public:
  virtual ~resourceOptionApplier() = default;
  virtual base::Error applyResourceOption(resourceOptions& opts) const = 0;
};
using ResourceOption = std::shared_ptr<const resourceOptionApplier>;

struct portalOptions {
  std::string notBefore;  // RFC 3339 in UTC, or empty
  std::string expiresAt;  // RFC 3339 in UTC, or empty
  std::string expiresIn;  // a formatAPIDuration text, or empty
  std::string label;
  std::optional<bool> oneTimeUse;
  std::optional<int64_t> maxSessions;  // 0 is sent
  std::string sessionDuration;         // a formatAPIDuration text, or empty
  std::string targetPath;
  std::optional<bool> private_;  // CreatePortalForURL only
  std::string name;              // CreatePortalForURL only
};
class portalOptionApplier {
 public:
  virtual ~portalOptionApplier() = default;
  virtual base::Error applyPortalOption(portalOptions& opts) const = 0;
};
class portalOptionFunc final : public portalOptionApplier {
 public:
  explicit portalOptionFunc(std::function<base::Error(portalOptions&)> fn) : fn_(std::move(fn)) {}
  base::Error applyPortalOption(portalOptions& opts) const override { return fn_(opts); }

 private:
  std::function<base::Error(portalOptions&)> fn_;
};

// The link expires span after it is minted (at least a minute, whole seconds).
PortalOption ValidFor(base::Duration span);
// The link works from start until end (end after start, both on whole seconds).
PortalOption WithAccessWindow(base::Time start, base::Time end);
PortalOption OneTimeUse();
PortalOption Reusable();
// At most n sessions (0 allowed); n must not be negative.
PortalOption MaxSessions(int64_t n);
// Each session lasts span (at least a second, whole seconds).
PortalOption WithSessionDuration(base::Duration span);

// ---------------------------------------------------------------------------------------------
// Management records. Their JSON forms (MarshalJSON) write the members in the order below with
// the keys the readers take; empty and absent members are left out unless noted.

struct LinkDefaults {
  std::string ExpiresIn;        // "expires_in", always written
  bool OneTimeUse = false;      // "one_time_use", always written
  std::string SessionDuration;  // "session_duration"
  std::string RuleName;         // "rule_name"
  base::Result<std::string> MarshalJSON() const;
};

struct ManagedResource {
  std::string ResourceID;
  std::string CRID;
  std::string Type;
  std::string Status;
  std::optional<std::string> TargetURL;
  std::optional<std::string> Description;
  std::vector<std::string> Tags;
  std::string CustomDomain;
  std::string Alias;
  std::string Slug;
  std::optional<bool> PreserveHost;
  std::optional<bool> Private;
  std::optional<bool> AccessRequests;
  std::optional<ConsumerAccessPolicy> ConsumerAccess;
  std::optional<int64_t> ConsumerAccessVersion;
  std::optional<zarn::LinkDefaults> LinkDefaults;
  std::vector<std::string> AllowedDeviceKeys;
  std::optional<int64_t> SessionDurationCap;
  std::optional<int64_t> ZARNCount;
  std::string DesiredState;
  std::optional<int64_t> ServingEpoch;
  std::string KnockResourceID;
  std::string ConnectorRoutingID;
  std::optional<base::Time> CreatedAt;
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> TombstonedAt;
  base::Result<std::string> MarshalJSON() const;
};

struct ManagementMeta {
  std::string RequestID;            // "request_id"
  std::optional<int64_t> PageSize;  // "page_size"
  std::optional<bool> HasMore;      // "has_more"
  std::string NextCursor;           // "next_cursor"
  base::Result<std::string> MarshalJSON() const;
};

template <class T>
struct ManagementPage {
  std::vector<T> Data;
  ManagementMeta Meta;
};

template <class T>
struct ManagementResponse {
  std::optional<T> Data;
  ManagementMeta Meta;
};

struct PortalSummary {
  std::string ZARNID;  // "zarn_id"
  std::optional<std::string> Label;
  std::string Status;
  std::optional<bool> OneTimeUse;
  std::optional<int64_t> MaxSessions;
  std::optional<int64_t> SessionDuration;
  std::optional<int64_t> UseCount;
  std::string ZARNSite;
  std::optional<std::string> TargetPath;
  std::optional<base::Time> CreatedAt;
  std::optional<base::Time> ExpiresAt;
  base::Result<std::string> MarshalJSON() const;
};

struct ResourceDetail {
  std::optional<ManagedResource> Resource;
  std::vector<PortalSummary> ZARNs;  // "zarns"
  base::Result<std::string> MarshalJSON() const;
};

struct ResourceSession {
  std::string SessionID;  // "session_id"
  std::string ZARNID;     // "zarn_id"
  std::string SourceIP;   // "src_ip"
  std::string UserAgent;  // "user_agent"
  std::optional<base::Time> CreatedAt;
  std::optional<base::Time> LastSeenAt;
  base::Result<std::string> MarshalJSON() const;
};

struct SessionTermination {
  std::optional<int64_t> Terminated;  // "terminated"
  base::Result<std::string> MarshalJSON() const;
};

struct SessionTerminationPage {
  std::optional<SessionTermination> Data;
  ManagementMeta Meta;
};

struct ResourceListOptions {
  std::string Cursor;
  int64_t Limit = 0;  // 0: the service's default; else 1 to 100
  std::string Alias;
  std::string Slug;
  std::vector<std::string> Status;
  std::string Type;
};

struct PageOptions {
  std::string Cursor;
  int64_t Limit = 0;
};

// A partial update: only present fields are sent.
struct ResourceUpdate {
  std::optional<std::string> Description;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> CustomDomain;
  std::optional<bool> PreserveHost;
  std::optional<std::string> Alias;
  bool ClearAlias = false;  // sends "alias": null
  std::optional<ConsumerAccessPolicy> ConsumerAccess;
  std::optional<int64_t> ExpectedConsumerAccessVersion;
  std::optional<bool> AccessRequests;
  std::optional<std::vector<std::string>> AllowedDeviceKeys;
  std::optional<std::vector<std::string>> AllowedDeviceKeysAdd;
  std::optional<std::vector<std::string>> AllowedDeviceKeysRemove;
  std::optional<zarn::LinkDefaults> LinkDefaults;
  bool ClearLinkDefaults = false;  // sends "link_defaults": null

  // The present fields in the order above; with a clear flag, every member sorted by key.
  base::Result<std::string> MarshalJSON() const;
  bool empty() const;
};

// ---------------------------------------------------------------------------------------------
// Checks shared with the other resource calls

// The "data" of a resource creation answer.
struct createResourceResponse {
  std::optional<ConsumerAccessPolicy> ConsumerAccess;
  std::string ResourceID;  // the resource's public key
  std::string CRID;
  std::string TargetURL;
  std::string Status;
  std::string Description;
  std::vector<std::string> Tags;
  std::optional<std::string> CustomDomain;
  std::optional<std::string> Alias;
  std::optional<bool> Private;
  std::optional<bool> AccessRequests;
  std::optional<int64_t> ZARNCount;
  std::optional<base::Time> CreatedAt;
  std::optional<base::Time> ExpiresAt;

  // The resource, not yet bound to a client, once its key and key-bound CRID check out (an
  // outcome-unknown error otherwise).
  base::Result<zarn::Resource> resource() const;
};
// Reads the members above from the answer's "data" by the answer rules (answer.h).
void readCreateResourceResponse(base::json::ObjectReader& r, createResourceResponse* out);

// A present record with a valid, key-bound identity (CRID, resource id, or both).
base::Error validateManagedResource(const ManagedResource* record);
// Whether the record is the one requested by CRID or resource public key.
bool managedResourceMatches(const ManagedResource& record, std::string_view requested);
base::Error validateManagementMeta(const ManagementMeta& meta);
// "/v1/resources/" and the escaped id (a CRID or a resource public key).
base::Result<std::string> managementPath(std::string_view id);
// "cursor" and "limit" (when set), form-encoded.
base::Result<std::string> managementQuery(std::string_view cursor, int64_t limit);

}  // namespace sdk::zarn
