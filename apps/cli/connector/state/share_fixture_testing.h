// A valid local share for tests: a fresh resource key, its CRID and a random routing ID, served
// from 127.0.0.1:8080, desired "on".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "apps/cli/connector/state/local_shares.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "standin/issuer.h"

namespace cli::local::state::testing {

inline LocalShare ShareFor(std::string connector_id, uint64_t epoch) {
  std::vector<uint8_t> der = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
  LocalShare s;
  s.CRID = standin::MakeCRID(0x01, der);
  s.ResourceID = base::EncodeBase64(der, base::Base64::kRawURL);
  s.ConnectorID = std::move(connector_id);
  s.ConnectorRoutingID = "c-" + base::EncodeBase32(base::RandomBytes(32).value());
  s.KnockResourceID = "knock-1";
  s.TargetURL = "http://127.0.0.1:8080";
  s.LocalIP = "127.0.0.1";
  s.LocalPort = 8080;
  s.DesiredState = "on";
  s.ServingEpoch = epoch;
  return s;
}

}  // namespace cli::local::state::testing
