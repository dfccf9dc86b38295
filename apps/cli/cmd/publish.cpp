// zarn publish: one target, a remote URL or a local app, becomes a protected resource and its CRID
// is printed. Every flag, name and target check runs before the service is contacted.
#include "apps/cli/cmd/publish.h"

#include <filesystem>
#include <istream>

#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/publish_local.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/cmd/stdin_read.h"
#include "apps/cli/config/config.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/strings.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// Marks a message as a usage error, so the exit status tells a wrong command line from a failure
// of the service.
base::Error usage(std::string text) { return exitcode::UsageError(base::NewError(std::move(text))); }

// One line typed at the name prompt, without its line end; none at the end of the input. Read a
// byte at a time, so that nothing after the line is taken.
base::Result<std::optional<std::string>> promptLine(std::istream* in) {
  // Bounds the memory one line can take when the input never sends a line end.
  constexpr size_t kMaxLine = 4096;
  std::string line;
  for (;;) {
    char c = 0;
    base::Result<size_t> n = readInput(in, std::span<char>(&c, 1));
    if (!n) return std::unexpected(n.error());
    // Zero bytes means the end of the input. Text typed without a line end, such as "Acme" and
    // then the end, still counts as a line; nullopt is returned just when nothing was typed.
    if (*n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    if (c == '\n') return std::optional<std::string>(std::move(line));
    // The byte that finds the line full has already been read and is dropped; what was collected
    // so far is returned.
    if (line.size() >= kMaxLine) return std::optional<std::string>(std::move(line));
    line.push_back(c);
  }
}

// Used both when the prompt gets no answer and when the service itself reports that a name is
// missing, so the user reads the same advice in either case.
constexpr std::string_view kNameRequired =
    "a public name is required: pass --name \"<name>\" with the name recipients will see (up to 100 characters)";

constexpr std::string_view kPublishLong =
    "Publish a local app or remote URL and get its CRID.\n"
    "\n"
    "A local app is given by its loopback HTTP address. Private origins also accept http+unix socket URLs on\n"
    "Unix or canonical http+npipe URLs on Windows, and never fall back to TCP. On Linux, macOS and Windows zarn\n"
    "starts a per-user background daemon, waits until the route serves, prints the CRID and exits; the daemon\n"
    "resumes desired-on shares after login, sleep, wake and network changes. Publishing the same target again\n"
    "reuses the resource and its CRID. --id chooses the Connector ID; after zarn delete it can be reused for a\n"
    "new resource with a new CRID, and old links stay invalid.\n"
    "\n"
    "A remote URL is registered and its CRID printed. In Sandbox a remote HTTPS URL without --name uses its\n"
    "homepage title. Every new resource needs a public name: a local app defaults to its --id, else in a\n"
    "terminal to the directory name, announced before publishing; outside Sandbox a remote URL has no default,\n"
    "a terminal asks and a script must pass --name. A target published again keeps its name; change it with\n"
    "zarn preview set --name.\n"
    "\n"
    "Resources are private unless published with --public: only you and the devices you allow with\n"
    "--allow-device-key, or later with zarn grants, can open them (a recipient's key is shown by zarn whoami\n"
    "-o json on their device). zarn share and zarn get work on your devices and the allowed ones; any other\n"
    "device gets \"not found\". --allow-requests lets people without zarn ask for access in a browser and give\n"
    "you a six-digit code to approve with zarn approve <CRID> <code>; approve only codes you received from the\n"
    "person themselves. This deployment does not yet offer public opening by CRID.\n"
    "\n"
    "Privacy is fixed at creation and a republish keeps it. A resource published public by an older release\n"
    "stays public and warns; a flag asking the opposite of what exists is refused.\n"
    "\n"
    "--rule takes a default rule's name or a saved rule's ID or name. --rule once makes a one-time link that\n"
    "works for whoever opens it first and expires after 30 days unopened, while the resource itself is public.\n"
    "A republish makes a new link with the limits saved on this device; an explicit --rule on an existing\n"
    "public item without saved limits saves its limits and makes the link.\n"
    "\n"
    "--origin-header adds a secret header to every forwarded request. Its value is never an argument: it is\n"
    "read from standard input or a hidden prompt. It is kept on republish, and a different one is refused\n"
    "(change it with zarn origin-header set).\n"
    "\n"
    "Paid contract access is set on an existing resource with zarn access configure, which makes it private;\n"
    "removing payment keeps it private, and a republish does not change the payment policy. Authorised users\n"
    "open the resource with zarn get <CRID>. --quiet prints only the CRID and then any temporary link.\n"
    "--foreground is for CI or daemon debugging and turns the share off when the process exits, however the\n"
    "run ends (an interrupt included). It is refused while another share daemon holds this state directory.";

constexpr std::string_view kPublishExample =
    "  zarn publish http://127.0.0.1:3000\n"
    "  zarn publish http://localhost:8080 --id local-dashboard\n"
    "  zarn publish http://127.0.0.1:3000 --name \"Team dashboard\"\n"
    "  zarn publish https://example.com --name \"Example\"\n"
    "  zarn publish https://example.com --name \"Example\" --public\n"
    "  zarn publish https://example.com --name \"Example\" --allow-requests\n"
    "  zarn publish https://example.com --name \"Example\" --description \"Status page\" --quiet\n"
    "  zarn publish https://example.com --name \"Example\" --rule once\n"
    "  zarn publish https://example.com --name \"Example\" --rule \"Team review\"\n"
    "  printf '%s\\n' \"$TOKEN\" | zarn publish https://example.com --name \"Example\" --origin-header X-Origin-Token";

// Values filled in by the flag parser. The defaults are all empty, zero or false, so a value alone
// can't show whether its flag was given; the checks ask Changed() on the flag set where that
// matters.
struct publishFlags {
  std::string rule, ruleFile, stripeAccount, stripePrice;
  int64_t paymentAccessSeconds = 0;
  bool requirePasskey = false;
  std::string emailDomain;
  int64_t creditPrice = 0;
  std::string access, contract;
  bool isPublic = false, isPrivate = false;
  std::vector<std::string> deviceKeys;
  bool allowRequests = false;
  std::string name, description;
  std::vector<std::string> tags;
  std::string alias, id, originHeader;
  bool foreground = false;
};

// Runs the checks in order and stops at the first error: flags against each other, access policy
// and rule, target, secret header, then name. After that the target's kind decides between the
// local and the remote path. Later steps read option fields that earlier ones set, so the order
// matters.
base::Error runPublish(globalOpts& opts, Command& cmd, const Args& args, const publishFlags& f) {
  base::cli::FlagSet& fs = cmd.Flags();
  if (base::Error err = validateRuleSelectionFlags(cmd)) return err;
  // Standard input can be consumed once, so a rule snapshot and a secret can't both come from it.
  if (f.ruleFile == "-" && fs.Changed("origin-header")) {
    return usage("--rule-file - and --origin-header both read standard input; use --rule <id-or-name>");
  }
  // validatePublishAccessFlags returns plain errors; they become usage errors here.
  if (base::Error err =
          validatePublishAccessFlags(cmd, f.isPublic, f.isPrivate, f.allowRequests, f.deviceKeys, f.creditPrice)) {
    return exitcode::UsageError(err);
  }
  opts.noteOutdatedSkill();
  // Set while nothing has been published and ahead of the steps that may wait on standard input.
  opts.interruptNote = std::string(kNothingPublished);

  api::PublishOptions options;
  options.Public = f.isPublic;
  options.AllowedDeviceKeys = f.deviceKeys;
  options.AllowRequests = f.allowRequests;
  options.CreditPrice = f.creditPrice;
  options.NamedAccessFlags = publishAccessFlags(cmd);
  // Naming any access flag, even --private, turns this off, because the user has then said what
  // access they want.
  options.KeepExistingPublic = options.NamedAccessFlags.empty();
  // Reads Public, AllowRequests, AllowedDeviceKeys, CreditPrice and NamedAccessFlags from options,
  // so those have to be filled in above.
  if (base::Error err = setPublishConsumerPolicy(options, f.access, f.contract, f.emailDomain, f.requirePasskey)) {
    return err;
  }
  // Comes after the flag policy and before the payment: a rule replaces what the flags set, and
  // the payment details are then applied to whichever policy resulted.
  if (base::Error err = applyPublishRule(opts, cmd, options, f.rule, f.ruleFile)) return err;
  if (base::Error err =
          setStripePayment(options.ConsumerAccess, f.stripeAccount, f.stripePrice, f.paymentAccessSeconds)) {
    return err;
  }
  base::Result<publishTarget> target = classifyPublishTarget(args[0]);
  if (!target) return target.error();
  if (base::Error err = validatePublishTargetFlags(cmd, *target)) return err;
  const base::Context ctx = cmd.Context();
  // The secret is asked for once the target and its flags have been accepted, so a mistyped
  // address does not cost the user a typed secret. A local target can't get here with this flag,
  // as validatePublishTargetFlags refuses it.
  if (fs.Changed("origin-header")) {
    base::Result<api::OriginHeader> header = readOriginHeader(ctx, opts, f.originHeader);
    if (!header) return header.error();
    options.OriginHeader = std::move(*header);
  }
  // When the homepage title is to be used, publishName is skipped, so there is no prompt and
  // options.Name stays empty.
  options.UseHomepageTitle = sandboxHomepageName(opts.resolvedEndpoint, *target, fs.Changed("name"));
  if (!options.UseHomepageTitle) {
    base::Result<std::string> name = publishName(opts, cmd, f.name, f.id, *target);
    if (!name) return name.error();
    options.Name = std::move(*name);
  }
  // The local path leaves before description, tags and alias are copied; for a local target those
  // flags were already refused, so nothing the user typed is lost.
  if (target->kind == publishTargetKind::kLocal) {
    return publishNameError(runLocalPublish(ctx, opts, *target, f.id, f.foreground, options));
  }
  options.Description = f.description;
  options.Tags = f.tags;
  options.Alias = f.alias;
  return runRemotePublish(opts, ctx, args[0], options);
}

}  // namespace

