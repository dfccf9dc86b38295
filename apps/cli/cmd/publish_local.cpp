// zarn publish of a local app. The order of the steps is what keeps the service, the local share
// registry and the share daemon in agreement: the service's tunnel resource is found or made
// first, sharing is switched on there at a serving epoch, the registry records exactly that
// epoch, and only then does the daemon take the share. A failure after this run changed the
// service's sharing state switches it off again; a share that was already on stays on.
#include "apps/cli/cmd/publish_local.h"

#include <array>
#include <vector>

#include "apps/cli/cmd/client_open.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/agent/agent.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/daemon/launchagent.h"
#include "apps/cli/connector/state/state.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "connector/share/native_runtime.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

namespace state = cli::local::state;
using state::LocalShare;
using state::LocalTarget;

// One deadline covers both steps of the switch-off, the call to the service and the registry write
// after it, because compensateLocalPublish runs them under the same context.
constexpr base::Duration kCompensationLimit = base::kSecond * 5;
// Bounds only the poll for the daemon's socket to answer; the wait for the service to report the
// share as serving has its own limit in opts.sharingWaitLimit.
constexpr base::Duration kForegroundReadyLimit = base::kSecond * 10;
// The message for a daemon that does not stop spells this out as "10 seconds", so change the two
// together.
constexpr base::Duration kForegroundStopLimit = base::kSecond * 10;
// As long as a natively supervised daemon waits for the lease before it gives up.
constexpr base::Duration kForegroundLeaseWait = base::kMillisecond * 100;
// Every derived Connector ID begins with this, so the registry can check the target before the
// ID is known.
constexpr std::string_view kDerivedConnectorIDPrefix = "local-";

// An environment set in opts takes precedence over the process's own. The result is a reference
// into opts in that case, so it must not be kept longer than what opts points to.
const base::env::Env& envOf(const globalOpts& opts) {
  return opts.lookupEnv != nullptr ? *opts.lookupEnv : base::env::Process();
}

}  // namespace

// ---- the Connector identity during enrolment ------------------------------------------------------

base::Result<std::string> localEnrollment::connectorID(const std::string& agentID) const {
  // A requested ID is used as it is. Without one the ID depends on the agent's ID, which is known
  // only once the device runtime has been opened, so earlier checks have to manage without it.
  if (!requestedID.empty()) return requestedID;
  return generatedLocalConnectorID(agentID, target.canonicalOrigin);
}

// Makes one idempotency key per enrolment attempt and hands the same key to repeated calls, so
// that a retried mint does not look like a new request. The lock is held from the first test to
// the last store; otherwise two first calls at once could each make a key.
base::Result<std::string> localEnrollment::enrollmentAttemptKey(std::string_view agentIDIn,
                                                                std::string_view connectorIDIn) {
  const std::string agentID(base::TrimSpace(agentIDIn));
  const std::string connector(base::TrimSpace(connectorIDIn));
  std::lock_guard lock(mu);
  if (!attemptKey.empty()) {
    // The key belongs to the pair it was made for. After a first call with "a1" and "local-x", a
    // call with " a1 " and "local-x" gets the stored key, since both are trimmed, while "a2" and
    // "local-x" is refused.
    if (agentID != attemptAgentID || connector != attemptConnectorID) {
      return std::unexpected(base::NewError("local Connector identity changed during one enrollment attempt"));
    }
    return attemptKey;
  }
  std::array<uint8_t, 32> entropy{};
  if (base::Error err = base::RandomBytes(entropy)) {
    return std::unexpected(base::Errorf("generate Connector enrollment idempotency: %w", err));
  }
  base::Result<std::string> key = localEnrollmentIdempotencyKey(agentID, connector, entropy);
  // Wiped before the key is looked at, so the random bytes are cleared whether or not the
  // derivation succeeded.
  base::Wipe(entropy);
  if (!key) return key;
  // Stored only once the key exists: after a failure attemptKey is still empty and the next call
  // starts again with fresh random bytes.
  attemptAgentID = agentID;
  attemptConnectorID = connector;
  attemptKey = *key;
  return key;
}

