/*
 * Implements flag definition, parsing, typed reads and help text. A definition wraps a typed value
 * in a shared Flag and files it in a FlagSet by normalized name and, if given, by shorthand. Parse
 * walks the arguments, picks each flag's text and hands it to SetFlag, which lets the value parse
 * it and marks the flag changed; the other words become positional arguments. The typed getters
 * then read the value back, and the help functions format names, usage and the default text
 * captured at definition.
 */
#include "base/cli/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/check.h"
#include "base/format.h"

namespace base::cli {

namespace {

// A value stored either in the caller's variable or in the value itself.
template <class T>
class Stored {
 protected:
  // Defining a flag overwrites the caller's variable with the default at once, so anything put
  // there earlier is lost. A null pointer selects the internal storage.
  Stored(T* p, T def) : p_(p != nullptr ? p : &own_) { *p_ = std::move(def); }
  // May point at own_ in this same object, so a copied or moved Stored would still refer to the
  // old object. The values are therefore created on the heap and stay there.
  T* p_;
  T own_{};
};

// The scalar values share one pattern: Set parses first and writes through p_ only on success, so
// rejected text leaves the previous value in place.
class BoolValue final : public Value, Stored<bool> {
 public:
  BoolValue(bool* p, bool def) : Stored(p, def) {}
  Error Set(std::string_view text) override {
    Result<bool> v = ParseBool(text);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }
  bool Get() const { return *p_; }
};

class StringValue final : public Value, Stored<std::string> {
 public:
  StringValue(std::string* p, std::string def) : Stored(p, std::move(def)) {}
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string_view Type() const override { return "string"; }
  const std::string& Get() const { return *p_; }
};

class IntValue final : public Value, Stored<int> {
 public:
  IntValue(int* p, int def) : Stored(p, def) {}
  Error Set(std::string_view text) override {
    // The 32-bit limit makes the narrowing cast below lossless: 2147483647 is accepted, 2147483648
    // is a range error.
    Result<int64_t> v = ParseInt(text, 32);
    if (!v) return v.error();
    *p_ = static_cast<int>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view Type() const override { return "int"; }
  int Get() const { return *p_; }
};

class Int64Value final : public Value, Stored<int64_t> {
 public:
  Int64Value(int64_t* p, int64_t def) : Stored(p, def) {}
  Error Set(std::string_view text) override {
    Result<int64_t> v = ParseInt(text, 64);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view Type() const override { return "int64"; }
  int64_t Get() const { return *p_; }
};

class DurationValue final : public Value, Stored<Duration> {
 public:
  DurationValue(Duration* p, Duration def) : Stored(p, def) {}
  Error Set(std::string_view text) override {
    Result<Duration> v = ParseDuration(text);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return p_->String(); }
  std::string_view Type() const override { return "duration"; }
  Duration Get() const { return *p_; }
};

// Both list kinds: the first Set replaces the default, later ones append.
class ListValue : public Value, Stored<std::vector<std::string>> {
 public:
  ListValue(std::vector<std::string>* p, std::vector<std::string> def) : Stored(p, std::move(def)) {}
  std::string String() const override { return "[" + WriteCSV(*p_) + "]"; }
  const std::vector<std::string>& Get() const { return *p_; }

 protected:
  void Add(std::vector<std::string> values) {
    // With default {x}, setting a,b on a slice flag gives {a, b}, and a later c gives {a, b, c}.
    if (!changed_) {
      *p_ = std::move(values);
      changed_ = true;
    } else {
      p_->insert(p_->end(), values.begin(), values.end());
    }
  }

