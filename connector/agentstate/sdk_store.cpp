// The connector's store and read-only reader of the device agent's state directory: the
// directory pinned once, the SDK store of the envelope its key provider chose, and a proof
// around every operation that the directory is still the one pinned.
#include <fcntl.h>

#include <array>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/strings.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/key_wrapper.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;
using sdk::zarn::ErrAgentStateNamespaceLost;

namespace {

// The pre-native layout, looked up in this order; a pair names an entry of a subdirectory.
struct legacyName {
  // Empty for an entry that sits directly in the state directory.
  std::string_view dir;
  std::string_view name;
};
// Table order is also the order of names in the refusal message. Keep the count equal to the
// entries: a larger one would add an element with an empty name.
constexpr std::array<legacyName, 8> kLegacyStateArtifacts = {{
    {"", "agent_id"},
    {"", "private_key"},
    {"", "public_key"},
    {"", "private_key.sealed.json"},
    {"", "registration_refresh"},
    {"", "tunnel_identities.json"},
    {"etc", "config.toml"},
    {"etc", "server.toml"},
}};

// Whether a legacy entry exists; a missing subdirectory hides its entries.
base::Result<bool> legacyArtifactExists(const pinnedfs::Directory& dir, const legacyName& entry) {
  std::string shown = entry.dir.empty() ? std::string(entry.name)
                                        : std::string(entry.dir) + "/" + std::string(entry.name);
  // ENOENT is the plain answer "no". Any other failure is reported, because an entry that cannot
  // be inspected must not pass for an absent one.
  auto fail = [&](const Error& err) -> base::Result<bool> {
    if (base::ErrnoOf(err) == ENOENT) return false;
    return std::unexpected(Errorf("inspect legacy agent state %s: %w", shown, err));
  };
  if (entry.dir.empty()) {
    // Lstat does not follow links, so a dangling symlink under a legacy name still counts as
    // legacy state.
    auto st = dir.Lstat(entry.name);
    return st ? base::Result<bool>(true) : fail(st.error());
  }
  // The subdirectory is opened through the pinned directory and not by path, so the answer belongs
  // to the directory that was pinned. If "etc" is a regular file, O_DIRECTORY makes the open fail
  // with an error other than ENOENT, and the layout check fails with it.
  auto sub = dir.OpenFile(entry.dir, O_RDONLY | O_DIRECTORY, 0);
  if (!sub) return fail(sub.error());
  auto st = base::fs::StatAt(sub->Get(), entry.name);
  return st ? base::Result<bool>(true) : fail(st.error());
}

// A closed store or reader reports the same error kind as a replaced directory, so callers need to
// test for one kind only.
Error notOpen(std::string_view what) {
  return Errorf("%w: Connector SDK state %s is not open", ErrAgentStateNamespaceLost, what);
}

// verb and suffix frame the message: "<verb> Connector state namespace<suffix>".
Error validateNamespace(const pinnedfs::Directory& dir, std::string_view verb,
                        std::string_view suffix = "") {
  if (Error err = dir.ValidateCurrent()) {
    // Both the kind and the cause are wrapped, so base::Is finds ErrAgentStateNamespaceLost while
    // the message still tells what changed.
    return Errorf("%w: %s Connector state namespace%s: %w", ErrAgentStateNamespaceLost, verb,
                  suffix, err);
  }
  return {};
}

// Closes the SDK side (close_sdk, when set) between two validations of the pinned directory,
// then the directory; the errors joined in that order, the SDK's first. what names the SDK side.
Error closeAroundNamespace(pinnedfs::Directory* ns, std::string_view what,
                           const std::function<Error()>& close_sdk) {
  // With what set to "SDK" the message reads "validate Connector state namespace before SDK
  // close".
  const std::string before_text = " before " + std::string(what) + " close";
  const std::string after_text = " after " + std::string(what) + " close";
  Error before, closed, after, close_dir;
  // A failed check is recorded but does not stop the close: the SDK side and the directory have to
  // be released even when the directory was replaced.
  if (ns != nullptr) before = validateNamespace(*ns, "validate", before_text);
  if (close_sdk) closed = close_sdk();
  if (ns != nullptr) {
    // This check needs the directory still open, so it comes before the directory's own Close.
    after = validateNamespace(*ns, "validate", after_text);
    close_dir = ns->Close();
  }
  return base::Join({closed, before, after, close_dir});
}

// The sealed store's options for an expected agent identifier.
std::vector<sdk::zarn::SealedFileAgentStateOptionPtr> expectedAgentOptions(std::string_view id) {
  // With no expected identifier no option is passed, and so no expectation is stated to the sealed
  // store.
  if (id.empty()) return {};
  return {sdk::zarn::WithExpectedSealedAgentID(id)};
}

// The root is the one directory that already ends in a slash: "/" gives "/agent_state.json", where
// "/var/x" gives "/var/x/agent_state.json". Other paths are expected without a trailing slash.
std::string joinPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? dir + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

// Legacy entries are looked for before the envelopes, so old state is refused even beside a valid
// agent_state.json. The search goes through the whole table in order to name all finds in one
// message, but stops at the first entry it cannot inspect. allow_probe is passed on unchanged: the
// store gives true, the reader false.
base::Result<std::string> validateSDKStoreLayoutInNamespace(const pinnedfs::Directory& dir,
                                                            bool allow_probe) {
  std::vector<std::string> found;
  for (const legacyName& entry : kLegacyStateArtifacts) {
    auto exists = legacyArtifactExists(dir, entry);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      found.push_back(entry.dir.empty() ? std::string(entry.name)
                                        : std::string(entry.dir) + "/" + std::string(entry.name));
    }
  }
  if (!found.empty()) {
    return std::unexpected(
        Errorf("legacy pre-native agent state found in %s (%s); this greenfield cutover does not "
               "migrate split key/TOML state: stop the Connector, clear the state directory, and "
               "enroll again",
               dir.Path(), base::Join(std::span<const std::string>(found), ", ")));
  }
  return resolveKeyProvider(pinnedEnvelopeView(dir), allow_probe);
}

