// The owner-only directory that holds an agent-state file and its setup lock, reached from "/"
// one component at a time without following links and proved to be the same directory around
// every read and write; the setup lock that admits one writer per state file; the per-step
// operations and retained stores the store wrappers hand to lifecycle steps.
//
// Internal to sdk_zarn: the stores build on it, nothing else does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "sdk/zarn/agentstate/agent_state.h"

namespace sdk::zarn {

// Open modes of a pinned state directory.
inline constexpr int pinnedOpenCreate = 0;    // create missing components, flush every one
inline constexpr int pinnedOpenExisting = 1;  // open existing components only, flush nothing

// The systems whose path aliases differ.
enum class statePathPlatform { kLinux, kMacOS };
// The platform this program was built for.
statePathPlatform currentStatePathPlatform();
// The alias rule: on macOS "/var", "/tmp" and "/etc" (and paths below them) are links into
// "/private", so "/private" is put in front of them; elsewhere they are real directories and
// the path is returned unchanged. path is absolute and clean.
std::string applyStatePathAlias(std::string_view path, statePathPlatform platform);
// The path made absolute against the working directory and cleaned ("." and ".." removed,
// separators collapsed).
base::Result<std::string> absoluteCleanPath(std::string_view path);

// What a directory entry was when it was seen.
struct pinnedFileIdentity {
  dev_t dev = 0;
  uint64_t ino = 0;
  bool exists = false;
  bool operator==(const pinnedFileIdentity&) const = default;
};

// Replaceable descriptor operations; the defaults go through base::fs.
struct pinnedStateDirHooks {
  std::function<base::Error(int fd)> syncFD;
  std::function<base::Error(int fd)> close;
  std::function<base::Error(int oldDir, std::string_view oldName, int newDir,
                            std::string_view newName)>
      rename;
  std::function<base::Error(int dir, std::string_view name)> unlink;
};
pinnedStateDirHooks defaultPinnedStateDirHooks();

class pinnedStateDirImpl;

// Proof of a held setup lock: a write is allowed only when it presents the very token the
// directory recorded when the lock was taken.
struct pinnedSetupLockToken {
  const pinnedStateDirImpl* impl = nullptr;
};

// The open directory.
class pinnedStateDirImpl {
 public:
  pinnedStateDirImpl(base::fs::Fd fd, std::string path, struct stat st);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.Get(); }

  // The held descriptor, a fresh no-follow walk of the path and every entry tracked under the
  // setup lock still agree.
  base::Error validateContinuity();
  // The entry's bytes, at most cap of them; notFound when there is no such entry.
  base::Result<std::string> readFile(std::string_view name, std::string_view label, size_t cap,
                                     const base::Error& notFound);
  // Replaces the entry atomically; needs the setup lock's token.
  base::Error writeFileAtomic(const base::Context& ctx, const pinnedSetupLockToken* token,
                              std::string_view name, std::string_view label,
                              std::string_view tempPrefix, std::string_view data);
  base::Result<pinnedFileIdentity> captureEntry(std::string_view name, std::string_view label);
  // Removes the temporary files writeFileAtomic left under tempPrefix when its process died
  // (regular files of the effective user only); for the holder of the file's setup lock.
  base::Error removeLeftovers(std::string_view tempPrefix);
  base::Error validateOpenEntry(int fd, std::string_view name, std::string_view label);
  bool ownsSetupLock(const pinnedSetupLockToken* token);

  pinnedStateDirHooks hooks;

 private:
  friend class pinnedStateDir;
  friend class pinnedSetupLock;
  friend base::Result<struct pinnedStatePath> openPinnedStatePathWithMode(
      std::string_view path, std::string_view label, int mode, statePathPlatform platform);
  friend base::Result<std::unique_ptr<class pinnedSetupLock>> acquirePinnedSetupLock(
      const base::Context& ctx, pinnedStateDirImpl* impl, std::string_view name,
      std::optional<class pinnedStateDirLease> lease);

  base::Error trackActiveEntry(std::string_view name, const pinnedFileIdentity& id);
  // Whether the opened file was renamed over (not under the setup lock) since it was opened.
  bool replacedByRename(int fd, std::string_view name);
  void updateActiveEntry(std::string_view name, const pinnedFileIdentity& id);
  std::string entryPath(std::string_view name) const;
  // Gives the descriptor up (closed by the holder through the close hook).
  int releaseFD() { return fd_.Release(); }

  base::fs::Fd fd_;
  std::string path_;
  struct stat stat_;

  std::mutex mu_;
  int activeLockFD_ = -1;
  std::string activeLockName_;
  std::shared_ptr<const pinnedSetupLockToken> activeLockToken_;
  std::optional<std::map<std::string, pinnedFileIdentity, std::less<>>> activeEntries_;
};

// Opens the directory at an absolute path (walk from "/", one re-anchoring below a component
// that refuses access). mode is pinnedOpenCreate or pinnedOpenExisting.
base::Result<std::unique_ptr<pinnedStateDirImpl>> openPinnedStateDir(std::string_view path,
                                                                     std::string_view label,
                                                                     int mode);

class pinnedStateDir;

