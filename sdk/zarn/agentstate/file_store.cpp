/*
 * Loads and saves agent state in a pinned directory, with one skeleton for the file work and a
 * plaintext format plugged into it through virtual hooks. A public load runs on a view inside
 * withAgentStoreContinuity, and a public save takes the setup lock inside that as well. A separate
 * reader loads without the lock and offers no save. The helpers at the end mark the context of a
 * locked section, so that a save on the same store from within it is refused instead of waiting
 * for its own lock.
 */
#include "sdk/zarn/agentstate/file_store.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "sdk/zarn/agentstate/store_continuity.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

constexpr std::string_view kPlaintextLabel = "agent state";
constexpr std::string_view kPlaintextTempPrefix = ".zarn-agent-state-";

// A save's result: nothing to hand back.
struct saved {};

}  // namespace

// ---- the shared skeleton ----

base::Result<AgentState> localFileStateStore::loadRetained(const base::Context& ctx,
                                                           pinnedStateOperation& op) {
  if (base::Error err = validateContext(ctx, ErrInvalidBootstrapConfig)) {
    return std::unexpected(err);
  }
  // The last argument is the error for a file that isn't there, which keeps a missing record
  // distinct from an unreadable one.
  auto data = op.load(ctx, name_, label(), readCap(), base::Error(ErrAgentStateNotFound));
  if (!data) return std::unexpected(data.error());
  auto state = decode(ctx, *data);
  // The raw bytes can hold the private key, so they are wiped after a failed decode too. The
  // decoded state must own its data and not point into them.
  base::WipeString(*data);
  return state;
}

base::Error localFileStateStore::saveRetained(const base::Context& ctx, pinnedStateOperation& op,
                                              const pinnedSetupLockToken* token,
                                              const AgentState& state) {
  if (base::Error err = validateContext(ctx, ErrInvalidBootstrapConfig)) return err;
  // Encoding finishes before the file is touched, so a state that can't be encoded or is too large
  // leaves the old record in place.
  auto data = encode(ctx, state);
  if (!data) return data.error();
  base::Error err = op.save(ctx, token, name_, label(), tempFilePrefix(), *data);
  base::WipeString(*data);
  return err;
}

base::Error localFileStateStore::ValidateContinuity() {
  if (!dir_) return nilStore();
  return dir_->withLease([](pinnedStateDirImpl& impl) { return impl.validateContinuity(); });
}

base::Result<continuityRetainingStore::retained> localFileStateStore::retainContinuity() {
  if (!dir_) return std::unexpected(nilStore());
  // selfStore() goes through shared_from_this in localFileStoreFront, so a shared_ptr must already
  // own the store when this runs.
  auto op = retainOperation(dir_, selfStore());
  if (!op) return std::unexpected(op.error());
  return retained{op->store, op->release};
}

base::Result<std::unique_ptr<setupLock>> localFileStateStore::acquireSetupLock(
    const base::Context& ctx) {
  if (!dir_) return std::unexpected(nilStore());
  // The lock file sits beside the record: agent_state.json gives agent_state.json.lock. The lock
  // has to come before the cleanup, because without it the cleanup could delete the temporary file
  // another public save is still writing. A failed cleanup doesn't fail the acquisition.
  auto lock = dir_->lock(ctx, name_ + ".lock");
  if (!lock) {
    // Both errors are wrapped, so callers can match ErrAgentStateSetupLock and also the cause,
    // such as a deadline that passed while waiting.
    return std::unexpected(
        base::Errorf("%w: acquire pinned setup lock: %w", ErrAgentStateSetupLock, lock.error()));
  }
  // As retainedLocalAgentStateStore::acquireSetupLock: what killed saves left goes.
  (void)dir_->withLease(
      [&](pinnedStateDirImpl& impl) { return impl.removeLeftovers(tempFilePrefix()); });
  return std::make_unique<pinnedSetupLockHandle>(std::move(*lock));
}

std::string localFileStateStore::tempFilePrefix() const {
  // The state file's own tag keeps the saves of two state files in one directory apart.
  auto digest =
      base::Sha256(base::ByteSpan(reinterpret_cast<const uint8_t*>(name_.data()), name_.size()));
  // Four digest bytes give eight hex digits, so the plaintext prefix has 18 + 8 + 1 = 27
  // characters. It depends on the name alone, which lets a later process recognise what an earlier
  // one left.
  return std::string(tempPrefix()) + base::EncodeHex(std::span<const uint8_t>(digest).first(4)) +
         "-";
}

base::Result<AgentState> localFileStateStore::loadPublic(const base::Context& ctx) {
  if (base::Error err = validateContext(ctx, ErrInvalidBootstrapConfig)) {
    return std::unexpected(err);
  }
  // No setup lock is taken, so a load doesn't wait for a save in progress. It runs on the view, as
  // LoadAgentState on this store would come straight back here.
  return withAgentStoreContinuity<AgentState>(
      selfStore(), {},
      [&](const std::shared_ptr<AgentStateStore>& view) { return view->LoadAgentState(ctx); });
}

