// The stand-in's resource rows as the command line reads them: every member of a resource row
// (identity, type url or tunnel, privacy, signed identity, consumer access with its credit price,
// device keys, access requests, approved people, origin header, sharing state, publisher), paged
// lists, deletion, and the sharing state of tunnel resources with a serving epoch that grows each
// time sharing is turned on or restarted. Kept in a section of the server's Store; the routes are
// in resource_row_routes.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "standin/rest.h"

namespace standin {

struct ApprovedPasskey {
  std::string device_id;
  std::string name;
  base::Time approved_at;
};

struct ResourceRowSpec {
  std::string name = "resource";
  std::string type = "url";  // "url" or "tunnel"
  std::string target_url = "https://app.example.test/";
  std::string status = "active";
  std::string description;
  std::vector<std::string> tags;
  std::optional<bool> is_private = false;
  std::optional<bool> signed_identity;
  // The policy object as JSON (its "credits" member included), or none.
  std::string consumer_access;
  int64_t consumer_access_version = 0;
  std::vector<std::string> allowed_device_keys;
  std::optional<bool> access_requests;
  std::optional<std::vector<ApprovedPasskey>> allowed_passkeys;
  std::string origin_header_name;
  // Tunnel resources: sharing starts off (epoch 0) unless desired "on".
  std::string desired_state = "off";
  std::string publisher_name = "Stand-in Publisher";
  bool publisher_verified = true;
};

struct ResourceRow {
  std::string resource_id;  // unpadded base64url of the key's SubjectPublicKeyInfo
  std::string crid;
  ResourceRowSpec spec;
  uint64_t serving_epoch = 0;
  std::string connection_state = "stopped";
  base::Time created_at;
};

// The rows of one server (a Store section).
struct ResourceRows {
  std::map<std::string, ResourceRow> by_id;
  std::vector<std::string> order;  // creation order

  // The row whose resource id or CRID is key, or null.
  ResourceRow* Find(std::string_view key);
};

// Makes a key, its resource id and CRID, and stores a row (under the store's lock).
base::Result<ResourceRow> AddResourceRow(Store& store, ResourceRowSpec spec, base::Time now);

// The row as the API sends it, and the sharing row of a tunnel resource.
void WriteResourceRow(base::json::Writer& w, const ResourceRow& row);
void WriteSharingRow(base::json::Writer& w, const ResourceRow& row);

// The JSON merge patch of RFC 7396 (null removes a member) applied to an answer's "data", or to
// "data.resource" when data holds a resource object. The body comes back unchanged when it is not
// such an answer.
std::string PatchAnswerData(std::string_view body, std::string_view patch);

}  // namespace standin
