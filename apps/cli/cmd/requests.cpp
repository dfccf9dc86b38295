// Access requests: people who cannot open a private resource ask for access; the publisher lists
// the requests, turns them on or off for a resource, lets one person in by the code that person
// gives them, or refuses a request by its device id or code. Codes are never shown.
#include <re2/re2.h>

#include "apps/cli/api/resources.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/startup.h"
#include "apps/cli/config/config.h"
#include "apps/cli/cridux/cridux.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/strings.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// Of the two commands that take a code, only approve shows this text: parseDeniedRequest drops it
// and answers with kDeviceMessage, because a device id is valid there as well.
constexpr std::string_view kCodeMessage = "a request code is six digits, written as 123456, 123 456 or 123-456";
constexpr std::string_view kDeviceMessage =
    "name the request by its device id, of the form xxxx-xxxx-xxxx-xxxx, as `zarn requests <CRID>` shows it, or by "
    "its six-digit code";

constexpr std::string_view kRequestsLong =
    "List the people who asked for access to your private resources, or turn access\n"
    "requests on or off for one resource.\n\n"
    "With no argument, the command lists the pending requests of all of your\n"
    "resources. With a CRID, it lists the requests for that resource. Each request\n"
    "has the name the person typed, the id of their device, when they asked, and\n"
    "when the request expires.\n\n"
    "The listing never shows a request's six-digit code, in any output mode. The\n"
    "code is on the screen of the person who asked. The name is typed by whoever\n"
    "asked, and anyone can type any name. A code shows only that it came from the\n"
    "screen that asked, so approve a code only when the person you mean to let in\n"
    "gave it to you themselves, in a way you know it is them (in person, on a call,\n"
    "or in a conversation you already have with them). To let a person in, ask them\n"
    "for their code and run \"zarn approve <CRID> <code>\". To refuse a request, run\n"
    "\"zarn deny <CRID> <device id>\" with the device id from the listing.\n\n"
    "The listing of all your resources is bounded, and it has no next page. When\n"
    "there may be more requests than it shows, it says so; list one resource to see\n"
    "all the requests for that resource. The listing of one resource holds at most\n"
    "20 requests.\n\n"
    "--on lets people ask for access to a private resource that is already\n"
    "published, and prints what to send them. It prints that only when the\n"
    "service's answer says the resource is private: access requests are for a\n"
    "private resource, and a public one opens for anyone who has the CRID. --off\n"
    "stops new requests. To see who was approved, and to take one person's access\n"
    "away, use \"zarn grants <CRID>\".\n\n"
    "\"zarn request\", without the s, is another command: it makes one request for an\n"
    "app that supervises Zarn.";

constexpr std::string_view kExampleCRID = "aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa";

constexpr std::string_view kApproveLong =
    "Approve the access request that has this code, so that the person who asked\n"
    "can open the resource.\n\n"
    "The code is the six digits the person was shown when they asked. They give it\n"
    "to you; no Zarn command shows it. A code shows only that it came from the\n"
    "screen that asked, so approve a code only when the person you mean to let in\n"
    "gave it to you themselves, in a way you know it is them (in person, on a call,\n"
    "or in a conversation you already have with them). The name on a request is\n"
    "typed by whoever asked and can be typed by anyone, so never approve because of\n"
    "a name, even when a code comes with it. To see who is waiting, run\n"
    "\"zarn requests <CRID>\".\n\n"
    "Write the code as 123456, 123 456 or 123-456. The command prints who now has\n"
    "access and the command that takes that access away again.\n\n"
    "The service limits wrong codes: after 5 wrong codes for one resource within an\n"
    "hour, it refuses every code for that resource for a time, a right one\n"
    "included. The command then says how long to wait and does not try again by\n"
    "itself. Ask the person for the code on their screen.";

