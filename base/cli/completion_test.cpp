#include "base/cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/cli/testdata/demo_tree.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace base::cli {
namespace {

using ::testing::HasSubstr;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;

// What "demo __complete ARGS..." prints on standard output and standard error.
std::pair<std::string, std::string> Complete(const Args& args) {
  auto root = demo::NewRoot();
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  Error e = root->Execute(args);
  EXPECT_FALSE(e) << e.Message();
  return {out.str(), err.str()};
}

TEST(CompleteRequest, CandidatesAndDirectives) {
  struct Case {
    Args line;
    std::string out;
  } cases[] = {
      // Subcommands, the help command included and hidden ones left out.
      {{"__complete", ""},
       "completion\tGenerate shell completion scripts\nhelp\tHelp about any command\nrules\tManage access rules\n"
       "serve\tRun the server\nstart\tStart a service\nstatus\tShow the state of a service\n:4\n"},
      {{"__complete", "st"}, "start\tStart a service\nstatus\tShow the state of a service\n:4\n"},
      {{"__complete", "-v", "rules", "c"}, "create\tCreate a rule\n:4\n"},
      {{"__completeNoDesc", "st"}, "start\nstatus\n:4\n"},
      // Flag names: inherited ones first; a flag already given is not offered again...
      {{"__complete", "serve", "--p"}, "--profile\tconfiguration profile name\n--port\tport to listen on\n:4\n"},
      {{"__complete", "serve", "--port", "80", "--p"}, "--profile\tconfiguration profile name\n:4\n"},
      // ... unless it can be repeated.
      {{"__complete", "serve", "--tag", "x", "--ta"}, "--tag\ttag stored with the server (repeatable)\n:4\n"},
      {{"__complete", "serve", "-p"}, "-p\tport to listen on\n:4\n"},
      // Flag values through the flag's completion function, in each form.
      {{"__complete", "--output", ""}, "text\tplain text\njson\tone JSON document\n:4\n"},
      {{"__complete", "serve", "-o", "j"}, "json\tone JSON document\n:4\n"},
      {{"__complete", "serve", "--output=j"}, "json\tone JSON document\n:4\n"},
      {{"__complete", "serve", "-vo=t"}, "text\tplain text\n:4\n"},
      {{"__complete", "serve", "--config", ""}, "yaml\nyml\n:8\n"},
      {{"__complete", "serve", "--root", ""}, ":16\n"},
      {{"__complete", "serve", "--port", ""}, ":0\n"},  // no completion function: files
      // Valid argument values, only for the first argument.
      {{"__complete", "status", ""}, "api\tthe API server\nweb\tthe web front end\n:4\n"},
      {{"__complete", "status", "w"}, "web\tthe web front end\n:4\n"},
      {{"__complete", "status", "api", ""}, ":0\n"},
      // A boolean flag takes no value: the next word is an argument again.
      {{"__complete", "status", "-v", ""}, "api\tthe API server\nweb\tthe web front end\n:4\n"},
      // After "--" flags are not completed.
      {{"__complete", "serve", "--", "--p"}, ":0\n"},
      // Nothing after help or version.
      {{"__complete", "serve", "--help", ""}, ":4\n"},
      {{"__complete", "help", "se"}, "serve\tRun the server\n:4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    auto [out, err] = Complete(c.line);
    EXPECT_EQ(out, c.out);
    EXPECT_THAT(err, HasSubstr("Completion ended with directive: "));
  }
  EXPECT_EQ(Complete({"__complete", "st"}).second,
            "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
}

TEST(CompleteRequest, ErrorsGoToStandardError) {
  auto [out, err] = Complete({"__complete", "nope", ""});
  EXPECT_EQ(out, ":0\n");
  EXPECT_THAT(err, HasSubstr("[Error] unable to find a command for arguments: [nope]\n"));
  std::tie(out, err) = Complete({"__complete", "serve", "--nope", ""});
  EXPECT_EQ(out, ":0\n");
  EXPECT_THAT(err, HasSubstr("[Error] Error while parsing flags from args [--nope]: unknown flag: --nope\n"));
}

TEST(CompleteRequest, OnlyWhenCalled) {
  auto root = demo::NewRoot();
  std::ostringstream out;
  root->SetOut(&out);
  ASSERT_FALSE(root->Execute({"status", "api"}));
  for (Command* c : root->Commands()) EXPECT_NE(c->Name(), "__complete");
  EXPECT_EQ(DirectiveString(kCompNoSpace | kCompKeepOrder), "ShellCompDirectiveNoSpace, ShellCompDirectiveKeepOrder");
  EXPECT_EQ(DirectiveString(0), "ShellCompDirectiveDefault");
}

// The shells themselves. Missing shells fail the test: scripts/bootstrap installs them.
class Shells : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    bin_ = dir_.path() + "/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(ZARN_CLI_DEMO, bin_ + "/demo");
    root_ = demo::NewRoot();
  }

  // Environment that finds the demo program as "demo" and keeps shells away from the user's files.
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + dir_.path(),
            "XDG_CONFIG_HOME=" + dir_.path() + "/config", "XDG_DATA_HOME=" + dir_.path() + "/data",
            "XDG_CACHE_HOME=" + dir_.path() + "/cache", "BASH_COMP_DEBUG_FILE="};
  }

  RunResult Shell(const std::vector<std::string>& argv) const {
    RunResult r = RunProgram(argv, Env());
    EXPECT_NE(r.status, 127) << argv[0] << " is missing: run scripts/bootstrap";
    return r;
  }

  TempDir dir_;
  std::string bin_;
  std::unique_ptr<Command> root_;
};