// One counted use of a holder; released once, by release() or when destroyed.
class pinnedStateDirLease {
 public:
  pinnedStateDirLease() = default;
  explicit pinnedStateDirLease(std::shared_ptr<pinnedStateDir> dir) : dir_(std::move(dir)) {}
  pinnedStateDirLease(pinnedStateDirLease&& o) noexcept : dir_(std::move(o.dir_)) {}
  pinnedStateDirLease& operator=(pinnedStateDirLease&& o) noexcept;
  ~pinnedStateDirLease() { (void)release(); }

  base::Error release();

 private:
  std::shared_ptr<pinnedStateDir> dir_;
};

class pinnedSetupLock;

// The holder a store keeps: owns the open directory; leases keep it from closing.
class pinnedStateDir : public std::enable_shared_from_this<pinnedStateDir> {
 public:
  explicit pinnedStateDir(std::unique_ptr<pinnedStateDirImpl> impl) : impl_(std::move(impl)) {}
  ~pinnedStateDir() { (void)close(); }

  base::Result<pinnedStateDirLease> retain();
  // Runs f on the directory under a lease.
  base::Error withLease(const std::function<base::Error(pinnedStateDirImpl&)>& f);
  // Waits for every lease, then closes the descriptor once; every call returns that result.
  base::Error close();

  // The live directory, or none once closing began.
  pinnedStateDirImpl* impl();

  // A setup lock that owns a lease of its own.
  base::Result<std::unique_ptr<pinnedSetupLock>> lock(const base::Context& ctx,
                                                      std::string_view name);
  // A setup lock on impl, which must still be this holder's live directory.
  base::Result<std::unique_ptr<pinnedSetupLock>> lockWithImpl(const base::Context& ctx,
                                                              std::string_view name,
                                                              pinnedStateDirImpl* impl);

 private:
  friend class pinnedStateDirLease;
  base::Error releaseOne();

  std::mutex mu_;
  std::condition_variable cond_;
  std::unique_ptr<pinnedStateDirImpl> impl_;
  int64_t refs_ = 1;
  bool closing_ = false;
  bool closed_ = false;
  base::Error closeErr_;
};

// Opens the directory of a state file path and checks an existing state file; returns the
// holder and the file's base name.
struct pinnedStatePath {
  std::shared_ptr<pinnedStateDir> dir;
  std::string name;
};
base::Result<pinnedStatePath> openPinnedStatePathWithMode(
    std::string_view path, std::string_view label, int mode,
    statePathPlatform platform = currentStatePathPlatform());

// An agent-state store's exclusive setup lock (an advisory lock on "<state file>.lock").
class pinnedSetupLock {
 public:
  pinnedSetupLock(base::fs::Fd file, base::fs::Lock flock, pinnedStateDirImpl* dir,
                  std::string name, std::optional<pinnedStateDirLease> lease,
                  std::shared_ptr<const pinnedSetupLockToken> token);
  ~pinnedSetupLock() { (void)Close(); }

  const pinnedSetupLockToken* token() const { return token_.get(); }
  // Releases the lock, re-proving the lock file and the directory; a second call does nothing.
  base::Error Close();

 private:
  base::fs::Fd file_;
  base::fs::Lock flock_;
  pinnedStateDirImpl* dir_;
  std::string name_;
  std::optional<pinnedStateDirLease> lease_;
  std::shared_ptr<const pinnedSetupLockToken> token_;
};

// Takes the setup lock on impl: polls every 25 ms until it is had or ctx ends.
base::Result<std::unique_ptr<pinnedSetupLock>> acquirePinnedSetupLock(
    const base::Context& ctx, pinnedStateDirImpl* impl, std::string_view name,
    std::optional<pinnedStateDirLease> lease);

// ---- Operations and retained stores ----

// One lease on the directory for the length of a lifecycle step.
class pinnedStateOperation {
 public:
  pinnedStateOperation(std::shared_ptr<pinnedStateDir> dir, pinnedStateDirImpl* impl,
                       pinnedStateDirLease lease)
      : dir_(std::move(dir)), impl_(impl), lease_(std::move(lease)) {}

  base::Result<pinnedStateDirImpl*> implementation();
  base::Error validate();
  base::Error release();
  base::Result<std::string> load(const base::Context& ctx, std::string_view name,
                                 std::string_view label, size_t cap, const base::Error& notFound);
  base::Error save(const base::Context& ctx, const pinnedSetupLockToken* token,
                   std::string_view name, std::string_view label, std::string_view tempPrefix,
                   std::string_view data);
  const std::shared_ptr<pinnedStateDir>& dir() const { return dir_; }

 private:
  std::mutex mu_;
  std::shared_ptr<pinnedStateDir> dir_;
  pinnedStateDirImpl* impl_;
  std::optional<pinnedStateDirLease> lease_;
  bool active_ = true;
};

