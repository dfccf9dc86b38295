/*
 * Turns a command's options into working parts: it fills hooks that are still empty with the real
 * implementations, then resolves flags, environment and profile into the settings that commands
 * read. applyDefaults has to run before resolveSettings, which loads the profile through one of
 * those hooks. A hook set beforehand is kept, which is how tests put fakes in place. Many default
 * hooks capture the globalOpts object itself and read its fields when called, so that object must
 * stay at its address as long as they are in use. The adapter classes wrap the connector's
 * concrete types in the interfaces the commands hold.
 */
#include "apps/cli/cmd/options.h"
#include "apps/cli/cmd/daemon.h"

#include <iostream>

#include "apps/cli/accessrules/definition.h"
#include "apps/cli/api/client.h"
#include "apps/cli/api/redact.h"
#include "apps/cli/api/retry.h"
#include "apps/cli/api/signin.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/publish_local.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/daemon/daemon.h"
#include "apps/cli/connector/daemon/launchagent.h"
#include "apps/cli/connector/hub/hub.h"
#include "apps/cli/connector/sessionconfig/sessionconfig.h"
#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/connector/state/inputs.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/consume/launcher.h"
#include "apps/cli/consume/opener.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/net/addr.h"
#include "base/strings.h"
#include "connector/agentstate/agentstate.h"
#include "connector/share/native_runtime.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

// Used by applyDefaults when sharingWaitLimit is zero or negative.
constexpr base::Duration kDefaultSharingWaitLimit = base::kSecond * 30;

base::Error notImplemented(std::string_view what) {
  return base::MakeError<exitcode::notImplementedError>(std::string(what) + " is not available in this build");
}

// The share engine's native runtime as the command shell holds it.
class shareNativeRuntime final : public registeredNativeRuntime {
 public:
  explicit shareNativeRuntime(connector::share::NativeRuntime rt) : rt_(std::move(rt)) {}
  base::Error Close() override { return rt_.Close(); }
  base::Result<std::shared_ptr<AgentStateStore>> Handoff() override { return rt_.Handoff(); }
  base::Error RecoverCredentialAfterDeviceAuthorizationFailure(const base::Context& ctx, int status,
                                                               const std::string& code,
                                                               RecoveryCredentialProvider provider) override {
    return rt_.RecoverCredentialAfterDeviceAuthorizationFailure(ctx, status, code, std::move(provider));
  }

 private:
  connector::share::NativeRuntime rt_;
};

// The connector's local share registry, as far as the shell reaches it.
class shareRegistry final : public localShareRegistry {
 public:
  explicit shareRegistry(local::state::LocalShareRegistry registry) : registry_(std::move(registry)) {}
  // Owner and shares come from a single snapshot, so the two belong to the same state of the
  // registry. An empty owner ID in the snapshot means that no owner is bound yet.
  base::Result<Owner> OwnerID(const base::Context& ctx) override {
    base::Result<local::state::LocalSharesSnapshot> read = registry_.Snapshot(ctx);
    if (!read) return std::unexpected(read.error());
    auto shares = std::make_shared<LocalShares>();
    shares->Shares = std::move(read->Shares);
    // Has to be worked out before the next line moves OwnerID away; the members of a braced
    // initialiser are evaluated left to right, so testing it there would look at a moved-from
    // string.
    const bool bound = !read->OwnerID.empty();
    return Owner{std::move(read->OwnerID), bound, std::move(shares)};
  }
  base::Error BindOwner(const base::Context& ctx, const std::string& owner) override {
    return registry_.BindOwner(ctx, owner);
  }
  base::Error Delete(const base::Context& ctx, const std::string& selector) override {
    return registry_.Delete(ctx, selector);
  }
  base::Result<local::state::LocalShare> DisableAtCurrentEpoch(const base::Context& ctx,
                                                                  const std::string& selector,
                                                                  uint64_t epoch) override {
    return registry_.DisableAtCurrentEpoch(ctx, selector, epoch);
  }
  base::Result<local::state::LocalShare> Get(const base::Context& ctx, const std::string& selector) override {
    return registry_.Get(ctx, selector);
  }
  base::Error Put(const base::Context& ctx, const local::state::LocalShare& share) override {
    return registry_.Put(ctx, share);
  }
  base::Result<local::state::LocalShare> Retarget(const base::Context& ctx, const std::string& selector,
                                                     const local::state::LocalTarget& target,
                                                     uint64_t epoch) override {
    return registry_.Retarget(ctx, selector, target, epoch);
  }
  base::Result<local::state::LocalShare> SetDesired(const base::Context& ctx, const std::string& selector,
                                                       const std::string& desired, uint64_t epoch) override {
    return registry_.SetDesired(ctx, selector, desired, epoch);
  }
  base::Error ValidateTarget(const base::Context& ctx, const std::string& connectorID,
                             const local::state::LocalTarget& target) override {
    return registry_.ValidateTarget(ctx, connectorID, target);
  }

