// Command-line flags with GNU/POSIX rules: "--name=value", "--name value", "-n value", "-nvalue",
// "-n=value", grouped short booleans ("-qv"), "--bool=false", and "--" ending the flags.
//
//   cli::FlagSet& flags = cmd.Flags();
//   flags.StringVarP(&opts.format, "output", "o", "", "output format: text or json");
//   flags.BoolP("quiet", "q", false, "print only the primary value");
//   base::Result<bool> quiet = flags.GetBool("quiet");
//   if (flags.Changed("output")) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::cli {

class Command;

// Shell-completion directives, as bits (the scripts read the number).
enum ShellCompDirective : unsigned {
  kCompDefault = 0,
  kCompError = 1,          // an error occurred; offer nothing
  kCompNoSpace = 2,        // do not add a space after the completion
  kCompNoFileComp = 4,     // do not fall back to file names when nothing matches
  kCompFilterFileExt = 8,  // the candidates are file extensions to filter file names by
  kCompFilterDirs = 16,    // complete directory names only (a single candidate: below that directory)
  kCompKeepOrder = 32,     // keep the candidates' order instead of sorting them
};

// Candidates of one completion request: "value" or "value\tdescription", and the directive.
struct Completions {
  std::vector<std::string> candidates;
  unsigned directive = kCompDefault;
};

// Completes one word (a flag value or a positional argument), given the command, its positional
// arguments so far and the partial word.
using CompletionFunc =
    std::function<Completions(Command& cmd, const std::vector<std::string>& args, std::string_view to_complete)>;

// A fixed list of candidates (filtered by prefix) with the given directive.
CompletionFunc FixedCompletions(std::vector<std::string> candidates, unsigned directive = kCompNoFileComp);
// File names with one of these extensions ("yaml", "json").
CompletionFunc FileExtCompletions(std::vector<std::string> extensions);
// Directory names (below `dir` when it is not empty).
CompletionFunc DirCompletions(std::string dir = "");

// The value behind a flag. Set parses text; String prints the current value in the form help
// shows as the default; Type names the kind ("bool", "string", "int", "int64", "duration",
// "stringSlice", "stringArray" or a custom name).
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string_view Type() const = 0;
};

// One flag. Flags are shared between the command that declares a persistent flag and the
// commands below it, so "changed" is seen from all of them.
class Flag {
 public:
  Flag(std::string name, std::string shorthand, std::string usage, std::unique_ptr<Value> value);

  const std::string& Name() const { return name_; }
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  // The default as text (the value's String() when the flag was defined).
  const std::string& DefValue() const { return def_value_; }
  // The value a flag takes when named without one ("true" for booleans; empty: a value is needed).
  const std::string& NoOptDefVal() const { return no_opt_def_val_; }
  // True once the flag was given on the command line (or set through FlagSet::Set).
  bool Changed() const { return changed_; }
  bool Hidden() const { return hidden_; }
  Value& GetValue() { return *value_; }
  const Value& GetValue() const { return *value_; }
  const CompletionFunc& Completion() const { return completion_; }

  Flag& SetHidden(bool hidden = true) {
    hidden_ = hidden;
    return *this;
  }
  Flag& SetNoOptDefVal(std::string value) {
    no_opt_def_val_ = std::move(value);
    return *this;
  }
  Flag& SetCompletion(CompletionFunc fn) {
    completion_ = std::move(fn);
    return *this;
  }
  // True when the default is the zero value of its type (help then shows no default).
  bool DefaultIsZero() const;

 private:
  friend class FlagSet;
  std::string name_, shorthand_, usage_, def_value_, no_opt_def_val_;
  std::unique_ptr<Value> value_;
  bool changed_ = false;
  bool hidden_ = false;
  CompletionFunc completion_;
};

// Maps a flag name as typed to the name it is defined under (for aliases of flags).
using NormalizeFunc = std::function<std::string(std::string_view name)>;

