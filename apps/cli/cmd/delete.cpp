// zarn delete: the resource goes from the service first, then what this machine keeps for it
// (the Connector binding, the local share, the running daemon's copy, the saved link limits).
#include <sys/stat.h>

#include <cerrno>

#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/config/config.h"
#include "apps/cli/connector/daemon/launchagent.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/cridux/cridux.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/crid/crid.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

constexpr std::string_view kDeleteLong =
    "Delete a published resource by its CRID.\n\nDeletion cannot be undone: the CRID can no longer be shared, and "
    "republishing\nthe same target later mints a different CRID. Interactive runs confirm first;\nscripts and "
    "pipelines must pass --yes.";
// confirmOnTerminal takes up to 65536 characters before the newline and fails on the next one, so
// input that never sends a newline cannot grow the buffer without end.
constexpr size_t kMaxConfirmationLine = 64 * 1024;
// Longest wait in seconds that confirmPendingDelete agrees to. A RetryAfter of 1 to 35 is waited
// out; 0 or 36 returns the delete error at once with no second attempt.
constexpr uint64_t kMaxRevocationWait = 35;

// The local share recorded for crid, if any: none without a registry file or when the registry
// does not know it.
base::Result<std::optional<local::state::LocalShare>> findDeletedLocalShare(const base::Context& ctx,
                                                                                 globalOpts& opts,
                                                                                 const std::string& dir,
                                                                                 const std::string& crid) {
  base::Result<globalOpts::LocalSharesRead> read = opts.readLocalShares(ctx, dir);
  if (!read) return std::unexpected(read.error());
  // With no registry present the answer is "no share", and returning here keeps openShareRegistry
  // from being called for a machine that has none.
  if (!read->present) return std::optional<local::state::LocalShare>();
  base::Result<std::shared_ptr<localShareRegistry>> registry = opts.openShareRegistry(dir);
  if (!registry) return std::unexpected(registry.error());
  base::Result<local::state::LocalShare> share = (*registry)->Get(ctx, crid);
  if (!share) {
    // Only "does not exist" becomes an empty result. Other failures stay errors, so an unreadable
    // registry is not mistaken for a CRID that was never shared here.
    if (base::Is(share.error(), base::ErrNotExist)) return std::optional<local::state::LocalShare>();
    return std::unexpected(share.error());
  }
  return std::optional<local::state::LocalShare>(std::move(*share));
}

}  // namespace

