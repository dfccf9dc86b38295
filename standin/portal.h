// The stand-in's portal: how its cell answers link knocks, and the content origin that serves a
// resource's bytes to the holder of a live grant.
//
// An open-link knock whose claims verify under the issuer, whose sender key is the claims' user
// key and whose link has not expired is admitted: a success ACK names the resource on the content
// origin and carries a fresh token, and a grant for that token lives for the open time on the
// stand-in's clock. Any other open-link knock is refused with a deny ACK.
//
// A CRID-link knock gets a freshly issued link ("52600") to a resource the store knows, or
// "52602" for an unknown CRID and for a private resource the sender's key may not ask for. A
// per-CRID switch in the store forces any code, another answers with the link of another CRID. Bodies that are neither get the cell's usual
// answer (their own body echoed).
//
// The content origin serves GET /r/<resource id> when the request's "zarn_vsession" cookie is a
// live grant for that resource, else 401 with an empty body. A resource with an edge route (a
// tunnel resource) is served by what the tunnel edge answers for that route, the path after the
// resource id forwarded ("/" when none). Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "standin/issuer.h"
#include "standin/nhp_responder.h"
#include "standin/resources.h"
#include "standin/server.h"
#include "standin/udp_responder.h"

namespace standin {

inline constexpr uint32_t kPortalOpenSeconds = 300;
inline constexpr std::string_view kDenyCode = "403";

struct PortalOptions {
  const Issuer* issuer = nullptr;  // signs issued links and verifies knocked ones; must outlive
  std::shared_ptr<ResourceStore> resources;
  base::Clock* clock = nullptr;    // the real clock when null
  std::string cell_id;
  NHPKey cell_public_key{};
  std::string relay_url;       // named in issued links
  std::string link_origin;     // issued links begin with it
  std::string content_origin;  // "https://host:port" of the content origin
  base::Duration link_ttl = base::kHour;
  // Resources the store does not hold (the tunnel resources), by CRID or resource id (the
  // unpadded base64url of the key's SubjectPublicKeyInfo); null for none.
  std::function<std::optional<Resource>(std::string_view)> more_resources;
  // What the tunnel edge answers to a GET of path for a routing id; null without an edge.
  std::function<Server::RouteAnswer(const std::string& route, const std::string& path)> edge_get;
};

class Portal : public std::enable_shared_from_this<Portal> {
 public:
  explicit Portal(PortalOptions options);

  // The ACK body for a link knock, or nothing when the body is not one.
  std::optional<std::string> Answer(const NHPRequest& req);
  // Makes this portal the cell's answer hook (the cell keeps the portal alive).
  void Install(NHPService& cell);
  // Serves "/r/" of the content origin on server (the server keeps the portal alive).
  void AttachContent(Server& server);
  Server::RouteAnswer ServeContent(const SeenRequest& req, std::string_view path);

  void SetContentOrigin(std::string origin);
  // Grants made so far (live or not).
  size_t Grants() const;
  // Knocks and other requests the cell handed to Answer so far.
  size_t Knocks() const { return knocks_.load(); }

 private:
  std::string openLink(const NHPRequest& req, const base::json::Value& body);
  std::string cridLink(const NHPRequest& req, std::string_view crid);
  // The store's resource, else one of more_resources.
  std::optional<Resource> byCRID(std::string_view crid) const;
  std::optional<Resource> byID(std::string_view id) const;
  std::optional<Resource> byPublicKey(base::ByteSpan der) const;
  base::Time now() const { return clock_->Now(); }

  PortalOptions options_;
  base::Clock* clock_;
  mutable std::mutex mu_;
  uint64_t next_session_ = 0x5e55'0000'0000'0001;
  std::atomic<size_t> knocks_{0};
};

}  // namespace standin
