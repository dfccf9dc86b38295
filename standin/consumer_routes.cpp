// The consumers of a tunnel resource (tunnel_resources.h): invitations and consumer grants under
// /v1/resources/{crid}. Every decision names the version it was made against and raises it; lists
// page by "next_cursor".
#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/format.h"
#include "standin/families.h"
#include "standin/tunnel_resources.h"

namespace standin {

namespace json = base::json;

namespace {

constexpr base::Duration kInvitationLifetime = base::kHour * 24 * 7;

// A decision id as the service makes them: 64 lower-case hexadecimal digits.
std::string decisionID(uint64_t n) { return base::Sprintf("%064x", n); }

void writeInvitation(json::Writer& w, const ConsumerInvitationRecord& inv) {
  w.BeginObject()
      .Member("id", inv.id)
      .Member("email", inv.email)
      .Member("status", inv.status)
      .Member("delivery", inv.delivery)
      .Member("version", inv.version)
      .Member("expires_at", inv.expires_at.FormatRFC3339())
      .EndObject();
}

// Empty fields are left out: a grant made by AddPendingConsumerGrant shows just id, status,
// version and email.
void writeGrant(json::Writer& w, const ConsumerGrantRecord& g) {
  w.BeginObject()
      .Member("id", g.id)
      .Member("status", g.status)
      .Member("version", g.version)
      .MemberOmitEmpty("credential_kind", g.credential_kind)
      .MemberOmitEmpty("credential_id", g.credential_id)
      .MemberOmitEmpty("credential_public_key_b64", g.credential_public_key)
      .MemberOmitEmpty("email", g.email)
      .MemberOmitEmpty("entitlement_id", g.entitlement_id);
  if (g.expires_at) w.Member("expires_at", g.expires_at->FormatRFC3339());
  w.EndObject();
}

// The whole text must be one number in range: "7" gives 7, while "", "7x" and " 7" give nothing,
// which decide then answers as a version conflict.
std::optional<int64_t> parseVersion(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// The body's "expected_version", or nothing.
std::optional<int64_t> bodyVersion(const RestRequest& req) {
  std::optional<int64_t> v;
  // A true result is a read error. A malformed body and a missing member both give nothing, so the
  // caller sees 409 rather than 400.
  if (json::ReadObject(req.body, json::Mode::kLenient,
                       [&](json::ObjectReader& r) { r.Optional("expected_version", &v); })) {
    return std::nullopt;
  }
  return v;
}

// A page of items from the cursor (an index in decimal; empty for the first page).
template <class T, class Write>
Answer page(const RestRequest& req, const std::vector<T>& items, Write write) {
  size_t start = 0;
  if (std::string c = req.Query("cursor"); !c.empty()) {
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), start);
    // Parsing into an unsigned type rejects a minus sign, and trailing characters are refused. A
    // cursor equal to the item count is accepted and gives an empty page.
    if (ec != std::errc() || p != c.data() + c.size() || start > items.size()) {
      return ProblemAnswer(400, "invalid_cursor", "Bad Request", "unknown cursor", req);
    }
  }
  // With a page size of 2 and 5 items, cursor "4" gives start 4 and end 5: one item and no further
  // cursor.
  const size_t end = std::min(items.size(), start + kConsumerPageSize);
  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (size_t i = start; i < end; ++i) write(w, items[i]);
  w.EndArray().Key("meta").BeginObject().Member("request_id", req.request_id);
  // The next cursor is the index of the first item not sent. It is left out on the last page, also
  // when that page is exactly full.
  w.MemberOmitEmpty("next_cursor", end < items.size() ? std::to_string(end) : std::string());
  w.EndObject().EndObject();
  return JSONAnswer(200, w.Finish().value_or("{}"));
}

// Answers a missing expected version as well as a stale one.
Answer conflict(const RestRequest& req) {
  return ProblemAnswer(409, "version_conflict", "Conflict", "the item changed since it was read", req);
}

// Runs fn on the item the path's {x} names, or answers 404.
template <class T, class Fn>
Answer withItem(const RestRequest& req, std::vector<T>& items, Fn fn) {
  // fn gets a reference into the vector, so its changes stay in the store; it must not add to or
  // remove from the same vector.
  for (T& item : items) {
    if (item.id == req.Param("x")) return fn(item);
  }
  return ProblemAnswer(404, "not_found", "Not Found", "no such item", req);
}

// A decision on an item made against expected: the status changes from one of from to to.
template <class T, class Write>
Answer decide(const RestRequest& req, T& item, std::optional<int64_t> expected,
              const std::vector<std::string>& from, const std::string& to, Write write) {
  // The version is tested before the status, so a caller with an old view hears version_conflict
  // even if the status would have refused it too. Nothing is changed on either refusal.
  if (!expected || *expected != item.version) return conflict(req);
  if (std::find(from.begin(), from.end(), item.status) == from.end()) {
    return ProblemAnswer(409, "invalid_status", "Conflict", base::Sprintf("the item is %s", item.status), req);
  }
  item.status = to;
  // Raised even when the status stays the same, as in a resend from "pending" to "pending". If the
  // item was at version 1 it is now at 2, and repeating the request with 1 conflicts.
  ++item.version;
  // Written after the change, so the answer carries the version that the next decision must name.
  return DataAnswer(200, [&](json::Writer& w) { write(w, item); });
}

Answer invite(const RestRequest& req, Backend& b) {
  std::string email;
  // The address check asks only for an "@". It runs before the resource is looked up, so a bad
  // body is refused without touching the store.
  if (json::ReadObject(req.body, json::Mode::kLenient, [&](json::ObjectReader& r) { r.Optional("email", &email); }) ||
      email.find('@') == std::string::npos) {
    return ProblemAnswer(400, "invalid_email", "Bad Request", "an e-mail address is required", req);
  }
  return WithTunnelResource(req, b, [&](TunnelResources& all, TunnelResource& r) {
    ConsumerInvitationRecord inv;
    // One counter serves the invitations and grants of all resources, so an id is not reused
    // between them. A counter of 10 gives 63 zeros and then "a".
    inv.id = decisionID(all.next++);
    inv.email = email;
    inv.status = "pending";
    inv.expires_at = b.clock->Now().Add(kInvitationLifetime).Truncate(base::kSecond);
    // The list keeps its own copy; inv stays valid for writing the answer.
    r.invitations.push_back(inv);
    return DataAnswer(200, [&](json::Writer& w) { writeInvitation(w, inv); });
  });
}

// The optional version keeps "not sent" apart from 0, which approving "new" depends on. An empty
// string counts as not sent.
struct approval {
  std::optional<int64_t> expected_version;
  std::string credential_kind, credential_id, credential_public_key, entitlement_id;
  std::optional<base::Time> expires_at;
};

Answer approve(const RestRequest& req, Backend& b) {
  approval in;
  if (json::ReadObject(req.body, json::Mode::kLenient, [&](json::ObjectReader& r) {
        r.Optional("expected_version", &in.expected_version);
        r.Optional("credential_kind", &in.credential_kind);
        r.Optional("credential_id", &in.credential_id);
        r.Optional("credential_public_key_b64", &in.credential_public_key);
        r.Optional("entitlement_id", &in.entitlement_id);
        r.Optional("expires_at", &in.expires_at);
      })) {
    return ProblemAnswer(400, "invalid_request", "Bad Request", "malformed approval", req);
  }
  return WithTunnelResource(req, b, [&](TunnelResources& all, TunnelResource& r) {
    // Copies only what the request gave, so approving a pending grant keeps its other fields, such
    // as those set earlier.
    auto fill = [&](ConsumerGrantRecord& g) {
      if (!in.credential_kind.empty()) g.credential_kind = in.credential_kind;
      if (!in.credential_id.empty()) g.credential_id = in.credential_id;
      if (!in.credential_public_key.empty()) g.credential_public_key = in.credential_public_key;
      if (!in.entitlement_id.empty()) g.entitlement_id = in.entitlement_id;
      if (in.expires_at) g.expires_at = in.expires_at;
    };
    // "new" cannot clash with a stored id from decisionID, since those have at least 64
    // hexadecimal digits.
    if (req.Param("x") == "new") {
      // A key opt-in: a grant made at once for a credential.
      if (in.credential_kind.empty() || in.credential_id.empty()) {
        return ProblemAnswer(400, "credential_required", "Bad Request", "a new grant needs a credential", req);
      }
      // A grant that does not exist yet has version 0, and the caller must say so: a missing
      // version turns into -1 here and conflicts.
      if (in.expected_version.value_or(-1) != 0) return conflict(req);
      ConsumerGrantRecord g;
      g.id = decisionID(all.next++);
      g.status = "active";
      fill(g);
      r.grants.push_back(g);
      return DataAnswer(200, [&](json::Writer& w) { writeGrant(w, g); });
    }
    return withItem(req, r.grants, [&](ConsumerGrantRecord& g) {
      // The test repeats decide's own conditions because fill has to run first: decide writes the
      // answer, which must show the new fields. Without the test, a refused approval would still
      // alter the grant.
      if (in.expected_version && *in.expected_version == g.version && g.status == "pending") fill(g);
      return decide(req, g, in.expected_version, {"pending"}, "active", writeGrant);
    });
  });
}

// The decisions whose expected version comes in the body ({"expected_version": n}) or the query.
template <class T, class Items, class Write>
Handler decision(Items items, std::initializer_list<std::string_view> from, std::string to, bool in_query,
                 Write write) {
  // The handler outlives this call, but the array behind an initializer_list does not, so the
  // statuses are copied into strings the handler can own.
  std::vector<std::string> from_list(from.begin(), from.end());
  // Captures by value for the same reason: the handler runs long after these parameters are gone.
  return [=](const RestRequest& req, Backend& b) {
    // The DELETE routes carry the version in the query, the POST routes in the body.
    std::optional<int64_t> expected = in_query ? parseVersion(req.Query("expected_version")) : bodyVersion(req);
    return WithTunnelResource(req, b, [&](TunnelResources&, TunnelResource& r) {
      // items is a pointer to member, so one handler body serves both r.invitations and r.grants.
      return withItem(req, r.*items, [&](T& item) { return decide(req, item, expected, from_list, to, write); });
    });
  };
}

}  // namespace