TEST_F(Shells, ScriptsParse) {
  std::string bash = dir_.WriteFile("demo.bash", BashCompletion(*root_));
  std::string bash_nodesc = dir_.WriteFile("demo-nodesc.bash", BashCompletion(*root_, false));
  std::string zsh = dir_.WriteFile("_demo", ZshCompletion(*root_));
  std::string fish = dir_.WriteFile("demo.fish", FishCompletion(*root_));
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"bash", "-n", bash}, {"bash", "-n", bash_nodesc}, {"zsh", "-n", zsh}, {"fish", "--no-execute", fish}}) {
    SCOPED_TRACE(argv[0]);
    RunResult r = Shell(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_THAT(BashCompletion(*root_, false), HasSubstr("\"$prog\" __completeNoDesc \"${args[@]}\""));
  EXPECT_THAT(PowerShellCompletion(*root_), HasSubstr("Register-ArgumentCompleter -Native -CommandName 'demo'"));
}

// A bash session that loads the script the program prints and completes through it, as the
// shell does on TAB: each call gives COMP_WORDS as bash splits them ("=" is a word of its own).
// "plain" runs without the bash-completion package, where the script splits the line itself.
constexpr std::string_view kBashSession = R"(
cd "$WORK" || exit 1
if [[ $1 == with-bash-completion ]]; then
    source /usr/share/bash-completion/bash_completion || exit 1
fi
source <(demo completion bash) || exit 1
spec=$(complete -p demo) || exit 1
fn=${spec#* -F }
fn=${fn%% *}
comp() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(( $# - 1 ))
    COMP_TYPE=9
    COMP_KEY=9
    COMPREPLY=()
    "$fn" demo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s|' "${COMPREPLY[@]}"
    printf '\n'
}
comp "demo ser" demo ser
comp "demo --output=j" demo --output = j
if [[ $1 == plain ]]; then
    exit 0
fi
comp "demo serve --po" demo serve --po
comp "demo st" demo st
comp "demo status " demo status ""
comp "demo rules create --mode x " demo rules create --mode x ""
comp "demo serve --config " demo serve --config ""
)";

TEST_F(Shells, BashCompletesThroughTheProgram) {
  std::string work = dir_.path() + "/work";
  std::filesystem::create_directories(work + "/sub");
  dir_.WriteFile("work/site.yaml", "");
  dir_.WriteFile("work/notes.txt", "");
  std::string script = dir_.WriteFile("session.bash", std::string(kBashSession));
  for (std::string mode : {"with-bash-completion", "plain"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> env = Env();
    env.push_back("WORK=" + work);
    RunResult r = RunProgram({"bash", "--norc", "--noprofile", script, mode}, env);
    ASSERT_NE(r.status, 127) << "bash is missing: run scripts/bootstrap";
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = "serve|\njson|\n";
    if (mode == "with-bash-completion") {
      want +=
          "--port|\n"
          "start   (Start a service)|status  (Show the state of a service)|\n"
          "api  (the API server)|web  (the web front end)|\n"
          "|\n"
          "site.yaml|sub|\n";
    }
    EXPECT_EQ(r.out, want);
  }
}

// zsh's completion system runs only inside its line editor, so the session replaces the few
// functions the script calls with ones that print what they are given.
constexpr std::string_view kZshSession = R"(
compdef() { : }
compset() { print -r -- "compset $*"; PREFIX=${PREFIX#*=} }
_describe() { print -r -- "describe $*"; print -rl -- "${comps[@]}" }
_files() { print -r -- "files $*" }
source "$1" || exit 1
words=(demo ser); CURRENT=2; PREFIX=ser; _demo
words=(demo --output=j); CURRENT=2; PREFIX=--output=j; _demo
words=(demo serve --config ''); CURRENT=4; PREFIX=''; _demo
words=(demo status api ''); CURRENT=4; PREFIX=''; _demo
)";

TEST_F(Shells, ZshCompletesThroughTheProgram) {
  std::string script = dir_.WriteFile("_demo", ZshCompletion(*root_));
  std::string session = dir_.WriteFile("session.zsh", std::string(kZshSession));
  RunResult r = Shell({"zsh", "-f", session, script});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "describe -t values values comps\nserve:Run the server\n"
            "compset -P 1 *=\ndescribe -t values values comps\njson:one JSON document\n"
            "files -g *.(yaml|yml)\n"
            "files \n");
}

TEST_F(Shells, FishCompletesThroughTheProgram) {
  std::string script = dir_.WriteFile("demo.fish", FishCompletion(*root_));
  RunResult r = Shell({"fish", "--no-config", "-c",
                       "source " + script +
                           "; complete -C 'demo ser'; complete -C 'demo --output='; complete -C 'demo status '"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "serve\tRun the server\n"
            "--output=json\tone JSON document\n--output=text\tplain text\n"
            "api\tthe API server\nweb\tthe web front end\n");
}

}  // namespace
}  // namespace base::cli
