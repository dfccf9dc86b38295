/*
 * Drives the command layer through whole command lines and compares the messages, the printed text
 * and the command reached. Most tests build a Demo, which ties a fresh demo tree to two string
 * streams, change hooks or fields on commands reached through Get, then call Run and read the
 * streams. Find, the validators and the suggestion search are also called directly, without
 * running a command. An Error converts to true when something failed and has an empty message
 * otherwise, so ASSERT_FALSE on a run means that it succeeded.
 */
#include "base/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/cli/testdata/demo_tree.h"

namespace base::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The demo tree with its output captured.
struct Demo {
  std::unique_ptr<Command> root = demo::NewRoot();
  std::ostringstream out, err;
  // The root is given the addresses of this object's own streams, so a Demo has to stay where it
  // was built. Moving it would leave the root writing to the old object.
  Demo() {
    root->SetOut(&out);
    root->SetErr(&err);
  }
  // Repeated runs share one tree, and the streams keep the text of earlier runs, so tests that
  // compare complete output start from a fresh Demo.
  Error Run(const Args& args) { return root->Execute(args); }
  // Drops the error from Find and dereferences the result, so the path must name an existing
  // command. A wrong word below a group gives no failure here: rules nope would return rules
  // itself.
  Command& Get(const Args& path) {
    Found found = root->Find(path);
    return *found.cmd;
  }
  using Found = Command::Found;
};

TEST(Validators, Messages) {
  Command cmd("docs [man|markdown]");
  Command parent("zarn");
  // Text after the tab is a description. OnlyValidArgs still accepts plain "man", so just the part
  // before the tab is compared.
  cmd.valid_args = {"man\tpages in roff", "markdown"};
  const Args none, one = {"man"}, three = {"a", "b", "c"};
  struct Case {
    ArgsValidator v;
    const Args& args;
    std::string want;
  } cases[] = {
      {NoArgs(), none, ""},
      {NoArgs(), one, R"(unknown command "man" for "docs")"},
      {ArbitraryArgs(), three, ""},
      {ExactArgs(1), one, ""},
      {ExactArgs(2), three, "accepts 2 arg(s), received 3"},
      {MinimumNArgs(1), none, "requires at least 1 arg(s), only received 0"},
      {MaximumNArgs(1), three, "accepts at most 1 arg(s), received 3"},
      {RangeArgs(2, 3), one, "accepts between 2 and 3 arg(s), received 1"},
      {RangeArgs(2, 3), three, ""},
      {OnlyValidArgs(), one, ""},
      {OnlyValidArgs(), three, R"(invalid argument "a" for "docs")"},
      {MatchAll({ExactArgs(1), OnlyValidArgs()}), one, ""},
      {MatchAll({ExactArgs(1), OnlyValidArgs()}), three, "accepts 1 arg(s), received 3"},
  };
  // An empty want means that the validator accepts. The last case fails both parts of MatchAll,
  // and the count message wins because the validators are tried in the order given and the first
  // error is returned.
  for (const Case& c : cases) {
    EXPECT_EQ(c.v(cmd, c.args).Message(), c.want) << ::testing::PrintToString(c.args) << " want " << c.want;
  }
  // The command path names the whole line.
  Command& child = parent.AddCommand(std::make_unique<Command>("version"));
  EXPECT_EQ(NoArgs()(child, one).Message(), R"(unknown command "man" for "zarn version")");
}

TEST(Suggestions, DistancePrefixAndWords) {
  Demo d;
  // A swap of neighbours costs two edits, not one: "lsit" becomes "list" by replacing s with i and
  // i with s.
  EXPECT_EQ(EditDistance("lsit", "list", false), 2);
  EXPECT_EQ(EditDistance("SERVE", "serve", true), 0);
  EXPECT_EQ(EditDistance("", "abc", false), 3);
  // "start" is one edit from "stat" and "status" is two, yet "status" comes first, so the result
  // is not ordered by distance.
  EXPECT_THAT(d.root->SuggestionsFor("stat"), ElementsAre("status", "start"));
  // "status" is two edits away and is offered; "start" is three away and is not. The limit in
  // force here therefore lies between them.
  EXPECT_THAT(d.root->SuggestionsFor("statsu"), ElementsAre("status"));
  EXPECT_THAT(d.root->SuggestionsFor("SER"), ElementsAre("serve"));  // prefix, ignoring case
  EXPECT_THAT(d.root->SuggestionsFor("Launch"), ElementsAre("start"));  // a suggestion word
  EXPECT_THAT(d.root->SuggestionsFor("secret"), IsEmpty());             // hidden commands are not offered
  EXPECT_THAT(d.root->SuggestionsFor("xyzzy"), IsEmpty());
  // The limit is inclusive: "strt" needs one inserted letter to become "start", which is still
  // accepted at distance 1.
  d.root->suggestions_minimum_distance = 1;
  EXPECT_THAT(d.root->SuggestionsFor("strt"), ElementsAre("start"));
}

