/*
 * Keeps two small JSON files in a state directory: a policy whose presence means external
 * supervision, and a marker naming the daemon's runtime directory. Both are read through
 * readBoundedRecord with a check on the file's type, size and attributes, and both are written
 * through replaceConnectorResources. Commands compare a requested mode with the recorded one, and
 * a missing policy counts as native while a faulty one is an error. The policy is written under a
 * lock and only while none of the known state files exists; the marker may be rewritten at will.
 */
#include "apps/cli/connector/state/supervision.h"

#include <cerrno>
#include <filesystem>

#include "apps/cli/connector/state/internal.h"
#include "apps/cli/connector/state/state.h"
#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace cli::local::state {
namespace {

constexpr std::string_view kRuntimeModeFile = "runtime_mode.json";
constexpr std::string_view kDaemonRuntimeDirFile = "daemon-runtime-dir.json";
constexpr size_t kRuntimeModeMaxBytes = 4096;
constexpr size_t kDaemonMarkerMaxBytes = 4096;
// Written by encodeRuntimeMode and demanded by decodeRuntimeMode; raising it makes policy files
// already on disk an error, not native.
constexpr int64_t kRuntimeModeSchema = 1;

struct runtimeModeState {
  int64_t schema_version = 0;
  std::string supervision;
};

// Accepts a single content: this schema with "external". A file that says "native" is refused too,
// since native is expressed by having no file.
base::Error decodeRuntimeMode(std::string_view data) {
  runtimeModeState rec;
  if (base::Error err = DecodeStrictJSON(data, [&](base::json::ObjectReader& r) {
        r.Required("schema_version", &rec.schema_version);
        r.Required("supervision", &rec.supervision);
        return base::Error();
      })) {
    return err;
  }
  if (rec.schema_version != kRuntimeModeSchema || rec.supervision != kSupervisionExternal) {
    return base::Errorf("requires schema %d with external supervision", kRuntimeModeSchema);
  }
  return {};
}

// A writer failure comes back as an empty string, which the caller must test before writing.
std::string encodeRuntimeMode() {
  base::json::Writer w;
  w.BeginObject().Member("schema_version", kRuntimeModeSchema).Member("supervision", kSupervisionExternal).EndObject();
  return w.Finish().value_or("");
}

// Whether the policy file says external (false when it is absent).
base::Result<bool> loadRuntimeMode(std::string_view state_dir_in) {
  std::string dir(base::TrimSpace(state_dir_in));
  if (dir.empty()) return std::unexpected(base::NewError("state directory path is empty"));
  std::string path = dir + "/" + std::string(kRuntimeModeFile);
  // Gives its errors the policy prefix itself, which is why the kCheck case below returns them
  // unwrapped.
  auto check = [&](const struct stat& st) -> base::Error {
    base::Error err;
    if (!S_ISREG(st.st_mode)) {
      err = base::NewError("must be a non-symlink regular file");
    } else if (base::Error rule = validateConnectorResourceFile(path, st)) {
      // A size of 0 is refused, so an emptied policy file is an error and not the same as an
      // absent one; 4096 bytes pass and 4097 do not. Testing for less than 1 first keeps a
      // negative size out of the unsigned cast.
      err = rule;
    } else if (st.st_size < 1 || static_cast<size_t>(st.st_size) > kRuntimeModeMaxBytes) {
      err = base::Errorf("must hold between 1 and %d bytes", kRuntimeModeMaxBytes);
    }
    return err ? base::Errorf("runtime supervision policy: %w", err) : base::Error();
  };
  auto content = readBoundedRecord(path, kRuntimeModeMaxBytes, check);
  if (!content) {
    const RecordReadError& f = content.error();
    // Each case must return, because the code below dereferences content, which holds no value
    // here. A step added to RecordStep needs its own case.
    switch (f.step) {
      case RecordStep::kInspect: return std::unexpected(base::Errorf("inspect runtime supervision policy: %w", f.err));
      case RecordStep::kCheck: return std::unexpected(f.err);
      case RecordStep::kOpen: return std::unexpected(base::Errorf("open runtime supervision policy: %w", f.err));
      case RecordStep::kInspectOpened:
        return std::unexpected(base::Errorf("inspect opened runtime supervision policy: %w", f.err));
      case RecordStep::kReinspect: return std::unexpected(base::Errorf("reinspect runtime supervision policy: %w", f.err));
      case RecordStep::kBecameSymlink:
      case RecordStep::kChanged:
        return std::unexpected(base::NewError("runtime supervision policy changed while it was opened"));
      case RecordStep::kRead: return std::unexpected(base::Errorf("read runtime supervision policy: %w", f.err));
      case RecordStep::kExceeds:
        return std::unexpected(base::Errorf("runtime supervision policy exceeds %d bytes", kRuntimeModeMaxBytes));
    }
  }
  if (content->absent) return false;
  if (base::Error err = decodeRuntimeMode(content->data)) {
    return std::unexpected(base::Errorf("invalid runtime supervision policy: %w", err));
  }
  return true;
}

// Compares the normalized path with the root, so "/var/.." is refused, while "/var/lib/" passes
// despite its trailing slash. Normalizing is purely lexical: no symlink is resolved.
bool validDaemonStateDir(std::string_view dir) {
  if (dir.empty() || dir[0] != '/') return false;
  std::string clean = std::filesystem::path(std::string(dir)).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean != "/";
}

// Stricter than validDaemonStateDir: the path must already equal its normal form, so "/run/x/",
// "/run//x" and "/run/a/../x" all fail. It is applied both before writing the marker and after
// reading it, so an edited marker meets the same rule.
bool validRuntimeDir(std::string_view dir) {
  // The root needs its own test, as it equals its normal form and would pass the last comparison.
  // A NUL byte would cut the path short in system calls.
  if (dir.empty() || dir[0] != '/' || dir == "/" || dir.find('\0') != std::string_view::npos) return false;
  if (!base::unicode::ValidString(dir)) return false;
  // lexically_normal keeps a trailing slash, so it is stripped here; a dir that had one then
  // differs from clean.
  std::string clean = std::filesystem::path(std::string(dir)).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean == dir;
}

}  // namespace

