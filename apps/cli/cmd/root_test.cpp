/*
 * Drives the command tree through Harness and checks what a user would meet: exit status, standard
 * output, standard error and the settings left in the options record. A test fills env, profile or
 * extra first, then calls exec; it calls build beforehand when it has to add its own commands or
 * inspect the tree, and exec then runs that same tree. Other tests call helpers such as
 * skipsSettings or the patterns directly. The dumpable flag and the default logger belong to the
 * whole process, so the tests that change them put them back. TermsHarness, near the end, adds a
 * marker file that outlives a simulated restart.
 */
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/harness_testing.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/startup.h"
#include "apps/cli/consume/errors.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/strings.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/client/client.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {
namespace {

using base::cli::Command;

// Four settings are followed through their sources at once. In the case with empty environment
// values, ZARN_OUTPUT="" does not count as given, so the profile's json is used, while
// supervision, which the profile leaves out too, ends at the default native.
TEST(SettingsTest, FlagOverEnvironmentOverProfileOverDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    base::env::MapEnv env;
    config::Config profile;
    // The defaults row fixes the built-in values, so changing a default in the program means
    // changing it here and in the other rows that fall through to it.
    std::string wantEndpoint, wantFormat, wantGroup, wantSupervision;
  } cases[] = {
      {"defaults", {"probe"}, {}, {}, "https://api.zarn.dev", "text", "single", "native"},
      {"profile", {"probe"}, {},
       {.Endpoint = "https://p.example", .Output = "json", .ShareGroupMode = "per-share", .DaemonSupervision = "external"},
       "https://p.example", "json", "per-share", "external"},
      {"environment over profile",
       {"probe"},
       {{"ZARN_ENDPOINT", "https://e.example"}, {"ZARN_OUTPUT", "json"}, {"ZARN_SHARE_GROUP_MODE", "per-share"},
        {"ZARN_DAEMON_SUPERVISION", "external"}},
       {.Endpoint = "https://p.example", .Output = "text", .ShareGroupMode = "single", .DaemonSupervision = "native"},
       "https://e.example", "json", "per-share", "external"},
      {"empty environment values fall through to the profile",
       {"probe"},
       {{"ZARN_ENDPOINT", ""}, {"ZARN_OUTPUT", ""}, {"ZARN_DAEMON_SUPERVISION", ""}},
       {.Endpoint = "https://p.example", .Output = "json"},
       "https://p.example", "json", "single", "native"},
      {"flags over environment",
       {"probe", "--endpoint", "https://f.example", "-o", "text", "--supervision", "native"},
       {{"ZARN_ENDPOINT", "https://e.example"}, {"ZARN_OUTPUT", "json"}, {"ZARN_DAEMON_SUPERVISION", "external"}},
       {},
       "https://f.example", "text", "single", "native"},
  };
  for (Case& c : cases) {
    // A new harness per case, because the options record keeps what it resolved and would carry
    // one case's settings into the next.
    Harness h;
    h.env = c.env;
    h.profile = c.profile;
    EXPECT_EQ(h.exec(c.args), 0) << c.name << ": " << h.err.str();
    // Stops the test here if the probe command did not run; the resolved fields read below would
    // then say nothing about precedence.
    ASSERT_TRUE(h.probeRan) << c.name;
    EXPECT_TRUE(h.opts->resolved);
    EXPECT_EQ(h.opts->resolvedEndpoint, c.wantEndpoint) << c.name;
    EXPECT_EQ(h.opts->resolvedFormat, c.wantFormat) << c.name;
    EXPECT_EQ(h.opts->resolvedShareGroupMode, c.wantGroup) << c.name;
    EXPECT_EQ(h.opts->resolvedSupervision, c.wantSupervision) << c.name;
  }
}

// The profile name has to be settled before the profile is read, so it comes from the flag or the
// environment alone. With ZARN_PROFILE=work and --profile home the loader is asked for home.
TEST(SettingsTest, ProfileNameFromFlagOrEnvironment) {
  struct Case {
    std::vector<std::string> args;
    base::env::MapEnv env;
    std::string want;
  } cases[] = {
      {{"probe"}, {}, ""},
      {{"probe"}, {{"ZARN_PROFILE", "work"}}, "work"},
      {{"probe"}, {{"ZARN_PROFILE", ""}}, ""},  // an empty value selects the default profile
      {{"probe", "--profile", "home"}, {{"ZARN_PROFILE", "work"}}, "home"},
  };
  for (Case& c : cases) {
    Harness h;
    h.env = c.env;
    // A start value that no case expects: it tells a loader that was not called from one that was
    // called with the empty name.
    std::string asked = "unset";
    // Extra options run in order on the options record while the tree is built, so this has to be
    // pushed before exec. The lambda holds asked by reference, which outlives the call to exec.
    h.extra.push_back([&](globalOpts& o) {
      o.neighbours.LoadProfile = [&](const std::string&, const std::string& name) -> base::Result<config::Config> {
        asked = name;
        return config::Config{};
      };
    });
    // The harness's own loader is installed first; this one replaces it.
    EXPECT_EQ(h.exec(c.args), 0);
    EXPECT_EQ(asked, c.want);
  }
}

