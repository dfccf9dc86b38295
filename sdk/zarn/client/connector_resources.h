// Connector resources: protected resources of type "tunnel" that a device's connector serves,
// named by a slug, identified by a P-256 public key, bound to a CRID derived from that key, routed
// by a connector routing id and admitted through a knock resource id.
//
// Every reply that describes one, whether it comes over REST or over the native knock path,
// passes connectorResource before it becomes a ConnectorResource.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/consumer_policy.h"
#include "sdk/zarn/client/resources.h"

namespace base::json {
class ObjectReader;
class Writer;
}  // namespace base::json

namespace sdk::zarn {

// A Connector resource as the service sends it. Note the resource key's wire name "resource_id".
struct connectorResourceWire {
  std::optional<ConsumerAccessPolicy> ConsumerAccess;  // "consumer_access"
  std::string ResourcePublicKey;                       // "resource_id"
  std::string CRID;                                    // "crid"
  std::string ConnectorRoutingID;                      // "connector_routing_id"
  std::string KnockResourceID;                         // "knock_resource_id"
  std::string Type;                                    // "type"
  std::string Status;                                  // "status"
  std::string Slug;                                    // "slug"
  std::optional<std::string> Alias;                    // "alias"
  std::optional<bool> Private;                         // "private"
  std::optional<bool> AccessRequests;                  // "access_requests"
};

struct ConnectorResource;
// The reply check: the identifiers, their binding and their separation, the type, the slug (and
// the requested one when given), the alias and the status. client may be null (native replies);
// an empty requestedSlug or expectedCRID checks nothing of that kind. A revoked resource is the
// ErrConnectorResourceRevoked error when revokedIsError, else an invalid reply. Every other
// failure is an invalid-reply error (invalidConnectorResourceResponse).
base::Result<ConnectorResource> connectorResource(const connectorResourceWire& wire, const Client* client,
                                                  std::string_view requestedSlug, std::string_view expectedCRID,
                                                  bool revokedIsError);

// A Connector resource the service confirmed as active.
struct ConnectorResource {
  std::optional<ConsumerAccessPolicy> ConsumerAccess;  // "consumer_access", omitted when absent
  std::string ResourcePublicKey;                       // "resource_public_key"
  std::string CRID;                                    // "crid"
  std::string ConnectorRoutingID;                      // "connector_routing_id"
  std::string KnockResourceID;                         // "knock_resource_id"
  std::string Slug;                                    // "slug"
  std::optional<std::string> Alias;                    // "alias", omitted when absent
  std::optional<bool> Private;                         // "private", omitted when absent
  std::optional<bool> AccessRequests;                  // "access_requests", omitted when absent

  // The client the record was obtained from; none for records made from native replies.
  const Client* client() const { return client_ ? &*client_ : nullptr; }

  // Mints a portal for this resource through its client; refused for records without one.
  base::Result<Portal> CreatePortal(const base::Context& ctx, const std::vector<PortalOption>& options = {}) const;

  // The members above in that order (the client is never written).
  void WriteJSON(base::json::Writer& w) const;
  base::Result<std::string> MarshalJSON() const;

 private:
  friend base::Result<ConnectorResource> connectorResource(const connectorResourceWire&, const Client*,
                                                           std::string_view, std::string_view, bool);
  std::optional<Client> client_;
};

// Reads a connectorResourceWire's members from the object r is set up on (unknown members as
// r's mode says).
void ReadConnectorResourceWire(base::json::ObjectReader& r, connectorResourceWire* out);

// "zarn: invalid Zarn Connector resource response: zarn: invalid API response: MESSAGE".
base::Error invalidConnectorResourceResponse(std::string_view message);
template <class... Args>
base::Error invalidConnectorResourceResponsef(std::string_view format, const Args&... args) {
  return invalidConnectorResourceResponse(base::Sprintf(format, args...));
}

// The four REST operations, for classifyConnectorResourceError. Ensure and delete are mutations.
enum class connectorResourceOperation : uint8_t { kEnsure, kGetByCRID, kGetBySlug, kDelete };

// Marks untrusted mutation answers "mutation outcome unknown", makes every invalid reply carry the
// Connector invalid-reply error, and names the service refusals each operation knows (slug
// conflict, tombstoned, not found). Anything else comes back unchanged.
base::Error classifyConnectorResourceError(connectorResourceOperation op, base::Error err);

struct EnsureConnectorResourceResult {
  ConnectorResource Resource;
  bool FoundExisting = false;  // the service found the slug's resource instead of creating one
};

// What options of EnsureConnectorResourceWithOptions fill.
struct connectorResourceOptions {
  std::optional<ConsumerAccessPolicy> consumerAccess;
  std::optional<bool> private_;
  std::string name;
};

class ConnectorResourceOption {
 public:
  virtual ~ConnectorResourceOption() = default;
  virtual base::Error applyConnectorResourceOption(connectorResourceOptions& opts) const = 0;
};
using ConnectorResourceOptionPtr = std::shared_ptr<const ConnectorResourceOption>;

}  // namespace sdk::zarn
