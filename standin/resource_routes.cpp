// Resources, portals and sessions over the resource store:
//   POST /v1/resources                       protects a target URL (201; meta.found_existing
//                                            when one with that URL and name exists)
//   GET /v1/resources                        pages (alias, cursor, limit 1..100, slug, status,
//   type) GET|PATCH|DELETE /v1/resources/{id}      by CRID or resource id (the key, base64url); a
//   PATCH
//                                            naming a stale expected_consumer_access_version is 409
//   POST|GET /v1/resources/{id}/zarns        mints a portal link through the issuer; pages them
//   DELETE /v1/resources/{id}/zarns/{x}      revokes (409 "revoked" the second time)
//   POST /v1/zarns                           a resource and a portal at once
//   GET|DELETE /v1/resources/{id}/sessions   the cells' grants: pages them (cursor), ends them all
//   DELETE /v1/resources/{id}/sessions/{x}   ends one; its cookie stops working at the content origin
//   GET|PUT /v1/resources/{id}/sharing       a tunnel resource's sharing state (tunnel_resources.h);
//   POST /v1/resources/{id}/sharing/restart  400 "invalid_input" for any other resource
//   GET /v1/access-requests, GET /v1/resources/{id}/access-requests      waiting requests
//   POST /v1/resources/{id}/access-requests/{code}/approve               approves one by code
//   DELETE /v1/resources/{id}/access-requests/{x}                        denies one (device id or code)
//   DELETE /v1/resources/{id}/allowed-passkeys/{device}                  takes access away
//   POST /_standin/access-requests                                       adds a waiting request (admin)
// A POST for a target and name that exist answers the existing resource when the settings agree
// and 400 when they differ (privacy_mismatch, device_keys_mismatch, origin_header_mismatch, or the
// "existing resource access settings differ" detail).
#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "standin/families.h"
#include "standin/managed_resources.h"
#include "standin/resources.h"
#include "standin/tunnel_resources.h"

namespace standin {

namespace {

namespace json = base::json;

// One minted link of a resource. Its status moves from "active" to "revoked" and not back, and a
// revoked record stays in the list.
struct PortalRecord {
  std::string id;
  std::string label;
  std::string status = "active";
  // Unset means the request did not mention it, and writePortalSummary then leaves the member out
  // instead of writing false.
  std::optional<bool> one_time_use;
  std::optional<int64_t> max_sessions;
  // Kept as the client sent it and turned into seconds when written: "90s" becomes 90.
  std::string session_duration;
  std::optional<std::string> target_path;
  std::string link;
  base::Time created_at;
  base::Time expires_at;
};

// The service's view of a resource. Its key, content and grants live in the ResourceStore; crid
// finds it there, and store_id finds its grants.
struct Managed {
  std::string resource_id;  // the key's SubjectPublicKeyInfo, unpadded base64url
  std::string crid;
  std::string store_id;  // the store's id (grants name it)
  std::string target_url;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::string custom_domain;
  std::string alias;
  std::string slug;
  std::string type = "url";
  std::string status = "active";
  // Unset and false differ in the answers: an unset flag is left out and false is written.
  std::optional<bool> is_private;
  std::optional<bool> access_requests;
  std::optional<bool> preserve_host;
  // Kept as the exact text received, so two policies count as equal only when they are written the
  // same way, spaces included.
  std::string consumer_access;  // raw JSON, or empty
  int64_t consumer_access_version = 0;
  std::string link_defaults;  // raw JSON, or empty
  std::vector<std::string> allowed_device_keys;
  base::Time created_at;
  std::vector<PortalRecord> portals;
  std::optional<bool> signed_identity;
  std::optional<std::vector<ManagedSpec::Passkey>> allowed_passkeys;
  std::string origin_header_name;
  std::string origin_header_value;  // kept, never written
  std::vector<WaitingAccessRequest> waiting;
  // When codes that named no waiting request were sent (approve, or deny by code).
  std::vector<base::Time> wrong_codes;
  std::string publisher_name;
  bool publisher_verified = false;
};

// One section of the store, used under b.store.mu. Adding or erasing an item can move the others,
// so a pointer or reference to a Managed must not be used after either.
struct ManagedResources {
  std::vector<Managed> items;  // creation order
  // While off, the access-request routes answer 404, and creating or changing a resource refuses
  // the feature as an unknown member.
  bool access_requests_offered = true;
  // Read when createResource makes a resource: on gives it an empty list, off gives it no list.
  bool passkey_list_shown = true;
  // While on, a new resource needs a name, and a POST without one may match a named resource with
  // the same target.
  bool names_required = false;
  // Shared by all resources, so a portal id is unique across them.
  uint64_t next_portal = 1;
};

base::Time now(const Backend& b) { return b.clock->Now(); }

// Accepts either public id, but not store_id. The caller must hold the store's lock, and the
// pointer is good until items next grows or shrinks.
Managed* find(ManagedResources& all, std::string_view id) {
  for (Managed& m : all.items) {
    if (m.crid == id || m.resource_id == id) return &m;
  }
  return nullptr;
}

// Reads the record without changing it, so it is called with the store's lock held, or the row may
// mix two updates.
void writeManaged(json::Writer& w, const Managed& m) {
  w.BeginObject()
      .Member("resource_id", m.resource_id)
      .Member("crid", m.crid)
      .Member("type", m.type)
      .Member("status", m.status)
      .Member("target_url", m.target_url)
      .MemberOmitEmpty("description", m.description)
      .MemberOmitEmpty("tags", m.tags)
      .MemberOmitEmpty("custom_domain", m.custom_domain)
      .MemberOmitEmpty("alias", m.alias)
      .MemberOmitEmpty("slug", m.slug);
  if (m.preserve_host) w.Member("preserve_host", *m.preserve_host);
  if (m.is_private) w.Member("private", *m.is_private);
  if (m.access_requests) w.Member("access_requests", *m.access_requests);
  // The version is written just with a policy; without one it says nothing.
  if (!m.consumer_access.empty()) {
    w.Key("consumer_access").Raw(m.consumer_access, json::RawForm::kCompact);
    w.Member("consumer_access_version", m.consumer_access_version);
  }
  if (!m.link_defaults.empty())
    w.Key("link_defaults").Raw(m.link_defaults, json::RawForm::kCompact);
  w.MemberOmitEmpty("allowed_device_keys", m.allowed_device_keys);
  w.MemberOmitEmpty("name", m.name);
  if (m.signed_identity) w.Member("signed_identity", *m.signed_identity);
  // An empty list is written as [], while a resource without a list has no member at all. Clients
  // can so tell "nobody approved" from "not shown here".
  if (m.allowed_passkeys) {
    w.Key("allowed_passkeys").BeginArray();
    for (const ManagedSpec::Passkey& p : *m.allowed_passkeys) {
      w.BeginObject().Member("device_id", p.device_id).Member("name", p.name).Member("approved_at", p.approved_at).EndObject();
    }
    w.EndArray();
  }
  w.MemberOmitEmpty("origin_header_name", m.origin_header_name);
  w.Key("publisher").BeginObject().Member("name", m.publisher_name).Member("verified", m.publisher_verified).EndObject();
  // Counts revoked links too, since revoking leaves the record in place.
  w.Member("zarn_count", static_cast<int64_t>(m.portals.size())).Member("created_at", m.created_at);
  w.EndObject();
}

// The creation answer's "data".
void writeCreated(json::Writer& w, const Managed& m) {
  // Smaller than the row writeManaged gives: name, type, slug and publisher are not part of it, so
  // a client that needs them has to GET the resource.
  w.BeginObject();
  if (!m.consumer_access.empty())
    w.Key("consumer_access").Raw(m.consumer_access, json::RawForm::kCompact);
  w.Member("resource_id", m.resource_id)
      .Member("crid", m.crid)
      .Member("target_url", m.target_url)
      .Member("status", m.status)
      .MemberOmitEmpty("description", m.description)
      .MemberOmitEmpty("tags", m.tags);
  if (!m.custom_domain.empty()) w.Member("custom_domain", m.custom_domain);
  if (!m.alias.empty()) w.Member("alias", m.alias);
  if (m.is_private) w.Member("private", *m.is_private);
  if (m.access_requests) w.Member("access_requests", *m.access_requests);
  w.MemberOmitEmpty("allowed_device_keys", m.allowed_device_keys).MemberOmitEmpty("origin_header_name", m.origin_header_name);
  w.Member("zarn_count", static_cast<int64_t>(m.portals.size())).Member("created_at", m.created_at);
  w.EndObject();
}

// The link itself is not in the summary; it is answered once, by mintPortal.
void writePortalSummary(json::Writer& w, const PortalRecord& p) {
  w.BeginObject()
      .Member("zarn_id", p.id)
      .MemberOmitEmpty("label", p.label)
      .Member("status", p.status);
  if (p.one_time_use) w.Member("one_time_use", *p.one_time_use);
  if (p.max_sessions) w.Member("max_sessions", *p.max_sessions);
  // A duration that does not parse is left out and does not fail the listing.
  if (auto d = base::ParseDuration(p.session_duration); d && !p.session_duration.empty()) {
    w.Member("session_duration", *d / base::kSecond);
  }
  if (p.target_path) w.Member("target_path", *p.target_path);
  w.Member("created_at", p.created_at).Member("expires_at", p.expires_at).EndObject();
}

// limit (1..100, 50 when absent) and cursor (an offset) of a paged list; an answer on failure.
std::optional<Answer> pageBounds(const RestRequest& req, size_t total, size_t* start,
                                 size_t* limit) {
  *limit = 50;
  if (std::string l = req.Query("limit"); !l.empty()) {
    // from_chars reads into an unsigned number, so a minus sign fails, and it stops at the first
    // non-digit, so the end pointer is checked to refuse "10x". "1" and "100" pass; "0" and "101"
    // do not.
    auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), *limit);
    if (ec != std::errc() || p != l.data() + l.size() || *limit == 0 || *limit > 100) {
      return ProblemAnswer(400, "invalid_limit", "Bad Request", "limit must be 1..100", req);
    }
  }
  *start = 0;
  if (std::string c = req.Query("cursor"); !c.empty()) {
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), *start);
    // A cursor equal to the total is accepted and gives an empty last page. One beyond it is
    // refused, which can happen when the list has shrunk since the cursor was handed out.
    if (ec != std::errc() || p != c.data() + c.size() || *start > total) {
      return ProblemAnswer(400, "invalid_cursor", "Bad Request", "unknown cursor", req);
    }
  }
  return std::nullopt;
}