// Lists the access flags the user named, in the order of the table and not of the command line. A
// boolean set to false keeps its value: --private gives "--private" and --public=false gives
// "--public=false". setPublishConsumerPolicy searches for that exact spelling, so the two must
// change together.
std::vector<std::string> publishAccessFlags(Command& cmd) {
  static constexpr std::string_view kNames[] = {
      "public",       "private",   "allow-device-key", "allow-requests", "access",         "require-passkey",
      "email-domain", "contract",  "rule",             "rule-file",      "stripe-account", "stripe-price",
      "payment-access-seconds", "credit-price"};
  std::vector<std::string> named;
  for (std::string_view name : kNames) {
    base::cli::Flag* flag = cmd.Flags().Lookup(name);
    if (flag == nullptr || !flag->Changed()) continue;
    std::string text = "--" + std::string(name);
    if (flag->GetValue().Type() == "bool" && flag->GetValue().String() == "false") text += "=false";
    named.push_back(std::move(text));
  }
  return named;
}

// Checks the access flags against each other without touching the service. It returns plain
// errors, which the caller has to mark as usage errors.
base::Error validatePublishAccessFlags(Command& cmd, bool isPublic, bool isPrivate, bool allowRequests,
                                       const std::vector<std::string>& deviceKeys, int64_t creditPrice) {
  base::cli::FlagSet& fs = cmd.Flags();
  // An explicit --access "" has the same value as a flag that was not given, so Changed() is
  // needed to refuse it instead of quietly publishing without a mode.
  for (std::string_view name : {"access", "contract"}) {
    base::cli::Flag* flag = fs.Lookup(name);
    if (flag != nullptr && flag->Changed() && base::TrimSpace(flag->GetValue().String()).empty()) {
      return base::Errorf("--%s requires a non-empty value", name);
    }
  }
  // --private adds nothing to the default, but its opposite is refused so that going public takes
  // the explicit --public. With both flags given, the conflict is reported first, whatever value
  // --private has.
  if (fs.Changed("private")) {
    if (isPublic) return base::NewError("--private and --public cannot be used together");
    if (!isPrivate) {
      return base::NewError("--private=false is not accepted: a resource is private unless you publish it with --public");
    }
  }
  if (isPublic) {
    if (!deviceKeys.empty()) {
      return base::NewError(
          "--allow-device-key cannot be used with --public: a public resource has no list of allowed devices");
    }
    if (allowRequests) {
      return base::NewError(
          "--allow-requests cannot be used with --public: access requests are for a private resource, and a public "
          "one already opens for anyone who has the CRID");
    }
  }
  // Without a credit price the device keys are the last thing to check; with one,
  // validateCreditPriceFlags decides, given the names of four other access flags.
  if (!fs.Changed("credit-price")) return validateDeviceKeys("--allow-device-key", deviceKeys);
  return validateCreditPriceFlags(cmd, creditPrice, {"access", "allow-device-key", "allow-requests", "public"});
}

