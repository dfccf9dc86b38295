// origin-header: set, rotate or remove the secret header the service adds to requests it
// forwards to a remote URL's origin; identity: turn the signed identity assertion on or off, or
// report it.
#include <memory>

#include "apps/cli/api/client.h"
#include "apps/cli/api/resource_settings.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/crypto.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// Builds two command trees, origin-header with set and clear, and identity with enable, disable
// and status. Each handler makes a client from the shared options, sends one request for the CRID
// in args[0] and gives the returned resource summary to the printer. Set and clear share one
// service call, told apart by whether a header is passed, and the three identity actions share one
// handler. The secret value comes in through readOriginHeader and is wiped once the request has
// been made. The commands keep a reference to opts, so it must outlive them.
constexpr std::string_view kOriginHeaderLong =
    "Set or remove the secret header Zarn sends to a remote URL's origin.\n\n"
    "Zarn adds the header to every request it forwards to the target URL of a remote URL\n"
    "resource, so the origin can refuse every request that does not carry it: for example a\n"
    "hosting platform's deployment protection that admits requests carrying its bypass secret in\n"
    "a header of its own. An Authorization header works for an origin that uses basic or bearer\n"
    "authentication, and replaces the visitor's own.\n\n"
    "The value is a secret and never an argument, so it stays out of shell history and process\n"
    "lists: pipe it on standard input or type it at the hidden prompt. It is never shown again;\n"
    "commands show only the header name.\n\n"
    "To rotate the secret without an outage, add the new secret at the origin first, then set it\n"
    "here, then remove the old secret from the origin a few minutes later: the service may keep\n"
    "sending the old value for about a minute.";

constexpr std::string_view kIdentityLong =
    "Require signed consumer identity at your app origin.\n\n"
    "Zarn can send a short-lived signed JWT in the X-ZARN-Identity header on each authorised\n"
    "request. Enable it only after your app verifies the header on every request and refuses\n"
    "direct requests to the origin. It requires a private URL or Connector resource with consumer\n"
    "access, HTTPS for URL origins, and an environment that offers signed identity. You can enable\n"
    "it for your own resources.\n\n"
    "Disabling stops new assertions: an app that still requires the header will refuse requests,\n"
    "and assertions already issued stay valid until their short expiry. Your app still controls\n"
    "its own permissions.";

base::Error printOriginHeader(const globalOpts& opts, const base::Result<api::ResourceSummary>& r) {
  // An error ends here unprinted, for the caller to return; the printer gets a summary only after
  // a successful call.
  if (!r) return r.error();
  return opts.printer().OriginHeader(&*r);
}

}  // namespace

// Checks the name before asking for the value, so a mistyped name fails without the user entering
// a secret. Rejections of the name or the value become usage errors, while a failure to read the
// value is returned as it is. On success the caller owns the secret and has to wipe it.
base::Result<api::OriginHeader> readOriginHeader(const base::Context& ctx, const globalOpts& opts,
                                                 std::string_view name) {
  if (base::Error err = api::ValidateOriginHeaderName(name)) return std::unexpected(exitcode::UsageError(err));
  base::Result<std::string> value = readSecret(
      ctx, opts, base::Sprintf("Value for %s (input hidden): ", name),
      "no origin header value provided; pipe it on standard input or type it at the prompt", true);
  if (!value) return std::unexpected(value.error());
  if (base::Error err = api::ValidateOriginHeaderValue(*value)) {
    // The rejected value is still a secret, so it is wiped before the error return drops the
    // string.
    base::WipeString(*value);
    return std::unexpected(exitcode::UsageError(err));
  }
  return api::OriginHeader{std::string(name), std::move(*value)};
}