base::Result<RuntimeSupervision> ParseRuntimeSupervision(std::string_view text) {
  if (text == kSupervisionNative || text == kSupervisionExternal) return RuntimeSupervision(text);
  return std::unexpected(base::Errorf("invalid daemon supervision %q: must be %s", text,
                                      std::string(kSupervisionNative) + " or " + std::string(kSupervisionExternal)));
}

base::Result<RuntimeSupervision> ReadRuntimeSupervision(std::string_view state_dir) {
  base::Result<bool> external = loadRuntimeMode(state_dir);
  if (!external) return std::unexpected(external.error());
  return RuntimeSupervision(*external ? kSupervisionExternal : kSupervisionNative);
}

base::Error RequireRuntimeSupervision(std::string_view state_dir, std::string_view requested_text,
                                      const base::env::Env& env) {
  base::Result<RuntimeSupervision> requested = ParseRuntimeSupervision(requested_text);
  if (!requested) return requested.error();
  if (*requested == kSupervisionNative) {
    // provider is the configured value, quoted in the message so that the user sees which setting
    // caused the refusal.
    if (auto [provider, needs] = selectedProviderNeedsEnvironment(env); needs) {
      return base::Errorf(
          "%w: %s=%q selects a sealed agent state envelope, which only an external supervisor can serve; run every "
          "command with --supervision external; or, if this state directory holds plaintext state or none yet, set "
          "%s=%s for the plaintext envelope (unsetting it lets the state directory decide, which may seal a new one "
          "to this machine's TPM). A directory already sealed by this provider opens only with it. A new sealed "
          "namespace must be a state directory that has held no state before",
          ErrAgentStateEnvelope, "OMBRIX_KEY_PROVIDER", provider, "OMBRIX_KEY_PROVIDER", "file");
    }
  }
  base::Result<RuntimeSupervision> recorded = ReadRuntimeSupervision(state_dir);
  if (!recorded) return recorded.error();
  if (*recorded == *requested) return {};
  // With equality ruled out, two mismatches remain. A native directory cannot be switched by
  // rerunning the command, so this one points to a fresh directory; the other, native requested on
  // an external directory, only needs the right flag.
  if (*requested == kSupervisionExternal) {
    return base::Errorf(
        "%w is %q, not %q; enroll a dedicated empty state directory first with zarn login --anonymous --supervision "
        "external or zarn login --enrollment-token-file <path> --supervision external",
        ErrRuntimeSupervision, *recorded, *requested);
  }
  return base::Errorf("%w is %q, not %q; run this command with --supervision %s", ErrRuntimeSupervision, *recorded,
                      *requested, *recorded);
}

