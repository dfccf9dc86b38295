/*
 * Turns a configured source into its text, either by reading a file or by running a command.
 * ValueSource dispatches on Type to the file or exec half. Each Resolve calls its own Validate
 * first, so a bad source touches neither the disk nor a process. The free Validate overloads add a
 * null check in front of the member ones. Nothing is kept between calls.
 */
#include "tunnel/config/v1/value_source.h"

#include <set>
#include <string_view>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/strings.h"

extern char** environ;

namespace tunnel::config::v1 {

base::Error Validate(const FileSource* fs) {
  if (fs == nullptr) return base::NewError("fileSource cannot be nil");
  return fs->Validate();
}

base::Error Validate(const ExecSource* es) {
  if (es == nullptr) return base::NewError("execSource cannot be nil");
  return es->Validate();
}

base::Error Validate(const ValueSource* vs) {
  if (vs == nullptr) return base::NewError("valueSource cannot be nil");
  return vs->Validate();
}

base::Error FileSource::Validate() const {
  if (Path.empty()) return base::NewError("file path cannot be empty");
  return {};
}

// The context goes unused, so cancelling it does not interrupt a file read.
base::Result<std::string> FileSource::Resolve(const base::Context&) const {
  if (base::Error err = Validate()) return std::unexpected(err);
  auto content =
      base::fs::ReadFileAt(base::fs::kCwd, Path, kValueSourceMaxBytes, base::fs::Follow::kYes);
  if (!content)
    return std::unexpected(base::Errorf("failed to read file %s: %v", Path, content.error()));
  return std::string(base::TrimSpace(*content));
}

base::Error ExecSource::Validate() const {
  if (Command.empty()) return base::NewError("exec command cannot be empty");
  for (const ExecEnvVar& e : Env) {
    if (e.Name.empty()) return base::NewError("exec env name cannot be empty");
    // An entry is written as name, "=", value. Name "A=B" with value "x" would give "A=B=x", which
    // a program reads as variable A holding "B=x".
    if (e.Name.find('=') != std::string::npos)
      return base::NewError("exec env name cannot contain '='");
  }
  return {};
}

namespace {

// The process environment with each item replacing the variable of its name (the last item of
// a name counts), each name present once.
std::vector<std::string> mergedEnvironment(const std::vector<ExecEnvVar>& items) {
  // These views point into items, which must stay alive and unchanged while the set is in use.
  std::set<std::string_view> names;
  for (const ExecEnvVar& e : items) names.insert(e.Name);
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    size_t eq = entry.find('=');
    // Without "=" in the entry, eq is npos and the whole entry counts as the name.
    std::string_view name = entry.substr(0, eq);
    if (!names.contains(name)) env.emplace_back(entry);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    bool later = false;
    // Items A=1, A=2 yield only A=2: the first is skipped because a later item has its name.
    for (size_t j = i + 1; j < items.size(); ++j) later = later || items[j].Name == items[i].Name;
    if (!later) env.push_back(items[i].Name + "=" + items[i].Value);
  }
  return env;
}

}  // namespace

base::Result<std::string> ExecSource::Resolve(const base::Context& ctx) const {
  if (base::Error err = Validate()) return std::unexpected(err);
  // The message names Command and the cause, but leaves out Args, Env values and the output, which
  // may hold secrets.
  auto fail = [&](const base::Error& cause) {
    return std::unexpected(base::Errorf("failed to execute command %v: %v", Command, cause));
  };
  base::exec::Cmd cmd;
  if (Command.find('/') != std::string::npos) {
    cmd.path = Command;
  } else {
    auto path = base::exec::LookPath(Command);
    if (!path) return fail(path.error());
    cmd.path = *path;
  }
  cmd.args.reserve(Args.size() + 1);
  // The first argument is the command as configured, not the path found by the lookup.
  cmd.args.push_back(Command);
  cmd.args.insert(cmd.args.end(), Args.begin(), Args.end());
  if (!Env.empty()) cmd.env = mergedEnvironment(Env);
  base::exec::OutputOptions options;
  options.stdout_cap = kValueSourceMaxBytes;
  options.discard_stderr = true;
  auto out = base::exec::Output(ctx, cmd, options);
  if (!out) return fail(out.error());
  std::string value(base::TrimSpace(out->out));
  // Wiping comes after the trimmed copy is taken and before the status check, so a failed run's
  // output is cleared too.
  base::WipeString(out->out);
  if (!out->status.Success()) return fail(out->status.Err());
  return value;
}

base::Error ValueSource::Validate() const {
  // Only the half that Type selects is checked; the other may be set and is ignored.
  if (Type == kValueSourceExec) {
    if (!Exec) return base::NewError("exec configuration is required when type is 'exec'");
    return Exec->Validate();
  }
  if (Type == kValueSourceFile) {
    if (!File) return base::NewError("file configuration is required when type is 'file'");
    return File->Validate();
  }
  return base::Errorf("unsupported value source type: %s (only 'file' and 'exec' are supported)",
                      Type);
}

base::Result<std::string> ValueSource::Resolve(const base::Context& ctx) const {
  if (base::Error err = Validate()) return std::unexpected(err);
  // A new type needs a branch both here and in Validate.
  if (Type == kValueSourceFile) return File->Resolve(ctx);
  if (Type == kValueSourceExec) return Exec->Resolve(ctx);
  return std::unexpected(base::Errorf("unsupported value source type: %s", Type));
}

}  // namespace tunnel::config::v1