// The runtime calls this through the provider set in prepareLocalPublishResource when it needs a
// token to enrol. Besides returning the token it notes which Connector ID the token was minted
// for, and resolveID later holds the runtime to that ID.
base::Result<std::string> localEnrollment::credential(const base::Context& ctx,
                                                      const sdk::zarn::AgentEnrollmentCredentialRequest& req) {
  base::Result<std::string> id = connectorID(req.AgentID);
  if (!id) return id;
  // enrollmentAttemptKey takes mu itself, so the lock in this method is taken only after it has
  // returned and after the token has been fetched. It is therefore not held across the network
  // call either.
  base::Result<std::string> key = enrollmentAttemptKey(req.AgentID, *id);
  if (!key) return key;
  base::Result<std::shared_ptr<ServiceClient>> client = opts->newClient(ctx);
  if (!client) return std::unexpected(client.error());
  base::Result<api::ConnectorEnrollmentToken> token =
      (*client)->MintConnectorEnrollmentToken(ctx, api::MintConnectorEnrollmentTokenOptions{*id, *key});
  if (!token) return std::unexpected(token.error());
  // A token of nothing but spaces counts as empty.
  if (base::TrimSpace(token->Token).empty()) {
    base::WipeString(token->Token);
    return std::unexpected(base::NewError("Zarn service returned an empty Connector enrollment credential"));
  }
  std::lock_guard lock(mu);
  // The first token accepted fixes the ID. Minting again for the same ID passes; for another ID
  // the token is wiped and the call fails, so no credential gets out for a second identity.
  if (!mintedID.empty() && mintedID != *id) {
    base::WipeString(token->Token);
    return std::unexpected(base::Errorf("local Connector identity changed during enrollment: %q then %q", mintedID, *id));
  }
  mintedID = *id;
  std::string secret = std::move(token->Token);
  // A moved-from string may still hold its characters, above all a short one kept inside the
  // string object, so the source is wiped after the move.
  base::WipeString(token->Token);
  return secret;
}

// Recovery goes by the API credential in opts; no token is minted, so mintedID and the attempt key
// stay untouched.
base::Result<std::string> localEnrollment::recoveryCredential(const base::Context&) { return opts->apiCredential(); }

// Settles the Connector ID the publish will use by asking the local state store. A requested ID is
// prepared for reuse and kept; a derived one is only a proposal, and the store's current default
// may replace it, so the result can differ from connectorID().
base::Result<std::string> localEnrollment::resolveID(const base::Context& ctx, const std::string& stateDir,
                                                     const std::string& agentID) {
  base::Result<std::string> id = connectorID(agentID);
  if (!id) return id;
  base::Result<std::unique_ptr<state::Store>> store = state::Open(stateDir, opts->timeSource(), envOf(*opts));
  if (!store) return std::unexpected(store.error());
  std::string resolved = *id;
  base::Error err;
  if (!requestedID.empty()) {
    err = (*store)->PrepareConnectorResourceReuse(ctx, *id);
  } else if (base::Result<state::Store::DefaultConnectorID> current = (*store)->ResolveDefaultConnectorID(ctx, *id);
             current) {
    resolved = current->connector_id;
  } else {
    err = current.error();
  }
  // The store is closed whichever branch ran, and a failed close fails the call even if the ID was
  // resolved. It must be closed by now, because resolveLocalPublishResource opens the same
  // directory's store once the callback is done.
  if (base::Error closed = (*store)->Close(); err || closed) return std::unexpected(base::Join({err, closed}));
  std::lock_guard lock(mu);
  // An empty mintedID means no token was minted through this object, so there is nothing to
  // compare. If a token was minted for "local-a" and the store resolves "local-b", the run stops
  // here, before the publish request is sent.
  if (!mintedID.empty() && mintedID != resolved) {
    return std::unexpected(base::Errorf(
        "local Connector identity does not match its enrollment claim: runtime resolved %q, token was bound to %q",
        resolved, mintedID));
  }
  return resolved;
}

// ---- resolution through the device runtime ---------------------------------------------------------

base::Result<ResolvedLocalResource> resolveLocalPublishResource(const base::Context& ctx,
                                                                const NativeRuntimeConfig& config,
                                                                localPublishCallback callback,
                                                                base::Clock& clock) {
  // Opens the device runtime, lets the callback publish under the agent's ID, then looks up the
  // resulting resource through the runtime's binding. A null callback is refused before anything
  // is opened.
  if (!callback) return std::unexpected(base::NewError("local Connector publish callback is nil"));
  base::Result<connector::share::NativeRuntime> runtime = connector::share::OpenNativeRuntime(ctx, config);
  if (!runtime) return std::unexpected(runtime.error());
  // Used on the early returns, so that a failure to close the runtime is reported along with the
  // cause instead of replacing it.
  auto closeWith = [&runtime](base::Error err) { return base::Join({std::move(err), runtime->Close()}); };
  // The callback must run before the lookup: it sends the publish request and returns the
  // Connector ID by which the resource is then found.
  base::Result<std::string> connectorID = callback(runtime->AgentID);
  if (!connectorID) return std::unexpected(closeWith(connectorID.error()));
  base::Result<std::unique_ptr<state::Store>> store = state::Open(config.StateDir, clock);
  if (!store) return std::unexpected(closeWith(store.error()));
  base::Result<ResolvedLocalResource> resolved =
      cli::local::agent::ResolveResourceWithResult(ctx, runtime->Binding.get(), store->get(), *connectorID);
  // Members of a braced list are evaluated left to right, so the store closes before the runtime.
  // Both are closed even if the lookup failed, and a close error alone turns a found resource into
  // a failure.
  base::Error closed = base::Join({(*store)->Close(), runtime->Close()});
  if (!resolved) return std::unexpected(base::Join({resolved.error(), closed}));
  if (closed) return std::unexpected(closed);
  return resolved;
}