constexpr std::string_view kDenyLong =
    "Refuse a pending access request. The request is removed and the person gets\n"
    "no access.\n\n"
    "Name the request by the device id it came from, in the form\n"
    "xxxx-xxxx-xxxx-xxxx, as \"zarn requests <CRID>\" shows it. If the person gave\n"
    "you their six-digit code and you want to refuse it, the code is accepted in\n"
    "the same place: write it as 123456, 123 456 or 123-456.\n\n"
    "A name can be typed by anyone, and a code shows only that it came from the\n"
    "screen that asked: refuse a request, or let it expire, unless the person you\n"
    "mean to let in gave you its code themselves, in a way you know it is them.\n\n"
    "A code that is not pending counts toward the service's limit on wrong codes:\n"
    "after 5 wrong codes for one resource within an hour, it refuses every code for\n"
    "that resource for a time, in \"zarn approve\" too. A denial by device id never\n"
    "counts, and is the usual way to refuse a request.\n\n"
    "A request that is not approved gives no access and expires by itself. To take\n"
    "away access you already approved, use \"zarn grants <CRID> --remove <device id>\"\n"
    "instead.";

// The text is given twice, as the error's own message and as the cause it wraps. Badly formed
// codes and device ids come this way, while wrong argument counts and flag combinations go through
// usage below.
base::Error invalidInput(std::string_view message) {
  return base::MakeError<exitcode::invalidInputError>(std::string(message), base::NewError(std::string(message)));
}

base::Error usage(std::string text) { return exitcode::UsageError(base::NewError(std::move(text))); }

// The CRID of a change: an exact CRID, and a test CRID on the production endpoint only with --yes.
base::Error guardCRID(globalOpts& opts, const std::string& typed, bool yes) {
  // Text that cannot be assessed as a CRID ends here with Assess's own error, before the endpoint
  // or the --yes flag plays a part.
  base::Result<cridux::Assessment> a = cridux::Assess(typed);
  if (!a) return a.error();
  // Tests the resolved endpoint, not the raw --endpoint value, which stays empty when the flag is
  // not given.
  return applyCRIDGuards(opts.printer(), *a, config::IsProductionEndpoint(opts.resolvedEndpoint), yes);
}

// Two separate booleans, because the command must tell three cases apart: neither set means list,
// exactly one set means change the setting, and both set is an error.
struct requestsFlags {
  bool on = false, off = false, yes = false;
};

}  // namespace

// Joins the words with a space before matching, so a code typed as two shell words and one typed
// in quotes take the same path. For {"123", "456"} the joined text is "123 456", the groups are
// "123" and "456", and the result is "123456".
base::Result<std::string> parseRequestCode(const std::vector<std::string>& args) {
  std::string joined(base::TrimSpace(base::Join(std::span<const std::string>(args), " ")));
  std::string a, b;
  // FullMatch ties the pattern to both ends of the text, so a code with other words around it is
  // refused, not picked out of them. The trim above is what lets outer spaces through.
  if (!RE2::FullMatch(joined, accessRequestCodePattern(), &a, &b)) return std::unexpected(invalidInput(kCodeMessage));
  // Only the two groups are kept, so the separator disappears and each accepted spelling reaches
  // the service as the same string.
  return a + b;
}

// Tries the device id first and the code second, and returns whichever fits as one plain string.
// The id is tried only for a single word; two words such as 123 456 go straight to the code
// parser.
base::Result<std::string> parseDeniedRequest(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    // Trimmed and lowered before the check, and returned in that form, so an id pasted in capitals
    // is sent in lower case.
    std::string id = base::ToLowerASCII(base::TrimSpace(args[0]));
    if (api::validDeviceID(id)) return id;
  }
  if (base::Result<std::string> code = parseRequestCode(args)) return code;
  // Replaces the code parser's error, which would speak only of digits, with one that names both
  // accepted forms.
  return std::unexpected(invalidInput(kDeviceMessage));
}