 private:
  // Separate from Flag's own changed mark: the value needs it to tell the default from items
  // already given.
  bool changed_ = false;
};

// Splits its text as CSV, so one use can add several items. Empty text yields no items, and as the
// first use it therefore clears the default.
class StringSliceValue final : public ListValue {
 public:
  using ListValue::ListValue;
  Error Set(std::string_view text) override {
    Result<std::vector<std::string>> v = ReadCSV(text);
    if (!v) return v.error();
    Add(std::move(*v));
    return {};
  }
  std::string_view Type() const override { return "stringSlice"; }
};

// Takes the text as one item: a,b stays a single value with a comma in it, and empty text adds an
// empty item.
class StringArrayValue final : public ListValue {
 public:
  using ListValue::ListValue;
  Error Set(std::string_view text) override {
    Add({std::string(text)});
    return {};
  }
  std::string_view Type() const override { return "stringArray"; }
};

// Ends the process for mistakes in flag definitions, as opposed to bad user input, which is
// returned as an Error. ZARN_CHECK must not return on false, since reaching the builtin after it
// is undefined behaviour.
[[noreturn]] void DefinitionFault(const std::string& message) {
  ZARN_CHECK(false, "base::cli: " + message);
  __builtin_unreachable();
}

// Finds a flag and casts its value to the concrete class V, which decides the match; the type text
// serves only the error message. No conversion takes place: an int flag can't be read as int64,
// nor a slice flag as an array. The returned pointer belongs to the flag.
template <class V>
Result<const V*> Typed(const FlagSet& set, std::string_view name, std::string_view type) {
  Flag* flag = set.Lookup(name);
  if (flag == nullptr) return std::unexpected(Errorf("flag accessed but not defined: %s", name));
  const auto* v = dynamic_cast<const V*>(&flag->GetValue());
  if (v == nullptr) {
    return std::unexpected(Errorf("trying to get %s value of flag of type %s", type, flag->GetValue().Type()));
  }
  return v;
}

// substr stops at the end of s, so text shorter than the prefix just compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Flag::Flag(std::string name, std::string shorthand, std::string usage, std::unique_ptr<Value> value)
    : name_(std::move(name)), shorthand_(std::move(shorthand)), usage_(std::move(usage)), value_(std::move(value)) {
  // The default is captured as text here, before any Set can run, so help keeps showing it after
  // the value changes.
  def_value_ = value_->String();
  // A boolean named alone means true. A non-empty text here also keeps the parser from taking the
  // next argument as the value.
  if (value_->Type() == "bool") no_opt_def_val_ = "true";
}

// Works on the captured default text, not the current value. Custom types fall through to the last
// line, which accepts the usual zero spellings.
bool Flag::DefaultIsZero() const {
  std::string_view type = value_->Type();
  if (type == "bool") return def_value_ == "false";
  if (type == "duration") return def_value_ == "0" || def_value_ == "0s";
  if (type == "int" || type == "int64") return def_value_ == "0";
  if (type == "string") return def_value_.empty();
  if (type == "stringSlice" || type == "stringArray") return def_value_ == "[]";
  return def_value_.empty() || def_value_ == "false" || def_value_ == "0" || def_value_ == "<nil>";
}

// --- fixed completions -------------------------------------------------------------------------

CompletionFunc FixedCompletions(std::vector<std::string> candidates, unsigned directive) {
  // The candidates are captured by value because the returned function outlives this call. An
  // empty partial word matches each candidate.
  return [candidates = std::move(candidates), directive](Command&, const std::vector<std::string>&,
                                                         std::string_view to_complete) {
    Completions out;
    out.directive = directive;
    for (const std::string& c : candidates) {
      if (HasPrefix(c, to_complete)) out.candidates.push_back(c);
    }
    return out;
  };
}

// The extensions travel in the candidates field, unfiltered; the directive tells the receiver to
// treat them as a file filter. The partial word is not used here.
CompletionFunc FileExtCompletions(std::vector<std::string> extensions) {
  return [extensions = std::move(extensions)](Command&, const std::vector<std::string>&, std::string_view) {
    return Completions{extensions, kCompFilterFileExt};
  };
}

CompletionFunc DirCompletions(std::string dir) {
  return [dir = std::move(dir)](Command&, const std::vector<std::string>&, std::string_view) {
    Completions out;
    out.directive = kCompFilterDirs;
    if (!dir.empty()) out.candidates.push_back(dir);
    return out;
  };
}

// --- definitions -------------------------------------------------------------------------------

Flag& FlagSet::Define(std::unique_ptr<Value> value, std::string name, std::string shorthand, std::string usage) {
  // The size is counted in bytes, so a single non-ASCII character in UTF-8 is refused too. The
  // parser reads shorthands one byte at a time.
  if (shorthand.size() > 1) {
    DefinitionFault(Sprintf("%q shorthand is more than one ASCII character", shorthand));
  }
  auto flag = std::make_shared<Flag>(std::move(name), std::move(shorthand), std::move(usage), std::move(value));
  // Must come before AddFlag, which silently ignores a known name. Without this check the new flag
  // would be freed on return and the caller would get a dangling reference.
  if (formal_.contains(Normalize(flag->Name()))) DefinitionFault("flag redefined: " + flag->Name());
  AddFlag(flag);
  return *flag;
}

// Shares ownership of the flag, so a value set through one set is seen in the others that hold it.
// When the name is already here, it returns before touching the shorthand table.
void FlagSet::AddFlag(const std::shared_ptr<Flag>& flag) {
  std::string key = Normalize(flag->Name());
  if (formal_.contains(key)) return;
  if (!flag->Shorthand().empty()) {
    auto it = shorthands_.find(flag->Shorthand());
    // Only a different flag under the same letter is a clash; finding this very flag is fine.
    if (it != shorthands_.end() && it->second != flag) {
      DefinitionFault(Sprintf("unable to redefine %q shorthand: it's already used for %q flag", flag->Shorthand(),
                              it->second->Name()));
    }
    shorthands_[flag->Shorthand()] = flag;
  }
  formal_.emplace(std::move(key), flag);
}

// Names already in this set keep their own flag, but a new name whose shorthand is taken by
// another flag ends the process.
void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& [name, flag] : other.formal_) AddFlag(flag);
}

Flag& FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string shorthand, std::string usage) {
  return Define(std::move(value), std::move(name), std::move(shorthand), std::move(usage));
}

Flag& FlagSet::BoolVarP(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  return Define(std::make_unique<BoolValue>(p, def), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::StringVarP(std::string* p, std::string name, std::string shorthand, std::string def,
                          std::string usage) {
  return Define(std::make_unique<StringValue>(p, std::move(def)), std::move(name), std::move(shorthand),
                std::move(usage));
}
Flag& FlagSet::IntVarP(int* p, std::string name, std::string shorthand, int def, std::string usage) {
  return Define(std::make_unique<IntValue>(p, def), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::Int64VarP(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage) {
  return Define(std::make_unique<Int64Value>(p, def), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::DurationVarP(Duration* p, std::string name, std::string shorthand, Duration def,
                            std::string usage) {
  return Define(std::make_unique<DurationValue>(p, def), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::StringSliceVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                               std::vector<std::string> def, std::string usage) {
  return Define(std::make_unique<StringSliceValue>(p, std::move(def)), std::move(name), std::move(shorthand),
                std::move(usage));
}
Flag& FlagSet::StringArrayVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                               std::vector<std::string> def, std::string usage) {
  return Define(std::make_unique<StringArrayValue>(p, std::move(def)), std::move(name), std::move(shorthand),
                std::move(usage));
}

// --- lookups -----------------------------------------------------------------------------------

std::string FlagSet::Normalize(std::string_view name) const {
  // Keys are normalized when a flag is added. A normalizer installed afterwards changes how
  // lookups are mapped but leaves the existing keys alone.
  return normalize_ ? normalize_(name) : std::string(name);
}

// The result is callable even when no normalizer was installed, so the caller needs no empty
// check.
NormalizeFunc FlagSet::GetNormalizeFunc() const {
  if (normalize_) return normalize_;
  return [](std::string_view name) { return std::string(name); };
}

std::shared_ptr<Flag> FlagSet::LookupShared(std::string_view name) const {
  auto it = formal_.find(Normalize(name));
  return it == formal_.end() ? nullptr : it->second;
}

// The temporary shared pointer goes away here, but the set still holds the flag, so the raw
// pointer stays valid while the flag is in the set.
Flag* FlagSet::Lookup(std::string_view name) const { return LookupShared(name).get(); }

// Shorthands are matched as they are, without the normalizer.
Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  auto it = shorthands_.find(shorthand);
  return it == shorthands_.end() ? nullptr : it->second.get();
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* flag = Lookup(name);
  return flag != nullptr && flag->Changed();
}

// This getter and those below follow one path: Typed finds and checks the flag, its error is
// passed on, and the value is returned as a copy.
Result<bool> FlagSet::GetBool(std::string_view name) const {
  auto v = Typed<BoolValue>(*this, name, "bool");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<std::string> FlagSet::GetString(std::string_view name) const {
  auto v = Typed<StringValue>(*this, name, "string");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<int> FlagSet::GetInt(std::string_view name) const {
  auto v = Typed<IntValue>(*this, name, "int");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<int64_t> FlagSet::GetInt64(std::string_view name) const {
  auto v = Typed<Int64Value>(*this, name, "int64");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<Duration> FlagSet::GetDuration(std::string_view name) const {
  auto v = Typed<DurationValue>(*this, name, "duration");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  auto v = Typed<StringSliceValue>(*this, name, "stringSlice");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<std::vector<std::string>> FlagSet::GetStringArray(std::string_view name) const {
  auto v = Typed<StringArrayValue>(*this, name, "stringArray");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}

// The map is ordered by normalized key, which can differ from the order of the flags' own names,
// hence the explicit sort. The flags remain owned by the set.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  out.reserve(formal_.size());
  for (const auto& [name, flag] : formal_) out.push_back(flag.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  return out;
}

// False for an empty set as well as for one with only hidden flags.
bool FlagSet::HasAvailableFlags() const {
  return std::any_of(formal_.begin(), formal_.end(), [](const auto& e) { return !e.second->Hidden(); });
}

// --- setting and parsing -------------------------------------------------------------------------

Error FlagSet::SetFlag(Flag& flag, std::string_view value) {
  if (Error err = flag.value_->Set(value)) {
    // The message shows both spellings where there is a shorthand, such as "-p, --port", whichever
    // one was typed.
    std::string name = flag.Shorthand().empty() ? "--" + flag.Name()
                                                 : "-" + flag.Shorthand() + ", --" + flag.Name();
    return Errorf("invalid argument %q for %q flag: %v", value, name, err);
  }
  // Set only after the value accepted the text, so a failed attempt doesn't count as given.
  flag.changed_ = true;
  return {};
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return Errorf("no such flag -%v", name);
  return SetFlag(*flag, value);
}

// Handles one "--" argument. On entry the iterator already points past s; it moves again only if
// the next argument is used as the value.
Error FlagSet::ParseLong(std::string_view s, std::vector<std::string>::const_iterator& it,
                         std::vector<std::string>::const_iterator end) {
  std::string_view name = s.substr(2);
  // Refuses "---x" and "--=x", which have no usable name.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", s);
  size_t eq = name.find('=');
  std::string_view flag_name = name.substr(0, eq);
  Flag* flag = Lookup(flag_name);
  if (flag == nullptr) {
    // Applies only when no help flag is defined; a defined one is set like any other flag.
    if (flag_name == "help") return ErrHelp;
    return Errorf("unknown flag: --%s", flag_name);
  }
  std::string_view value;
  // The order of these cases matters. An explicit "=" wins, and "--name=" gives an empty value,
  // not a missing one. Next comes the no-value text, so "--verbose false" sets true and leaves
  // "false" as a positional argument.
  if (eq != std::string_view::npos) {
    value = name.substr(eq + 1);
  } else if (!flag->NoOptDefVal().empty()) {
    value = flag->NoOptDefVal();
  } else if (it != end) {
    // The next argument is taken whatever it looks like, so "--port -1" passes -1 to the value.
    value = *it++;
  } else {
    return Errorf("flag needs an argument: %s", s);
  }
  return SetFlag(*flag, value);
}

// Works through one "-" argument letter by letter. For "-qp80" with q boolean, the first round
// sets q and leaves "p80"; the second gives p the value 80. Flags are set as the loop goes, so an
// error on a later letter leaves the earlier ones set.
Error FlagSet::ParseShort(std::string_view s, std::vector<std::string>::const_iterator& it,
                          std::vector<std::string>::const_iterator end) {
  std::string_view shorthands = s.substr(1);
  while (!shorthands.empty()) {
    char c = shorthands[0];
    std::string_view rest = shorthands.substr(1);
    Flag* flag = ShorthandLookup(shorthands.substr(0, 1));
    if (flag == nullptr) {
      if (c == 'h') return ErrHelp;
      return Errorf("unknown shorthand flag: %s in -%s", QuoteRune(static_cast<unsigned char>(c)), shorthands);
    }
    std::string_view value;
    // Needs at least one character after the "=". This case comes before the no-value text so that
    // "-v=false" can turn a boolean off.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);  // -f=value
      rest = {};
    } else if (!flag->NoOptDefVal().empty()) {
      value = flag->NoOptDefVal();  // -f among grouped booleans
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);  // -fvalue
      rest = {};
    } else if (it != end) {
      value = *it++;  // -f value
    } else {
      return Errorf("flag needs an argument: %s in -%s", QuoteRune(static_cast<unsigned char>(c)), shorthands);
    }
    if (Error err = SetFlag(*flag, value)) return err;
    shorthands = rest;
  }
  return {};
}

// Resets the positional arguments, but not flag values or their changed marks, so a second call
// builds on the first. It stops at the first error and keeps what was set before it.
Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  args_.clear();
  args_len_at_dash_ = -1;
  auto it = arguments.begin();
  const auto end = arguments.end();
  while (it != end) {
    std::string_view s = *it++;
    // An empty argument and a lone "-" count as positional.
    if (s.size() < 2 || s[0] != '-') {
      args_.emplace_back(s);
      if (!interspersed_) {
        // With interspersing off, the first positional argument ends flag parsing. The rest is
        // copied untouched, including any "--", and the dash position stays -1.
        args_.insert(args_.end(), it, end);
        return {};
      }
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        // Recorded before the rest is appended: "a b -- c" gives 2 and the arguments a, b, c. The
        // "--" itself is dropped.
        args_len_at_dash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), it, end);
        return {};
      }
      if (Error err = ParseLong(s, it, end)) return err;
    } else {
      if (Error err = ParseShort(s, it, end)) return err;
    }
  }
  return {};
}

// --- help --------------------------------------------------------------------------------------

std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage();
  size_t start = usage.find('`');
  if (start != std::string::npos) {
    // Only the first pair of backquotes counts. In "configuration `file`" they sit at 14 and 19,
    // so the name has 19 - 14 - 1 = 4 characters. A single backquote has no partner, so the usage
    // is kept as written and the type names the placeholder.
    size_t stop = usage.find('`', start + 1);
    if (stop != std::string::npos) {
      std::string name = usage.substr(start + 1, stop - start - 1);
      std::string rest = usage.substr(0, start) + name + usage.substr(stop + 1);
      return {name, rest};
    }
  }
  std::string name(flag.GetValue().Type());
  if (name == "bool") {
    name.clear();
  } else if (name == "int64") {
    name = "int";
  } else if (name == "stringSlice") {
    name = "strings";
  }
  return {name, usage};
}

// The cli:: prefix is needed because the member's name hides the free function inside the class.
std::string FlagSet::FlagUsages() const { return cli::FlagUsages(Sorted()); }

// Works in two passes: the first builds the lines and finds the widest left column, the second
// pads them to it. Sorting is done on a copy, so the caller's list keeps its order.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<Flag*> sorted = flags;
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (const Flag* flag : sorted) {
    // Skipped before measuring, so a long hidden name doesn't widen the table.
    if (flag->Hidden()) continue;
    // Six spaces stand in for "  -x, ", which lines up the long names with and without a
    // shorthand.
    std::string line = flag->Shorthand().empty() ? "      --" + flag->Name()
                                                 : "  -" + flag->Shorthand() + ", --" + flag->Name();
    auto [varname, usage] = UnquoteUsage(*flag);
    if (!varname.empty()) line += " " + varname;
    const std::string& noopt = flag->NoOptDefVal();
    if (!noopt.empty()) {
      std::string_view type = flag->GetValue().Type();
      if (type == "string") {
        line += "[=\"" + noopt + "\"]";
      } else if (type == "bool") {
        // Booleans normally mean true when named alone, so only another text is worth showing.
        if (noopt != "true") line += "[=" + noopt + "]";
      } else {
        line += "[=" + noopt + "]";
      }
    }
    // Marks where the left column ends, so the second pass can split the line there. The marker is
    // counted in maxlen, making it one more than the widest left part.
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += usage;
    if (!flag->DefaultIsZero()) {
      if (flag->GetValue().Type() == "string") {
        line += Sprintf(" (default %q)", flag->DefValue());
      } else {
        line += " (default " + flag->DefValue() + ")";
      }
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const std::string& line : lines) {
    size_t sidx = line.find('\0');
    out += line.substr(0, sidx);
    out += ' ';
    // If the widest left part has 19 characters, maxlen is 20. A line of 12 then gets 1 + 8 + 1
    // spaces and the widest gets 1 + 1 + 1, so both usages start at column 22, which is maxlen +
    // 2.
    out += std::string(maxlen - sidx, ' ');
    out += ' ';
    // Continuation lines of a multi-line usage line up under its first line.
    std::string_view usage = std::string_view(line).substr(sidx + 1);
    for (size_t nl; (nl = usage.find('\n')) != std::string_view::npos;) {
      out += usage.substr(0, nl + 1);
      out += std::string(maxlen + 2, ' ');
      usage.remove_prefix(nl + 1);
    }
    out += usage;
    out += '\n';
  }
  return out;
}

// --- value syntax ------------------------------------------------------------------------------

namespace {

// Right for ASCII letters only; other characters may change into something else. None of them
// lands in a to z, so comparing the result with letters is still exact.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: ^ at the start, 0 for a digit or base prefix, _ for an
  // underscore, ! for anything else. So "1_000" and "0x_ff" pass, while "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Reads an optional sign, a base prefix and digits, then checks the range. Both errors quote the
// full original text, sign and prefix included. The shift below needs bits from 1 to 64.
Result<int64_t> ParseInt(std::string_view s0, int bits) {
  auto syntax = [&] { return std::unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", s0)); };
  auto range = [&] { return std::unexpected(Errorf("strconv.ParseInt: parsing %q: value out of range", s0)); };
  std::string_view s = s0;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return syntax();
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore falls to the octal
    // case and fails on the x. Other leading zeros also mean octal: "017" is 15 and "09" is a
    // syntax error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool overflow = false, underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. Overflow is only
    // noted, so a bad digit further on is still reported as a syntax error.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
    } else {
      n = n * base + d;
    }
  }
  // Checked on the original text because the rule depends on the base prefix, which s no longer
  // has.
  if (underscores && !UnderscoreOK(s0)) return syntax();
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  // The negative side reaches one further: with 32 bits the cutoff is 2147483648, so -2147483648
  // passes and +2147483648 does not.
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return range();
  // Negating while still unsigned avoids signed overflow for the lowest 64-bit value.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Accepts just these spellings; mixed case such as "tRUE" and words such as "yes" are errors.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::unexpected(Errorf("strconv.ParseBool: parsing %q: invalid syntax", s));
}

Result<std::vector<std::string>> ReadCSV(std::string_view s) {
  std::vector<std::string> out;
  // Empty text means no values, not one empty value.
  if (s.empty()) return out;
  // Only the first line is a record; a trailing line ending belongs to it.
  auto fail = [](size_t col, std::string_view what) {
    // Columns are byte positions counted from 1.
    return std::unexpected(Errorf("parse error on line 1, column %d: %s", col, what));
  };
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      size_t start = i;
      ++i;
      while (true) {
        if (i >= s.size()) return fail(start + 1, "extraneous or missing \" in quoted-field");
        if (s[i] == '"') {
          // A doubled quote inside a quoted field stands for one quote; a single one closes the
          // field.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += s[i++];
      }
      if (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
        return fail(i + 1, "extraneous or missing \" in quoted-field");
      }
    } else {
      size_t stop = s.find_first_of(",\n", i);
      if (stop == std::string_view::npos) stop = s.size();
      std::string_view raw = s.substr(i, stop - i);
      if (size_t q = raw.find('"'); q != std::string_view::npos) return fail(i + q + 1, "bare \" in non-quoted-field");
      // Drops the carriage return only when it is part of a CRLF line ending; elsewhere it stays
      // in the value.
      if (!raw.empty() && raw.back() == '\r' && stop < s.size() && s[stop] == '\n') raw.remove_suffix(1);
      field = std::string(raw);
      i = stop;
    }
    out.push_back(std::move(field));
    if (i < s.size() && s[i] == '\r') ++i;
    if (i >= s.size() || s[i] == '\n') break;
    ++i;  // the comma
    // A trailing comma adds an empty last value: "a," gives a and an empty string.
    if (i >= s.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

// ListValue puts this text in brackets for help. The values a and "b,c" become a,"b,c", so the
// comma inside the second one can be told from the separator. An empty list and a single empty
// value both give empty text.
std::string WriteCSV(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& v = values[i];
    bool quote = !v.empty() && (v == "\\." || v.find_first_of(",\"\r\n") != std::string::npos ||
                                v[0] == ' ' || v[0] == '\t' || v[0] == '\v' || v[0] == '\f');
    if (!quote) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      // Doubles a quote inside the value, the form ReadCSV turns back into one.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace base::cli
