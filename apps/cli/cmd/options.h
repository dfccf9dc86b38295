// The one options record of an invocation: the raw persistent flags, the resolved settings,
// the replaceable operations ("hooks") through which commands reach the state directory, the
// share daemon, the device runtime, the browser and the link machinery, and the service client
// of the invocation with the runtime behind it.
//
// Commands always call a hook field, never its implementation, so that every hook can be
// replaced by an option callback of newRoot before applyDefaults fills the unset ones.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/cli/api/config.h"
#include "apps/cli/config/config.h"
#include "apps/cli/output/output.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"

namespace sdk::zarn {
struct CRIDLink;
}
namespace cli::consume {
struct AccessGrant;
}

namespace cli::cmd {

// Values owned by modules that this build does not have yet. Each is defined by its owner,
// which also binds the hooks that carry it.
struct LocalShares;              // the local shares of a state directory
struct HubBootstrap;             // host, port and server public key of the hub
struct SessionAuthority;         // the native session-operation authority of a state directory
struct NativeRuntimeConfig;      // what the native runtime opener is given
struct ResolvedLocalResource;    // a published local resource, once resolved
struct DeviceKey;                // the device's static private key, or why there is none

// What entering a portal with a link gives, and a link obtained with a CRID.
using AccessGrant = consume::AccessGrant;
using CRIDLink = sdk::zarn::CRIDLink;

// Reads the device's static private key while a CRID link is requested as this device; the
// request owns (and wipes) what it returns.
class DeviceKeySource {
 public:
  virtual ~DeviceKeySource() = default;
  virtual base::Result<base::SecretBytes> Read(const base::Context& ctx) = 0;
};
class ServiceClient;             // the device-signed or account service client
struct AccountIdentity;          // who the service says a credential belongs to
class AgentStateStore;           // the agent-state store a native runtime hands on
class RecoveryCredentialProvider;

// The daemon job controller, as the commands use it.
class shareDaemonController {
 public:
  virtual ~shareDaemonController() = default;
  virtual base::Error Ensure(const base::Context& ctx) = 0;
  // Whether a running daemon was reloaded.
  virtual base::Result<bool> ReloadIfRunning(const base::Context& ctx) = 0;
};

// The local share registry, as the command shell uses it (the lifecycle commands add the rest
// of its operations with the registry).
class localShareRegistry {
 public:
  virtual ~localShareRegistry() = default;
  struct Owner {
    std::string id;
    bool bound = false;
  };
  virtual base::Result<Owner> OwnerID(const base::Context& ctx) = 0;
  virtual base::Error BindOwner(const base::Context& ctx, const std::string& owner) = 0;
};

// The open device agent runtime behind the registered client.
class registeredNativeRuntime {
 public:
  virtual ~registeredNativeRuntime() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<std::shared_ptr<AgentStateStore>> Handoff() = 0;
  virtual base::Error RecoverCredentialAfterDeviceAuthorizationFailure(
      const base::Context& ctx, int status, const std::string& code,
      std::shared_ptr<RecoveryCredentialProvider> provider) = 0;
};

// (context, runtime configuration, agent id -> Connector id) -> resolved resource.
using localResourceResolver = std::function<base::Result<std::shared_ptr<ResolvedLocalResource>>(
    const base::Context&, const NativeRuntimeConfig&, std::function<std::string(const std::string&)>)>;

struct globalOpts;

// Functions of neighbouring modules that the shell calls directly and whose owners land later.
// Tests replace them; each owner binds its real function here in one line.
struct Neighbours {
  // May replace an error about an unsafe directory by one that names it and its remedy.
  // Default: the error unchanged.
  std::function<base::Error(const base::Error&)> ExplainUnsafeDirectory;
  // Loads the default profile (empty name) or a named one from the configuration directory; a
  // missing file gives an empty profile. Default: config::LoadProfile.
  std::function<base::Result<config::Config>(const std::string& configDir, const std::string& name)> LoadProfile;
  // Whether the terms marker of a state directory records this terms version. Default: fails,
  // until the connector state can read its marker.
  std::function<base::Result<bool>(const std::string& stateDir, const std::string& version)> TermsNoticeShown;
  // Records the terms version in the state directory's marker, atomically. Default: fails.
  std::function<base::Error(const std::string& stateDir, const std::string& version)> MarkTermsNoticeShown;
};

struct globalOpts {
  // --- raw persistent flags --------------------------------------------------------------------
  std::string endpoint;
  std::string format;
  bool quiet = false;
  std::string colorMode;
  bool verbose = false;
  std::string profile;
  std::string shareGroupMode;  // --share-group-mode of daemon run
  std::string tunnelCAFile;
  std::string tunnelServerName;
  std::string supervision;

