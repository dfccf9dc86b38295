// The sync of saved access rules with the account's library: which account the rules go to, how
// it is reached, and what the user is told when it cannot be. A sync that cannot reach the account
// leaves the rules on this device and is not a failure.
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/crypto.h"

namespace cli::cmd {
namespace {

// Covers the whole sync in reconcileRulesAfterLink, opening the account client included, not each
// request.
constexpr base::Duration kReconcileTimeout = base::kSecond * 5;
constexpr base::Duration kFallbackReadTimeout = base::kSecond;

// The snapshot stays empty, so its SchemaVersion is 0 and ruleSyncNotice leaves the error to its
// caller.
ruleSyncOutcome failed(base::Error err) { return ruleSyncOutcome{{}, std::move(err)}; }

// Snapshot and error travel together: an attempt that failed can still carry the rules held on
// this device, and the notice is chosen from both.
ruleSyncOutcome fromSync(local::state::AccessRulesSyncResult r) {
  ruleSyncOutcome out;
  if (r.Snapshot) out.snapshot = std::move(*r.Snapshot);
  out.err = std::move(r.Err);
  return out;
}

// The sync with a library that could not be opened: recorded as a failed attempt.
ruleSyncOutcome deferred(const local::state::AccessRuleStore& store, const base::Context& ctx, base::Error openErr) {
  // The store still runs its normal Sync, against a remote built from the open error, so the
  // attempt goes through the same path as a real one.
  unreachableRules remote(openErr);
  local::state::AccessRulesSyncResult r = store.Sync(ctx, remote);
  // Sync may already return the open error in its chain. Joining only when it is absent keeps the
  // cause visible to base::Is without listing it twice.
  if (!base::Is(r.Err, openErr)) r.Err = base::Join({openErr, r.Err});
  return fromSync(std::move(r));
}

ruleSyncOutcome syncWith(const local::state::AccessRuleStore& store, const base::Context& ctx, ServiceClient& client) {
  std::shared_ptr<accessrules::Remote> remote = client.AccessRules();
  return fromSync(store.Sync(ctx, *remote));
}

// The device's own account link: nothing to sync for a device that never enrolled.
ruleSyncOutcome syncAsDevice(globalOpts& opts, const base::Context& ctx, const local::state::AccessRuleStore& store) {
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) return failed(dir.error());
  // Without an envelope the saved rules are returned with no error, and neither the connector
  // state nor a client is opened.
  if (!local::state::EnvelopePresent(*dir)) {
    base::Result<accessrules::Snapshot> current = store.Current(ctx);
    if (!current) return failed(current.error());
    return ruleSyncOutcome{std::move(*current), {}};
  }
  // Supervision is checked before the connector state is opened, so a refusal here leaves nothing
  // to close.
  if (base::Error err = opts.neighbours.RequireRuntimeSupervision(*dir, opts.resolvedSupervision)) return failed(err);
  base::Result<std::shared_ptr<connectorStateStore>> state = opts.neighbours.Open(ctx, *dir);
  if (!state) return failed(state.error());
  base::Result<std::shared_ptr<AgentStateStore>> agent = (*state)->Handoff();
  // From here on the state is open, so this early return has to close it too and report both
  // errors.
  if (!agent) return failed(base::Join({agent.error(), (*state)->Close()}));
  ruleSyncOutcome out;
  base::Result<std::shared_ptr<ServiceClient>> client =
      opts.openRegisteredDeviceClient(ctx, opts.resolvedEndpoint, std::move(*agent));
  out = client ? syncWith(store, ctx, **client) : deferred(store, ctx, client.error());
  // The state is closed only after the sync has finished with the client built on its agent store.
  // A close error is added to the sync's result, and the snapshot is kept.
  if (base::Error err = (*state)->Close()) out.err = base::Join({out.err, err});
  return out;
}

}  // namespace

ruleSyncOutcome syncRules(globalOpts& opts, const base::Context& ctx, std::shared_ptr<ServiceClient> linked) {
  base::Result<local::state::AccessRuleStore> store = ruleStore(opts);
  if (!store) return failed(store.error());
  // Order of choice: the client passed in, then the one already registered in the options, then a
  // configured account key, and last the device's own link.
  if (!linked) linked = opts.registeredClient;
  if (linked) return syncWith(*store, ctx, *linked);
  if (!accountKeyConfigured(opts)) return syncAsDevice(opts, ctx, *store);
  base::Result<std::string> key = opts.apiCredential();
  if (!key) return failed(key.error());
  base::Result<std::shared_ptr<api::AccountClient>> account = opts.apiClient(*key);
  // The key is wiped before the result is looked at, so it is cleared whether or not the client
  // could be built.
  base::WipeString(*key);
  if (!account) return deferred(*store, ctx, account.error());
  return syncWith(*store, ctx, **account);
}