template <class T, class Write>
Answer pageAnswer(const RestRequest& req, const std::vector<T>& items, size_t start, size_t limit,
                  Write write) {
  // start must not exceed the size, which pageBounds has checked. With 120 items and limit 50,
  // start 50 gives end 100, has_more and next_cursor "100"; start 100 gives end 120 and no cursor.
  const size_t end = std::min(items.size(), start + limit);
  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (size_t i = start; i < end; ++i) write(w, items[i]);
  w.EndArray()
      .Key("meta")
      .BeginObject()
      .Member("request_id", req.request_id)
      .Member("page_size", static_cast<int64_t>(limit));
  w.Member("has_more", end < items.size())
      .MemberOmitEmpty("next_cursor", end < items.size() ? std::to_string(end) : "");
  w.EndObject().EndObject();
  return JSONAnswer(200, w.Finish().value_or("{}"));
}

// A new resource of the store for a target URL, not yet listed.
base::Result<Managed> newManaged(Backend& b, std::string target_url, bool is_private) {
  // Adds to the ResourceStore and leaves the section alone; the caller puts the result into items
  // under b.store.mu. Some callers already hold that lock and AddManagedResource does not, so this
  // must not take it.
  ResourceSpec spec;
  spec.is_private = is_private;
  // Names the target, so a test can see from the served bytes which resource it reached.
  spec.content = "content of " + target_url + "\n";
  base::Result<Resource> r = b.resources->Add(spec, now(b));
  if (!r) return std::unexpected(r.error());
  Managed m;
  // The URL alphabet without padding has no "/", "+" or "=", so the id fits into a path segment as
  // it is.
  m.resource_id = base::EncodeBase64(r->public_key_der, base::Base64::kRawURL);
  m.crid = r->crid;
  // GrantsOf, EndGrant and EndGrants take this id, not the CRID.
  m.store_id = r->id;
  m.target_url = std::move(target_url);
  m.created_at = r->created_at;
  m.publisher_name = r->publisher_name;
  m.publisher_verified = r->publisher_verified;
  return m;
}

// Reads the portal members of a request into p; an expires_at is measured from at.
base::Error readPortalRequest(json::ObjectReader& o, PortalRecord* p, base::Duration* ttl, base::Time at) {
  std::string not_before, expires_at, expires_in;
  o.Optional("not_before", &not_before);
  o.Optional("expires_at", &expires_at);
  o.Optional("expires_in", &expires_in);
  o.Optional("label", &p->label);
  o.Optional("one_time_use", &p->one_time_use);
  o.Optional("max_sessions", &p->max_sessions);
  o.Optional("session_duration", &p->session_duration);
  std::string target_path;
  // Set when the member was sent, even as an empty text, so the answers can repeat exactly what
  // was asked.
  if (o.Optional("target_path", &target_path)) p->target_path = target_path;
  // The reader already holds an error and its owner reports it. *ttl is not set on this path, so a
  // caller must look at the reader's error before using it.
  if (!o.ok()) return {};
  *ttl = base::kHour;
  if (!expires_in.empty()) {
    auto d = base::ParseDuration(expires_in);
    // Zero and negative durations are refused, as the link would be expired when handed out.
    if (!d || *d <= base::Duration()) return base::NewError("invalid expires_in");
    *ttl = *d;
  }
  // Comes second, so when both members are sent expires_at decides. At 10:00, an expires_at of
  // 10:45 gives 45 minutes; 10:00 itself is refused, as it must lie after at.
  if (!expires_at.empty()) {
    auto t = base::ParseRFC3339(expires_at);
    if (!t || !at.Before(*t)) return base::NewError("invalid expires_at");
    *ttl = t->Sub(at);
  }
  return {};
}