base::Error localFileStateStore::savePublic(const base::Context& ctx, const AgentState& state) {
  if (base::Error err = validateContext(ctx, ErrInvalidBootstrapConfig)) return err;
  std::shared_ptr<AgentStateStore> self = selfStore();
  // Checked before the lock is requested: the section holding it can't finish until this call
  // returns, so waiting here could end just with the context.
  if (base::Error err = rejectSetupLockReentry(ctx, self.get())) return err;
  auto result =
      withAgentStoreContinuity<saved>(self, {}, [&](const std::shared_ptr<AgentStateStore>& view) {
        return withAgentSetupLock<saved>(
            ctx, view, {},
            [&](const base::Context& locked,
                const std::shared_ptr<AgentStateStore>& lockedView) -> base::Result<saved> {
              // The save has to go through lockedView. SaveAgentState on the store itself would
              // enter savePublic again and be refused as reentrant.
              if (base::Error err = lockedView->SaveAgentState(locked, state)) {
                return std::unexpected(err);
              }
              return saved{};
            });
      });
  return result ? base::Error() : result.error();
}

base::Error localFileStateStore::closeDir() {
  // Close and the destructor both come here. dir_ stays set after closing because loads and saves
  // read it without this mutex; later calls then fail in the closed directory.
  std::lock_guard<std::mutex> guard(closeMu_);
  if (!dir_) return nilStore();
  return dir_->close();
}

// ---- the plaintext store ----

namespace {

class fileAgentStateStore final
    : public localFileStoreFront<FileAgentStateStore, fileAgentStateStore> {
 public:
  using localFileStoreFront::localFileStoreFront;

 protected:
  std::string_view label() const override { return kPlaintextLabel; }
  std::string_view tempPrefix() const override { return kPlaintextTempPrefix; }
  size_t readCap() const override { return kMaxAgentStateBytes; }
  base::Error nilStore() const override {
    return base::Errorf("%w: plaintext agent state store is nil", ErrAgentStateNamespaceLost);
  }
  base::Result<AgentState> decode(const base::Context&, std::string_view data) override {
    return decodePlaintextAgentState(data);
  }
  base::Result<std::string> encode(const base::Context&, const AgentState& state) override {
    auto text = state.MarshalJSON();
    if (!text) return std::unexpected(base::Errorf("zarn: encode agent state: %w", text.error()));
    // Reading has the same limit, so a larger record would be written and then refused at the next
    // load; exactly kMaxAgentStateBytes still passes. The caller gets just an error here and can't
    // wipe the text itself.
    if (text->size() > kMaxAgentStateBytes) {
      base::WipeString(*text);
      return std::unexpected(base::Errorf("%w: encoded agent state exceeds %d bytes",
                                          ErrInvalidBootstrapConfig, kMaxAgentStateBytes));
    }
    return text;
  }
};

// A read-only view of one state file.
class localAgentStateReader final : public AgentStateReader {
 public:
  using decodeFunc =
      std::function<base::Result<AgentState>(const base::Context&, std::string_view)>;
  localAgentStateReader(pinnedStatePath pinned, std::string label, size_t cap, decodeFunc decode)
      : dir_(std::move(pinned.dir)),
        name_(std::move(pinned.name)),
        label_(std::move(label)),
        cap_(cap),
        decode_(std::move(decode)) {}
  ~localAgentStateReader() override { (void)Close(); }

  base::Result<AgentState> LoadAgentState(const base::Context& ctx) override {
    if (!dir_ || !decode_) {
      return std::unexpected(
          base::Errorf("%w: read-only agent state is not open", ErrAgentStateNamespaceLost));
    }
    if (base::Error err = validateContext(ctx, ErrInvalidBootstrapConfig)) {
      return std::unexpected(err);
    }
    // A placeholder that decode_ replaces. If the lease or the read fails, err is returned before
    // out is looked at.
    base::Result<AgentState> out = std::unexpected(base::Error());
    base::Error err = dir_->withLease([&](pinnedStateDirImpl& impl) -> base::Error {
      auto data = impl.readFile(name_, label_, cap_, base::Error(ErrAgentStateNotFound));
      if (!data) return data.error();
      out = decode_(ctx, *data);
      base::WipeString(*data);
      // A decode failure is also returned from the lease, so err alone decides below whether out
      // holds a state.
      return out ? base::Error() : out.error();
    });
    if (err) return std::unexpected(err);
    return out;
  }

