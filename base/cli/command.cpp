/*
 * Builds a tree of commands and runs a command line against it. Execute works from the root: it
 * sets up help and completion, lets Find walk the words down the tree, and hands the command found
 * to ExecuteFound, which parses flags, checks arguments and runs the hooks and the run step. A
 * command keeps its persistent flags in a set of their own, and these are merged with those of its
 * ancestors before the words are split, because a flag's value must not be mistaken for a command
 * name. Usage text and suggestions are rendered from the same tree.
 */
#include "base/cli/command.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>

#include "base/format.h"

namespace base::cli {

namespace {

// Least width of the name column in usage text: "list" gets 7 blanks of padding, and a name longer
// than 11 widens the column.
constexpr size_t kMinNamePadding = 11;
constexpr size_t kMinCommandPathPadding = 11;

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimRightSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string RightPad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A flag with a NoOptDefVal may stand alone, so the word after it is not its value. An unknown
// flag gives false and is therefore taken to consume the next word.
bool FlagTakesNoValue(const FlagSet& flags, std::string_view name) {
  Flag* flag = flags.Lookup(name);
  return flag != nullptr && !flag->NoOptDefVal().empty();
}

bool ShortTakesNoValue(const FlagSet& flags, std::string_view name) {
  if (name.empty()) return false;
  Flag* flag = flags.ShorthandLookup(name.substr(0, 1));
  return flag != nullptr && !flag->NoOptDefVal().empty();
}

// True for "--name" or "-n" without "=" that takes its value from the next word.
bool TakesNextWord(const FlagSet& flags, std::string_view s) {
  // In "--name=x" the value is part of the word itself.
  if (s.find('=') != std::string_view::npos) return false;
  if (HasPrefix(s, "--")) return !FlagTakesNoValue(flags, s.substr(2));
  // Only a single letter such as "-o" can claim the next word; a longer group such as "-abc" or
  // "-ofile" is treated as complete.
  return HasPrefix(s, "-") && s.size() == 2 && !ShortTakesNoValue(flags, s.substr(1));
}

// The words of a command line that are not flags or flag values.
std::vector<std::string> StripFlags(const Args& args, const FlagSet& flags) {
  std::vector<std::string> commands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (TakesNextWord(flags, s)) {
      // Skips the flag's value: "--config a.yml list" leaves "list" alone when --config takes a
      // value.
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// The arguments without the first occurrence of x that is not a flag or a flag's value.
Args ArgsMinusFirst(const Args& args, const FlagSet& flags, std::string_view x) {
  // Walks the words by the same rules as StripFlags, so that the word removed is the one
  // StripFlags reported first. In "--name list list", with --name taking a value, the first "list"
  // is that value and stays, and the second is removed. The two loops have to change together.
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (TakesNextWord(flags, s)) {
      ++pos;
      continue;
    }
    if (!HasPrefix(s, "-") && s == x) {
      Args out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

// Go's %#q of a list of words: [`a` `b`].
std::string BackquoteList(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& a = args[i];
    // A Go raw string cannot hold a backquote, and control characters other than tab would be
    // unreadable in it; such words are quoted with escapes instead.
    bool plain = std::none_of(a.begin(), a.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return c == '`' || (u < 0x20 && c != '\t') || u == 0x7f;
    });
    out += plain ? "`" + a + "`" : Quote(a);
  }
  return out + "]";
}

}  // namespace

// --- validators --------------------------------------------------------------------------------

ArgsValidator NoArgs() {
  return [](const Command& cmd, const Args& args) -> Error {
    if (!args.empty()) return Errorf("unknown command %q for %q", args[0], cmd.CommandPath());
    return {};
  };
}

ArgsValidator ArbitraryArgs() {
  return [](const Command&, const Args&) -> Error { return {}; };
}

ArgsValidator ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) != n) return Errorf("accepts %d arg(s), received %d", n, args.size());
    return {};
  };
}

ArgsValidator MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) < n) {
      return Errorf("requires at least %d arg(s), only received %d", n, args.size());
    }
    return {};
  };
}

