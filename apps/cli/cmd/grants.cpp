// Device grants: the public keys of the devices allowed to open a private resource, and the people
// approved after an access request. People are removed one by one before any key change, and a
// failure part-way says exactly who lost access and what completes the rest.
#include <set>

#include "apps/cli/api/access_requests.h"
#include "apps/cli/api/resources.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/config/config.h"
#include "apps/cli/cridux/cridux.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/strings.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// Counts device ids only, after repeats were refused; public keys are held to kMaxDeviceKeys by
// validateDeviceKeys. 256 ids pass and 257 are refused. The number is also written out in the
// error text of splitRemovals and in the long help, so all three change together.
constexpr size_t kMaxRemovedPeople = 256;

// The order promised here, ids checked, then people, then keys, is the order changeGrants makes
// its calls in and the one its error reports assume. A change to that sequence has to be made in
// both places.
constexpr std::string_view kGrantsLong =
    "Show the devices and the people allowed to open a private resource, or change\n"
    "those lists as the resource owner.\n\n"
    "With no flag, the command prints both lists: the public keys of the devices\n"
    "you allowed, and the people you approved after they asked for access, each\n"
    "with the name they typed, the id of their device, and when you approved them.\n"
    "It also says whether people can still ask.\n\n"
    "--add allows a device and --remove takes one off the list. Each can be\n"
    "repeated, and both can be used in one command, which is applied as one change.\n"
    "A public key that is already on the list, or already off it, is left as it\n"
    "is, so the command can be repeated safely. --clear takes every public key off\n"
    "the list. It does not remove approved people.\n\n"
    "--remove also takes the device id of an approved person, in the form\n"
    "xxxx-xxxx-xxxx-xxxx, and takes that person's access away, for at most 256\n"
    "people in one command. Every device id is checked against the list before any\n"
    "access is taken away. One that is not on the list is an error and removes\n"
    "nothing, so a mistyped id is never mistaken for access taken away. Then each\n"
    "person is removed with a change of their own, before any change to public\n"
    "keys. From the first person removed on, every failure says exactly which\n"
    "device ids were removed and which were not; a failure that does not say so\n"
    "came before any access was taken away. If the change to public keys fails, or\n"
    "is not reached, after every person was removed, the error says who lost access\n"
    "and gives the command that makes that change alone.\n\n"
    "A list holds at most 256 devices. --add and --remove each take at most 256\n"
    "public keys in one command, which is checked before anything is sent. The\n"
    "limit on the list that results is the service's: it refuses a change that\n"
    "would leave more than 256 devices, and the list stays as it was.\n\n"
    "Run \"zarn whoami -o json\" on a recipient's device to find its public key. To\n"
    "set the first list when you publish, use \"zarn publish --allow-device-key\".\n"
    "People are approved with \"zarn approve\", after \"zarn requests\" shows who asked.\n\n"
    "Both lists apply to a private resource and have no effect on a public one.\n"
    "Changing them does not change the resource's privacy. Taking a device or a\n"
    "person off a list stops new link requests from them; links that were already\n"
    "issued keep their own expiry.";

constexpr std::string_view kGrantsExample =
    "  zarn grants aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa\n"
    "  zarn grants aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --add <public-key>\n"
    "  zarn grants aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --add <public-key> --remove "
    "<other-public-key>\n"
    "  zarn grants aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --remove <device id>\n"
    "  zarn grants aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --clear";

constexpr std::string_view kPublicNote =
    "This resource is public, so device grants have no effect on it. They apply to a private resource, which is "
    "what `zarn publish` creates unless you pass --public.";

base::Error usage(std::string text) { return exitcode::UsageError(base::NewError(std::move(text))); }

struct grantsFlags {
  // allowDeviceKey is collected only so that runGrants can refuse it and name the flags that
  // replace it; its values are not used.
  std::vector<std::string> add, remove, allowDeviceKey;
  bool clear = false, yes = false;
};