// Yields true only for "y" or "yes", ignoring ASCII case and surrounding space. Other answers, an
// empty line included, yield false, while errors are kept for a missing terminal, a failed prompt
// and unreadable or overlong input.
base::Result<bool> confirmOnTerminal(globalOpts& opts, std::string_view action, std::string_view prompt) {
  // Tested before the prompt is written, so a script gets a usage error instead of having its
  // piped bytes taken as an answer.
  if (!opts.streams.InIsTTY || opts.streams.In == nullptr) {
    return std::unexpected(
        exitcode::UsageError(base::NewError("confirmation required: re-run with --yes (interactive confirmation needs a terminal)")));
  }
  if (opts.streams.Err != nullptr) {
    if (base::Error err = opts.streams.Err->Write(prompt)) return std::unexpected(err);
  }
  std::string line;
  char c = 0;
  bool any = false;
  while (opts.streams.In->get(c)) {
    any = true;
    if (c == '\n') break;
    // Tested before the character is stored, so a line of exactly 65536 characters followed by a
    // newline still passes.
    if (line.size() >= kMaxConfirmationLine) {
      return std::unexpected(base::Errorf("read %s confirmation: %w", action, base::NewError("line too long")));
    }
    line.push_back(c);
  }
  // get() also stops at the end of input, and only bad() marks a real read failure. Characters
  // typed before the end still count: "yes" without a newline is a confirmation.
  if (opts.streams.In->bad()) {
    return std::unexpected(base::Errorf("read %s confirmation: %w", action, base::NewError("read failed")));
  }
  // Input that ends before the first character is a refusal, not an error.
  if (!any) return false;
  const std::string answer = base::ToLowerASCII(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

base::Result<bool> confirmDelete(globalOpts& opts, std::string_view crid) {
  return confirmOnTerminal(opts, "delete", base::Sprintf("Delete %s? This cannot be undone. [y/N] ", crid));
}

const api::Error* pendingRevocationError(const base::Error& err) {
  const auto* svc = base::As<api::Error>(err);
  // Both the status and the code must match; a 503 with another code says nothing about the
  // revocation being saved.
  if (svc == nullptr || svc->StatusCode != 503 || svc->Code != "revocation_pending") return nullptr;
  return svc;
}

// Makes at most one more Delete, after one wait; it does not loop. Failures after the first range
// check join the new error to deleteErr, so the original cause stays testable by the caller.
base::Result<api::DeleteResult> confirmPendingDelete(const base::Context& ctx, globalOpts& opts, ServiceClient& client,
                                                     const std::string& crid, const base::Error& deleteErr) {
  const api::Error* pending = pendingRevocationError(deleteErr);
  if (pending == nullptr || pending->RetryAfter < 1 || pending->RetryAfter > kMaxRevocationWait) {
    return std::unexpected(deleteErr);
  }
  if (ctx.Err()) return std::unexpected(base::Join({deleteErr, ctx.Err()}));
  if (!opts.quiet && opts.resolvedFormat != output::kFormatJSON) {
    opts.printer().Notef("Revocation is saved. Waiting %d seconds before checking that access is closed.",
                         pending->RetryAfter);
  }
  const base::Duration wait = base::kSecond * static_cast<int64_t>(pending->RetryAfter);
  if (base::Error err = opts.timeSource().Sleep(ctx, wait)) return std::unexpected(base::Join({deleteErr, err}));
  // Checked again after the sleep so that a command canceled meanwhile sends no second request.
  if (ctx.Err()) return std::unexpected(base::Join({deleteErr, ctx.Err()}));
  base::Result<api::DeleteResult> again = client.Delete(ctx, crid);
  if (!again) return std::unexpected(base::Join({deleteErr, again.error()}));
  return again;
}

base::Error retireDeletedConnectorBinding(const base::Context& ctx, globalOpts& opts, const std::string& dir,
                                          const std::string& crid, const local::state::LocalShare* share) {
  struct stat st {};
  const std::string journal = dir + "/connector_resources.json";
  // lstat does not follow a symbolic link, so even a dangling one counts as present and is left
  // for Open to judge.
  if (::lstat(journal.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      // A missing journal is normal for a CRID without a local share. With a share on record it is
      // an error, because returning success would let the caller go on to delete the share record.
      if (share != nullptr) {
        return base::NewError("retire deleted local Connector binding: durable Connector resource state is missing");
      }
      return {};
    }
    return base::Errorf("inspect Connector resource state during delete cleanup: %w",
                        base::MakeSyscallError("lstat", errno));
  }
  const base::env::Env& env = opts.lookupEnv != nullptr ? *opts.lookupEnv : base::env::Process();
  base::Result<std::unique_ptr<local::state::Store>> store = local::state::Open(dir, opts.timeSource(), env);
  if (!store) return store.error();
  // The share's own resource ID is used where a share was found; otherwise the CRID as given
  // stands in for it.
  base::Result<bool> retired = (*store)->RetireConnectorResource(ctx, share != nullptr ? share->ResourceID : crid);
  // The store is closed even when retiring failed, and both errors are reported together.
  base::Error closed = (*store)->Close();
  return base::Join({retired ? base::Error() : retired.error(), closed});
}

// Removes local traces in a fixed order: Connector binding, registry record, daemon reload, link
// limits. The binding goes before the record, so a failed retirement leaves the record for a
// repeated delete to find.
base::Error cleanupDeletedLocalShare(const base::Context& ctx, globalOpts& opts, const std::string& crid) {
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) {
    // Without a default state directory there is nothing local to remove, so this counts as
    // success.
    if (base::Is(dir.error(), local::state::ErrNoDefaultStateDir)) return {};
    return dir.error();
  }
  const bool isCRID = sdk::crid::Parse(crid).has_value();
  // A lambda, so that its early returns end only the share cleanup and the link limits below are
  // still forgotten.
  auto step = [&]() -> base::Error {
    base::Result<std::optional<local::state::LocalShare>> share = findDeletedLocalShare(ctx, opts, *dir, crid);
    if (!share) return share.error();
    const local::state::LocalShare* found = *share ? &**share : nullptr;
    if (base::Error err = retireDeletedConnectorBinding(ctx, opts, *dir, crid, found)) return err;
    if (found == nullptr) return {};
    base::Result<std::shared_ptr<localShareRegistry>> registry = opts.openShareRegistry(*dir);
    if (!registry) return registry.error();
    if (base::Error err = (*registry)->Delete(ctx, found->ResourceID)) return err;
    base::Result<std::string> logDir = local::daemon::DefaultLogDir();
    if (!logDir) return logDir.error();
    base::Result<std::shared_ptr<shareDaemonController>> daemon = opts.newShareDaemon(*dir, *logDir);
    if (!daemon) return daemon.error();
    // Must follow the registry deletion: a reload before it would come while the share is still on
    // record.
    base::Result<bool> reloaded = (*daemon)->ReloadIfRunning(ctx);
    return reloaded ? base::Error() : reloaded.error();
  };
  base::Error err = step();
  if (isCRID) err = base::Join({err, forgetLinkLimits(ctx, *dir, crid, opts.timeSource())});
  return err;
}

// Cleans up locally after a failed delete only when the service shows that the revocation stands.
// Client errors, such as a 404, touch nothing on this machine.
void cleanupAfterDeleteFailure(const base::Context& ctx, globalOpts& opts, ServiceClient& client,
                               const std::string& crid, const base::Error& deleteErr) {
  if (ctx.Err()) return;
  const auto* svc = base::As<api::Error>(deleteErr);
  if (svc == nullptr || svc->StatusCode < 500) return;
  if (pendingRevocationError(deleteErr) == nullptr) {
    // Other 5xx answers leave the outcome open, so the service is asked for the status. Anything
    // but "revoked", or a failed query, keeps the local share.
    base::Result<api::ResourceSummary> resource = client.Resource(ctx, crid);
    if (!resource || resource->Status != "revoked") return;
  }
  // Only a warning, since the caller still has the delete error itself to report.
  if (base::Error err = cleanupDeletedLocalShare(ctx, opts, crid)) {
    opts.warnf(base::Sprintf("Revocation is committed, but local sharing cleanup did not finish: %v", err));
  }
}

namespace {

base::Error runDelete(globalOpts& opts, Command& cmd, const std::string& crid, bool yes) {
  const base::Context ctx = cmd.Context();
  base::Result<cridux::Assessment> assessment = cridux::Assess(crid);
  if (!assessment) return assessment.error();
  if (base::Error err = opts.requireRuntimeSupervisionIfNamespace()) return err;
  const output::Printer p = opts.printer();
  if (base::Error err = applyCRIDGuards(p, *assessment, config::IsProductionEndpoint(opts.resolvedEndpoint), yes)) {
    return err;
  }
  // Asked before a client is created, so a refusal ends the command with success and no delete
  // request.
  if (!yes) {
    base::Result<bool> confirmed = confirmDelete(opts, crid);
    if (!confirmed) return confirmed.error();
    if (!*confirmed) {
      p.Notef("Canceled — nothing was deleted.");
      return {};
    }
  }
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  base::Result<api::DeleteResult> deleted = (*client)->Delete(ctx, crid);
  if (!deleted) {
    // Runs before the wait, so the local share is already handled if the retry fails or is
    // interrupted. After a successful retry the cleanup below runs once more.
    cleanupAfterDeleteFailure(ctx, opts, **client, crid, deleted.error());
    deleted = confirmPendingDelete(ctx, opts, **client, crid, deleted.error());
    if (!deleted) return deleted.error();
  }
  if (deleted->AlreadyGone) p.Notef("It was already deleted; nothing left to do.");
  // Also done for a resource that was already gone, which lets a repeated delete finish an earlier
  // cleanup. The error is held until the result is printed and then becomes a warning, so the
  // command still succeeds.
  base::Error cleanup = cleanupDeletedLocalShare(ctx, opts, crid);
  if (base::Error err = p.Delete(crid, deleted->AlreadyGone)) return err;
  if (cleanup) opts.warnf(base::Sprintf("The resource was deleted, but local sharing cleanup did not finish: %v", cleanup));
  return {};
}

}  // namespace

std::unique_ptr<Command> deleteCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("delete <CRID>", "Delete a published resource");
  cmd->long_help = std::string(kDeleteLong);
  cmd->example =
      "  zarn delete aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa\n"
      "  zarn delete aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --yes";
  cmd->args = exactArgs(1);
  // The flag set keeps a raw pointer to this bool; the copy captured by run keeps it alive. opts
  // is captured by reference and must outlive the command.
  auto yes = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(yes.get(), "yes", false, "proceed without confirmation, including sending a test CRID to production");
  cmd->run = [&opts, yes](Command& c, const Args& args) { return runDelete(opts, c, args[0], *yes); };
  return cmd;
}

}  // namespace cli::cmd
