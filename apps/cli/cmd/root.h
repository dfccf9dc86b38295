// Process start and the root command of zarn: one context, one options record, one command
// tree, one error path, one exit status.
//
//   int main(int argc, char** argv) { return cli::cmd::Main("4.8.0", {argv + 1, argv + argc}); }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/cmd/options.h"
#include "apps/cli/output/output.h"
#include "base/cli/command.h"
#include "base/context.h"
#include "base/error.h"

namespace cli::cmd {

using Option = std::function<void(globalOpts&)>;

// The whole program: signals, streams, the command tree, the daemon logger, run. Returns the
// exit status.
int Main(std::string_view version, const std::vector<std::string>& args);

// The root command with all its commands around a fresh options record. The options run, in
// order, on the record before applyDefaults. named is the first word of the command line: a
// command that runs by itself (see buildCommands) is then the root's only command.
std::pair<std::unique_ptr<base::cli::Command>, std::unique_ptr<globalOpts>> newRoot(
    std::string_view version, const output::Streams& streams, const std::vector<Option>& options,
    std::string_view named = {});

// Executes the command line, renders a failure (nothing for a cancelled command), closes the
// native runtime opened for the invocation and returns the exit status.
int run(const base::Context& ctx, base::cli::Command& root, globalOpts& opts, const std::vector<std::string>& args);

// When the command that args name is "daemon" or lies below it, the process logger becomes a
// key=value text logger on err. A command line that names no command changes nothing.
// Returns whether the logger was replaced.
bool useDaemonLogger(base::cli::Command& root, const std::vector<std::string>& args, output::Writer* err);

// True when the command or an ancestor is docs, help, version, completion or
// validate-test-resource, or a hidden shell-completion request.
bool skipsSettings(const base::cli::Command& cmd);

// The argument validators of every command: the framework's checks, each refusal wrapped as a
// usage error (exit 2). Commands take their validator from here rather than from base::cli, so
// that no arity error escapes as a general failure; the command tests hold every command of
// the tree to it.
//
// Argument-less commands: any argument is refused ("unknown command "x" for "zarn whoami"").
base::cli::ArgsValidator noArgs();
// Exactly n arguments ("accepts 2 arg(s), received 1").
base::cli::ArgsValidator exactArgs(int n);
// The same, with the command's usage line as the hint ("usage: zarn status <CRID> [flags]").
base::cli::ArgsValidator exactArgsWithUsage(int n);

// A usage error reading the error's text, a blank line, two blanks and the hint.
base::Error usageErrorWithHint(const base::Error& err, std::string_view hint);
// err with the same hint lines when typed looks like a CRID of the wrong length (its exit status
// unchanged); no error, an interrupt or any other argument leave it as it is.
base::Error withCRIDLengthHint(const base::Error& err, std::string_view typed);

// Whether the root's --version flag was given (and reads true).
bool versionFlagGiven(base::cli::Command& root);

// The operating system and architecture this build is for ("linux", "amd64").
std::string_view buildGOOS();
std::string_view buildGOARCH();

}  // namespace cli::cmd
