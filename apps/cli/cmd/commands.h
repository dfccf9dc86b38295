// The commands of zarn, one builder per command family, each taking the options record.
#pragma once

#include <memory>
#include <vector>

#include "apps/cli/cmd/options.h"
#include "base/cli/command.h"

namespace sdk::zarn {
struct AgentState;
}

namespace cli::cmd {

// The 29 commands of the root, in the order they are added.
std::vector<std::unique_ptr<base::cli::Command>> buildCommands(globalOpts& opts);

std::unique_ptr<base::cli::Command> versionCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> docsCmd();
std::unique_ptr<base::cli::Command> completionCmd(globalOpts& opts);

std::unique_ptr<base::cli::Command> requestCmd(globalOpts& opts);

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

}  // namespace cli::cmd