 private:
  local::state::LocalShareRegistry registry_;
};

// The daemon job controller as the commands use it.
class shareJobController final : public shareDaemonController {
 public:
  explicit shareJobController(std::shared_ptr<local::daemon::JobController> c) : c_(std::move(c)) {}
  base::Error Ensure(const base::Context& ctx) override { return c_->Ensure(ctx); }
  base::Error CheckSupervisor(const base::Context& ctx) override { return c_->CheckSupervisor(ctx); }
  base::Result<bool> ReloadIfRunning(const base::Context& ctx) override {
    // The controller returns a flag and an error side by side. An error wins here, and the flag is
    // passed on only when there is none.
    auto [running, err] = c_->ReloadIfRunning(ctx);
    if (err) return std::unexpected(err);
    return running;
  }

 private:
  std::shared_ptr<local::daemon::JobController> c_;
};

// The limits a share asks for, in the rule library's form: a full schedule is the access window;
// a blank session length is none.
accessrules::LinkLimits toRuleLinkLimits(const LinkLimits& limits) {
  accessrules::LinkLimits out;
  // Both ends are needed to form a window; with one of them missing, Window stays unset.
  if (limits.NotBefore && limits.ExpiresAt)
    out.Window = accessrules::AccessWindow{*limits.NotBefore, *limits.ExpiresAt};
  out.ExpiresIn = limits.ExpiresIn;
  out.OneTimeUse = limits.OneTimeUse;
  // The blank string and the absent value stand for the same thing on the two sides: "" is left
  // unset here, and fromRuleLinkLimits turns an unset duration back into "".
  if (!limits.SessionDuration.empty()) out.SessionDuration = limits.SessionDuration;
  return out;
}

// Remembered limits as a share asks for them; an absent one-time flag is false.
std::shared_ptr<LinkLimits> fromRuleLinkLimits(const accessrules::LinkLimits& limits) {
  auto out = std::make_shared<LinkLimits>();
  out->ExpiresIn = limits.ExpiresIn;
  out->OneTimeUse = limits.OneTimeUse.value_or(false);
  out->SessionDuration = limits.SessionDuration.value_or("");
  return out;
}

// The connector state directory as the commands hold it for one command.
class connectorStateDirectory final : public connectorStateStore {
 public:
  explicit connectorStateDirectory(std::unique_ptr<local::state::Store> store)
      : store_(std::move(store)) {}
  base::Result<std::shared_ptr<AgentStateStore>> Handoff() override { return store_->Handoff(); }
  base::Error Close() override { return store_->Close(); }

 private:
  // Sole owner of the opened store, which therefore lives as long as this wrapper.
  std::unique_ptr<local::state::Store> store_;
};

template <class T>
base::Result<T> notImplementedResult(std::string_view what) {
  return std::unexpected(notImplemented(what));
}