// Mints a portal of m, issued for r; its answer's "data".
base::Result<std::string> mintPortal(Backend& b, ManagedResources& all, Managed& m, const Resource& r, PortalRecord p,
                                     base::Duration ttl) {
  // Minting comes first: if it fails, no id is used up and m gets no record.
  base::Result<std::string> link = b.mint_link(r, ttl);
  if (!link) return std::unexpected(link.error());
  p.id = base::Sprintf("zrn_%d", all.next_portal++);
  p.link = *link;
  p.created_at = now(b);
  p.expires_at = p.created_at.Add(ttl);
  json::Writer w;
  w.BeginObject()
      .Member("resource_id", m.resource_id)
      .Member("crid", m.crid)
      .Member("zarn_link", p.link)
      .Member("zarn_site", b.base_url)
      .Member("expires_at", p.expires_at)
      .Member("expires_in_seconds", ttl / base::kSecond)
      .Member("zarn_id", p.id)
      .Member("label", p.label);
  if (p.target_path) w.Member("target_path", *p.target_path);
  w.EndObject();
  // The record is moved into the list last because the answer above is written from its fields.
  m.portals.push_back(std::move(p));
  return w.Finish();
}

// Both texts are spliced in unescaped, so they must be complete JSON values. The data
// {"terminated":2} gives {"data":{"terminated":2}}.
Answer dataRaw(int status, const std::string& data, const std::string& meta = "") {
  std::string body = "{\"data\":" + data;
  if (!meta.empty()) body += ",\"meta\":" + meta;
  return JSONAnswer(status, body + "}");
}

// The title every homepage has for the stand-in.
constexpr std::string_view kHomepageTitle = "Example Domain";

// Reads the request without the lock, then looks for an existing resource with the same target and
// name, and makes a new one when there is none. A match is compared setting by setting and is
// never changed by the request.
Answer createResource(const RestRequest& req, Backend& b) {
  std::string target_url, name, description, custom_domain, alias;
  std::vector<std::string> tags;
  std::optional<bool> is_private;
  // Points into doc below, which therefore has to live until the end of the function.
  const json::Value* consumer = nullptr;
  std::string type = "url";
  std::vector<std::string> keys;
  std::optional<bool> access_requests;
  bool use_homepage_title = false;
  std::optional<std::pair<std::string, std::string>> header;
  auto doc = json::Parse(req.body);
  // Parse errors and reader errors share err, so one check further down covers both.
  base::Error err = doc ? base::Error() : doc.error();
  if (!err) {
    json::ObjectReader o(*doc, json::Mode::kStrict);
    o.Optional("type", &type);
    o.Optional("allowed_device_keys", &keys);
    o.Optional("access_requests", &access_requests);
    o.Optional("use_homepage_title", &use_homepage_title);
    o.Optional("origin_header", [&](json::ObjectReader& h) {
      // These hide the outer name on purpose of scope: the header's name must not end up as the
      // resource's name.
      std::string name, value;
      h.Required("name", &name);
      h.Required("value", &value);
      // patchResource stores the name in the same canonical form, so comparing a request with a
      // stored header puts like against like.
      header = std::pair{base::http::CanonicalHeaderKey(name), std::move(value)};
    });
    o.Required("target_url", &target_url);
    o.Optional("name", &name);
    o.Optional("description", &description);
    o.Optional("tags", &tags);
    o.Optional("custom_domain", &custom_domain);
    o.Optional("alias", &alias);
    o.Optional("private", &is_private);
    consumer = o.Find("consumer_access");
    err = o.Finish();
  }
  // Requests for tunnel resources are taken by the wrapper in RegisterResourceRoutes before this
  // handler runs, so "url" is the one type left to accept.
  if (err || target_url.empty() || type != "url") {
    return ProblemAnswer(400, "invalid_request", "Bad Request", "target_url is required", req);
  }
  // Held from the search to the push, so that two equal requests at once cannot both miss and
  // create the resource twice.
  std::lock_guard lock(b.store.mu);
  ManagedResources& all = b.store.Section<ManagedResources>();
  // Only true is refused. A client that sends false asks for nothing the service lacks.
  if (access_requests.value_or(false) && !all.access_requests_offered) {
    return ProblemAnswer(400, "invalid_request", "Bad Request", "unknown member access_requests", req);
  }
  // Works on copies, so the order of the keys does not matter and the stored list keeps its own.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The first match in creation order decides. Without names_required an empty name matches just
  // an unnamed resource; with it, an empty name matches the first resource of that target,
  // whatever its name.
  for (Managed& m : all.items) {
    // A republish without a name finds the target's resource and keeps its name.
    if (m.target_url == target_url && (m.name == name || (all.names_required && name.empty()))) {
      // A setting the request leaves out is not compared. An unset stored flag counts as false
      // here.
      if (is_private && m.is_private.value_or(false) != *is_private) {
        return ProblemAnswer(400, "privacy_mismatch", "Bad Request", "the existing resource's privacy differs", req);
      }
      // An empty list counts as left out, so it does not conflict with stored keys.
      if (!keys.empty() && sorted(keys) != sorted(m.allowed_device_keys)) {
        return ProblemAnswer(400, "device_keys_mismatch", "Bad Request", "the existing resource's device keys differ", req);
      }
      if (header && (header->first != m.origin_header_name ||
                     !base::ConstantTimeEqual(base::BytesOf(header->second), base::BytesOf(m.origin_header_value)))) {
        return ProblemAnswer(400, "origin_header_mismatch", "Bad Request", "the existing resource's origin header differs",
                             req);
      }
      // Compared as text: {"version":1} and {"version": 1} differ by a space and are a conflict. A
      // null policy counts as left out.
      if (consumer != nullptr && !consumer->IsNull() && std::string(consumer->Raw()) != m.consumer_access) {
        return ProblemAnswer(400, "resource_conflict", "Bad Request", "Existing resource access settings differ", req);
      }
      // A found resource also answers 201; found_existing in the meta is what tells the two cases
      // apart.
      json::Writer w;
      writeCreated(w, m);
      return dataRaw(201, w.Finish().value_or("{}"), R"({"found_existing":true})");
    }
  }
  // A new resource needs a public name; Sandbox takes the homepage's title when asked to.
  if (name.empty() && !use_homepage_title && all.names_required) {
    return ProblemAnswer(400, "name_required", "Bad Request", "a new resource needs a name", req);
  }
  // A name in the request wins over the homepage title.
  if (name.empty() && use_homepage_title) name = std::string(kHomepageTitle);
  base::Result<Managed> m =
      newManaged(b, target_url, is_private.value_or(false) || consumer != nullptr);
  if (!m) return ProblemAnswer(500, "internal", "Internal Server Error", m.error().Message(), req);
  m->name = name;
  m->description = description;
  m->tags = tags;
  m->custom_domain = custom_domain;
  m->alias = alias;
  // Stored as false when the request left it out, so the answers for a resource made here show
  // "private" either way.
  m->is_private = is_private.value_or(false);
  m->allowed_device_keys = keys;
  if (header) {
    m->origin_header_name = header->first;
    m->origin_header_value = header->second;
  }
  // Left unset while the feature is off, so the answers do not mention it.
  if (all.access_requests_offered) m->access_requests = access_requests;
  if (all.passkey_list_shown) m->allowed_passkeys.emplace();
  if (consumer != nullptr && !consumer->IsNull()) {
    // The policy is stored with its version, and makes the resource private.
    m->consumer_access = std::string(consumer->Raw());
    // The version comes from the policy itself: {"version":4} is stored as 4, and a policy without
    // a whole number there starts at 1.
    const json::Value* v = consumer->IsObject() ? consumer->Find("version") : nullptr;
    m->consumer_access_version = v != nullptr && v->Int64() ? *v->Int64() : 1;
    m->is_private = true;
  }
  // m is empty after the move, so the answer is written from the stored item.
  all.items.push_back(std::move(*m));
  json::Writer w;
  writeCreated(w, all.items.back());
  return dataRaw(201, w.Finish().value_or("{}"), R"({"found_existing":false})");
}

