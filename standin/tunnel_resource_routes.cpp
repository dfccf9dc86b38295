// Tunnel resources (tunnel_resources.h): found or made by slug, read and deleted by CRID, and
// their consumer access policy replaced under its expected version.
#include <algorithm>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "sdk/zarn/client/resource_ids.h"
#include "standin/families.h"
#include "standin/issuer.h"
#include "standin/resources.h"
#include "standin/agent_platform.h"
#include "standin/tunnel_resources.h"

namespace standin {

namespace json = base::json;

// Keeps tunnel resources in one section of the store and answers the requests about them. by_crid
// owns the records, while crid_by_slug and order_by_crid refer to them by CRID, so
// fileTunnelResource fills all three together. Handlers for a single resource run inside
// WithTunnelResource, which holds Store::mu, finds the record and screens its status first. The
// sharing state (desired_state, connection_state, serving_epoch) is changed under that same lock
// by REST calls, by the scripting switches and by the functions that admit and withdraw serving
// proxies.
TunnelResource* TunnelResources::Find(std::string_view id) {
  if (auto it = by_crid.find(id); it != by_crid.end()) return &it->second;
  if (id.empty()) return nullptr;
  // Resource ids have no index, so an id that is not a CRID costs a walk over the whole map.
  for (auto& [crid, r] : by_crid) {
    if (r.resource_id == id) return &r;
  }
  return nullptr;
}

void WriteTunnelResource(json::Writer& w, const TunnelResource& r) {
  w.BeginObject();
  // A resource without a policy omits the key altogether instead of sending null.
  if (r.consumer_access) {
    w.Key("consumer_access");
    sdk::zarn::WriteConsumerAccessPolicy(w, *r.consumer_access);
  }
  w.Member("resource_id", r.resource_id)
      .Member("crid", r.crid)
      .Member("connector_routing_id", r.routing_id)
      .Member("knock_resource_id", r.knock_id)
      .Member("type", "tunnel")
      .Member("status", r.status)
      .Member("slug", r.slug)
      .MemberOmitEmpty("private", r.is_private)
      .MemberOmitEmpty("name", r.name)
      .Member("desired_state", r.desired_state)
      .Member("serving_epoch", r.serving_epoch)
      .Member("created_at", r.created_at);
  w.Key("publisher").BeginObject().Member("name", r.publisher_name).Member("verified", r.publisher_verified).EndObject();
  w.EndObject();
}

namespace {

void writeSharing(json::Writer& w, const TunnelResource& r) {
  w.BeginObject()
      .Member("resource_id", r.resource_id)
      .Member("crid", r.crid)
      .Member("desired_state", r.desired_state)
      .Member("serving_epoch", r.serving_epoch)
      .Member("connection_state", r.connection_state)
      .Member("created_at", r.created_at);
  w.Key("publisher").BeginObject().Member("name", r.publisher_name).Member("verified", r.publisher_verified).EndObject();
  w.EndObject();
}

Answer sharingAnswer(const TunnelResource& r) {
  return DataAnswer(200, [&](json::Writer& w) { writeSharing(w, r); });
}

// A new serving epoch that the connector has yet to serve.
void newEpoch(TunnelResource& r, base::Time now) {
  ++r.serving_epoch;
  r.connection_state = "connecting";
  // This is the cutoff that AdmitServingProxy and WithdrawServingProxy compare admission times
  // with. Moving it forward is what makes sessions of the previous epoch stale.
  r.epoch_started = now;
}

Answer readSharing(const RestRequest&, TunnelResource& r) {
  ++r.sharing_reads;
  // With serve_after_reads at 3, the first two reads leave the state alone and the third turns it
  // to "serving". The counter keeps growing, so after a later restart the very next read finds the
  // resource serving again, unless a new script resets the count.
  if (r.serve_after_reads > 0 && r.sharing_reads >= r.serve_after_reads && r.desired_state == "on") {
    r.connection_state = "serving";
  }
  return sharingAnswer(r);
}

Answer setSharing(const RestRequest& req, TunnelResource& r, base::Time now) {
  std::string state;
  base::Error err = json::ReadObject(req.body, json::Mode::kStrict,
                                     [&](json::ObjectReader& o) { o.Required("desired_state", &state); });
  if (err || (state != "on" && state != "off")) {
    return ProblemAnswer(400, "invalid_desired_state", "Bad Request", "desired_state must be on or off", req);
  }
  // Sending "on" while sharing is already on changes nothing, so a repeated PUT does not cut off
  // the sessions of the running epoch. Turning it off keeps the epoch number: off at epoch 1 and
  // on again gives epoch 2.
  if (state == "on" && r.desired_state != "on") {
    r.desired_state = "on";
    newEpoch(r, now);
  } else if (state == "off") {
    r.desired_state = "off";
    r.connection_state = "stopped";
  }
  return sharingAnswer(r);
}

Answer restartSharing(const RestRequest& req, TunnelResource& r, base::Time now) {
  // A new epoch sets the state to "connecting", which would contradict a desired_state of "off",
  // so a restart is refused until sharing is on.
  if (r.desired_state != "on") return ProblemAnswer(409, "sharing_off", "Conflict", "sharing is off", req);
  newEpoch(r, now);
  return sharingAnswer(r);
}

}  // namespace

std::optional<Answer> ServeTunnelSharingRoute(const RestRequest& req, Backend& b) {
  {
    // The lock covers only this block because WithTunnelResource takes Store::mu itself, and
    // holding it here would lock the mutex twice on one thread. The resource may change in
    // between, which is why it is looked up again there.
    std::lock_guard lock(b.store.mu);
    if (b.store.Section<TunnelResources>().Find(req.Param("id")) == nullptr) return std::nullopt;
  }
  return WithTunnelResource(req, b, [&](TunnelResources&, TunnelResource& r) {
    if (req.method == "GET") return readSharing(req, r);
    if (req.method == "PUT") return setSharing(req, r, b.clock->Now());
    // Whatever is neither GET nor PUT counts as a restart, so only the restart POST may be routed
    // here besides those two.
    return restartSharing(req, r, b.clock->Now());
  });
}

void AppendListedTunnelRows(Store& store, std::string_view type, const std::vector<std::string>& statuses,
                            std::vector<std::string>* rows) {
  if (!type.empty() && type != "tunnel") return;
  TunnelResources& all = store.Section<TunnelResources>();
  std::vector<std::pair<uint64_t, const TunnelResource*>> listed;
  for (const auto& [crid, r] : all.by_crid) {
    // This comes before the status filter, so a listing that asks for "tombstoned" by name still
    // gets no such rows.
    if (r.status == "tombstoned") continue;
    if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), r.status) == statuses.end()) continue;
    auto order = all.order_by_crid.find(crid);
    // Creation numbers start at 1, so a record without one sorts ahead of the rest with 0. The
    // stored pointers hold only while the caller keeps Store::mu.
    listed.emplace_back(order == all.order_by_crid.end() ? 0 : order->second, &r);
  }
  // The map iterates in CRID order, which says nothing about age, so the rows are sorted by
  // creation number.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, r] : listed) {
    json::Writer w;
    WriteTunnelResource(w, *r);
    rows->push_back(w.Finish().value_or("{}"));
  }
}