ArgsValidator MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) > n) return Errorf("accepts at most %d arg(s), received %d", n, args.size());
    return {};
  };
}

ArgsValidator RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> Error {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) return Errorf("accepts between %d and %d arg(s), received %d", min, max, got);
    return {};
  };
}

ArgsValidator OnlyValidArgs() {
  return [](const Command& cmd, const Args& args) -> Error {
    // Without a list of valid values the validator accepts whatever it gets.
    if (cmd.valid_args.empty()) return {};
    for (const std::string& arg : args) {
      bool ok = std::any_of(cmd.valid_args.begin(), cmd.valid_args.end(), [&](const std::string& v) {
        // An entry may be "value\tdescription", and only the part before the tab is compared.
        // Without a tab, find returns npos and substr keeps the whole entry.
        return std::string_view(v).substr(0, v.find('\t')) == arg;
      });
      if (!ok) {
        std::string hint;
        std::vector<std::string> suggestions = cmd.disable_suggestions ? std::vector<std::string>{}
                                                                       : cmd.SuggestionsFor(args[0]);
        if (!suggestions.empty()) {
          hint = "\n\nDid you mean this?\n";
          for (const std::string& s : suggestions) hint += "\t" + s + "\n";
        }
        return Errorf("invalid argument %q for %q%s", arg, cmd.CommandPath(), hint);
      }
    }
    return {};
  };
}

// The returned function owns the validators and runs them in the order given; those after the
// first failure are not called.
ArgsValidator MatchAll(std::vector<ArgsValidator> validators) {
  return [validators = std::move(validators)](const Command& cmd, const Args& args) -> Error {
    for (const ArgsValidator& v : validators) {
      if (Error err = v(cmd, args)) return err;
    }
    return {};
  };
}

// --- tree --------------------------------------------------------------------------------------

Command::Command(std::string use, std::string short_help)
    : use(std::move(use)),
      short_help(std::move(short_help)),
      flags_(std::make_unique<FlagSet>()),
      pflags_(std::make_unique<FlagSet>()) {}

Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> cmd) {
  // The reference is taken before the move, which leaves cmd null. It stays valid while the tree
  // owns the command, because growing commands_ moves the pointers and not the commands. cmd must
  // not be null.
  Command& ref = *cmd;
  ref.parent_ = this;
  commands_.push_back(std::move(cmd));
  return ref;
}

void Command::AddCommands(std::vector<std::unique_ptr<Command>> cmds) {
  for (auto& cmd : cmds) AddCommand(std::move(cmd));
}

std::unique_ptr<Command> Command::RemoveCommand(const Command* cmd) {
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    if (it->get() != cmd) continue;
    std::unique_ptr<Command> out = std::move(*it);
    commands_.erase(it);
    out->parent_ = nullptr;
    // Without this the pointer could dangle, and InitDefaultHelpCmd would take the help command to
    // be still present.
    if (help_command_ == cmd) help_command_ = nullptr;
    return out;
  }
  return nullptr;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(c.get());
  // Subcommands with equal names keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(commands_.begin(), commands_.end(), [](const auto& c) { return c->IsAvailableCommand(); });
}

Command& Command::Root() { return parent_ == nullptr ? *this : parent_->Root(); }
const Command& Command::Root() const { return parent_ == nullptr ? *this : parent_->Root(); }

// With no blank in use, find returns npos and the whole string is the name.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use : parent_->CommandPath() + " " + use;
  if (disable_flags_in_use_line) return line;
  // Sees just the flags already in flags_, so inherited ones count after MergePersistentFlags has
  // run; UsageString does that first. A use line that already places "[flags]" itself is left as
  // it is.
  if (flags_->HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::IsAvailableCommand() const {
  if (hidden) return false;
  // The generated help command does not count as available, so a tree holding nothing else has no
  // available subcommands. UsageString therefore lists it by name.
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || hidden) return false;
  // all_of is true for an empty list, so a visible command without run step and children is a
  // topic. One runnable or hidden child is enough to make this false.
  return std::all_of(commands_.begin(), commands_.end(),
                     [](const auto& c) { return c->IsAdditionalHelpTopicCommand(); });
}

