// The deployment description: which issuers may sign links, which cells may be knocked over
// UDP, which relays links may name, where the hub is and where CRID links are requested.
//
// One strict JSON document ships inside the program; the file named by ZARN_DEPLOYMENT
// replaces it. Nothing is cached: every call reads the environment (and the file) afresh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "sdk/zarn/links/link.h"

namespace sdk::zarn {

// The environment variable that names a deployment file.
inline constexpr std::string_view kDeploymentEnv = "ZARN_DEPLOYMENT";
// The largest deployment file read. Larger files (and endless ones such as /dev/zero) are
// refused instead of being read into memory.
inline constexpr size_t kMaxDeploymentFileSize = 1 << 20;

struct ManifestIssuer {
  std::string Kid;         // "kid"
  std::string SPKIDERB64;  // "spki_der_b64": DER SubjectPublicKeyInfo, unpadded base64url
};

struct DeploymentCell {
  std::string CellID;              // "cell_id"
  std::string Host;                // "host"
  int64_t Port = 0;                // "port"
  std::string ServerPublicKeyB64;  // "server_public_key_b64"
};

// The hub: the deployment's "hub" object, and the hub trust root of the device agent runtime.
// Not checked here; its users check it.
struct HubBootstrap {
  std::string Host;                // "host"
  int64_t Port = 0;                // "port"
  std::string ServerPublicKeyB64;  // "server_public_key_b64"
};

struct DeploymentCRIDLink {
  std::string RelayURL;    // "relay_url"
  std::string LinkOrigin;  // "link_origin"
};

struct Config;

struct Deployment {
  std::vector<ManifestIssuer> Issuers;         // "issuers"
  std::vector<DeploymentCell> Cells;           // "cells"
  std::vector<std::string> RelayAllowlist;     // "relay_allowlist"
  std::optional<HubBootstrap> Hub;             // "hub"
  std::optional<DeploymentCRIDLink> CRIDLink;  // "crid_link"

  // The opener configuration this deployment yields: issuer keys, cells, relays and CRID-link
  // settings, nothing else (see opener_config.h).
  base::Result<Config> config() const;
};

// Reads and parses a deployment file (at most kMaxDeploymentFileSize bytes).
base::Result<Deployment> LoadDeployment(const std::string& path);
// Parses a deployment document; label names its source in errors.
base::Result<Deployment> parseDeployment(std::string_view data, std::string_view label);
// The shipped document, as text.
std::string_view shippedDeploymentJSON();
// The file named by ZARN_DEPLOYMENT (trimmed) when set and not blank, else the shipped copy.
base::Result<Deployment> resolveDeployment(const base::env::Env& env = base::env::Process());
// The selected deployment's hub, unchecked; errNoHubTrustRoot() when it has none.
base::Result<HubBootstrap> deploymentHub(const base::env::Env& env = base::env::Process());

// Decodes exactly one JSON object with read (a strict reader: undeclared members refused, a
// repeated member's last occurrence counts, null members left unset), then refuses anything
// but white space after it with "trailing data after JSON object".
base::Error strictDecodeJSON(std::string_view data,
                             const std::function<void(base::json::ObjectReader&)>& read);
// The deployment record's reader, for strictDecodeJSON.
void readDeployment(base::json::ObjectReader& r, Deployment& out);

// The issuer keys and relay allow-list of a deployment.
struct TrustMaterial {
  std::shared_ptr<const TrustStore> Trust;
  std::shared_ptr<const RelayAllowlist> Relays;
};
base::Result<TrustMaterial> buildTrustMaterial(const std::vector<ManifestIssuer>& issuers,
                                               const std::vector<std::string>& relayAllowlist);

}  // namespace sdk::zarn
