// zarn start, stop and restart: a change goes to the service first, then to the local share
// registry at exactly the serving epoch the service answered, then to the share daemon; a change
// this command made at the service is switched off again when a later step fails.
#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/daemon/launchagent.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;
using local::state::LocalShare;
using local::state::LocalTarget;

// One budget for the whole undo: the request that switches sharing off and the local record of it
// run under the same context, so a slow service leaves less time for the registry.
constexpr base::Duration kCompensationLimit = base::kSecond * 5;

constexpr std::string_view kRestartLong =
    "Restart sharing a local app onto a fresh serving epoch, so that no stale session keeps serving it.\n"
    "\n"
    "With --target the share also moves to another local origin on this machine. The CRID and the Connector\n"
    "identity stay the same, so every link already handed out keeps working and now reaches whatever serves\n"
    "the new origin.";

constexpr std::string_view kRestartExample =
    "  zarn restart aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa\n"
    "  zarn restart aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --target http://127.0.0.1:4000";

// Passes on only errors; the bool that ReloadIfRunning answers is dropped, so either value counts
// as success here.
base::Error reloadDaemon(const base::Context& ctx, globalOpts& opts, const std::string& stateDir) {
  base::Result<std::string> logDir = local::daemon::DefaultLogDir();
  if (!logDir) return logDir.error();
  base::Result<std::shared_ptr<shareDaemonController>> daemon = opts.newShareDaemon(stateDir, *logDir);
  if (!daemon) return daemon.error();
  base::Result<bool> reloaded = (*daemon)->ReloadIfRunning(ctx);
  return reloaded ? base::Error() : reloaded.error();
}

}  // namespace

base::Error requireLocalShareSupport(std::string_view platform) {
  if (platform == "darwin" || platform == "linux" || platform == "windows") return {};
  return base::Errorf("local app sharing is supported on macOS, Linux, and Windows only; unsupported platform: %s",
                      platform);
}

// classifyPublishTarget also recognises kinds that are not local. Restart moves a share between
// local origins, so everything but kLocal is refused here, before any state is opened.
base::Result<publishTarget> restartTarget(std::string_view text) {
  base::Result<publishTarget> target = classifyPublishTarget(text);
  if (!target) return target;
  if (target->kind != publishTargetKind::kLocal) {
    return std::unexpected(
        invalidPublishTarget(base::NewError("a local share requires a loopback HTTP or platform-specific private origin")));
  }
  return target;
}

// Gathers what start and restart need on this machine: registry, daemon controller and state
// directory, all for the same directory. The supervision check comes before the registry is
// opened, so a refusal there leaves the registry untouched.
base::Result<shareControl> openShareControl(globalOpts& opts) {
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) return std::unexpected(dir.error());
  if (base::Error err = opts.neighbours.RequireRuntimeSupervision(*dir, opts.resolvedSupervision)) {
    return std::unexpected(err);
  }
  base::Result<std::shared_ptr<localShareRegistry>> registry = opts.openShareRegistry(*dir);
  if (!registry) return std::unexpected(registry.error());
  base::Result<std::string> logDir = local::daemon::DefaultLogDir();
  if (!logDir) return std::unexpected(logDir.error());
  base::Result<std::shared_ptr<shareDaemonController>> daemon = opts.newShareDaemon(*dir, *logDir);
  if (!daemon) return std::unexpected(daemon.error());
  // The directory is moved out last, because the registry and the daemon controller were both
  // built from it above.
  return shareControl{std::move(*registry), std::move(*daemon), std::move(*dir)};
}

base::Result<LocalShare> controllableLocalShare(const base::Context& ctx, localShareRegistry& registry,
                                                std::string_view argument, std::string_view action) {
  base::Result<LocalShare> share = registry.Get(ctx, std::string(argument));
  if (!share) {
    // Only a record that does not exist becomes the friendly message. Other errors keep their own
    // text, so a registry that cannot be read is not mistaken for a share that was never
    // registered.
    if (base::Is(share.error(), base::ErrNotExist)) {
      return std::unexpected(base::Errorf("no local share is registered for %s", argument));
    }
    return std::unexpected(share.error());
  }
  if (base::Error err = rejectLocalConnectorIDFromShare(&*share, argument, action)) return std::unexpected(err);
  return share;
}