// An unknown word is an error at the root but not below it: lsit fails, while rules nope resolves
// to demo rules and leaves nope for that command's validator. Words after -- are not looked up as
// commands.
TEST(Find, ResolvesWithoutRunning) {
  Demo d;
  struct Case {
    Args line;
    std::string path;
    // What remains for the command to parse. Words that named commands are removed, while flags
    // and their values keep their order, so -v rules --profile=x create a leaves -v --profile=x a.
    Args rest;
    std::string err;
  } cases[] = {
      {{}, "demo", {}, ""},
      {{"serve", "--port", "80"}, "demo serve", {"--port", "80"}, ""},
      {{"--output", "json", "serve"}, "demo serve", {"--output", "json"}, ""},
      {{"-o", "serve"}, "demo", {"-o", "serve"}, ""},  // "serve" is the value of -o
      {{"-v", "rules", "--profile=x", "create", "a"}, "demo rules create", {"-v", "--profile=x", "a"}, ""},
      {{"rules", "nope"}, "demo rules", {"nope"}, ""},
      {{"--", "serve"}, "demo", {"--", "serve"}, ""},
      {{"lsit"}, "demo", {"lsit"}, "unknown command \"lsit\" for \"demo\""},
      {{"stat", "x"}, "demo", {"stat", "x"},
       "unknown command \"stat\" for \"demo\"\n\nDid you mean this?\n\tstatus\n\tstart\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    // Find returns a command even together with an error, which lets the path be checked in the
    // failing cases too.
    Command::Found found = d.root->Find(c.line);
    ASSERT_NE(found.cmd, nullptr);
    EXPECT_EQ(found.cmd->CommandPath(), c.path);
    EXPECT_EQ(found.args, c.rest);
    EXPECT_EQ(found.err.Message(), c.err);
  }
  EXPECT_EQ(d.out.str(), "");  // nothing ran
}

TEST(Execute, RunsTheNamedCommandWithItsFlags) {
  Demo d;
  // Covers the ways to write a value: separate word, attached shorthand and equals sign. Repeated
  // --tag values add up and keep their commas, giving [a,b c], whereas --allow splits x,y into two
  // hosts.
  ASSERT_FALSE(d.Run({"-v", "serve", "--tag", "a,b", "-p9000", "--allow=x,y", "--tag", "c", "--timeout", "2m"}));
  EXPECT_EQ(d.out.str(), "serving on 9000 (timeout 2m0s, tags [a,b c], allow [x y], verbose true)\n");
  EXPECT_EQ(d.err.str(), "");
  // The root remembers which command the last line reached, although the call was made on the
  // root.
  EXPECT_EQ(d.root->Executed()->CommandPath(), "demo serve");
  // The persistent flag is one flag, seen as given from the root too.
  EXPECT_TRUE(d.root->Flags().Changed("verbose"));
}

TEST(Execute, PrintsErrorsAndUsageUnlessSilenced) {
  Demo d;
  // The error line goes to the error stream and the usage text to the output stream, so the two
  // are checked apart.
  Error err = d.Run({"status"});
  EXPECT_EQ(err.Message(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(d.err.str(), "Error: accepts 1 arg(s), received 0\n");
  EXPECT_THAT(d.out.str(), HasSubstr("Usage:\n  demo status <name> [flags]\n"));

  // An unknown command prints a short pointer to --help in place of the usage block. The
  // suggestions are part of the error message itself.
  Demo unknown;
  EXPECT_TRUE(unknown.Run({"stat"}));
  EXPECT_EQ(unknown.err.str(),
            "Error: unknown command \"stat\" for \"demo\"\n\nDid you mean this?\n\tstatus\n\tstart\n\n"
            "Run 'demo --help' for usage.\n");

  Demo quiet;
  // Both fields are set on the root alone and still silence errors raised by serve. Silencing
  // affects printing: the error is still returned to the caller.
  quiet.root->silence_errors = true;
  quiet.root->silence_usage = true;
  EXPECT_EQ(quiet.Run({"serve", "--port", "x"}).Message(),
            R"(invalid argument "x" for "-p, --port" flag: strconv.ParseInt: parsing "x": invalid syntax)");
  EXPECT_EQ(quiet.Run({"serve", "--nope"}).Message(), "unknown flag: --nope");
  EXPECT_EQ(quiet.out.str() + quiet.err.str(), "");
}

TEST(Execute, FlagErrorHookIsInheritedUnlessOverridden) {
  Demo d;
  d.root->silence_errors = d.root->silence_usage = true;
  d.root->SetFlagErrorFunc([](Command&, const Error& err) { return Errorf("usage: %w", err); });
  // The nearest hook on the way up to the root replaces the others. An error in create gets the
  // prefix "create:" and no "usage:", while rules list, a sibling, falls back to the root's hook.
  d.Get({"rules", "create"}).SetFlagErrorFunc([](Command& c, const Error& err) {
    return Errorf("%s: %w", c.Name(), err);
  });
  EXPECT_EQ(d.Run({"serve", "--nope"}).Message(), "usage: unknown flag: --nope");
  EXPECT_EQ(d.Run({"rules", "list", "-x"}).Message(), "usage: unknown shorthand flag: 'x' in -x");
  EXPECT_EQ(d.Run({"rules", "create", "--mode"}).Message(), "create: flag needs an argument: --mode");
  // Argument errors do not go through the hook.
  EXPECT_EQ(d.Run({"serve", "x"}).Message(), R"(unknown command "x" for "demo serve")");
}

TEST(Execute, NearestPersistentPreRunRuns) {
  Demo d;
  std::vector<std::string> seen;
  d.root->persistent_pre_run = [&](Command& c, const Args& a) -> Error {
    seen.push_back("root:" + c.CommandPath() + ":" + std::to_string(a.size()));
    return {};
  };
  // This hook hides the root's for commands below rules. Its error becomes the result of the run.
  d.Get({"rules"}).persistent_pre_run = [&](Command& c, const Args&) -> Error {
    seen.push_back("rules:" + c.CommandPath());
    return Errorf("refused");
  };
  ASSERT_FALSE(d.Run({"status", "api"}));
  EXPECT_EQ(d.Run({"rules", "list"}).Message(), "refused");
  // Two lines ran and two entries were recorded, so hooks are not chained: rules list did not also
  // call the root's hook. The 1 is the number of arguments left after status was resolved.
  EXPECT_THAT(seen, ElementsAre("root:demo status:1", "rules:demo rules list"));
  EXPECT_EQ(d.out.str().find("no rules"), std::string::npos);  // the hook stopped the run step
}

TEST(Execute, VersionAndHelpRequests) {
  struct Case {
    Args line;
    std::string out_prefix;
  } cases[] = {
      {{"--version"}, "demo version 1.2.3\n"},
      {{}, "Demo shows how"},                       // not runnable: help
      {{"rules"}, "Manage access rules\n\nUsage:"},  // the same for a group
      {{"help"}, "Demo shows how"},
      {{"help", "rules", "create"}, "Create a rule\n\nUsage:\n  demo rules create"},
      {{"rules", "list", "--help"}, "List rules\n\nUsage:\n  demo rules list [flags]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    // Each line gets its own tree, so the prefix is compared with the output of that line alone.
    Demo d;
    Error err = d.Run(c.line);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(d.out.str().substr(0, c.out_prefix.size()), c.out_prefix);
    EXPECT_EQ(d.err.str(), "");
  }
  // All flags are parsed before help is looked at.
  Demo bad;
  EXPECT_TRUE(bad.Run({"serve", "-h", "--port", "x"}));
  Demo unknown;
  // Asking help about an unknown topic counts as success: the notice and the root's usage go to
  // the output stream.
  ASSERT_FALSE(unknown.Run({"help", "nope"}));
  EXPECT_THAT(unknown.out.str(), HasSubstr("Unknown help topic [`nope`]\nUsage:\n  demo [command]\n"));
}

TEST(Help, RootGolden) {
  Demo d;
  ASSERT_FALSE(d.Run({"--help"}));
  // The complete text is compared, so a change in column width, order or blank lines fails here.
  // The hidden command must not appear in the list.
  EXPECT_EQ(d.out.str(), R"(Demo shows how commands, flags, help and completion fit together.

Usage:
  demo [command]

Available Commands:
  completion  Generate shell completion scripts
  help        Help about any command
  rules       Manage access rules
  serve       Run the server
  start       Start a service
  status      Show the state of a service

Flags:
  -h, --help             help for demo
  -o, --output string    output format: text or json
      --profile string   configuration profile name
  -v, --verbose          print more
      --version          version for demo

Use "demo [command] --help" for more information about a command.
)");
}

TEST(Help, SubcommandGolden) {
  Demo d;
  ASSERT_FALSE(d.Run({"help", "serve"}));
  // Flags inherited from the root form a separate block, and each block pads its usage column to
  // its own longest entry.
  EXPECT_EQ(d.out.str(), R"(Serve runs the server in the foreground until it is stopped.

Usage:
  demo serve [flags]

Examples:
  demo serve --port 9000
  demo serve --config site.yaml

Flags:
      --allow strings      allowed hosts, comma-separated
      --config file        configuration file
      --dry-run            check the configuration and exit
  -h, --help               help for serve
  -p, --port int           port to listen on (default 8080)
      --root string        directory to serve
      --tag stringArray    tag stored with the server (repeatable)
      --timeout duration   how long to wait for a request (default 30s)

Global Flags:
  -o, --output string    output format: text or json
      --profile string   configuration profile name
  -v, --verbose          print more
)");
}

TEST(Help, GroupAliasesAndTopics) {
  Demo d;
  Command& rules = d.Get({"rules"});
  rules.aliases = {"rule", "r"};
  // This command has neither a run step nor children, which puts it under the help topics and not
  // among the available commands.
  rules.AddCommand(std::make_unique<Command>("syntax", "How rules are written"));
  ASSERT_FALSE(d.Run({"rules"}));
  EXPECT_EQ(d.out.str(), R"(Manage access rules

Usage:
  demo rules [command]

Aliases:
  rules, rule, r

Available Commands:
  create      Create a rule
  list        List rules

Flags:
  -h, --help   help for rules

Global Flags:
  -o, --output string    output format: text or json
      --profile string   configuration profile name
  -v, --verbose          print more

Additional help topics:
  demo rules syntax How rules are written

Use "demo rules [command] --help" for more information about a command.
)");
  Demo by_alias;
  by_alias.Get({"rules"}).aliases = {"r"};
  ASSERT_FALSE(by_alias.Run({"r", "list"}));
  EXPECT_EQ(by_alias.out.str(), "no rules\n");
  // The word typed is recorded on the group as well as on the last command, so the parent reports
  // its alias.
  EXPECT_EQ(by_alias.Get({"r", "list"}).Parent()->CalledAs(), "r");
}

TEST(Execute, RunStepsSeeTheContext) {
  Demo d;
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the run starts. The command is still entered, as seen shows, so a run step
  // has to look at the context itself.
  cancel();
  Error seen;
  d.Get({"start"}).run = [&](Command& c, const Args&) -> Error {
    seen = c.Context().Err();
    return c.Context().Err();
  };
  EXPECT_TRUE(Is(d.root->ExecuteContext(ctx, {"start", "x"}), ErrCanceled));
  EXPECT_TRUE(Is(seen, ErrCanceled));
  EXPECT_FALSE(d.root->Context().Err());  // not kept after the run
}

TEST(Execute, StreamsAndRootArgumentsWithValidator) {
  // A root that accepts any words sees a mistyped command as its own argument.
  Command root("tool");
  root.args = ArbitraryArgs();
  std::vector<std::string> got;
  root.run = [&](Command&, const Args& a) -> Error {
    got = a;
    return {};
  };
  // AddCommand returns the stored child, so its run step can be set in place. The child is needed
  // here: without one there would be no name to mistype.
  root.AddCommand(std::make_unique<Command>("list", "List things")).run = [](Command&, const Args&) -> Error {
    return {};
  };
  std::ostringstream out;
  root.SetOut(&out);
  ASSERT_FALSE(root.Execute({"lsit"}));
  EXPECT_THAT(got, ElementsAre("lsit"));
  // The child was given no stream of its own and takes the root's, even though it was added before
  // SetOut was called.
  EXPECT_EQ(&root.Commands()[0]->OutOrStdout(), &out);
}

}  // namespace
}  // namespace base::cli