// The first non-empty of the flag, the environment value (only when set and non-empty), the
// profile's value and the default.
std::string firstOf(const std::string& flag, const std::optional<std::string>& env, const std::string& profile,
                    std::string_view def) {
  // An empty string counts as not given at each level. With no flag, an environment value of ""
  // and a profile value of "json", the result is "json"; a flag of "text" would beat both.
  if (!flag.empty()) return flag;
  if (env && !env->empty()) return *env;
  if (!profile.empty()) return profile;
  return std::string(def);
}

}  // namespace

// Opens the share engine's runtime and moves it into the wrapper that the commands hold. This is
// the default behind the openNativeRuntime hook, and an error from opening is passed on unchanged.
base::Result<std::shared_ptr<registeredNativeRuntime>> openShareNativeRuntime(const base::Context& ctx,
                                                                            const NativeRuntimeConfig& config) {
  base::Result<connector::share::NativeRuntime> rt = connector::share::OpenNativeRuntime(ctx, config);
  if (!rt) return std::unexpected(rt.error());
  return std::make_shared<shareNativeRuntime>(std::move(*rt));
}

std::string_view productionEndpoint() { return sdk::zarn::kDefaultBaseURL; }

// Without a lookupEnv nothing counts as set. This differs from the default hooks below, which fall
// back to the process environment, so settings resolved through env() then come from flags,
// profile and defaults alone.
std::optional<std::string> globalOpts::env(std::string_view name) const {
  if (lookupEnv == nullptr) return std::nullopt;
  return lookupEnv->Lookup(name);
}

// Fills the hooks that deal with access links, the browser and the device key. Each is set only if
// still empty, so calling this again changes nothing that is already in place.
void globalOpts::applyLinkDefaults() {
  // One access opener for the invocation; it keeps no state, so each call reads the deployment
  // through the environment in force.
  auto opener = [this] {
    consume::AccessOpener o;
    o.LookupEnv = lookupEnv != nullptr ? lookupEnv : &base::env::Process();
    return o;
  };
  if (!verifyLink) {
    verifyLink = [opener](const base::Context& ctx, const std::string& link, const std::string& crid) {
      return opener().Verify(ctx, link, crid);
    };
  }
  if (!enterPortalGrant) {
    enterPortalGrant = [opener](const base::Context& ctx,
                                const std::string& link) -> base::Result<std::shared_ptr<AccessGrant>> {
      base::Result<consume::AccessGrant> g = opener().Grant(ctx, link);
      // The opener returns its result by value while the hook hands out a shared pointer, so the
      // value is moved into one; an error passes through as it is. The two CRID link hooks below
      // do the same.
      if (!g) return std::unexpected(g.error());
      return std::make_shared<AccessGrant>(std::move(*g));
    };
  }
  if (!cridLinkOffered) {
    cridLinkOffered = [opener] { return opener().CRIDLinkOffered(); };
  }
  if (!requestCRIDLink) {
    requestCRIDLink = [opener](const base::Context& ctx,
                               const std::string& crid) -> base::Result<std::shared_ptr<CRIDLink>> {
      base::Result<CRIDLink> l = opener().RequestCRIDLink(ctx, crid);
      if (!l) return std::unexpected(l.error());
      return std::make_shared<CRIDLink>(std::move(*l));
    };
  }
  if (!requestCRIDLinkAsDevice) {
    requestCRIDLinkAsDevice = [opener](const base::Context& ctx, std::shared_ptr<DeviceKeySource> source,
                                       const std::string& crid) -> base::Result<std::shared_ptr<CRIDLink>> {
      // Adapts the shared key source to the function the opener takes. The source is captured by
      // value, so it stays alive while the opener holds the function, and a null source becomes an
      // invalid-key error when the key is read instead of a null dereference.
      sdk::zarn::DeviceKeySource read = [source](const base::Context& c) -> base::Result<base::SecretBytes> {
        if (!source) return std::unexpected(base::Error(sdk::zarn::ErrInvalidDeviceStaticPrivateKey));
        return source->Read(c);
      };
      base::Result<CRIDLink> l = opener().RequestCRIDLinkAsDevice(ctx, std::move(read), crid);
      if (!l) return std::unexpected(l.error());
      return std::make_shared<CRIDLink>(std::move(*l));
    };
  }
  if (!linkSite) {
    linkSite = [opener] { return opener().LinkSite(); };
  }
  if (!openBrowser) {
    openBrowser = [this](const base::Context& ctx, const std::string& address) {
      consume::Launcher l;
      // Chosen at the time of the call, so a lookupEnv assigned after the defaults were applied is
      // still honoured.
      l.LookupEnv = lookupEnv != nullptr ? lookupEnv : &base::env::Process();
      l.GOOS = std::string(consume::buildGOOS());
      return l.Open(ctx, address);
    };
  }
  if (!readDeviceKey) {
    readDeviceKey = [this](const base::Context& ctx) { return readDeviceStaticPrivateKey(ctx, *this); };
  }
}