// Works from the cheapest check to the costliest: flags, then the CRID and its guards, then the
// client, and only then one call that reads or changes the lists. Each arm of that call yields a
// resource summary, so one print at the end serves reading and changing alike.
base::Error runGrants(const base::Context& ctx, globalOpts& opts, const std::string& typed, const grantsFlags& f) {
  if (!f.allowDeviceKey.empty()) {
    return usage(
        "--allow-device-key no longer replaces the list: use --add <public-key> to allow a device, --remove "
        "<public-key> to take one off the list, or --clear to take every device off it");
  }
  // The split comes before validateGrantFlags because that check compares --add with the public
  // keys alone, and the device ids must be out of the way by then.
  base::Result<grantRemovals> removals = splitRemovals(f.remove);
  if (!removals) return removals.error();
  if (base::Error err = validateGrantFlags(f.clear, f.add, *removals)) return err;

  base::Result<cridux::Assessment> a = cridux::Assess(typed);
  if (!a) return a.error();
  // Decides which guard applies. A plain read needs only a CRID that passes requireCRID, while a
  // change goes through applyCRIDGuards, the one place where --yes is looked at.
  const bool change = f.clear || !f.add.empty() || !f.remove.empty();
  output::Printer p = opts.printer();
  base::Error guard = change ? applyCRIDGuards(p, *a, config::IsProductionEndpoint(opts.resolvedEndpoint), f.yes)
                             : requireCRID(*a);
  if (guard) return guard;
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  // The --clear arm sends an empty list and looks at no other flag. That loses nothing, because
  // validateGrantFlags has already refused --clear together with --add or --remove.
  base::Result<api::ResourceSummary> resource =
      f.clear  ? (*client)->SetDeviceGrants(ctx, typed, {})
      : change ? changeGrants(ctx, **client, p, typed, f.add, removals->keys, removals->deviceIDs)
               : (*client)->Resource(ctx, typed);
  if (!resource) return resource.error();
  // Private is optional. The note is printed only for an explicit false; a summary that leaves the
  // field out gets no note, since its privacy is unknown.
  if (resource->Private.has_value() && !*resource->Private) p.Notef("%s", kPublicNote);
  return p.Grants(*resource);
}

}  // namespace

// Sorts the --remove values into device ids and public keys by shape: whatever validDeviceID
// rejects is taken for a key. Ids are kept trimmed and in lower case, keys exactly as typed, and
// both lists keep the order of the command line.
base::Result<grantRemovals> splitRemovals(const std::vector<std::string>& values) {
  grantRemovals out;
  std::set<std::string> ids, keys;
  for (const std::string& v : values) {
    std::string id = base::ToLowerASCII(base::TrimSpace(v));
    // insert().second is false when the set already held the value. Ids are compared in their
    // normalised form, so the same id typed once in capitals and once in small letters counts as
    // given twice, while keys must match character for character.
    bool fresh = api::validDeviceID(id) ? ids.insert(id).second : keys.insert(v).second;
    if (!fresh) {
      return std::unexpected(
          usage("--remove was given the same value twice; give each public key and each device id once"));
    }
    if (api::validDeviceID(id)) {
      out.deviceIDs.push_back(id);
    } else {
      out.keys.push_back(v);
    }
  }
  if (out.deviceIDs.size() > kMaxRemovedPeople) {
    return std::unexpected(usage("--remove accepts at most 256 device ids"));
  }
  // A mistyped device id ends up among the keys and fails here. The error is therefore replaced by
  // one that names both accepted forms, except when there are too many keys, where the original
  // message is the useful one.
  if (base::Error err = validateDeviceKeys("--remove", out.keys)) {
    if (out.keys.size() > kMaxDeviceKeys) return std::unexpected(exitcode::UsageError(err));
    return std::unexpected(
        usage("--remove takes public keys and device ids of the form xxxx-xxxx-xxxx-xxxx, each given once"));
  }
  return out;
}

// Checks combinations of flags that no single value can reveal, before a client exists. It expects
// removals as splitRemovals returns them; an empty result means the flags can be applied.
base::Error validateGrantFlags(bool clear, const std::vector<std::string>& add, const grantRemovals& removals) {
  if (clear && (!add.empty() || !removals.keys.empty() || !removals.deviceIDs.empty())) {
    return usage("--clear cannot be combined with --add or --remove");
  }
  if (base::Error err = validateDeviceKeys("--add", add)) return exitcode::UsageError(err);
  // The comparison is on the exact text of the keys. With --add K --remove K the outcome would
  // depend on which edit came last, so the pair is refused.
  const std::set<std::string> removed(removals.keys.begin(), removals.keys.end());
  for (const std::string& key : add) {
    if (removed.contains(key)) return usage("the same public key cannot be given to both --add and --remove");
  }
  return {};
}

// Builds the command that repeats the key change alone: for CRID C, add {A} and remove {B} it
// gives "zarn grants C --add A --remove B". Device ids are left out on purpose, because the people
// behind them may already be off the list, and an id that is not on the list is an error.
std::string keyChangeCommand(std::string_view crid, const std::vector<std::string>& add,
                             const std::vector<std::string>& remove) {
  std::string out = "zarn grants " + std::string(crid);
  for (const std::string& k : add) out += " --add " + k;
  for (const std::string& k : remove) out += " --remove " + k;
  return out;
}

