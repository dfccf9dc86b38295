// The connector state directory: where it is, how it is made owner-only, the Store that opens
// the agent-state envelope kept in it, strict JSON for its records, and the explanation of an
// unsafe directory on the way to it.
//
// Every file of the directory is a regular file of the effective user with mode 0600, opened
// without following a final symbolic link and examined again after opening; every write goes
// through one atomic writer (temporary file, flush, rename, directory flush); processes exclude
// each other only through named advisory lock files in the directory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/error.h"
#include "base/fs.h"
#include "apps/cli/connector/state/supervision.h"
#include "base/env.h"
#include "base/json.h"
#include "base/time.h"

namespace base {
class Context;
}
namespace sdk::zarn {
class AgentStateStore;
}

namespace cli::local::state {

// The agent-state envelope cannot be chosen or opened (a sealed provider named where only an
// external supervisor can serve it, or the store failing to open).
inline constexpr base::Kind ErrAgentStateEnvelope{"agent state envelope"};
// A directory on the way to the state is writable by others (see ExplainUnsafeDirectory).
inline constexpr base::Kind ErrDirWritableByOthers{"directory is writable by other users"};

// Why the device's static private key could not be read: one of the reasons below.
using NoDeviceKey = std::string_view;
inline constexpr NoDeviceKey kNoDeviceKeyNoState = "no_state";
inline constexpr NoDeviceKey kNoDeviceKeyUnreadable = "unreadable";
inline constexpr NoDeviceKey kNoDeviceKeySupervision = "supervision";
inline constexpr NoDeviceKey kNoDeviceKeyKeyStorage = "key_storage";
inline constexpr NoDeviceKey kNoDeviceKeyNotRegistered = "not_registered";
inline constexpr NoDeviceKey kNoDeviceKeyAgentID = "agent_id";
inline constexpr NoDeviceKey kNoDeviceKeyInvalidKey = "invalid_key";

// No state directory was given and none can be formed from the environment.
inline constexpr base::Kind ErrNoDefaultStateDir{"no default zarn sharing state directory"};

// The directory given (trimmed, made absolute and cleaned), else ZARN_CONNECTOR_STATE_DIR the
// same way, else "zarn/connector-v2" below an absolute XDG_STATE_HOME, else below
// HOME/.local/state. Without any of them: ErrNoDefaultStateDir, naming the variable to set.
base::Result<std::string> ResolveDir(std::string_view explicit_dir,
                                     const base::env::Env& env = base::env::Process());

// True when agent_state.json or agent_state.sealed.json is there; an examination that fails
// for any reason other than absence counts as present.
bool EnvelopePresent(const std::string& dir);

// ZARN_CONNECTOR_AGENT_ID without surrounding white space; empty when unset.
std::string ConfiguredAgentID(const base::env::Env& env = base::env::Process());

// OMBRIX_KEY_PROVIDER without surrounding white space (case kept), and whether it selects a
// sealed envelope: non-empty and, lower-cased, not "file".
std::pair<std::string, bool> SelectedKeyProvider(const base::env::Env& env = base::env::Process());

// Creates the directory (and missing parents, mode 0700) or verifies it, then tightens it to
// exactly 0700 through a descriptor opened without following links, and checks that the path
// still names that same directory of the effective user.
base::Error EnsureDirMode(std::string_view dir);

// Decodes one JSON object strictly into a record: valid UTF-8, no repeated member at any
// depth, nesting at most 8 levels, no unpaired surrogate escape, no member the record does not
// declare (read reports the first such as an error through its ObjectReader's Finish), and
// nothing but white space after it.
base::Error DecodeStrictJSON(std::string_view data,
                             const std::function<base::Error(base::json::ObjectReader&)>& read);

// A directory on the path to the state that others may write to. Its text is Err's; it matches
// ErrDirWritableByOthers and everything Err matches.
class UnsafeDirectoryError : public base::ErrorValue {
 public:
  UnsafeDirectoryError(std::string dir, mode_t mode, bool contains_state_dir, base::Error err)
      : Dir(std::move(dir)), Mode(mode), ContainsStateDir(contains_state_dir), Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override;

