#include "sdk/zarn/links/deployment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/json_structure.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

// The deployment shipped with the program: the hosted service's issuer key, cell, hub and
// relay. These are trust anchors, bound in at build time.
constexpr std::string_view kShippedDeployment = R"({
  "issuers": [
    {
      "kid": "zarn-issuer-prod-2026-08",
      "spki_der_b64": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE21TOs_oIDpI2VaO2cybXfE0v89InNV5i7THadcXRvM9XW1nTt0vjJlfs7Eh0h0zqxWSp7UU0XtGrYxvw6WKwlw"
    }
  ],
  "cells": [
    {
      "cell_id": "cell0",
      "host": "cell0.zarn.example",
      "port": 443,
      "server_public_key_b64": "eiiC76t6IC6spU9FqKZ0ZTOyNQ3Kc+3XiIBja0fpNwA="
    }
  ],
  "hub": {
    "host": "hub.zarn.example",
    "port": 443,
    "server_public_key_b64": "7BPsKF3NNPPm7ju+6DP/aA9W2+Xua1OypM9KnbfhXCM="
  },
  "relay_allowlist": ["relay.zarn.example"],
  "crid_link": {
    "relay_url": "https://relay.zarn.example",
    "link_origin": "https://link.zarn.example"
  }
}
)";

constexpr std::string_view kShippedLabel = "(shipped)";

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads at most limit bytes of the file; a longer file is refused without reading further.
base::Result<std::string> readCapped(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::MakePathError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  base::Error err;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::MakePathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > limit) {
      err = base::Errorf("file is larger than %d bytes", limit);
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return std::unexpected(err);
  return data;
}

void readIssuer(json::ObjectReader& r, ManifestIssuer& out) {
  r.Optional("kid", &out.Kid);
  r.Optional("spki_der_b64", &out.SPKIDERB64);
}

void readCell(json::ObjectReader& r, DeploymentCell& out) {
  r.Optional("cell_id", &out.CellID);
  r.Optional("host", &out.Host);
  r.Optional("port", &out.Port);
  r.Optional("server_public_key_b64", &out.ServerPublicKeyB64);
}

void readHub(json::ObjectReader& r, HubBootstrap& out) {
  r.Optional("host", &out.Host);
  r.Optional("port", &out.Port);
  r.Optional("server_public_key_b64", &out.ServerPublicKeyB64);
}

void readCRIDLink(json::ObjectReader& r, DeploymentCRIDLink& out) {
  r.Optional("relay_url", &out.RelayURL);
  r.Optional("link_origin", &out.LinkOrigin);
}

}  // namespace

void readDeployment(json::ObjectReader& r, Deployment& out) {
  r.Optional("issuers", &out.Issuers, readIssuer);
  r.Optional("cells", &out.Cells, readCell);
  r.Optional("relay_allowlist", &out.RelayAllowlist);
  r.Optional("hub", [&](json::ObjectReader& h) {
    HubBootstrap hub;
    readHub(h, hub);
    out.Hub = std::move(hub);
  });
  r.Optional("crid_link", [&](json::ObjectReader& c) {
    DeploymentCRIDLink link;
    readCRIDLink(c, link);
    out.CRIDLink = std::move(link);
  });
}

namespace {

base::Error writeMerged(const json::Value& v, json::Writer& w, const std::string& path);

// Writes the members of one object, or of several objects decoded one over the other, with the
// members that name one field (keys equal under case folding) applied in turn as a decoder that
// fills a record does: an object over an object merges into it, null over an object or array
// drops it, null over anything else leaves it, any other value replaces what was there. A field
// given as values of two types cannot suit its record either way and is refused.
base::Error writeMergedObject(const std::vector<const json::Member*>& members, json::Writer& w,
                              const std::string& path) {
  struct Field {
    const std::string* key;                   // the last spelling seen
    std::vector<const json::Value*> objects;  // objects still to merge, in order
    const json::Value* value = nullptr;       // otherwise the value that counts
    std::optional<json::Type> type;           // of the values that are not null
  };
  std::vector<Field> fields;
  for (const json::Member* m : members) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return base::EqualFold(*x.key, m->key); });
    if (f == fields.end()) f = fields.insert(fields.end(), Field{&m->key, {}, nullptr, std::nullopt});
    f->key = &m->key;
    const json::Value& v = m->value;
    if (!v.IsNull()) {
      if (f->type && *f->type != v.type()) {
        return json::detail::ReadError(json::ErrInvalidValue, "repeated with another type",
                                       json::detail::JoinPath(path, m->key));
      }
      f->type = v.type();
    }
    if (v.IsObject()) {
      f->value = nullptr;
      f->objects.push_back(&v);
    } else if (v.IsNull()) {
      if (!f->objects.empty() || f->value == nullptr || f->value->IsArray()) {
        f->objects.clear();
        f->value = &v;
      }
    } else {
      f->value = &v;
    }
  }
  w.BeginObject();
  for (const Field& f : fields) {
    w.Key(*f.key);
    const std::string inner_path = json::detail::JoinPath(path, *f.key);
    if (f.value != nullptr) {
      if (base::Error err = writeMerged(*f.value, w, inner_path)) return err;
      continue;
    }
    std::vector<const json::Member*> inner;
    for (const json::Value* o : f.objects) {
      for (const json::Member& m : o->Members()) inner.push_back(&m);
    }
    if (base::Error err = writeMergedObject(inner, w, inner_path)) return err;
  }
  w.EndObject();
  return {};
}