// ---- checks, owner and resource ---------------------------------------------------------------------

base::Result<std::string> validateLocalPublishRequest(const base::Context& ctx, const globalOpts& opts,
                                                      const publishTarget& target, std::string_view requestedID) {
  // These checks run before the service is asked for anything. The result is the ID to request, or
  // an empty string when it is to be derived later, which is why an empty one skips
  // validateConnectorID.
  if (base::Error err = requireLocalShareSupport(opts.backgroundShareGOOS)) return std::unexpected(err);
  std::string id = resolveLocalConnectorID(opts, requestedID);
  if (!id.empty()) {
    if (base::Error err = validateConnectorID(id)) return std::unexpected(err);
  }
  if (base::Error err = preflightShareTarget(ctx, opts, target.canonicalOrigin, target.localIP, target.localPort,
                                             target.localSocketPath, target.localPipeName)) {
    return std::unexpected(err);
  }
  return id;
}

// Finds the account this device's registry belongs to and returns it with a client. A registry
// without an owner is bound to the current account on the way, so later publishes from the same
// state directory take the short path.
base::Result<localOwner> localPublishOwner(const base::Context& ctx, globalOpts& opts, localShareRegistry& registry,
                                           const std::string& stateDir) {
  base::Result<localShareRegistry::Owner> bound = registry.OwnerID(ctx);
  if (!bound) return std::unexpected(bound.error());
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return std::unexpected(client.error());
  // An owner already recorded is taken without asking the service for the account. The client is
  // opened first because both paths return one.
  if (bound->bound) return localOwner{bound->id, *client};
  // An identity already held in opts saves the Me request.
  std::shared_ptr<AccountIdentity> identity = opts.registeredIdentity;
  if (!identity) {
    base::Result<api::Identity> me = (*client)->Me(ctx);
    if (!me) return std::unexpected(me.error());
    identity = std::make_shared<AccountIdentity>(std::move(*me));
  }
  // Tested before the binding, so that a blank owner is never written to the registry.
  if (base::TrimSpace(identity->OwnerID).empty()) {
    return std::unexpected(base::NewError("Zarn account identity response is empty"));
  }
  // An identity without a key is bound with an empty key ID.
  const std::string keyID = identity->Key ? identity->Key->KeyID : std::string();
  if (base::Error err = bindRegisteredDeviceOwner(ctx, registry, stateDir, keyID, identity->OwnerID)) {
    return std::unexpected(err);
  }
  return localOwner{identity->OwnerID, *client};
}