// Adds to a failed removal of people what only this command knows: whether a key change was also
// asked for and has not been made. An empty keyCommand means there was none.
base::Error reportRemovalFailure(const output::Printer& p, const base::Error& err, const std::string& keyCommand) {
  const auto* found = base::As<api::PasskeyRemovalError>(err);
  // Any other kind of error carries no account of who was removed, so it is passed on untouched.
  if (found == nullptr) return err;
  // The report is copied because found points at a const error held inside err.
  api::PasskeyRemovalError report = *found;
  report.KeysNotChanged = !keyCommand.empty();
  // The follow-up command is offered only when no id was unknown and nobody is left to remove. If
  // one person still has access, running the key change alone would not complete the request, so
  // only KeysNotChanged is set.
  if (report.NotFound.empty() && report.NotRemoved.empty()) report.KeyChangeCommand = keyCommand;
  base::Error out = base::MakeError<api::PasskeyRemovalError>(report);
  return base::Join({out, p.RemovalOutcome(&report)});
}

// Removes people first and edits keys second, as two separate calls, so the second can fail after
// the first took effect. The error returned then has to tell both halves apart.
base::Result<api::ResourceSummary> changeGrants(const base::Context& ctx, ServiceClient& client,
                                                const output::Printer& p, const std::string& crid,
                                                const std::vector<std::string>& add,
                                                const std::vector<std::string>& removeKeys,
                                                const std::vector<std::string>& deviceIDs) {
  const bool keyChange = !add.empty() || !removeKeys.empty();
  const std::string command = keyChange ? keyChangeCommand(crid, add, removeKeys) : "";
  base::Result<api::ResourceSummary> removed;
  if (!deviceIDs.empty()) {
    removed = client.RemoveAllowedPasskeys(ctx, crid, deviceIDs);
    // Stops before EditDeviceGrants, so a failure among the people leaves the public keys as they
    // were.
    if (!removed) return std::unexpected(reportRemovalFailure(p, removed.error(), command));
    if (!keyChange) return removed;
  }
  base::Result<api::ResourceSummary> edited = client.EditDeviceGrants(ctx, crid, add, removeKeys);
  // With no device ids nothing happened before this edit, so its result, good or bad, is the whole
  // answer.
  if (edited || deviceIDs.empty()) return edited;
  api::PasskeyRemovalError report;
  report.ID = crid;
  // RemoveAllowedPasskeys succeeded to get here, so the full list of ids is reported as removed,
  // next to the error of the key change and the command that repeats it.
  report.Removed = deviceIDs;
  report.KeyChange = edited.error();
  report.KeyChangeCommand = command;
  base::Error out = base::MakeError<api::PasskeyRemovalError>(report);
  return std::unexpected(base::Join({out, p.RemovalOutcome(&report)}));
}

std::unique_ptr<Command> grantsCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("grants <CRID>",
                                       "Show or change the devices and people allowed to open a private resource");
  cmd->long_help = std::string(kGrantsLong);
  cmd->example = std::string(kGrantsExample);
  cmd->args = exactArgs(1);
  // The flag set keeps raw pointers into this object. The run callback holds a share of it, which
  // keeps the storage alive after this function returns; opts is captured by reference and must
  // outlive the command.
  auto f = std::make_shared<grantsFlags>();
  base::cli::FlagSet& fs = cmd->Flags();
  fs.StringArrayVar(&f->add, "add", {}, "public key of a device to allow (repeatable)");
  fs.StringArrayVar(&f->remove, "remove", {},
                    "public key of a device, or device id of an approved person, to take off the list (repeatable)");
  fs.BoolVar(&f->clear, "clear", false, "take every public key off the list; approved people stay");
  fs.BoolVar(&f->yes, "yes", false,
             "allow a change to a test CRID on a production endpoint; reading the list never needs it");
  // Still registered, though hidden, so that old command lines reach the explanation in runGrants
  // instead of failing as an unknown flag.
  fs.StringArrayVar(&f->allowDeviceKey, "allow-device-key", {}, "replaced by --add and --remove").SetHidden();
  cmd->run = [&opts, f](Command& c, const Args& args) { return runGrants(c.Context(), opts, args[0], *f); };
  return cmd;
}

}  // namespace cli::cmd
