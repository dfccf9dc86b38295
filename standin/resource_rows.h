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
  // Kept to compare a later publish of the same target; never written in a row.
  std::string origin_header_value;
  // Tunnel resources: sharing starts off (epoch 0) unless desired "on".
  std::string desired_state = "off";
  std::string publisher_name = "Stand-in Publisher";
  bool publisher_verified = true;
};

// A person's device waiting for the publisher's decision, named by device id and by the code the
// person sees.
struct WaitingAccessRequest {
  std::string code;  // six digits
  std::string device_id;
  std::string name;
  base::Time requested_at;
  base::Time expires_at;
};

struct ResourceRow {
  std::string resource_id;  // unpadded base64url of the key's SubjectPublicKeyInfo
  std::string crid;
  ResourceRowSpec spec;
  uint64_t serving_epoch = 0;
  std::string connection_state = "stopped";
  base::Time created_at;
  std::vector<WaitingAccessRequest> waiting;
};

// The rows of one server (a Store section).
struct ResourceRows {
  std::map<std::string, ResourceRow> by_id;
  std::vector<std::string> order;  // creation order
  // Switches for older services: without access requests, new rows carry no "access_requests",
  // listings answer 404 and turning them on is refused with 400; without a passkey list, new
  // rows carry no "allowed_passkeys".
  bool access_requests_offered = true;
  bool passkey_list_shown = true;

  // The row whose resource id or CRID is key, or null.
  ResourceRow* Find(std::string_view key);
};

// Makes a key, its resource id and CRID, and stores a row (under the store's lock).
base::Result<ResourceRow> AddResourceRow(Store& store, ResourceRowSpec spec, base::Time now);

// Adds a waiting request to the row whose resource id or CRID is key; false when there is none.
bool AddWaitingAccessRequest(Store& store, std::string_view key, WaitingAccessRequest request);

// The answers of the routes that tunnel resources share with the other types: the tunnel routes
// (tunnel_resource_routes.cpp) defer to these for every resource that is not theirs.
Answer ListResourceRows(const RestRequest& req, Backend& b);
Answer ReadResourceRow(const RestRequest& req, Backend& b);
Answer DeleteResourceRow(const RestRequest& req, Backend& b);
// {"access_requests"}, {"origin_header"}, {"signed_identity"}, {"allowed_device_keys"},
// {"allowed_device_keys_add", "allowed_device_keys_remove"}, or {"consumer_access",
// "expected_consumer_access_version"} (409 when stale).
Answer PatchResourceRow(const RestRequest& req, Backend& b);
// Find-or-create of a URL resource per target: the same settings give the existing row with
// meta.found_existing true; other settings give 400 (privacy_mismatch, device_keys_mismatch,
// origin_header_mismatch, or "existing resource access settings differ"). Without "private" an
// existing resource keeps its privacy and a new one is public.
Answer CreateResourceRow(const RestRequest& req, Backend& b);

// The row as the API sends it, and the sharing row of a tunnel resource.
void WriteResourceRow(base::json::Writer& w, const ResourceRow& row);
void WriteSharingRow(base::json::Writer& w, const ResourceRow& row);

// The JSON merge patch of RFC 7396 (null removes a member) applied to an answer's "data", or to
// "data.resource" when data holds a resource object. The body comes back unchanged when it is not
// such an answer.
std::string PatchAnswerData(std::string_view body, std::string_view patch);

}  // namespace standin