// Checks the shape of the command line for approve and deny. Their run functions read args[0] and
// args.begin() + 1 without a test of their own, so they depend on at least two arguments being
// present. Three pass only when the last two are the halves of a spaced code: "<CRID> 123 456" is
// accepted, while "<CRID> 123 45" falls through to the count error with received 3.
base::Error codeArgs(const Command&, const Args& args) {
  // The size test has to come first, since it protects the reads of args[1] and args[2].
  if (args.size() == 3 && RE2::FullMatch(args[1], threeDigitPattern()) && RE2::FullMatch(args[2], threeDigitPattern())) {
    return {};
  }
  if (args.size() != 2) return usage(base::Sprintf("accepts %d arg(s), received %d", 2, args.size()));
  return {};
}

// Builds the address people open for a resource, as site, slash, CRID. An empty result means there
// is no address to show: no site source, an empty CRID, a character outside ASCII letters and
// digits, or an empty site.
std::string resourceAddress(const globalOpts& opts, std::string_view crid) {
  if (!opts.linkSite || crid.empty()) return "";
  // Keeps the CRID a single path segment. A slash, question mark or hash in it would change which
  // address the text stands for. Explicit ASCII ranges keep the test independent of the locale.
  for (char c : crid) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  }
  std::string site = opts.linkSite();
  if (site.empty()) return "";
  return site + "/" + std::string(crid);
}

// An empty crid means all resources, so the checks are skipped and the empty string is passed on
// to the client. A given one is checked before a client is made, so a mistyped CRID costs no
// request. Listing changes nothing, so it uses requireCRID alone and has no --yes to consult.
base::Error listAccessRequests(const base::Context& ctx, globalOpts& opts, const std::string& crid) {
  if (!crid.empty()) {
    base::Result<cridux::Assessment> a = cridux::Assess(crid);
    if (!a) return a.error();
    if (base::Error err = requireCRID(*a)) return err;
  }
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  base::Result<api::AccessRequestList> list = (*client)->AccessRequests(ctx, crid);
  if (!list) return list.error();
  return opts.printer().AccessRequests(&*list, crid);
}

// The guard runs before the client is created, so a refused CRID leaves the setting on the service
// untouched.
base::Error setAccessRequests(const base::Context& ctx, globalOpts& opts, const std::string& crid, bool on, bool yes) {
  if (base::Error err = guardCRID(opts, crid, yes)) return err;
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  base::Result<api::ResourceSummary> summary = (*client)->SetAccessRequests(ctx, crid, on);
  if (!summary) return summary.error();
  // The address uses the CRID from the service's answer, not the typed one. When resourceAddress
  // returns an empty string, the setting is still reported, without an address.
  return opts.printer().AccessRequestsSetting(&*summary, resourceAddress(opts, summary->CRID));
}

std::unique_ptr<Command> requestsCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("requests [<CRID>]",
                                       "List access requests, or turn them on or off for a private resource");
  cmd->long_help = std::string(kRequestsLong);
  cmd->example = base::Sprintf("  zarn requests\n  zarn requests %s\n  zarn requests %s --on\n  zarn requests %s --off",
                               kExampleCRID, kExampleCRID, kExampleCRID);
  // Rejects a wrong command line before run. "requests a b" gives only the count error; "requests
  // GET /x" gives the count error with the hint; "requests get" gives "get" is not a CRID, also
  // with the hint.
  cmd->args = [](const Command&, const Args& args) -> base::Error {
    if (args.empty()) return {};
    // An HTTP method word is never a CRID: whoever typed it meant the request command.
    bool method = false;
    // The typed word is raised to upper case for the comparison, so get and Get count as method
    // words too.
    for (std::string_view m : {"GET", "PUT", "POST", "PATCH", "DELETE"}) method = method || base::ToUpperASCII(args[0]) == m;
    // A single ordinary word passes unexamined here; whether it is a CRID is decided later, in
    // listAccessRequests or guardCRID.
    if (args.size() == 1 && !method) return {};
    base::Error err = args.size() > 1 ? base::Errorf("accepts at most %d arg(s), received %d", 1, args.size())
                                      : base::Errorf("%q is not a CRID", args[0]);
    if (!method) return exitcode::UsageError(err);
    return usageErrorWithHint(
        err, "Hint: if you meant to make a request for a supervising app, use `zarn request METHOD PATH`.");
  };
  // Shared ownership, because the flag set keeps raw pointers into this object and run reads it
  // after this function has returned. The copy of f captured by run keeps it alive.
  auto f = std::make_shared<requestsFlags>();
  cmd->Flags().BoolVar(&f->on, "on", false, "let people ask for access to this private resource");
  cmd->Flags().BoolVar(&f->off, "off", false, "stop new requests for access to this resource");
  cmd->Flags().BoolVar(&f->yes, "yes", false,
                       "allow --on or --off for a test CRID on a production endpoint; listing never needs it");
  // Holds opts by reference, so the globalOpts must outlive the command. The two flag checks come
  // first: past them at most one of on and off is set, and args[0] exists whenever either is.
  cmd->run = [&opts, f](Command& c, const Args& args) -> base::Error {
    if (f->on && f->off) return usage("--on and --off cannot be used together");
    if ((f->on || f->off) && args.empty()) {
      return usage("--on and --off need the CRID of the resource: zarn requests <CRID> --on");
    }
    // Passing f->on alone is enough: with exactly one flag set, false can only mean --off.
    if (f->on || f->off) return setAccessRequests(c.Context(), opts, args[0], f->on, f->yes);
    return listAccessRequests(c.Context(), opts, args.empty() ? "" : args[0]);
  };
  return cmd;
}