// Writes the matching rows first and pages them afterwards. A cursor is a position in that
// filtered list, so a client must repeat the same filters from page to page.
Answer listResources(const RestRequest& req, Backend& b) {
  std::lock_guard lock(b.store.mu);
  ManagedResources& all = b.store.Section<ManagedResources>();
  std::vector<std::string> statuses;
  // Unescaped before splitting, so "active%2Crevoked" and "active,revoked" both give two statuses.
  // A value that cannot be unescaped counts as no filter.
  if (auto s = base::http::QueryUnescape(req.Query("status")); s && !s->empty()) {
    for (std::string_view part : base::Split(*s, ",")) statuses.emplace_back(part);
  }
  auto unescaped = [&](std::string_view key) {
    return base::http::QueryUnescape(req.Query(key)).value_or("");
  };
  const std::string alias = unescaped("alias");
  const std::string slug = unescaped("slug");
  const std::string type = unescaped("type");
  std::vector<std::string> rows;
  // An absent filter lets everything pass, and the filters that are present must all match.
  for (const Managed& m : all.items) {
    if (!alias.empty() && m.alias != alias) continue;
    if (!slug.empty() && m.slug != slug) continue;
    if (!type.empty() && m.type != type) continue;
    if (!statuses.empty() &&
        std::find(statuses.begin(), statuses.end(), m.status) == statuses.end())
      continue;
    json::Writer w;
    writeManaged(w, m);
    rows.push_back(w.Finish().value_or("{}"));
  }
  // Tunnel resources have neither an alias nor a slug of this family.
  if (alias.empty() && slug.empty()) AppendListedTunnelRows(b.store, type, statuses, &rows);
  size_t start = 0, limit = 0;
  // Comes after the tunnel rows are appended, so that the total, and with it the largest cursor
  // accepted, includes them.
  if (auto bad = pageBounds(req, rows.size(), &start, &limit)) return *bad;
  return pageAnswer(req, rows, start, limit,
                    [](json::Writer& w, const std::string& row) { w.Raw(row, json::RawForm::kCompact); });
}

// Runs fn on the resource the path's {id} names (under the store's lock), or answers 404.
Answer withManaged(const RestRequest& req, Backend& b,
                   const std::function<Answer(ManagedResources&, Managed&)>& fn) {
  // fn runs with the lock held, so it must not call functions that take it themselves, such as
  // ManagedResourceRow or AddWaitingAccessRequest. The references it gets are valid during the
  // call and not after it.
  std::lock_guard lock(b.store.mu);
  ManagedResources& all = b.store.Section<ManagedResources>();
  Managed* m = find(all, req.Param("id"));
  if (m == nullptr) return ProblemAnswer(404, "not_found", "Not Found", "no such resource", req);
  return fn(all, *m);
}

Answer getResource(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources&, Managed& m) {
    return DataAnswer(200, [&](json::Writer& w) {
      w.BeginObject().Key("resource");
      writeManaged(w, m);
      w.Key("zarns").BeginArray();
      // In the order they were minted, revoked ones included and without paging.
      for (const PortalRecord& p : m.portals) writePortalSummary(w, p);
      w.EndArray().EndObject();
    });
  });
}