// Settings are checked in a fixed order, output format, colour, share group mode, supervision, and
// the first bad one ends the command. The first case has a bad output, colour and group mode
// together, and only the output is reported. Values are compared with case, so JSON and Native are
// refused.
TEST(SettingsTest, RefusalsAreUsageErrorsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    base::env::MapEnv env;
    config::Config profile;
    std::string want;
  } cases[] = {
      {"output first", {"probe", "-o", "yaml", "--color", "sometimes"}, {}, {.ShareGroupMode = "x"},
       "Error: invalid output format \"yaml\": must be \"text\" or \"json\"\n"},
      {"output is case-sensitive", {"probe"}, {{"ZARN_OUTPUT", "JSON"}}, {},
       "Error: invalid output format \"JSON\": must be \"text\" or \"json\"\n"},
      {"colour before group mode", {"probe"}, {{"ZARN_COLOR", "sometimes"}}, {.ShareGroupMode = "x"},
       "Error: invalid color mode \"sometimes\": must be auto, always, or never\n"},
      {"group mode from the profile", {"probe"}, {}, {.ShareGroupMode = "sometimes", .DaemonSupervision = "x"},
       "Error: invalid share group mode \"sometimes\": must be single or per-share\n"},
      {"supervision", {"probe", "--supervision", "Native"}, {}, {},
       "Error: invalid daemon supervision \"Native\": must be native or external\n"},
      {"control characters are quoted", {"probe", "-o", "a\x1b[2Jb"}, {}, {},
       "Error: invalid output format \"a\\x1b[2Jb\": must be \"text\" or \"json\"\n"},
  };
  for (Case& c : cases) {
    Harness h;
    h.env = c.env;
    h.profile = c.profile;
    EXPECT_EQ(h.exec(c.args), 2) << c.name;
    // The refusal has to come before the command body: a command must not start work on settings
    // that are partly invalid.
    EXPECT_FALSE(h.probeRan) << c.name;
    EXPECT_EQ(h.err.str(), c.want) << c.name;
    EXPECT_EQ(h.out.str(), "") << c.name;
  }
}

// Checks identity and not just text: wrapping the loader's error would change what it renders as
// and could hide the kind that the exit status is derived from.
TEST(SettingsTest, ProfileLoaderErrorIsReturnedUnchanged) {
  Harness h;
  base::Error loaderErr = base::NewError("cli: invalid config file: line 3");
  h.profileErr = loaderErr;
  h.build();
  EXPECT_TRUE(h.opts->resolveSettings().SameAs(loaderErr));
}

TEST(SettingsTest, DefaultLoaderReadsTheProfileFiles) {
  testsupport::TempDir dir;
  globalOpts o;
  o.applyDefaults();
  // A missing profile file is no failure: the loader answers with an empty Config, which lets the
  // later sources supply the values.
  base::Result<config::Config> missing = o.neighbours.LoadProfile(dir.path(), "");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, config::Config{});
  dir.WriteFile("config.yaml", "endpoint: https://staging.example\n");
  base::Result<config::Config> present = o.neighbours.LoadProfile(dir.path(), "");
  ASSERT_TRUE(present.has_value()) << present.error().Message();
  EXPECT_EQ(present->Endpoint, "https://staging.example");
  // A profile name that would climb out of the directory is refused as a configuration error. The
  // config.yaml written above is there, so the refusal is about the name and not about a missing
  // file.
  base::Result<config::Config> bad = o.neighbours.LoadProfile(dir.path(), "../config");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(exitcode::FromError(bad.error()), exitcode::kConfig);
}

// Colour is decided per stream, ASCII once for both. Under auto a stream is coloured if it is a
// terminal and NO_COLOR is absent; an empty NO_COLOR still counts as present. An explicit always
// wins over both. In the last case the empty LC_ALL is passed over and LC_CTYPE=C outranks the
// UTF-8 LANG, so output is ASCII; no locale variables at all does not mean ASCII.
TEST(SettingsTest, ColourAndASCII) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    base::env::MapEnv env;
    config::Config profile;
    bool outTTY, errTTY;
    bool wantOut, wantErr, wantASCII;
  } cases[] = {
      {"auto on terminals", {"probe"}, {{"LANG", "en_US.UTF-8"}}, {}, true, true, true, true, false},
      {"auto, empty NO_COLOR", {"probe"}, {{"NO_COLOR", ""}}, {}, true, true, false, false, false},
      {"auto follows each stream", {"probe"}, {}, {}, false, true, false, true, false},
      {"always through NO_COLOR and pipes", {"probe", "--color", "always"}, {{"NO_COLOR", "1"}}, {}, false, false,
       true, true, false},
      {"never from the environment", {"probe"}, {{"ZARN_COLOR", "never"}}, {}, true, true, false, false, false},
      {"profile colour", {"probe"}, {}, {.Color = "always"}, false, false, true, true, false},
      {"C locale is ASCII", {"probe"}, {{"LC_ALL", ""}, {"LC_CTYPE", "C"}, {"LANG", "en_US.UTF-8"}}, {}, false,
       false, false, false, true},
  };
  for (Case& c : cases) {
    Harness h;
    h.env = c.env;
    h.profile = c.profile;
    // The terminal state is set by hand, so the result does not depend on how the test run itself
    // is connected.
    h.outTTY = c.outTTY;
    h.errTTY = c.errTTY;
    ASSERT_EQ(h.exec(c.args), 0) << c.name;
    EXPECT_EQ(h.opts->outColor, c.wantOut) << c.name;
    EXPECT_EQ(h.opts->errColorOn, c.wantErr) << c.name;
    EXPECT_EQ(h.opts->ascii, c.wantASCII) << c.name;
  }
}

// The explicit flag separates an unset variable from one set to empty: both give an empty product,
// but the second counts as the user's choice. A value that is malformed or uses the program's own
// name is dropped and counts as not given, and the command still succeeds.
TEST(SettingsTest, ClientProduct) {
  struct Case {
    base::env::MapEnv env;
    bool verbose;
    std::string want;
    bool wantExplicit;
    std::string wantErr;
  } cases[] = {
      {{}, false, "", false, ""},
      {{{"ZARN_CLIENT_PRODUCT", ""}}, false, "", true, ""},
      {{{"ZARN_CLIENT_PRODUCT", "myapp/1.2.3"}}, false, "myapp/1.2.3", true, ""},
      {{{"ZARN_CLIENT_PRODUCT", "zarn-cli/9"}}, false, "", false, ""},
      {{{"ZARN_CLIENT_PRODUCT", "not a product"}}, true, "", false,
       "[debug] ignoring invalid ZARN_CLIENT_PRODUCT: expected name/version with token characters (e.g. "
       "myapp/1.2.3), at most 64 bytes, not named zarn-cli\n"},
  };
  for (Case& c : cases) {
    Harness h;
    h.env = c.env;
    std::vector<std::string> args = {"probe"};
    // The note about an ignored value is a debug line, so it takes -v to appear; without it
    // standard error stays empty.
    if (c.verbose) args.push_back("-v");
    EXPECT_EQ(h.exec(args), 0);
    EXPECT_EQ(h.opts->resolvedClientProduct, c.want);
    EXPECT_EQ(h.opts->resolvedClientProductExplicit, c.wantExplicit);
    EXPECT_EQ(h.err.str(), c.wantErr);
  }
}