// ---- the store

SDKStore::SDKStore() { (void)journalTurn_.TrySend(0); }
// The close error is lost here; call Close first if it matters.
SDKStore::~SDKStore() { (void)Close(); }

// The caller holds mu_, shared or exclusive. The directory is checked on both sides of the SDK's
// own check, so a directory replaced while the SDK was looking is still noticed. The pointers are
// null after Close, which gives the "not open" error.
base::Error SDKStore::validateContinuityLocked() const {
  if (!state_ || !continuity_ || !namespace_) return notOpen("store");
  if (Error err = validateNamespace(*namespace_, "validate")) return err;
  if (Error err = continuity_->ValidateContinuity()) return err;
  return validateNamespace(*namespace_, "revalidate");
}

// The opening half of validateContinuityLocked, with closeSpanLocked as the other half. Work
// placed between the two has the SDK checks next to it and the directory checks outermost. The
// caller holds mu_.
base::Error SDKStore::openSpanLocked() const {
  if (!state_ || !continuity_ || !namespace_) return notOpen("store");
  if (Error err = validateNamespace(*namespace_, "validate")) return err;
  return continuity_->ValidateContinuity();
}

base::Error SDKStore::closeSpanLocked() const {
  if (!state_ || !continuity_ || !namespace_) return notOpen("store");
  if (Error err = continuity_->ValidateContinuity()) return err;
  return validateNamespace(*namespace_, "revalidate");
}

// The pointer can outlive this store. Close closes the same SDK object through continuity_, so a
// holder then keeps a closed object alive. The lock ends with this call, so later work through the
// pointer is not covered by the check made here.
base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> SDKStore::Handoff() {
  std::shared_lock lock(mu_);
  if (Error err = validateContinuityLocked()) return std::unexpected(err);
  return state_;
}

base::Error SDKStore::ValidateContinuity() {
  std::shared_lock lock(mu_);
  return validateContinuityLocked();
}

base::Error SDKStore::Close() {
  // The exclusive lock waits for running operations, which hold mu_ shared for their whole length.
  std::unique_lock lock(mu_);
  // Closing again repeats the first result and does no work.
  if (closed_) return closeErr_;
  closed_ = true;
  std::function<Error()> close_sdk;
  if (continuity_) close_sdk = [this] { return continuity_->Close(); };
  closeErr_ = closeAroundNamespace(namespace_.get(), "SDK", close_sdk);
  // The pointers are dropped after the close, which still uses them; from then on the null tests
  // make other calls fail as "not open".
  state_.reset();
  continuity_.reset();
  namespace_.reset();
  return closeErr_;
}

// Runs operation on the pinned directory between two full checks, for loads as well as changes.
// The shared lock keeps Close from taking the directory away meanwhile. An error from the last
// check does not mean that nothing happened: the operation has already done its work by then.
base::Error SDKStore::withRefreshMarkerMutation(
    const std::function<Error(const pinnedfs::Directory&)>& operation) {
  std::shared_lock lock(mu_);
  if (Error err = validateContinuityLocked()) return err;
  if (Error err = operation(*namespace_)) return err;
  return validateContinuityLocked();
}