// Turns the access flags into options.ConsumerAccess, or leaves it unset when no mode was chosen.
base::Error setPublishConsumerPolicy(api::PublishOptions& options, std::string_view access, std::string_view contract,
                                     std::string_view emailDomain, bool requirePasskey) {
  std::string mode(access), contractID(contract);
  // A credit price is carried as a contract policy with a fixed contract ID. For --credit-price 5
  // the mode becomes "contract" and the ID "crid-credits", replacing what was passed in, and the
  // checks below then treat them like typed values.
  if (options.CreditPrice != 0) {
    mode = "contract";
    contractID = "crid-credits";
  }
  // --require-passkey=false leaves the boolean false but still names the flag, so it too is
  // refused without an email access mode. The policy below stores the boolean itself.
  const bool passkey =
      requirePasskey || std::find(options.NamedAccessFlags.begin(), options.NamedAccessFlags.end(),
                                  "--require-passkey=false") != options.NamedAccessFlags.end();
  if (passkey && !sdk::zarn::emailAccessMode(mode)) return usage("--require-passkey needs --access with an email access mode");
  // No mode means no policy. A contract or email domain left without a mode is an error, since it
  // would otherwise be ignored without a word.
  if (mode.empty()) {
    if (!contractID.empty() || !emailDomain.empty()) {
      return usage("--contract or --email-domain requires a matching --access mode");
    }
    return {};
  }
  // Also applies to a credit price, whose mode was set above.
  if (options.Public || options.AllowRequests || !options.AllowedDeviceKeys.empty()) {
    return usage("--access cannot be combined with --public, --allow-requests or --allow-device-key");
  }
  if (api::ValidateConsumerPolicyFields(mode, contractID, emailDomain)) {
    return usage(
        "--access must be keys, invite_only, email_capture, email_domain, review or contract; --email-domain requires "
        "email_domain mode and an exact lowercase DNS domain; --contract is required only for contract mode and must "
        "have at most 128 characters");
  }
  sdk::zarn::ConsumerAccessPolicy p;
  p.Mode = mode;
  p.Version = 1;
  p.ContractID = contractID;
  p.EmailDomain = std::string(emailDomain);
  p.RequirePasskey = requirePasskey;
  options.ConsumerAccess = std::move(p);
  return {};
}