// --- flags -------------------------------------------------------------------------------------

FlagSet& Command::Flags() { return *flags_; }

void Command::AddParentPersistentFlags(FlagSet& into) const {
  for (const Command* p = parent_; p != nullptr; p = p->parent_) into.AddFlagSet(*p->pflags_);
}

// Runs several times for one command during a single Execute, from Find, the default flags,
// ParseFlags and the usage text, so merging a flag that is already present has to be harmless.
void Command::MergePersistentFlags() {
  flags_->AddFlagSet(*pflags_);
  AddParentPersistentFlags(*flags_);
}

std::vector<Flag*> Command::LocalFlags() {
  MergePersistentFlags();
  FlagSet parents;
  AddParentPersistentFlags(parents);
  std::vector<Flag*> out;
  for (Flag* f : flags_->Sorted()) {
    // Compares the flag objects and not just the names: a flag defined here under the same name as
    // an ancestor's is a different object and counts as local.
    if (parents.Lookup(f->Name()) != f) out.push_back(f);
  }
  return out;
}

std::vector<Flag*> Command::InheritedFlags() {
  MergePersistentFlags();
  FlagSet parents;
  AddParentPersistentFlags(parents);
  std::vector<Flag*> out;
  for (Flag* f : parents.Sorted()) {
    // The counterpart of the test in LocalFlags: an ancestor's flag is dropped when its name leads
    // to another flag on this command, so a shadowed flag is not listed twice.
    if (flags_->Lookup(f->Name()) == f) out.push_back(f);
  }
  return out;
}

std::vector<Flag*> Command::LocalNonPersistentFlags() {
  std::vector<Flag*> out;
  for (Flag* f : LocalFlags()) {
    if (pflags_->Lookup(f->Name()) != f) out.push_back(f);
  }
  return out;
}

FlagErrorFunc Command::GetFlagErrorFunc() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    // The hook may belong to an ancestor, but ExecuteFound calls it with the command whose flags
    // failed to parse.
    if (c->flag_error_func_) return c->flag_error_func_;
  }
  return [](Command&, const Error& err) { return err; };
}

void Command::InitDefaultHelpFlag() {
  MergePersistentFlags();
  // Checked after the merge, so a help flag that the command defines or inherits takes precedence
  // over the generated one.
  if (flags_->Lookup("help") != nullptr) return;
  std::string name = Name();
  std::string usage = "help for " + (name.empty() ? std::string("this command") : name);
  // When "h" already belongs to another flag, the help flag gets no shorthand and answers to
  // --help alone.
  flags_->BoolP("help", flags_->ShorthandLookup("h") == nullptr ? "h" : "", false, std::move(usage));
}

void Command::InitDefaultVersionFlag() {
  if (version.empty()) return;
  MergePersistentFlags();
  if (flags_->Lookup("version") != nullptr) return;
  std::string name = Name();
  std::string usage = "version for " + (name.empty() ? std::string("this command") : name);
  flags_->BoolP("version", flags_->ShorthandLookup("v") == nullptr ? "v" : "", false, std::move(usage));
}

Error Command::ParseFlags(const Args& args) {
  // Leaves flags_ unparsed; ExecuteFound then passes the raw words on to the run step.
  if (disable_flag_parsing) return {};
  MergePersistentFlags();
  return flags_->Parse(args);
}

// --- streams -----------------------------------------------------------------------------------

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

// Looks at out_, not err_: usage text follows a redirected output stream and goes to the process's
// stderr when none is set. Error messages use ErrOrStderr instead.
std::ostream& Command::OutOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cerr;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

std::istream& Command::InOrStdin() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return *c->in_;
  }
  return std::cin;
}

// --- help --------------------------------------------------------------------------------------