// Separates the decision from the printing: insecureEndpointWarning gives the text for an
// endpoint, or an empty string, and warnInsecureEndpoint writes it at most once for the options
// record. Loopback hosts in name, IPv4 and bracketed IPv6 form are exempt, as are https and text
// that does not parse as a URL.
TEST(SettingsTest, PlainHTTPWarningOncePerProcess) {
  for (std::string_view local : {"http://localhost:8080", "http://LOCALHOST", "http://127.0.0.1:9", "http://[::1]:80",
                                  "https://api.example", "::not a url"}) {
    EXPECT_EQ(insecureEndpointWarning(local), "") << local;
  }
  Harness h;
  // The scheme is in capitals to show that it is compared without regard to case, while the
  // warning repeats the endpoint as it was typed.
  ASSERT_EQ(h.exec({"probe", "--endpoint", "HTTP://api.example:8080"}), 0);
  // Two calls in a row, yet the text expected below holds a single warning.
  h.opts->warnInsecureEndpoint();
  h.opts->warnInsecureEndpoint();
  EXPECT_EQ(h.err.str(),
            "Warning: your authorization credential would travel unencrypted: HTTP://api.example:8080 uses plain "
            "http on a non-local address — use https\n");

  // The warning never stops a command; the SDK client itself refuses such a base URL.
  base::Result<sdk::zarn::Client> client =
      sdk::zarn::NewClient(sdk::zarn::BearerToken("tok"), {sdk::zarn::WithBaseURL("http://api.example:8080")});
  // The client is built with the same kind of address but without the command layer, which shows
  // that the refusal is the SDK's own and does not depend on the warning having been printed.
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().Message().find("must use https unless it targets localhost"), std::string::npos)
      << client.error().Message();
}

// The tree is built by hand because skipsSettings looks at names and ancestors alone. man inherits
// the exemption from docs, whereas validate-test-resource has it by its own name although its
// parent daemon does not; run, its sibling, therefore still resolves settings.
TEST(RootTest, SkipsSettings) {
  Command root("zarn");
  Command& daemon = root.AddCommand(std::make_unique<Command>("daemon"));
  Command& validate = daemon.AddCommand(std::make_unique<Command>("validate-test-resource"));
  Command& run = daemon.AddCommand(std::make_unique<Command>("run"));
  Command& docs = root.AddCommand(std::make_unique<Command>("docs"));
  Command& man = docs.AddCommand(std::make_unique<Command>("man"));
  Command& complete = root.AddCommand(std::make_unique<Command>("__completeNoDesc"));
  Command& list = root.AddCommand(std::make_unique<Command>("list"));
  for (Command* c : {&validate, &man, &complete, &docs}) EXPECT_TRUE(skipsSettings(*c)) << c->Name();
  for (Command* c : {&root, &daemon, &run, &list}) EXPECT_FALSE(skipsSettings(*c)) << c->Name();
}

// A command that may hold keys (any that resolves settings, `daemon run` among them) is no
// longer dumpable by the time it runs: no core file, no ptrace or /proc memory reads by other
// processes of the user.
TEST(RootTest, CommandsThatResolveSettingsRunUndumpable) {
  struct Case {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{"keys"}, 0},
      {{"daemon", "keys"}, 0},
      {{"docs", "keys"}, 1},
  };
  for (const Case& c : cases) {
    // The dumpable flag is process-wide and nothing sets it back after a command has cleared it.
    // Without this reset the docs case would read the 0 left by the case before it.
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    Harness h;
    h.build();
    // Neither expected value, so a probe that did not run fails the comparison instead of passing
    // as 0.
    int during = -1;
    auto probe = std::make_unique<Command>("keys", "holds keys");
    probe->run = [&](Command&, const base::cli::Args&) -> base::Error {
      // Read inside the command body: what matters is the state while keys may be in memory, not
      // the state after exec has returned.
      during = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
      return {};
    };
    Command* parent = h.root.get();
    // For two words the probe is hung below an existing command, since it is the ancestor that
    // decides whether settings are resolved: below daemon they are, below docs they are not.
    if (c.args.size() > 1) parent = h.root->Find({c.args[0]}).cmd;
    ASSERT_NE(parent, nullptr);
    parent->AddCommand(std::move(probe));
    EXPECT_EQ(h.exec(c.args), 0) << c.args[0] << ": " << h.err.str();
    EXPECT_EQ(during, c.want) << c.args[0];
  }
  // Leaves the test process dumpable again for the tests that follow, as the last command run may
  // have cleared the flag.
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
}

// An invalid ZARN_OUTPUT would end a command with status 2 if settings were resolved, so status 0
// proves that they were left alone. Help and version have to work even with a broken environment.
TEST(RootTest, CommandsThatSkipSettingsIgnoreInvalidSettings) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"help"}, {"--version"}, {"help", "list"}}) {
    Harness h;
    h.env = {{"ZARN_OUTPUT", "yaml"}};
    EXPECT_EQ(h.exec(args), 0) << args[0] << ": " << h.err.str();
    EXPECT_FALSE(h.opts->resolved);
  }
  Harness h;
  h.env = {{"ZARN_OUTPUT", "yaml"}};
  EXPECT_EQ(h.exec({}), 2);  // the bare root resolves settings
}