base::Result<std::pair<RefreshMarker, bool>> SDKStore::LoadRegistrationRefreshMarker() {
  std::pair<RefreshMarker, bool> result{};
  Error err = withRefreshMarkerMutation([&](const pinnedfs::Directory& dir) -> Error {
    auto marker = loadRegistrationRefreshMarker(dir);
    if (!marker) return marker.error();
    // No marker is not an error: result keeps its false flag. The pair is handed out only after
    // the closing check has passed as well.
    if (*marker) result = {**marker, true};
    return {};
  });
  if (err) return std::unexpected(err);
  return result;
}

base::Error SDKStore::RequestRegistrationRefresh(std::string_view reason) {
  return withRefreshMarkerMutation(
      [&](const pinnedfs::Directory& dir) { return requestRegistrationRefresh(dir, reason); });
}

base::Error SDKStore::MarkRegistrationRefreshAttempted() {
  return withRefreshMarkerMutation(
      [](const pinnedfs::Directory& dir) { return markRegistrationRefreshAttempted(dir); });
}

base::Error SDKStore::MarkRegistrationRefreshSucceeded() {
  return withRefreshMarkerMutation(
      [](const pinnedfs::Directory& dir) { return markRegistrationRefreshSucceeded(dir); });
}

base::Error SDKStore::ClearRegistrationRefreshMarker() {
  return withRefreshMarkerMutation(
      [](const pinnedfs::Directory& dir) { return clearRegistrationRefreshMarker(dir); });
}

base::Result<std::unique_ptr<SDKStore>> NewSDKStore(std::string_view dir_in,
                                                    std::string_view expected_agent_id) {
  std::string dir = ResolveDir(dir_in);
  if (Error err = EnsureDirMode(dir)) {
    return std::unexpected(Errorf("prepare native agent state directory: %w", err));
  }
  auto pinned = ops().ensurePrivateStateDir(dir);
  if (!pinned) {
    return std::unexpected(Errorf("prepare native agent state directory: %w", pinned.error()));
  }
  std::unique_ptr<pinnedfs::Directory> ns = std::move(*pinned);
  // Every later failure gives the pinned directory back.
  auto fail = [&](const Error& err) -> base::Result<std::unique_ptr<SDKStore>> {
    return std::unexpected(base::Join({err, ns->Close()}));
  };
  // The marker has no lock of its own beyond the store: what writes killed before their
  // rename left is removed when the store opens (best effort; the next open tries again).
  (void)removeRefreshMarkerLeftovers(*ns);

  // Noted before the SDK opens anything, because the provider name alone cannot tell a new TPM
  // state from an existing one. A failure other than ENOENT refuses the open.
  auto sealed_existed = [&]() -> base::Result<bool> {
    auto st = ns->Lstat(kSealedEnvelopeName);
    if (st) return true;
    if (base::ErrnoOf(st.error()) == ENOENT) return false;
    return std::unexpected(
        Errorf("inspect native agent state %s: %w", kSealedEnvelopeName, st.error()));
  }();
  if (!sealed_existed) return fail(sealed_existed.error());
  auto provider = validateSDKStoreLayoutInNamespace(*ns, true);
  if (!provider) return fail(provider.error());
  // This depends on the file and not on a stored flag, so opening again before an envelope exists
  // repeats the notice.
  if (*provider == kProviderTPM && !*sealed_existed) {
    base::log::Info(
        "new agent state in this directory will be sealed to the local TPM; it will "
        "not be readable on other hardware or after a TPM clear",
        {{"key_provider", std::string(kProviderTPM)}});
  }

  std::shared_ptr<sdk::zarn::AgentStateStore> state;
  std::shared_ptr<sdk::zarn::AgentStateContinuity> continuity;
  if (*provider == kProviderFile) {
    auto store = sdk::zarn::OpenFileAgentState(joinPath(dir, kPlaintextEnvelopeName));
    if (!store) return fail(Errorf("initialize plaintext agent state: %w", store.error()));
    // One SDK object is held through two interfaces: state_ for records, continuity_ for checks
    // and closing.
    state = *store;
    continuity = *store;
  } else {
    auto key_provider = ops().newKeyProvider(*provider);
    if (!key_provider) {
      return fail(Errorf("initialize %s state key wrapper: %w", *provider, key_provider.error()));
    }
    auto wrapper = std::make_shared<sdkStateKeyWrapper>(std::move(*key_provider));
    // The expected identifier goes to the sealed store alone; the plaintext branch above does not
    // use it.
    auto store = sdk::zarn::NewSealedFileAgentState(joinPath(dir, kSealedEnvelopeName), *provider,
                                                    std::move(wrapper),
                                                    expectedAgentOptions(expected_agent_id));
    if (!store) return fail(Errorf("initialize sealed agent state: %w", store.error()));
    state = *store;
    continuity = *store;
  }

  std::unique_ptr<SDKStore> out(new SDKStore());
  out->state_ = std::move(state);
  out->continuity_ = std::move(continuity);
  // ns is null from here on, so fail must not be called any more; later errors close through the
  // store.
  out->namespace_ = std::move(ns);
  // The SDK was given a path, while the layout was judged through the pinned directory. This check
  // has to pass before the store is handed out.
  if (Error err = out->ValidateContinuity())
    return std::unexpected(base::Join({err, out->Close()}));
  return out;
}