bool ScriptSharing(Store& store, std::string_view crid, const SharingScript& script) {
  std::lock_guard lock(store.mu);
  TunnelResource* r = store.Section<TunnelResources>().Find(crid);
  if (r == nullptr) return false;
  if (script.connection_state) r->connection_state = *script.connection_state;
  if (script.serving_epoch) r->serving_epoch = *script.serving_epoch;
  if (script.serve_after_reads) {
    r->serve_after_reads = *script.serve_after_reads;
    // Restarting the counter makes the new threshold count from this script: a value of 2 means
    // the second read after it, however many reads came before.
    r->sharing_reads = 0;
  }
  return true;
}

std::optional<Resource> IssuableResource(Backend& b, std::string_view crid) {
  // The issuer's own store is asked first and without Store::mu. Tunnel resources are tried only
  // when it has no match.
  if (std::optional<Resource> r = b.resources->ByCRID(crid)) return r;
  std::lock_guard lock(b.store.mu);
  const TunnelResource* t = b.store.Section<TunnelResources>().Find(crid);
  // Revoked and tombstoned resources yield nothing here, which the share route turns into a 404,
  // so no new links are minted for them.
  if (t == nullptr || t->status != "active") return std::nullopt;
  // makeTunnelResource builds resource_id by encoding the public key's DER, so decoding it gives
  // the key back and the record needs no separate copy.
  auto der = base::DecodeBase64(t->resource_id, base::Base64::kRawURL);
  if (!der) return std::nullopt;
  Resource r;
  r.id = t->resource_id;
  r.crid = t->crid;
  r.public_key_der = std::move(*der);
  r.publisher_name = "Stand-in Publisher";
  r.edge_route = t->routing_id;
  return r;
}