base::Error EstablishExternalRuntimeMode(const base::Context& ctx, std::string_view state_dir_in, base::Clock& clock) {
  std::string dir(base::TrimSpace(state_dir_in));
  if (dir.empty()) return base::NewError("state directory path is empty");
  // Comes before the lock, whose file lives in this directory.
  if (base::Error err = EnsureDirMode(dir)) return base::Errorf("prepare external runtime namespace: %w", err);
  base::Result<ReleaseFunc> release = acquireNamedStateLock(ctx, dir, ".connector_resources.lock", clock);
  if (!release) return base::Errorf("lock runtime supervision policy: %w", release.error());
  // The work sits in a lambda so that each early return still reaches the release below.
  base::Error result = [&]() -> base::Error {
    base::Result<bool> external = loadRuntimeMode(dir);
    if (!external) return external.error();
    // Must precede the freshness check: a directory already under external supervision may by now
    // hold state files, and repeating the call has to succeed there. Reading under the lock also
    // picks up a policy that another process has just written.
    if (*external) return {};
    for (std::string_view name :
         {"agent_state.json", "agent_state.sealed.json", "local_shares.json", "connector_resources.json"}) {
      base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, dir + "/" + std::string(name));
      if (st) {
        return base::Errorf(
            "%w: state directory is not a fresh external namespace: %s already exists; use a dedicated empty state "
            "directory",
            ErrRuntimeSupervision, name);
      }
      // Only ENOENT proves the name is free. Another failure, such as a denied permission, stops
      // the call so that an unseen state file is not taken for a fresh directory.
      if (base::ErrnoOf(st.error()) != ENOENT) return base::Errorf("inspect external namespace: %w", st.error());
    }
    std::string data = encodeRuntimeMode();
    if (data.empty()) return base::NewError("encode runtime supervision policy: empty record");
    if (base::Error err = replaceConnectorResources(dir, dir + "/" + std::string(kRuntimeModeFile), data)) {
      return base::Errorf("commit runtime supervision policy: %w", err);
    }
    return {};
  }();
  // Joins the release error to the result, so a failed unlock is reported even when the policy was
  // written.
  return base::Join({result, (*release)()});
}

base::Result<std::string> ReadDaemonRuntimeDir(std::string_view state_dir) {
  // Unlike the policy functions, the marker functions do not trim the path: a leading space makes
  // it non-absolute and refused.
  if (!validDaemonStateDir(state_dir)) {
    return std::unexpected(base::NewError("daemon state directory must be absolute and below the filesystem root"));
  }
  std::string path = std::string(state_dir) + "/" + std::string(kDaemonRuntimeDirFile);
  auto check = [&](const struct stat& st) -> base::Error {
    // Sets no lower bound, so an empty marker gets past this check and fails later as invalid
    // JSON.
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kDaemonMarkerMaxBytes) {
      return base::NewError("daemon runtime marker must be a bounded regular file");
    }
    return validateConnectorResourceFile(path, st);
  };
  auto content = readBoundedRecord(path, kDaemonMarkerMaxBytes, check);
  if (!content) {
    const RecordReadError& f = content.error();
    switch (f.step) {
      case RecordStep::kBecameSymlink:
      case RecordStep::kChanged:
        return std::unexpected(base::NewError("daemon runtime marker changed while opening"));
      case RecordStep::kExceeds: return std::unexpected(base::NewError("daemon runtime marker exceeds its size limit"));
      default: return std::unexpected(f.err);
    }
  }
  // Empty can stand for "no marker" because validRuntimeDir refuses an empty path, so no accepted
  // marker yields it.
  if (content->absent) return std::string();
  base::Result<base::json::Value> v = base::json::Parse(content->data);
  if (!v) return std::unexpected(base::Errorf("decode daemon runtime marker: %w", v.error()));
  // The marker is a bare JSON string, such as "/run/x" with its quotes, not an object.
  if (!v->IsString()) {
    return std::unexpected(
        base::Errorf("decode daemon runtime marker: %w", base::json::detail::WrongType("string", *v, "")));
  }
  std::string dir(v->Text());
  if (!validRuntimeDir(dir)) {
    return std::unexpected(base::NewError("daemon runtime marker must name a clean absolute directory"));
  }
  return dir;
}

base::Error WriteDaemonRuntimeDir(std::string_view state_dir, std::string_view runtime_dir) {
  if (!validDaemonStateDir(state_dir)) {
    return base::NewError("daemon state directory must be absolute and below the filesystem root");
  }
  if (!validRuntimeDir(runtime_dir)) return base::NewError("daemon runtime directory must be clean and absolute");
  // Runs after both arguments are checked, so a refused call leaves the directory untouched.
  if (base::Error err = EnsureDirMode(state_dir)) return err;
  std::string path = std::string(state_dir) + "/" + std::string(kDaemonRuntimeDirFile);
  base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, path);
  if (!st && base::ErrnoOf(st.error()) != ENOENT) return st.error();
  // Something other than a regular file at this path is left for the user to remove, not replaced.
  if (st && !S_ISREG(st->st_mode)) {
    return base::Errorf("daemon runtime marker %s must be a regular file; remove it before restarting", path);
  }
  base::json::Writer w;
  w.String(runtime_dir);
  base::Result<std::string> data = w.Finish();
  if (!data) return data.error();
  // Measures the encoded text, the same bytes the reader limits. The two quotes alone bring a
  // 4095-byte path to 4097, which is refused here instead of leaving a marker that
  // ReadDaemonRuntimeDir would reject.
  if (data->size() > kDaemonMarkerMaxBytes) return base::NewError("daemon runtime directory exceeds its size limit");
  return replaceConnectorResources(state_dir, path, *data);
}

}  // namespace cli::local::state
