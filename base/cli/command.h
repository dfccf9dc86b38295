// A tree of commands with flags, generated help, argument validators, suggestions for mistyped
// commands and shell completion.
//
//   cli::Command root("zarn", "Publish, share, and manage resources");
//   root.version = "4.8.0";
//   root.PersistentFlags().BoolVarP(&opts.quiet, "quiet", "q", false, "print only the primary value");
//   auto& list = root.AddCommand(std::make_unique<cli::Command>("list", "List your resources"));
//   list.args = cli::NoArgs();
//   list.run = [&](cli::Command& cmd, const cli::Args& args) -> base::Error { ... };
//   base::Error err = root.Execute(args);
//
// Help, usage and error texts follow the layout that Go programs built on the common command
// framework print ("Usage:", "Available Commands:", "Flags:", "Global Flags:"), because users and
// scripts compare against them.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli/flag.h"
#include "base/context.h"
#include "base/error.h"

namespace base::cli {

using Args = std::vector<std::string>;

// Checks a command's positional arguments.
using ArgsValidator = std::function<Error(const Command& cmd, const Args& args)>;
// A run step, hook or pre-run step.
using RunFunc = std::function<Error(Command& cmd, const Args& args)>;
// Turns a flag-parsing error into the error the command returns.
using FlagErrorFunc = std::function<Error(Command& cmd, const Error& err)>;
// Prints help or usage for a command.
using HelpFunc = std::function<void(Command& cmd)>;

// Any argument is refused: "unknown command "x" for "zarn list"".
ArgsValidator NoArgs();
ArgsValidator ArbitraryArgs();
// "accepts 2 arg(s), received 3".
ArgsValidator ExactArgs(int n);
// "requires at least 1 arg(s), only received 0".
ArgsValidator MinimumNArgs(int n);
// "accepts at most 1 arg(s), received 2".
ArgsValidator MaximumNArgs(int n);
// "accepts between 2 and 3 arg(s), received 1".
ArgsValidator RangeArgs(int min, int max);
// Every argument must be one of the command's valid_args: "invalid argument "x" for "zarn docs"".
ArgsValidator OnlyValidArgs();
// All of the validators, the first failure wins.
ArgsValidator MatchAll(std::vector<ArgsValidator> validators);

class Command {
 public:
  explicit Command(std::string use = "", std::string short_help = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  // --- what the command is -----------------------------------------------------------------------
  // The one-line usage: the first word is the command's name ("share <CRID>").
  std::string use;
  std::vector<std::string> aliases;
  // Words for which this command is suggested when they are typed as a command.
  std::vector<std::string> suggest_for;
  std::string short_help;
  std::string long_help;
  // Example lines shown under "Examples:" (written with their own indentation).
  std::string example;
  // Values offered when completing the first positional argument ("value" or "value\tdescription").
  std::vector<std::string> valid_args;
  // Completes positional arguments when valid_args is empty.
  CompletionFunc valid_args_function;
  // Positional-argument check; when unset, a command with subcommands refuses unknown ones
  // at the root and any other command accepts anything.
  ArgsValidator args;
  // The version printed by "--version" (which exists only when this is set).
  std::string version;
  bool hidden = false;
  // Errors and usage are not printed by Execute (the caller prints the returned error).
  bool silence_errors = false;
  bool silence_usage = false;
  // The command parses its own flags: all words after its name are its arguments.
  bool disable_flag_parsing = false;
  bool disable_suggestions = false;
  bool disable_flags_in_use_line = false;
  int suggestions_minimum_distance = 2;

  // --- what it does ----------------------------------------------------------------------------
  // A command without a run step only shows its help.
  RunFunc run;
  // Runs before pre_run and run of this command and of every command below it that has none
  // of its own (the nearest one wins).
  RunFunc persistent_pre_run;
  RunFunc pre_run;

  // --- tree ------------------------------------------------------------------------------------
  Command& AddCommand(std::unique_ptr<Command> cmd);
  // Adds several at once, in order.
  void AddCommands(std::vector<std::unique_ptr<Command>> cmds);
  // Removes and returns a direct subcommand (null when it is not one).
  std::unique_ptr<Command> RemoveCommand(const Command* cmd);
  // The subcommands sorted by name.
  std::vector<Command*> Commands() const;
  bool HasSubCommands() const { return !commands_.empty(); }
  bool HasAvailableSubCommands() const;
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command& Root();
  const Command& Root() const;

  // The first word of use.
  std::string Name() const;
  // The names from the root down to this command, joined by blanks ("zarn rules create").
  std::string CommandPath() const;
  // The command path and the rest of use, with " [flags]" when the command has flags.
  std::string UseLine() const;
  // The name or alias this command was found under when it ran.
  const std::string& CalledAs() const { return called_as_; }
  bool Runnable() const { return static_cast<bool>(run); }
  // Not hidden, and runnable or with visible subcommands (the help command is never available).
  bool IsAvailableCommand() const;
  // Not runnable, without visible subcommands, and not hidden: a help topic.
  bool IsAdditionalHelpTopicCommand() const;

  // --- flags -----------------------------------------------------------------------------------
  // Every flag that applies here: local and persistent ones of this command and the persistent
  // flags of its ancestors. Define local flags on it.
  FlagSet& Flags();
  // Flags defined here that also apply to every command below.
  FlagSet& PersistentFlags() { return *pflags_; }
  // Flags defined on this command (local and persistent).
  std::vector<Flag*> LocalFlags();
  // Persistent flags of the ancestors.
  std::vector<Flag*> InheritedFlags();
  // Flags defined here that are not persistent.
  std::vector<Flag*> LocalNonPersistentFlags();
  // The hook for flag-parsing errors; inherited from the nearest ancestor that sets one.
  void SetFlagErrorFunc(FlagErrorFunc fn) { flag_error_func_ = std::move(fn); }
  FlagErrorFunc GetFlagErrorFunc() const;
  // Adds "-h/--help" and, when a version is set, "--version" (Execute does this itself).
  void InitDefaultHelpFlag();
  void InitDefaultVersionFlag();
  // Parses flags for this command into Flags() (Execute passes errors through the flag-error hook).
  Error ParseFlags(const Args& args);

  // --- streams and context ---------------------------------------------------------------------
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  void SetIn(std::istream* in) { in_ = in; }
  // The nearest stream set on this command or an ancestor, else the process's own.
  std::ostream& OutOrStdout() const;
  std::ostream& OutOrStderr() const;
  std::ostream& ErrOrStderr() const;
  std::istream& InOrStdin() const;
  // The context ExecuteContext was given (Background for Execute).
  base::Context Context() const { return Root().ctx_; }

  // --- help ------------------------------------------------------------------------------------
  std::string UsageString();
  std::string HelpString();
  // Writes the help to OutOrStdout (or runs the help function set on this command or above).
  void Help();
  // Writes the usage to OutOrStderr.
  void Usage();
  void SetHelpFunc(HelpFunc fn) { help_func_ = std::move(fn); }

  // --- finding and running -----------------------------------------------------------------------
  struct Found {
    Command* cmd = nullptr;
    Args args;  // the arguments left for that command (flags included)
    Error err;
  };
  // The command a command line names, without running anything.
  Found Find(const Args& args);
  // Names of available subcommands suggested for a mistyped one: within the edit distance,
  // starting with it (ignoring case), or listing it among their suggestion words.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

  // Runs the command line (without the program name) from this root: finds the command, parses
  // its flags, checks its arguments, runs its hooks and run step. Help requests print help and
  // succeed. Unless silenced, errors are printed as "Error: ..." with the usage.
  Error Execute(const Args& args);
  Error ExecuteContext(const base::Context& ctx, const Args& args);
  // The command that Execute last ran (or failed in).
  Command* Executed() const { return executed_; }

  // Candidates for the word being completed (the last of args); what the hidden "__complete"
  // command prints. Returns the command the line resolved to.
  Command* GetCompletions(const Args& args, Completions& out, Error& err);

 private:
  friend class CompletionAccess;
  void MergePersistentFlags();
  void AddParentPersistentFlags(FlagSet& into) const;
  Command* FindNext(std::string_view name);
  Error ExecuteFound(const Args& args);
  Error ValidateArgs(const Args& args) const;
  std::string FindSuggestions(std::string_view arg) const;
  void InitDefaultHelpCmd();
  void InitCompleteCmd(const Args& args);
  Command* HelpCommand() const { return help_command_; }

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::unique_ptr<FlagSet> flags_;
  std::unique_ptr<FlagSet> pflags_;
  FlagErrorFunc flag_error_func_;
  HelpFunc help_func_;
  Command* help_command_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
  base::Context ctx_;
  std::string called_as_;
  Command* executed_ = nullptr;
  bool internal_ = false;  // the hidden completion request command
};

// Byte-wise Levenshtein distance, optionally ignoring ASCII case.
int EditDistance(std::string_view a, std::string_view b, bool ignore_case);

}  // namespace base::cli