  std::string Dir;        // cleaned absolute path
  mode_t Mode;            // its nine permission bits
  bool ContainsStateDir;  // the default state directory is Dir or below it
  base::Error Err;
};

// err itself, or an UnsafeDirectoryError around it when its text names a directory component
// with an unsafe mode that is still group- or other-writable and not sticky (the one holding
// the default state directory preferred).
base::Error ExplainUnsafeDirectory(const base::Error& err,
                                   const base::env::Env& env = base::env::Process());

// What owns the agent-state store of an open Store.
class StateOwner {
 public:
  virtual ~StateOwner() = default;
  virtual base::Error Close() = 0;
  // The store through which the agent-state record is loaded and saved.
  virtual base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff() = 0;
  // The pinned agent-state directory is still the same directory.
  virtual base::Error ValidateContinuity() = 0;
};

// The operations Open reaches the agent-state custody through, fixed at start-up.
struct StoreOpeners {
  // The key provider the directory's envelope uses or would use ("file", "tpm", ...).
  std::function<base::Result<std::string>(const std::string& dir)> resolve_key_provider;
  // The plaintext store on the given agent_state.json, as an owner whose Handoff returns it.
  std::function<base::Result<std::unique_ptr<StateOwner>>(const std::string& path)> open_file_state;
  // The connector's sealed-capable agent-state store for the directory and expected agent id.
  std::function<base::Result<std::unique_ptr<StateOwner>>(const std::string& dir,
                                                          const std::string& agent_id)>
      new_sdk_store;
};
// Replaces the openers; an empty member keeps the one in place. The built-in key-provider
// resolution and sealed-capable store are the connector's own; the built-in plaintext opener
// opens the plaintext envelope through the connector's store too.
void SetStoreOpeners(StoreOpeners openers);

class ConnectorResourceTransaction;
struct ConnectorResourceBinding;

// One open connector state directory. The directory is held open from Open on, and the
// connector resource journal is locked, read and written through that one descriptor.
class Store {
 public:
  Store(std::string dir, base::fs::Fd dir_fd, std::string envelope, std::unique_ptr<StateOwner> owner,
        base::Clock& clock);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }
  // "agent_state.json" or "agent_state.sealed.json".
  const std::string& Envelope() const { return envelope_; }

  // The agent-state store, after its continuity is checked; fails once the Store is closed.
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff();
  // Releases the owner once; later calls succeed without effect. Waits for open transactions.
  base::Error Close();

  // Connector resource operations (connector_resources.h).
  base::Result<std::unique_ptr<ConnectorResourceTransaction>> BeginConnectorResource(
      const base::Context& ctx, std::string_view connector_id);
  base::Result<std::unique_ptr<ConnectorResourceTransaction>> BeginConfiguredConnectorResource(
      const base::Context& ctx, const ConnectorResourceBinding* binding);
  base::Error PrepareConnectorResourceReuse(const base::Context& ctx, std::string_view connector_id);
  struct DefaultConnectorID {
    std::string connector_id;
    int hops = 0;
  };
  base::Result<DefaultConnectorID> ResolveDefaultConnectorID(const base::Context& ctx,
                                                             std::string_view connector_id);
  base::Result<bool> RetireConnectorResource(const base::Context& ctx, std::string_view identity);

 private:
  friend class ConnectorResourceTransaction;
  friend struct journalOp;
  base::Error validateContinuityLocked();

  std::shared_mutex mu_;
  std::string dir_;
  base::fs::Fd dir_fd_;
  std::string envelope_;
  std::unique_ptr<StateOwner> owner_;
  // Waits for the connector resource lock are measured on it.
  base::Clock* clock_;
};

// Opens the directory (made owner-only first) with the envelope its key provider selects; the
// store's lock waits run on clock.
base::Result<std::unique_ptr<Store>> Open(std::string_view dir, base::Clock& clock,
                                          const base::env::Env& env = base::env::Process());

}  // namespace cli::local::state