  base::Error Close() override {
    std::lock_guard<std::mutex> guard(closeMu_);
    if (!dir_) {
      return base::Errorf("%w: read-only agent state is not open", ErrAgentStateNamespaceLost);
    }
    return dir_->close();
  }

 private:
  std::shared_ptr<pinnedStateDir> dir_;
  std::string name_;
  std::string label_;
  size_t cap_;
  decodeFunc decode_;
  std::mutex closeMu_;
};

}  // namespace

base::Result<std::shared_ptr<FileAgentStateStore>> OpenFileAgentState(std::string_view path) {
  // This mode creates a missing directory but no record; until the first save a load reports not
  // found.
  auto pinned = openPinnedStatePathWithMode(path, kPlaintextLabel, pinnedOpenCreate);
  if (!pinned) return std::unexpected(pinned.error());
  return std::make_shared<fileAgentStateStore>(std::move(*pinned), std::string(path));
}

base::Result<std::shared_ptr<AgentStateReader>> openLocalAgentStateReader(
    pinnedStatePath pinned, std::string label, size_t cap,
    std::function<base::Result<AgentState>(const base::Context&, std::string_view)> decode) {
  return std::make_shared<localAgentStateReader>(std::move(pinned), std::move(label), cap,
                                                 std::move(decode));
}

base::Result<std::shared_ptr<AgentStateReader>> OpenFileAgentStateReadOnly(std::string_view path) {
  // An absent directory is an error here and isn't created. An absent file shows up at the load,
  // and each load reads the file anew.
  auto pinned = openPinnedStatePathWithMode(path, kPlaintextLabel, pinnedOpenExisting);
  if (!pinned) return std::unexpected(pinned.error());
  return std::make_shared<localAgentStateReader>(
      std::move(*pinned), std::string(kPlaintextLabel), kMaxAgentStateBytes,
      [](const base::Context&, std::string_view data) { return decodePlaintextAgentState(data); });
}

// ---- the wrappers' helpers ----

namespace {

inline constexpr base::ContextKey<const AgentStateStore*> setupLockReentryContextKey{
    "agent setup lock reentry"};

// Sees through retained views and decorators to the file store underneath, or null.
const AgentStateStore* underlyingFileStore(const AgentStateStore* store) {
  // Each layer hands out a shared_ptr, and keep holds it while the raw pointer is examined. It
  // ends with the function, so the result serves as an identity: both callers compare or store the
  // address and don't follow it.
  std::shared_ptr<AgentStateStore> keep;
  for (;;) {
    if (auto* view = dynamic_cast<const retainedLocalAgentStateStore*>(store)) {
      keep = view->base();
      store = keep.get();
      continue;
    }
    if (auto* deco = dynamic_cast<const agentStateStoreDecorator*>(store)) {
      keep = deco->decoratedAgentStateStore();
      store = keep.get();
      continue;
    }
    break;
  }
  return dynamic_cast<const retainedFileStateStore*>(store) != nullptr ? store : nullptr;
}

}  // namespace

base::Context markSetupLockReentry(const base::Context& ctx, const AgentStateStore* store) {
  const AgentStateStore* file = underlyingFileStore(store);
  if (file == nullptr) return ctx;
  return base::WithValue(ctx, setupLockReentryContextKey, file);
}

base::Error rejectSetupLockReentry(const base::Context& ctx, const AgentStateStore* store) {
  auto marker = ctx.Value(setupLockReentryContextKey);
  if (!marker) return {};
  // Both sides are reduced to the file store, so a save through a view or decorator is caught as
  // well. Another store object on the same file has a different address; it passes here and waits
  // for the lock.
  if (underlyingFileStore(store) == *marker && *marker != nullptr) {
    return base::Errorf("%w: reentrant save on the store whose setup lock is active",
                        ErrAgentStateSetupLock);
  }
  return {};
}

base::Result<lockedAgentStateStore> acquireAgentSetupLockStore(
    const base::Context& ctx, const std::shared_ptr<AgentStateStore>& store) {
  auto* locking = dynamic_cast<setupLockingAgentStateStore*>(store.get());
  if (locking == nullptr) return lockedAgentStateStore{store, [] { return base::Error(); }};
  auto lock = locking->acquireSetupLock(ctx);
  if (!lock) return std::unexpected(lock.error());
  // An empty lock pointer counts as a failure; going on would run the section without a lock.
  if (!*lock) return std::unexpected(base::Error(ErrAgentStateSetupLock));
  // Shared so that copies of the release function can own the lock, which stays alive as long as
  // one of them does.
  std::shared_ptr<setupLock> held(std::move(*lock));
  std::shared_ptr<AgentStateStore> use = store;
  if (auto* binder = dynamic_cast<setupLockStoreBinder*>(held.get()))
    use = binder->bindStore(store);
  return lockedAgentStateStore{use, [held] { return held->Close(); }};
}

}  // namespace sdk::zarn
