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

#include "apps/cli/api/client.h"
#include "apps/cli/api/config.h"
#include "apps/cli/config/config.h"
#include "apps/cli/connector/agent/resolve.h"
#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/output/output.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "connector/share/native_runtime.h"

namespace sdk::zarn {
struct CRIDLink;
class AgentStateStore;
struct AgentEnrollmentCredentialRequest;
}
namespace cli::consume {
struct AccessGrant;
}
namespace cli::api {
class Client;
}

namespace cli::cmd {

// Values owned by other modules. Each is defined by its owner, which also binds the hooks that
// carry it.
struct LocalShares;              // the local shares of a state directory (sharing.h)
struct DeviceKey;                // the device's static private key, or why there is none
struct LinkLimits;               // link limits an access rule saved for a CRID
class registryReadAhead;         // a registry read under way (client_open.h)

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
using ServiceClient = api::Client;  // the device-signed or account service client
using AccountIdentity = api::Identity;  // who the service says a credential belongs to
using AgentStateStore = sdk::zarn::AgentStateStore;  // the agent-state store a native runtime hands on
using HubBootstrap = sdk::zarn::HubBootstrap;        // host, port and server public key of the hub
using NativeRuntimeConfig = connector::share::NativeRuntimeConfig;  // what the native runtime opener is given
using EnrollmentCredentialProvider = connector::share::EnrollmentCredentialProvider;
using RecoveryCredentialProvider = connector::share::RecoveryCredentialProvider;

// The daemon job controller, as the commands use it.
class shareDaemonController {
 public:
  virtual ~shareDaemonController() = default;
  virtual base::Error Ensure(const base::Context& ctx) = 0;
  // Whether a running daemon was reloaded.
  virtual base::Result<bool> ReloadIfRunning(const base::Context& ctx) = 0;
  // Whether Ensure could start a daemon here: refuses a background job whose service manager
  // cannot be reached (when no daemon runs already). Changes nothing.
  virtual base::Error CheckSupervisor(const base::Context&) { return {}; }
};

// The local share registry, as the commands use it. A selector is a resource identity, a CRID or
// a Connector ID; a missing share is base::ErrNotExist.
class localShareRegistry {
 public:
  virtual ~localShareRegistry() = default;
  struct Owner {
    std::string id;
    bool bound = false;
    // The shares of the same read, when the registry tells them.
    std::shared_ptr<LocalShares> shares;
  };
  virtual base::Error BindOwner(const base::Context& ctx, const std::string& owner) = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& selector) = 0;
  // Turns the share off when the registry holds exactly that serving epoch.
  virtual base::Result<local::state::LocalShare> DisableAtCurrentEpoch(const base::Context& ctx,
                                                                          const std::string& selector,
                                                                          uint64_t epoch) = 0;
  virtual base::Result<local::state::LocalShare> Get(const base::Context& ctx, const std::string& selector) = 0;
  virtual base::Result<Owner> OwnerID(const base::Context& ctx) = 0;
  virtual base::Error Put(const base::Context& ctx, const local::state::LocalShare& share) = 0;
  virtual base::Result<local::state::LocalShare> Retarget(const base::Context& ctx, const std::string& selector,
                                                             const local::state::LocalTarget& target,
                                                             uint64_t epoch) = 0;
  virtual base::Result<local::state::LocalShare> SetDesired(const base::Context& ctx, const std::string& selector,
                                                               const std::string& desired, uint64_t epoch) = 0;
  // Whether a share with this Connector ID may use the target.
  virtual base::Error ValidateTarget(const base::Context& ctx, const std::string& connectorID,
                                     const local::state::LocalTarget& target) = 0;
};

// The open device agent runtime behind the registered client.
class registeredNativeRuntime {
 public:
  virtual ~registeredNativeRuntime() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<std::shared_ptr<AgentStateStore>> Handoff() = 0;
  virtual base::Error RecoverCredentialAfterDeviceAuthorizationFailure(
      const base::Context& ctx, int status, const std::string& code, RecoveryCredentialProvider provider) = 0;
};

// The default of openNativeRuntime: the share engine's native runtime.
base::Result<std::shared_ptr<registeredNativeRuntime>> openShareNativeRuntime(const base::Context& ctx,
                                                                            const NativeRuntimeConfig& config);