// Changes the status alone: unlike remove, it leaves the slug index and the sharing state as they
// are. A resource tombstoned here therefore still holds its slug, and that is how ensure comes to
// answer 410 for it.
bool SetTunnelResourceStatus(Store& store, std::string_view crid, std::string status) {
  std::lock_guard lock(store.mu);
  TunnelResource* r = store.Section<TunnelResources>().Find(crid);
  if (r == nullptr) return false;
  r->status = std::move(status);
  return true;
}

void HoldSlugForOtherResource(Store& store, std::string slug) {
  std::lock_guard lock(store.mu);
  // ensure checks this set before its own slug index, so a slug held here gets a 409 even when a
  // tunnel resource has it too.
  store.Section<TunnelResources>().other_slugs.insert(std::move(slug));
}

Answer WithTunnelResource(const RestRequest& req, Backend& b,
                          const std::function<Answer(TunnelResources&, TunnelResource&)>& fn, bool revoked_too) {
  std::lock_guard lock(b.store.mu);
  TunnelResources& all = b.store.Section<TunnelResources>();
  TunnelResource* r = all.Find(req.Param("id"));
  if (r == nullptr || (r->status == "revoked" && !revoked_too)) {
    return ProblemAnswer(404, "not_found", "Not Found", "no such resource", req);
  }
  if (r->status == "tombstoned") {
    return ProblemAnswer(410, "resource_tombstoned", "Gone", "the resource was deleted", req);
  }
  // fn runs with Store::mu held, so it must not call anything that takes the lock, such as
  // ScriptSharing or AddTunnelResource. The references it receives must not be kept after it
  // returns.
  return fn(all, *r);
}