// Checks the origin the share will serve after the change: the new target when one is given,
// otherwise the one already on record. It runs before the service is contacted, so a bad origin
// costs no serving epoch.
base::Error preflightShareChange(const base::Context& ctx, const globalOpts& opts, localShareRegistry& registry,
                                 const LocalShare& share, const publishTarget* target) {
  const LocalTarget local = target != nullptr ? target->localTarget() : share.Target();
  if (base::Error err = registry.ValidateTarget(ctx, share.ConnectorID, local)) return err;
  return preflightShareTarget(ctx, opts, local.URL, local.IP, local.Port, local.SocketPath, local.PipeName);
}

// Decides whether a sharing state proves that a restart took place: same resource, switched on,
// and a higher epoch than before. It judges both the direct answer to a restart and the state read
// back after an unclear failure.
base::Error validateRestartAdvance(const api::Sharing* before, const api::Sharing* after) {
  if (before == nullptr) return base::NewError("prior sharing state is empty");
  if (after == nullptr) return base::NewError("resulting sharing state is empty");
  if (after->ResourceID != before->ResourceID || after->CRID != before->CRID) {
    return base::NewError("resulting resource identity does not match prior sharing state");
  }
  if (after->DesiredState != "on") return base::Errorf("resulting desired_state is %q, want %q", after->DesiredState, "on");
  // An equal epoch means the old sessions were not replaced. With a prior epoch of 7, an answer of
  // 7 is refused and 8 is accepted.
  if (after->ServingEpoch <= before->ServingEpoch) {
    return base::Errorf("resulting serving epoch %d did not advance beyond %d", after->ServingEpoch,
                        before->ServingEpoch);
  }
  return {};
}

// Restarts and, when the request fails in a way that leaves the outcome open, reads the state back
// to find out. If the epoch was 7, the request failed with a 503 and the read shows "on" at 8, the
// restart counts as done; if the read still shows 7, both errors are returned together.
base::Result<api::Sharing> restartSharingReconciled(const base::Context& ctx, api::Client& client,
                                                    const std::string& crid, const api::Sharing& before) {
  base::Result<api::Sharing> restarted = client.RestartSharing(ctx, crid);
  if (restarted) {
    if (base::Error err = validateRestartAdvance(&before, &*restarted)) {
      return std::unexpected(
          base::Errorf("%w: Zarn sharing restart response: %w", sdk::zarn::ErrInvalidAPIResponse, err));
    }
    return restarted;
  }
  const base::Error failure = restarted.error();
  // A cancelled context would fail the read as well, so the cancellation is joined to the failure
  // and no read is tried.
  if (ctx.Err()) return std::unexpected(base::Join({failure, ctx.Err()}));
  // A status below 500 is taken as a definite refusal, with 429 as the exception. A 404 is
  // returned as it is; a 429, a 503 or an error that is not an api::Error goes on to the read.
  if (const auto* svc = base::As<api::Error>(failure);
      svc != nullptr && svc->StatusCode < 500 && svc->StatusCode != 429) {
    return std::unexpected(failure);
  }
  base::Result<api::Sharing> read = client.Sharing(ctx, crid);
  if (!read) {
    return std::unexpected(base::Join({base::Errorf("Zarn sharing restart result is ambiguous: %w", failure),
                                      base::Errorf("read authoritative sharing state: %w", read.error())}));
  }
  base::Error advance = validateRestartAdvance(&before, &*read);
  if (!advance) return read;
  return std::unexpected(base::Errorf("Zarn sharing restart result is ambiguous and authoritative state did not advance: %w",
                                      base::Join({failure, advance})));
}

// Failures leave by two routes. An unsupported action is an outer error, returned before anything
// is sent; a failed request comes back inside changedSharing, together with owed, which tells the
// caller whether sharing must be switched off again.
base::Result<changedSharing> changeAuthoritativeSharing(const base::Context& ctx, api::Client& client,
                                                        const std::string& crid, const api::Sharing& before,
                                                        std::string_view action) {
  if (action == "start") {
    // Starting a share the service already had "on" changes nothing that would need undoing, so
    // owed is set only when it was "off" before.
    const bool owed = before.DesiredState == "off";
    base::Result<api::Sharing> on = client.SetSharing(ctx, crid, "on");
    // The debt is kept even though the request failed, because a request can take effect and still
    // lose its answer on the way back.
    if (!on) return changedSharing{{}, owed, on.error()};
    return changedSharing{std::move(*on), owed, {}};
  }
  if (action == "restart") {
    base::Result<api::Sharing> restarted = restartSharingReconciled(ctx, client, crid, before);
    // A restart is owed whatever the state was before: once it has been asked for, the old epoch
    // can no longer be relied on.
    if (!restarted) return changedSharing{{}, true, restarted.error()};
    return changedSharing{std::move(*restarted), true, {}};
  }
  return std::unexpected(base::Errorf("unsupported share lifecycle action %q", action));
}