  std::string version;
  output::Streams streams;

  // --- hooks and inputs ------------------------------------------------------------------------
  // The environment; the process's by default. Not owned.
  const base::env::Env* lookupEnv = nullptr;
  // Set only by the real program's start-up; when unset no agent-skill note is looked for.
  std::function<base::Result<std::string>()> userHomeDir;
  std::string configDir;
  std::function<base::Time()> now;
  std::function<void(base::Duration)> sleep;
  std::function<std::string()> newRequestID;
  std::function<base::Error(const base::Context&, const std::string& address)> openBrowser;
  std::function<base::Result<std::string>()> readHidden;
  // Browser sign-in: (context, service-client configuration, browser opener) -> account token.
  std::function<base::Result<std::string>(const base::Context&, const api::Config&,
                                          std::function<base::Error(const base::Context&, const std::string&)>)>
      signInAccount;
  std::shared_ptr<base::http::Doer> httpClient;
  std::function<base::Result<std::shared_ptr<AccessGrant>>(const base::Context&, const std::string& link)>
      enterPortalGrant;
  std::function<base::Error(const base::Context&, const std::string& link, const std::string& crid)> verifyLink;
  std::function<base::Result<bool>()> cridLinkOffered;
  std::function<base::Result<std::shared_ptr<CRIDLink>>(const base::Context&, const std::string& crid)>
      requestCRIDLink;
  std::function<base::Result<std::shared_ptr<CRIDLink>>(const base::Context&, std::shared_ptr<DeviceKeySource>,
                                                         const std::string& crid)>
      requestCRIDLinkAsDevice;
  std::function<std::shared_ptr<DeviceKey>(const base::Context&)> readDeviceKey;
  base::Duration linkTimeoutBeforeShare{};
  std::function<std::string()> linkSite;
  std::function<void()> redirectKIVLogs;
  std::function<base::Result<std::shared_ptr<LocalShares>>(const base::Context&)> loadLocalShares;
  struct LocalSharesRead {
    std::shared_ptr<LocalShares> shares;
    bool present = false;
  };
  std::function<base::Result<LocalSharesRead>(const base::Context&, const std::string& dir)> readLocalShares;
  std::function<base::Result<std::shared_ptr<localShareRegistry>>(const std::string& dir)> openShareRegistry;
  std::function<base::Result<std::shared_ptr<shareDaemonController>>(const std::string& stateDir,
                                                                     const std::string& runtimeDir)>
      newShareDaemon;
  std::function<base::Error(const base::Context&, const std::string& host, int port)> preflightTarget;
  std::function<base::Result<std::string>(const std::string& flagValue)> resolveShareStateDir;
  std::string pendingTermsNotice;
  bool termsNoticeHandled = false;
  std::function<void()> saveTermsNotice;
  localResourceResolver resolveLocalResource;
  std::function<base::Result<std::shared_ptr<HubBootstrap>>()> resolveHubBootstrap;
  std::function<base::Result<std::shared_ptr<SessionAuthority>>(const std::string& stateDir)> resolveSessionConfig;
  std::function<base::Error(const base::Context&, globalOpts&, const std::string& stateDir,
                            const std::string& runtimeDir)>
      runForegroundDaemon;
  base::Duration sharingWaitLimit{};
  std::string backgroundShareGOOS;
  std::string keyStorageNoticeGOOS;
  std::function<base::Result<std::shared_ptr<ServiceClient>>(const base::Context&)> openAPIClient;
  struct RegisteredClient {
    std::shared_ptr<ServiceClient> client;
    std::shared_ptr<AccountIdentity> identity;
  };
  std::function<base::Result<RegisteredClient>(const base::Context&, std::shared_ptr<ServiceClient> account,
                                               const std::string& apiKey, std::shared_ptr<AccountIdentity>)>
      openRegisteredClient;
  std::function<base::Result<std::shared_ptr<registeredNativeRuntime>>(const base::Context&,
                                                                       const NativeRuntimeConfig&)>
      openNativeRuntime;

