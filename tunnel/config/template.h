// Internal to tunnel/config and tunnel/config/legacy (the program's main takes the environment
// snapshot at start-up): the small text-template language that configuration files are rendered
// with, and the environment snapshot they render over.
//
// Text is copied as is; actions sit between "{{" and "}}" ("{{- " and " -}}" trim the white
// space beside them, "{{/* */}}" is a comment). An action holds a pipeline of commands joined by
// "|": a command is a function with its arguments, or one value (".", a field chain such as
// ".Envs.HOME" or "$p.First", a variable, a literal, or a parenthesised pipeline). Control:
// variables ($x := ..., $x = ...), if / else if / else, range over lists and maps (with
// "$i, $v :=" and else), with. Built-ins: and or not len index print printf eq ne lt le gt ge.
// No function reaches files, processes or the network, and both the output and the work
// of one rendering are capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tunnel::config::tmpl {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
// A record: named fields in declaration order; a missing field is an error, not a placeholder.
struct Record {
  std::string type_name;
  std::vector<std::pair<std::string, Value>> fields;
};

// A value of the data tree: nothing, a boolean, an integer, a text, a list, a map or a record.
class Value {
 public:
  Value() = default;
  Value(bool b) : v_(b) {}                                               // NOLINT
  Value(int64_t n) : v_(n) {}                                            // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                             // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                           // NOLINT
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}      // NOLINT
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}        // NOLINT
  Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}  // NOLINT

  bool IsNil() const { return v_.index() == 0; }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return get<List>(); }
  const Map* AsMap() const { return get<Map>(); }
  const Record* AsRecord() const { return get<Record>(); }

  // The name of the value's kind in messages: "nil", "bool", "int", "string", "list", "map" or
  // the record's type name.
  std::string TypeName() const;

 private:
  template <class T>
  const T* get() const {
    auto p = std::get_if<std::shared_ptr<const T>>(&v_);
    return p ? p->get() : nullptr;
  }
  std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Record>>
      v_;
};

// An extra function: the evaluated arguments in, a value or an error out.
using Func = std::function<base::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// The most bytes a rendering may produce.
inline constexpr size_t kMaxOutput = size_t{16} << 20;
// The most work a rendering may do, in steps: one for each node executed, each loop iteration
// and each function call, one for each element of a list a function returns, and one for each
// 16 bytes print and printf produce. Loops that write nothing are bounded by this, not by the output cap.
inline constexpr uint64_t kMaxSteps = 10'000'000;

// Parses text as the template named name and executes it with data as "." and "$". Errors read
// "template: NAME:LINE: ..."; going over either limit fails at the line being executed.
base::Result<std::string> Render(std::string_view name, std::string_view text, const Value& data,
                                 const FuncMap& funcs = {}, size_t max_output = kMaxOutput,
                                 uint64_t max_steps = kMaxSteps);

// The data root of a configuration template: a record "Values" whose one field, Envs, maps
// names to values.
Value EnvsRoot(const std::map<std::string, std::string>& envs);

// The process environment as first seen: every "NAME=VALUE" entry split at its first "=", an
// entry without one skipped, a later entry of the same name winning. Taken once, on first use.
const std::map<std::string, std::string>& EnvironmentSnapshot();

}  // namespace tunnel::config::tmpl
