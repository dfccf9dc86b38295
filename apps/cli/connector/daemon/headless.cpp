/*
 * Decides whether a daemon can start from its input files alone, and keeps its configured share in
 * line with the registry and the service. Loading settles first whether an enrolment credential is
 * needed, before a native session is opened. The opening loop knows nothing of the work it
 * repeats: it runs the caller's initializer and sorts failures by error kind, so checks run inside
 * it must wrap a permanent kind to stop the retries. Reauthorization resolves the resource first
 * and reconciles second, and the caller's share is replaced only once reconciliation has
 * succeeded.
 */
#include "apps/cli/connector/daemon/headless.h"

#include <utility>
#include <vector>

#include "apps/cli/api/redact.h"
#include "apps/cli/connector/agent/agent.h"
#include "apps/cli/connector/agent/resolve.h"
#include "apps/cli/connector/daemon/operations.h"
#include "apps/cli/connector/state/state.h"
#include "base/backoff.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::local::daemon {
namespace {

// Compares identity only. DesiredState and ServingEpoch are left out, so a stored share that was
// turned off or moved to a later epoch still counts as the configured one.
bool sameResource(const state::LocalShare& a, const state::LocalShare& b) {
  return a.ResourceID == b.ResourceID && a.CRID == b.CRID && a.ConnectorID == b.ConnectorID &&
         a.ConnectorRoutingID == b.ConnectorRoutingID && a.KnockResourceID == b.KnockResourceID;
}

}  // namespace

base::Result<std::shared_ptr<api::Client>> registeredClientOver(
    const base::Context& ctx, connector::share::NativeRuntime& runtime, const api::Config& config) {
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> store = runtime.Handoff();
  // The handoff error is passed on unwrapped, which keeps its kind visible to
  // isPermanentHeadlessNativeOpenError.
  if (!store) return std::unexpected(store.error());
  return api::NewRegistered(ctx, config, *store);
}

base::Error validateLocalSharing(const state::LocalShare* share, const api::Sharing* answer) {
  if (share == nullptr || answer == nullptr)
    return base::NewError("Zarn sharing response is incomplete");
  if (answer->ResourceID != share->ResourceID || answer->CRID != share->CRID) {
    return base::Errorf("%w %s", ErrLocalSharingIdentity, share->CRID);
  }
  return {};
}

