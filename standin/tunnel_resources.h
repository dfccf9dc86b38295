// The stand-in's tunnel resources (Connector resources) and the consumers of a resource: one
// tunnel resource per slug, each with its P-256 key, CRID, routing id and knock resource id, its
// consumer access policy, its invitations and its consumer grants. The routes live in
// tunnel_resource_routes.cpp and consumer_routes.cpp; the switches below are for in-process tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "sdk/zarn/client/consumer_policy.h"
#include "standin/rest.h"

namespace standin {

class AgentPlatform;

// Lists of invitations and grants answer this many items a page.
inline constexpr size_t kConsumerPageSize = 2;

struct ConsumerInvitationRecord {
  std::string id;
  std::string email;
  std::string status;  // "pending", "revoked"
  std::string delivery = "email";
  int64_t version = 1;
  base::Time expires_at;
};

struct ConsumerGrantRecord {
  std::string id;
  std::string status;  // "pending", "active", "denied", "revoked"
  int64_t version = 1;
  std::string email;
  std::string credential_kind;
  std::string credential_id;
  std::string credential_public_key;
  std::string entitlement_id;
  std::optional<base::Time> expires_at;
};

struct TunnelResource {
  std::string resource_id;  // unpadded base64url of the key's SubjectPublicKeyInfo
  std::string crid;
  std::string routing_id;
  std::string knock_id;
  std::string slug;
  std::string name;
  std::string status = "active";  // "active", "revoked", "tombstoned"
  std::optional<bool> is_private;
  std::optional<sdk::zarn::ConsumerAccessPolicy> consumer_access;
  std::vector<ConsumerInvitationRecord> invitations;  // in creation order
  std::vector<ConsumerGrantRecord> grants;            // in creation order
  base::Time created_at;
  std::string publisher_name = "Stand-in Publisher";
  bool publisher_verified = false;
  // Sharing: turning it on or restarting starts a new serving epoch, "connecting" until the
  // service sees the connector serve (the script below stands in for that).
  std::string desired_state = "off";
  uint64_t serving_epoch = 0;
  std::string connection_state = "stopped";
  // When the current serving epoch began: sessions admitted before it serve an older one.
  base::Time epoch_started;
  // With a positive count, the sharing read of that number (counted from the script) and every
  // later one finds the resource serving.
  int serve_after_reads = 0;
  int sharing_reads = 0;
};

// The store section of the family (Store::Section); read and changed under Store::mu.
struct TunnelResources {
  uint64_t next = 1;
  std::map<std::string, TunnelResource, std::less<>> by_crid;
  std::map<std::string, std::string, std::less<>> crid_by_slug;
  // Slugs that other (non-tunnel) resources hold.
  std::set<std::string, std::less<>> other_slugs;

  // Each resource's number in creation order, for listing in that order.
  std::map<std::string, uint64_t, std::less<>> order_by_crid;
  uint64_t next_order = 1;