std::unique_ptr<Command> originHeaderCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("origin-header",
                                       "Set or remove the secret header Zarn sends to a remote URL's origin");
  cmd->long_help = std::string(kOriginHeaderLong);

  auto set = std::make_unique<Command>("set <CRID> <name>", "Set or rotate the origin header of a remote URL resource");
  set->long_help = std::string(kOriginHeaderLong) +
                   "\n\nSetting a header replaces the one the resource has. zarn status <CRID> shows its name.";
  set->example =
      "  printf '%s' \"$VERCEL_BYPASS_SECRET\" | zarn origin-header set <CRID> x-vercel-protection-bypass\n"
      "  zarn origin-header set <CRID> Authorization";
  // The handler indexes args[0] and args[1] without a check of its own and relies on this count.
  set->args = exactArgs(2);
  set->run = [&opts](Command& c, const Args& args) -> base::Error {
    base::Result<api::OriginHeader> header = readOriginHeader(c.Context(), opts, args[1]);
    if (!header) return header.error();
    // The value lives only for this one request.
    std::optional<api::OriginHeader> held(std::move(*header));
    // The move leaves the source string in an unspecified state, so it is wiped separately from
    // the one in held.
    base::WipeString(header->Value);
    auto client = opts.newClient(c.Context());
    // A client failure is folded into answer instead of returning early, so both outcomes pass
    // through the wipe below.
    base::Result<api::ResourceSummary> answer =
        client ? (*client)->SetOriginHeader(c.Context(), args[0], held) : std::unexpected(client.error());
    // Comes after the call, which needs the value, and before printing, which works from the
    // answer alone.
    base::WipeString(held->Value);
    return printOriginHeader(opts, answer);
  };
  cmd->AddCommand(std::move(set));

  auto clear = std::make_unique<Command>("clear <CRID>", "Remove the origin header of a remote URL resource");
  clear->long_help =
      "Remove the origin header, so Zarn no longer adds it to requests it forwards\n"
      "to the target. Remove the secret from your origin's checks first if the origin\n"
      "should keep serving people who come through Zarn.";
  clear->example = "  zarn origin-header clear <CRID>";
  clear->args = exactArgs(1);
  clear->run = [&opts](Command& c, const Args& args) -> base::Error {
    auto client = opts.newClient(c.Context());
    if (!client) return client.error();
    // An empty optional asks for removal; set passes a filled one to the same call. No secret is
    // involved, so a client error can return at once.
    return printOriginHeader(opts, (*client)->SetOriginHeader(c.Context(), args[0], std::nullopt));
  };
  cmd->AddCommand(std::move(clear));
  return cmd;
}

std::unique_ptr<Command> identityCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("identity", "Require signed consumer identity at your app origin");
  cmd->long_help = std::string(kIdentityLong);
  cmd->example = "  zarn identity enable <CRID>\n  zarn identity status <CRID>\n  zarn identity disable <CRID>";
  struct Action {
    std::string_view name, short_help;
  };
  // Static storage keeps the table out of the closures' lifetime; each pass of the loop turns one
  // row into a subcommand.
  static constexpr Action kActions[] = {
      {"enable", "Require signed identity for a resource"},
      {"disable", "Stop sending signed identity for a resource"},
      {"status", "Show whether a resource requires signed identity"},
  };
  for (const Action& a : kActions) {
    auto sub = std::make_unique<Command>(std::string(a.name) + " <CRID>", std::string(a.short_help));
    sub->long_help = std::string(kIdentityLong);
    sub->args = exactArgs(1);
    std::string action(a.name);
    // The action is captured by value because the loop's string is gone by the time the command
    // runs.
    sub->run = [&opts, action](Command& c, const Args& args) -> base::Error {
      auto client = opts.newClient(c.Context());
      if (!client) return client.error();
      // Status only reads the resource. The other two write a boolean: enable sends true, and
      // disable sends false because it does not equal "enable".
      base::Result<api::ResourceSummary> r =
          action == "status" ? (*client)->Resource(c.Context(), args[0])
                             : (*client)->SetSignedIdentity(c.Context(), args[0], action == "enable");
      if (!r) return r.error();
      // An answer with no signed identity setting is reported as unsupported for all three
      // actions, even when the call itself succeeded.
      if (!r->SignedIdentity) return api::ErrSignedIdentityUnsupported;
      return opts.printer().SignedIdentity(&*r);
    };
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

}  // namespace cli::cmd