// Records in the registry an "off" that the service has already answered. The answer is checked
// twice, first against the ids the caller expects and then against the stored record, so an answer
// for another resource is not written.
base::Error persistCompensatingOff(const base::Context& ctx, localShareRegistry& registry,
                                   const std::string& resourceID, const std::string& crid, const api::Sharing& answer,
                                   bool missingAllowed) {
  LocalShare identity;
  identity.ResourceID = resourceID;
  identity.CRID = crid;
  if (base::Error err = validateLocalSharing(&identity, &answer)) {
    return base::Errorf("compensating Zarn sharing response was rejected: %w", err);
  }
  if (answer.DesiredState != "off") {
    return base::Errorf("compensating Zarn sharing response was rejected: desired_state is %q, want %q",
                        answer.DesiredState, "off");
  }
  base::Result<LocalShare> local = registry.Get(ctx, resourceID);
  if (!local) {
    // missingAllowed lets a caller accept that there is no local record to update; without it, a
    // missing record is an error like any other.
    if (missingAllowed && base::Is(local.error(), base::ErrNotExist)) return {};
    return local.error();
  }
  if (base::Error err = validateLocalSharing(&*local, &answer)) {
    return base::Errorf("compensating Zarn sharing response was rejected: %w", err);
  }
  // The registry has separate calls for the two cases. With 7 on record, an "off" answered at 7
  // goes to DisableAtCurrentEpoch, and an "off" answered at 8 goes to SetDesired, which also
  // carries the new epoch.
  if (answer.ServingEpoch == local->ServingEpoch) {
    base::Result<LocalShare> off = registry.DisableAtCurrentEpoch(ctx, resourceID, answer.ServingEpoch);
    return off ? base::Error() : off.error();
  }
  base::Result<LocalShare> off = registry.SetDesired(ctx, resourceID, "off", answer.ServingEpoch);
  return off ? base::Error() : off.error();
}

// Takes back a change made at the service after a later step failed. The original cause is part of
// the result on every path, and trouble during the undo is joined to it, so neither hides the
// other.
base::Error compensateShareChange(const base::Error& cause, bool owed, api::Client& client,
                                  localShareRegistry& registry, const LocalShare* share) {
  if (!owed) return cause;
  // The CRID to switch off is taken from the local share and nowhere else, so without one the
  // function reports that it cannot undo the change.
  if (share == nullptr) {
    return base::Join({cause, base::NewError("cannot compensate Zarn sharing change without a trusted local share")});
  }
  // Relay sessions must be released even when the command is being cancelled.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCompensationLimit);
  base::Result<api::Sharing> off = client.SetSharing(ctx, share->CRID, "off");
  base::Error recorded;
  // The registry is written only after the service confirmed the switch-off, and at the epoch it
  // answered. A missing record is not tolerated here, because the caller has just worked with it.
  if (off) recorded = persistCompensatingOff(ctx, registry, share->ResourceID, share->CRID, *off, false);
  cancel();
  return base::Join({cause, off ? base::Error() : off.error(), recorded});
}