// Completes the options for real use. Hooks and the clock are set only where empty, so whatever a
// caller wants to replace must be assigned either before this runs or by overwriting the hook
// afterwards. Nothing is opened or read from the connector state here; that happens when a hook is
// called.
void globalOpts::applyDefaults() {
  applyLinkDefaults();
  if (!readHidden) {
    readHidden = readTerminalHidden;
  }
  if (!signInAccount) signInAccount = api::SignInAccount;
  // The lambda reads verbose when it is called, not now, so a value set later still counts.
  if (!redirectKIVLogs) redirectKIVLogs = [this] { local::daemon::redirectKIVLogsToStderr(verbose); };
  if (!runForegroundDaemon) runForegroundDaemon = runShareDaemon;
  if (!resolveShareStateDir) {
    resolveShareStateDir = [this](const std::string& flag) {
      return local::state::ResolveDir(flag, lookupEnv != nullptr ? *lookupEnv : base::env::Process());
    };
  }
  if (clock == nullptr) clock = &base::RealClock();
  if (!readLocalShares) {
    readLocalShares = [](const base::Context& ctx, const std::string& dir) -> base::Result<LocalSharesRead> {
      auto read = local::state::ReadLocalSharesIfPresent(ctx, dir);
      if (!read) return std::unexpected(read.error());
      // The reader returns a pair of shares and a flag. The shares are moved into a shared list
      // and the flag is handed on beside them.
      auto shares = std::make_shared<LocalShares>();
      shares->Shares = std::move(read->first);
      return LocalSharesRead{std::move(shares), read->second};
    };
  }
  if (!loadLocalShares) {
    // Takes the directory from resolveShareStateDir with an empty flag and the shares from
    // readLocalShares, both through their hooks, so replacing either one also changes what this
    // returns.
    loadLocalShares = [this](const base::Context& ctx) -> base::Result<std::shared_ptr<LocalShares>> {
      base::Result<std::string> dir = resolveShareStateDir("");
      if (!dir) return std::unexpected(dir.error());
      // Shares kept from an earlier open save one read, but only if they came from this same
      // directory. They are handed out once: the move leaves sharesAtOpen null and the directory
      // is cleared, so the next call reads the registry afresh and sees later changes.
      if (sharesAtOpen && sharesAtOpenDir == *dir) {
        sharesAtOpenDir.clear();
        return std::move(sharesAtOpen);
      }
      base::Result<LocalSharesRead> read = readLocalShares(ctx, *dir);
      if (!read) return std::unexpected(read.error());
      return read->shares;
    };
  }
  if (!openShareRegistry) {
    openShareRegistry = [this](const std::string& dir) -> base::Result<std::shared_ptr<localShareRegistry>> {
      base::Result<local::state::LocalShareRegistry> registry =
          local::state::OpenLocalShareRegistry(dir, timeSource());
      if (!registry) return std::unexpected(registry.error());
      return std::make_shared<shareRegistry>(std::move(*registry));
    };
  }
  if (!newShareDaemon) {
    // Builds the daemon controller from the resolved settings. These are read when the hook is
    // called, so resolveSettings must have succeeded by then; before that, the endpoint, modes and
    // client product do not yet hold the user's choices.
    newShareDaemon = [this](const std::string& stateDir,
                            const std::string& logDir) -> base::Result<std::shared_ptr<shareDaemonController>> {
      // Passed as a function so that the hub can be looked up when the controller asks for it. It
      // goes through the resolveHubBootstrap hook, and it turns a null result into an error
      // because the value is dereferenced on return.
      auto resolveHub = [this]() -> base::Result<HubBootstrap> {
        base::Result<std::shared_ptr<HubBootstrap>> hub = resolveHubBootstrap();
        if (!hub) return std::unexpected(hub.error());
        if (*hub == nullptr) return std::unexpected(base::NewError("no Zarn Connector Hub was resolved"));
        return **hub;
      };
      base::Result<std::shared_ptr<local::daemon::JobController>> c = local::daemon::NewJobController(
          stateDir, logDir, version, resolvedEndpoint, resolvedShareGroupMode, resolvedSupervision, resolveHub,
          lookupEnv != nullptr ? *lookupEnv : base::env::Process(), timeSource());
      if (!c) return std::unexpected(c.error());
      (*c)->ClientProduct = resolvedClientProduct;
      (*c)->ClientProductExplicit = resolvedClientProductExplicit;
      return std::make_shared<shareJobController>(std::move(*c));
    };
  }
  if (!preflightTarget) preflightTarget = preflightLocalTarget;
  if (!resolveLocalResource) {
    resolveLocalResource = [this](const base::Context& ctx, const NativeRuntimeConfig& config,
                                  localPublishCallback callback) {
      return resolveLocalPublishResource(ctx, config, std::move(callback), timeSource());
    };
  }
  if (!resolveHubBootstrap) {
    // Reads the hub settings from lookupEnv, or from the process environment if none is set, at
    // each call.
    resolveHubBootstrap = [this]() -> base::Result<std::shared_ptr<HubBootstrap>> {
      base::Result<HubBootstrap> hub =
          cli::local::hub::Bootstrap(lookupEnv != nullptr ? *lookupEnv : base::env::Process());
      if (!hub) return std::unexpected(hub.error());
      return std::make_shared<HubBootstrap>(std::move(*hub));
    };
  }
  if (!resolveSessionConfig) {
    resolveSessionConfig = [](const std::string& ownerID) { return cli::local::sessionconfig::Resolve(ownerID); };
  }
  if (!openRegisteredClient) {
    openRegisteredClient = [this](const base::Context& ctx, std::shared_ptr<api::AccountClient> account,
                                  const std::string& key, std::shared_ptr<AccountIdentity> identity) {
      return openNativeRegisteredClient(ctx, std::move(account), key, std::move(identity));
    };
  }
  if (!openNativeRuntime) openNativeRuntime = openShareNativeRuntime;
  if (!neighbours.ExplainUnsafeDirectory) {
    // By default the error comes back unchanged, so callers can use the hook without testing
    // whether it is set.
    neighbours.ExplainUnsafeDirectory = [](const base::Error& err) { return err; };
  }
  if (!neighbours.LoadProfile) {
    neighbours.LoadProfile = [](const std::string& dir, const std::string& name) {
      return config::LoadProfile(dir, name);
    };
  }
  if (!neighbours.TermsNoticeShown) {
    neighbours.TermsNoticeShown = [](const std::string& dir, const std::string& version) {
      return local::state::TermsNoticeShown(dir, version);
    };
  }
  if (!neighbours.MarkTermsNoticeShown) {
    neighbours.MarkTermsNoticeShown = [](const std::string& dir, const std::string& version) {
      return local::state::MarkTermsNoticeShown(dir, version);
    };
  }
  if (!neighbours.Open) {
    // Unlike the hooks above that choose their environment when called, this one fixes the pointer
    // now. lookupEnv must already be assigned when applyDefaults runs, and the environment it
    // points to must outlive the hook. The same holds for RequireRuntimeSupervision below.
    const base::env::Env* environment = lookupEnv != nullptr ? lookupEnv : &base::env::Process();
    neighbours.Open = [this, environment](const base::Context&, const std::string& dir)
        -> base::Result<std::shared_ptr<connectorStateStore>> {
      base::Result<std::unique_ptr<local::state::Store>> store =
          local::state::Open(dir, timeSource(), *environment);
      if (!store) return std::unexpected(store.error());
      return std::make_shared<connectorStateDirectory>(std::move(*store));
    };
  }
  if (!neighbours.ReadDeviceStaticPrivateKey) {
    neighbours.ReadDeviceStaticPrivateKey = [](const base::Context& ctx, const std::string& dir,
                                               const std::string& supervision) {
      // This read has no separate error result: the reason travels with the key in the returned
      // object, so a caller has to look at both.
      local::state::DeviceStaticKey read = local::state::ReadDeviceStaticPrivateKey(ctx, dir, supervision);
      auto key = std::make_shared<DeviceKey>();
      key->Key = std::move(read.Key);
      key->Reason = std::string(read.Reason);
      return key;
    };
  }
  if (!neighbours.Share) {
    neighbours.Share = [](const base::Context& ctx, std::shared_ptr<ServiceClient> client,
                          const std::string& crid, int64_t ttlSeconds, int64_t sessionSeconds) {
      return client->Share(ctx, crid, api::ShareOptions{ttlSeconds, sessionSeconds});
    };
  }
  if (!neighbours.savedLinkLimits) {
    neighbours.savedLinkLimits = [this](const std::string& crid) -> base::Result<std::shared_ptr<LinkLimits>> {
      // The hook takes no context, so the lookup runs under the background context and a cancelled
      // command does not stop it.
      base::Result<std::optional<accessrules::LinkLimits>> saved = cmd::savedLinkLimits(*this, base::Background(), crid);
      if (!saved) return std::unexpected(saved.error());
      // Success with a null pointer means that no limits are saved for this resource, which
      // callers must tell apart from a failed lookup.
      if (!*saved) return std::shared_ptr<LinkLimits>();
      return fromRuleLinkLimits(**saved);
    };
  }
  if (!neighbours.MintLimitedLink) {
    neighbours.MintLimitedLink = [](const base::Context& ctx, std::shared_ptr<ServiceClient> client,
                                    const std::string& crid, const LinkLimits& limits) {
      // Converts the limits first, so the client receives the rule library's form, with blank
      // values already turned into absent ones.
      return client->MintLimitedLink(ctx, crid, toRuleLinkLimits(limits));
    };
  }
  if (!neighbours.forgetTombstonedLinkLimits) {
    // Warns by itself: there is nothing for the caller to report.
    neighbours.forgetTombstonedLinkLimits = [this](const std::string& crid, const base::Error& mintErr) {
      cmd::forgetTombstonedLinkLimits(*this, base::Background(), crid, mintErr);
      return base::Error();
    };
  }
  const base::env::Env* environment = lookupEnv != nullptr ? lookupEnv : &base::env::Process();
  if (!neighbours.RequireRuntimeSupervision) {
    neighbours.RequireRuntimeSupervision = [environment](const std::string& dir, const std::string& supervision) {
      return local::state::RequireRuntimeSupervision(dir, supervision, *environment);
    };
  }
  if (!neighbours.EstablishExternalRuntimeMode) {
    neighbours.EstablishExternalRuntimeMode = [this](const base::Context& ctx, const std::string& dir) {
      return local::state::EstablishExternalRuntimeMode(ctx, dir, timeSource());
    };
  }
  if (!neighbours.ResolveKeyProvider) {
    neighbours.ResolveKeyProvider = [](const std::string& dir) { return connector::agentstate::ResolveKeyProvider(dir); };
  }
  if (!neighbours.AnonymousEnrollmentCredential) {
    neighbours.AnonymousEnrollmentCredential = sdk::zarn::AnonymousEnrollmentCredential;
  }
  if (!neighbours.reconcileRulesAfterLink) {
    neighbours.reconcileRulesAfterLink = [](const base::Context& ctx, globalOpts& opts,
                                            std::shared_ptr<ServiceClient> client) {
      cmd::reconcileRulesAfterLink(opts, ctx, std::move(client));
    };
  }
  if (configDir.empty()) {
    // If HOME is unset or empty, configDir stays empty, and resolveSettings then passes the empty
    // directory to LoadProfile.
    if (std::optional<std::string> home = env("HOME"); home && !home->empty()) configDir = *home + "/.config/zarn";
  }
  // Zero, the unset value, and negative durations both become 30 seconds, so a wait always has a
  // positive limit.
  if (sharingWaitLimit <= base::Duration()) sharingWaitLimit = kDefaultSharingWaitLimit;
}