// Lets a chosen rule decide the access. With neither flag given, options stay as the access flags
// left them.
base::Error applyPublishRule(globalOpts& opts, Command& cmd, api::PublishOptions& options, std::string_view rule,
                             std::string_view ruleFile) {
  if (!cmd.Flags().Changed("rule") && !cmd.Flags().Changed("rule-file")) return {};
  base::Result<accessrules::Definition> selected = selectedRule(opts, cmd, rule, ruleFile);
  if (!selected) return selected.error();
  // Overwrites the value taken from --public: the rule's mode alone decides here. A rule that is
  // not public also replaces the consumer policy.
  options.Public = selected->Mode == "public";
  if (!options.Public) options.ConsumerAccess = selected->Policy(1);
  // Moved last, because the lines above still read the mode and policy from selected.
  options.Rule = std::move(*selected);
  return {};
}

// Refuses flags that have no effect for this kind of target, in both directions, so that the user
// is told instead of having them ignored. The first one found is named.
base::Error validatePublishTargetFlags(Command& cmd, const publishTarget& target) {
  base::cli::FlagSet& fs = cmd.Flags();
  if (target.kind == publishTargetKind::kLocal) {
    if (fs.Changed("origin-header")) return usage("--origin-header applies only when publishing a remote URL");
    for (std::string_view name : {"description", "tag", "alias", "credit-price"}) {
      if (fs.Changed(name)) return usage(base::Sprintf("--%s is not supported for a local Connector publish", name));
    }
    return {};
  }
  if (fs.Changed("id")) return usage("--id applies only when publishing a local origin");
  if (fs.Changed("foreground")) return usage("--foreground applies only when publishing a local origin");
  return {};
}