// Connects the enrolment object to the runtime's configuration and runs the resolution. The
// publish request happens inside that resolution, in the callback, and its answer comes back
// through enrollment->published. The lambdas hold the shared pointer by value, so copies of the
// configuration keep the enrolment alive.
base::Result<preparedLocalResource> prepareLocalPublishResource(const base::Context& ctx, globalOpts& opts,
                                                                std::shared_ptr<localEnrollment> enrollment,
                                                                const std::string& stateDir) {
  base::Result<nativeRuntimeInputs> inputs = resolveNativeRuntimeInputs(opts);
  if (!inputs) return std::unexpected(inputs.error());
  NativeRuntimeConfig config = runtimeConfig(opts, stateDir, *inputs);
  config.EnrollmentCredentialProvider = [enrollment](const base::Context& c,
                                                     const sdk::zarn::AgentEnrollmentCredentialRequest& req) {
    return enrollment->credential(c, req);
  };
  config.RecoveryCredentialProvider = [enrollment](const base::Context& c) { return enrollment->recoveryCredential(c); };

  // ctx and opts are captured by reference, so the callback may be used only while this function
  // is running.
  localPublishCallback publish = [&ctx, &opts, enrollment, stateDir](const std::string& agentID)
      -> base::Result<std::string> {
    base::Result<std::string> id = enrollment->resolveID(ctx, stateDir, agentID);
    if (!id) return id;
    base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
    if (!client) return std::unexpected(client.error());
    // Works on a copy, so the access settings in the enrolment stay as the command gave them. The
    // request names the app by ConnectorID and passes an empty target.
    api::PublishOptions options = enrollment->access;
    options.ConnectorID = *id;
    base::Result<api::Published> published = publishNoted(opts, ctx, **client, "", options);
    if (!published) return std::unexpected(published.error());
    // Kept as soon as the service has answered: if a later step fails, runLocalPublish still has
    // the resource to show in its setup-failure notice.
    enrollment->published = std::make_shared<api::Published>(std::move(*published));
    return id;
  };

  base::Result<ResolvedLocalResource> resolved = opts.resolveLocalResource(ctx, config, publish);
  if (!resolved) return std::unexpected(resolved.error());
  // The pointer is still null if the resolver returned a resource without running the callback,
  // and that is treated as an invalid answer.
  const std::shared_ptr<api::Published> answer = enrollment->published;
  if (!answer || !answer->Private) {
    return std::unexpected(base::Errorf("%w: the resource was resolved before its privacy was stated; nothing was published",
                                        sdk::zarn::ErrInvalidAPIResponse));
  }
  // The runtime and the publish answer each name a resource, and both the CRID and the public key
  // must agree. Otherwise the next step would switch on sharing for a resource other than the one
  // just published.
  if (resolved->Resource.CRID != answer->CRID || resolved->Resource.ResourcePublicKey != answer->ResourceID) {
    return std::unexpected(base::Errorf(
        "%w: the resource created for this app does not match the Connector resource; check your published "
        "resources with `zarn list` before retrying",
        sdk::zarn::ErrInvalidAPIResponse));
  }
  // These facts come from the publish answer, not from the runtime's lookup; the printed result
  // and the rule link's limits read them from here.
  resolved->ConsumerAccess = answer->ConsumerAccess;
  resolved->Private = answer->Private;
  resolved->AccessRequests = answer->AccessRequests;
  resolved->AccessRequestsTurnedOn = answer->AccessRequestsTurnedOn;
  resolved->KeptPublic = answer->KeptPublic;
  resolved->FoundExisting = answer->FoundExisting;
  base::Result<std::string> knock = cli::local::agent::KnockResourceID(&resolved->Resource, envOf(opts));
  if (!knock) return std::unexpected(knock.error());
  return preparedLocalResource{std::move(*resolved), std::move(*knock)};
}

// ---- activation and compensation ----------------------------------------------------------------------

localActivation activateLocalPublish(const base::Context& ctx, api::Client& client, localShareRegistry& registry,
                                     const sdk::zarn::ConnectorResource& resource, const std::string& knockResourceID,
                                     const publishTarget& target) {
  // Switches sharing on at the service and fills in the matching registry record, which the caller
  // checks and stores. Errors travel inside the struct, because a failed activation may still owe
  // a switch-off and the caller needs both facts.
  localActivation a;
  const LocalTarget wanted = target.localTarget();
  // Checked again under the resource's real slug, since the check in runLocalPublish may have had
  // only the "local-" prefix to go by.
  if (base::Error err = registry.ValidateTarget(ctx, resource.Slug, wanted)) {
    a.err = err;
    return a;
  }
  base::Result<LocalShare> found = registry.Get(ctx, resource.ResourcePublicKey);
  // No record is the normal case for a first publish. found then stays an error, so each later use
  // has to test it before reading the record.
  if (!found && !base::Is(found.error(), base::ErrNotExist)) {
    a.err = found.error();
    return a;
  }
  // True when the same resource is recorded at another target, say port 3000 before and port 4000
  // now.
  const bool moved = found && found->Target() != wanted;
  base::Result<api::Sharing> before = client.Sharing(ctx, resource.CRID);
  if (!before) {
    a.err = before.error();
    return a;
  }
  // Compared before any change is made, so sharing is never switched on the strength of an answer
  // about another resource.
  if (before->ResourceID != resource.ResourcePublicKey || before->CRID != resource.CRID) {
    a.err = base::NewError("Zarn sharing response identity does not match the published resource");
    return a;
  }
  // A share the service already serves is restarted onto a fresh serving epoch unless this
  // device already records it on at the same target: otherwise an older session could go on
  // serving it.
  bool restart = false;
  // A moved target restarts whatever the service says. At the same target, service on and record
  // on needs no restart; service on with no record, or with a record that says off, does; service
  // off is simply switched on.
  if (moved) {
    restart = true;
  } else if (before->DesiredState == "on") {
    restart = !found || found->DesiredState == "off";
  }
  // Decided before the request goes out, because a request that fails may still have taken effect.
  // It is false only when the service was already on and no restart is needed: then this run
  // changed nothing, and a later failure must leave that share running.
  a.owed = restart || before->DesiredState != "on";
  // "on" is sent even if the share is on already; the answer supplies the serving epoch for the
  // record.
  base::Result<api::Sharing> changed = restart ? restartSharingReconciled(ctx, client, resource.CRID, *before)
                                               : client.SetSharing(ctx, resource.CRID, "on");
  if (!changed) {
    a.err = changed.error();
    return a;
  }
  LocalShare& s = a.share;
  s.CRID = resource.CRID;
  s.ResourceID = resource.ResourcePublicKey;
  s.ConnectorID = resource.Slug;
  s.ConnectorRoutingID = resource.ConnectorRoutingID;
  s.KnockResourceID = knockResourceID;
  s.TargetURL = wanted.URL;
  s.LocalIP = wanted.IP;
  s.LocalPort = wanted.Port;
  s.LocalSocketPath = wanted.SocketPath;
  s.LocalPipeName = wanted.PipeName;
  // State and epoch are copied from the service's answer, not assumed, so that the registry names
  // the epoch the service will expect.
  s.DesiredState = changed->DesiredState;
  s.ServingEpoch = changed->ServingEpoch;
  // Moved last, since the two fields above are read from it.
  a.sharing = std::move(*changed);
  return a;
}

