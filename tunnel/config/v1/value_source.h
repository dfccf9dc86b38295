// Value sources: a secret (a token, a ready OIDC token) read from a file or from the standard
// output of a command instead of the configuration text. A resolved value never enters an
// error text or a log line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {

namespace jsonx = util::jsonx;

inline constexpr size_t kValueSourceMaxBytes = 1 << 20;

struct FileSource {
  std::string Path;

  bool operator==(const FileSource&) const = default;

  // "file path cannot be empty".
  base::Error Validate() const;
  // The whole file (links followed, at most kValueSourceMaxBytes) with surrounding white space
  // removed; "failed to read file %s: %v".
  base::Result<std::string> Resolve(const base::Context& ctx) const;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("path", self.Path, jsonx::kAlways);
  }
};

struct ExecEnvVar {
  std::string Name;
  std::string Value;

  bool operator==(const ExecEnvVar&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("name", self.Name, jsonx::kAlways);
    v("value", self.Value, jsonx::kAlways);
  }
};

struct ExecSource {
  std::string Command;
  std::vector<std::string> Args;
  std::vector<ExecEnvVar> Env;

  bool operator==(const ExecSource&) const = default;

  // "exec command cannot be empty", then per env item "exec env name cannot be empty" and
  // "exec env name cannot contain '='".
  base::Error Validate() const;
  // Runs Command (looked up in the search path unless it holds "/") with Args, no shell, empty
  // standard input, the process environment with each Env item replacing a variable of its
  // name, standard error discarded, and kills it when ctx ends. The value is its standard
  // output (at most kValueSourceMaxBytes) with surrounding white space removed; a failure is
  // "failed to execute command %v: %v". Validates first and runs nothing on failure.
  base::Result<std::string> Resolve(const base::Context& ctx) const;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("command", self.Command, jsonx::kAlways);
    v("args", self.Args, jsonx::kOmitEmpty);
    v("env", self.Env, jsonx::kOmitEmpty);
  }
};

inline constexpr std::string_view kValueSourceFile = "file";
inline constexpr std::string_view kValueSourceExec = "exec";

struct ValueSource {
  std::string Type;  // "file" or "exec", compared exactly
  std::optional<FileSource> File;
  std::optional<ExecSource> Exec;

  bool operator==(const ValueSource&) const = default;

  base::Error Validate() const;
  // Validates, then reads the file or runs the command. Nothing is cached.
  base::Result<std::string> Resolve(const base::Context& ctx) const;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kAlways);
    v("file", self.File, jsonx::kOmitEmpty);
    v("exec", self.Exec, jsonx::kOmitEmpty);
  }
};

// The same checks for a source that may be absent: "valueSource cannot be nil",
// "fileSource cannot be nil", "execSource cannot be nil".
base::Error Validate(const ValueSource* vs);
base::Error Validate(const FileSource* fs);
base::Error Validate(const ExecSource* es);

}  // namespace tunnel::config::v1