// Collects the answers to a mistyped or incomplete command line. lsit is matched to list by
// spelling, while resolve leads to share, a name that is not close to it; a word near nothing gets
// the pointer to --help. The flag prints the bare version, the command adds the platform.
TEST(RootTest, RootRunAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int want;
    std::string wantOutPrefix, wantErr;
  } cases[] = {
      {{}, 0, "Publish a local app", ""},
      {{"version"}, 0, "zarn version 4.8.0 (linux/", ""},
      {{"--version"}, 0, "zarn version 4.8.0\n", ""},
      {{"lsit"}, 2, "", "Error: unknown command \"lsit\" — did you mean `zarn list`?\n"},
      {{"resolve"}, 2, "", "Error: unknown command \"resolve\" — did you mean `zarn share`?\n"},
      {{"xyzzyplugh"}, 2, "", "Error: unknown command \"xyzzyplugh\" — run `zarn --help` for the command list\n"},
      {{"version", "extra"}, 2, "", "Error: unknown command \"extra\" for \"zarn version\"\n"},
      {{"status"}, 2, "", "Error: accepts 1 arg(s), received 0\n\n  usage: zarn status <CRID> [flags]\n"},
      {{"list", "--nope"}, 2, "", "Error: unknown flag: --nope\n"},
      {{"list", "extra"}, 2, "", "Error: unknown command \"extra\" for \"zarn list\"\n"},
  };
  for (Case& c : cases) {
    Harness h;
    EXPECT_EQ(h.exec(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
    // Compared by prefix because help text is long and the version line goes on with the
    // architecture, which differs between builds.
    EXPECT_TRUE(h.out.str().starts_with(c.wantOutPrefix)) << h.out.str();
    EXPECT_EQ(h.err.str(), c.wantErr);
  }
}

// A command line that names get builds get alone; it reads, refuses and helps as with every
// command built.
TEST(RootTest, GetAloneAnswersAsInTheWholeTree) {
  // Covers help, a missing argument, an unknown flag, a surplus argument, a malformed CRID and an
  // empty flag value, so that both trees are compared on refusals as well as on help.
  const std::vector<std::vector<std::string>> lines = {
      {"get", "--help"}, {"get"}, {"get", "--nope"}, {"get", "a", "b"}, {"get", "not-a-crid"},
      {"get", "--file", "", "x"},
  };
  for (const auto& args : lines) {
    Harness whole, alone;
    // Has to be set before exec builds the tree, as it decides which commands are created.
    alone.named = args[0];
    // The full tree's answer is the reference. No text is written down here, so rewording a
    // message needs no change as long as both trees give the same one.
    const int wantStatus = whole.exec(args);
    EXPECT_EQ(alone.exec(args), wantStatus) << base::Join(args, " ");
    EXPECT_EQ(alone.out.str(), whole.out.str()) << base::Join(args, " ");
    EXPECT_EQ(alone.err.str(), whole.err.str()) << base::Join(args, " ");
    // Proves that the short tree really was built; otherwise two full trees would be compared and
    // the equality above would mean nothing.
    EXPECT_LT(alone.root->Commands().size(), whole.root->Commands().size());
  }
}

// Wrong argument counts are usage errors with the framework's text, refused before settings,
// the client or standard input are touched.
TEST(RootTest, ArityErrorsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"preview", "get"}, "accepts 1 arg(s), received 0"},
      {{"preview", "set", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"preview", "upload", "a"}, "accepts 2 arg(s), received 1"},
      {{"preview", "remove", "a", "b", "c"}, "accepts 2 arg(s), received 3"},
      {{"preview", "clear"}, "accepts 1 arg(s), received 0"},
      {{"publisher", "set"}, "accepts 1 arg(s), received 0"},
      {{"publisher", "clear", "x"}, "unknown command \"x\" for \"zarn publisher clear\""},
      {{"origin-header", "set", "a"}, "accepts 2 arg(s), received 1"},
      {{"origin-header", "clear", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"identity", "enable"}, "accepts 1 arg(s), received 0"},
      {{"identity", "disable", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"identity", "status"}, "accepts 1 arg(s), received 0"},
      {{"get"}, "accepts 1 arg(s), received 0"},
      {{"share", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"stop"}, "accepts 1 arg(s), received 0"},
      {{"docs"}, "accepts 1 arg(s), received 0"},
      {{"completion", "bash", "zsh"}, "accepts 1 arg(s), received 2"},
  };
  for (Case& c : cases) {
    Harness h;
    // Standard input holds data, so a command that read it before checking its arguments would
    // move the read position tested below.
    h.in.str("secret\n");
    EXPECT_EQ(h.exec(c.args), 2) << c.args[0];
    EXPECT_EQ(h.err.str(), "Error: " + c.err + "\n");
    EXPECT_EQ(h.out.str(), "");
    EXPECT_FALSE(h.opts->resolved) << c.args[0];
    // Position 0 means that not a byte was consumed, which matters for commands that take a secret
    // from standard input: a wrong call must not swallow it.
    EXPECT_EQ(h.in.tellg(), 0) << c.args[0];
  }
}

// Every command in the tree, including those added later, refuses arguments only with usage
// errors: a validator taken from the framework without the wrap fails here.
TEST(RootTest, EveryArgumentRefusalIsAUsageError) {
  Harness h;
  h.build();
  // An explicit stack for a walk over the whole tree. Children are pushed as their parent is
  // popped; the order of visits does not matter, as commands are checked one by one.
  std::vector<Command*> todo{h.root.get()};
  int refusals = 0;
  while (!todo.empty()) {
    Command* c = todo.back();
    todo.pop_back();
    for (Command* sub : c->Commands()) todo.push_back(sub);
    // A command without a validator has nothing to refuse with here, and calling an empty function
    // would throw.
    if (!c->args) continue;
    // Zero to three arguments go past both ends for commands that take one or two: with
    // exactArgs(2), the counts 0, 1 and 3 are refused and 2 is accepted.
    for (size_t n = 0; n <= 3; ++n) {
      // The validator is called directly, so no command body runs and no settings are needed.
      base::Error err = c->args(*c, base::cli::Args(n, "unexpected"));
      if (!err) continue;
      ++refusals;
      EXPECT_EQ(exitcode::FromError(err), exitcode::kUsage) << c->CommandPath() << " with " << n << " argument(s)";
    }
  }
  // A lower bound on refusals, so the test cannot pass by walking an empty tree or one whose
  // validators accept everything. Removing many commands may require lowering it.
  EXPECT_GT(refusals, 30);
}