std::string Command::UsageString() {
  MergePersistentFlags();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (HasAvailableSubCommands()) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const std::string& a : aliases) out += ", " + a;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (HasAvailableSubCommands()) {
    size_t padding = kMinNamePadding;
    // Measures all subcommands, including ones that are not listed, so a long hidden name also
    // widens the column.
    for (const auto& c : commands_) padding = std::max(padding, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : Commands()) {
      if (c->IsAvailableCommand() || c->Name() == "help") out += "\n  " + RightPad(c->Name(), padding) + " " + c->short_help;
    }
  }
  std::vector<Flag*> local = LocalFlags();
  if (std::any_of(local.begin(), local.end(), [](const Flag* f) { return !f->Hidden(); })) {
    // The trailing whitespace is removed because the next section brings its own blank line and
    // the function ends the text with one newline.
    out += "\n\nFlags:\n" + TrimRightSpace(FlagUsages(local));
  }
  std::vector<Flag*> inherited = InheritedFlags();
  if (std::any_of(inherited.begin(), inherited.end(), [](const Flag* f) { return !f->Hidden(); })) {
    out += "\n\nGlobal Flags:\n" + TrimRightSpace(FlagUsages(inherited));
  }
  std::vector<Command*> topics;
  for (Command* c : Commands()) {
    if (c->IsAdditionalHelpTopicCommand()) topics.push_back(c);
  }
  if (!topics.empty()) {
    size_t padding = kMinCommandPathPadding;
    for (const auto& c : commands_) padding = std::max(padding, c->CommandPath().size());
    out += "\n\nAdditional help topics:";
    for (Command* c : topics) out += "\n  " + RightPad(c->CommandPath(), padding) + " " + c->short_help;
  }
  if (HasAvailableSubCommands()) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() {
  std::string out;
  const std::string& text = long_help.empty() ? short_help : long_help;
  if (!text.empty()) out += TrimRightSpace(text) + "\n\n";
  // A pure help topic has neither a run step nor subcommands, so its text stands alone without a
  // usage block.
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

void Command::Help() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->help_func_) {
      // The function may come from an ancestor, yet it receives the command that help was asked
      // for.
      c->help_func_(*this);
      return;
    }
  }
  OutOrStdout() << HelpString();
}

void Command::Usage() { OutOrStderr() << UsageString(); }

// --- finding -----------------------------------------------------------------------------------

int EditDistance(std::string_view a0, std::string_view b0, bool ignore_case) {
  std::string a(a0), b(b0);
  if (ignore_case) {
    a = ToLower(a);
    b = ToLower(b);
  }
  // Two rows are enough: while row i is computed, prev[j] is the distance between the first i - 1
  // bytes of a and the first j bytes of b. "lsit" against "list" gives 2, since swapped letters
  // count as two substitutions.
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The finished row becomes prev, which is why the result is read from there. With an empty a
    // the loop does not run and the result is b's length.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  // Zero or a negative setting means the default of 2, so it does not turn suggestions off;
  // disable_suggestions does that in the callers.
  int distance = suggestions_minimum_distance > 0 ? suggestions_minimum_distance : 2;
  std::string lower = ToLower(typed);
  std::vector<std::string> out;
  for (const auto& c : commands_) {
    if (!c->IsAvailableCommand()) continue;
    std::string name = c->Name();
    // The prefix test catches what the distance misses: "pub" is 4 edits from "publish" but begins
    // it. An empty word is a prefix of every name and so suggests all available subcommands.
    bool suggest = EditDistance(typed, name, true) <= distance || HasPrefix(ToLower(name), lower) ||
                   std::any_of(c->suggest_for.begin(), c->suggest_for.end(),
                               [&](const std::string& w) { return ToLower(w) == lower; });
    if (suggest) out.push_back(std::move(name));
  }
  return out;
}

std::string Command::FindSuggestions(std::string_view arg) const {
  if (disable_suggestions) return "";
  std::vector<std::string> suggestions = SuggestionsFor(arg);
  if (suggestions.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& s : suggestions) out += "\t" + s + "\n";
  return out;
}