// Each setting takes the first non-empty value of flag, environment, profile and built-in default.
// All of them are checked before any is stored, so after an error the resolved fields hold what
// they held before and resolved is not set. Bad values come back as usage errors, while a profile
// that fails to load returns its own error.
base::Error globalOpts::resolveSettings() {
  std::string profileName = profile;
  // The profile name is settled first, from flag and environment only, because the profile itself
  // supplies values for the settings below. If neither names one, LoadProfile gets an empty name.
  if (profileName.empty()) {
    if (std::optional<std::string> v = env("ZARN_PROFILE")) profileName = *v;
  }
  base::Result<config::Config> prof = neighbours.LoadProfile(configDir, profileName);
  if (!prof) return prof.error();

  // The endpoint is the one value here that is taken without a check.
  std::string endpointValue = firstOf(endpoint, env("ZARN_ENDPOINT"), prof->Endpoint, productionEndpoint());

  std::string formatValue = firstOf(format, env("ZARN_OUTPUT"), prof->Output, output::kFormatText);
  if (!output::ValidFormat(formatValue)) {
    return exitcode::UsageError(base::Errorf("invalid output format %q: must be %q or %q", formatValue,
                                             output::kFormatText, output::kFormatJSON));
  }

  std::string colorValue = firstOf(colorMode, env("ZARN_COLOR"), prof->Color, "auto");
  // The comparison is exact, so "Always" is refused; the value may have come from the flag, the
  // environment or the profile.
  if (colorValue != "auto" && colorValue != "always" && colorValue != "never") {
    return exitcode::UsageError(
        base::Errorf("invalid color mode %q: must be auto, always, or never", colorValue));
  }

  std::string groupValue =
      firstOf(shareGroupMode, env("ZARN_SHARE_GROUP_MODE"), prof->ShareGroupMode, local::daemon::kGroupModeSingle);
  base::Result<local::daemon::GroupMode> group = local::daemon::ParseGroupMode(groupValue);
  if (!group) return exitcode::UsageError(group.error());

  std::string supervisionValue = firstOf(supervision, env("ZARN_DAEMON_SUPERVISION"), prof->DaemonSupervision,
                                         local::state::kSupervisionNative);
  base::Result<local::state::RuntimeSupervision> sup = local::state::ParseRuntimeSupervision(supervisionValue);
  if (!sup) return exitcode::UsageError(sup.error());

  // From here on nothing can fail, which is what keeps a failed call from leaving half the
  // settings replaced.
  resolvedEndpoint = std::move(endpointValue);
  resolvedFormat = std::move(formatValue);
  // Colour is decided for each stream by itself, since one may be a terminal while the other is
  // redirected: with standard output piped to a file, "auto" can give different answers for the
  // two.
  outColor = output::ResolveColor(colorValue, streams.OutIsTTY, lookupEnv);
  errColorOn = output::ResolveColor(colorValue, streams.ErrIsTTY, lookupEnv);
  ascii = output::ResolveASCII(lookupEnv);
  profileConnectorID = prof->ConnectorID;
  resolvedShareGroupMode = *group;
  resolvedSupervision = *sup;
  // This call also sets resolvedClientProductExplicit, which newShareDaemon hands to the
  // controller together with the product.
  resolvedClientProduct = resolveClientProduct();
  resolved = true;
  return {};
}