Answer patchResource(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources& all, Managed& m) {
    auto doc = json::Parse(req.body);
    if (!doc || !doc->IsObject())
      return ProblemAnswer(400, "invalid_request", "Bad Request", "a JSON object is required", req);
    // Changes go to a copy, and m is replaced in one step at the end. A bad member late in the
    // body or a version conflict leaves the resource untouched.
    Managed next = m;
    std::optional<int64_t> expected;
    // Set by the helpers and branches below in place of an early return; one check after the loop
    // turns it into a 400.
    bool bad = false;
    // Members apply in body order: allowed_device_keys followed by allowed_device_keys_add first
    // replaces the list and then extends it, while the reverse order loses the addition.
    for (const json::Member& member : doc->Members()) {
      const json::Value& v = member.value;
      // The helpers are made anew for each member because they capture its value. A value of the
      // wrong type sets bad and is not stored.
      auto text = [&](std::string* out) {
        if (v.IsString())
          *out = std::string(v.Text());
        else
          bad = true;
      };
      auto flag = [&](std::optional<bool>* out) {
        if (v.IsBool())
          *out = v.Bool();
        else
          bad = true;
      };
      auto list = [&](std::vector<std::string>* out) {
        if (!v.IsArray()) {
          bad = true;
          return;
        }
        // The given list replaces the old one, so [] empties it.
        out->clear();
        for (const json::Value& e : v.Elements()) {
          if (e.IsString())
            out->emplace_back(e.Text());
          else
            bad = true;
        }
      };
      const std::string& key = member.key;
      // Null is refused for the description as for other texts, since it is not a string. The
      // alias has its own branch in which null clears it.
      if (key == "description") text(&next.description);
      else if (key == "tags") list(&next.tags);
      else if (key == "custom_domain") text(&next.custom_domain);
      else if (key == "preserve_host") flag(&next.preserve_host);
      else if (key == "alias") { if (v.IsNull()) next.alias.clear(); else text(&next.alias); }
      else if (key == "access_requests") {
        if (all.access_requests_offered) flag(&next.access_requests); else bad = true;
      } else if (key == "signed_identity") flag(&next.signed_identity);
      else if (key == "origin_header") {
        const json::Value* n = v.IsObject() ? v.Find("name") : nullptr;
        const json::Value* val = v.IsObject() ? v.Find("value") : nullptr;
        // Null removes the header. Otherwise name and value must both be given as strings, so a
        // name never stands beside the value of an earlier header.
        if (v.IsNull()) {
          next.origin_header_name.clear();
          next.origin_header_value.clear();
        } else if (n != nullptr && val != nullptr && n->IsString() && val->IsString()) {
          next.origin_header_name = base::http::CanonicalHeaderKey(n->Text());
          next.origin_header_value = std::string(val->Text());
        } else {
          bad = true;
        }
      }
      else if (key == "allowed_device_keys") list(&next.allowed_device_keys);
      else if (key == "allowed_device_keys_add" || key == "allowed_device_keys_remove") {
        std::vector<std::string> keys;
        list(&keys);
        for (const std::string& k : keys) {
          // Erasing first keeps a key from being listed twice. Adding a to a, b gives b, a: the
          // key moves to the end. For a remove, the erase is the whole work, and an unknown key is
          // no error.
          std::erase(next.allowed_device_keys, k);
          if (key == "allowed_device_keys_add") next.allowed_device_keys.push_back(k);
        }
      } else if (key == "link_defaults") {
        if (v.IsNull())
          next.link_defaults.clear();
        else if (v.IsObject())
          next.link_defaults = std::string(v.Raw());
        else
          bad = true;
      } else if (key == "consumer_access") {
        // Null is refused too, so a policy can be replaced here but not taken away.
        if (!v.IsObject()) {
          bad = true;
          continue;
        }
        next.consumer_access = std::string(v.Raw());
        // A policy without its own version gets one more than the stored: 3 becomes 4.
        const json::Value* version = v.Find("version");
        next.consumer_access_version = version != nullptr && version->Int64()
                                           ? *version->Int64()
                                           : m.consumer_access_version + 1;
        next.is_private = true;
      } else if (key == "expected_consumer_access_version") {
        // Remembered and compared after the loop, so it may stand anywhere in the body.
        if (v.Int64())
          expected = *v.Int64();
        else
          bad = true;
      } else {
        // An unknown member fails the whole request, so a misspelt name is reported and not
        // silently dropped.
        bad = true;
      }
    }
    if (bad)
      return ProblemAnswer(400, "invalid_request", "Bad Request", "invalid resource update", req);
    // The same policy written again at the version it already has is a replay of a write that
    // went through.
    const bool replay = !m.consumer_access.empty() && next.consumer_access == m.consumer_access &&
                        next.consumer_access_version == m.consumer_access_version;
    // Take version 2 stored and a PATCH that expects 2 and writes a policy of version 3. If its
    // answer is lost and the client sends it again, 3 is stored and 2 no longer matches, but text
    // and version are the same, so it gets 200 and not 409. A policy without a version is always
    // numbered one higher and so is no replay.
    if (expected && *expected != m.consumer_access_version && !replay) {
      return ProblemAnswer(409, "consumer_access_version_conflict", "Conflict",
                           "the consumer access changed since it was read", req);
    }
    m = std::move(next);
    return DataAnswer(200, [&](json::Writer& w) { writeManaged(w, m); });
  });
}

Answer deleteResource(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources& all, Managed& m) {
    // The grants go first, while m still names the store's id. Their cookies stop working at the
    // content origin.
    b.resources->EndGrants(m.store_id);
    // A copy is needed: m is an element of the vector being erased from, and erase_if moves other
    // items over it while the predicate still compares. m must not be used after the erase.
    const std::string crid = m.crid;
    std::erase_if(all.items, [&](const Managed& x) { return x.crid == crid; });
    return NoContentAnswer();
  });
}

Answer createPortal(const RestRequest& req, Backend& b) {
  // Tunnel resources (tunnel_resources.h) get portals too; theirs are minted alike and kept nowhere.
  std::optional<Resource> tunnel = IssuableResource(b, req.Param("id"));
  // Held through minting, as m points into items and mintPortal adds a record to it.
  std::lock_guard lock(b.store.mu);
  ManagedResources& all = b.store.Section<ManagedResources>();
  Managed* m = find(all, req.Param("id"));
  // Stands in for a listed resource so that mintPortal can work on a tunnel the same way. It must
  // live as long as m, which may point to it; the record pushed into it goes when the function
  // returns.
  Managed unkept;
  // A listed resource wins; the tunnel is used just when the section has no match.
  if (m == nullptr && tunnel) {
    unkept.resource_id = base::EncodeBase64(tunnel->public_key_der, base::Base64::kRawURL);
    unkept.crid = tunnel->crid;
    m = &unkept;
  }
  if (m == nullptr) return ProblemAnswer(404, "not_found", "Not Found", "no such resource", req);
  PortalRecord p;
  base::Duration ttl;
  base::Error err = json::ReadObject(req.body, json::Mode::kStrict, [&](json::ObjectReader& o) {
    // Hands the error to the reader, so that ReadObject returns it like a wrong type or an unknown
    // member.
    if (base::Error e = readPortalRequest(o, &p, &ttl, now(b))) o.Fail(e);
  });
  if (err) return ProblemAnswer(400, "invalid_request", "Bad Request", err.Message(), req);
  // The address tells which case this is. A listed resource is fetched from the store because
  // minting needs its key, which Managed holds in encoded form.
  std::optional<Resource> r = m == &unkept ? tunnel : b.resources->ByCRID(m->crid);
  if (!r) return ProblemAnswer(500, "internal", "Internal Server Error", "resource vanished", req);
  base::Result<std::string> data = mintPortal(b, all, *m, *r, std::move(p), ttl);
  if (!data) return ProblemAnswer(500, "internal", "Internal Server Error", data.error().Message(), req);
  return dataRaw(201, *data);
}

// Makes a new resource on each call. Unlike createResource it does not look for one with the same
// target and name.
Answer createResourceAndPortal(const RestRequest& req, Backend& b) {
  PortalRecord p;
  base::Duration ttl;
  std::string target_url, name;
  std::optional<bool> is_private;
  base::Error err = json::ReadObject(req.body, json::Mode::kStrict, [&](json::ObjectReader& o) {
    o.Required("target_url", &target_url);
    o.Optional("private", &is_private);
    o.Optional("name", &name);
    if (base::Error e = readPortalRequest(o, &p, &ttl, now(b))) o.Fail(e);
  });
  // The portal members are checked before anything is created, so a bad expires_in leaves no
  // resource behind.
  if (err || target_url.empty())
    return ProblemAnswer(400, "invalid_request", "Bad Request", "invalid portal request", req);
  std::lock_guard lock(b.store.mu);
  ManagedResources& all = b.store.Section<ManagedResources>();
  base::Result<Managed> m = newManaged(b, target_url, is_private.value_or(false));
  if (!m) return ProblemAnswer(500, "internal", "Internal Server Error", m.error().Message(), req);
  m->name = name;
  // Stored as sent, so the answers leave "private" out when the request did.
  m->is_private = is_private;
  all.items.push_back(std::move(*m));
  // newManaged returns the listing's record, while mint_link takes the store's Resource, so it is
  // looked up by the new CRID.
  std::optional<Resource> r = b.resources->ByCRID(all.items.back().crid);
  if (!r) return ProblemAnswer(500, "internal", "Internal Server Error", "resource vanished", req);
  base::Result<std::string> data = mintPortal(b, all, all.items.back(), *r, std::move(p), ttl);
  if (!data)
    return ProblemAnswer(500, "internal", "Internal Server Error", data.error().Message(), req);
  return dataRaw(201, *data);
}