namespace {

// Builds a complete record without touching the store, so it can run with or without Store::mu;
// the resource cannot be found until fileTunnelResource files it. The resource id and the CRID
// both derive from the same fresh public key. The private key is dropped on return, and the record
// keeps only the public half.
base::Result<TunnelResource> makeTunnelResource(std::string slug, base::Time now) {
  base::Result<base::EcdsaP256PrivateKey> key = base::EcdsaP256PrivateKey::Generate();
  if (!key) return std::unexpected(key.error());
  base::Result<std::vector<uint8_t>> routing = base::RandomBytes(32);
  if (!routing) return std::unexpected(routing.error());
  base::Result<std::vector<uint8_t>> knock = base::RandomBytes(16);
  if (!knock) return std::unexpected(knock.error());
  TunnelResource r;
  const std::vector<uint8_t> der = key->PublicKey().Der();
  r.resource_id = base::EncodeBase64(der, base::Base64::kRawURL);
  r.crid = MakeCRID(kStandinCRIDVersion, der);
  r.routing_id = std::string(sdk::zarn::kConnectorRoutingIDPrefix) + base::EncodeBase32(*routing);
  // Sixteen random bytes become 32 hex digits after the prefix.
  r.knock_id = "knk_" + base::EncodeHex(*knock);
  r.slug = std::move(slug);
  r.created_at = now;
  return r;
}

// Files a made resource under its slug and CRID; Store::mu held.
TunnelResource& fileTunnelResource(TunnelResources& all, TunnelResource made) {
  const std::string crid = made.crid;
  // The indexes are written while made still has its slug, since the last line moves the record
  // into the map.
  all.crid_by_slug[made.slug] = crid;
  all.order_by_crid[crid] = all.next_order++;
  // Map nodes stay in place when others are added, so the returned reference remains usable as
  // more resources are filed.
  return all.by_crid.emplace(crid, std::move(made)).first->second;
}

// The body of a find-or-create POST. The optionals keep an absent field apart from one that was
// sent, which matters because a sent policy also decides privacy.
struct ensureRequest {
  std::string type;
  std::string slug;
  bool find_or_create = false;
  std::string name;
  std::optional<bool> is_private;
  std::optional<sdk::zarn::ConsumerAccessPolicy> consumer_access;
};

// Finds the slug's resource or makes one. The name, privacy and policy in the request apply only
// to a new resource; a found one is returned unchanged. Both outcomes answer 201, so a client must
// read found_existing to tell them apart.
Answer ensure(const RestRequest& req, Backend& b) {
  ensureRequest in;
  base::Error err = json::ReadObject(req.body, json::Mode::kLenient, [&](json::ObjectReader& r) {
    r.Optional("type", &in.type);
    r.Optional("slug", &in.slug);
    r.Optional("find_or_create", &in.find_or_create);
    r.Optional("name", &in.name);
    r.Optional("private", &in.is_private);
    r.Optional("consumer_access", [&](json::ObjectReader& p) {
      sdk::zarn::ConsumerAccessPolicy policy;
      sdk::zarn::ReadConsumerAccessPolicy(p, &policy);
      in.consumer_access = std::move(policy);
    });
  });
  if (err) return ProblemAnswer(400, "invalid_request", "Bad Request", err.Message(), req);
  if (!in.find_or_create) {
    return ProblemAnswer(400, "find_or_create_required", "Bad Request", "tunnel resources are found or created", req);
  }
  // The validators return an error, so a true result here and below means the input was rejected.
  if (sdk::zarn::validateConnectorSlug(in.slug)) {
    return ProblemAnswer(400, "invalid_slug", "Bad Request", "invalid slug", req);
  }
  if (in.consumer_access && in.consumer_access->Validate()) {
    return ProblemAnswer(400, "invalid_consumer_access", "Bad Request", "invalid consumer access policy", req);
  }
  std::lock_guard lock(b.store.mu);
  TunnelResources& all = b.store.Section<TunnelResources>();
  if (all.other_slugs.contains(in.slug)) {
    return ProblemAnswer(409, "slug_in_use", "Conflict", "the slug belongs to another resource", req);
  }
  bool found = false;
  TunnelResource* r = nullptr;
  if (auto it = all.crid_by_slug.find(in.slug); it != all.crid_by_slug.end()) {
    // The result is used without a null check, which relies on each slug entry naming a filed
    // record. Code that erases from by_crid must drop the slug entry as well.
    r = all.Find(it->second);
    found = true;
    if (r->status == "tombstoned") {
      return ProblemAnswer(410, "resource_tombstoned", "Gone", "the slug's resource was deleted", req);
    }
  } else {
    base::Result<TunnelResource> made = makeTunnelResource(in.slug, b.clock->Now());
    if (!made) return ProblemAnswer(500, "internal", "Internal Server Error", made.error().Message(), req);
    made->name = in.name;
    made->is_private = in.is_private;
    if (in.consumer_access) {
      made->consumer_access = in.consumer_access;
      // This must follow the assignment from the request: a policy makes the resource private even
      // when the body said "private": false.
      made->is_private = true;
    }
    r = &fileTunnelResource(all, std::move(*made));
  }
  json::Writer w;
  w.BeginObject().Key("data");
  WriteTunnelResource(w, *r);
  w.Key("meta").BeginObject().Member("request_id", req.request_id).Member("found_existing", found).EndObject();
  w.EndObject();
  return JSONAnswer(201, w.Finish().value_or("{}"));
}

Answer listBySlug(const RestRequest& req, Backend& b) {
  const std::string slug = req.Query("slug");
  std::lock_guard lock(b.store.mu);
  TunnelResources& all = b.store.Section<TunnelResources>();
  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (const auto& [crid, r] : all.by_crid) {
    // A deleted resource gave its slug back: only the slug's present holder is listed by it.
    if (r.status == "tombstoned") continue;
    if (slug.empty() || (r.slug == slug && all.crid_by_slug[slug] == crid)) WriteTunnelResource(w, r);
  }
  w.EndArray().Key("meta").BeginObject().Member("request_id", req.request_id).Member("has_more", false).EndObject();
  w.EndObject();
  return JSONAnswer(200, w.Finish().value_or("{}"));
}

Answer read(const RestRequest& req, Backend& b) {
  return WithTunnelResource(
      req, b,
      [&](TunnelResources&, TunnelResource& r) {
        return DataAnswer(200, [&](json::Writer& w) {
          w.BeginObject().Key("resource");
          WriteTunnelResource(w, r);
          w.EndObject();
        });
      },
      /*revoked_too=*/true);
}

// A deleted resource stays, revoked, for reads and listings by status; its sharing stops and its
// slug is free again, so the next find-or-create of that slug makes a new resource.
Answer remove(const RestRequest& req, Backend& b) {
  return WithTunnelResource(req, b, [&](TunnelResources& all, TunnelResource& r) {
    // The slug is released only while it still points at this record. A newer resource may have
    // taken it, for instance when this one was deleted and later set back to "active", and that
    // one must keep it.
    if (auto it = all.crid_by_slug.find(r.slug); it != all.crid_by_slug.end() && it->second == r.crid) {
      all.crid_by_slug.erase(it);
    }
    r.status = "revoked";
    r.desired_state = "off";
    r.connection_state = "stopped";
    return NoContentAnswer();
  });
}

// {"consumer_access": policy, "expected_consumer_access_version": n}: the stored policy's version
// must be n (0 when there is none) and the new one's n + 1.
Answer updateConsumerAccess(const RestRequest& req, Backend& b) {
  std::optional<sdk::zarn::ConsumerAccessPolicy> policy;
  // Optional because 0 is a meaningful value, the one expected for a first policy, and must not be
  // confused with a missing field.
  std::optional<int64_t> expected;
  base::Error err = json::ReadObject(req.body, json::Mode::kLenient, [&](json::ObjectReader& r) {
    r.Optional("consumer_access", [&](json::ObjectReader& p) {
      sdk::zarn::ConsumerAccessPolicy in;
      sdk::zarn::ReadConsumerAccessPolicy(p, &in);
      policy = std::move(in);
    });
    r.Optional("expected_consumer_access_version", &expected);
  });
  if (err || !policy || !expected) {
    return ProblemAnswer(400, "invalid_request", "Bad Request", "consumer_access and its expected version are required", req);
  }
  if (policy->Validate()) {
    return ProblemAnswer(400, "invalid_consumer_access", "Bad Request", "invalid consumer access policy", req);
  }
  return WithTunnelResource(req, b, [&](TunnelResources&, TunnelResource& r) {
    const int64_t current = r.consumer_access ? r.consumer_access->Version : 0;
    // With no stored policy the request must expect 0 and bring version 1; with version 3 stored
    // it must expect 3 and bring 4. The check and the write share one hold of the lock, so of two
    // clients that both read version 3, only the first succeeds and the other gets the 409.
    if (*expected != current || policy->Version != current + 1) {
      return ProblemAnswer(409, "consumer_access_version_conflict", "Conflict", "the policy changed since it was read",
                           req);
    }
    r.consumer_access = policy;
    r.is_private = true;
    return DataAnswer(200, [&](json::Writer& w) { WriteTunnelResource(w, r); });
  });
}

}  // namespace