base::Error writeMerged(const json::Value& v, json::Writer& w, const std::string& path) {
  if (v.IsObject()) {
    std::vector<const json::Member*> members;
    for (const json::Member& m : v.Members()) members.push_back(&m);
    return writeMergedObject(members, w, path);
  }
  if (v.IsArray()) {
    w.BeginArray();
    for (size_t i = 0; i < v.Elements().size(); ++i) {
      if (base::Error err = writeMerged(v.Elements()[i], w, json::detail::IndexPath(path, i))) return err;
    }
    w.EndArray();
    return {};
  }
  w.Raw(v.Raw());
  return {};
}

}  // namespace

base::Error strictDecodeJSON(std::string_view data,
                             const std::function<void(json::ObjectReader&)>& read) {
  json::Options opts;
  opts.allow_trailing_data = true;  // refused below with this decoder's own text
  base::Result<json::Value> value = json::Parse(data, opts);
  if (!value) return value.error();
  const size_t end = value->Offset() + value->Raw().size();
  // A top-level null decodes to nothing, leaving the record as it is.
  if (!value->IsNull()) {
    // Keys match their fields regardless of case, and a repeated field is decoded over the
    // earlier one: the document is read in the form that applying its members in turn gives.
    // Records read here carry keys and credentials: every copy made on the way is wiped.
    json::Writer w;
    base::Error err = writeMerged(*value, w, "");
    wipeJSONTree(*value);
    base::Result<std::string> merged = w.Finish();
    if (err) {
      if (merged) base::WipeString(*merged);
      return err;
    }
    if (!merged) return merged.error();
    base::Result<json::Value> doc = json::Parse(*merged);
    if (doc) {
      json::ObjectReader r(*doc, json::Mode::kStrict);
      r.IgnoreCase();
      if (r.ok()) read(r);
      err = r.Finish();
      wipeJSONTree(*doc);
    } else {
      err = doc.error();
    }
    base::WipeString(*merged);
    if (err) return err;
  }
  for (size_t i = end; i < data.size(); ++i) {
    if (!isJSONSpace(data[i])) return base::NewError("trailing data after JSON object");
  }
  return {};
}

std::string_view shippedDeploymentJSON() { return kShippedDeployment; }

base::Result<Deployment> parseDeployment(std::string_view data, std::string_view label) {
  Deployment d;
  if (base::Error err = strictDecodeJSON(data, [&](json::ObjectReader& r) { readDeployment(r, d); })) {
    return std::unexpected(base::Errorf("zarn: parse deployment %s: %w", label, err));
  }
  return d;
}

base::Result<Deployment> LoadDeployment(const std::string& path) {
  base::Result<std::string> data = readCapped(path, kMaxDeploymentFileSize);
  if (!data) return std::unexpected(base::Errorf("zarn: read deployment %s: %w", path, data.error()));
  // A command may consult the same file at every step: the parse of the same bytes is reused.
  struct parsed {
    std::string path, data;
    Deployment d;
  };
  static std::mutex mu;
  static std::optional<parsed> last;
  {
    std::lock_guard lock(mu);
    if (last && last->path == path && last->data == *data) return last->d;
  }
  base::Result<Deployment> d = parseDeployment(*data, path);
  if (d) {
    std::lock_guard lock(mu);
    last = parsed{path, std::move(*data), *d};
  }
  return d;
}

base::Result<Deployment> resolveDeployment(const base::env::Env& env) {
  std::optional<std::string> named = env.Lookup(kDeploymentEnv);
  std::string path = named ? std::string(base::TrimSpace(*named)) : std::string();
  if (path.empty()) return parseDeployment(kShippedDeployment, kShippedLabel);
  return LoadDeployment(path);
}

base::Result<HubBootstrap> deploymentHub(const base::env::Env& env) {
  base::Result<Deployment> d = resolveDeployment(env);
  if (!d) return std::unexpected(d.error());
  if (!d->Hub) return std::unexpected(errNoHubTrustRoot());
  return *d->Hub;
}

base::Result<TrustMaterial> buildTrustMaterial(const std::vector<ManifestIssuer>& issuers,
                                               const std::vector<std::string>& relayAllowlist) {
  std::unordered_map<std::string, std::vector<uint8_t>> der;
  for (const ManifestIssuer& issuer : issuers) {
    if (issuer.Kid.empty()) {
      return std::unexpected(
          base::Errorf("%w: an issuer entry is missing its kid", ErrDiscoveryManifestSchemaInvalid));
    }
    if (der.contains(issuer.Kid)) {
      return std::unexpected(base::Errorf("%w: duplicate issuer kid %q",
                                          ErrDiscoveryManifestSchemaInvalid, issuer.Kid));
    }
    base::Result<std::vector<uint8_t>> key = base::DecodeBase64Lenient(issuer.SPKIDERB64, base::Base64::kRawURL);
    if (!key) {
      return std::unexpected(base::Errorf("%w: issuer %q spki_der_b64 is not valid base64url: %w",
                                          ErrDiscoveryManifestSchemaInvalid, issuer.Kid, key.error()));
    }
    der.emplace(issuer.Kid, std::move(*key));
  }
  base::Result<TrustStore> store = NewTrustStoreFromDER(der);
  if (!store) {
    return std::unexpected(base::Errorf("%w: %w", ErrDiscoveryManifestSchemaInvalid, store.error()));
  }
  TrustMaterial out;
  out.Trust = std::make_shared<const TrustStore>(std::move(*store));
  out.Relays = std::make_shared<const RelayAllowlist>(NewRelayAllowlist(relayAllowlist));
  return out;
}

}  // namespace sdk::zarn