// ---- the read-only reader

SDKStateReader::SDKStateReader() = default;
SDKStateReader::~SDKStateReader() { (void)Close(); }

// Unlike the store, the reader has no SDK continuity check of its own, so one look at the
// directory is enough. The caller holds mu_.
base::Error SDKStateReader::validateContinuityLocked() const {
  if (!state_ || !namespace_) return notOpen("reader");
  return validateNamespace(*namespace_, "validate");
}

base::Result<sdk::zarn::AgentState> SDKStateReader::LoadAgentState(const base::Context& ctx) {
  std::shared_lock lock(mu_);
  if (Error err = validateContinuityLocked()) return std::unexpected(err);
  auto record = state_->LoadAgentState(ctx);
  // Checked even when the load failed, so that the error names a changed directory beside the
  // load's own failure.
  Error again = validateContinuityLocked();
  if (record && !again) return record;
  // A record read from a directory that changed meanwhile is never handed out.
  if (record) record->wipe();
  return std::unexpected(base::Join({record ? Error() : record.error(), again}));
}

base::Error SDKStateReader::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return closeErr_;
  closed_ = true;
  std::function<Error()> close_sdk;
  // The reader has no separate continuity object, so the SDK reader itself is closed.
  if (state_) close_sdk = [this] { return state_->Close(); };
  closeErr_ = closeAroundNamespace(namespace_.get(), "reader", close_sdk);
  state_.reset();
  namespace_.reset();
  return closeErr_;
}

base::Result<std::shared_ptr<sdk::zarn::AgentStateReader>> OpenSDKStateReader(
    std::string_view dir_in, std::string_view expected_agent_id) {
  std::string dir = ResolveDir(dir_in);
  // Nothing is created on this path: a missing directory is an error here, where NewSDKStore would
  // prepare one.
  auto pinned = pinnedfs::OpenPrivate(dir, 0700);
  if (!pinned) {
    return std::unexpected(
        Errorf("open native agent state directory read-only: %w", pinned.error()));
  }
  std::unique_ptr<pinnedfs::Directory> ns = std::move(*pinned);
  auto fail = [&](const Error& err) -> base::Result<std::shared_ptr<sdk::zarn::AgentStateReader>> {
    return std::unexpected(base::Join({err, ns->Close()}));
  };
  // Probing is off, so with no setting an empty directory resolves to the plaintext provider
  // without asking the TPM.
  auto provider = validateSDKStoreLayoutInNamespace(*ns, false);
  if (!provider) return fail(provider.error());

  std::shared_ptr<sdk::zarn::AgentStateReader> state;
  if (*provider == kProviderFile) {
    auto reader = sdk::zarn::OpenFileAgentStateReadOnly(joinPath(dir, kPlaintextEnvelopeName));
    if (!reader) return fail(Errorf("open plaintext agent state read-only: %w", reader.error()));
    state = *reader;
  } else {
    auto key_provider = ops().newKeyProvider(*provider);
    if (!key_provider) {
      return fail(Errorf("initialize %s state key unwrapper: %w", *provider, key_provider.error()));
    }
    auto wrapper = std::make_shared<sdkStateKeyWrapper>(std::move(*key_provider));
    auto reader = sdk::zarn::OpenSealedFileAgentStateReadOnly(
        joinPath(dir, kSealedEnvelopeName), *provider, std::move(wrapper),
        expectedAgentOptions(expected_agent_id));
    if (!reader) return fail(Errorf("open sealed agent state read-only: %w", reader.error()));
    state = *reader;
  }

  std::shared_ptr<SDKStateReader> out(new SDKStateReader());
  out->state_ = std::move(state);
  out->namespace_ = std::move(ns);
  Error err;
  {
    // The lock sits in its own block because Close below takes mu_ exclusively; still holding it
    // shared on this thread would deadlock.
    std::shared_lock lock(out->mu_);
    err = out->validateContinuityLocked();
  }
  if (err) return std::unexpected(base::Join({err, out->Close()}));
  return out;
}

}  // namespace connector::agentstate
