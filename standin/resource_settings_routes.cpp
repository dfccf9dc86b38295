// Changes of resource rows (resource_rows.h): the settings PATCH, find-or-create of URL
// resources, access requests with their six-digit codes, approved people and their removal. An
// admin route adds a waiting request.
#include <algorithm>
#include <mutex>

#include "base/crypto.h"
#include "base/http/header.h"
#include "base/json.h"
#include "sdk/zarn/client/consumer_policy.h"
#include "standin/families.h"
#include "standin/resource_rows.h"

namespace standin {
namespace {

namespace json = base::json;

Answer rowAnswer(int status, const ResourceRow& row) {
  return DataAnswer(status, [&](json::Writer& w) { WriteResourceRow(w, row); });
}

Answer badRequest(const RestRequest& req, std::string_view code, std::string_view detail) {
  return ProblemAnswer(400, code, "Bad Request", detail, req);
}

// Takes a copy, so a stored list keeps its order when two lists are compared regardless of order.
// Duplicates still count: ["a","a"] differs from ["a"].
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The policy of a consumer_access member as the row keeps it, and its version.
bool readPolicy(const json::Value& v, std::string* raw, int64_t* version) {
  // On false neither output has been touched, so callers may test them for a policy only after a
  // true answer or when none was sent.
  if (!v.IsObject()) return false;
  sdk::zarn::ConsumerAccessPolicy p;
  json::ObjectReader r(v, json::Mode::kLenient);
  sdk::zarn::ReadConsumerAccessPolicy(r, &p);
  // Finish and Validate both give an error that tests true on failure. The row then keeps the JSON
  // as sent, not a re-encoding of p, so later comparisons of policies are comparisons of text.
  if (r.Finish() || p.Validate()) return false;
  *raw = std::string(v.Raw());
  *version = p.Version;
  return true;
}

// Looks the row up by resource id or CRID and runs fn with the store's lock held. Callbacks may
// therefore keep pointers into the rows until they return, but must not call AddResourceRow or
// AddWaitingAccessRequest, which take the same lock.
Answer withRow(const RestRequest& req, Backend& b, const std::function<Answer(ResourceRows&, ResourceRow&)>& fn) {
  std::lock_guard lock(b.store.mu);
  ResourceRows& rows = b.store.Section<ResourceRows>();
  ResourceRow* row = rows.Find(req.Param("id"));
  if (row == nullptr) return ProblemAnswer(404, "not_found", "Not Found", "no such resource", req);
  return fn(rows, *row);
}

// Leaves out the request's code. Approval needs that code, so it cannot be done from a listing
// alone, whereas denial also accepts the device_id shown here.
void writeRequest(json::Writer& w, const ResourceRow& row, const WaitingAccessRequest& r) {
  w.BeginObject()
      .Member("name", r.name)
      .Member("device_id", r.device_id)
      .Member("requested_at", r.requested_at)
      .Member("expires_at", r.expires_at)
      .Member("resource_id", row.resource_id)
      .Member("crid", row.crid)
      .EndObject();
}

// The items point into the stored rows, so the caller must hold the store's lock during this call.
// Everything goes out in one answer, which is why has_more is fixed at false.
Answer listing(const std::vector<std::pair<const ResourceRow*, const WaitingAccessRequest*>>& items) {
  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (const auto& [row, r] : items) writeRequest(w, *row, *r);
  w.EndArray().Key("meta").BeginObject().Member("has_more", false).EndObject().EndObject();
  return JSONAnswer(200, w.Finish().value_or("{}"));
}

// Worded as a missing route and not as a missing resource, so that a service without access
// requests looks as if it never had these paths.
Answer notOffered(const RestRequest& req) {
  return ProblemAnswer(404, "not_found", "Not Found", "no such route", req);
}

}  // namespace

// Takes the store's lock itself. Requests are appended in order of arrival with no check for
// duplicates, so a device or code may occur more than once in a row.
bool AddWaitingAccessRequest(Store& store, std::string_view key, WaitingAccessRequest request) {
  std::lock_guard lock(store.mu);
  ResourceRow* row = store.Section<ResourceRows>().Find(key);
  if (row == nullptr) return false;
  row->waiting.push_back(std::move(request));
  return true;
}

// Handles each known member in a fixed order; a member that is absent leaves its setting as it
// was, and unknown members are ignored. The body is parsed before the lock is taken, and doc must
// outlive the callback because body refers to it.
Answer PatchResourceRow(const RestRequest& req, Backend& b) {
  auto doc = json::Parse(req.body);
  if (!doc || !doc->IsObject()) return badRequest(req, "invalid_request", "a JSON object is required");
  const json::Value& body = *doc;
  return withRow(req, b, [&](ResourceRows& rows, ResourceRow& row) {
    ResourceRowSpec& s = row.spec;
    if (const json::Value* v = body.Find("access_requests")) {
      if (!rows.access_requests_offered) return badRequest(req, "invalid_request", "unknown member access_requests");
      if (!v->IsBool()) return badRequest(req, "invalid_request", "access_requests must be a boolean");
      s.access_requests = v->Bool();
    }
    if (const json::Value* v = body.Find("origin_header")) {
      // An explicit null removes the header, while an absent member keeps it. The value is wiped
      // and not just cleared, so that its text does not linger in the string's memory.
      if (v->IsNull()) {
        s.origin_header_name.clear();
        base::WipeString(s.origin_header_value);
      } else {
        const json::Value* name = v->IsObject() ? v->Find("name") : nullptr;
        const json::Value* value = v->IsObject() ? v->Find("value") : nullptr;
        if (name == nullptr || value == nullptr || !name->IsString() || !value->IsString()) {
          return badRequest(req, "invalid_origin_header", "origin_header needs a name and a value");
        }
        // The name is stored in canonical form, for example "x-api-key" as "X-Api-Key".
        // CreateResourceRow canonicalizes in the same way before it compares, so the two must stay
        // alike.
        s.origin_header_name = base::http::CanonicalHeaderKey(name->Text());
        s.origin_header_value = std::string(value->Text());
      }
    }
    if (const json::Value* v = body.Find("signed_identity")) {
      if (!v->IsBool()) return badRequest(req, "invalid_request", "signed_identity must be a boolean");
      s.signed_identity = v->Bool();
    }
    // Appends as it goes, so out may be partly filled when the answer is false; callers pass a
    // temporary list and drop it on failure.
    auto strings = [](const json::Value* v, std::vector<std::string>* out) {
      if (v == nullptr || !v->IsArray()) return false;
      for (const json::Value& e : v->Elements()) {
        if (!e.IsString()) return false;
        out->emplace_back(e.Text());
      }
      return true;
    };
    // Replaces the whole list, and an empty array clears it. The add and remove members below then
    // work on the result, so all three may come in one request.
    if (const json::Value* v = body.Find("allowed_device_keys")) {
      std::vector<std::string> keys;
      if (!strings(v, &keys)) return badRequest(req, "invalid_request", "allowed_device_keys must be texts");
      s.allowed_device_keys = std::move(keys);
    }
    std::vector<std::string> add;
    std::vector<std::string> remove;
    // The helper answers false for a null pointer, so the first test is what makes the member
    // optional. Both lists are read before either is applied.
    if (body.Find("allowed_device_keys_add") && !strings(body.Find("allowed_device_keys_add"), &add)) {
      return badRequest(req, "invalid_request", "allowed_device_keys_add must be texts");
    }
    if (body.Find("allowed_device_keys_remove") && !strings(body.Find("allowed_device_keys_remove"), &remove)) {
      return badRequest(req, "invalid_request", "allowed_device_keys_remove must be texts");
    }
    // Additions skip keys already present and removals come last. With [a,b] stored, adding [b,c]
    // and removing [a] gives [b,c]; a key in both lists ends up absent.
    for (const std::string& k : add) {
      if (std::find(s.allowed_device_keys.begin(), s.allowed_device_keys.end(), k) == s.allowed_device_keys.end()) {
        s.allowed_device_keys.push_back(k);
      }
    }
    for (const std::string& k : remove) std::erase(s.allowed_device_keys, k);
    // A policy is accepted only together with the version the client last read, so that two
    // clients cannot overwrite each other's change unnoticed.
    if (const json::Value* v = body.Find("consumer_access")) {
      const json::Value* expected = body.Find("expected_consumer_access_version");
      std::string raw;
      int64_t version = 0;
      if (expected == nullptr || !expected->IsNumber() || !readPolicy(*v, &raw, &version)) {
        return badRequest(req, "invalid_consumer_access", "consumer_access and its expected version are required");
      }
      // With version 3 stored, only an expected 3 with a policy of version 4 passes. An expected 2
      // means the client read an older policy, and a policy of version 3 or 5 breaks the step of
      // one; both give 409. The expected number is compared as text, so it has to be written as a
      // plain integer.
      if (expected->Text() != std::to_string(s.consumer_access_version) || version != s.consumer_access_version + 1) {
        return ProblemAnswer(409, "consumer_access_version_conflict", "Conflict", "the policy changed since it was read",
                             req);
      }
      s.consumer_access = std::move(raw);
      s.consumer_access_version = version;
    }
    return rowAnswer(200, row);
  });
}

// Reads and checks the whole body first, then looks under the lock for a URL row with the same
// target, and makes a new row only when there is none.
Answer CreateResourceRow(const RestRequest& req, Backend& b) {
  auto doc = json::Parse(req.body);
  if (!doc || !doc->IsObject()) return badRequest(req, "invalid_request", "a JSON object is required");
  const json::Value& body = *doc;
  // Gives an empty string both for a missing member and for one that is not a string, so the
  // checks below treat the two alike.
  auto text = [&](std::string_view key) {
    const json::Value* v = body.Find(key);
    return v != nullptr && v->IsString() ? std::string(v->Text()) : std::string();
  };
  if (text("type") != "url") {
    return badRequest(req, "unsupported_resource", "only url and tunnel resources are made here");
  }
  const std::string target = text("target_url");
  if (target.empty()) return badRequest(req, "invalid_target_url", "target_url is required");
  // Stays unset when the client says nothing about privacy. An existing row is then not compared
  // on it, and a new row starts from false.
  std::optional<bool> wantPrivate;
  if (const json::Value* v = body.Find("private"); v != nullptr && v->IsBool()) wantPrivate = v->Bool();
  std::vector<std::string> keys;
  if (const json::Value* v = body.Find("allowed_device_keys"); v != nullptr && v->IsArray()) {
    for (const json::Value& e : v->Elements()) keys.emplace_back(e.Text());
  }
  bool wantRequests = false;
  if (const json::Value* v = body.Find("access_requests"); v != nullptr && v->IsBool()) wantRequests = v->Bool();
  std::string policy;
  int64_t policyVersion = 0;
  // Without the member, policy stays empty and the version 0, which the code below takes as no
  // policy sent.
  if (const json::Value* v = body.Find("consumer_access"); v != nullptr && !readPolicy(*v, &policy, &policyVersion)) {
    return badRequest(req, "invalid_consumer_access", "invalid consumer access policy");
  }
  std::optional<std::pair<std::string, std::string>> header;
  if (const json::Value* v = body.Find("origin_header"); v != nullptr && v->IsObject()) {
    const json::Value* n = v->Find("name");
    const json::Value* val = v->Find("value");
    if (n == nullptr || val == nullptr) return badRequest(req, "invalid_origin_header", "origin_header needs a name and a value");
    header = std::pair{base::http::CanonicalHeaderKey(n->Text()), std::string(val->Text())};
  }

  // Answers 201 for a found row as well as for a new one; only found_existing tells them apart.
  auto answer = [](const ResourceRow& row, bool found) {
    json::Writer w;
    w.BeginObject().Key("data");
    WriteResourceRow(w, row);
    w.Key("meta").BeginObject().Member("found_existing", found).EndObject().EndObject();
    return JSONAnswer(201, w.Finish().value_or("{}"));
  };
  {
    std::lock_guard lock(b.store.mu);
    ResourceRows& rows = b.store.Section<ResourceRows>();
    // Only a true is refused here; sending false to a service without access requests passes.
    if (wantRequests && !rows.access_requests_offered) {
      return badRequest(req, "invalid_request", "unknown member access_requests");
    }
    // Takes the first match in creation order. Targets are compared as plain text, so the same
    // address with and without a trailing slash gives two resources.
    for (const std::string& id : rows.order) {
      ResourceRow& row = rows.by_id.at(id);
      if (row.spec.type != "url" || row.spec.target_url != target) continue;
      const ResourceRowSpec& s = row.spec;
      // A row whose privacy is unset counts as public in this comparison.
      if (wantPrivate && s.is_private.value_or(false) != *wantPrivate) {
        return badRequest(req, "privacy_mismatch", "the existing resource's privacy differs");
      }
      // An empty or omitted list is no demand and matches whatever the row has. The order of keys
      // does not matter.
      if (!keys.empty() && sorted(keys) != sorted(s.allowed_device_keys)) {
        return badRequest(req, "device_keys_mismatch", "the existing resource's allowed device keys differ");
      }
      // The value is compared in constant time, so the time taken does not show how much of a
      // guessed header value was right.
      if (header && (header->first != s.origin_header_name ||
                     !base::ConstantTimeEqual(base::BytesOf(header->second), base::BytesOf(s.origin_header_value)))) {
        return badRequest(req, "origin_header_mismatch", "the existing resource's origin header differs");
      }
      // Compares the JSON text, so the same policy with other spacing or member order counts as
      // different.
      if (!policy.empty() && policy != s.consumer_access) {
        return badRequest(req, "resource_conflict", "Existing resource access settings differ");
      }
      // The existing row is returned unchanged: a name, description or access_requests in the body
      // is neither compared nor applied. The answer is written while the lock is still held, since
      // row refers into the store.
      return answer(row, true);
    }
  }
  ResourceRowSpec spec;
  spec.type = "url";
  spec.target_url = target;
  spec.name = text("name").empty() ? "resource" : text("name");
  spec.description = text("description");
  // A policy makes a new row private even when the body says "private": false.
  spec.is_private = wantPrivate.value_or(false) || !policy.empty();
  spec.allowed_device_keys = keys;
  spec.consumer_access = policy;
  spec.consumer_access_version = policyVersion;
  if (header) {
    spec.origin_header_name = header->first;
    spec.origin_header_value = header->second;
  }
  {
    // The lock covers only the reading of the two switches and ends with this block, because
    // AddResourceRow takes it again.
    std::lock_guard lock(b.store.mu);
    const ResourceRows& rows = b.store.Section<ResourceRows>();
    // When the feature is off the optional stays unset, and WriteResourceRow then omits the member
    // instead of writing false.
    if (rows.access_requests_offered) spec.access_requests = wantRequests;
    // A set but empty list, so that a new row shows "allowed_passkeys": [] and not a missing
    // member.
    if (rows.passkey_list_shown) spec.allowed_passkeys = std::vector<ApprovedPasskey>{};
  }
  auto made = AddResourceRow(b.store, std::move(spec), base::RealClock().Now());
  if (!made) return ProblemAnswer(500, "internal", "Internal Server Error", made.error().Message(), req);
  // made holds a copy of the stored row, so it can be written without the lock.
  return answer(*made, false);
}

// The access request routes check the access_requests_offered switch before they touch a request.
// Those with {id} run inside withRow, so an unknown resource gives 404 before the switch is looked
// at.
void RegisterResourceSettingRoutes(Router& r) {
  (void)r.Handle("GET /v1/access-requests", "the account's waiting access requests (404 without access requests)",
                 [](const RestRequest& req, Backend& b) {
                   // Held until the listing is written, since items collects pointers into the
                   // rows and their waiting lists.
                   std::lock_guard lock(b.store.mu);
                   ResourceRows& rows = b.store.Section<ResourceRows>();
                   if (!rows.access_requests_offered) return notOffered(req);
                   std::vector<std::pair<const ResourceRow*, const WaitingAccessRequest*>> items;
                   // Sorted by the creation of the resource, and within a resource by the arrival
                   // of the request.
                   for (const std::string& id : rows.order) {
                     const ResourceRow& row = rows.by_id.at(id);
                     for (const WaitingAccessRequest& w : row.waiting) items.emplace_back(&row, &w);
                   }
                   return listing(items);
                 });
  (void)r.Handle("GET /v1/resources/{id}/access-requests", "a resource's waiting access requests",
                 [](const RestRequest& req, Backend& b) {
                   return withRow(req, b, [&](ResourceRows& rows, ResourceRow& row) {
                     if (!rows.access_requests_offered) return notOffered(req);
                     std::vector<std::pair<const ResourceRow*, const WaitingAccessRequest*>> items;
                     for (const WaitingAccessRequest& w : row.waiting) items.emplace_back(&row, &w);
                     return listing(items);
                   });
                 });
  (void)r.Handle("POST /v1/resources/{id}/access-requests/{code}/approve",
                 "approve the request with that code: the person joins allowed_passkeys",
                 [](const RestRequest& req, Backend& b) {
                   return withRow(req, b, [&](ResourceRows& rows, ResourceRow& row) {
                     if (!rows.access_requests_offered) return notOffered(req);
                     // The code is matched within this resource only, and the first request in
                     // order of arrival wins if two share it.
                     auto it = std::find_if(row.waiting.begin(), row.waiting.end(),
                                            [&](const WaitingAccessRequest& w) { return w.code == req.Param("code"); });
                     if (it == row.waiting.end()) {
                       return ProblemAnswer(404, "access_request_not_found", "Not Found", "no pending request", req);
                     }
                     // Copied before the erase below, which invalidates the iterator and destroys
                     // the request it points to.
                     ApprovedPasskey p{it->device_id, it->name, base::RealClock().Now()};
                     row.waiting.erase(it);
                     // The list may be unset, as in rows made without one, and must exist before
                     // it is appended to. From then on the row is written with allowed_passkeys.
                     if (!row.spec.allowed_passkeys) row.spec.allowed_passkeys.emplace();
                     row.spec.allowed_passkeys->push_back(p);
                     return DataAnswer(200, [&](json::Writer& w) {
                       w.BeginObject()
                           .Member("device_id", p.device_id)
                           .Member("name", p.name)
                           .Member("approved_at", p.approved_at)
                           .EndObject();
                     });
                   });
                 });
  (void)r.Handle("DELETE /v1/resources/{id}/access-requests/{request}", "deny a request by device id or code",
                 [](const RestRequest& req, Backend& b) {
                   return withRow(req, b, [&](ResourceRows& rows, ResourceRow& row) {
                     if (!rows.access_requests_offered) return notOffered(req);
                     const std::string key = req.Param("request");
                     const size_t before = row.waiting.size();
                     // Removes every match, so denying by device id clears all requests of that
                     // device on this resource, while approval takes just one.
                     std::erase_if(row.waiting,
                                   [&](const WaitingAccessRequest& w) { return w.code == key || w.device_id == key; });
                     // An unchanged size means nothing matched, which is reported as 404 and not
                     // as a successful removal.
                     if (row.waiting.size() == before) {
                       return ProblemAnswer(404, "access_request_not_found", "Not Found", "no pending request", req);
                     }
                     return NoContentAnswer();
                   });
                 });
  (void)r.Handle("DELETE /v1/resources/{id}/allowed-passkeys/{device}", "take access away from an approved person",
                 [](const RestRequest& req, Backend& b) {
                   return withRow(req, b, [&](ResourceRows&, ResourceRow& row) {
                     auto& list = row.spec.allowed_passkeys;
                     if (!list) return NoContentAnswer();  // a service that shows no list
                     const size_t before = list->size();
                     // Drops every approval of that device, as one device may have been approved
                     // more than once. The list stays set when it becomes empty, so the row still
                     // shows [].
                     std::erase_if(*list, [&](const ApprovedPasskey& p) { return p.device_id == req.Param("device"); });
                     if (list->size() == before) {
                       return ProblemAnswer(404, "passkey_not_found", "Not Found", "no approved person", req);
                     }
                     return NoContentAnswer();
                   });
                 });
  (void)r.Handle("POST /_standin/access-requests",
                 "add a waiting request {\"resource\", \"code\", \"device_id\", \"name\"}; needs X-Standin-Admin",
                 [](const RestRequest& req, Backend& b) {
                   // The route is registered with kOpen, and this comparison with the admin token
                   // is the check the handler makes itself. It comes before the body is read, so a
                   // refused caller learns nothing about the body or the resource.
                   if (!base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")),
                                                base::BytesOf(b.admin_token))) {
                     return ProblemAnswer(403, "forbidden", "Forbidden", "admin token required", req);
                   }
                   std::string resource;
                   WaitingAccessRequest w;
                   // name may be left out and then stays empty. The key in resource may be a
                   // resource id or a CRID, as Find accepts both.
                   base::Error err = json::ReadObject(req.body, json::Mode::kStrict, [&](json::ObjectReader& r) {
                     r.Required("resource", &resource);
                     r.Required("code", &w.code);
                     r.Required("device_id", &w.device_id);
                     r.Optional("name", &w.name);
                   });
                   if (err) return badRequest(req, "invalid_request", err.Message());
                   w.requested_at = base::RealClock().Now();
                   // A request made at 12:00 carries 12:10 as its expiry.
                   w.expires_at = w.requested_at.Add(std::chrono::minutes(10));
                   // Called without the lock, which the function takes itself; false means that no
                   // row has this key.
                   if (!AddWaitingAccessRequest(b.store, resource, std::move(w))) {
                     return ProblemAnswer(404, "not_found", "Not Found", "no such resource", req);
                   }
                   return NoContentAnswer();
                 },
                 Router::Access::kOpen);
}

}  // namespace standin
