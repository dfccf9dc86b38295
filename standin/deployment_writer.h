// Deployment files for tests: the issuer keys, cells, hub, relay allow-list and CRID-link
// settings of a stand-in service, written as the program reads them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/zarn/links/deployment.h"
#include "standin/issuer.h"

namespace standin {

// What a stand-in deployment names. Cells and the hub are named by host on port 443; tests
// resolve those names to the stand-in's loopback responders.
struct DeploymentParams {
  std::vector<const Issuer*> issuers;
  struct Cell {
    std::string id;
    std::string host;
    std::array<uint8_t, 32> public_key{};
  };
  std::vector<Cell> cells;
  std::optional<Cell> hub;          // id unused
  std::vector<std::string> relay_allowlist;
  std::string crid_link_relay_url;  // empty: no "crid_link"
  std::string crid_link_origin;
};

sdk::zarn::Deployment NewDeployment(const DeploymentParams& params);

// The document with members in the reader's order, indented.
std::string DeploymentJSON(const sdk::zarn::Deployment& d);

// Writes the document to path (created or replaced, mode 0600).
base::Error WriteDeployment(const std::string& path, const sdk::zarn::Deployment& d);

}  // namespace standin
