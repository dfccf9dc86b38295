// In-process setup of the API's resources (resource_routes.cpp) for tests that need rows the API
// itself does not make: approved people, signed identity, an origin header. Tunnel resources are
// the Connector family's (tunnel_resources.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "standin/rest.h"

namespace standin {

struct ManagedSpec {
  std::string target_url = "https://app.example.test/";
  std::string name;
  std::string type = "url";
  std::string status = "active";
  std::string description;
  std::vector<std::string> tags;
  std::optional<bool> is_private;
  std::optional<bool> signed_identity;
  std::optional<bool> access_requests;
  // The policy object as JSON (with its "credits"), or empty for none.
  std::string consumer_access;
  int64_t consumer_access_version = 0;
  std::vector<std::string> allowed_device_keys;
  struct Passkey {
    std::string device_id;
    std::string name;
    base::Time approved_at;
  };
  // Absent: the row carries no list.
  std::optional<std::vector<Passkey>> allowed_passkeys;
  std::string origin_header_name;
  // Kept to compare a later publish of the same target; never written in a row.
  std::string origin_header_value;
};

struct ManagedIdentity {
  std::string resource_id;
  std::string crid;
};

// Adds a resource (with its key in the backend's resource store) as the API lists it.
base::Result<ManagedIdentity> AddManagedResource(Backend& b, ManagedSpec spec);

// The resource's row as the API writes it, or "" for an unknown resource id or CRID.
std::string ManagedResourceRow(Backend& b, std::string_view id);

// A person's device waiting for the publisher's decision, named by device id and by the code the
// person sees.
struct WaitingAccessRequest {
  std::string code;  // six digits
  std::string device_id;
  std::string name;
  base::Time requested_at;
  base::Time expires_at;
};

// Adds a waiting request to the resource whose resource id or CRID is id; false when none.
bool AddWaitingAccessRequest(Backend& b, std::string_view id, WaitingAccessRequest request);

// Switches for older services. Without access requests, new resources carry no
// "access_requests", the listings answer 404 and turning them on is refused with 400. Without a
// passkey list, new resources carry no "allowed_passkeys" (by default they carry an empty one).
void SetAccessRequestsOffered(Backend& b, bool offered);
void SetPasskeyListShown(Backend& b, bool shown);
// With names required, a new resource without a name is refused with 400 "name_required" unless
// the homepage title is asked for (a fixed title). Off by default.
void SetNamesRequired(Backend& b, bool required);

}  // namespace standin
