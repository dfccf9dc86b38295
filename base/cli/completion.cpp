/*
 * Answers completion requests from a shell and produces the scripts that send them. A script runs
 * the program with a hidden request command, the words before the cursor and the word being typed;
 * InitCompleteCmd adds that command for such a line, and its run step calls GetCompletions and
 * prints one candidate per line, then a colon and the directive. GetCompletions resolves the
 * words, merges and parses the command's flags, and then chooses between flag values, flag names,
 * subcommands and arguments. Fill turns a template into a script for one program. The scripts test
 * the directive's bits as plain numbers, so those and the kComp constants must change together.
 */
#include "base/cli/completion.h"

#include <algorithm>
#include <ostream>

#include "base/format.h"

namespace base::cli {

namespace {

// substr stops at the end of s, so an s shorter than the prefix compares unequal. An empty prefix
// matches everything, which is how an empty word brings up the full list.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// "--name" or "-n..." (a complete flag word, maybe with a value).
bool IsFlagArg(std::string_view arg) {
  // The sizes exclude a bare "--" and a bare "-". Neither is a flag waiting for a value, so the
  // word after it is not taken for one.
  return (arg.size() >= 3 && HasPrefix(arg, "--")) || (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-');
}

// A one-letter name is looked up as a shorthand and a longer one by full name. Returns null when
// the command has no such flag, which callers must check.
Flag* FindFlag(Command& cmd, std::string_view name) {
  FlagSet& flags = cmd.Flags();
  if (name.size() == 1) {
    Flag* flag = flags.ShorthandLookup(name);
    return flag;
  }
  return flags.Lookup(name);
}

struct FlagCompletion {
  // Set only when the word being completed is this flag's value; null covers flag names, plain
  // arguments and errors.
  Flag* flag = nullptr;
  // The words still to be parsed. A flag waiting for its value is taken off the end, since parsing
  // it without one would fail.
  Args args;
  // For "--flag=value" just the part after the equals sign, otherwise the word as typed.
  std::string to_complete;
  Error err;
  bool unsupported = false;  // the flag named does not exist on the command
};

// Whether the word being completed is a flag's value ("--flag=<TAB>", "--flag <TAB>", "-f <TAB>").
FlagCompletion CheckFlagCompletion(Command& cmd, const Args& args, std::string_view last) {
  // Starts from the answer "not a flag value", so the early returns below leave the request as it
  // came.
  FlagCompletion out{nullptr, args, std::string(last), {}, false};
  if (cmd.disable_flag_parsing) return out;
  std::string name;
  bool with_equal = false;
  if (!last.empty() && last[0] == '-') {
    size_t eq = last.find('=');
    if (eq == std::string_view::npos) return out;  // completing a flag's name
    // For "--port=80" the equals sign is at 6, so four characters from 2 give "port". For "-vp=80"
    // it is at 3 and the letter before it, "p", is used: in a group of shorthands the value
    // belongs to the last one.
    name = HasPrefix(last.substr(0, eq), "--") ? std::string(last.substr(2, eq - 2))
                                               : std::string(last.substr(eq - 1, 1));
    out.to_complete = std::string(last.substr(eq + 1));
    with_equal = true;
  }
  if (name.empty() && !args.empty()) {
    const std::string& prev = args.back();
    // A previous word containing "=" already has its value, so the current word cannot be it. From
    // "-vp" the last letter is taken, as above.
    if (IsFlagArg(prev) && prev.find('=') == std::string::npos) {
      name = HasPrefix(prev, "--") ? prev.substr(2) : prev.substr(prev.size() - 1);
      out.args.pop_back();  // its value is what is being completed
    }
  }
  if (name.empty()) return out;
  Flag* flag = FindFlag(cmd, name);
  // The original words are put back because the caller may ignore this error: after "--" a word
  // such as "--nope" is an ordinary argument.
  if (flag == nullptr) {
    out.args = args;
    out.to_complete = std::string(last);
    out.err = Errorf("Subcommand '%s' does not support flag '%s'", cmd.Name(), name);
    out.unsupported = true;
    return out;
  }
  // Applies to the two-word form only. "--verbose=" followed by the cursor still completes a
  // value, because the equals sign ties it to the flag.
  if (!with_equal && !flag->NoOptDefVal().empty()) {
    // A boolean flag takes no value: the word is a positional argument after all.
    out.args = args;
    return out;
  }
  out.flag = flag;
  return out;
}

// The typed dashes decide what is offered: "-" matches both "--port" and "-p", "--" matches the
// long form alone, and "-p" the shorthand alone. Each candidate is the name, a tab and the usage
// text.
void AddFlagNameCompletions(const Flag& flag, std::string_view to_complete, std::vector<std::string>& out) {
  if (flag.Hidden()) return;
  std::string name = "--" + flag.Name();
  if (HasPrefix(name, to_complete)) out.push_back(name + "\t" + flag.Usage());
  if (!flag.Shorthand().empty()) {
    std::string shorthand = "-" + flag.Shorthand();
    if (HasPrefix(shorthand, to_complete)) out.push_back(shorthand + "\t" + flag.Usage());
  }
}

// Judged by the type's name: one containing "Slice" or "Array", such as stringArray, marks a flag
// that is still offered after it has been given. The match is case-sensitive.
bool Repeatable(const Flag& flag) {
  std::string_view type = flag.GetValue().Type();
  return type.find("Slice") != std::string_view::npos || type.find("Array") != std::string_view::npos;
}

}  // namespace

std::string DirectiveString(unsigned d) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {kCompError, "ShellCompDirectiveError"},
      {kCompNoSpace, "ShellCompDirectiveNoSpace"},
      {kCompNoFileComp, "ShellCompDirectiveNoFileComp"},
      {kCompFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kCompFilterDirs, "ShellCompDirectiveFilterDirs"},
      {kCompKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  // Six bits stay below 64. A new directive bit needs a row in the table and a higher limit here,
  // or it is reported as unexpected.
  if (d >= 64) return Sprintf("ERROR: unexpected ShellCompDirective value: %d", d);
  std::string out;
  // Names follow the table's order, not the order in which bits were combined. With the values the
  // scripts use, 6 is 2 plus 4 and gives "ShellCompDirectiveNoSpace,
  // ShellCompDirectiveNoFileComp".
  for (const auto& [bit, name] : kNames) {
    if ((d & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

// The last word of the request is the one being typed and the others come before it. The result is
// never null: it is the command found, or this one when none was, and the caller prints to its
// output stream. On failure err is set and out stays as reset.
Command* Command::GetCompletions(const Args& request, Completions& out, Error& err) {
  out = Completions{};
  err = Error();
  // An empty request is treated as one empty word, which keeps back() and end() - 1 valid.
  Args all = request.empty() ? Args{""} : request;
  std::string to_complete = all.back();
  Args trimmed(all.begin(), all.end() - 1);

  // The word being typed is left out of the search. With "rules cr" the command is rules and "cr"
  // is matched against its children; even a fully typed "serve" is still completed as a name.
  Found found = Root().Find(trimmed);
  if (found.err || found.cmd == nullptr) {
    err = Errorf("unable to find a command for arguments: %v", trimmed);
    return this;
  }
  Command& cmd = *found.cmd;
  if (!cmd.disable_flag_parsing) {
    // These flags have to exist before names are matched and words parsed, or --help could be
    // neither offered nor recognised.
    cmd.InitDefaultHelpFlag();
    cmd.InitDefaultVersionFlag();
  }
  // Must come before CheckFlagCompletion, which looks flags up in the command's merged set and
  // would otherwise miss those inherited from parents.
  cmd.MergePersistentFlags();

  FlagCompletion fc = CheckFlagCompletion(cmd, found.args, to_complete);
  Args args = fc.args;
  to_complete = fc.to_complete;

  // After "--" (or once flags stop being parsed) no flag is completed: parsing the words with
  // an extra "--" then counts one more positional argument.
  bool flag_completion = true;
  // For the words "a" both parses count one argument, because the added "--" is a separator. For
  // "a --" the added one comes second and is itself an argument, so the counts are 2 and 1.
  Args with_dash = args;
  with_dash.push_back("--");
  (void)cmd.ParseFlags(with_dash);
  // Read before the next parse replaces the count. The parse of the real words has to come second,
  // because the arguments and Changed marks used further down are taken from it.
  size_t with_dash_count = cmd.flags_->NArg();
  if (Error parse = cmd.ParseFlags(args)) {
    err = Errorf("Error while parsing flags from args %v: %s", args, parse.Message());
    return &cmd;
  }
  if (with_dash_count > cmd.flags_->NArg()) flag_completion = false;

  // An unknown flag is an error unless the flags had already ended, in which case that word was an
  // argument.
  if (fc.err && !(fc.unsupported && !flag_completion)) {
    err = fc.err;
    return &cmd;
  }

  if (!cmd.disable_flag_parsing) {
    Flag* help = cmd.flags_->Lookup("help");
    // Without a version text, a flag named "version" is not treated as a request to print the
    // version and completion goes on.
    Flag* version = cmd.version.empty() ? nullptr : cmd.flags_->Lookup("version");
    // With help or version requested the rest of the line has no effect, so nothing is offered and
    // file names are held back too.
    if ((help != nullptr && help->Changed()) || (version != nullptr && version->Changed())) {
      out.directive = kCompNoFileComp;
      return &cmd;
    }
    // From here args holds positional arguments only. When the command does not parse flags, the
    // raw words are kept, since just the command knows what they mean.
    args = cmd.flags_->Args();
  }

  Flag* flag = flag_completion ? fc.flag : nullptr;
  // A leading dash without "=" means that a flag's name is being typed. Flags already given are
  // skipped unless they can be repeated; inherited ones are listed before the command's own.
  if (fc.flag == nullptr && !to_complete.empty() && to_complete[0] == '-' &&
      to_complete.find('=') == std::string::npos && flag_completion) {
    for (Flag* f : cmd.InheritedFlags()) {
      if (!f->Changed() || Repeatable(*f)) AddFlagNameCompletions(*f, to_complete, out.candidates);
    }
    for (Flag* f : cmd.LocalFlags()) {
      if (!f->Changed() || Repeatable(*f)) AddFlagNameCompletions(*f, to_complete, out.candidates);
    }
    out.directive = kCompNoFileComp;
    if (out.candidates.size() == 1 && out.candidates[0].ends_with("=")) out.directive = kCompNoSpace;
    // A command that parses its own flags goes on to its completion function, which can add
    // candidates for flags unknown here.
    if (!cmd.disable_flag_parsing) return &cmd;
  } else if (fc.flag == nullptr) {
    bool local_flag_given = false;
    for (Flag* f : cmd.LocalNonPersistentFlags()) local_flag_given = local_flag_given || f->Changed();
    // A subcommand name can come only before the first argument. A local flag already given also
    // means that the user is addressing this command and not a child.
    if (args.empty() && !local_flag_given) {
      for (Command* sub : cmd.Commands()) {
        // The help command is offered whatever IsAvailableCommand says about it.
        if (!sub->IsAvailableCommand() && sub != cmd.help_command_) continue;
        if (HasPrefix(sub->Name(), to_complete)) out.candidates.push_back(sub->Name() + "\t" + sub->short_help);
        // Set for each subcommand that could be used, matching or not. A mistyped name in a group
        // therefore gives an empty list and not file names.
        out.directive = kCompNoFileComp;
      }
    }
    if (!cmd.valid_args.empty()) {
      // The fixed list serves the first argument alone; later ones get nothing from it. Since this
      // block returns either way, valid_args_function is not called for a command that has
      // valid_args.
      if (args.empty()) {
        for (const std::string& v : cmd.valid_args) {
          if (HasPrefix(v, to_complete)) out.candidates.push_back(v);
        }
        out.directive = kCompNoFileComp;
      }
      return &cmd;
    }
  }

  // A flag's value is completed by that flag's function and never by the command's. With no
  // function set, no candidates are added and the directive stays as it was.
  const CompletionFunc& fn = flag != nullptr ? flag->Completion() : cmd.valid_args_function;
  if (fn) {
    Completions more = fn(cmd, args, to_complete);
    out.candidates.insert(out.candidates.end(), more.candidates.begin(), more.candidates.end());
    // The function's directive replaces one set above; the bits are not combined.
    out.directive = more.directive;
  }
  return &cmd;
}

// The request command is added first, because Find can recognise it only as part of the tree. If
// the line turns out to name another command it is removed again, so ordinary runs and help do not
// meet it.
void Command::InitCompleteCmd(const Args& args) {
  if (args.empty()) return;
  auto complete = std::make_unique<Command>(std::string(kCompleteCmd) + " [command-line]",
                                            "Request shell completion choices for the specified command-line");
  complete->long_help = std::string(kCompleteCmd) +
                        " is a special command that is used by the shell completion logic\n"
                        "to request completion choices for the specified command-line.";
  // Both names run the same step. Calling it by the alias is how a script asks for candidates
  // without descriptions.
  complete->aliases = {std::string(kCompleteNoDescCmd)};
  complete->hidden = true;
  // The words that follow belong to another command. If flags were parsed here, the "--port" of a
  // line being completed would be rejected or consumed.
  complete->disable_flag_parsing = true;
  complete->disable_flags_in_use_line = true;
  // The word being typed is always sent, even when empty, so a valid request has at least one
  // argument.
  complete->args = MinimumNArgs(1);
  complete->internal_ = true;
  complete->run = [](Command& c, const Args& a) -> Error {
    Completions comps;
    Error err;
    Command* final_cmd = c.Root().GetCompletions(a, comps, err);
    // Standard output is read by the scripts as candidates, so messages go to the error stream.
    // The step then carries on and returns success, and the script still receives its directive
    // line.
    if (err) c.ErrOrStderr() << "[Error] " << err.Message() << "\n";
    bool no_descriptions = c.CalledAs() == kCompleteNoDescCmd;
    std::ostream& out = final_cmd->OutOrStdout();
    for (const std::string& candidate : comps.candidates) {
      std::string_view text = candidate;
      // Without a tab, find returns npos and the whole text is kept.
      if (no_descriptions) text = text.substr(0, text.find('\t'));
      // The protocol has one candidate per line, so a description of several lines is cut to its
      // first.
      text = text.substr(0, text.find('\n'));
      // Trimming also drops the tab left behind by an empty description: "serve" with no short
      // help arrives as "serve" plus a tab and is printed as "serve".
      out << TrimSpace(text) << "\n";
    }
    // This has to be the last line written: the scripts look for the directive at the end and
    // discard the candidates when it is not there.
    out << ":" << comps.directive << "\n";
    c.ErrOrStderr() << "Completion ended with directive: " << DirectiveString(comps.directive) << "\n";
    return {};
  };
  Command& added = AddCommand(std::move(complete));
  Found found = Find(args);
  // The command is compared by address, so both of its names count. The reference must not be used
  // after the removal.
  if (found.err || found.cmd != &added) RemoveCommand(&added);
}

// --- scripts -----------------------------------------------------------------------------------

namespace {

// A shell identifier made from the program's name.
std::string Identifier(std::string_view name) {
  std::string out(name);
  // Works byte by byte: "my-tool" becomes "my_tool", and a character of several bytes becomes as
  // many underscores. A leading digit can stay because the templates put an underscore in front.
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

// Replaces the placeholders in a single pass. Inserted text is not scanned again, so a program
// name containing "@" cannot set off another replacement.
std::string Fill(std::string_view tmpl, const Command& root, bool descriptions) {
  const std::string name = root.Name();
  const std::string fn = Identifier(name);
  const std::string_view request = descriptions ? kCompleteCmd : kCompleteNoDescCmd;
  std::string out;
  out.reserve(tmpl.size() + 256);
  while (!tmpl.empty()) {
    size_t at = tmpl.find('@');
    if (at == std::string_view::npos) {
      out += tmpl;
      break;
    }
    out += tmpl.substr(0, at);
    tmpl.remove_prefix(at);
    // tmpl begins with "@" here. The numbers removed, 6, 4 and 5, are the lengths of the
    // placeholders and must follow a change in their spelling.
    if (HasPrefix(tmpl, "@NAME@")) {
      out += name;
      tmpl.remove_prefix(6);
    } else if (HasPrefix(tmpl, "@FN@")) {
      out += fn;
      tmpl.remove_prefix(4);
    } else if (HasPrefix(tmpl, "@REQ@")) {
      out += request;
      tmpl.remove_prefix(5);
    } else {
      // Shell code uses "@" itself, as in ${args[@]}, so one that starts no placeholder is copied
      // as it is.
      out += '@';
      tmpl.remove_prefix(1);
    }
  }
  return out;
}

// The reply is split at its last colon, so colons inside candidates survive: "a:b", a newline and
// ":4" give directive 4. A reply without a number there counts as empty. The whole "--flag=value"
// is sent to the program, but cur is then cut to the value because bash replaces just that part.
// When bash also breaks words at colons, the part up to the last colon is removed from each
// candidate. A single match is inserted without its description; several are shown with theirs,
// shortened to the terminal's width.
constexpr std::string_view kBashScript = R"SCRIPT(# bash completion for @NAME@                               -*- shell-script -*-
#
# Load it into the current shell with:  source <(@NAME@ completion bash)

__@FN@_debug()
{
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        printf '%s\n' "$*" >> "${BASH_COMP_DEBUG_FILE}"
    fi
}

# Sets cur, words and cword from the line up to the cursor, keeping "--flag=value" and "a:b" whole.
__@FN@_init_words()
{
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
        return
    fi
    local line=${COMP_LINE:0:COMP_POINT}
    read -ra words <<< "$line"
    if [[ -z $line || $line == *[[:space:]] ]]; then
        words+=("")
    fi
    cword=$(( ${#words[@]} - 1 ))
    cur=${words[cword]}
}

# Asks the program for candidates of the current word: sets out (one per line) and directive.
__@FN@_request()
{
    local prog=${words[0]}
    if [[ $prog == "~/"* ]]; then
        prog=$HOME/${prog:2}
    fi
    local -a args=()
    if (( cword > 1 )); then
        args=("${words[@]:1:cword-1}")
    fi
    args+=("$cur")
    __@FN@_debug "${FUNCNAME[0]}: $prog @REQ@ ${args[*]}"
    out=$("$prog" @REQ@ "${args[@]}" 2>/dev/null)
    directive=${out##*:}
    out=${out%:*}
    if [[ $directive == "$out" || ! $directive =~ ^[0-9]+$ ]]; then
        directive=0
        out=""
    fi
    __@FN@_debug "${FUNCNAME[0]}: directive $directive"
}

# Files whose extension is one of the lines of $1.
__@FN@_files()
{
    local ext pattern=""
    while IFS='' read -r ext; do
        if [[ -n $ext ]]; then
            pattern+="${pattern:+|}$ext"
        fi
    done <<< "$1"
    if declare -F _filedir >/dev/null 2>&1; then
        _filedir "@($pattern)"
        return
    fi
    local had_extglob=1
    if ! shopt -q extglob; then
        had_extglob=0
        shopt -s extglob
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -X "!*.@($pattern)" -- "$cur"; compgen -d -- "$cur")
    if (( had_extglob == 0 )); then
        shopt -u extglob
    fi
}

# Directories, below the directory named by the first line of $1 when there is one.
__@FN@_dirs()
{
    local dir=${1%%$'\n'*}
    if [[ -n $dir ]]; then
        pushd -- "$dir" >/dev/null 2>&1 || return
    fi
    if declare -F _filedir >/dev/null 2>&1; then
        _filedir -d
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
    if [[ -n $dir ]]; then
        popd >/dev/null 2>&1
    fi
}

# The candidate lines of $1 that start with the current word, with their descriptions when
# more than one is left.
__@FN@_candidates()
{
    local tab=$'\t' line comp desc entry longest=0
    local colon_prefix=""
    if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
        colon_prefix=${cur%"${cur##*:}"}
    fi
    local -a matches=()
    while IFS='' read -r line; do
        [[ -z $line ]] && continue
        comp=${line%%"$tab"*}
        [[ $comp == "$cur"* ]] || continue
        matches+=("${line#"$colon_prefix"}")
        comp=${comp#"$colon_prefix"}
        if (( ${#comp} > longest )); then
            longest=${#comp}
        fi
    done <<< "$1"
    if (( ${#matches[@]} == 1 )); then
        COMPREPLY=("${matches[0]%%"$tab"*}")
        return
    fi
    local width=${COLUMNS:-80}
    for line in "${matches[@]}"; do
        comp=${line%%"$tab"*}
        if [[ $line != *"$tab"* ]]; then
            COMPREPLY+=("$comp")
            continue
        fi
        desc=${line#*"$tab"}
        printf -v entry '%-*s  (%s)' "$longest" "$comp" "$desc"
        if (( ${#entry} >= width && width > longest + 8 )); then
            entry="${entry:0:width-4}...)"
        fi
        COMPREPLY+=("$entry")
    done
}

__@FN@_complete()
{
    local cur words cword
    COMPREPLY=()
    __@FN@_init_words
    local out directive
    __@FN@_request

    if (( directive & 1 )); then
        return
    fi
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 4 )); then
        compopt +o default 2>/dev/null
    fi
    if (( directive & 32 )); then
        compopt -o nosort 2>/dev/null
    fi
    # Of "--flag=value" the shell replaces only the value.
    if [[ $cur == -*=* ]]; then
        cur=${cur#*=}
    fi
    if (( directive & 8 )); then
        __@FN@_files "$out"
    elif (( directive & 16 )); then
        __@FN@_dirs "$out"
    else
        __@FN@_candidates "$out"
    fi
}

if [[ $(type -t compopt) == builtin ]]; then
    complete -o default -F __@FN@_complete @NAME@
else
    complete -o default -o nospace -F __@FN@_complete @NAME@
fi
)SCRIPT";

// The #compdef line has to stay first, since zsh looks for it there when the script is saved in
// $fpath; the closing test tells that use from sourcing. The program receives the words before the
// cursor and the current word up to it. Colons in names are escaped because _describe splits a
// name from its description at the first plain colon: "a:b" would otherwise show as "a". With no
// candidates, files are offered unless bit 4 forbids it.
constexpr std::string_view kZshScript = R"SCRIPT(#compdef @NAME@
# zsh completion for @NAME@                                -*- shell-script -*-
#
# Load it with:  source <(@NAME@ completion zsh)
# or save it as "_@NAME@" in a directory of $fpath.

__@FN@_debug()
{
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n $file ]]; then
        print -r -- "$*" >> "$file"
    fi
}

_@FN@()
{
    local prog=${words[1]}
    if [[ $prog == "~/"* ]]; then
        prog=$HOME/${prog:2}
    fi
    local -a args
    args=("${(@)words[2,CURRENT-1]}" "$PREFIX")
    __@FN@_debug "$prog @REQ@ ${args[*]}"

    local out
    out=$("$prog" @REQ@ "${(@)args}" 2>/dev/null)
    local -a lines
    lines=("${(@f)out}")
    local directive=0
    if [[ ${lines[-1]} =~ '^:[0-9]+$' ]]; then
        directive=${lines[-1]#:}
        lines=("${(@)lines[1,-2]}")
    else
        lines=()
    fi
    __@FN@_debug "directive $directive"

    if (( directive & 1 )); then
        return 1
    fi
    # Of "--flag=value" only the value is matched and replaced.
    if [[ $PREFIX == -*=* ]]; then
        compset -P 1 '*='
    fi
    if (( directive & 8 )); then
        local -a exts
        exts=("${(@)lines:#}")
        if (( ${#exts} > 0 )); then
            _files -g "*.(${(j:|:)exts})"
        else
            _files
        fi
        return
    fi
    if (( directive & 16 )); then
        if [[ -n ${lines[1]-} ]]; then
            _files -W "${lines[1]}" -/
        else
            _files -/
        fi
        return
    fi

    local -a comps
    local line name desc
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=""
        if [[ $line == *$'\t'* ]]; then
            desc=${line#*$'\t'}
        fi
        name=${name//:/\\:}
        if [[ -n $desc ]]; then
            comps+=("$name:$desc")
        else
            comps+=("$name")
        fi
    done
    if (( ${#comps} == 0 )); then
        if (( directive & 4 )); then
            return 1
        fi
        _files
        return
    fi
    local -a opts
    if (( directive & 2 )); then
        opts+=(-S '')
    fi
    if (( directive & 32 )); then
        _describe -V -t values 'values' comps "${(@)opts}"
    else
        _describe -t values 'values' comps "${(@)opts}"
    fi
}

if [[ ${zsh_eval_context[-1]-} == loadautofunc ]]; then
    # Autoloaded from $fpath: the body of this file is the completion function.
    _@FN@ "$@"
else
    compdef _@FN@ @NAME@
fi
)SCRIPT";

// The -n condition does the real work: it asks the program and stores the candidates in a global
// variable, which the quoted -a text reads afterwards. Success therefore means "use the list",
// even an empty one, and failure means "complete file names". Bits 8 and 16 both take the failure
// path, so extensions and directories are not filtered, and bit 32 is not read. Fish replaces the
// whole token, so "--port=" is put back before each value. For a single candidate "abc" with bit
// 2, "abc." is added to hold back the space.
constexpr std::string_view kFishScript = R"SCRIPT(# fish completion for @NAME@                               -*- shell-script -*-
#
# Load it with:  @NAME@ completion fish | source

function __@FN@_debug
    set -l file "$BASH_COMP_DEBUG_FILE"
    if test -n "$file"
        echo "$argv" >> $file
    end
end

# Fills __@FN@_comp_results with the candidates for the token under the cursor. Fails when
# fish should complete file names instead.
function __@FN@_prepare_completions
    set -g __@FN@_comp_results
    set -l tokens (commandline -opc)
    set -l prog (string replace -r -- '^~/' "$HOME/" $tokens[1])
    set -e tokens[1]
    set -l current (commandline -ct)
    __@FN@_debug "$prog @REQ@ $tokens $current"

    set -l output ($prog @REQ@ $tokens "$current" 2>/dev/null)
    if test (count $output) -eq 0
        return 1
    end
    set -l directive (string match -r -- '^:([0-9]+)$' $output[-1])[2]
    if test -z "$directive"
        return 1
    end
    set -e output[-1]
    __@FN@_debug "directive $directive"

    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end
    if test (math "bitand($directive, 8)") -ne 0; or test (math "bitand($directive, 16)") -ne 0
        return 1
    end

    # Of "--flag=value" fish replaces the whole token.
    set -l prefix ""
    if string match -q -r -- '^-[^=]*=' "$current"
        set prefix (string replace -r -- '=.*' '=' "$current")
    end
    for line in $output
        if test -n "$line"
            set -a __@FN@_comp_results "$prefix$line"
        end
    end

    if test (count $__@FN@_comp_results) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            return 1
        end
        return 0
    end
    if test (math "bitand($directive, 2)") -ne 0; and test (count $__@FN@_comp_results) -eq 1
        # A second, longer candidate keeps fish from adding a space after the only one.
        set -l only (string split -m 1 -- \t $__@FN@_comp_results[1])[1]
        set -a __@FN@_comp_results "$only."
    end
    return 0
end

complete -c @NAME@ -e
complete -c @NAME@ -n '__@FN@_prepare_completions' -f -a '$__@FN@_comp_results'
)SCRIPT";

// Words are cut at the cursor, and the one being typed is taken off so that it can be passed
// separately. Candidates are sorted by name unless bit 32 asks for the program's order. Text with
// spaces or special characters is put in single quotes with inner quotes doubled, so it's becomes
// 'it''s'. A space follows only a lone candidate without bit 2. Bits 8 and 16 return nothing,
// which leaves paths to the host.
constexpr std::string_view kPowerShellScript = R"SCRIPT(# powershell completion for @NAME@                         -*- shell-script -*-
#
# Load it with:  @NAME@ completion powershell | Out-String | Invoke-Expression

function __@FN@_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor; the first is the program, the last the word being completed.
    $Words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    if ($WordToComplete -ne '') {
        $Words = @($Words | Select-Object -SkipLast 1)
    }
    $Program = $Words[0]
    $Arguments = @($Words | Select-Object -Skip 1)
    $Current = $WordToComplete
    if ($Current -eq '' -and $PSNativeCommandArgumentPassing -notin 'Standard', 'Windows') {
        # Older hosts drop empty arguments when they start a program.
        $Current = '""'
    }
    __@FN@_debug "$Program @REQ@ $Arguments $Current"

    $Out = @(& $Program @REQ@ @Arguments $Current 2>$null)
    if ($Out.Count -eq 0 -or $Out[-1] -notmatch '^:(\d+)$') {
        return
    }
    $Directive = [int]$Matches[1]
    $Out = @($Out | Select-Object -SkipLast 1)
    __@FN@_debug "directive $Directive"

    if (($Directive -band 1) -ne 0) {
        return
    }
    if (($Directive -band 8) -ne 0 -or ($Directive -band 16) -ne 0) {
        # File and directory names: the host's own path completion.
        return
    }

    # Of "--flag=value" the whole word is replaced.
    $Prefix = ''
    if ($WordToComplete -match '^(-[^=]*=)') {
        $Prefix = $Matches[1]
    }
    $Values = @(foreach ($Line in $Out) {
        if (-not $Line) { continue }
        $Name, $Description = $Line -split "`t", 2
        $Text = $Prefix + $Name
        if (-not $Text.StartsWith($WordToComplete, [System.StringComparison]::Ordinal)) { continue }
        if (-not $Description) { $Description = $Name }
        [pscustomobject]@{ Text = $Text; Name = $Name; Description = $Description }
    })
    if ($Values.Count -eq 0) {
        if (($Directive -band 4) -ne 0) {
            # An empty string keeps the host from completing paths; a completion result
            # cannot be empty.
            ""
        }
        return
    }
    if (($Directive -band 32) -eq 0) {
        $Values = @($Values | Sort-Object -Property Name)
    }
    foreach ($Value in $Values) {
        $Text = $Value.Text
        if ($Text -match '[\s''"`$(){}|;&,@#<>]') {
            $Text = "'" + ($Text -replace "'", "''") + "'"
        }
        if ($Values.Count -eq 1 -and ($Directive -band 2) -eq 0) {
            $Text += ' '
        }
        [System.Management.Automation.CompletionResult]::new($Text, $Value.Name, 'ParameterValue', $Value.Description)
    }
}
)SCRIPT";

}  // namespace

// The name and the function prefix come from the command passed in, so it must be the root: a
// subcommand would register completion under its own name. The descriptions flag changes just the
// request name written into the script.
std::string BashCompletion(const Command& root, bool descriptions) {
  return Fill(kBashScript, root, descriptions);
}
std::string ZshCompletion(const Command& root, bool descriptions) { return Fill(kZshScript, root, descriptions); }
std::string FishCompletion(const Command& root, bool descriptions) {
  return Fill(kFishScript, root, descriptions);
}
// This template's array and splat signs, as in @Arguments, match no placeholder and pass through
// Fill unchanged.
std::string PowerShellCompletion(const Command& root, bool descriptions) {
  return Fill(kPowerShellScript, root, descriptions);
}

}  // namespace base::cli