bool sandboxHomepageName(std::string_view endpoint, const publishTarget& target, bool nameGiven) {
  return !nameGiven && target.kind == publishTargetKind::kRemote &&
         base::HasPrefix(base::ToLowerASCII(target.original), "https://") && config::IsStagingEndpoint(endpoint);
}

// Proposes the last part of the working directory as a name, or "" when there is none to offer.
// Both directories come in as functions, and an unset one is tolerated. The result is not checked
// as a public name; the caller does that.
std::string directoryPublishName(const std::function<base::Result<std::string>()>& workingDir,
                                 const std::function<base::Result<std::string>()>& homeDir) {
  // Normalises by text alone, without resolving links: "/srv/./app/" becomes "/srv/app/" and then
  // "/srv/app". The trailing slash has to go, or filename() would be empty; a lone "/" is kept.
  auto clean = [](const std::string& p) {
    std::string c = std::filesystem::path(p).lexically_normal().string();
    while (c.size() > 1 && c.back() == '/') c.pop_back();
    return c;
  };
  base::Result<std::string> wd = workingDir ? workingDir() : base::Result<std::string>(std::string());
  if (!wd || wd->empty()) return "";
  const std::string cleaned = clean(*wd);
  if (homeDir) {
    // The home directory gives no name, as its last part is often the user's account name. Case is
    // ignored, so a differently cased spelling still matches. If the home directory can't be
    // found, this check is skipped.
    base::Result<std::string> home = homeDir();
    if (home && !home->empty() && base::EqualFold(clean(*home), cleaned)) return "";
  }
  // Neither the root nor a bare "." has a last part that would serve as a name.
  if (cleaned == "/" || cleaned == ".") return "";
  return std::string(base::TrimSpace(std::filesystem::path(cleaned).filename().string()));
}