// Adds a grant that waits for approve or deny and returns its id, or nothing if crid names no
// resource. It takes store.mu itself.
std::optional<std::string> AddPendingConsumerGrant(Store& store, std::string_view crid, std::string email) {
  std::lock_guard lock(store.mu);
  TunnelResources& all = store.Section<TunnelResources>();
  TunnelResource* r = all.Find(crid);
  if (r == nullptr) return std::nullopt;
  ConsumerGrantRecord g;
  g.id = decisionID(all.next++);
  g.status = "pending";
  g.email = std::move(email);
  // Stored as a copy, which leaves g.id readable for the return.
  r->grants.push_back(g);
  return g.id;
}

// The status lists set what each route may act on: an invitation can be resent or revoked only
// while pending, and a grant denied only while pending, but a grant can be revoked when active
// too.
void RegisterConsumerRoutes(Router& r) {
  constexpr auto invitations = &TunnelResource::invitations;
  constexpr auto grants = &TunnelResource::grants;
  (void)r.Handle("POST /v1/resources/{id}/invitations", "invite a consumer {\"email\"}", invite);
  (void)r.Handle("GET /v1/resources/{id}/invitations", "list invitations (?cursor=)",
                 [](const RestRequest& req, Backend& b) {
                   // The page is built inside the callback because the resource reference is
                   // handed out only there.
                   return WithTunnelResource(req, b, [&](TunnelResources&, TunnelResource& res) {
                     return page(req, res.invitations, writeInvitation);
                   });
                 });
  (void)r.Handle("POST /v1/resources/{id}/invitations/{x}/resend", "resend {\"expected_version\"}",
                 decision<ConsumerInvitationRecord>(invitations, {"pending"}, "pending", false, writeInvitation));
  (void)r.Handle("DELETE /v1/resources/{id}/invitations/{x}", "revoke (?expected_version=)",
                 decision<ConsumerInvitationRecord>(invitations, {"pending"}, "revoked", true, writeInvitation));
  (void)r.Handle("GET /v1/resources/{id}/consumer-grants", "list consumer grants (?cursor=)",
                 [](const RestRequest& req, Backend& b) {
                   return WithTunnelResource(req, b, [&](TunnelResources&, TunnelResource& res) {
                     return page(req, res.grants, writeGrant);
                   });
                 });
  (void)r.Handle("POST /v1/resources/{id}/consumer-grants/{x}/approve",
                 "approve {\"expected_version\", credential and entitlement fields}; the id \"new\" with a "
                 "credential makes a grant",
                 approve);
  (void)r.Handle("POST /v1/resources/{id}/consumer-grants/{x}/deny", "deny {\"expected_version\"}",
                 decision<ConsumerGrantRecord>(grants, {"pending"}, "denied", false, writeGrant));
  (void)r.Handle("DELETE /v1/resources/{id}/consumer-grants/{x}", "revoke (?expected_version=)",
                 decision<ConsumerGrantRecord>(grants, {"pending", "active"}, "revoked", true, writeGrant));
}

}  // namespace standin