// Matches names and aliases exactly, case included, and the first match in insertion order wins.
// It also records the word used, so Find changes called_as_ even when nothing is run afterwards.
Command* Command::FindNext(std::string_view name) {
  for (const auto& c : commands_) {
    if (c->Name() == name || std::find(c->aliases.begin(), c->aliases.end(), name) != c->aliases.end()) {
      c->called_as_ = std::string(name);
      return c.get();
    }
  }
  return nullptr;
}

Command::Found Command::Find(const Args& args) {
  Command* cmd = this;
  Args rest = args;
  // Descends one level per round. For "--quiet rules create x", with --quiet taking no value,
  // "rules" and then "create" are removed, and "--quiet x" is left for create. The flags stay in
  // rest because the command found parses them later.
  while (true) {
    // Needed at each level: the flags known to this command decide which words are flag values and
    // which may name a subcommand.
    cmd->MergePersistentFlags();
    std::vector<std::string> words = StripFlags(rest, *cmd->flags_);
    if (words.empty()) break;
    Command* next = cmd->FindNext(words[0]);
    if (next == nullptr) break;
    // Has to use the flag set that produced words, so it comes before cmd moves on to the
    // subcommand.
    rest = ArgsMinusFirst(rest, *cmd->flags_, words[0]);
    cmd = next;
  }
  Found found{cmd, rest, {}};
  // The internal completion command is not counted, so its presence alone does not make a root
  // start refusing words.
  bool has_subcommands = std::any_of(cmd->commands_.begin(), cmd->commands_.end(),
                                     [](const auto& c) { return !c->internal_; });
  // A leftover word is an error just at a root that has subcommands and no validator. Deeper down
  // it is passed on as an argument, and a validator set on the command decides for itself.
  if (!cmd->args && has_subcommands && !cmd->HasParent()) {
    cmd->MergePersistentFlags();
    std::vector<std::string> words = StripFlags(rest, *cmd->flags_);
    if (!words.empty()) {
      found.err = Errorf("unknown command %q for %q%s", words[0], cmd->CommandPath(), cmd->FindSuggestions(words[0]));
    }
  }
  return found;
}

// --- running -----------------------------------------------------------------------------------

Error Command::ValidateArgs(const Args& a) const {
  // This args is the member holding the validator, not the arguments; when it is unset, any
  // arguments pass.
  if (!args) return {};
  return args(*this, a);
}

void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands()) return;
  // Keeps a second Execute on the same tree from adding help again.
  if (help_command_ != nullptr) return;
  for (const auto& c : commands_) {
    // A help command supplied by the program is kept. help_command_ then stays null, and that
    // command is treated like any other.
    if (c->Name() == "help") return;
  }
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_help = "Help provides help for any command in the application.\nSimply type " + Name() +
                    " help [path to command] for full details.";
  help->valid_args_function = [](Command& c, const Args& a, std::string_view to_complete) {
    Completions out;
    out.directive = kCompNoFileComp;
    Found found = c.Root().Find(a);
    if (found.err || found.cmd == nullptr) return out;
    for (Command* sub : found.cmd->Commands()) {
      // The help command is not available by its own rule, so it has to be admitted explicitly to
      // be offered.
      if ((sub->IsAvailableCommand() || sub == found.cmd->help_command_) && HasPrefix(sub->Name(), to_complete)) {
        out.candidates.push_back(sub->Name() + "\t" + sub->short_help);
      }
    }
    return out;
  };
  help->run = [](Command& c, const Args& a) -> Error {
    Command& root = c.Root();
    // Resolves the words from the root, so "help rules create" names the same command as "rules
    // create" would.
    Found found = root.Find(a);
    if (found.cmd == nullptr || found.err) {
      c.OutOrStderr() << "Unknown help topic " << BackquoteList(a) << "\n";
      root.Usage();
      return {};
    }
    // The command described has not been through ExecuteFound, so its default flags are added
    // here; otherwise they could be missing from the printed list.
    found.cmd->InitDefaultHelpFlag();
    found.cmd->InitDefaultVersionFlag();
    found.cmd->Help();
    return {};
  };
  help_command_ = &AddCommand(std::move(help));
}