base::Result<TunnelIdentity> AddTunnelResource(Backend& b, std::string slug, bool on) {
  base::Result<TunnelResource> made = makeTunnelResource(std::move(slug), b.clock->Now());
  if (!made) return std::unexpected(made.error());
  if (on) {
    // Set directly because newEpoch would leave the resource "connecting" instead of already
    // serving.
    made->desired_state = "on";
    made->serving_epoch = 1;
    made->connection_state = "serving";
  }
  // The record is made before the lock is taken, so key generation does not hold up other users of
  // the store. If the slug turns out to be filed already, the new record is discarded and the
  // existing one returned as it stands, whatever on says.
  std::lock_guard lock(b.store.mu);
  TunnelResources& all = b.store.Section<TunnelResources>();
  if (auto it = all.crid_by_slug.find(made->slug); it != all.crid_by_slug.end()) {
    const TunnelResource* existing = all.Find(it->second);
    return TunnelIdentity{existing->resource_id, existing->crid, existing->routing_id, existing->knock_id};
  }
  const TunnelResource& r = fileTunnelResource(all, std::move(*made));
  return TunnelIdentity{r.resource_id, r.crid, r.routing_id, r.knock_id};
}

base::Result<std::pair<TunnelIdentity, bool>> FindOrMakeTunnelResource(Backend& b, std::string slug) {
  // Held from the lookup to the filing, so two callers asking for the same new slug cannot both
  // make a resource; the second finds the first one's.
  std::lock_guard lock(b.store.mu);
  TunnelResources& all = b.store.Section<TunnelResources>();
  if (auto it = all.crid_by_slug.find(slug); it != all.crid_by_slug.end()) {
    const TunnelResource* r = all.Find(it->second);
    if (r->status == "tombstoned") return std::unexpected(base::Errorf("the resource of %s was deleted", slug));
    return std::pair{TunnelIdentity{r->resource_id, r->crid, r->routing_id, r->knock_id}, true};
  }
  base::Result<TunnelResource> made = makeTunnelResource(std::move(slug), b.clock->Now());
  if (!made) return std::unexpected(made.error());
  const TunnelResource& r = fileTunnelResource(all, std::move(*made));
  return std::pair{TunnelIdentity{r.resource_id, r.crid, r.routing_id, r.knock_id}, false};
}

