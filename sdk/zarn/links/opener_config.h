// The opener configuration: what opening a link and requesting a CRID link run under (issuer
// keys, cells reachable over UDP, relays links may name, the CRID-link endpoint), and where the
// default configuration comes from.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/crypto.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/relayknock/relay_post.h"
#include "sdk/zarn/links/cell_catalog.h"
#include "sdk/zarn/links/deployment.h"
#include "sdk/zarn/links/link.h"

namespace sdk::zarn {

// Where CRID links are requested and shown.
struct CRIDLinkConfig {
  std::string RelayURL;    // base URL of the HTTPS relay that carries the request
  std::string LinkOrigin;  // an issued link must begin with it
  std::string UserAgent;   // optional client description for the request body
};

class PortalSession;

// Passed by value; every field is optional unless an operation says otherwise. The shared
// parts are read-only and may be used by several tasks at once.
struct Config {
  // Ask for a native clean-up receipt when a link is opened.
  bool NativeCleanup = false;
  // When non-empty, a link must be verified for this CRID (and CRID-link requests name it).
  std::string ExpectedCRID;
  std::shared_ptr<const TrustStore> Trust;
  // When present it is authoritative: a link whose cell it does not list is refused.
  std::shared_ptr<const CellCatalog> Cells;
  std::shared_ptr<const RelayAllowlist> Relays;
  // Sends relay knocks; absent means the relay knock's default client.
  std::shared_ptr<relayknock::HTTPDoer> HTTPClient;
  // Used only by CRID-link requests.
  std::shared_ptr<const CRIDLinkConfig> CRIDLink;
  // Absent means a fresh session for each opening.
  std::shared_ptr<PortalSession> Session;
  // Resolver, Dialer, Timeout and MaxAddresses (and Clock) for knocking catalog cells over UDP;
  // its DeviceStaticPriv is never used for knocking.
  std::shared_ptr<const relayknock::nativeudp::Options> NativeUDP;
};

// The secret a link's portal session is opened with. It binds itself to the first link it
// serves and refuses every other one; a default-constructed session is ready for use.
class PortalSession {
 public:
  PortalSession() = default;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // The session secret for this link (43 characters of unpadded base64url), drawn on first
  // use; ErrPortalSessionOtherLink for any other link than the first.
  base::Result<std::string> secretFor(const Fragment& fragment);

 private:
  struct portalSessionState {
    std::array<uint8_t, 32> identity{};
    base::SecretBytes secret;  // the secret's text
  };
  std::mutex mu_;
  std::shared_ptr<portalSessionState> state_;
};

// A source of trust material and cells other than the deployment description.
class CellProvider {
 public:
  virtual ~CellProvider() = default;
  virtual base::Result<TrustMaterial> Resolve(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<const CellCatalog>> ResolveCells(const base::Context& ctx) = 0;
};

// The installed process-wide provider, or null (the usual case: nothing installs one).
std::shared_ptr<CellProvider> DefaultProvider();
// Installs a provider (null removes it) and returns the one it replaces. For embedders and
// tests; the program itself installs none.
std::shared_ptr<CellProvider> SetDefaultProvider(std::shared_ptr<CellProvider> provider);

// The installed provider's trust material and cells, or else the selected deployment's
// configuration.
base::Result<Config> resolveDefaultConfig(const base::Context& ctx,
                                          const base::env::Env& env = base::env::Process());
// The selected deployment's configuration.
base::Result<Config> defaultDeploymentConfig(const base::env::Env& env = base::env::Process());

}  // namespace sdk::zarn