std::unique_ptr<Command> approveCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("approve <CRID> <code>",
                                       "Approve one person's request for access to a private resource");
  cmd->long_help = std::string(kApproveLong);
  cmd->example = base::Sprintf("  zarn approve %s 123456\n  zarn approve %s 123 456", kExampleCRID, kExampleCRID);
  cmd->args = codeArgs;
  auto yes = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(yes.get(), "yes", false, "allow a test CRID on a production endpoint");
  cmd->run = [&opts, yes](Command& c, const Args& args) -> base::Error {
    // The first argument is the CRID; what remains is one word, or two for a spaced code. Parsing
    // before the client exists means a malformed code never reaches the service, and so cannot use
    // up one of the wrong tries the help text describes.
    base::Result<std::string> code = parseRequestCode(Args(args.begin() + 1, args.end()));
    if (!code) return code.error();
    if (base::Error err = guardCRID(opts, args[0], *yes)) return err;
    base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(c.Context());
    if (!client) return client.error();
    base::Result<api::AllowedPasskey> person = (*client)->ApproveAccessRequest(c.Context(), args[0], *code);
    if (!person) return person.error();
    // The printer gets the CRID and the person from the service's answer, but not the code.
    return opts.printer().Approved(args[0], &*person);
  };
  return cmd;
}

std::unique_ptr<Command> denyCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("deny <CRID> <device id>",
                                       "Refuse one person's request for access to a private resource");
  cmd->long_help = std::string(kDenyLong);
  cmd->example =
      base::Sprintf("  zarn deny %s abcd-efgh-2345-mnop\n  zarn deny %s 123456", kExampleCRID, kExampleCRID);
  cmd->args = codeArgs;
  auto yes = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(yes.get(), "yes", false, "allow a test CRID on a production endpoint");
  cmd->run = [&opts, yes](Command& c, const Args& args) -> base::Error {
    // Parsed before the guard and the client, as in approve, so a target of neither form fails
    // locally.
    base::Result<std::string> target = parseDeniedRequest(Args(args.begin() + 1, args.end()));
    if (!target) return target.error();
    if (base::Error err = guardCRID(opts, args[0], *yes)) return err;
    base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(c.Context());
    if (!client) return client.error();
    if (base::Error err = (*client)->DenyAccessRequest(c.Context(), args[0], *target)) return err;
    // Passes the normalised target, a lower-case device id or six bare digits, with no mark of
    // which of the two it is.
    return opts.printer().Denied(args[0], *target);
  };
  return cmd;
}

}  // namespace cli::cmd