// The flag and the command of the same name both print a version, but only the flag counts here.
// The answer is read from the root after its flags were parsed, hence exec first.
TEST(RootTest, VersionFlagGiven) {
  Harness h;
  ASSERT_EQ(h.exec({"--version"}), 0);
  EXPECT_TRUE(versionFlagGiven(*h.root));
  Harness h2;
  ASSERT_EQ(h2.exec({"version"}), 0);
  EXPECT_FALSE(versionFlagGiven(*h2.root));
}

// The hint is added around the error, not in place of it: the text starts with the original
// message, the status becomes that of a usage error, and base::Is still finds the original
// underneath.
TEST(RootTest, UsageErrorWithHint) {
  base::Error err = usageErrorWithHint(sdk::zarn::ErrInvalidResourceRequest, "try GET /v1/me");
  EXPECT_EQ(err.Message(), "zarn: invalid resource request\n\n  try GET /v1/me");
  EXPECT_EQ(exitcode::FromError(err), 2);
  EXPECT_TRUE(base::Is(err, sdk::zarn::ErrInvalidResourceRequest));
}

// A native runtime whose close the test observes.
class fakeRuntime final : public registeredNativeRuntime {
 public:
  // An empty base::Error makes Close succeed; one with text makes it report that failure.
  explicit fakeRuntime(base::Error closeErr) : closeErr_(std::move(closeErr)) {}
  base::Error Close() override {
    // Counts calls instead of setting a flag, so a second close of the same runtime would be
    // noticed.
    ++closed;
    return closeErr_;
  }
  base::Result<std::shared_ptr<AgentStateStore>> Handoff() override { return nullptr; }
  base::Error RecoverCredentialAfterDeviceAuthorizationFailure(const base::Context&, int, const std::string&,
                                                             RecoveryCredentialProvider) override {
    return {};
  }
  int closed = 0;

 private:
  base::Error closeErr_;
};

TEST(RunTest, CancelledCommandSaysWhatItLeftExits130AndClosesTheRuntime) {
  for (const std::string note : {"", "nothing was published"}) {
    Harness h;
    h.build();
    auto runtime = std::make_shared<fakeRuntime>(base::Error());
    // The test owns the cancel function and hands ctx to exec, so the command below can play the
    // interrupt at a known moment.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto waits = std::make_unique<Command>("waits", "waits for the context");
    waits->run = [&](Command& c, const base::cli::Args&) -> base::Error {
      // Attached from inside the command, as a real one would on opening the runtime. run then has
      // to close it and clear the field, which is checked at the end; the test keeps its own
      // reference to read the counter.
      h.opts->nativeRuntime = runtime;
      h.opts->interruptNote = note;
      cancel();
      // The cancellation is wrapped with %w under other text, so run has to recognise it through
      // the chain and must not compare the outermost error.
      return base::Errorf("waiting: %w", c.Context().Err());
    };
    h.root->AddCommand(std::move(waits));
    EXPECT_EQ(h.exec({"waits"}, ctx), 130);
    // One line, never the error itself.
    EXPECT_EQ(h.err.str(), note.empty() ? "interrupted\n" : "interrupted; " + note + "\n");
    EXPECT_EQ(runtime->closed, 1);
    EXPECT_EQ(h.opts->nativeRuntime, nullptr);
  }
}

// What a new user tripped over, answered where they met it: the usage line of a command given no
// CRID, the access actions, and how an externally supervised directory is run.
TEST(RunTest, ErrorsAndHelpsSayWhatToDoNext) {
  // Checks fragments and not whole messages, leaving the surrounding wording free. list fits two
  // actions and both are offered. The 46-character CRID passes the argument count and fails when
  // the client is opened; the length hint is then added and the status stays 1.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> want;  // on standard error, or standard output for help
  } cases[] = {
      {{"status"}, 2, {"accepts 1 arg(s), received 0", "\n\n  usage: zarn status <CRID>"}},
      {{"inspect", "a", "b"}, 2, {"accepts 1 arg(s), received 2", "usage: zarn inspect <CRID>"}},
      {{"access", "list", "x"}, 2,
       {"unknown access action", "the actions are invite, list_invitations, list_grants",
        "did you mean list_invitations or list_grants?"}},
      {{"access", "revoke_grnt", "x", "y"}, 2, {"did you mean revoke_grant?"}},
      {{"status", std::string(46, 'a')}, 1,
       {"no service in this test\n\n  a CRID is 47 or 60 characters long; this one has 46"}},
      {{"login", "--help"}, 0,
       {"OMBRIX_KEY_PROVIDER=local-key OMBRIX_LOCAL_KEY_FD=9 zarn login --anonymous --supervision external 9< <(cat "
        "key)",
        "a pipe or a connected local socket"}},
      {{"daemon", "run", "--help"}, 0,
       {"curl --unix-socket ~/.local/state/zarn/connector-v2/daemon.sock -X POST http://zarn/reload",
        "until 30 seconds have passed", "OMBRIX_LOCAL_KEY_FD=9 zarn daemon run 9< <(cat key)",
        "inherited pipe or connected local socket (a file is refused)"}},
  };
  for (const Case& c : cases) {
    Harness h;
    // Makes the client fail with a fixed text, so a command that gets as far as opening it stops
    // there without a network.
    h.extra.push_back([](globalOpts& o) {
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::unexpected(base::NewError("no service in this test"));
      };
    });
    EXPECT_EQ(h.exec(c.args), c.code) << c.args[0] << h.err.str();
    // Help goes to standard output and errors to standard error, so the expected status also picks
    // the stream to search.
    const std::string text = c.code == 0 ? h.out.str() : h.err.str();
    for (const std::string& w : c.want) EXPECT_NE(text.find(w), std::string::npos) << c.args[0] << ": " << text;
  }
  // A name that is close to no action names none.
  Harness far;
  EXPECT_EQ(far.exec({"access", "zzzzzzzz", "x"}), 2);
  EXPECT_EQ(far.err.str().find("did you mean"), std::string::npos) << far.err.str();
}