base::Result<headlessBootstrap> loadHeadlessBootstrap(const base::Context& ctx,
                                                      const std::string& stateDir,
                                                      const std::string& configPath,
                                                      const std::string& credentialPath,
                                                      base::Clock& clock) {
  if (configPath.empty()) {
    // A credential path without a configuration is an error rather than ignored; with neither path
    // the result is empty, and its unset config tells the caller that this is not a headless
    // start.
    if (!credentialPath.empty()) {
      return std::unexpected(base::NewError("--enrollment-token-file requires --headless-config"));
    }
    return headlessBootstrap{};
  }
  // The configuration is read before the state directory is opened, so a bad file fails without
  // reaching the stored state.
  base::Result<state::HeadlessConfig> cfg = state::LoadHeadlessConfig(configPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto inspectErr = [](const base::Error& err) {
    return base::Errorf("inspect native agent state before headless bootstrap: %w", err);
  };
  base::Result<std::unique_ptr<state::Store>> st = state::Open(stateDir, clock);
  if (!st) return std::unexpected(inspectErr(st.error()));
  std::unique_ptr<state::Store> store = std::move(*st);
  auto closeStore = [&] { (void)store->Close(); };
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> agentStore = store->Handoff();
  if (!agentStore) {
    closeStore();
    return std::unexpected(inspectErr(agentStore.error()));
  }
  base::Result<sdk::zarn::AgentState> agent = (*agentStore)->LoadAgentState(ctx);
  // The agent state is already loaded into a local value here, so closing now covers each return
  // below, on success and failure alike.
  closeStore();
  headlessBootstrap out;
  out.config = std::move(*cfg);
  std::string_view missing;
  if (!agent) {
    // Only the not-found kind means a first enrolment. Any other load failure is returned, so
    // unreadable state is not mistaken for a new device and enrolled again.
    if (!base::Is(agent.error(), sdk::zarn::ErrAgentStateNotFound))
      return std::unexpected(inspectErr(agent.error()));
    missing = "--enrollment-token-file is required for first headless bootstrap";
  } else {
    // Registration needs both the timestamp and a non-blank key; one without the other counts as
    // an interrupted bootstrap that must be resumed with a credential. The test has to come before
    // the wipe below, which destroys the key it looks at.
    const bool registered =
        agent->RegisteredAt.has_value() && !base::TrimSpace(agent->DeviceAPIKey).empty();
    base::WipeString(agent->DeviceAPIKey);
    // A registered device returns before credentialPath is looked at, so a restart works even if
    // the one-time token file has since been removed.
    if (registered) return out;
    missing = "--enrollment-token-file is required to resume an incomplete headless bootstrap";
  }
  if (credentialPath.empty()) return std::unexpected(base::NewError(std::string(missing)));
  base::Result<std::string> credential = state::ReadEnrollmentCredential(credentialPath);
  if (!credential) return std::unexpected(credential.error());
  out.credential = std::move(*credential);
  return out;
}

base::Error validateHeadlessRegistryOwnership(const base::Context& ctx,
                                              const state::LocalShareRegistry* registry,
                                              const state::LocalShare* share) {
  if (registry == nullptr || share == nullptr)
    return base::NewError("headless share registry ownership is incomplete");
  base::Result<std::vector<state::LocalShare>> shares = registry->List(ctx);
  if (!shares) return base::Errorf("inspect existing headless share registry: %w", shares.error());
  if (shares->empty()) return {};
  // A single record must match on all the identity fields. Two or more are refused below even when
  // one of them is the configured share.
  if (shares->size() == 1) {
    if (sameResource((*shares)[0], *share)) return {};
    return base::NewError(
        "headless share config does not own the resource already stored in this state directory; "
        "use a dedicated "
        "state volume");
  }
  return base::Errorf(
      "headless share config owns exactly one resource but the state directory contains %d "
      "resources; use a "
      "dedicated state volume",
      shares->size());
}

base::Duration headlessNativeRetryDelay(int64_t attempt) {
  const base::Backoff schedule{.Initial = base::kMillisecond * 250, .Max = base::kSecond * 30};
  // Half of the scheduled delay is fixed and the other half is random, which spreads out daemons
  // that failed together. At the 30 s ceiling, half is 15 s, so the wait falls between 15 s and 30
  // s.
  return schedule.Delay(attempt, [](base::Duration d) {
    const int64_t half = d.Nanoseconds() / 2;
    return base::Duration::FromNanoseconds(half + daemonOps().randomUpTo(half));
  });
}

// Matching is by kind through wrapped errors, so context added with %w does not hide a permanent
// cause. Whatever none of the four tests recognises is retried.
bool isPermanentHeadlessNativeOpenError(const base::Error& err) {
  return base::Is(err, ErrHeadlessOwnerVerification) ||
         base::Is(err, ErrHeadlessResourceAuthorization) ||
         agent::IsPermanentResourceResolveError(err) ||
         connector::share::IsPermanentNativeOpenError(err);
}

base::Result<std::shared_ptr<ClosableGroupFactory>> openHeadlessSessionFactory(
    const base::Context& ctx, const headlessFactoryInitializer& init) {
  // Calling an empty std::function would throw, so it is turned into an ordinary error first.
  if (!init)
    return std::unexpected(base::NewError("headless native session factory opener is nil"));
  // There is no attempt limit: the loop ends only through one of the returns inside it.
  for (int64_t attempt = 1;; ++attempt) {
    base::Result<std::shared_ptr<ClosableGroupFactory>> f = init(ctx);
    if (f) {
      // A null factory reported as success ends the loop with an error instead of a retry, so a
      // caller that gets a value can use the pointer.
      if (*f == nullptr)
        return std::unexpected(
            base::NewError("headless native session factory opener returned nil"));
      return f;
    }
    // The context is checked before the error is classified, because a cancelled context often
    // causes the failure itself. Joining keeps both the failure and the cancellation matchable.
    if (ctx.Err()) return std::unexpected(base::Join({f.error(), ctx.Err()}));
    if (isPermanentHeadlessNativeOpenError(f.error())) return std::unexpected(f.error());
    const base::Duration delay = headlessNativeRetryDelay(attempt);
    base::log::Warn(
        "headless share daemon bootstrap failed; retrying",
        {{"attempt", attempt}, {"retry_in", delay}, {"error", api::Redact(f.error().Message())}});
    if (base::Error err = daemonOps().sleepContext(ctx, delay))
      return std::unexpected(base::Join({f.error(), err}));
  }
}

base::Error verifyNativeSessionOwner(const base::Context& ctx,
                                     connector::share::NativeRuntime& runtime,
                                     const api::Config& config, std::string_view owner,
                                     const identityReader& read) {
  // Only the configured owner is trimmed for the comparison: " acct-1 " matches an authenticated
  // "acct-1". The authenticated ID is trimmed just to test for blankness and is then compared as
  // received.
  const std::string_view trimmed = base::TrimSpace(owner);
  if (trimmed.empty())
    return base::Errorf("%w: session-operation owner authority is empty",
                        ErrHeadlessOwnerVerification);
  if (!read)
    return base::Errorf("%w: identity reader is unavailable", ErrHeadlessOwnerVerification);
  base::Result<std::optional<api::Identity>> id = read(ctx, runtime, config);
  // A failed read is wrapped without ErrHeadlessOwnerVerification, so a passing service error can
  // be retried, while an empty identity or a mismatch below is permanent.
  if (!id) return base::Errorf("verify registered Connector owner: %w", id.error());
  if (!*id || base::TrimSpace((*id)->OwnerID).empty()) {
    return base::Errorf("%w: Zarn account identity response is empty",
                        ErrHeadlessOwnerVerification);
  }
  if ((*id)->OwnerID != trimmed) {
    return base::Errorf("%w: configured owner %q does not match authenticated owner %q",
                        ErrHeadlessOwnerVerification, trimmed, (*id)->OwnerID);
  }
  return {};
}

base::Result<std::optional<api::Identity>> readNativeRegisteredIdentity(
    const base::Context& ctx, connector::share::NativeRuntime& runtime, const api::Config& config) {
  base::Result<std::shared_ptr<api::Client>> client = registeredClientOver(ctx, runtime, config);
  if (!client) return std::unexpected(client.error());
  base::Result<api::Identity> me = (*client)->Me(ctx);
  if (!me) return std::unexpected(me.error());
  // Success here always carries a value; the empty optional that verifyNativeSessionOwner checks
  // for can only come from another reader.
  return std::optional<api::Identity>(std::move(*me));
}

base::Error reauthorizeHeadlessResource(const base::Context& ctx,
                                        connector::share::NativeRuntime* runtime,
                                        const api::Config& config, const std::string& stateDir,
                                        state::LocalShare* share) {
  if (runtime == nullptr || runtime->Binding == nullptr || share == nullptr) {
    return base::Errorf("%w: runtime binding and configured resource are required",
                        ErrHeadlessResourceAuthorization);
  }
  base::Result<std::unique_ptr<state::Store>> st =
      state::Open(stateDir, config.Clock != nullptr ? *config.Clock : base::RealClock());
  if (!st) return base::Errorf("open headless Connector resource state: %w", st.error());
  std::unique_ptr<state::Store> store = std::move(*st);
  // The work sits in a lambda so that its early returns all lead to the single Close at the end.
  base::Error result = [&]() -> base::Error {
    // The binding is a local value built from the share. Anything the resolver changes in it is
    // not copied back; share changes only through the reconciliation below.
    state::ConnectorResourceBinding binding{share->ConnectorID, share->ResourceID, share->CRID,
                                            share->ConnectorRoutingID, share->KnockResourceID};
    base::Result<agent::ResolvedResource> resolved =
        daemonOps().configuredResourceResolver(ctx, runtime->Binding.get(), store.get(), &binding);
    if (!resolved)
      return base::Errorf("reauthorize headless Connector resource: %w", resolved.error());
    if (base::Error err =
            reconcileReauthorizedHeadlessShare(ctx, *runtime, config, stateDir, *share)) {
      return base::Errorf("reconcile reauthorized headless share: %w", err);
    }
    base::log::Info("headless Connector resource reauthorized",
                    {{"connector_id", share->ConnectorID},
                     {"found_existing", resolved->FoundExisting.value_or(false)}});
    return {};
  }();
  // A failed Close is reported even when the work succeeded, so an error from here does not prove
  // that share was left unchanged.
  return base::Join({result, store->Close()});
}

base::Error reconcileReauthorizedHeadlessShare(const base::Context& ctx,
                                               connector::share::NativeRuntime& runtime,
                                               const api::Config& config,
                                               const std::string& stateDir,
                                               state::LocalShare& share) {
  base::Result<state::LocalShareRegistry> registry =
      state::OpenLocalShareRegistry(stateDir, config.Clock != nullptr ? *config.Clock : base::RealClock());
  if (!registry) return registry.error();
  base::Result<std::vector<state::LocalShare>> all = registry->List(ctx);
  if (!all) return all.error();
  // This points into the list held by all, which must stay alive and unmodified until the function
  // ends. If several records had the same resource ID, the last would win.
  const state::LocalShare* stored = nullptr;
  for (const state::LocalShare& s : *all) {
    if (s.ResourceID == share.ResourceID) stored = &s;
  }
  if (stored == nullptr) return {};
  // A record with another target, or from an older epoch than the share in memory, is not taken
  // over; the caller's share stays as it is.
  if (!(stored->Target() == share.Target()) || stored->ServingEpoch < share.ServingEpoch) return {};
  // With equal desired states the whole stored record is adopted without asking the service. For
  // example, "on" at epoch 3 in memory and "on" at epoch 5 in the registry gives epoch 5.
  if (stored->DesiredState == share.DesiredState) {
    share = *stored;
    return {};
  }
  // Only a stored "off" against a configured "on" needs the service to decide. The reverse, stored
  // "on" and "off" in memory, leaves the share untouched.
  if (!(stored->DesiredState == "off" && share.DesiredState == "on")) return {};
  base::Result<api::Sharing> answer =
      daemonOps().authoritativeSharingReader(ctx, runtime, config, stored->CRID);
  if (!answer) return base::Errorf("read authoritative sharing state: %w", answer.error());
  // Identity is checked before the epochs are compared, since an epoch belonging to another
  // resource would say nothing about this one.
  if (base::Error err = validateLocalSharing(&*stored, &*answer)) return err;
  // An answer older than the registry is refused before any write, so the stored epoch cannot move
  // backwards.
  if (answer->ServingEpoch < stored->ServingEpoch) {
    return base::Errorf("Zarn sharing state regressed to serving epoch %d below %d",
                        answer->ServingEpoch, stored->ServingEpoch);
  }
  state::LocalShare result = *stored;
  // With "off" stored at epoch 5, an answer of "on" at 5 enables the record in place, and "off" at
  // 5 writes nothing, so the share in memory becomes "off". An answer at 7 stores its desired
  // state and epoch together, whether on or off.
  if (answer->ServingEpoch == stored->ServingEpoch) {
    if (answer->DesiredState == "on") {
      base::Result<state::LocalShare> enabled =
          registry->EnableAtCurrentEpoch(ctx, stored->ResourceID, stored->ServingEpoch);
      if (!enabled) return enabled.error();
      result = *enabled;
    }
  } else {
    base::Result<state::LocalShare> set =
        registry->SetDesired(ctx, stored->ResourceID, answer->DesiredState, answer->ServingEpoch);
    if (!set) return set.error();
    result = *set;
  }
  // Reached only after any registry write has succeeded, so a failed write leaves the caller's
  // share as it was.
  share = result;
  return {};
}

}  // namespace cli::local::daemon