// A published local resource, once resolved through the device's assigned cell.
using ResolvedLocalResource = cli::local::agent::ResolvedResource;
// The Connector ID to resolve for the runtime's agent ID (the local publish's callback).
using localPublishCallback = std::function<base::Result<std::string>(const std::string& agentID)>;
// (context, runtime configuration, publish callback) -> resolved resource.
using localResourceResolver =
    std::function<base::Result<ResolvedLocalResource>(const base::Context&, const NativeRuntimeConfig&,
                                                      localPublishCallback)>;

// The connector state directory opened read-write for one command: its agent-state store is
// handed to the device client, and the directory is closed when the command ends.
class connectorStateStore {
 public:
  virtual ~connectorStateStore() = default;
  virtual base::Result<std::shared_ptr<AgentStateStore>> Handoff() = 0;
  virtual base::Error Close() = 0;
};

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
  // Opens the connector state directory for one command. Default: the connector state's Open.
  std::function<base::Result<std::shared_ptr<connectorStateStore>>(const base::Context&, const std::string& stateDir)>
      Open;
  // Reads the device's static private key from a state directory under a supervision setting.
  // Default: the reason "unreadable", until the connector state can read its key.
  std::function<std::shared_ptr<DeviceKey>(const base::Context&, const std::string& stateDir,
                                           const std::string& supervision)>
      ReadDeviceStaticPrivateKey;
  // Mints a share link for a CRID with the device client (TTL and session seconds, 0 for the
  // service's policy). Default: fails, until the service client can share.
  std::function<base::Result<api::ShareLink>(const base::Context&, std::shared_ptr<ServiceClient>, const std::string& crid,
                                             int64_t ttlSeconds, int64_t sessionSeconds)>
      Share;
  // Removes the saved link limits of a CRID whose resource the service reports as deleted (the
  // error of a mint); a failure is only warned about. Default: the rule commands' own, which
  // warns by itself and returns no error.
  std::function<base::Error(const std::string& crid, const base::Error& mintErr)> forgetTombstonedLinkLimits;
  // The link limits an access rule saved for a CRID (none: a null pointer). Default: those of the
  // sharing state directory's share rules; none without a default state directory.
  std::function<base::Result<std::shared_ptr<LinkLimits>>(const std::string& crid)> savedLinkLimits;
  // Mints a link with explicit limits with the device client. Default: fails, until the
  // service client can mint one.
  std::function<base::Result<api::ShareLink>(const base::Context&, std::shared_ptr<ServiceClient>,
                                             const std::string& crid, const LinkLimits&)>
      MintLimitedLink;
  // Refuses a supervision setting that does not match the state directory's policy.
  // Default: the connector state's check.
  std::function<base::Error(const std::string& stateDir, const std::string& supervision)> RequireRuntimeSupervision;
  // Marks a fresh state directory as externally supervised (a marked one passes). Default: the
  // connector state's.
  std::function<base::Error(const base::Context&, const std::string& stateDir)> EstablishExternalRuntimeMode;
  // The key provider that protects, or would protect, the state directory ("file", "tpm", ...).
  // Default: the connector's key-provider resolution.
  std::function<base::Result<std::string>(const std::string& stateDir)> ResolveKeyProvider;
  // The enrolment credential of a device without an account. Default: the device agent's.
  std::function<base::Result<std::string>(const base::Context&, const sdk::zarn::AgentEnrollmentCredentialRequest&)>
      AnonymousEnrollmentCredential;
  // Reconciles saved access rules with the account the device was just linked to (at most 5 s,
  // warnings only). Default: the rule sync.
  std::function<void(const base::Context&, globalOpts&, std::shared_ptr<ServiceClient>)> reconcileRulesAfterLink;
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
  // The one time source of the invocation: what the commands read the time from and what their
  // waits sleep on (the service client's retries, the readiness wait, the revocation wait, the
  // share daemon); the real clock by default. Not owned.
  base::Clock* clock = nullptr;
  std::function<std::string()> newRequestID;
  std::function<base::Error(const base::Context&, const std::string& address)> openBrowser;
  std::function<base::Result<std::string>(const base::Context&)> readHidden;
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
  // (state directory, directory of the daemon's log files) -> the job controller.
  std::function<base::Result<std::shared_ptr<shareDaemonController>>(const std::string& stateDir,
                                                                     const std::string& logDir)>
      newShareDaemon;
  std::function<base::Error(const base::Context&, const std::string& host, int port)> preflightTarget;
  std::function<base::Result<std::string>(const std::string& flagValue)> resolveShareStateDir;
  std::string pendingTermsNotice;
  bool termsNoticeHandled = false;
  // What an interrupt leaves behind ("nothing was published"), said after "interrupted; " when the
  // command ends cancelled; kept up to date by the command as it goes. Empty: just "interrupted".
  std::string interruptNote;
  // Set by a command that has told how it ended cancelled in its own way (the share daemon logs
  // the signal that stopped it): then no "interrupted" line follows.
  bool interruptReported = false;
  std::function<void()> saveTermsNotice;
  localResourceResolver resolveLocalResource;
  std::function<base::Result<std::shared_ptr<HubBootstrap>>()> resolveHubBootstrap;
  // The native session-operation authority of the registry's account owner.
  std::function<base::Result<connector::share::NativeSessionOperationAuthority>(const std::string& ownerID)>
      resolveSessionConfig;
  // The share daemon in the foreground: (context, options, state directory, job version).
  std::function<base::Error(const base::Context&, globalOpts&, const std::string& stateDir,
                            const std::string& jobVersion)>
      runForegroundDaemon;
  base::Duration sharingWaitLimit{};
  std::string backgroundShareGOOS;
  std::string keyStorageNoticeGOOS;
  std::function<base::Result<std::shared_ptr<ServiceClient>>(const base::Context&)> openAPIClient;
  struct RegisteredClient {
    std::shared_ptr<ServiceClient> client;
    std::shared_ptr<AccountIdentity> identity;
  };
  std::function<base::Result<RegisteredClient>(const base::Context&, std::shared_ptr<api::AccountClient> account,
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
  // The local shares of this directory as the device owner check read them: the first listing
  // of the local shares takes them instead of reading the registry again.
  std::string sharesAtOpenDir;
  std::shared_ptr<LocalShares> sharesAtOpen;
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

  // The note about an outdated agent skill file below the home directory, on standard error.
  // Nothing when quiet, without userHomeDir or standard error, or when no file is outdated.
  void noteOutdatedSkill() const;

  // clock, or the real clock while it is unset.
  base::Clock& timeSource() const { return clock != nullptr ? *clock : base::RealClock(); }

  // The environment lookup, or nothing.
  std::optional<std::string> env(std::string_view name) const;

  // --- the service client (client_open.cpp) ------------------------------------------------------
  // The device-signed client of the invocation, opened on first use and kept until the end.
  base::Result<std::shared_ptr<ServiceClient>> newClient(const base::Context& ctx);
  // The service-client configuration of this invocation: the resolved endpoint, version and
  // client product, the verbose logger and the transport hooks; no key, no owner.
  api::Config clientConfig() const;
  // The account API key of the environment, after its shape check.
  base::Result<std::string> apiCredential() const;
  // The account client authorised by key.
  base::Result<std::shared_ptr<api::AccountClient>> apiClient(const std::string& key);
  // The default of openRegisteredClient: opens the native runtime of the state directory and the
  // device-signed client over it. An expected identity makes its owner the required one.
  base::Result<RegisteredClient> openNativeRegisteredClient(const base::Context& ctx,
                                                            std::shared_ptr<api::AccountClient> account,
                                                            const std::string& key,
                                                            std::shared_ptr<AccountIdentity> identity);
  // The same for an externally supervised state directory, with the caller's credential sources.
  base::Result<RegisteredClient> openNativeExternalRegisteredClient(const base::Context& ctx,
                                                                    const std::string& stateDir,
                                                                    EnrollmentCredentialProvider enrollment,
                                                                    RecoveryCredentialProvider recovery);
  // The device-signed client over an agent-state store.
  base::Result<std::shared_ptr<ServiceClient>> openRegisteredDeviceClient(const base::Context& ctx,
                                                                          const std::string& baseURL,
                                                                          std::shared_ptr<AgentStateStore> store);
  // Binds the local share registry of stateDir to the identity's owner, through the read ahead
  // when one was started.
  base::Error bindDeviceOwner(const base::Context& ctx, const std::string& stateDir, const AccountIdentity& identity,
                              registryReadAhead* ahead);
  // Checks the supervision setting against the default state directory, when one can be formed.
  base::Error requireRuntimeSupervisionIfNamespace();
  // The note that new state will be sealed to this machine's TPM, when that applies.
  void noteTPMSealing(const std::string& stateDir);
  // Closes the native runtime and forgets the client behind it.
  base::Error closeAPIClient();
};

// The production API origin: the default endpoint and the one the --endpoint help names.
std::string_view productionEndpoint();

// The warning for credentials that would travel over plain http to a non-local address, or ""
// when the endpoint is https, local, or not a URL.
std::string insecureEndpointWarning(std::string_view endpoint);

}  // namespace cli::cmd