// Switches the share off and returns the cause joined with whatever went wrong doing so. An empty
// cause is allowed: if the switch-off succeeds too, the result is no error.
base::Error compensateLocalPublish(api::Client& client, localShareRegistry& registry,
                                   const sdk::zarn::ConnectorResource& resource, const base::Error& cause) {
  // Its own deadline, apart from the command's context: an interrupted publish must still leave
  // the service off.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCompensationLimit);
  base::Result<api::Sharing> off = client.SetSharing(ctx, resource.CRID, "off");
  base::Error recorded;
  // The registry is told "off" only with the service's own answer in hand. If the service could
  // not be reached the record is left as it is, and that error is returned.
  if (off) recorded = persistCompensatingOff(ctx, registry, resource.ResourcePublicKey, resource.CRID, *off, true);
  cancel();
  return base::Join({cause, off ? base::Error() : off.error(), recorded});
}

// ---- finishing ------------------------------------------------------------------------------------------

base::Error localPublishRun::compensate(const base::Error& cause) const {
  // Does not look at owed, unlike the background path's compensateIfOwed. A foreground run needs
  // this: nothing serves the share once it ends, even if it was on before.
  return compensateLocalPublish(*client, *registry, resolved.Resource, cause);
}

base::Error localPublishRun::ruleLink(const base::Context& ctx) {
  // Set before the attempt, so a failed mint counts as begun too; runLocalPublish then leaves out
  // the setup-failure notice, as the share is already serving by that point.
  ruleLinkBegun = true;
  return mintRuleLink(*opts, ctx, *client, rule ? &*rule : nullptr, record, limits);
}

// Assembles the printed result from the step that knows each part: identity from the registry
// record, access from the resolved resource, link details from the run's record, and the publisher
// from the sharing answer.
base::Error printLocalPublishServing(globalOpts& opts, const ResolvedLocalResource& resolved, const LocalShare& share,
                                     const api::Published& record, const api::Sharing& sharing) {
  api::Published p;
  p.CRID = share.CRID;
  p.ResourceID = share.ResourceID;
  p.TargetURL = share.TargetURL;
  // The fixed status holds because serveLocalPublish gets here only after its wait for serving has
  // succeeded.
  p.Status = "serving";
  p.FoundExisting = resolved.FoundExisting;
  p.Private = resolved.Private;
  p.ConsumerAccess = resolved.ConsumerAccess;
  p.AccessRequests = resolved.AccessRequests;
  p.AccessRequestsTurnedOn = resolved.AccessRequestsTurnedOn;
  p.KeptPublic = resolved.KeptPublic;
  p.LinkSiteURL = resourceAddress(opts, share.CRID);
  p.LimitedLink = record.LimitedLink;
  p.OtherSettings = record.OtherSettings;
  p.Publisher = sharing.Publisher;
  if (base::Error err = opts.printer().Publish(p)) return err;
  // Saved only after the result was printed, so a failed print leaves the notice pending; cleared
  // afterwards so that it is not saved twice.
  if (!opts.pendingTermsNotice.empty() && opts.saveTermsNotice) {
    opts.saveTermsNotice();
    opts.pendingTermsNotice.clear();
  }
  return {};
}