// Brings local state in line after the service has accepted a stop. Problems go into cleanupErr
// and the function still returns a value, because the stop itself has succeeded; that value is the
// share's target for display, or empty when no usable share was found.
base::Result<std::string> convergeStoppedLocalShare(const base::Context& ctx, globalOpts& opts,
                                                    const LocalShare* share, const std::string& stateDir,
                                                    const base::Error& lookupErr, const api::Sharing& answer,
                                                    base::Error* cleanupErr) {
  if (lookupErr) {
    // Even when the lookup failed, a known state directory is enough to ask the daemon to reload.
    // Without a directory there is nothing to address it by.
    if (stateDir.empty()) {
      *cleanupErr = lookupErr;
      return std::string();
    }
    *cleanupErr = base::Join({lookupErr, reloadDaemon(ctx, opts, stateDir)});
    return std::string();
  }
  if (share == nullptr) return std::string();
  if (base::Error err = validateLocalSharing(share, &answer)) {
    *cleanupErr = err;
    return std::string();
  }
  // Copied before the registry is opened, so the caller can still show the target when a later
  // step fails.
  const std::string target = share->TargetURL;
  base::Result<std::shared_ptr<localShareRegistry>> registry = opts.openShareRegistry(stateDir);
  if (!registry) {
    *cleanupErr = registry.error();
    return target;
  }
  // The same split as in persistCompensatingOff: an "off" at the epoch on record uses
  // DisableAtCurrentEpoch, while any other answer is written through SetDesired with the state and
  // epoch the service gave.
  base::Result<LocalShare> written =
      answer.ServingEpoch == share->ServingEpoch && answer.DesiredState == "off"
          ? (*registry)->DisableAtCurrentEpoch(ctx, share->ResourceID, answer.ServingEpoch)
          : (*registry)->SetDesired(ctx, share->ResourceID, answer.DesiredState, answer.ServingEpoch);
  if (!written) {
    *cleanupErr = written.error();
    return target;
  }
  *cleanupErr = reloadDaemon(ctx, opts, stateDir);
  return target;
}

// Stops at the service first and tidies up locally afterwards. A failed local lookup does not
// prevent the stop, since the request uses the argument as typed; the lookup error is handled
// later as part of the cleanup.
base::Error stopShare(const base::Context& ctx, globalOpts& opts, const std::string& argument) {
  if (base::Error err = opts.requireRuntimeSupervisionIfNamespace()) return err;
  localShareLookup lookup = lookupLocalShare(ctx, opts, argument);
  const LocalShare* share = lookup.share ? &*lookup.share : nullptr;
  if (base::Error err = rejectLocalConnectorIDFromShare(share, argument, "stop")) return err;
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  base::Result<api::Sharing> off = (*client)->SetSharing(ctx, argument, "off");
  if (!off) {
    // This extra read serves only to improve the message. If it fails, or the resource is a tunnel
    // after all, the error of the stop request is returned unchanged.
    if (isPotentialNonConnectorSharingError(off.error())) {
      base::Result<api::ResourceSummary> resource = (*client)->Resource(ctx, argument);
      if (resource && resource->Type != "tunnel") {
        return base::MakeError<exitcode::invalidInputError>(
            base::Sprintf("stop applies only to a local Zarn Connector; use `zarn delete %s --yes` to revoke this %s "
                          "resource",
                          argument, resource->Type),
            off.error());
      }
    }
    return off.error();
  }
  base::Error cleanup;
  base::Result<std::string> target =
      convergeStoppedLocalShare(ctx, opts, lookup.err ? nullptr : share, lookup.stateDir, lookup.err, *off, &cleanup);
  // An identity mismatch makes the command fail before anything is printed. Other cleanup problems
  // become a warning after the result, and the command still succeeds, because the resource is
  // already stopped.
  if (cleanup && base::Is(cleanup, ErrLocalSharingIdentity)) {
    return base::Errorf(
        "the resource is stopped remotely, but local state was not updated because its identity disagrees with the "
        "accepted stop response: %w",
        cleanup);
  }
  if (base::Error err = opts.printer().Sharing(target.value_or(""), *off)) return err;
  if (cleanup) {
    opts.warnf(base::Sprintf(
        "The resource is stopped, but local sharing cleanup did not finish. A local session can remain until the "
        "daemon next reconciles: %v",
        cleanup));
  }
  return {};
}