// The length hint of a CRID-looking argument follows whatever the error renders as: a refusal
// that shows its user message, and a known connector error with its own detail and hint blocks.
TEST(RunTest, CRIDLengthHintFollowsTheRenderedError) {
  // One character short of 47, the shorter valid length, which makes it look like a CRID that lost
  // a character when copied.
  const std::string typed(46, 'a');
  const std::string lengthHint = "\n  a CRID is 47 or 60 characters long; this one has 46\n";
  auto unreachable = std::make_shared<sdk::zarn::AssignmentRecoveryRequiredError>();
  // The attempts and the elapsed time come back in the expected text as "after 4 attempts over
  // 2s", and Last as its tail, so these values and that text have to change together.
  unreachable->Attempts = 4;
  unreachable->Elapsed = base::kSecond * 2;
  unreachable->Last = base::NewError("lookup hub.zarn.example: no such host");
  const base::Error runtimeErr(unreachable);
  // Both commands get the same client error, yet get answers with its own refusal of the argument
  // and status 8, while status shows the known connector error with status 11. In both, the length
  // hint comes last, after a blank line.
  struct Case {
    std::string command;
    int code;
    std::string want;
  } cases[] = {
      {"get", 8, "Error: a valid CRID is required; copy it from the resource listing\n" + lengthHint},
      {"status", 11,
       "Error: The Zarn platform couldn't give this Connector its platform assignment right now — it's busy, moving "
       "capacity, or briefly unreachable from this machine.\n\n"
       "  zarn: assignment retry budget exhausted after 4 attempts over 2s; surface recovery: lookup "
       "hub.zarn.example: no such host\n\n"
       "  Hint: this is usually temporary and nothing on this machine needs to change. Run the same command again "
       "in a few minutes; if it keeps happening, check this machine's outbound network access and contact Ombrix "
       "support.\n" +
           lengthHint},
  };
  for (const Case& c : cases) {
    Harness h;
    h.extra.push_back([&](globalOpts& o) {
      o.openAPIClient = [&](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::unexpected(runtimeErr);
      };
    });
    EXPECT_EQ(h.exec({c.command, typed}), c.code) << c.command;
    EXPECT_EQ(h.err.str(), c.want) << c.command;
  }
}

// The command's own failure decides the exit status, here 7 for an existing destination; trouble
// while closing the runtime is reported after it as a warning. The warning is redacted too: the
// key in the close error is printed as om_***.
TEST(RunTest, RuntimeCloseFailureWarnsAndKeepsTheStatus) {
  Harness h;
  h.build();
  auto runtime = std::make_shared<fakeRuntime>(base::NewError("unlock om_live_secretsecret: busy"));
  auto fails = std::make_unique<Command>("fails", "fails after opening the runtime");
  fails->run = [&](Command&, const base::cli::Args&) -> base::Error {
    h.opts->nativeRuntime = runtime;
    return base::Errorf("sync: %w", consume::ErrDestinationExists);
  };
  h.root->AddCommand(std::move(fails));
  EXPECT_EQ(h.exec({"fails"}), 7);
  EXPECT_EQ(h.err.str(),
            "Error: sync: the destination already exists\n"
            "Warning: local native-state cleanup reported a problem: unlock om_***: busy\n");
}

TEST(RunTest, ErrorsAreRedactedAndColouredWithoutSettings) {
  struct Case {
    std::vector<std::string> args;
    int want;
    std::string wantErr;
  } cases[] = {
      // With an extra argument the command fails before settings resolution: automatic colour.
      {{"leaks", "x"}, 2, "\x1b[31m\x1b[1mError:\x1b[0m unknown command \"x\" for \"zarn leaks\"\n"},
      {{"leaks", "--color", "never"}, 1, "Error: request with Authorization: Bearer *** failed\n"},
  };
  for (Case& c : cases) {
    Harness h;
    // Standard error poses as a terminal, so automatic colour would be on. The first case shows
    // that it is, even though settings were not resolved; in the second, --color never was
    // resolved and turns it off.
    h.errTTY = true;
    h.build();
    auto fails = std::make_unique<Command>("leaks", "fails with a credential in its text");
    fails->run = [](Command&, const base::cli::Args&) -> base::Error {
      return base::NewError("request with Authorization: Bearer abc.def failed");
    };
    // Gives the command an arity check, so the extra argument in the first case is refused before
    // its body and before settings.
    fails->args = noArgs();
    h.root->AddCommand(std::move(fails));
    EXPECT_EQ(h.exec(c.args), c.want);
    EXPECT_EQ(h.err.str(), c.wantErr);
  }
}

// Both errors speak of a directory with an unsafe mode, so their text cannot tell them apart. What
// decides is the kind: the path in a service error is not one on this machine, and advice to
// change its mode would mislead.
TEST(RunTest, UnsafeDirectoryExplanation) {
  struct Case {
    const char* name;
    base::Error err;
    bool wantExplained;
  } cases[] = {
      {"plain error", base::NewError("open /tmp/x: directory component /tmp/x has unsafe mode 0777"), true},
      {"service error naming the directory", [] {
         api::Error e;
         e.StatusCode = 400;
         e.Detail = "directory component /srv/state has unsafe mode 0775";
         return base::Error(std::make_shared<const api::Error>(std::move(e)));
       }(),
       false},
  };
  for (Case& c : cases) {
    Harness h;
    int explained = 0;
    h.extra.push_back([&](globalOpts& o) {
      // Replaces the real explainer with one that counts its calls and adds a recognisable word,
      // so the test sees both whether it was asked and whether its answer was printed.
      o.neighbours.ExplainUnsafeDirectory = [&](const base::Error& err) {
        ++explained;
        return base::Errorf("%w (fix it with chmod go-w)", err);
      };
    });
    h.build();
    auto fails = std::make_unique<Command>("fails", "fails");
    fails->run = [&](Command&, const base::cli::Args&) { return c.err; };
    h.root->AddCommand(std::move(fails));
    h.exec({"fails"});
    EXPECT_EQ(explained, c.wantExplained ? 1 : 0) << c.name;
    EXPECT_EQ(h.err.str().find("chmod") != std::string::npos, c.wantExplained) << c.name;
  }
}