Answer listPortals(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources&, Managed& m) {
    size_t start = 0, limit = 0;
    // The total counts revoked links, which stay in the list, so cursors do not shift when a link
    // is revoked.
    if (auto bad = pageBounds(req, m.portals.size(), &start, &limit)) return *bad;
    return pageAnswer(req, m.portals, start, limit, writePortalSummary);
  });
}

Answer revokePortal(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources&, Managed& m) {
    for (PortalRecord& p : m.portals) {
      if (p.id != req.Param("x")) continue;
      // The record is kept after revoking, and that is how a second attempt is told apart (409)
      // from an id that never existed (404).
      if (p.status == "revoked")
        return ProblemAnswer(409, "revoked", "Conflict", "the link is already revoked", req);
      p.status = "revoked";
      return NoContentAnswer();
    }
    return ProblemAnswer(404, "not_found", "Not Found", "no such link", req);
  });
}

Answer listSessions(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources&, Managed& m) {
    // A copy of the grants, so it stays steady while the page is written even if the content
    // origin ends or adds some.
    std::vector<Grant> grants = b.resources->GrantsOf(m.store_id);
    size_t start = 0, limit = 0;
    if (auto bad = pageBounds(req, grants.size(), &start, &limit)) return *bad;
    // src_ip is a fixed text and last_seen_at repeats created_at, so a client cannot learn from
    // them how a session was used.
    return pageAnswer(req, grants, start, limit, [](json::Writer& w, const Grant& g) {
      w.BeginObject()
          .Member("session_id", g.session_id)
          .Member("src_ip", "127.0.0.1")
          .Member("created_at", g.created_at)
          .Member("last_seen_at", g.created_at)
          .EndObject();
    });
  });
}

Answer terminateSessions(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources&, Managed& m) {
    // The count EndGrants returns becomes the answer. Zero still answers 200, while ending a
    // single unknown session is a 404.
    const int64_t n = static_cast<int64_t>(b.resources->EndGrants(m.store_id));
    return dataRaw(200, base::Sprintf(R"({"terminated":%d})", n),
                   base::Sprintf(R"({"request_id":"%s","has_more":false})", req.request_id));
  });
}

Answer terminateSession(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources&, Managed& m) {
    // The path carries the session id, not the cookie's whole token. Ending the same session again
    // finds nothing and answers 404.
    if (!b.resources->EndGrant(m.store_id, req.Param("x"))) {
      return ProblemAnswer(404, "not_found", "Not Found", "no such session", req);
    }
    return NoContentAnswer();
  });
}

// The sharing routes: tunnel resources answer them (tunnel_resources.h); any other resource has
// no sharing state and the request is invalid input for it.
Answer sharingRoute(const RestRequest& req, Backend& b) {
  // Must run before withManaged takes the lock's turn for listed resources. What is left is a
  // known resource of another kind, which gets 400, or an unknown id, which gets 404.
  if (std::optional<Answer> a = ServeTunnelSharingRoute(req, b)) return *a;
  return withManaged(req, b, [&](ManagedResources&, Managed&) {
    return ProblemAnswer(400, "invalid_input", "Bad Request", "only tunnel resources are shared", req);
  });
}

// The code is not written, so whoever reads the listing cannot approve with it and has to get the
// code from the person asking.
void writeWaiting(json::Writer& w, const Managed& m, const WaitingAccessRequest& r) {
  w.BeginObject()
      .Member("name", r.name)
      .Member("device_id", r.device_id)
      .Member("requested_at", r.requested_at)
      .Member("expires_at", r.expires_at)
      .Member("resource_id", m.resource_id)
      .Member("crid", m.crid)
      .EndObject();
}

// The pointers lead into the section, so the caller must hold the lock until this returns. All
// requests go into one answer, which is why has_more is fixed at false.
Answer waitingListing(const std::vector<std::pair<const Managed*, const WaitingAccessRequest*>>& items) {
  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (const auto& [m, r] : items) writeWaiting(w, *m, *r);
  w.EndArray().Key("meta").BeginObject().Member("has_more", false).EndObject().EndObject();
  return JSONAnswer(200, w.Finish().value_or("{}"));
}

// Worded like an unknown route, so a service with the feature switched off looks like one that
// does not have it.
Answer noAccessRequests(const RestRequest& req) {
  return ProblemAnswer(404, "not_found", "Not Found", "no such route", req);
}

Answer accountAccessRequests(const RestRequest& req, Backend& b) {
  std::lock_guard lock(b.store.mu);
  ManagedResources& all = b.store.Section<ManagedResources>();
  if (!all.access_requests_offered) return noAccessRequests(req);
  std::vector<std::pair<const Managed*, const WaitingAccessRequest*>> items;
  // Grouped by resource in creation order and then in order of arrival; the times are not sorted
  // across resources.
  for (const Managed& m : all.items) {
    for (const WaitingAccessRequest& w : m.waiting) items.emplace_back(&m, &w);
  }
  return waitingListing(items);
}

Answer resourceAccessRequests(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources& all, Managed& m) {
    if (!all.access_requests_offered) return noAccessRequests(req);
    std::vector<std::pair<const Managed*, const WaitingAccessRequest*>> items;
    for (const WaitingAccessRequest& w : m.waiting) items.emplace_back(&m, &w);
    return waitingListing(items);
  });
}

// The wrong-code limit of a resource: after kWrongCodeLimit wrong codes within kWrongCodeWindow,
// every code is refused with 429 until the oldest of them leaves the window.
constexpr size_t kWrongCodeLimit = 5;
constexpr base::Duration kWrongCodeWindow = base::kHour;

// Shared by approving and denying, so wrong codes on either route count together. It prunes and
// judges; the callers add a new wrong code themselves.
std::optional<Answer> codeLimited(Managed& m, const RestRequest& req, base::Time t) {
  // A code sent exactly one hour ago is dropped already.
  std::erase_if(m.wrong_codes, [&](base::Time at) { return t.Sub(at) >= kWrongCodeWindow; });
  if (m.wrong_codes.size() < kWrongCodeLimit) return std::nullopt;
  // Codes are appended as they come, so the front is the oldest. With wrong codes at 10:00, 10:10,
  // 10:20, 10:30 and 10:40, a try at 10:45 is refused with 900 seconds to wait. At 11:00 the first
  // one drops out, four remain and codes are taken again.
  base::Duration left = kWrongCodeWindow - t.Sub(m.wrong_codes.front());
  // Rounds up to whole seconds: 59.2 seconds become 60. Rounding down would send a client back
  // while it is still limited.
  int64_t seconds = (left.Nanoseconds() + base::kSecond.Nanoseconds() - 1) / base::kSecond.Nanoseconds();
  Answer a = ProblemAnswer(429, "access_request_code_limited", "Too Many Requests",
                           "too many wrong codes for this resource", req);
  a.headers.emplace_back("Retry-After", std::to_string(std::max<int64_t>(seconds, 1)));
  return a;
}

