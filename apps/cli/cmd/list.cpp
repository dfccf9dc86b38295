// zarn list: one page of the account's resources, with the local target of each tunnel row filled
// in from this machine's local share registry (the service does not know local addresses).
#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/state/state.h"
#include "base/format.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// The values the flags write into. A limit of 0 leaves the page size to the service.
struct listFlags {
  int64_t limit = 0;
  std::string cursor, status = "active", type;
};

constexpr std::string_view kListLong =
    "List active resources published under your account, one row per resource.\n"
    "Use --status revoked to list deleted resources.\n"
    "\n"
    "The text table always prints the full CRID. Local tunnel rows include their\n"
    "loopback target and durable desired state. Observed tunnel state is shown as\n"
    "unknown in this paged view; use zarn status <CRID> for an authoritative live\n"
    "observation. Pages continue with --cursor when there are more results.";

base::Error runList(globalOpts& opts, Command& cmd, const listFlags& f) {
  const base::Context ctx = cmd.Context();
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  base::Result<api::ResourcePage> page = (*client)->List(ctx, api::ListOptions{f.limit, f.cursor, f.status, f.type});
  if (!page) return page.error();
  // Quiet text output skips the registry read, and with it any warning. JSON still gets the local
  // targets, even with --quiet.
  const bool quietText = opts.quiet && opts.resolvedFormat != output::kFormatJSON;
  if (!quietText) {
    if (base::Error err = enrichTunnelList(ctx, opts, *page)) return err;
  }
  return opts.printer().List(*page);
}

}  // namespace

// Fills in targets as far as this machine knows them. A registry that cannot be read costs only
// the targets and a warning, since the page itself is good; only a canceled or expired context is
// returned as an error.
base::Error enrichTunnelList(const base::Context& ctx, const globalOpts& opts, api::ResourcePage& page) {
  const bool anyTunnel = std::any_of(page.Items.begin(), page.Items.end(),
                                     [](const api::ResourceSummary& r) { return r.Type == "tunnel"; });
  if (!anyTunnel) return {};
  base::Result<std::shared_ptr<LocalShares>> shares = opts.loadLocalShares(ctx);
  if (!shares) {
    // Checked first, so that a canceled command is not reported as a damaged registry.
    if (ctx.Err()) return ctx.Err();
    if (base::Is(shares.error(), local::state::ErrNoDefaultStateDir)) return {};
    opts.warnf(base::Sprintf("Local sharing state is invalid or inaccessible; local targets were omitted: %v",
                             shares.error()));
    return {};
  }
  // Only the page's tunnel rows are looked up, not every share of the registry; the last share
  // of a resource identifier gives its target.
  std::map<std::string_view, const std::string*> targets;
  // The keys point into page.Items and the values into the loaded shares, so neither list may
  // change its elements while the map is in use. The last loop writes TargetURL only, which no key
  // refers to.
  for (const api::ResourceSummary& row : page.Items) {
    if (row.Type == "tunnel") targets.emplace(row.ResourceID, nullptr);
  }
  // A successful load can still hold a null pointer; the rows then keep the target they came with.
  if (*shares) {
    for (const local::state::LocalShare& s : (*shares)->Shares) {
      if (auto it = targets.find(s.ResourceID); it != targets.end()) it->second = &s.TargetURL;
    }
  }
  for (api::ResourceSummary& row : page.Items) {
    if (row.Type != "tunnel") continue;
    // at() cannot throw here, because the first loop entered the identifier of each tunnel row.
    const std::string* target = targets.at(row.ResourceID);
    if (target != nullptr && !target->empty()) row.TargetURL = *target;
  }
  return {};
}

std::unique_ptr<Command> listCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("list", "List your active published resources");
  cmd->long_help = std::string(kListLong);
  cmd->example = "  zarn list --status revoked\n  zarn list --quiet | xargs -n1 zarn share --quiet";
  cmd->args = noArgs();
  // Shared with the run callback, because the flag set keeps plain pointers into it and the
  // command runs after this function has returned. opts is captured by reference and must outlive
  // the command.
  auto f = std::make_shared<listFlags>();
  base::cli::FlagSet& fs = cmd->Flags();
  fs.Int64Var(&f->limit, "limit", 0, "maximum resources per page, 1-100 (default: service decides)");
  fs.StringVar(&f->cursor, "cursor", "", "continue from a previous page's cursor");
  fs.StringVar(&f->status, "status", "active", "comma-separated resource statuses, e.g. revoked or active,revoked");
  fs.StringVar(&f->type, "type", "", "only resources of this kind: url or tunnel");
  cmd->run = [&opts, f](Command& c, const Args&) { return runList(opts, c, *f); };
  return cmd;
}

}  // namespace cli::cmd
