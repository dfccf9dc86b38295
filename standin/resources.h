// The stand-in's protected resources: per resource a P-256 key made here, its resource id and
// CRID, its content, whether it is private, and the device keys allowed to ask for it.
// Safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "standin/content.h"

namespace standin {

// The CRID version the stand-in gives its resources: a test version.
inline constexpr uint8_t kStandinCRIDVersion = 0x81;

struct ResourceSpec {
  std::string content;
  // Used in place of content when set (a served file).
  std::shared_ptr<const Content> body;
  std::string content_type = "application/octet-stream";
  bool is_private = false;
  // X25519 public keys of the devices that may ask for a link to a private resource.
  std::vector<std::array<uint8_t, 32>> allowed_device_keys;
  std::string publisher_name = "Stand-in Publisher";
  bool publisher_verified = true;
};

struct Resource {
  std::string id;
  std::string crid;
  std::vector<uint8_t> public_key_der;  // SubjectPublicKeyInfo of the resource's P-256 key
  // Shared by every copy of the resource: a lookup never copies the bytes.
  std::shared_ptr<const Content> content;
  std::string content_type;
  bool is_private = false;
  std::vector<std::array<uint8_t, 32>> allowed_device_keys;
  std::string publisher_name;
  bool publisher_verified = false;
  base::Time created_at;
  // When set, every CRID-link request for this resource is answered with this code.
  std::optional<std::string> forced_code;
  // When set, CRID-link requests for this resource are answered as for this other CRID.
  std::optional<std::string> answer_as_crid;
  // A tunnel resource's routing id: its content is what the tunnel edge answers on that route.
  std::string edge_route;

  bool DeviceAllowed(const std::array<uint8_t, 32>& key) const;
};

// A visitor's session: what the cell granted for a resource after an admitted link knock. The
// token is the session cookie; the session id (the token's part before ".") names it in the API.
struct Grant {
  std::string token;
  std::string session_id;
  std::string resource_id;
  base::Time created_at;
  base::Time expires;
};

class ResourceStore {
 public:
  // Makes a key, an id and the CRID, and stores the resource.
  base::Result<Resource> Add(const ResourceSpec& spec, base::Time now);
  std::optional<Resource> ByCRID(std::string_view crid) const;
  std::optional<Resource> ByID(std::string_view id) const;
  // The resource whose key's SubjectPublicKeyInfo is der.
  std::optional<Resource> ByPublicKey(base::ByteSpan der) const;
  // Forces the answer code of CRID-link requests for a CRID (nothing: answer normally); false
  // for an unknown CRID.
  bool ForceCode(std::string_view crid, std::optional<std::string> code);
  // Answers CRID-link requests for a CRID with the link of another (nothing: its own); false for
  // an unknown CRID.
  bool AnswerAs(std::string_view crid, std::optional<std::string> other);

  // Sessions: the cells' grants. A grant works until it expires or is ended.
  void AddGrant(Grant g);
  // Whether token is a grant for the resource that is live at now.
  bool GrantLive(std::string_view token, std::string_view resource_id, base::Time now) const;
  // The resource's grants in the order they were made (live or not).
  std::vector<Grant> GrantsOf(std::string_view resource_id) const;
  size_t GrantCount() const;
  // Ends one grant of the resource (false when it has none of that id), or all of them (how many).
  bool EndGrant(std::string_view resource_id, std::string_view session_id);
  size_t EndGrants(std::string_view resource_id);

  // Reads {"content":"...","content_type":"...","private":bool,"allowed_device_keys":["<b64>"]}
  // (keys as standard Base64) as the admin route takes it.
  static base::Result<ResourceSpec> ParseSpec(std::string_view json);
  // {"id":"...","crid":"...","public_key_der_b64":"..."}
  static std::string ResourceJSON(const Resource& r);

 private:
  // Applies change to the resource of a CRID under the lock; false for an unknown CRID.
  bool update(std::string_view crid, const std::function<void(Resource&)>& change);

  mutable std::mutex mu_;
  std::map<std::string, Resource, std::less<>> by_id_;
  std::map<std::string, std::string, std::less<>> id_by_crid_;
  std::vector<Grant> grants_;
};

}  // namespace standin