// Removes cancellations from an error tree and keeps the rest. A lone cancellation becomes no
// error; a cancellation joined with "disk full" becomes "disk full".
base::Error withoutExpectedDaemonCancellation(const base::Error& err) {
  if (!err) return {};
  const std::vector<base::Error> members = base::Unwrap(err);
  // A joined error is cleaned member by member and rebuilt from what is left, or becomes no error
  // if every member was a cancellation.
  if (members.size() > 1) {
    std::vector<base::Error> kept;
    for (const base::Error& m : members) {
      if (base::Error cleaned = withoutExpectedDaemonCancellation(m)) kept.push_back(std::move(cleaned));
    }
    return kept.empty() ? base::Error() : base::Join(kept);
  }
  if (members.size() == 1) {
    // With no cancellation below it the wrapper is returned whole, message included. Otherwise the
    // search goes on inside it and the wrapper's own text is dropped.
    if (!base::Is(members.front(), base::ErrCanceled)) return err;
    return withoutExpectedDaemonCancellation(members.front());
  }
  return base::Is(err, base::ErrCanceled) ? base::Error() : err;
}

namespace {

// The serving wait, the rule link and the result, once the daemon has the share.
base::Error serveLocalPublish(const base::Context& ctx, localPublishRun& run) {
  globalOpts& opts = *run.opts;
  base::Result<api::Sharing> serving = waitForSharingWithDiagnostics(
      ctx, opts, *run.client, &run.share, run.stateDir, run.share.ServingEpoch, opts.sharingWaitLimit);
  if (!serving) return serving.error();
  // The link is minted only once the share is serving, so a wait that fails leaves no link behind.
  if (base::Error err = run.ruleLink(ctx)) return err;
  return printLocalPublishServing(opts, run.resolved, run.share, run.record, *serving);
}

}  // namespace

// Runs the daemon as a task of this process, waits for it to be ready or to end early, finishes
// the publish and then blocks until the daemon ends. Each return goes through compensate, and the
// daemon is told to stop before that whenever it was started.
base::Error runForegroundLocalPublish(const base::Context& ctx, localPublishRun& run) {
  globalOpts& opts = *run.opts;
  // However this run ends, the share is switched off on the way out.
  opts.interruptNote = "sharing was switched off";
  base::Result<std::string> jobVersion =
      local::daemon::JobVersion(opts.version, opts.resolvedShareGroupMode, opts.resolvedClientProduct);
  if (!jobVersion) return run.compensate(jobVersion.error());
  base::Result<std::string> socketPath = local::daemon::resolveSocketPath(run.stateDir, opts.lookupEnv, false);
  if (!socketPath) return run.compensate(socketPath.error());

  // A context of its own lets this function stop the daemon after a failed step while ctx is still
  // live; an interrupt on ctx reaches the daemon as well.
  auto [daemonCtx, cancelDaemon] = base::WithCancel(ctx);
  // Room for one value lets each task leave its result and finish even if nobody receives it, such
  // as the readiness poll when the daemon ends first.
  base::Chan<base::Error> daemonDone(1);
  base::Chan<base::Error> readyDone(1);
  base::Go("foreground-daemon",
           [&opts, dctx = daemonCtx, stateDir = run.stateDir, version = *jobVersion, daemonDone] {
             (void)daemonDone.Send(opts.runForegroundDaemon(dctx, opts, stateDir, version));
           });
  auto [readyCtx, cancelReady] = base::WithTimeout(ctx, kForegroundReadyLimit);
  base::Go("foreground-ready", [rctx = readyCtx, stateDir = run.stateDir, socket = *socketPath, readyDone] {
    // The daemon comes up on its own schedule, so its readiness is polled in real time.
    local::daemon::IPCClient c;
    c.StateDir = stateDir;
    c.SocketPath = socket;
    c.clock = &base::RealClock();
    (void)readyDone.Send(c.WaitReady(rctx));
  });

  base::Error result;
  // The daemon sends exactly one result. This records that it has been received; waiting for it
  // again further down would only run into the stop limit.
  bool daemonEnded = false;
  std::optional<base::Error> ready;
  std::optional<base::Error> ended;
  (void)base::Select(base::OnRecv(readyDone, &ready), base::OnRecv(daemonDone, &ended));
  // Ends a poll that is still going because the daemon finished first.
  cancelReady();
  if (ended) {
    daemonEnded = true;
    // Ending without an error is still a failure here, because nothing has been served yet.
    result = *ended ? *ended : base::NewError("foreground Zarn daemon exited before becoming ready");
  } else if (ready && *ready) {
    result = *ready;
  } else if (base::Error err = serveLocalPublish(ctx, run)) {
    result = err;
  } else {
    // Serving until the command is interrupted; the daemon's result is the run's.
    std::optional<base::Error> last = daemonDone.Recv();
    daemonEnded = true;
    // Kept as the daemon gave it. Cancellations are filtered out only further down, where this
    // function itself asked the daemon to stop.
    result = last ? *last : base::Error();
  }

  // Must come before the wait below: after a failed step the daemon is still running and would not
  // end by itself.
  cancelDaemon();
  if (!daemonEnded) {
    // Built on a background context, since ctx may already be cancelled by an interrupt and would
    // end the wait at once.
    auto [stopCtx, cancelStop] = base::WithClockTimeout(base::Background(), *opts.clock, kForegroundStopLimit);
    base::Result<base::Error> stopped = daemonDone.Recv(stopCtx);
    cancelStop();
    result = stopped ? base::Join({result, withoutExpectedDaemonCancellation(*stopped)})
                     : base::Join({result, base::NewError("foreground Zarn daemon did not stop within 10 seconds")});
  }
  // The share never outlives the process that serves it.
  return run.compensate(result);
}