// Tells a code from a device id in the deny route. "012345" is a code, "12345" is not.
bool sixDigits(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The person joins allowed_passkeys.
Answer approveAccessRequest(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources& all, Managed& m) {
    if (!all.access_requests_offered) return noAccessRequests(req);
    // Comes before the lookup, so during the limit even the right code is refused and a caller
    // learns nothing about it. Refused tries are not added to wrong_codes, so they do not lengthen
    // the wait.
    if (std::optional<Answer> limited = codeLimited(m, req, now(b))) return *limited;
    auto it = std::find_if(m.waiting.begin(), m.waiting.end(),
                           [&](const WaitingAccessRequest& w) { return w.code == req.Param("code"); });
    if (it == m.waiting.end()) {
      // A later right code does not clear these; they leave by age.
      m.wrong_codes.push_back(now(b));
      return ProblemAnswer(404, "access_request_not_found", "Not Found", "no pending request", req);
    }
    // Copied out before the erase below, which makes it invalid.
    ManagedSpec::Passkey p{it->device_id, it->name, now(b)};
    m.waiting.erase(it);
    // A resource made while the list was not shown has none yet. The first approval creates it,
    // and from then on the resource's row shows it.
    if (!m.allowed_passkeys) m.allowed_passkeys.emplace();
    m.allowed_passkeys->push_back(p);
    return DataAnswer(200, [&](json::Writer& w) {
      w.BeginObject().Member("device_id", p.device_id).Member("name", p.name).Member("approved_at", p.approved_at).EndObject();
    });
  });
}

Answer denyAccessRequest(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources& all, Managed& m) {
    if (!all.access_requests_offered) return noAccessRequests(req);
    const std::string key = req.Param("x");
    // The limit applies to codes, as they are short enough to guess. A device id is neither
    // limited nor counted when it matches nothing.
    const bool code = sixDigits(key);
    if (code) {
      if (std::optional<Answer> limited = codeLimited(m, req, now(b))) return *limited;
    }
    const size_t before = m.waiting.size();
    // Removes all requests that match, so denying a device id clears each request that device has
    // waiting.
    std::erase_if(m.waiting, [&](const WaitingAccessRequest& w) { return w.code == key || w.device_id == key; });
    // The size before and after shows whether anything matched.
    if (m.waiting.size() == before) {
      if (code) m.wrong_codes.push_back(now(b));
      return ProblemAnswer(404, "access_request_not_found", "Not Found", "no pending request", req);
    }
    return NoContentAnswer();
  });
}

// A service that shows no list answers every removal with 204.
Answer removePasskey(const RestRequest& req, Backend& b) {
  return withManaged(req, b, [&](ManagedResources&, Managed& m) {
    if (!m.allowed_passkeys) return NoContentAnswer();
    const size_t before = m.allowed_passkeys->size();
    std::erase_if(*m.allowed_passkeys, [&](const ManagedSpec::Passkey& p) { return p.device_id == req.Param("x"); });
    // Removing the same person a second time is a 404.
    if (m.allowed_passkeys->size() == before) return ProblemAnswer(404, "passkey_not_found", "Not Found", "no approved person", req);
    return NoContentAnswer();
  });
}

// {"resource", "code", "device_id", "name"}; needs X-Standin-Admin.
Answer adminAddAccessRequest(const RestRequest& req, Backend& b) {
  // The route is registered with Router::Access::kOpen, so the handler checks the admin token
  // itself, and does so before it reads the body.
  if (!base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")), base::BytesOf(b.admin_token))) {
    return ProblemAnswer(403, "forbidden", "Forbidden", "admin token required", req);
  }
  std::string resource;
  WaitingAccessRequest w;
  base::Error err = json::ReadObject(req.body, json::Mode::kStrict, [&](json::ObjectReader& r) {
    r.Required("resource", &resource);
    r.Required("code", &w.code);
    r.Required("device_id", &w.device_id);
    r.Optional("name", &w.name);
  });
  if (err) return ProblemAnswer(400, "invalid_request", "Bad Request", err.Message(), req);
  w.requested_at = now(b);
  w.expires_at = w.requested_at.Add(std::chrono::minutes(10));
  // Takes the store's lock itself, so this handler must not hold it here.
  if (!AddWaitingAccessRequest(b, resource, std::move(w))) {
    return ProblemAnswer(404, "not_found", "Not Found", "no such resource", req);
  }
  return NoContentAnswer();
}

// A ManagedSpec as JSON {"target_url", "name", "type", "status", "private", "signed_identity",
// "access_requests", "consumer_access" (an object), "consumer_access_version",
// "allowed_device_keys"}; answers {"resource_id", "crid"}. Needs X-Standin-Admin.
Answer adminAddManaged(const RestRequest& req, Backend& b) {
  if (!base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")), base::BytesOf(b.admin_token))) {
    return ProblemAnswer(403, "forbidden", "Forbidden", "admin token required", req);
  }
  ManagedSpec spec;
  base::Error err = json::ReadObject(req.body, json::Mode::kStrict, [&](json::ObjectReader& r) {
    r.Optional("target_url", &spec.target_url);
    r.Optional("name", &spec.name);
    r.Optional("type", &spec.type);
    r.Optional("status", &spec.status);
    r.Optional("private", &spec.is_private);
    r.Optional("signed_identity", &spec.signed_identity);
    r.Optional("access_requests", &spec.access_requests);
    // A policy that is not an object is passed over, and the spec then keeps the one it started
    // with.
    if (const json::Value* policy = r.Find("consumer_access"); policy != nullptr && policy->IsObject()) {
      spec.consumer_access = std::string(policy->Raw());
    }
    r.Optional("consumer_access_version", &spec.consumer_access_version);
    r.Optional("allowed_device_keys", &spec.allowed_device_keys);
  });
  if (err) return ProblemAnswer(400, "invalid_request", "Bad Request", err.Message(), req);
  // Locks for itself, like AddWaitingAccessRequest. A failure to make the resource is answered as
  // 400.
  base::Result<ManagedIdentity> id = AddManagedResource(b, std::move(spec));
  if (!id) return ProblemAnswer(400, "invalid_request", "Bad Request", id.error().Message(), req);
  return DataAnswer(201, [&](json::Writer& w) {
    w.BeginObject().Member("resource_id", id->resource_id).Member("crid", id->crid).EndObject();
  });
}

}  // namespace

// Takes a CRID or a resource id and returns false for an unknown one. It does not look at the
// access_requests_offered switch, so a request added while that is off shows up once it is on.
bool AddWaitingAccessRequest(Backend& b, std::string_view id, WaitingAccessRequest request) {
  std::lock_guard lock(b.store.mu);
  Managed* m = find(b.store.Section<ManagedResources>(), id);
  if (m == nullptr) return false;
  m->waiting.push_back(std::move(request));
  return true;
}

