/*
 * Creates, finds and serializes the rows that a Store section keeps in a map by resource id, with
 * a separate list for creation order. A new row takes its identity from a freshly generated P-256
 * key and is inserted under the store's lock; lookup and the two writers take no lock, so their
 * callers must hold it or work on a copy. The rest is independent of the store: it rewrites the
 * JSON text of an answer by merging a patch into it.
 */
#include "standin/resource_rows.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "standin/issuer.h"
#include "standin/resources.h"

namespace standin {

ResourceRow* ResourceRows::Find(std::string_view key) {
  // The resource id is the map's key and is found directly; a CRID needs the scan below. The
  // pointer stays valid until that row is erased, as std::map does not move its entries.
  if (auto it = by_id.find(std::string(key)); it != by_id.end()) return &it->second;
  for (auto& [id, row] : by_id) {
    if (row.crid == key) return &row;
  }
  return nullptr;
}

base::Result<ResourceRow> AddResourceRow(Store& store, ResourceRowSpec spec, base::Time now) {
  // Only the public half is used, for both identifiers; the private key is gone when this function
  // returns.
  auto key = base::EcdsaP256PrivateKey::Generate();
  if (!key) return std::unexpected(key.error());
  const std::vector<uint8_t> der = key->PublicKey().Der();
  ResourceRow row;
  row.resource_id = base::EncodeBase64(der, base::Base64::kRawURL);
  row.crid = MakeCRID(kStandinCRIDVersion, der);
  row.spec = std::move(spec);
  row.created_at = now;
  // A tunnel added with sharing on counts as already serving in epoch 1, without the connecting
  // state that the sharing route sets.
  if (row.spec.type == "tunnel" && row.spec.desired_state == "on") {
    row.serving_epoch = 1;
    row.connection_state = "serving";
  }
  // Taken only for the insertion, after the key is made. The caller must not hold it already.
  std::lock_guard lock(store.mu);
  ResourceRows& rows = store.Section<ResourceRows>();
  rows.by_id[row.resource_id] = row;
  rows.order.push_back(row.resource_id);
  // The caller gets its own copy, readable without the lock; later changes to the stored row do
  // not reach it.
  return row;
}

void WriteResourceRow(base::json::Writer& w, const ResourceRow& row) {
  const ResourceRowSpec& s = row.spec;
  w.BeginObject()
      .Member("resource_id", row.resource_id)
      .Member("crid", row.crid)
      .Member("name", s.name)
      .Member("type", s.type)
      .Member("status", s.status)
      .Member("target_url", s.target_url)
      .Member("description", s.description)
      .Member("tags", s.tags);
  // An unset optional leaves the member out, while a set false is still written, so clients can
  // tell the two apart.
  if (s.is_private) w.Member("private", *s.is_private);
  if (s.signed_identity) w.Member("signed_identity", *s.signed_identity);
  // The policy is stored as JSON text and goes in as it is. Without the check an empty policy
  // would leave a key with no value.
  if (!s.consumer_access.empty()) w.Key("consumer_access").Raw(s.consumer_access);
  w.Member("consumer_access_version", s.consumer_access_version).Member("allowed_device_keys", s.allowed_device_keys);
  if (s.access_requests) w.Member("access_requests", *s.access_requests);
  // An empty list is written as [], an unset one not at all.
  if (s.allowed_passkeys) {
    w.Key("allowed_passkeys").BeginArray();
    for (const ApprovedPasskey& p : *s.allowed_passkeys) {
      w.BeginObject().Member("device_id", p.device_id).Member("name", p.name).Member("approved_at", p.approved_at).EndObject();
    }
    w.EndArray();
  }
  w.Member("origin_header_name", s.origin_header_name);
  if (s.type == "tunnel") w.Member("desired_state", s.desired_state).Member("serving_epoch", row.serving_epoch);
  w.Member("created_at", row.created_at);
  w.Key("publisher").BeginObject().Member("name", s.publisher_name).Member("verified", s.publisher_verified).EndObject();
  w.EndObject();
}

// Does not look at the type; the sharing routes reach it only through withTunnel.
void WriteSharingRow(base::json::Writer& w, const ResourceRow& row) {
  w.BeginObject()
      .Member("resource_id", row.resource_id)
      .Member("crid", row.crid)
      .Member("desired_state", row.spec.desired_state)
      .Member("serving_epoch", row.serving_epoch)
      .Member("connection_state", row.connection_state)
      .Member("created_at", row.created_at);
  w.Key("publisher")
      .BeginObject()
      .Member("name", row.spec.publisher_name)
      .Member("verified", row.spec.publisher_verified)
      .EndObject();
  w.EndObject();
}

namespace {

// RFC 7396: members of patch replace those of target (recursively for objects), null removes.
void writeMerged(base::json::Writer& w, const base::json::Value* target, const base::json::Value& patch) {
  // A patch that is no object replaces the target whole, arrays included: [1,2] patched with [3]
  // gives [3].
  if (!patch.IsObject()) {
    w.Tree(patch);
    return;
  }
  w.BeginObject();
  if (target != nullptr && target->IsObject()) {
    // Keeps the target's member order. {"a":1,"b":{"c":2,"d":3}} patched with
    // {"a":null,"b":{"c":5},"e":6} drops a, merges b to {"c":5,"d":3}, and leaves e to the loop
    // below.
    for (const base::json::Member& m : target->Members()) {
      const base::json::Value* p = patch.Find(m.key);
      if (p == nullptr) {
        w.Key(m.key).Tree(m.value);
      } else if (!p->IsNull()) {
        w.Key(m.key);
        writeMerged(w, &m.value, *p);
      }
    }
  }
  for (const base::json::Member& m : patch.Members()) {
    // Members the target has were settled above and would otherwise appear twice; a null for a
    // member it lacks removes nothing.
    if (m.value.IsNull() || (target != nullptr && target->IsObject() && target->Find(m.key) != nullptr)) continue;
    w.Key(m.key);
    // Merging with no target, rather than copying, also drops nulls nested in a new object:
    // {"y":null,"z":1} becomes {"z":1}.
    writeMerged(w, nullptr, m.value);
  }
  w.EndObject();
}

}  // namespace

std::string PatchAnswerData(std::string_view body, std::string_view patch) {
  auto doc = base::json::Parse(body);
  auto p = base::json::Parse(patch);
  if (!doc || !p || !doc->IsObject()) return std::string(body);
  const base::json::Value* data = doc->Find("data");
  if (data == nullptr) return std::string(body);
  const base::json::Value* resource = data->IsObject() ? data->Find("resource") : nullptr;
  // Decides where the patch lands: on the inner resource, leaving its siblings in data alone, or
  // on data itself.
  const bool intoResource = resource != nullptr && resource->IsObject();
  base::json::Writer w;
  w.BeginObject();
  for (const base::json::Member& m : doc->Members()) {
    w.Key(m.key);
    if (m.key != "data") {
      w.Tree(m.value);
    } else if (!intoResource) {
      writeMerged(w, &m.value, *p);
    } else {
      w.BeginObject();
      for (const base::json::Member& d : m.value.Members()) {
        w.Key(d.key);
        if (d.key == "resource") {
          writeMerged(w, &d.value, *p);
        } else {
          w.Tree(d.value);
        }
      }
      w.EndObject();
    }
  }
  w.EndObject();
  return w.Finish().value_or(std::string(body));
}

}  // namespace standin