// A tree like the real one below daemon: `daemon run` with the job-log flags.
void addDaemon(Command& root) {
  // Find can answer with a command other than the one asked for, so the name is compared before
  // anything is removed. Without the removal the tree would hold two commands named daemon.
  if (Command* placeholder = root.Find({"daemon"}).cmd; placeholder != nullptr && placeholder->Name() == "daemon") {
    // RemoveCommand hands over ownership. The old command is destroyed at the end of this block,
    // and placeholder must not be used after that.
    std::unique_ptr<Command> removed = root.RemoveCommand(placeholder);
  }
  auto daemon = std::make_unique<Command>("daemon", "Run the local sharing daemon");
  auto runCmd = std::make_unique<Command>("run", "runs");
  // The flags have to be declared, or parsing would refuse them as unknown before the platform
  // check could answer.
  runCmd->Flags().String("job-stdout-log", "", "");
  runCmd->Flags().String("job-stderr-log", "", "");
  runCmd->run = [](Command&, const base::cli::Args&) { return base::Error(); };
  daemon->AddCommand(std::move(runCmd));
  daemon->AddCommand(std::make_unique<Command>("status", "status"));
  root.AddCommand(std::move(daemon));
}

TEST(RunTest, DaemonRunRefusesJobLogFlagsBeforeSettings) {
  Harness h;
  // An invalid setting that would give status 2 and another message. Status 1 with the flag's own
  // text shows that the job-log check comes first.
  h.env = {{"ZARN_OUTPUT", "yaml"}};
  h.build();
  addDaemon(*h.root);
  EXPECT_EQ(h.exec({"daemon", "run", "--job-stdout-log", "/tmp/out.log"}), 1);
  EXPECT_EQ(h.err.str(), "Error: native background-job log flags are supported only on Windows\n");
  EXPECT_FALSE(h.opts->resolved);
}

TEST(RunTest, DaemonLoggerSwitch) {
  // Kept because useDaemonLogger replaces the logger of the whole process.
  base::log::Logger saved = base::log::Default();
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"daemon"}, true},
      {{"daemon", "run", "--job-stdout-log", "x"}, true},
      {{"-o", "json", "daemon", "status"}, true},
      {{"list"}, false},
      {{"version"}, false},
      {{"nosuchcommand"}, false},
  };
  for (Case& c : cases) {
    Harness h;
    h.build();
    addDaemon(*h.root);
    std::ostringstream logs;
    output::OStreamWriter logsW(&logs);
    // Finding the command takes knowledge of the flags: in "-o json daemon status" the word json
    // is the value of -o and not the command. An unknown name leaves the logger alone.
    EXPECT_EQ(useDaemonLogger(*h.root, c.args, &logsW), c.want) << c.args[0];
    if (c.want) {
      base::log::Info("daemon started", {});
      EXPECT_NE(logs.str().find("level=INFO msg=\"daemon started\""), std::string::npos) << logs.str();
    }
    // Restored inside the loop: the new logger writes to logs, which is destroyed at the end of
    // this pass, so a later log call would use a dead stream.
    base::log::SetDefault(saved);
  }
}