// The handlers read the switch on each request, so it works from the next one on. Waiting requests
// and flags stored earlier are kept.
void SetAccessRequestsOffered(Backend& b, bool offered) {
  std::lock_guard lock(b.store.mu);
  b.store.Section<ManagedResources>().access_requests_offered = offered;
}

void SetNamesRequired(Backend& b, bool required) {
  std::lock_guard lock(b.store.mu);
  b.store.Section<ManagedResources>().names_required = required;
}

// Touches no existing resource. The switch is read when createResource makes one, so set it before
// creating the resources a test looks at.
void SetPasskeyListShown(Backend& b, bool shown) {
  std::lock_guard lock(b.store.mu);
  b.store.Section<ManagedResources>().passkey_list_shown = shown;
}

// Gives an empty text for an unknown id and when the row cannot be written. It takes the store's
// lock, so callers must not hold it.
std::string ManagedResourceRow(Backend& b, std::string_view id) {
  std::lock_guard lock(b.store.mu);
  Managed* m = find(b.store.Section<ManagedResources>(), id);
  if (m == nullptr) return "";
  json::Writer w;
  writeManaged(w, *m);
  return w.Finish().value_or("");
}

// Stores what the spec says without createResource's rules: it looks for no existing resource,
// requires no name and accepts types and statuses that the public route cannot set.
base::Result<ManagedIdentity> AddManagedResource(Backend& b, ManagedSpec spec) {
  base::Result<Managed> m = newManaged(b, spec.target_url, spec.is_private.value_or(false));
  if (!m) return std::unexpected(m.error());
  m->name = std::move(spec.name);
  m->type = std::move(spec.type);
  m->status = std::move(spec.status);
  m->description = std::move(spec.description);
  m->tags = std::move(spec.tags);
  m->is_private = spec.is_private;
  m->signed_identity = spec.signed_identity;
  m->access_requests = spec.access_requests;
  m->consumer_access = std::move(spec.consumer_access);
  // Taken from the spec as it is, and not read out of the policy text as the routes do.
  m->consumer_access_version = spec.consumer_access_version;
  m->allowed_device_keys = std::move(spec.allowed_device_keys);
  m->allowed_passkeys = std::move(spec.allowed_passkeys);
  m->origin_header_name = std::move(spec.origin_header_name);
  // Copied before the record is moved into items.
  ManagedIdentity id{m->resource_id, m->crid};
  // Locked just for the push: until then the new record is known to nobody else.
  std::lock_guard lock(b.store.mu);
  b.store.Section<ManagedResources>().items.push_back(std::move(*m));
  return id;
}

void RegisterResourceRoutes(Router& r) {
  // Requests about tunnel resources are the Connector family's (tunnel_resources.h); the rest are
  // this family's.
  auto orTunnel = [](Handler h) {
    // The returned handler owns h. The tunnel family is asked first, and h runs when it gives no
    // answer. createPortal and sharingRoute are registered without this wrapper because they look
    // for a tunnel resource themselves.
    return [h = std::move(h)](const RestRequest& req, Backend& b) {
      if (std::optional<Answer> a = ServeTunnelResourceRoute(req, b)) return *a;
      return h(req, b);
    };
  };
  (void)r.Handle(
      "POST /v1/resources",
      "protects a target URL, or finds or creates a tunnel resource by slug (type \"tunnel\")",
      orTunnel(createResource));
  (void)r.Handle("GET /v1/resources", "pages resources (alias, cursor, limit, slug, status, type)",
                 orTunnel(listResources));
  (void)r.Handle("GET /v1/resources/{id}", "a resource and its links, by CRID or resource id",
                 orTunnel(getResource));
  (void)r.Handle("PATCH /v1/resources/{id}",
                 "changes a resource (null clears alias and link_defaults); a tunnel resource's "
                 "consumer access",
                 orTunnel(patchResource));
  (void)r.Handle("DELETE /v1/resources/{id}", "revokes a resource", orTunnel(deleteResource));
  (void)r.Handle("POST /v1/resources/{id}/zarns", "mints a portal link", createPortal);
  (void)r.Handle("GET /v1/resources/{id}/zarns", "pages a resource's portal links", listPortals);
  (void)r.Handle("DELETE /v1/resources/{id}/zarns/{x}", "revokes a portal link", revokePortal);
  (void)r.Handle("POST /v1/zarns", "a resource and a portal link at once", createResourceAndPortal);
  (void)r.Handle("GET /v1/resources/{id}/sessions", "pages a resource's sessions", listSessions);
  (void)r.Handle("DELETE /v1/resources/{id}/sessions", "ends every session of a resource",
                 terminateSessions);
  (void)r.Handle("DELETE /v1/resources/{id}/sessions/{x}", "ends one session", terminateSession);
  (void)r.Handle("GET /v1/resources/{id}/sharing", "a tunnel resource's sharing state", sharingRoute);
  (void)r.Handle("PUT /v1/resources/{id}/sharing", "turns sharing on or off {\"desired_state\"}; on starts a new epoch",
                 sharingRoute);
  (void)r.Handle("POST /v1/resources/{id}/sharing/restart", "restarts sharing (a new epoch)", sharingRoute);
  (void)r.Handle("POST /_standin/sharing",
                 "scripts a tunnel resource's sharing {\"crid\", \"connection_state\", \"serving_epoch\", "
                 "\"serve_after_reads\"}; needs X-Standin-Admin",
                 AdminScriptSharing, Router::Access::kOpen);
  (void)r.Handle("POST /_standin/tunnel-resources",
                 "adds {\"count\"} tunnel resources with slugs {\"prefix\"}-1...; needs X-Standin-Admin",
                 AdminAddTunnelResources, Router::Access::kOpen);
  (void)r.Handle("GET /v1/access-requests", "the account's waiting access requests", accountAccessRequests);
  (void)r.Handle("GET /v1/resources/{id}/access-requests", "a resource's waiting access requests", resourceAccessRequests);
  (void)r.Handle("POST /v1/resources/{id}/access-requests/{code}/approve", "approves a request by its code",
                 approveAccessRequest);
  (void)r.Handle("DELETE /v1/resources/{id}/access-requests/{x}", "denies a request by device id or code",
                 denyAccessRequest);
  (void)r.Handle("DELETE /v1/resources/{id}/allowed-passkeys/{x}", "takes access away from an approved person",
                 removePasskey);
  (void)r.Handle("POST /_standin/access-requests",
                 "adds a waiting request {\"resource\", \"code\", \"device_id\", \"name\"}; needs X-Standin-Admin",
                 adminAddAccessRequest, Router::Access::kOpen);
  (void)r.Handle("POST /_standin/managed",
                 "adds a resource as AddManagedResource does (a ManagedSpec as JSON); needs X-Standin-Admin",
                 adminAddManaged, Router::Access::kOpen);
}

}  // namespace standin