// Returns the text and whether the outcome is handled. Handled with an empty text means there is
// nothing to say; not handled means the caller must report err itself.
std::pair<std::string, bool> ruleSyncNotice(const accessrules::Snapshot& snapshot, const base::Error& err) {
  // Tested first, because every text below speaks of rules that are on this device, and here no
  // snapshot was read to back that.
  if (err && snapshot.SchemaVersion == 0) return {"", false};
  if (base::Is(err, accessrules::ErrRulesLocalOnly)) {
    return {"Access rules stay on this device: it is not linked to an active account.", true};
  }
  if (base::Is(err, accessrules::ErrRulesChanged)) {
    return {"Your account's access rules kept changing. Run zarn rules sync again.", true};
  }
  if (!err) {
    if (snapshot.Sync == "conflict") {
      return {"Some access rules changed here and in your account. Keep one version with zarn rules resolve <rule> "
              "--use local or --use account.",
              true};
    }
    if (snapshot.Sync == "local") {
      return {"Access rules are saved on this device only. Run zarn account setup to sync them with an account.", true};
    }
    return {"", true};
  }
  // Only sign-in, rate-limit and availability failures count as rules waiting on this device. Any
  // other code stays an error.
  switch (exitcode::FromError(err)) {
    case exitcode::kCredentials:
      return {"Access rules stay on this device until you sign in again with zarn login.", true};
    case exitcode::kRateLimited:
    case exitcode::kUnavailable:
      return {"Could not reach your account. Access rules stay on this device; run zarn rules sync later.", true};
    default:
      return {"", false};
  }
}

base::Error runRulesSync(globalOpts& opts, const base::Context& ctx) {
  ruleSyncOutcome out = syncRules(opts, ctx);
  auto [notice, handled] = ruleSyncNotice(out.snapshot, out.err);
  if (!handled) return explainRuleError(out.err);
  output::Printer p = opts.printer();
  // The warning is left out of quiet and JSON runs. The snapshot is printed in either case, and a
  // handled sync error does not become the command's result.
  if (!notice.empty() && !opts.quiet && !p.json()) p.Warnf("%s", notice);
  return p.AccessRules(out.snapshot);
}

// Returns nothing: a failed sync after linking ends as a warning at most, so the caller's own
// command goes on.
void reconcileRulesAfterLink(globalOpts& opts, const base::Context& ctx, std::shared_ptr<ServiceClient> linked) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kReconcileTimeout);
  ruleSyncOutcome out = syncRules(opts, bounded, std::move(linked));
  auto [message, handled] = ruleSyncNotice(out.snapshot, out.err);
  if (!handled) {
    message = ruleErrorMessage(out.err);
    if (message.empty()) message = "Could not sync access rules with your account. Your saved rules are preserved.";
  }
  int code = exitcode::FromError(out.err);
  if (out.snapshot.SchemaVersion == 0) {
    // The sync may have used up its five seconds, and a context derived from bounded would then be
    // expired already. WithoutCancel drops that deadline and the read gets one second of its own.
    auto [fallback, cancelFallback] = base::WithTimeout(base::WithoutCancel(bounded), kFallbackReadTimeout);
    if (base::Result<local::state::AccessRuleStore> store = ruleStore(opts)) {
      if (base::Result<accessrules::Snapshot> current = store->Current(fallback)) out.snapshot = std::move(*current);
    }
    cancelFallback();
  }
  // Replaces the notice that asks for zarn login, which would be misleading straight after signing
  // in.
  if (code == exitcode::kCredentials) {
    message = "Signed in, but this account could not sync access rules yet. They stay on this device; run zarn rules "
              "sync later.";
  }
  // With no rules and no conflicts on a device-only snapshot there is nothing waiting to sync, so
  // even the sign-in message above is dropped.
  if (out.snapshot.SchemaVersion != 0 && out.snapshot.Sync == "local" && out.snapshot.Items.empty() &&
      out.snapshot.Conflicts.empty()) {
    message.clear();
  }
  if (!message.empty() && !opts.quiet) opts.printer().Warnf("%s", message);
  cancel();
}

}  // namespace cli::cmd