// A set of flags and, after Parse, the positional arguments left over.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions. The *Var forms store into the caller's variable (which must outlive the set);
  // the others keep the value inside the flag (read it with the Get* methods). The *P forms
  // take a one-letter shorthand ("" for none). Defining a name or shorthand twice is a
  // programming error and ends the process.
  Flag& BoolVarP(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& StringVarP(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& IntVarP(int* p, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64VarP(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage);
  Flag& DurationVarP(Duration* p, std::string name, std::string shorthand, Duration def, std::string usage);
  // Comma-separated values (CSV rules: quotes allow commas inside a value); repeating the flag
  // appends. The first use replaces the default.
  Flag& StringSliceVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                        std::vector<std::string> def, std::string usage);
  // One value per use, never split; repeating the flag appends. The first use replaces the default.
  Flag& StringArrayVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                        std::vector<std::string> def, std::string usage);

  Flag& BoolVar(bool* p, std::string name, bool def, std::string usage) {
    return BoolVarP(p, std::move(name), "", def, std::move(usage));
  }
  Flag& StringVar(std::string* p, std::string name, std::string def, std::string usage) {
    return StringVarP(p, std::move(name), "", std::move(def), std::move(usage));
  }
  Flag& IntVar(int* p, std::string name, int def, std::string usage) {
    return IntVarP(p, std::move(name), "", def, std::move(usage));
  }
  Flag& Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
    return Int64VarP(p, std::move(name), "", def, std::move(usage));
  }
  Flag& DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
    return DurationVarP(p, std::move(name), "", def, std::move(usage));
  }
  Flag& StringSliceVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                       std::string usage) {
    return StringSliceVarP(p, std::move(name), "", std::move(def), std::move(usage));
  }
  Flag& StringArrayVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                       std::string usage) {
    return StringArrayVarP(p, std::move(name), "", std::move(def), std::move(usage));
  }

  Flag& BoolP(std::string name, std::string shorthand, bool def, std::string usage) {
    return BoolVarP(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
  }
  Flag& StringP(std::string name, std::string shorthand, std::string def, std::string usage) {
    return StringVarP(nullptr, std::move(name), std::move(shorthand), std::move(def), std::move(usage));
  }
  Flag& IntP(std::string name, std::string shorthand, int def, std::string usage) {
    return IntVarP(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
  }
  Flag& Int64P(std::string name, std::string shorthand, int64_t def, std::string usage) {
    return Int64VarP(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
  }
  Flag& DurationP(std::string name, std::string shorthand, Duration def, std::string usage) {
    return DurationVarP(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
  }
  Flag& StringSliceP(std::string name, std::string shorthand, std::vector<std::string> def, std::string usage) {
    return StringSliceVarP(nullptr, std::move(name), std::move(shorthand), std::move(def), std::move(usage));
  }
  Flag& StringArrayP(std::string name, std::string shorthand, std::vector<std::string> def, std::string usage) {
    return StringArrayVarP(nullptr, std::move(name), std::move(shorthand), std::move(def), std::move(usage));
  }
  Flag& Bool(std::string name, bool def, std::string usage) { return BoolP(std::move(name), "", def, std::move(usage)); }
  Flag& String(std::string name, std::string def, std::string usage) {
    return StringP(std::move(name), "", std::move(def), std::move(usage));
  }
  Flag& Int(std::string name, int def, std::string usage) { return IntP(std::move(name), "", def, std::move(usage)); }
  Flag& Int64(std::string name, int64_t def, std::string usage) {
    return Int64P(std::move(name), "", def, std::move(usage));
  }
  Flag& DurationFlag(std::string name, Duration def, std::string usage) {
    return DurationP(std::move(name), "", def, std::move(usage));
  }
  Flag& StringSlice(std::string name, std::vector<std::string> def, std::string usage) {
    return StringSliceP(std::move(name), "", std::move(def), std::move(usage));
  }
  Flag& StringArray(std::string name, std::vector<std::string> def, std::string usage) {
    return StringArrayP(std::move(name), "", std::move(def), std::move(usage));
  }

  // A flag of a custom value type; its default is the value's current String().
  Flag& Var(std::unique_ptr<Value> value, std::string name, std::string shorthand, std::string usage);
  // Adds an existing flag (shared with another set). A flag of the same name already here wins.
  void AddFlag(const std::shared_ptr<Flag>& flag);
  void AddFlagSet(const FlagSet& other);

  // Lookups take the name as typed; the normalizer maps it first.
  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand) const;
  std::shared_ptr<Flag> LookupShared(std::string_view name) const;
  // False for flags that do not exist.
  bool Changed(std::string_view name) const;

  // Typed reads; errors "flag accessed but not defined: NAME" and
  // "trying to get TYPE value of flag of type OTHER".
  Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<int> GetInt(std::string_view name) const;
  Result<int64_t> GetInt64(std::string_view name) const;
  Result<Duration> GetDuration(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  Result<std::vector<std::string>> GetStringArray(std::string_view name) const;

  // Sets a flag as if it had been given, marking it changed.
  Error Set(std::string_view name, std::string_view value);

  // Parses the arguments (without the program or command name). Positional arguments may be
  // mixed with flags unless interspersing is off. "--help"/"-h" without a defined help flag
  // give ErrHelp.
  Error Parse(const std::vector<std::string>& arguments);
  // The positional arguments after Parse.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The number of positional arguments before "--", or -1 when "--" was not given.
  int ArgsLenAtDash() const { return args_len_at_dash_; }
  void SetInterspersed(bool interspersed) { interspersed_ = interspersed; }

  void SetNormalizeFunc(NormalizeFunc fn) { normalize_ = std::move(fn); }
  // The installed normalizer, or the identity.
  NormalizeFunc GetNormalizeFunc() const;

  // Every flag, sorted by name.
  std::vector<Flag*> Sorted() const;
  bool HasFlags() const { return !formal_.empty(); }
  bool HasAvailableFlags() const;
  // The flag table that help shows: one line per visible flag, usage texts aligned.
  std::string FlagUsages() const;

 private:
  Flag& Define(std::unique_ptr<Value> value, std::string name, std::string shorthand, std::string usage);
  std::string Normalize(std::string_view name) const;
  Error SetFlag(Flag& flag, std::string_view value);
  Error ParseLong(std::string_view s, std::vector<std::string>::const_iterator& it,
                  std::vector<std::string>::const_iterator end);
  Error ParseShort(std::string_view s, std::vector<std::string>::const_iterator& it,
                   std::vector<std::string>::const_iterator end);

  std::map<std::string, std::shared_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> shorthands_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
  bool interspersed_ = true;
  NormalizeFunc normalize_;
};

// The placeholder help shows for the flag's value, and its usage text: a word of the usage in
// backquotes is the placeholder ("configuration `file`" gives "file" and "configuration file"),
// else the type's name ("string", "int", "strings" for a string slice, none for booleans).
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// The flag table that help shows for these flags (sorted by name, hidden ones left out).
std::string FlagUsages(const std::vector<Flag*>& flags);

// Returned by Parse and Execute's internals when help was asked for.
inline constexpr Kind ErrHelp{"pflag: help requested"};

// Go's strconv.ParseInt(s, 0, bits) and strconv.ParseBool, with their error texts.
Result<int64_t> ParseInt(std::string_view s, int bits);
Result<bool> ParseBool(std::string_view s);
// One CSV record (Go's encoding/csv reader): the values of a string-slice flag.
Result<std::vector<std::string>> ReadCSV(std::string_view s);
// The values joined as a CSV record (quoted where needed).
std::string WriteCSV(const std::vector<std::string>& values);

}  // namespace base::cli