  // By CRID or resource id.
  TunnelResource* Find(std::string_view id);
};

// The resource as the service sends it ("resource_id", "crid", ... "status", "slug").
void WriteTunnelResource(base::json::Writer& w, const TunnelResource& r);

// The answer to a request of the resource routes (POST and GET /v1/resources, GET, DELETE and
// PATCH /v1/resources/{id}) when it concerns a tunnel resource: a POST of type "tunnel", a list
// by a tunnel resource's slug, or the CRID of one. Nothing for any other request, which the
// routes of other resource types answer.
std::optional<Answer> ServeTunnelResourceRoute(const RestRequest& req, Backend& b);

// Runs fn on the resource the request's {id} names, under Store::mu; answers 404 for an
// unknown one (and a revoked one unless revoked_too) and 410 "resource_tombstoned" for a
// tombstoned one.
Answer WithTunnelResource(const RestRequest& req, Backend& b,
                          const std::function<Answer(TunnelResources&, TunnelResource&)>& fn,
                          bool revoked_too = false);

// The resource of the issuer's store with that CRID, or an active tunnel resource of that CRID
// or resource id seen as one, its edge route set (takes Store::mu); links for either are minted
// alike.
std::optional<Resource> IssuableResource(Backend& b, std::string_view crid);

// The answer to a sharing request (GET|PUT /v1/resources/{id}/sharing, POST .../restart) of a
// tunnel resource; nothing when {id} names no tunnel resource.
std::optional<Answer> ServeTunnelSharingRoute(const RestRequest& req, Backend& b);

// The rows of the tunnel resources that a listing of GET /v1/resources shows, in creation order:
// those of the type (empty: any) and of one of the statuses (empty: any). Store::mu held.
void AppendListedTunnelRows(Store& store, std::string_view type, const std::vector<std::string>& statuses,
                            std::vector<std::string>* rows);

// In-process switches (each takes Store::mu).
// Finds or makes the tunnel resource of slug (sharing on at epoch 1 and serving when on).
struct TunnelIdentity {
  std::string resource_id;
  std::string crid;
  std::string routing_id;
  std::string knock_id;
};
base::Result<TunnelIdentity> AddTunnelResource(Backend& b, std::string slug, bool on = false);
// Finds the tunnel resource of slug, or makes it (without a name, sharing off), as a cell's
// lookup of a Connector does; whether it was found. A deleted one is an error.
base::Result<std::pair<TunnelIdentity, bool>> FindOrMakeTunnelResource(Backend& b, std::string slug);
// Makes the cells of platform answer the tunnel resources of b for a Connector ID (its slug).
void ServeConnectorsFrom(AgentPlatform& platform, Backend& b);
// The service's view of a resource's sharing (unset fields stay): the connection state, the
// serving epoch, and the read from which it serves (0 clears the script). false for an unknown
// CRID.
struct SharingScript {
  std::optional<std::string> connection_state;
  std::optional<uint64_t> serving_epoch;
  std::optional<int> serve_after_reads;
};
bool ScriptSharing(Store& store, std::string_view crid, const SharingScript& script);

// The admin routes over those (X-Standin-Admin): POST /_standin/sharing {"crid",
// "connection_state", "serving_epoch", "serve_after_reads"} and POST /_standin/tunnel-resources
// {"count", "prefix"} (at most 10000, slugs prefix-1 ...; answers the list of {"resource_id",
// "crid", "connector_routing_id", "knock_resource_id"}).
Answer AdminScriptSharing(const RestRequest& req, Backend& b);
Answer AdminAddTunnelResources(const RestRequest& req, Backend& b);
// Sets a resource's status ("active", "revoked", "tombstoned"); false for an unknown CRID.
bool SetTunnelResourceStatus(Store& store, std::string_view crid, std::string status);
// Whether a tunnel session admitted at that time may serve the resource through a proxy of that
// subdomain: "" when it may (the resource then serves, while sharing is on), "session_stale: ..."
// when the admission predates the current serving epoch, another refusal text for a subdomain
// other than the resource's routing ID. A resource the API does not hold is let through.
std::string AdmitServingProxy(Store& store, std::string_view resourceID, std::string_view subdomain,
                              base::Time admitted);
// A proxy that served the resource is gone (its session ended, or it was closed); still_admitted
// are the open times of the admissions of the sessions that still serve it. A resource seen
// serving goes back to "connecting" when none of those sessions belongs to its current serving
// epoch, as the service's does when its connector drops. An unknown resource is left alone.
void WithdrawServingProxy(Store& store, std::string_view resourceID, const std::vector<base::Time>& still_admitted);
// Lets a non-tunnel resource hold a slug.
void HoldSlugForOtherResource(Store& store, std::string slug);
// Adds a pending grant for an e-mail address (as an access request would); its id, or nothing
// for an unknown CRID.
std::optional<std::string> AddPendingConsumerGrant(Store& store, std::string_view crid, std::string email);

}  // namespace standin