std::string AdmitServingProxy(Store& store, std::string_view resourceID, std::string_view subdomain,
                              base::Time admitted) {
  std::lock_guard lock(store.mu);
  TunnelResource* r = store.Section<TunnelResources>().Find(resourceID);
  // Connectors provisioned apart from the resource API have no sharing state to follow.
  if (r == nullptr) return "";
  if (subdomain != r->routing_id) return base::Sprintf("subdomain_mismatch: %q is not the resource's route", subdomain);
  // An admission at the very moment the epoch began still counts: for an epoch started at
  // 10:00:00, a session of 09:59:59 is refused and one of 10:00:00 passes.
  if (admitted < r->epoch_started) {
    return "session_stale: the session was admitted before the current serving epoch began";
  }
  // With sharing off the proxy is still admitted, but the connection state is left alone.
  if (r->desired_state == "on") r->connection_state = "serving";
  return "";
}

void WithdrawServingProxy(Store& store, std::string_view resourceID, const std::vector<base::Time>& still_admitted) {
  std::lock_guard lock(store.mu);
  TunnelResource* r = store.Section<TunnelResources>().Find(resourceID);
  // Only "serving" can be lost. After a restart the state is already "connecting", so a late
  // withdrawal of an old proxy changes nothing.
  if (r == nullptr || r->connection_state != "serving") return;
  for (const base::Time& admitted : still_admitted) {
    // One remaining session of the current epoch is enough to keep the resource serving. An empty
    // list falls through to the change below.
    if (!(admitted < r->epoch_started)) return;
  }
  // The "stopped" case arises when a script set "serving" while sharing was off.
  r->connection_state = r->desired_state == "on" ? "connecting" : "stopped";
}

void ServeConnectorsFrom(AgentPlatform& platform, Backend& b) {
  platform.UseConnectorSource(
      [&b](const std::string& connectorID) -> base::Result<AgentPlatform::ConnectorRecord> {
        base::Result<std::pair<TunnelIdentity, bool>> r = FindOrMakeTunnelResource(b, connectorID);
        if (!r) return std::unexpected(r.error());
        const TunnelIdentity& id = r->first;
        return AgentPlatform::ConnectorRecord{id.resource_id, id.crid, id.routing_id, id.knock_id, r->second};
      });
}

namespace {

// Returns nothing when the token matches and the refusal otherwise, so callers return early on any
// value. The comparison takes constant time so that its duration does not show how much of the
// token was right.
std::optional<Answer> adminOnly(const RestRequest& req, Backend& b) {
  if (base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")), base::BytesOf(b.admin_token))) {
    return std::nullopt;
  }
  return ProblemAnswer(403, "forbidden", "Forbidden", "admin token required", req);
}

// Each added resource costs a P-256 key pair, so one request is bounded. The error text in
// AdminAddTunnelResources spells this number out and must change with it.
constexpr int64_t kMaxAddedTunnelResources = 10000;

}  // namespace