// Picks the name in order: --name, the local Connector ID, the directory name, then the prompt. An
// empty result is not an error; it leaves it to the service to say whether this target needs a
// name.
base::Result<std::string> publishName(globalOpts& opts, Command& cmd, std::string_view name, std::string_view id,
                                      const publishTarget& target) {
  // A given --name is final: a bad or empty one is an error and does not fall back to a default.
  if (cmd.Flags().Changed("name")) return checkPublicName(name);
  // Two different conditions: terminals decides whether a prompt is possible, interactive whether
  // a directory name may be proposed and announced. With --quiet or JSON output in a terminal the
  // directory name is not used, so an unusable Connector ID leads to the prompt.
  const bool terminals = opts.streams.InIsTTY && opts.streams.ErrIsTTY;
  const bool interactive = terminals && !opts.quiet && opts.resolvedFormat != "json";
  std::string candidate;
  if (target.kind == publishTargetKind::kLocal) {
    candidate = resolveLocalConnectorID(opts, id);
    if (candidate.empty() && interactive) {
      candidate = directoryPublishName(
          []() -> base::Result<std::string> {
            std::error_code ec;
            std::string wd = std::filesystem::current_path(ec).string();
            if (ec) return std::unexpected(base::NewError(ec.message()));
            return wd;
          },
          opts.userHomeDir);
    }
  }
  // An unsuitable default, say a directory name of 120 characters, is passed over and not
  // reported, since the user did not type it. For a remote target candidate is empty and fails
  // here too.
  if (validPublicName(candidate)) {
    if (interactive) opts.printer().Notef("Name for a new resource: %s (change with --name)", candidate);
    return candidate;
  }
  // A script is not refused here, because a target already published keeps its name. If the
  // service does need one, it answers name_required and publishNameError turns that into the
  // advice to pass --name.
  if (!terminals) return std::string();
  if (opts.streams.Err != nullptr) {
    (void)opts.streams.Err->Write("Public name recipients will see (a target already published keeps its name): ");
  }
  if (opts.streams.In == nullptr) return std::unexpected(usage(std::string(kNameRequired)));
  // On a task of its own, so that an interrupt ends the command at the prompt.
  std::istream* in = opts.streams.In;
  // The task holds a copy of the stream pointer and no reference to this function's locals.
  base::Result<std::optional<std::string>> line =
      awaitRead<std::optional<std::string>>(cmd.Context(), "public-name", [in] { return promptLine(in); });
  if (!line) {
    // An interrupt is handed on as it is, without the text about reading the name.
    if (base::Is(line.error(), base::ErrCanceled)) return std::unexpected(line.error());
    return std::unexpected(base::Errorf("read the public name: %w", line.error()));
  }
  // The end of the input and a blank line are treated alike and get the advice about --name, which
  // is more use than the character rules.
  if (!*line || base::TrimSpace(**line).empty()) return std::unexpected(usage(std::string(kNameRequired)));
  // Trims and checks the answer once; a bad name ends the command, with no second prompt.
  return checkPublicName(**line);
}

// Translates the service's name_required code into the same usage error the prompt gives. Other
// errors, and the absence of one, pass through unchanged.
base::Error publishNameError(base::Error err) {
  if (!err) return err;
  if (const auto* svc = base::As<api::Error>(err); svc != nullptr && svc->Code == "name_required") {
    return usage(std::string(kNameRequired));
  }
  return err;
}

// Publishes first and applies the rule second, as the link needs the CRID that publishing returns.
base::Result<api::Published> publishRemote(globalOpts& opts, const base::Context& ctx, ServiceClient& client,
                                           std::string_view target, const api::PublishOptions& options) {
  base::Result<api::Published> published = publishNoted(opts, ctx, client, target, options);
  if (!published) return std::unexpected(publishNameError(published.error()));
  // Filled in before applyRuleToShare, which is handed the whole published record.
  published->LinkSiteURL = resourceAddress(opts, published->CRID);
  const accessrules::Definition* rule = options.Rule ? &*options.Rule : nullptr;
  // An error at this point comes after the publish call succeeded, so the resource can exist
  // although the command fails.
  if (base::Error err = applyRuleToShare(opts, ctx, client, rule, *published)) return std::unexpected(publishNameError(err));
  return published;
}

// Connects, settles the rule's payment details, publishes and prints, in that order. An error from
// completeRulePayment therefore ends the command before anything is published.
base::Error runRemotePublish(globalOpts& opts, const base::Context& ctx, std::string_view target,
                             api::PublishOptions options) {
  if (base::Error err = opts.requireRuntimeSupervisionIfNamespace()) return err;
  opts.beginTermsNotice();
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  if (base::Error err = completeRulePayment(ctx, **client, options.ConsumerAccess)) return err;
  base::Result<api::Published> published = publishRemote(opts, ctx, **client, target, options);
  if (!published) return published.error();
  if (base::Error err = opts.printer().Publish(*published)) return err;
  // Reached after the result was printed. If printing fails, or there is no function to save with,
  // the notice is neither saved nor cleared.
  if (!opts.pendingTermsNotice.empty() && opts.saveTermsNotice) {
    opts.saveTermsNotice();
    opts.pendingTermsNotice.clear();
  }
  return {};
}

