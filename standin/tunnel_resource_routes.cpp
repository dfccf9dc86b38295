// Tunnel resources (tunnel_resources.h): found or made by slug, read and deleted by CRID, and
// their consumer access policy replaced under its expected version.
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "sdk/zarn/client/resource_ids.h"
#include "standin/families.h"
#include "standin/issuer.h"
#include "standin/resources.h"
#include "standin/tunnel_resources.h"

namespace standin {

namespace json = base::json;

TunnelResource* TunnelResources::Find(std::string_view crid) {
  auto it = by_crid.find(crid);
  return it == by_crid.end() ? nullptr : &it->second;
}

void WriteTunnelResource(json::Writer& w, const TunnelResource& r) {
  w.BeginObject();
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
      .EndObject();
}

std::optional<Resource> IssuableResource(Backend& b, std::string_view crid) {
  if (std::optional<Resource> r = b.resources->ByCRID(crid)) return r;
  std::lock_guard lock(b.store.mu);
  const TunnelResource* t = b.store.Section<TunnelResources>().Find(crid);
  if (t == nullptr) return std::nullopt;
  auto der = base::DecodeBase64(t->resource_id, base::Base64::kRawURL);
  if (!der) return std::nullopt;
  Resource r;
  r.crid = t->crid;
  r.public_key_der = std::move(*der);
  r.publisher_name = "Stand-in Publisher";
  return r;
}

bool SetTunnelResourceStatus(Store& store, std::string_view crid, std::string status) {
  std::lock_guard lock(store.mu);
  TunnelResource* r = store.Section<TunnelResources>().Find(crid);
  if (r == nullptr) return false;
  r->status = std::move(status);
  return true;
}

void HoldSlugForOtherResource(Store& store, std::string slug) {
  std::lock_guard lock(store.mu);
  store.Section<TunnelResources>().other_slugs.insert(std::move(slug));
}

Answer WithTunnelResource(const RestRequest& req, Backend& b,
                          const std::function<Answer(TunnelResources&, TunnelResource&)>& fn) {
  std::lock_guard lock(b.store.mu);
  TunnelResources& all = b.store.Section<TunnelResources>();
  TunnelResource* r = all.Find(req.Param("id"));
  if (r == nullptr) return ProblemAnswer(404, "not_found", "Not Found", "no such resource", req);
  if (r->status == "tombstoned") {
    return ProblemAnswer(410, "resource_tombstoned", "Gone", "the resource was deleted", req);
  }
  return fn(all, *r);
}

namespace {

base::Result<TunnelResource> makeTunnelResource(std::string slug) {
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
  r.knock_id = "knk_" + base::EncodeHex(*knock);
  r.slug = std::move(slug);
  return r;
}

struct ensureRequest {
  std::string type;
  std::string slug;
  bool find_or_create = false;
  std::string name;
  std::optional<bool> is_private;
  std::optional<sdk::zarn::ConsumerAccessPolicy> consumer_access;
};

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
    r = all.Find(it->second);
    found = true;
    if (r->status == "tombstoned") {
      return ProblemAnswer(410, "resource_tombstoned", "Gone", "the slug's resource was deleted", req);
    }
  } else {
    base::Result<TunnelResource> made = makeTunnelResource(in.slug);
    if (!made) return ProblemAnswer(500, "internal", "Internal Server Error", made.error().Message(), req);
    made->name = in.name;
    made->is_private = in.is_private;
    if (in.consumer_access) {
      made->consumer_access = in.consumer_access;
      made->is_private = true;
    }
    const std::string crid = made->crid;
    all.crid_by_slug[in.slug] = crid;
    r = &all.by_crid.emplace(crid, std::move(*made)).first->second;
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
    if ((slug.empty() || r.slug == slug) && r.status != "tombstoned") WriteTunnelResource(w, r);
  }
  w.EndArray().Key("meta").BeginObject().Member("request_id", req.request_id).Member("has_more", false).EndObject();
  w.EndObject();
  return JSONAnswer(200, w.Finish().value_or("{}"));
}

Answer read(const RestRequest& req, Backend& b) {
  return WithTunnelResource(req, b, [&](TunnelResources&, TunnelResource& r) {
    return DataAnswer(200, [&](json::Writer& w) {
      w.BeginObject().Key("resource");
      WriteTunnelResource(w, r);
      w.EndObject();
    });
  });
}

Answer remove(const RestRequest& req, Backend& b) {
  return WithTunnelResource(req, b, [&](TunnelResources& all, TunnelResource& r) {
    all.crid_by_slug.erase(r.slug);
    all.by_crid.erase(r.crid);
    return NoContentAnswer();
  });
}

// {"consumer_access": policy, "expected_consumer_access_version": n}: the stored policy's version
// must be n (0 when there is none) and the new one's n + 1.
Answer updateConsumerAccess(const RestRequest& req, Backend& b) {
  std::optional<sdk::zarn::ConsumerAccessPolicy> policy;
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

std::optional<Answer> ServeTunnelResourceRoute(const RestRequest& req, Backend& b) {
  const bool collection = req.path == "/v1/resources";
  if (collection && req.method == "POST") {
    std::string type;
    (void)json::ReadObject(req.body, json::Mode::kLenient, [&](json::ObjectReader& r) { r.Optional("type", &type); });
    if (type != "tunnel") return std::nullopt;
    return ensure(req, b);
  }
  if (collection && req.method == "GET") {
    std::lock_guard lock(b.store.mu);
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