// Hands the recorded share to a daemon and waits for it to serve. On the background path, failures
// up to Ensure switch the share off only if this run owes it, so one that was already on survives
// a failed repeat publish.
base::Error finishLocalPublish(const base::Context& ctx, localPublishRun& run, bool foreground) {
  if (foreground) return runForegroundLocalPublish(ctx, run);
  globalOpts& opts = *run.opts;
  base::Result<std::string> logDir = local::daemon::DefaultLogDir();
  if (!logDir) return run.compensateIfOwed(logDir.error());
  base::Result<std::shared_ptr<shareDaemonController>> daemon = opts.newShareDaemon(run.stateDir, *logDir);
  if (!daemon) return run.compensateIfOwed(daemon.error());
  if (base::Error err = (*daemon)->Ensure(ctx)) return run.compensateIfOwed(err);
  // From here a failure leaves the share on: the daemon keeps trying and status shows why.
  return serveLocalPublish(ctx, run);
}

// ---- the whole publish ----------------------------------------------------------------------------------

base::Error checkLocalPublishCanFinish(const base::Context& ctx, globalOpts& opts, const std::string& stateDir,
                                       bool foreground) {
  // Runs before the registry is opened and before the service is asked for anything, so a refusal
  // here leaves nothing to undo.
  if (foreground) {
    // A foreground run serves through a daemon of its own and switches the share off when it
    // ends: beside a daemon that already holds this state directory it could not start, and
    // would switch off what that daemon serves.
    base::Result<local::state::ReleaseLease> lease =
        local::state::AcquireDaemonLeaseWithin(ctx, stateDir, kForegroundLeaseWait, opts.timeSource());
    if (!lease) {
      // A deadline error while ctx itself is still live means the short lease wait ran out, so
      // another daemon holds the directory. If ctx has ended, its error is passed on as it is.
      if (base::Is(lease.error(), base::ErrDeadlineExceeded) && !ctx.Err()) {
        return base::Errorf(
            "%w: it holds %s, so a foreground run could not serve; publish without --foreground to hand the share "
            "to it, or stop it first",
            local::daemon::ErrDaemonAlreadyRunning, stateDir);
      }
      return lease.error();
    }
    // The lease is only tried and given back at once, because the run's own daemon needs it later.
    // An error from the release fails the check.
    return (*lease)();
  }
  // The background daemon's supervisor must be able to run it before anything is created at the
  // service: otherwise the resource would be left behind, never served.
  base::Result<std::string> logDir = local::daemon::DefaultLogDir();
  if (!logDir) return logDir.error();
  base::Result<std::shared_ptr<shareDaemonController>> daemon = opts.newShareDaemon(stateDir, *logDir);
  if (!daemon) return daemon.error();
  // Only asks about the supervisor; the daemon is started later, by Ensure in finishLocalPublish.
  return (*daemon)->CheckSupervisor(ctx);
}

namespace {

// Steps from the resource's preparation on; the caller shows the setup-failure notice.
base::Error publishPrepared(const base::Context& ctx, localPublishRun& run, std::shared_ptr<localEnrollment> enrollment,
                            const publishTarget& target, bool foreground) {
  globalOpts& opts = *run.opts;
  base::Result<preparedLocalResource> prepared = prepareLocalPublishResource(ctx, opts, enrollment, run.stateDir);
  if (!prepared) return prepared.error();
  // Stored before activation, because compensation reads the resource from run.resolved.
  run.resolved = std::move(prepared->resolved);
  localActivation activated =
      activateLocalPublish(ctx, *run.client, *run.registry, run.resolved.Resource, prepared->knockResourceID, target);
  // Copied before the error is looked at: compensateIfOwed in the next line depends on it, and a
  // failed activation can owe a switch-off.
  run.owed = activated.owed;
  if (activated.err) return run.compensateIfOwed(activated.err);
  if (base::Error err = validateLocalSharing(&activated.share, &activated.sharing)) return run.compensateIfOwed(err);
  // The epoch has to be in the registry before finishLocalPublish brings in the daemon, which must
  // find the share recorded there.
  if (base::Error err = run.registry->Put(ctx, activated.share)) return run.compensateIfOwed(err);
  run.share = std::move(activated.share);
  run.record.CRID = run.share.CRID;
  run.record.ResourceID = run.share.ResourceID;
  run.record.FoundExisting = run.resolved.FoundExisting;
  run.record.Private = run.resolved.Private;
  run.record.ConsumerAccess = run.resolved.ConsumerAccess;
  // Worked out before the daemon is involved, while a failure can still switch the share off;
  // ruleLink uses the stored limits after serving has begun. The record's fields above must be
  // filled in first, as they are passed in here.
  base::Result<optionalLimits> limits = ruleLinkLimits(opts, ctx, run.rule ? &*run.rule : nullptr, run.record);
  if (!limits) return run.compensateIfOwed(limits.error());
  run.limits = std::move(*limits);
  return finishLocalPublish(ctx, run, foreground);
}

}  // namespace