Answer AdminScriptSharing(const RestRequest& req, Backend& b) {
  if (std::optional<Answer> refused = adminOnly(req, b)) return *refused;
  std::string crid;
  SharingScript script;
  base::Error err = json::ReadObject(req.body, json::Mode::kStrict, [&](json::ObjectReader& r) {
    r.Required("crid", &crid);
    std::string state;
    // The script field is filled only when Optional reports the member as present, so
    // ScriptSharing leaves the others as they were.
    if (r.Optional("connection_state", &state)) script.connection_state = state;
    uint64_t epoch = 0;
    if (r.Optional("serving_epoch", &epoch)) script.serving_epoch = epoch;
    int64_t reads = 0;
    // Clamped while still 64 bits wide, so the cast to int cannot overflow: -5 becomes 0 and
    // 2000000 becomes 1048576.
    if (r.Optional("serve_after_reads", &reads)) script.serve_after_reads = static_cast<int>(std::clamp<int64_t>(reads, 0, 1 << 20));
  });
  if (err) return ProblemAnswer(400, "invalid_request", "Bad Request", err.Message(), req);
  if (!ScriptSharing(b.store, crid, script)) return ProblemAnswer(404, "not_found", "Not Found", "no such resource", req);
  return NoContentAnswer();
}

Answer AdminAddTunnelResources(const RestRequest& req, Backend& b) {
  if (std::optional<Answer> refused = adminOnly(req, b)) return *refused;
  int64_t count = 0;
  std::string prefix;
  base::Error err = json::ReadObject(req.body, json::Mode::kStrict, [&](json::ObjectReader& r) {
    r.Required("count", &count);
    r.Required("prefix", &prefix);
  });
  if (!err && (count < 1 || count > kMaxAddedTunnelResources)) err = base::NewError("count must be 1..10000");
  // The prefix is checked in the form it will be used in, so "demo" is tested as "demo-1".
  if (!err && sdk::zarn::validateConnectorSlug(prefix + "-1")) err = base::NewError("invalid prefix");
  if (err) return ProblemAnswer(400, "invalid_request", "Bad Request", err.Message(), req);
  std::vector<TunnelIdentity> made;
  // A prefix of "demo" and a count of 3 give demo-1, demo-2 and demo-3. Repeating the request
  // returns the same identities, since AddTunnelResource finds existing slugs. A failure partway
  // leaves the earlier resources in the store.
  for (int64_t i = 1; i <= count; ++i) {
    base::Result<TunnelIdentity> id = AddTunnelResource(b, base::Sprintf("%s-%d", prefix, i));
    if (!id) return ProblemAnswer(500, "internal", "Internal Server Error", id.error().Message(), req);
    made.push_back(std::move(*id));
  }
  return DataAnswer(201, [&](json::Writer& w) {
    w.BeginArray();
    for (const TunnelIdentity& id : made) {
      w.BeginObject()
          .Member("resource_id", id.resource_id)
          .Member("crid", id.crid)
          .Member("connector_routing_id", id.routing_id)
          .Member("knock_resource_id", id.knock_id)
          .EndObject();
    }
    w.EndArray();
  });
}

std::optional<Answer> ServeTunnelResourceRoute(const RestRequest& req, Backend& b) {
  const bool collection = req.path == "/v1/resources";
  if (collection && req.method == "POST") {
    std::string type;
    (void)json::ReadObject(req.body, json::Mode::kLenient, [&](json::ObjectReader& r) { r.Optional("type", &type); });
    // Parse errors were ignored above because this first read only decides whose request it is;
    // without a type of "tunnel" it is left to the other resource routes. ensure reads the body
    // again and reports errors itself.
    if (type != "tunnel") return std::nullopt;
    return ensure(req, b);
  }
  if (collection && req.method == "GET") {
    std::lock_guard lock(b.store.mu);
    // Only a slug that a tunnel resource holds now is claimed, so once its holder is deleted the
    // listing falls to the other routes. The lock ends with this block, as the handlers below take
    // it again.
    if (!b.store.Section<TunnelResources>().crid_by_slug.contains(req.Query("slug"))) return std::nullopt;
  } else {
    std::lock_guard lock(b.store.mu);
    if (b.store.Section<TunnelResources>().Find(req.Param("id")) == nullptr) return std::nullopt;
  }
  if (collection) return listBySlug(req, b);
  if (req.method == "GET") return read(req, b);
  if (req.method == "DELETE") return remove(req, b);
  if (req.method == "PATCH") return updateConsumerAccess(req, b);
  return std::nullopt;
}

}  // namespace standin