// Returns the product and records whether the user chose it. Unset gives "" and not explicit; set
// but empty gives "" and explicit; a valid value such as myapp/1.2.3 is returned and explicit; an
// invalid one is ignored and gives "" and not explicit. The flag is what separates a deliberate
// blank from no choice at all.
std::string globalOpts::resolveClientProduct() {
  constexpr std::string_view kVar = "ZARN_CLIENT_PRODUCT";
  std::optional<std::string> v = env(kVar);
  // Cleared first, so that resolving again after the variable was removed does not keep an earlier
  // true.
  resolvedClientProductExplicit = false;
  if (!v) return "";
  if (v->empty() || api::ValidClientProduct(*v)) {
    resolvedClientProductExplicit = true;
    return *v;
  }
  // A bad value does not fail the command. It is mentioned only in verbose mode, and the message
  // names the variable without repeating its value.
  debugf(base::Sprintf("ignoring invalid %s: expected %s", kVar,
                       "name/version with token characters (e.g. myapp/1.2.3), at most 64 bytes, not named zarn-cli"));
  return "";
}

std::string insecureEndpointWarning(std::string_view endpoint) {
  base::Result<base::http::URL> u = base::http::Parse(endpoint);
  if (!u || base::ToLowerASCII(u->Scheme) != "http") return "";
  std::string host = u->Hostname();
  if (base::ToLowerASCII(host) == "localhost") return "";
  // Only literal addresses are tested and no name is looked up, so a host name other than
  // localhost gets the warning even if it resolves to this machine.
  if (base::Result<base::net::IP> ip = base::net::ParseIP(host); ip && ip->IsLoopback()) return "";
  return base::Sprintf(
      "your authorization credential would travel unencrypted: %s uses plain http on a non-local address — use https",
      endpoint);
}