// The patterns are tried at their edges. A decision ID is 64 characters in lower case, and 129
// characters after acct_ are too many. An access code may have one space or hyphen in the middle;
// its two groups leave the separator out, so joining them gives the six digits.
TEST(StartupTest, Patterns) {
  EXPECT_TRUE(re2::RE2::FullMatch(std::string(64, 'a'), decisionIDPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch(std::string(64, 'A'), decisionIDPattern()));
  EXPECT_TRUE(re2::RE2::FullMatch("acct_1AbC", paymentAccountPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("acct_" + std::string(129, 'a'), paymentAccountPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("price_a-b", paymentPricePattern()));
  std::string a, b;
  for (std::string_view code : {"123456", "123 456", "123-456"}) {
    EXPECT_TRUE(re2::RE2::FullMatch(code, accessRequestCodePattern(), &a, &b)) << code;
    EXPECT_EQ(a + b, "123456");
  }
  EXPECT_FALSE(re2::RE2::FullMatch("123  456", accessRequestCodePattern()));
  // Leading zeros count as digits, so such a value has to be kept as text: read as a number, 042
  // would lose its first digit.
  EXPECT_TRUE(re2::RE2::FullMatch("042", threeDigitPattern()));
  EXPECT_EQ(approvalLifetimes().at("never"), "");
  EXPECT_FALSE(approvalLifetimes().contains("2d"));
}

}  // namespace
}  // namespace cli::cmd

namespace cli::cmd {
namespace {

// A terms marker kept as a file in the state directory, and a command that shows the notice
// and then fails or writes its JSON result.
struct TermsHarness : Harness {
  // Makes the command fail after the notice was begun but before a result is written. restart does
  // not reset it.
  bool fail = false;

  std::string markerPath() const { return tmp.path() + "/state/terms"; }
  std::string marker() const {
    std::ifstream f(markerPath());
    std::stringstream s;
    s << f.rdbuf();
    return f ? s.str() : "<none>";
  }

  // The order matters: the state directory has to exist because writing a file does not create its
  // parents, the hooks have to be in extra before build applies them, and the command can be added
  // only once there is a root. Without fakeMarker the program's own marker code stays in place.
  void setUp(bool fakeMarker = true) {
    env.Set("ZARN_CONNECTOR_STATE_DIR", tmp.path() + "/state");
    std::filesystem::create_directories(tmp.path() + "/state");
    if (fakeMarker) {
      extra.push_back([this](globalOpts& o) {
        o.neighbours.TermsNoticeShown = [this](const std::string& dir, const std::string& v) -> base::Result<bool> {
          EXPECT_EQ(dir, tmp.path() + "/state");
          return marker() == v + "\n";
        };
        o.neighbours.MarkTermsNoticeShown = [this](const std::string&, const std::string& v) {
          // Opening for output empties the file first, so a newer version replaces the old one
          // instead of being appended.
          std::ofstream(markerPath()) << v << "\n";
          return base::Error();
        };
      });
    }
    build();
    auto share = std::make_unique<Command>("exposes", "shows the terms notice");
    share->run = [this](Command&, const base::cli::Args&) -> base::Error {
      // In text mode this prints the notice at once; in JSON mode it is held back for the result.
      // It comes before the failure below, which lets a test see what a failed command leaves
      // behind.
      opts->beginTermsNotice();
      if (fail) return base::NewError("share failed");
      // Taken after beginTermsNotice, so that its TermsNotice can carry the text held back for
      // JSON.
      output::Printer p = opts->printer();
      if (p.json()) {
        if (base::Error err = p.writeJSON([&](base::json::Writer& w) {
              w.BeginObject();
              w.Member("link", "https://example.test/x");
              w.MemberOmitEmpty("terms_notice", p.TermsNotice);
              w.EndObject();
            })) {
          return err;
        }
        // The notice is recorded only once the JSON holding it was written; a failed write has
        // returned above, and the next run shows it again. The function is empty when there is
        // nothing to record. Clearing both fields afterwards keeps it from being recorded twice.
        if (opts->saveTermsNotice) opts->saveTermsNotice();
        opts->saveTermsNotice = nullptr;
        opts->pendingTermsNotice.clear();
      }
      return {};
    };
    root->AddCommand(std::move(share));
  }

  // A fresh process over the same state directory.
  void restart() {
    // The root goes first because its commands work on the options record. The directory and env
    // stay, as they would between two processes; extra is cleared because setUp pushes its hooks
    // again.
    root.reset();
    opts.reset();
    out.str("");
    err.str("");
    extra.clear();
  }
};

// Text mode ends the notice with a line break. The JSON member carries the same two lines without
// the last break, as the expected output in the JSON test shows.
constexpr std::string_view kNotice =
    "By publishing you agree to the Ombrix Terms: https://zarn.dev/terms\n"
    "You are letting the people you approve reach this app on your computer. You choose who.\n";

TEST(TermsNoticeTest, TextModeShowsOnceAndRecords) {
  TermsHarness h;
  h.setUp();
  // Quiet mode does not silence the notice, because the user has to have seen it before it is
  // recorded as shown.
  ASSERT_EQ(h.exec({"exposes", "-q"}), 0);
  EXPECT_EQ(h.err.str(), kNotice);
  EXPECT_EQ(h.marker(), "2.0\n");
  h.opts->beginTermsNotice();  // handled once per process
  EXPECT_EQ(h.err.str(), kNotice);

  h.restart();
  h.setUp();
  ASSERT_EQ(h.exec({"exposes"}), 0);
  EXPECT_EQ(h.err.str(), "");
}

// With JSON output a failing command has no result to carry the notice, so nothing of it is
// printed and no marker is written. The next successful run therefore still has it, as a member of
// the result and not on standard error.
TEST(TermsNoticeTest, JSONModeRecordsOnlyAfterASuccessfulResult) {
  TermsHarness h;
  h.fail = true;
  h.setUp();
  EXPECT_EQ(h.exec({"exposes", "-o", "json"}), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "Error: share failed\n");
  EXPECT_EQ(h.marker(), "<none>");

  h.restart();
  h.fail = false;
  h.setUp();
  ASSERT_EQ(h.exec({"exposes", "-o", "json"}), 0);
  EXPECT_EQ(h.out.str(),
            "{\n  \"link\": \"https://example.test/x\",\n  \"terms_notice\": \"By publishing you agree to the Ombrix "
            "Terms: https://zarn.dev/terms\\nYou are letting the people you approve reach this app on your "
            "computer. You choose who.\"\n}\n");
  EXPECT_EQ(h.err.str(), "");
  EXPECT_EQ(h.marker(), "2.0\n");
}

TEST(TermsNoticeTest, AnOlderVersionShowsAgainAndIsReplaced) {
  TermsHarness h;
  // The old marker has to be in place before the command runs, and setUp has not made the
  // directory yet.
  std::filesystem::create_directories(h.tmp.path() + "/state");
  std::ofstream(h.markerPath()) << "1.0\n";
  h.setUp();
  ASSERT_EQ(h.exec({"exposes"}), 0);
  EXPECT_EQ(h.err.str(), kNotice);
  EXPECT_EQ(h.marker(), "2.0\n");
}

TEST(TermsNoticeTest, UnrecordableStateShowsEveryTime) {
  struct Case {
    const char* name;
    bool noStateDir;
  } cases[] = {{"no default state directory", true}, {"marker is a directory", false}};
  for (const Case& c : cases) {
    for (int run = 0; run < 2; ++run) {
      TermsHarness h;
      // Uses the program's own marker functions, since the point is how they cope with a place
      // that cannot hold a marker.
      h.setUp(/*fakeMarker=*/false);
      // Emptied after setUp, which is what puts the state directory into the environment.
      if (c.noStateDir) h.env = {};
      // A directory under the marker's name can be neither read nor written as a file, so the
      // state stays unknown. The command still succeeds and prefers to repeat the notice rather
      // than skip it.
      if (!c.noStateDir) std::filesystem::create_directories(h.tmp.path() + "/state/terms-notice-version");
      // The line about unavailable state is a debug message, so -v is needed to see it.
      ASSERT_EQ(h.exec({"exposes", "-v"}), 0) << c.name;
      EXPECT_EQ(h.err.str(), std::string(kNotice) + "[debug] Terms notice state is unavailable; the notice can "
                                                    "appear again\n")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace cli::cmd