  // --- the service client of this invocation, once opened ---------------------------------------
  std::shared_ptr<ServiceClient> registeredClient;
  std::shared_ptr<AccountIdentity> registeredIdentity;
  std::shared_ptr<registeredNativeRuntime> nativeRuntime;
  std::shared_ptr<AgentStateStore> nativeStateStore;
  std::string nativeStateDir;
  bool warnedCleartextAuth = false;

  // --- resolved settings -----------------------------------------------------------------------
  bool resolved = false;
  std::string resolvedEndpoint;
  output::Format resolvedFormat;
  bool outColor = false;
  bool errColorOn = false;
  bool ascii = false;
  std::string profileConnectorID;
  std::string resolvedShareGroupMode;
  std::string resolvedSupervision;
  std::string resolvedClientProduct;
  bool resolvedClientProductExplicit = false;

  Neighbours neighbours;

  // The command-line framework's output and error streams, adapters over streams.Out and
  // streams.Err made by newRoot.
  std::unique_ptr<std::ostream> frameworkOut;
  std::unique_ptr<std::ostream> frameworkErr;

  // Fills every unset hook (hooks already set stay), configDir when empty, and sharingWaitLimit
  // when not positive. Hooks whose implementation this build lacks fail with a
  // not-implemented error naming what is missing.
  void applyDefaults();
  void applyLinkDefaults();

  // Flag, then environment, then profile, then built-in default, for every setting; the first
  // invalid value stops resolution as a usage error. Profile-loader errors are returned as
  // they came.
  base::Error resolveSettings();
  // The client-product token from ZARN_CLIENT_PRODUCT (an invalid one is ignored).
  std::string resolveClientProduct();

  // Prints the plain-HTTP credential warning for the resolved endpoint once per process.
  void warnInsecureEndpoint();
  // "Warning: " and the redacted text on standard error; the label is yellow with colour on.
  void warnf(const std::string& text) const;
  // A printer for the resolved settings and the pending terms notice, built where a command
  // prints. Before resolution it has no format, no colour and no ASCII fallback.
  output::Printer printer() const;
  // With --verbose, "[debug] " and the text on standard error.
  void debugf(const std::string& text) const;
  // The logger every service-client configuration made from this record carries: debugf with
  // --verbose, none without.
  std::function<void(const std::string&)> verboseLogger() const;

  // Shows the terms notice once per state directory (and once per process): at once on
  // standard error in text mode, or inside the command's JSON result, recorded by
  // saveTermsNotice after that result was written. Never fails a command.
  void beginTermsNotice();

  // The environment lookup, or nothing.
  std::optional<std::string> env(std::string_view name) const;
};

// The production API origin: the default endpoint and the one the --endpoint help names.
std::string_view productionEndpoint();

// The warning for credentials that would travel over plain http to a non-local address, or ""
// when the endpoint is https, local, or not a URL.
std::string insecureEndpointWarning(std::string_view endpoint);

}  // namespace cli::cmd
