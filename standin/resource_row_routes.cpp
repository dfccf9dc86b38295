// Resource rows and the sharing state of tunnel resources (resource_rows.h).
#include <charconv>

#include "base/http/url.h"
#include "standin/families.h"
#include "standin/resource_rows.h"

namespace standin {
namespace {

// Accepts only a string that is wholly a decimal number fitting size_t: "5x" stops before the end,
// a minus sign or an empty string fails at once, and an overflow sets ec. For "5x" *out already
// holds 5 when the answer is false, so callers must not use it then.
bool parseSize(std::string_view s, size_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Pages through the rows in creation order, holding the store's lock until the answer is written
// because matching points into the map. The cursor is a position in the filtered list, so it only
// makes sense with the same filters.
Answer ListResourceRows(const RestRequest& req, Backend& b) {
  std::lock_guard lock(b.store.mu);
  ResourceRows& rows = b.store.Section<ResourceRows>();
  size_t limit = 50;
  if (auto l = req.Query("limit"); !l.empty() && (!parseSize(l, &limit) || limit == 0 || limit > 100)) {
    return ProblemAnswer(400, "invalid_limit", "Bad Request", "limit must be 1..100", req);
  }
  // A filter that is missing or cannot be unescaped becomes empty and so matches every row.
  const std::string status = base::http::QueryUnescape(req.Query("status")).value_or("");
  const std::string type = base::http::QueryUnescape(req.Query("type")).value_or("");
  std::vector<const ResourceRow*> matching;
  for (const std::string& id : rows.order) {
    // at() throws for an unknown id, so order and by_id must be changed together.
    const ResourceRow& row = rows.by_id.at(id);
    if ((status.empty() || row.spec.status == status) && (type.empty() || row.spec.type == type)) matching.push_back(&row);
  }
  size_t start = 0;
  // A cursor equal to the number of matches is accepted and gives an empty page; only a larger one
  // is refused.
  if (auto c = req.Query("cursor"); !c.empty() && (!parseSize(c, &start) || start > matching.size())) {
    return ProblemAnswer(400, "invalid_cursor", "Bad Request", "unknown cursor", req);
  }
  // With 120 matches and limit 50, no cursor gives rows 0 to 49 and next_cursor "50"; cursor "100"
  // gives rows 100 to 119, an empty next_cursor and has_more false.
  const size_t end = std::min(matching.size(), start + limit);
  base::json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (size_t i = start; i < end; ++i) WriteResourceRow(w, *matching[i]);
  w.EndArray()
      .Key("meta")
      .BeginObject()
      .Member("request_id", req.request_id)
      .Member("next_cursor", end < matching.size() ? std::to_string(end) : std::string())
      .Member("has_more", end < matching.size())
      .EndObject()
      .EndObject();
  return JSONAnswer(200, w.Finish().value_or("{}"));
}

namespace {

// Runs fn on the row the path names (by resource id or CRID), or answers 404.
Answer withRow(const RestRequest& req, Backend& b, const std::function<Answer(ResourceRows&, ResourceRow&)>& fn) {
  // The lock stays held while fn runs, so fn may change the row but must not call what takes
  // store.mu itself, such as AddResourceRow.
  std::lock_guard lock(b.store.mu);
  ResourceRows& rows = b.store.Section<ResourceRows>();
  ResourceRow* row = rows.Find(req.Param("id"));
  if (row == nullptr) return ProblemAnswer(404, "not_found", "Not Found", "no such resource", req);
  return fn(rows, *row);
}

// Runs fn on a tunnel row; other types have no sharing state.
Answer withTunnel(const RestRequest& req, Backend& b, const std::function<Answer(ResourceRow&)>& fn) {
  return withRow(req, b, [&](ResourceRows&, ResourceRow& row) {
    if (row.spec.type != "tunnel") {
      return ProblemAnswer(409, "not_a_tunnel", "Conflict", "only tunnel resources have a sharing state", req);
    }
    return fn(row);
  });
}

Answer sharingAnswer(const ResourceRow& row) {
  return DataAnswer(200, [&](base::json::Writer& w) { WriteSharingRow(w, row); });
}

}  // namespace

Answer ReadResourceRow(const RestRequest& req, Backend& b) {
  return withRow(req, b, [](ResourceRows&, ResourceRow& row) {
    return DataAnswer(200, [&](base::json::Writer& w) {
      w.BeginObject().Key("resource");
      WriteResourceRow(w, row);
      w.Key("zarns").BeginArray().EndArray().EndObject();
    });
  });
}

Answer DeleteResourceRow(const RestRequest& req, Backend& b) {
  return withRow(req, b, [](ResourceRows& rows, ResourceRow& row) {
    // A copy, since erasing the map entry destroys the row and its resource_id while order still
    // has to be searched for it. The path may hold the CRID instead, so its parameter would not
    // do.
    const std::string id = row.resource_id;
    rows.by_id.erase(id);
    std::erase(rows.order, id);
    return NoContentAnswer();
  });
}

void RegisterResourceRowRoutes(Router& r) {
  // GET, DELETE and PATCH of one resource, its list and its creation are served through the
  // tunnel resource routes, which defer to the rows for every other resource.
  (void)r.Handle("GET /v1/resources/{id}/sharing", "a tunnel resource's sharing state", [](const RestRequest& req, Backend& b) {
    return withTunnel(req, b, [](ResourceRow& row) { return sharingAnswer(row); });
  });
  (void)r.Handle("PUT /v1/resources/{id}/sharing", "{\"desired_state\":\"on\"|\"off\"}; turning on starts a new epoch",
                 [](const RestRequest& req, Backend& b) {
                   return withTunnel(req, b, [&](ResourceRow& row) {
                     auto doc = base::json::Parse(req.body);
                     // An unparsable body, a non-object and a missing member all become null here,
                     // so the one check below answers them.
                     const base::json::Value* state = doc && doc->IsObject() ? doc->Find("desired_state") : nullptr;
                     if (state == nullptr || !state->IsString() || (state->Text() != "on" && state->Text() != "off")) {
                       return ProblemAnswer(400, "invalid_desired_state", "Bad Request", "desired_state must be on or off", req);
                     }
                     // Only a change from off to on starts an epoch, so the old desired_state is
                     // compared before it is overwritten below. From epoch 0, on gives 1, a
                     // repeated on keeps 1, off keeps 1, and the next on gives 2.
                     if (state->Text() == "on" && row.spec.desired_state != "on") {
                       ++row.serving_epoch;
                       row.connection_state = "connecting";
                     } else if (state->Text() == "off") {
                       row.connection_state = "stopped";
                     }
                     row.spec.desired_state = std::string(state->Text());
                     return sharingAnswer(row);
                   });
                 });
  (void)r.Handle("POST /v1/resources/{id}/sharing/restart", "restart sharing (a new epoch); sharing must be on",
                 [](const RestRequest& req, Backend& b) {
                   return withTunnel(req, b, [&](ResourceRow& row) {
                     if (row.spec.desired_state != "on") {
                       return ProblemAnswer(409, "sharing_off", "Conflict", "sharing is off", req);
                     }
                     // desired_state stays on, so a restart shows only as a higher epoch and a
                     // connection that is connecting again.
                     ++row.serving_epoch;
                     row.connection_state = "connecting";
                     return sharingAnswer(row);
                   });
                 });
}

}  // namespace standin
