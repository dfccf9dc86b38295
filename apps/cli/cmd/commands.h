// The commands of zarn, one builder per command family, each taking the options record.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "apps/cli/cmd/options.h"
#include "base/cli/command.h"

namespace sdk::zarn {
struct AgentState;
}
namespace cli::api {
class Error;
}

namespace cli::cmd {

// The 29 commands of the root, in the order they are added. With named, only the command of that
// name when it is one that never looks at its siblings (get: no help listing, completion or
// suggestion reaches them once the command line names it), else all of them.
std::vector<std::unique_ptr<base::cli::Command>> buildCommands(globalOpts& opts, std::string_view named = {});

std::unique_ptr<base::cli::Command> versionCmd(globalOpts& opts);
// daemon with run, retarget-local and the hidden validate-test-resource.
std::unique_ptr<base::cli::Command> daemonCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> daemonRetargetLocalCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> docsCmd();
std::unique_ptr<base::cli::Command> completionCmd(globalOpts& opts);

std::unique_ptr<base::cli::Command> requestCmd(globalOpts& opts);

std::unique_ptr<base::cli::Command> statusCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> inspectCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> listCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> startCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> stopCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> restartCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> deleteCmd(globalOpts& opts);

// Asks prompt on a terminal: one line of standard input (up to 64 KiB) after the prompt on
// standard error; "y" or "yes", trimmed and in any letter case, confirms, anything else or the end
// of input does not. Without a terminal on standard input it is a usage error telling to re-run
// with --yes.
base::Result<bool> confirmOnTerminal(globalOpts& opts, std::string_view action, std::string_view prompt);
// "Delete CRID? This cannot be undone. [y/N] ".
base::Result<bool> confirmDelete(globalOpts& opts, std::string_view crid);
// The service's 503 "revocation_pending" anywhere in err's chain, or null.
const api::Error* pendingRevocationError(const base::Error& err);
// One wait of a usable Retry-After (1 to 35 s) and one more delete; otherwise deleteErr.
base::Result<api::DeleteResult> confirmPendingDelete(const base::Context& ctx, globalOpts& opts, ServiceClient& client,
                                                     const std::string& crid, const base::Error& deleteErr);
// After a 5xx whose revocation is known to be committed, the local clean-up (its failure warned).
void cleanupAfterDeleteFailure(const base::Context& ctx, globalOpts& opts, ServiceClient& client,
                               const std::string& crid, const base::Error& deleteErr);
// What this machine keeps for a deleted CRID: its Connector binding, its local share, the
// daemon's copy and its saved link limits.
base::Error cleanupDeletedLocalShare(const base::Context& ctx, globalOpts& opts, const std::string& crid);
base::Error retireDeletedConnectorBinding(const base::Context& ctx, globalOpts& opts, const std::string& dir,
                                          const std::string& crid, const local::state::LocalShare* share);
// Fills the target of each tunnel row from the local share registry; local state problems are
// warned about (or pass silently without a sharing directory), only cancellation fails.
base::Error enrichTunnelList(const base::Context& ctx, const globalOpts& opts, api::ResourcePage& page);

std::unique_ptr<base::cli::Command> previewCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> publisherCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> originHeaderCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> identityCmd(globalOpts& opts);
// The origin header of a command: the name checked first, then the secret value read at a hidden
// prompt or from the first line of standard input and checked. Refusals are usage errors; the
// read ends with ctx.
base::Result<api::OriginHeader> readOriginHeader(const base::Context& ctx, const globalOpts& opts,
                                                 std::string_view name);

std::unique_ptr<base::cli::Command> loginCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> accountCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> whoamiCmd(globalOpts& opts);

// The account token of a browser sign-in through the signInAccount hook; headless prints the
// address with the SSH forwarding to use instead of opening a browser.
base::Result<std::string> signInAccount(const base::Context& ctx, globalOpts& opts, bool headless);
// The owner to recover: the requested one, else the only one, else the only "device:" one; it
// must be listed. Anything else is a usage error.
base::Result<std::string> selectAccountOwner(const std::vector<std::string>& owners, const std::string& requested);

// A public name: non-empty, without surrounding white space, valid UTF-8 of at most 100 code
// points, and free of control and invisible formatting characters and line separators.
bool validPublicName(std::string_view text);
// The name trimmed of surrounding white space when it then is a valid public name; otherwise a
// usage error.
base::Result<std::string> checkPublicName(std::string_view text);

// A secret typed at a hidden prompt on a terminal, else the first line of standard input
// (lines up to 64 KiB). trimCROnly removes one final carriage return and keeps blanks;
// otherwise white space is trimmed at both ends. Nothing left is a usage error with emptyMessage.
// Both reads end with ctx (its error, the terminal's echo restored).
base::Result<std::string> readSecret(const base::Context& ctx, const globalOpts& opts,
                                     std::string_view prompt, std::string_view emptyMessage,
                                     bool trimCROnly);
// One line from the terminal on standard input, not echoed; ends with ctx.
base::Result<std::string> readTerminalHidden(const base::Context& ctx);

// Whether ZARN_API_KEY or ZARN_API_KEY_FILE holds a value that is not blank.
bool accountKeyConfigured(const globalOpts& opts);
// The sealed local-key provider must be selected, with its descriptor in bare decimal form;
// flag names the command or flag that needs it.
base::Error requireLocalKeyProvider(const globalOpts& opts, std::string_view flag);

// The request command's checks, in order, each a usage error.
base::Error validateRequestInvocation(const globalOpts& opts, std::string_view method, std::string_view path,
                                      std::string_view idempotencyKey);
// The JSON body a mutation reads from standard input ("" for none), trimmed and at most 1 MiB
// with its surrounding white space. The read runs on its own task; when ctx ends first, its
// error is returned and the task is left to finish by itself.
base::Result<std::string> readRequestBody(const base::Context& ctx, const output::Streams& streams,
                                          std::string_view method);

// The request command's device must be the configured agent (configuredAgentID empty: any) and,
// once registered, must still hold its device key. No state at all is a lost namespace.
base::Error validateRequestDeviceIdentity(std::string_view configuredAgentID,
                                          const sdk::zarn::AgentState* state);

// The device-signed client of the request command and what closes what was opened for it: the
// state directory is opened for the command and its registered, owner-scoped device is used as
// it is; nothing is enrolled, registered or refreshed.
struct requestClient {
  std::shared_ptr<ServiceClient> client;
  std::function<base::Error()> close;
};
base::Result<requestClient> openRequestClient(const base::Context& ctx, globalOpts& opts);

// ---- access requests, consumer access and device grants ----------------------------------------

std::unique_ptr<base::cli::Command> requestsCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> approveCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> denyCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> consumerAccessCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> grantsCmd(globalOpts& opts);

// An access-request code (123456, 123 456 or 123-456, as one or two arguments) as six digits;
// otherwise invalid input (8).
base::Result<std::string> parseRequestCode(const std::vector<std::string>& args);
// A device id (trimmed, lower-cased) or a code; otherwise invalid input (8).
base::Result<std::string> parseDeniedRequest(const std::vector<std::string>& args);
// The arguments of approve and deny: a CRID and a code, the code possibly in two halves.
base::Error codeArgs(const base::cli::Command& cmd, const std::vector<std::string>& args);
// The link-page address of a resource, or "" without a link site or for a CRID that is not
// plain letters and digits.
std::string resourceAddress(const globalOpts& opts, std::string_view crid);
base::Error listAccessRequests(const base::Context& ctx, globalOpts& opts, const std::string& crid);
base::Error setAccessRequests(const base::Context& ctx, globalOpts& opts, const std::string& crid, bool on, bool yes);

// The most device keys one flag or list takes.
inline constexpr size_t kMaxDeviceKeys = 256;
// At most 256 unique keys, each the canonical padded Base64 of 32 bytes; flagName names the flag
// in the error.
base::Error validateDeviceKeys(std::string_view flagName, const std::vector<std::string>& keys);

// --remove of grants, divided into public keys (as given) and device ids (normalised).
struct grantRemovals {
  std::vector<std::string> keys;
  std::vector<std::string> deviceIDs;
};
base::Result<grantRemovals> splitRemovals(const std::vector<std::string>& values);
base::Error validateGrantFlags(bool clear, const std::vector<std::string>& add, const grantRemovals& removals);
// "zarn grants CRID --add K... --remove K...".
std::string keyChangeCommand(std::string_view crid, const std::vector<std::string>& add,
                             const std::vector<std::string>& remove);
// A removal report in err, completed with what the key change left undone and printed.
base::Error reportRemovalFailure(const output::Printer& p, const base::Error& err, const std::string& keyCommand);
// Removes people first, then changes keys in one edit.
base::Result<api::ResourceSummary> changeGrants(const base::Context& ctx, ServiceClient& client,
                                                const output::Printer& p, const std::string& crid,
                                                const std::vector<std::string>& add,
                                                const std::vector<std::string>& removeKeys,
                                                const std::vector<std::string>& deviceIDs);

// One access action as its flags and arguments give it, before any request is made.
struct consumerActionRequest {
  bool requirePasskey = false;
  std::string stripeAccount, stripePrice;
  int64_t paymentAccessSeconds = 0;
  std::string action, decisionID, email, emailDomain, mode, contract, cursor;
  std::string credentialKind, credentialID, credentialKey, entitlement, expiresAtText;
  int64_t version = -1;  // -1 when --version was not given
  std::optional<base::Time> expiresAt;
  // The policy of --rule or --rule-file.
  std::optional<sdk::zarn::ConsumerAccessPolicy> rulePolicy;
};
// An action of the nine, given only the flags it takes ("--%s does not apply to %s").
base::Error validateConsumerActionFlags(base::cli::Command& cmd, std::string_view action);
// The decision id and the version range of the action.
base::Error validateConsumerDecision(const consumerActionRequest& req);
// The policy of --rule or --rule-file, for configure only and never a public rule.
base::Error applyConsumerRule(globalOpts& opts, base::cli::Command& cmd, consumerActionRequest& req,
                              std::string_view rule, std::string_view ruleFile);
// Field rules; a given --expires-at is parsed into req.
base::Error validateConsumerFields(consumerActionRequest& req, base::Time now);
base::Error validateConsumerApproval(const consumerActionRequest& req, base::Time now);
// A configure of an existing e-mail policy keeps its passkey requirement unless the flag was given.
base::Error preserveConsumerPasskeyRequirement(const base::Context& ctx, ServiceClient& client,
                                               const std::string& crid, consumerActionRequest& req, bool given);
base::Result<api::ConsumerManagementResult> executeConsumerAction(const base::Context& ctx,
                                                                  const api::ConsumerManagementClient& m,
                                                                  const std::string& crid,
                                                                  const consumerActionRequest& req);

// The credit price must be 1 to 10 and stand alone: the extra flags first, then the access
// settings it replaces.
base::Error validateCreditPriceFlags(base::cli::Command& cmd, int64_t price,
                                     const std::vector<std::string>& extraFlags);

}  // namespace cli::cmd
