/*
 * Finds, prepares and opens the directory that holds the connector's agent state, and decodes the
 * JSON records kept there. Open first has EnsureDirMode make the directory owner-only, then holds
 * a descriptor on it, asks the key provider opener which kind of store applies, and wraps the
 * resulting StateOwner in a Store. The openers are shared by the whole process, guarded by a mutex
 * and replaceable through SetStoreOpeners. A Store hands out its state only while it is open and
 * its continuity check passes. DecodeStrictJSON and ExplainUnsafeDirectory stand apart from that
 * path, serving record readers and error reporting.
 */
#include "apps/cli/connector/state/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <regex>

#include "apps/cli/connector/state/internal.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/fs_state.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "connector/agentstate/agentstate.h"
#include "sdk/zarn/errors.h"

namespace cli::local::state {
namespace {

constexpr std::string_view kStateDirEnv = "ZARN_CONNECTOR_STATE_DIR";

// Absolute against the working directory and cleaned; only cleaned when the working
// directory cannot be read.
std::string absClean(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  // lexically_normal keeps a trailing slash, so the loop removes it: "/srv/x/../state/" becomes
  // "/srv/state/" and then "/srv/state". The size test leaves a bare "/" whole.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Unset, empty and blank variables all give an empty string, so callers treat them alike as not
// set.
std::string trimmedEnv(const base::env::Env& env, std::string_view name) {
  std::optional<std::string> v = env.Lookup(name);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

bool ownerDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == CurrentIdentity().euid;
}


// The connector's sealed-capable store seen as the owner of an open Store.
class sdkStoreOwner final : public StateOwner {
 public:
  explicit sdkStoreOwner(std::unique_ptr<connector::agentstate::SDKStore> store) : store_(std::move(store)) {}
  base::Error Close() override { return store_->Close(); }
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff() override { return store_->Handoff(); }
  base::Error ValidateContinuity() override { return store_->ValidateContinuity(); }

 private:
  std::unique_ptr<connector::agentstate::SDKStore> store_;
};

StoreOpeners builtInOpeners() {
  StoreOpeners o;
  o.resolve_key_provider = [](const std::string& dir) { return connector::agentstate::ResolveKeyProvider(dir); };
  o.new_sdk_store = [](const std::string& dir,
                       const std::string& agent_id) -> base::Result<std::unique_ptr<StateOwner>> {
    auto store = connector::agentstate::NewSDKStore(dir, agent_id);
    if (!store) return std::unexpected(store.error());
    return std::make_unique<sdkStoreOwner>(std::move(*store));
  };
  // The connector's store opens the plaintext envelope of a "file" directory as well.
  o.open_file_state = [](const std::string& path) -> base::Result<std::unique_ptr<StateOwner>> {
    // The caller passes the envelope's path, but this store is opened by directory, so
    // "/s/agent_state.json" is cut back to "/s". No agent ID is given on this route.
    auto store = connector::agentstate::NewSDKStore(base::filepath::Dir(path), "");
    if (!store) return std::unexpected(store.error());
    return std::make_unique<sdkStoreOwner>(std::move(*store));
  };
  return o;
}

// Guards openers. Users copy what they need under the lock and call it after release, so a slow
// opener does not hold up others.
std::mutex openers_mu;
StoreOpeners openers = builtInOpeners();

base::Error notAvailable(std::string_view what) {
  return base::Errorf("%s is not available in this program", what);
}

}  // namespace

// The first usable source wins: the argument, the connector's own variable, XDG_STATE_HOME, then
// HOME. The first two may be relative and are made absolute; a relative XDG_STATE_HOME or HOME is
// passed over. With XDG_STATE_HOME=/x the result is /x/zarn/connector-v2.
base::Result<std::string> ResolveDir(std::string_view explicit_dir, const base::env::Env& env) {
  if (std::string_view v = base::TrimSpace(explicit_dir); !v.empty()) return absClean(v);
  if (std::string v = trimmedEnv(env, kStateDirEnv); !v.empty()) return absClean(v);
  if (std::string xdg = trimmedEnv(env, "XDG_STATE_HOME"); xdg.starts_with("/")) {
    return absClean(xdg + "/zarn/connector-v2");
  }
  if (std::string home = trimmedEnv(env, "HOME"); home.starts_with("/")) {
    return absClean(home + "/.local/state/zarn/connector-v2");
  }
  return std::unexpected(base::Errorf("%w: set %s", ErrNoDefaultStateDir, kStateDirEnv));
}

// Errs towards "present": a dangling link counts, and so does a failure other than ENOENT, so a
// directory that cannot be examined is not taken for a fresh one.
bool EnvelopePresent(const std::string& dir) {
  for (const char* name : {"agent_state.json", "agent_state.sealed.json"}) {
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

std::string ConfiguredAgentID(const base::env::Env& env) { return trimmedEnv(env, "ZARN_CONNECTOR_AGENT_ID"); }

// The flag is true only for a named provider other than "file", compared without regard to case.
// "FILE" gives {"FILE", false} and an unset variable gives {"", false}; the value keeps its
// spelling.
std::pair<std::string, bool> SelectedKeyProvider(const base::env::Env& env) {
  std::string value = trimmedEnv(env, "OMBRIX_KEY_PROVIDER");
  return {value, !value.empty() && base::ToLower(value) != "file"};
}

// Creates the directory if needed and leaves it at exactly 0700. The first stat is the reference:
// the opened descriptor and, at the end, the name itself must still be that same directory,
// otherwise the call fails. An existing directory with a wider mode is narrowed, not refused.
base::Error EnsureDirMode(std::string_view dir_in) {
  std::string dir(base::TrimSpace(dir_in));
  if (dir.empty()) return base::NewError("state directory path is empty");
  base::Result<struct stat> before = base::fs::StatAt(base::fs::kCwd, dir);
  if (!before && base::ErrnoOf(before.error()) == ENOENT) {
    if (base::Error err = base::fs::MkdirAll(dir, 0700)) return base::Errorf("create state directory %s: %w", dir, err);
    before = base::fs::StatAt(base::fs::kCwd, dir);
  }
  if (!before) return base::Errorf("inspect state directory %s: %w", dir, before.error());
  if (!ownerDir(*before)) {
    return base::Errorf("state directory %s must be an owner-owned non-symlink directory", dir);
  }
  base::Error changed = base::Errorf("state directory %s changed while establishing owner-only access", dir);
  // The mode is set on a descriptor of the very directory examined, never by path: a name
  // swapped for a link in between must not carry the chmod elsewhere.
  base::Result<base::fs::Fd> fd = base::fs::OpenAt(base::fs::kCwd, dir, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    // These three codes mean that the name stopped being a plain directory after the stat above,
    // so they are reported as a change. Others are failures of the open itself.
    int e = base::ErrnoOf(fd.error());
    if (e == ELOOP || e == ENOTDIR || e == ENOENT) return changed;
    return base::Errorf("restrict state directory %s to owner-only %#o: %w", dir, 0700, fd.error());
  }
  base::Result<struct stat> opened = base::fs::Fstat(fd->Get());
  if (!opened) return base::Errorf("restrict state directory %s to owner-only %#o: %w", dir, 0700, opened.error());
  // Ties the descriptor to the directory first examined, before its mode is touched.
  if (!ownerDir(*opened) || !base::fs::SameFile(*before, *opened)) return changed;
  if (base::Error err = base::fs::Fchmod(fd->Get(), 0700)) {
    return base::Errorf("restrict state directory %s to owner-only %#o: %w", dir, 0700, err);
  }
  // Looks twice, through the descriptor and through the name, since a rename after the open would
  // leave the descriptor correct but the name leading elsewhere. The mask 07777 takes in the
  // setuid, setgid and sticky bits, so one of those left set also fails.
  base::Result<struct stat> after = base::fs::Fstat(fd->Get());
  base::Result<struct stat> at_path = base::fs::StatAt(base::fs::kCwd, dir);
  if (!after || !at_path || !ownerDir(*after) || (after->st_mode & 07777) != 0700 || !ownerDir(*at_path) ||
      !base::fs::SameFile(*before, *after) || !base::fs::SameFile(*before, *at_path)) {
    return changed;
  }
  return {};
}

namespace {

// Whether no value below v stands deeper than kMaxStrictJSONDepth (v is at depth).
bool withinStrictDepth(const base::json::Value& v, int depth) {
  // Scalars count as well as containers. The parser admits kMaxStrictJSONDepth + 1 open
  // containers, at depths 0 to kMaxStrictJSONDepth; a number inside the innermost one stands one
  // deeper and is refused only here.
  if (depth > kMaxStrictJSONDepth) return false;
  for (const base::json::Value& e : v.Elements()) {
    if (!withinStrictDepth(e, depth + 1)) return false;
  }
  for (const base::json::Member& m : v.Members()) {
    if (!withinStrictDepth(m.value, depth + 1)) return false;
  }
  return true;
}

}  // namespace

// Hands the top-level object to read and returns the first refusal. The callback may call Finish
// on the reader itself, as decodeShareRules does, to stop before using values that were not read
// properly.
base::Error DecodeStrictJSON(std::string_view data,
                             const std::function<base::Error(base::json::ObjectReader&)>& read) {
  // Has to come before the parse, which is set to replace invalid UTF-8 instead of refusing it.
  if (!base::unicode::ValidString(data)) return base::NewError("JSON is not valid UTF-8");
  // One pass over a sound record: the parse itself refuses repeated members, trailing data and
  // nesting past what a record may hold. Any refusal is then explained by the structure scan,
  // whose texts the callers show.
  base::json::Options options;
  options.duplicates = base::json::Duplicates::kRefuse;
  options.max_depth = kMaxStrictJSONDepth + 1;  // containers open at once; values are checked below
  options.replace_invalid_utf8 = true;          // unpaired surrogates are the surrogate scan's to report
  base::Result<base::json::Value> value = base::json::Parse(data, options);
  if (!value || !withinStrictDepth(*value, 0)) {
    // The structure scan has the first word. If it finds nothing, the parser's own error is used,
    // and if the parse succeeded too, only the depth check can have failed.
    if (base::Error err = rejectDuplicateResourceFields(data)) return err;
    if (!value) return value.error();
    return base::Errorf("JSON nesting exceeds %d levels", kMaxStrictJSONDepth);
  }
  // Works on the raw text, because in the parsed value an unpaired surrogate has already been
  // replaced.
  if (base::Error err = rejectUnpairedJSONSurrogates(data)) return err;
  base::json::ObjectReader r(*value, base::json::Mode::kStrict);
  if (base::Error err = read(r)) r.Fail(err);
  return r.Finish();
}

std::vector<base::Error> UnsafeDirectoryError::Unwrap() const { return {ErrDirWritableByOthers, Err}; }

// Turns an error that merely mentions a badly protected directory into an UnsafeDirectoryError
// carrying its path and mode, with the original as cause. Errors that already have a specific
// type, and those where no named directory qualifies, come back unchanged.
base::Error ExplainUnsafeDirectory(const base::Error& err, const base::env::Env& env) {
  if (!err) return {};
  if (base::As<UnsafeDirectoryError>(err) || base::Is(err, sdk::zarn::ErrInsecureCredentialStatePermissions) ||
      base::Is(err, sdk::zarn::ErrInsecureAgentState)) {
    return err;
  }
  // Compiled once, on first use. The lazy match ends the path at the first " has unsafe mode", so
  // paths with spaces are read whole.
  static const std::regex kPattern("directory component (/.*?) has unsafe mode [0-7]{3,4}");
  std::string text = err.Message();
  // Only the environment is consulted, so a directory given explicitly is not known here. If this
  // fails, contains stays false and the search still goes on.
  base::Result<std::string> state_dir = ResolveDir("", env);
  std::shared_ptr<UnsafeDirectoryError> first;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPattern); it != std::sregex_iterator(); ++it) {
    std::string dir = absClean((*it)[1].str());
    base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, dir);
    // The message is checked against the disk as it is now. Mode 0777 qualifies, since 0777 & 022
    // is not 0; 0755 does not, and neither does 01777, because of its sticky bit.
    if (!st || !S_ISDIR(st->st_mode) || (st->st_mode & 022) == 0 || (st->st_mode & S_ISVTX) != 0) continue;
    bool contains = false;
    if (state_dir) {
      // For the state directory /a/b/c, the directory /a gives "b/c" and /a/b/c gives ".", both
      // contained; /a/x gives "../b/c", which is not. Comparing with "../" keeps a child named
      // "..x" from being taken for a way out.
      std::filesystem::path rel = std::filesystem::path(*state_dir).lexically_relative(dir);
      std::string r = rel.string();
      contains = !r.empty() && !rel.is_absolute() && r != ".." && !r.starts_with("../");
    }
    auto candidate = std::make_shared<UnsafeDirectoryError>(dir, st->st_mode & 0777, contains, err);
    // A directory on the way to the state directory wins at once, even over an earlier match;
    // otherwise the first match is used.
    if (contains) return base::Error(candidate);
    if (!first) first = candidate;
  }
  return first ? base::Error(first) : err;
}

// Replaces only the openers that are set in o, so a caller can swap one and keep the rest. Stores
// already open keep the owner they were given.
void SetStoreOpeners(StoreOpeners o) {
  std::lock_guard lock(openers_mu);
  if (o.resolve_key_provider) openers.resolve_key_provider = std::move(o.resolve_key_provider);
  if (o.open_file_state) openers.open_file_state = std::move(o.open_file_state);
  if (o.new_sdk_store) openers.new_sdk_store = std::move(o.new_sdk_store);
}

base::Result<std::string> resolveKeyProvider(const std::string& dir) {
  std::function<base::Result<std::string>(const std::string&)> resolve;
  {
    std::lock_guard lock(openers_mu);
    // Copied so that the call below runs without the lock; an opener that calls SetStoreOpeners
    // would otherwise deadlock.
    resolve = openers.resolve_key_provider;
  }
  if (!resolve) return std::unexpected(notAvailable("key provider resolution"));
  return resolve(dir);
}

// Takes over the descriptor and the owner, but keeps only a pointer to clock, which must outlive
// the Store.
Store::Store(std::string dir, base::fs::Fd dir_fd, std::string envelope, std::unique_ptr<StateOwner> owner,
             base::Clock& clock)
    : dir_(std::move(dir)),
      dir_fd_(std::move(dir_fd)),
      envelope_(std::move(envelope)),
      owner_(std::move(owner)),
      clock_(&clock) {}

// An error from closing is lost here; call Close first to see it.
Store::~Store() { (void)Close(); }

// The caller must hold mu_, shared or exclusive. An empty owner_ means that Close has run, and is
// reported as a lost namespace.
base::Error Store::validateContinuityLocked() {
  if (!owner_) return base::Errorf("%w: Connector state store is not open", sdk::zarn::ErrAgentStateNamespaceLost);
  return owner_->ValidateContinuity();
}

base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Store::Handoff() {
  // Shared, so handoffs may overlap, while Close waits for them and cannot take the owner away
  // between the check and its use.
  std::shared_lock lock(mu_);
  if (base::Error err = validateContinuityLocked()) return std::unexpected(err);
  return owner_->Handoff();
}

base::Error Store::Close() {
  std::unique_lock lock(mu_);
  if (!owner_) return {};
  // owner_ is emptied before the owner is closed, so a second Close returns success even when the
  // first one failed.
  std::unique_ptr<StateOwner> owner = std::move(owner_);
  return owner->Close();
}

// Failure at any step returns without a Store, and the descriptor already held is released with
// its local variable.
base::Result<std::unique_ptr<Store>> Open(std::string_view dir_in, base::Clock& clock, const base::env::Env& env) {
  std::string dir(base::TrimSpace(dir_in));
  if (dir.empty()) return std::unexpected(base::NewError("state directory path is empty"));
  if (base::Error err = EnsureDirMode(dir)) {
    return std::unexpected(base::Errorf("prepare native agent state directory: %w", err));
  }
  // EnsureDirMode has just opened the same name without following a link.
  base::Result<base::fs::Fd> held = openStateDir(dir, base::fs::Follow::kNo);
  if (!held) return std::unexpected(base::Errorf("prepare native agent state directory: %w", held.error()));
  StoreOpeners o;
  {
    std::lock_guard lock(openers_mu);
    // One copy serves both steps below, so a concurrent SetStoreOpeners cannot mix an old provider
    // resolver with a new store opener.
    o = openers;
  }
  base::Result<std::string> provider = o.resolve_key_provider
                                           ? o.resolve_key_provider(dir)
                                           : base::Result<std::string>(std::unexpected(notAvailable("key provider resolution")));
  if (!provider) return std::unexpected(base::Errorf("%w: %w", ErrAgentStateEnvelope, provider.error()));
  // Only the exact text "file" selects the plaintext envelope; other provider names go on to the
  // sealed store. Failures on this branch do not carry ErrAgentStateEnvelope, unlike those of the
  // resolver and the sealed store.
  if (*provider == "file") {
    std::string path = dir + "/agent_state.json";
    base::Result<std::unique_ptr<StateOwner>> owner =
        o.open_file_state ? o.open_file_state(path)
                          : base::Result<std::unique_ptr<StateOwner>>(std::unexpected(notAvailable("the plaintext agent state store")));
    if (!owner) return std::unexpected(base::Errorf("initialize plaintext agent state: %w", owner.error()));
    return std::make_unique<Store>(dir, std::move(*held), "agent_state.json", std::move(*owner), clock);
  }
  base::Result<std::unique_ptr<StateOwner>> owner =
      o.new_sdk_store ? o.new_sdk_store(dir, ConfiguredAgentID(env))
                      : base::Result<std::unique_ptr<StateOwner>>(std::unexpected(notAvailable("the sealed agent state store")));
  if (!owner) {
    return std::unexpected(base::Errorf("%w: initialize sealed agent state: %w", ErrAgentStateEnvelope, owner.error()));
  }
  return std::make_unique<Store>(dir, std::move(*held), "agent_state.sealed.json", std::move(*owner), clock);
}

}  // namespace cli::local::state