// Goes through everything that can refuse the publish before creating a resource: target, state
// directory, supervision, daemon, registry, owner, payment and session. From publishPrepared on, a
// failure may leave a resource at the service, and the notice at the end is for that case.
base::Error runLocalPublish(const base::Context& ctx, globalOpts& opts, const publishTarget& target,
                            std::string_view id, bool foreground, const api::PublishOptions& options) {
  base::Result<std::string> requested = validateLocalPublishRequest(ctx, opts, target, id);
  if (!requested) return requested.error();
  opts.beginTermsNotice();
  base::Result<std::string> stateDir = opts.resolveShareStateDir("");
  if (!stateDir) return stateDir.error();
  if (base::Error err = opts.neighbours.RequireRuntimeSupervision(*stateDir, opts.resolvedSupervision)) return err;
  if (base::Error err = checkLocalPublishCanFinish(ctx, opts, *stateDir, foreground)) return err;
  base::Result<std::shared_ptr<localShareRegistry>> registry = opts.openShareRegistry(*stateDir);
  if (!registry) return registry.error();
  // Without a requested ID the target is checked under the prefix alone, which is enough to refuse
  // a bad target before the service is contacted.
  const std::string checkedID = requested->empty() ? std::string(kDerivedConnectorIDPrefix) : *requested;
  if (base::Error err = (*registry)->ValidateTarget(ctx, checkedID, target.localTarget())) return err;
  base::Result<localOwner> owner = localPublishOwner(ctx, opts, **registry, *stateDir);
  if (!owner) return owner.error();
  // A copy, because completing the rule's payment works on the access policy and the caller's
  // options are const.
  api::PublishOptions access = options;
  if (base::Error err = completeRulePayment(ctx, *owner->client, access.ConsumerAccess)) return err;
  // The session itself is not used here; resolving it now makes a failure show up before anything
  // is published.
  if (base::Result<connector::share::NativeSessionOperationAuthority> session =
          opts.resolveSessionConfig(owner->ownerID);
      !session) {
    return session.error();
  }

  // Shared, because the runtime's provider callbacks hold it too. It keeps a plain pointer to
  // opts, which must outlive it.
  auto enrollment = std::make_shared<localEnrollment>();
  enrollment->access = access;
  enrollment->opts = &opts;
  enrollment->target = target;
  enrollment->requestedID = *requested;
  localPublishRun run;
  run.opts = &opts;
  run.client = owner->client;
  run.registry = *registry;
  run.rule = access.Rule;
  run.stateDir = *stateDir;
  base::Error err = publishPrepared(ctx, run, enrollment, target, foreground);
  // A resource that exists at the service but is not serving yet is worth a look before the
  // user publishes again.
  if (err && !run.ruleLinkBegun && enrollment->published) {
    // published is null if the failure came before the service accepted the publish, so the notice
    // appears only for a resource that exists. An error from printing it is added to the first
    // one.
    err = base::Join({err, opts.printer().PublishSetupFailure(*enrollment->published)});
  }
  return err;
}

// Publishes and keeps the interrupt note in step with what is known. While the request is under
// way the note says the resource may exist; on success it names the CRID; after a failed request
// the first wording stays, since the outcome may be unclear.
base::Result<api::Published> publishNoted(globalOpts& opts, const base::Context& ctx, ServiceClient& client,
                                          std::string_view target, const api::PublishOptions& options) {
  // An interrupt that came before this call stops the request before it is sent.
  if (!ctx.Err()) {
    opts.interruptNote = "the publish request was sent, so the resource may exist; `zarn list` shows it if it does";
  }
  base::Result<api::Published> published = client.Publish(ctx, target, options);
  if (published) {
    opts.interruptNote = base::Sprintf("the resource %s exists; `zarn status %s` shows its state", published->CRID,
                                       published->CRID);
  }
  return published;
}

}  // namespace cli::cmd