std::unique_ptr<Command> publishCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("publish <target-url>", "Publish a URL or local app and get its CRID");
  cmd->long_help = std::string(kPublishLong);
  cmd->example = std::string(kPublishExample);
  cmd->args = exactArgs(1);
  // Shared because the flag set stores raw pointers into this struct; the run callback below holds
  // the owner, which keeps those pointers valid while the command can run.
  auto f = std::make_shared<publishFlags>();
  base::cli::FlagSet& fs = cmd->Flags();
  fs.StringVar(&f->rule, "rule", "", "access rule: once, a default rule's name, or a saved rule's ID or name");
  fs.StringVar(&f->ruleFile, "rule-file", "", "use - to publish the access rule snapshot from standard input");
  fs.StringVar(&f->stripeAccount, "stripe-account", "", "connected publisher Stripe account");
  fs.StringVar(&f->stripePrice, "stripe-price", "", "Stripe price for paid contract access; Ombrix collects 3%");
  fs.Int64Var(&f->paymentAccessSeconds, "payment-access-seconds", 0,
              "one-time access duration; zero lasts for the resource lifetime; subscriptions require zero");
  fs.BoolVar(&f->requirePasskey, "require-passkey", false, "email access: require a passkey after email verification");
  fs.StringVar(&f->emailDomain, "email-domain", "", "exact lowercase email domain for email_domain access");
  fs.Int64Var(&f->creditPrice, "credit-price", 0,
              "price in credits for one hour of access to a private URL (1\u201310)");
  fs.StringVar(&f->access, "access", "",
               "private access mode: keys, invite_only, email_capture, email_domain, review or contract");
  fs.StringVar(&f->contract, "contract", "", "publisher contract identifier for contract access");
  fs.BoolVar(&f->isPublic, "public", false,
             "let anyone who has the CRID open the resource (default: private, only you and the devices you allow)");
  // Hidden from the help but still parsed, so validatePublishAccessFlags can report a conflict
  // with --public and refuse --private=false.
  fs.BoolVar(&f->isPrivate, "private", false, "publish a private resource (the default)").SetHidden();
  fs.StringArrayVar(&f->deviceKeys, "allow-device-key", {},
                    "recipient public key allowed to open the private resource (repeatable)");
  fs.BoolVar(&f->allowRequests, "allow-requests", false,
             "let people ask you for access to the private resource, also when the target is already published; you "
             "approve each person by a code they give you");
  fs.StringVar(&f->name, "name", "",
               "public name recipients see, up to 100 characters (default in Sandbox for HTTPS URLs: homepage title; "
               "local app: --id or current directory name in a terminal)");
  fs.StringVar(&f->description, "description", "", "human-readable description stored with the resource");
  fs.StringArrayVar(&f->tags, "tag", {}, "tag stored with the resource (repeatable)");
  fs.StringVar(&f->alias, "alias", "", "memorable handle stored with the resource");
  fs.StringVar(&f->id, "id", "", "Connector ID for a local publish (default: stable ID for this machine and origin)");
  fs.StringVar(&f->originHeader, "origin-header", "",
               "header name Zarn adds, with a secret value read from stdin or a hidden prompt, to every request it "
               "forwards to a remote URL");
  fs.BoolVar(&f->foreground, "foreground", false,
             "serve in this process for debugging or CI and stop sharing when it exits");
  // opts is held by reference and must outlive the command, whereas the flags are held by shared
  // ownership.
  cmd->run = [&opts, f](Command& c, const Args& args) { return runPublish(opts, c, args, *f); };
  return cmd;
}

}  // namespace cli::cmd