// Runs start and restart, and hands stop to stopShare. All local checks come before the first
// request, and the service is changed before the registry because only its answer supplies the
// epoch to record. From that change on, errors up to the daemon's start go through
// compensateShareChange.
base::Error changeShareState(const base::Context& ctx, globalOpts& opts, const std::string& argument,
                             std::string action, const publishTarget* newTarget) {
  // Branches off before the platform check, so a stop is not held back by a platform that cannot
  // share local apps.
  if (action == "stop") return stopShare(ctx, opts, argument);
  if (base::Error err = requireLocalShareSupport(opts.backgroundShareGOOS)) return err;
  base::Result<shareControl> control = openShareControl(opts);
  if (!control) return control.error();
  localShareRegistry& registry = *control->registry;
  base::Result<LocalShare> share = controllableLocalShare(ctx, registry, argument, action);
  if (!share) return share.error();
  if (base::Error err = preflightShareChange(ctx, opts, registry, *share, newTarget)) return err;
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  api::Client& svc = **client;
  base::Result<api::Sharing> before = svc.Sharing(ctx, share->CRID);
  if (!before) return before.error();
  // Makes sure the record and the service speak of the same share before anything is changed; a
  // mismatch here needs no undo.
  if (base::Error err = validateLocalSharing(&*share, &*before)) return err;
  // The service says "on" while this machine has the share "off". A plain start would not have to
  // yield a new epoch, whereas a restart must advance it, so the share does not come back on the
  // epoch of stale sessions.
  if (action == "start" && share->DesiredState == "off" && before->DesiredState == "on") action = "restart";
  base::Result<changedSharing> changed = changeAuthoritativeSharing(ctx, svc, share->CRID, *before, action);
  if (!changed) return changed.error();
  // Reached when the request itself failed. The error above it concerns an unsupported action,
  // where nothing was sent and nothing is owed.
  if (changed->err) return compensateShareChange(changed->err, changed->owed, svc, registry, &*share);
  const bool owed = changed->owed;
  const api::Sharing& after = changed->sharing;
  if (base::Error err = validateLocalSharing(&*share, &after)) {
    return compensateShareChange(err, owed, svc, registry, &*share);
  }
  base::Result<LocalShare> updated = std::unexpected(base::Error());
  if (newTarget != nullptr) {
    // Retarget is given an epoch but no desired state, so an answer other than "on" has to be
    // caught before the move is recorded.
    if (after.DesiredState != "on") {
      return compensateShareChange(
          base::Errorf("restart answered desired state %q for a target move, want on", after.DesiredState), owed, svc,
          registry, &*share);
    }
    updated = registry.Retarget(ctx, share->ResourceID, newTarget->localTarget(), after.ServingEpoch);
  } else {
    updated = registry.SetDesired(ctx, share->ResourceID, after.DesiredState, after.ServingEpoch);
  }
  // No updated record exists at this point, so the undo works from the share as first read. After
  // a successful write the daemon's failure path uses the updated one.
  if (!updated) return compensateShareChange(updated.error(), owed, svc, registry, &*share);
  if (base::Error err = control->daemon->Ensure(ctx)) {
    return compensateShareChange(err, owed, svc, registry, &*updated);
  }
  // Waits for the very epoch that was just recorded, so that a session of an earlier epoch does
  // not pass for the new one.
  base::Result<api::Sharing> serving = waitForSharingWithDiagnostics(ctx, opts, svc, &*updated, control->stateDir,
                                                                     after.ServingEpoch, opts.sharingWaitLimit);
  if (!serving) return serving.error();
  return opts.printer().Sharing(updated->TargetURL, *serving);
}

std::unique_ptr<Command> startCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("start <CRID>", "Start sharing a local app");
  cmd->args = exactArgs(1);
  cmd->run = [&opts](Command& c, const Args& args) {
    return changeShareState(c.Context(), opts, args[0], "start", nullptr);
  };
  return cmd;
}

std::unique_ptr<Command> stopCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("stop <CRID>", "Stop sharing a local app");
  cmd->args = exactArgs(1);
  cmd->run = [&opts](Command& c, const Args& args) {
    return changeShareState(c.Context(), opts, args[0], "stop", nullptr);
  };
  return cmd;
}

std::unique_ptr<Command> restartCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("restart <CRID>", "Restart sharing a local app");
  cmd->long_help = std::string(kRestartLong);
  cmd->example = std::string(kRestartExample);
  cmd->args = exactArgs(1);
  // The flag writes through a raw pointer to this string, and the run callback shares ownership so
  // that it is still there when the command runs.
  auto target = std::make_shared<std::string>();
  cmd->Flags().StringVar(target.get(), "target", "",
                         "move the share to a loopback HTTP or platform-specific private origin");
  cmd->run = [&opts, target](Command& c, const Args& args) -> base::Error {
    std::optional<publishTarget> moved;
    // Asks whether the flag was given, not whether it has text. An explicit empty --target is thus
    // sent to restartTarget to be judged, instead of silently becoming a restart in place.
    if (c.Flags().Changed("target")) {
      base::Result<publishTarget> t = restartTarget(*target);
      if (!t) return t.error();
      moved = std::move(*t);
    }
    // A null pointer means the share keeps its origin. The pointer into moved stays valid because
    // the call finishes before the callback returns.
    return changeShareState(c.Context(), opts, args[0], "restart", moved ? &*moved : nullptr);
  };
  return cmd;
}

}  // namespace cli::cmd
