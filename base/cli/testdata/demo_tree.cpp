/*
 * Builds a command tree whose handlers mostly answer with one line of text, enough to see which
 * command ran and with what arguments. NewRoot creates the root and its persistent flags, then
 * moves each subcommand into it, taking serve and the rules group from two local builders. The
 * returned root owns the whole tree. Handlers capture nothing and read flags by name from the
 * command passed to them.
 */
#include "base/cli/testdata/demo_tree.h"

#include <ostream>

#include "base/cli/completion.h"
#include "base/format.h"

namespace base::cli::demo {

namespace {

std::unique_ptr<Command> NewServe() {
  auto cmd = std::make_unique<Command>("serve", "Run the server");
  cmd->long_help = "Serve runs the server in the foreground until it is stopped.";
  cmd->example = "  demo serve --port 9000\n  demo serve --config site.yaml";
  cmd->args = NoArgs();
  FlagSet& f = cmd->Flags();
  f.IntP("port", "p", 8080, "port to listen on");
  f.String("config", "", "configuration `file`").SetCompletion(FileExtCompletions({"yaml", "yml"}));
  f.String("root", "", "directory to serve").SetCompletion(DirCompletions());
  f.DurationFlag("timeout", kSecond * 30, "how long to wait for a request");
  // tag keeps each value whole, while allow splits at commas: --tag a,b stores one tag and --allow
  // a,b two hosts.
  f.StringArray("tag", {}, "tag stored with the server (repeatable)");
  f.StringSlice("allow", {}, "allowed hosts, comma-separated");
  f.Bool("dry-run", false, "check the configuration and exit");
  cmd->run = [](Command& c, const Args&) -> Error {
    FlagSet& flags = c.Flags();
    // The reads are dereferenced unchecked, so each name and type has to match its definition.
    // verbose is not defined by serve: it is the root's persistent flag, so this handler depends
    // on running inside the tree.
    c.OutOrStdout() << Sprintf("serving on %d (timeout %s, tags %v, allow %v, verbose %t)\n", *flags.GetInt("port"),
                               flags.GetDuration("timeout")->String(), *flags.GetStringArray("tag"),
                               *flags.GetStringSlice("allow"), *flags.GetBool("verbose"));
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> NewRules() {
  auto rules = std::make_unique<Command>("rules", "Manage access rules");
  auto create = std::make_unique<Command>("create <name> [<description>]", "Create a rule");
  // The lower bound guarantees the a[0] that the handler reads; the description is optional, so
  // a[1] may not exist.
  create->args = RangeArgs(1, 2);
  create->Flags().String("mode", "public", "who can open it: public or private");
  create->run = [](Command& c, const Args& a) -> Error {
    c.OutOrStdout() << "created " << a[0] << " (" << *c.Flags().GetString("mode") << ")\n";
    return {};
  };
  auto list = std::make_unique<Command>("list", "List rules");
  list->args = NoArgs();
  list->run = [](Command& c, const Args&) -> Error {
    c.OutOrStdout() << "no rules\n";
    return {};
  };
  // Moving hands the command over and leaves the local pointer null, so its setup has to be
  // finished before this point.
  rules->AddCommand(std::move(create));
  rules->AddCommand(std::move(list));
  return rules;
}

}  // namespace

std::unique_ptr<Command> NewRoot() {
  auto root = std::make_unique<Command>("demo", "Try out the command framework");
  root->long_help = "Demo shows how commands, flags, help and completion fit together.";
  root->version = "1.2.3";
  FlagSet& pf = root->PersistentFlags();
  pf.BoolP("verbose", "v", false, "print more");
  // In each entry the tab separates the value to insert from the description shown beside it;
  // valid_args below uses the same form.
  pf.StringP("output", "o", "", "output format: text or json")
      .SetCompletion(FixedCompletions({"text\tplain text", "json\tone JSON document"}));
  pf.String("profile", "", "configuration profile name");

  root->AddCommand(NewServe());

  auto status = std::make_unique<Command>("status <name>", "Show the state of a service");
  status->args = ExactArgs(1);
  status->valid_args = {"api\tthe API server", "web\tthe web front end"};
  status->run = [](Command& c, const Args& a) -> Error {
    c.OutOrStdout() << a[0] << " is running\n";
    return {};
  };
  root->AddCommand(std::move(status));

  auto start = std::make_unique<Command>("start <name>", "Start a service");
  start->args = ExactArgs(1);
  // launch is not spelled like start, so the link between the two words has to be given by hand.
  start->suggest_for = {"launch"};
  start->run = [](Command& c, const Args& a) -> Error {
    c.OutOrStdout() << "started " << a[0] << "\n";
    return {};
  };
  root->AddCommand(std::move(start));

  root->AddCommand(NewRules());

  auto secret = std::make_unique<Command>("secret", "Not shown anywhere");
  // Hiding concerns listings; the command is still added to the tree and has a handler.
  secret->hidden = true;
  secret->run = [](Command&, const Args&) -> Error { return {}; };
  root->AddCommand(std::move(secret));

  auto completion = std::make_unique<Command>("completion [bash|zsh|fish|powershell]", "Generate shell completion scripts");
  completion->args = ExactArgs(1);
  completion->valid_args = {"bash", "zsh", "fish", "powershell"};
  completion->run = [](Command& c, const Args& a) -> Error {
    // The scripts are generated from the top of the tree, not from c, which is just the completion
    // command.
    const Command& r = c.Root();
    std::ostream& out = c.OutOrStdout();
    if (a[0] == "bash") {
      out << BashCompletion(r);
    } else if (a[0] == "zsh") {
      out << ZshCompletion(r);
    } else if (a[0] == "fish") {
      out << FishCompletion(r);
    } else if (a[0] == "powershell") {
      out << PowerShellCompletion(r);
    } else {
      // The names compared above have to stay in step with valid_args. One without a branch ends
      // here, and the returned error makes the demo program exit with 1.
      return Errorf("unsupported shell %q", a[0]);
    }
    return {};
  };
  root->AddCommand(std::move(completion));
  return root;
}

}  // namespace base::cli::demo