// What a file store (plaintext or sealed) offers the retained store: its loads and saves
// through an operation, and the name of its state file.
class retainedFileStateStore {
 public:
  virtual ~retainedFileStateStore() = default;
  virtual base::Result<AgentState> loadRetained(const base::Context& ctx,
                                                pinnedStateOperation& op) = 0;
  virtual base::Error saveRetained(const base::Context& ctx, pinnedStateOperation& op,
                                   const pinnedSetupLockToken* token, const AgentState& state) = 0;
  virtual const std::string& stateFileName() const = 0;
  // What the names of the state file's temporary files begin with (pinnedStateDirImpl's
  // random digits follow).
  virtual std::string tempFilePrefix() const = 0;
};

// A release function; runs once.
using releaseFunc = std::function<base::Error()>;

// Interfaces a store may offer, met by type tests.
class agentStateStoreDecorator {
 public:
  virtual ~agentStateStoreDecorator() = default;
  virtual std::shared_ptr<AgentStateStore> decoratedAgentStateStore() const = 0;
  virtual std::shared_ptr<AgentStateStore> withDecoratedAgentStateStore(
      std::shared_ptr<AgentStateStore> inner) const = 0;
};
class continuityRetainingStore {
 public:
  virtual ~continuityRetainingStore() = default;
  struct retained {
    std::shared_ptr<AgentStateStore> store;
    releaseFunc release;
  };
  virtual base::Result<retained> retainContinuity() = 0;
};
class continuityValidatingStore {
 public:
  virtual ~continuityValidatingStore() = default;
  virtual base::Error ValidateContinuity() = 0;
};
class setupLock {
 public:
  virtual ~setupLock() = default;
  virtual base::Error Close() = 0;
};
class setupLockStoreBinder {
 public:
  virtual ~setupLockStoreBinder() = default;
  virtual std::shared_ptr<AgentStateStore> bindStore(std::shared_ptr<AgentStateStore> store) = 0;
};
class setupLockingAgentStateStore {
 public:
  virtual ~setupLockingAgentStateStore() = default;
  virtual base::Result<std::unique_ptr<setupLock>> acquireSetupLock(const base::Context& ctx) = 0;
};

// The store a lifecycle step gets: loads and saves through one operation; once bound to a held
// setup lock, its saves present the lock's token.
class retainedLocalAgentStateStore
    : public AgentStateStore,
      public continuityRetainingStore,
      public continuityValidatingStore,
      public setupLockingAgentStateStore,
      public std::enable_shared_from_this<retainedLocalAgentStateStore> {
 public:
  retainedLocalAgentStateStore(std::shared_ptr<AgentStateStore> base,
                               std::shared_ptr<pinnedStateOperation> op,
                               std::shared_ptr<const pinnedSetupLockToken> setup = nullptr)
      : base_(std::move(base)), op_(std::move(op)), setup_(std::move(setup)) {}

  base::Result<AgentState> LoadAgentState(const base::Context& ctx) override;
  base::Error SaveAgentState(const base::Context& ctx, const AgentState& state) override;
  base::Error ValidateContinuity() override;
  base::Result<retained> retainContinuity() override;
  base::Result<std::unique_ptr<setupLock>> acquireSetupLock(const base::Context& ctx) override;

  const std::shared_ptr<AgentStateStore>& base() const { return base_; }
  const std::shared_ptr<pinnedStateOperation>& operation() const { return op_; }
  // A copy bound to token.
  std::shared_ptr<retainedLocalAgentStateStore> bound(
      std::shared_ptr<const pinnedSetupLockToken> token) const;

 private:
  std::shared_ptr<AgentStateStore> base_;
  std::shared_ptr<pinnedStateOperation> op_;
  std::shared_ptr<const pinnedSetupLockToken> setup_;
};

// A new operation on the holder and a retained store around store; the release function
// releases the operation.
struct retainedOperation {
  std::shared_ptr<retainedLocalAgentStateStore> store;
  releaseFunc release;
};
base::Result<retainedOperation> retainOperation(const std::shared_ptr<pinnedStateDir>& dir,
                                                std::shared_ptr<AgentStateStore> store);

// The setup lock as the store wrappers see it: it binds retained stores to its token.
class pinnedSetupLockHandle : public setupLock, public setupLockStoreBinder {
 public:
  explicit pinnedSetupLockHandle(std::unique_ptr<pinnedSetupLock> lock) : lock_(std::move(lock)) {}
  base::Error Close() override { return lock_ ? lock_->Close() : base::Error(); }
  std::shared_ptr<AgentStateStore> bindStore(std::shared_ptr<AgentStateStore> store) override;

 private:
  std::unique_ptr<pinnedSetupLock> lock_;
};

// Retains continuity through decorators: the store to use, its release and its continuity check.
struct retainedContinuity {
  std::shared_ptr<AgentStateStore> store;
  releaseFunc release;
  std::function<base::Error()> check;
};
base::Result<retainedContinuity> retainAgentStateContinuity(std::shared_ptr<AgentStateStore> store);
base::Error validateAgentStateStoreContinuity(const std::shared_ptr<AgentStateStore>& store);
// The state file's base name of a file store (through decorators and retained views), or an
// error for any other store.
base::Result<std::string> localStateStoreName(const std::shared_ptr<AgentStateStore>& store);

// The type name of a store, for messages.
std::string storeTypeName(const AgentStateStore* store);

}  // namespace sdk::zarn
