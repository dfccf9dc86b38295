/*
 * Keeps protected resources in memory, together with the visitor grants that open them for a time.
 * Add builds a record and enters it in two maps, one by id and one from CRID to id, so a lookup by
 * CRID takes two steps. One mutex guards both maps and the grant list. Lookups hand out copies, so
 * a record a caller already holds does not follow later changes, which go through update.
 * ParseSpec and ResourceJSON touch no stored state; they only translate from and to JSON.
 */
#include "standin/resources.h"

#include "base/encoding.h"
#include "base/json.h"
#include "standin/issuer.h"

namespace standin {

// An empty list refuses every key. is_private is not looked at here.
bool Resource::DeviceAllowed(const std::array<uint8_t, 32>& key) const {
  for (const auto& k : allowed_device_keys) {
    if (base::ConstantTimeEqual(k, key)) return true;
  }
  return false;
}

base::Result<Resource> ResourceStore::Add(const ResourceSpec& spec, base::Time now) {
  // The key and the random id are made before the lock is taken, so lookups do not wait for them
  // and a failure in either leaves the store unchanged.
  base::Result<base::EcdsaP256PrivateKey> key = base::EcdsaP256PrivateKey::Generate();
  if (!key) return std::unexpected(key.error());
  base::Result<std::vector<uint8_t>> id = base::RandomBytes(8);
  if (!id) return std::unexpected(id.error());
  Resource r;
  r.id = "res_" + base::EncodeHex(*id);
  r.public_key_der = key->PublicKey().Der();
  r.crid = MakeCRID(kStandinCRIDVersion, r.public_key_der);
  // A body wins over the content string when both are set, and it is shared by pointer rather than
  // copied.
  r.content = spec.body ? spec.body : Content::FromString(spec.content);
  r.content_type = spec.content_type;
  r.is_private = spec.is_private;
  r.allowed_device_keys = spec.allowed_device_keys;
  r.publisher_name = spec.publisher_name;
  r.publisher_verified = spec.publisher_verified;
  r.created_at = now;
  std::lock_guard lock(mu_);
  // Both maps change under one lock. ByCRID and update rely on this when they call by_id_.at
  // unchecked: a CRID that is found has its record.
  id_by_crid_[r.crid] = r.id;
  by_id_[r.id] = r;
  return r;
}

std::optional<Resource> ResourceStore::ByCRID(std::string_view crid) const {
  std::lock_guard lock(mu_);
  auto it = id_by_crid_.find(crid);
  if (it == id_by_crid_.end()) return std::nullopt;
  return by_id_.at(it->second);
}

std::optional<Resource> ResourceStore::ByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<Resource> ResourceStore::ByPublicKey(base::ByteSpan der) const {
  std::lock_guard lock(mu_);
  // There is no index by key, so this walks the records in id order.
  for (const auto& [id, r] : by_id_) {
    if (base::ConstantTimeEqual(r.public_key_der, der)) return r;
  }
  return std::nullopt;
}

// change runs with mu_ held, and the mutex is not recursive, so it must not call a locking method
// of the store. It must also leave id and crid alone, because the maps are keyed by them.
bool ResourceStore::update(std::string_view crid, const std::function<void(Resource&)>& change) {
  std::lock_guard lock(mu_);
  auto it = id_by_crid_.find(crid);
  if (it == id_by_crid_.end()) return false;
  change(by_id_.at(it->second));
  return true;
}

void ResourceStore::AddGrant(Grant g) {
  std::lock_guard lock(mu_);
  grants_.push_back(std::move(g));
}

bool ResourceStore::GrantLive(std::string_view token, std::string_view resource_id,
                              base::Time now) const {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  for (const Grant& g : grants_) {
    if (base::ConstantTimeEqual(base::BytesOf(g.token), base::BytesOf(token))) {
      // The first grant with this token settles the answer, even when it belongs to another
      // resource. Expiry is exclusive: at now equal to expires the grant is already dead.
      return g.resource_id == resource_id && now.Before(g.expires);
    }
  }
  return false;
}

std::vector<Grant> ResourceStore::GrantsOf(std::string_view resource_id) const {
  std::lock_guard lock(mu_);
  std::vector<Grant> out;
  for (const Grant& g : grants_) {
    if (g.resource_id == resource_id) out.push_back(g);
  }
  return out;
}

size_t ResourceStore::GrantCount() const {
  // Expired grants count too, since they stay in the list until EndGrant or EndGrants removes
  // them.
  std::lock_guard lock(mu_);
  return grants_.size();
}

bool ResourceStore::EndGrant(std::string_view resource_id, std::string_view session_id) {
  std::lock_guard lock(mu_);
  return std::erase_if(grants_, [&](const Grant& g) {
           return g.resource_id == resource_id && g.session_id == session_id;
         }) > 0;
}

size_t ResourceStore::EndGrants(std::string_view resource_id) {
  std::lock_guard lock(mu_);
  return std::erase_if(grants_, [&](const Grant& g) { return g.resource_id == resource_id; });
}

bool ResourceStore::ForceCode(std::string_view crid, std::optional<std::string> code) {
  return update(crid, [&](Resource& r) { r.forced_code = std::move(code); });
}

bool ResourceStore::AnswerAs(std::string_view crid, std::optional<std::string> other) {
  return update(crid, [&](Resource& r) { r.answer_as_crid = std::move(other); });
}

base::Result<ResourceSpec> ResourceStore::ParseSpec(std::string_view json) {
  // Members absent from the JSON keep the defaults of ResourceSpec, such as
  // application/octet-stream for the content type. body and publisher_verified cannot be set this
  // way.
  ResourceSpec spec;
  std::vector<std::string> keys;
  base::Error err =
      base::json::ReadObject(json, base::json::Mode::kStrict, [&](base::json::ObjectReader& r) {
        r.Optional("content", &spec.content);
        r.Optional("content_type", &spec.content_type);
        r.Optional("private", &spec.is_private);
        r.Optional("allowed_device_keys", &keys);
        r.Optional("publisher_name", &spec.publisher_name);
      });
  if (err) return std::unexpected(base::Errorf("standin: resource: %w", err));
  for (const std::string& k : keys) {
    base::Result<std::vector<uint8_t>> raw = base::DecodeBase64(k);
    // The length is checked before the copy below, which would otherwise run past the 32-byte
    // array. One bad key rejects the whole spec.
    if (!raw || raw->size() != 32)
      return std::unexpected(base::NewError("standin: resource: bad device key"));
    std::array<uint8_t, 32> key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    spec.allowed_device_keys.push_back(key);
  }
  return spec;
}

std::string ResourceStore::ResourceJSON(const Resource& r) {
  base::json::Writer w;
  w.BeginObject()
      .Member("id", r.id)
      .Member("crid", r.crid)
      .Member("public_key_der_b64", base::EncodeBase64(r.public_key_der))
      .EndObject();
  return w.Finish().value_or("{}");
}

}  // namespace standin