// Warns at most once for these options, however many calls are made. It reads resolvedEndpoint, so
// it belongs after resolveSettings.
void globalOpts::warnInsecureEndpoint() {
  if (warnedCleartextAuth) return;
  std::string text = insecureEndpointWarning(resolvedEndpoint);
  if (text.empty()) return;
  // Set only once there is something to say, so a call made while the endpoint is local does not
  // use up the one warning.
  warnedCleartextAuth = true;
  warnf(text);
}

void globalOpts::warnf(const std::string& text) const { printer().warn(text); }

// Builds a new printer on each call, so it carries the format, colour and quiet settings of that
// moment; one made before resolveSettings does not pick up later changes.
output::Printer globalOpts::printer() const {
  output::Printer p = output::New(streams, resolvedFormat, outColor, ascii, quiet,
                                   [&clock = timeSource()] { return clock.Now(); });
  p.TermsNotice = pendingTermsNotice;
  return p;
}

// Returns an empty function when verbose is off, so a caller has to test it before calling.
// Otherwise the function refers to these options and must not outlive them.
std::function<void(const std::string&)> globalOpts::verboseLogger() const {
  if (!verbose) return nullptr;
  return [this](const std::string& line) { debugf(line); };
}

void globalOpts::debugf(const std::string& text) const {
  // Does nothing without an error stream, so it can be called before the streams are set up. The
  // result of the write is dropped on purpose: a lost debug line must not fail a command.
  if (!verbose || streams.Err == nullptr) return;
  (void)streams.Err->Write("[debug] " + text + "\n");
}

}  // namespace cli::cmd