Error Command::ExecuteFound(const Args& a) {
  // The default flags must exist before parsing, or --help and --version would be unknown flags.
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();
  if (Error err = ParseFlags(a)) return GetFlagErrorFunc()(*this, err);
  if (!disable_flag_parsing) {
    Result<bool> help = flags_->GetBool("help");
    if (!help) return help.error();
    // Help is tested before the version and before the arguments are validated, so a line with
    // wrong arguments plus --help still prints help.
    if (*help) return ErrHelp;
  }
  if (!version.empty() && !disable_flag_parsing) {
    Result<bool> v = flags_->GetBool("version");
    // A failed read of this flag is passed over, whereas a failed read of help ends the run with
    // its error.
    if (v && *v) {
      std::string name = Name();
      OutOrStdout() << (name.empty() ? "" : name + " ") << "version " << version << "\n";
      return {};
    }
  }
  // Execute turns ErrHelp into printed help and success, so a command that merely groups others
  // shows its help when called.
  if (!Runnable()) return ErrHelp;
  // With flag parsing disabled, all remaining words count as arguments, those beginning with a
  // dash included.
  const Args& positional = disable_flag_parsing ? a : flags_->Args();
  if (Error err = ValidateArgs(positional)) return err;
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->persistent_pre_run) {
      if (Error err = p->persistent_pre_run(*this, positional)) return err;
      // Stops at the nearest hook: one set on a subcommand replaces its ancestors' hooks. An
      // ancestor that needs its own to run as well must be called from there.
      break;
    }
  }
  if (pre_run) {
    if (Error err = pre_run(*this, positional)) return err;
  }
  return run(*this, positional);
}

Error Command::Execute(const Args& args) {
  // A call on a subcommand starts over at the root with the same words, so args must be the full
  // line below the root.
  if (parent_ != nullptr) return Root().Execute(args);
  // Both steps come before Find, which can resolve only commands already in the tree.
  InitDefaultHelpCmd();
  InitCompleteCmd(args);
  Found found = Find(args);
  Command* cmd = found.cmd != nullptr ? found.cmd : this;
  // Recorded before the error check, so Executed names the command after a failure too.
  executed_ = cmd;
  if (found.err) {
    // Silencing on either the command or the root is enough; the commands between them are not
    // consulted.
    if (!cmd->silence_errors && !silence_errors) {
      cmd->ErrOrStderr() << "Error: " << found.err.Message() << "\n"
                         << "Run '" << cmd->CommandPath() << " --help' for usage.\n";
    }
    return found.err;
  }
  // The root is not looked up through FindNext, so its name is filled in here.
  if (cmd->called_as_.empty()) cmd->called_as_ = cmd->Name();
  Error err = cmd->ExecuteFound(found.args);
  if (!err) return {};
  // ErrHelp serves as a signal and does not reach the caller. A hook or run step may return it as
  // well to have the command's help printed.
  if (Is(err, ErrHelp)) {
    cmd->Help();
    return {};
  }
  if (!cmd->silence_errors && !silence_errors) cmd->ErrOrStderr() << "Error: " << err.Message() << "\n";
  // Errors from the run step arrive here too, so they are followed by the usage text unless
  // silence_usage is set.
  if (!cmd->silence_usage && !silence_usage) cmd->OutOrStderr() << cmd->UsageString() << "\n";
  return err;
}

Error Command::ExecuteContext(const base::Context& ctx, const Args& args) {
  Command& root = Root();
  // Stored on the root because Context reads it there from any command. It is reset after the run,
  // so a later plain Execute sees the background context and not this one.
  root.ctx_ = ctx;
  Error err = root.Execute(args);
  root.ctx_ = base::Background();
  return err;
}

}  // namespace base::cli
