// Which key provider protects a state directory: the explicit setting weighed against the
// envelope the directory already holds, so that a directory never silently changes provider.
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <variant>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/tpm_bounded.h"
#include "connector/agentstate/tpm_provider.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;

// ---- the TPM probe

namespace {

// Both fields are guarded by mu, and outcome means something only while probed is true. An empty
// outcome then stands for a usable TPM.
struct probeCache {
  std::mutex mu;
  bool probed = false;
  Error outcome;
};

// The static is built on first use, which C++ makes thread-safe, and is the one instance shared by
// probing and resetting.
probeCache& theProbeCache() {
  static probeCache cache;
  return cache;
}

}  // namespace

// Returns an empty error when the TPM can be used, otherwise a classified one. The probe runs
// under a time limit, and a settled answer is reused by later calls.
base::Error ProbeTPM() {
  probeCache& cache = theProbeCache();
  // Held for the whole probe: a concurrent caller waits and then reads the outcome.
  std::lock_guard lock(cache.mu);
  if (cache.probed) return cache.outcome;
  // Comes before the timeout is created, so time spent here does not count against the probe's
  // limit.
  prepareTPMLibrary();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), tpmSettings().probe);
  // The probe yields nothing but an error, so monostate fills the value slot of the result that
  // the bounded runner expects.
  auto probed = runTPMBounded<std::monostate>(ctx, []() -> base::Result<std::monostate> {
    if (Error err = ops().probeTPMOnce()) return std::unexpected(err);
    return std::monostate{};
  });
  cancel();
  Error outcome = classifyTPMError(probed ? Error() : probed.error());
  // A TPM that did not answer in time may answer later, so that outcome is returned but not kept
  // and the next call probes again. Success and other failures stay until the cache is reset.
  if (!base::Is(outcome, ErrTPMNotResponding)) {
    cache.probed = true;
    cache.outcome = outcome;
  }
  return outcome;
}

// Takes the same lock as the probe, so a reset waits for a running probe and then discards its
// outcome.
void resetTPMProbeCache() {
  probeCache& cache = theProbeCache();
  std::lock_guard lock(cache.mu);
  cache.probed = false;
  cache.outcome = {};
}

// Picks the provider for a directory with no envelope and no setting: the TPM if it works,
// plaintext if there is none, and an error when that cannot be told.
base::Result<std::string> chooseDefaultKeyProvider() {
  Error err = ProbeTPM();
  if (!err) return std::string(kProviderTPM);
  // Falling back to plaintext here would turn a passing stall into a lasting choice: once a
  // plaintext envelope exists, resolveKeyProvider keeps answering with the file provider.
  if (base::Is(err, ErrTPMNotResponding)) {
    return std::unexpected(Errorf("%w; retry, or set %s=%s to create plaintext state", err,
                                  kEnvKeyProvider, kProviderFile));
  }
  if (base::Is(err, ErrTPMUnavailable)) {
    base::log::Debug("no usable TPM; new agent state will be plaintext", {{"reason", err}});
    return std::string(kProviderFile);
  }
  return std::unexpected(err);
}

// ---- envelope views

namespace {

// ENOENT alone counts as absence. Any other failure, such as a denied permission, is passed on,
// because reading it as "no envelope" could lead to new state being created beside existing state.
base::Result<bool> existsResult(std::string_view name, base::Result<struct stat> st) {
  if (st) return true;
  if (base::ErrnoOf(st.error()) == ENOENT) return false;
  return std::unexpected(Errorf("inspect native agent state %s: %w", name, st.error()));
}

// The file type is checked only after opening, so O_NONBLOCK keeps the open from hanging on a FIFO
// with no writer. O_NOFOLLOW refuses a symlink as the last path component.
constexpr int kEnvelopeOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// Reads from the caller's descriptor and leaves it open. Exceeding the cap gets its own message
// with the limit; other read errors are wrapped.
base::Result<std::string> readBoundedSealedEnvelope(int fd) {
  auto data = base::fs::ReadAll(fd, kMaxSealedEnvelopeBytes);
  if (data) return data;
  if (base::Is(data.error(), base::fs::ErrTooLarge)) {
    return std::unexpected(
        Errorf("%s exceeds %d bytes", kSealedEnvelopeName, kMaxSealedEnvelopeBytes));
  }
  return std::unexpected(Errorf("read %s: %w", kSealedEnvelopeName, data.error()));
}

base::Result<bool> pinnedEnvelopeView::exists(std::string_view name) const {
  return existsResult(name, dir_.Lstat(name));
}

base::Result<std::string> pinnedEnvelopeView::readSealed() const {
  auto file = dir_.OpenFile(kSealedEnvelopeName, kEnvelopeOpenFlags, 0);
  if (!file) return std::unexpected(Errorf("open %s: %w", kSealedEnvelopeName, file.error()));
  // Runs before any content is read and is given the directory, the name and the open descriptor
  // together, with 0600 as the expected mode.
  auto valid = pinnedfs::ValidateRegularFile(&dir_, kSealedEnvelopeName, file->Get(),
                                             "sealed agent state", 0600);
  if (!valid) return std::unexpected(valid.error());
  return readBoundedSealedEnvelope(file->Get());
}

base::Result<bool> pathEnvelopeView::exists(std::string_view name) const {
  return existsResult(name, base::fs::StatAt(base::fs::kCwd, dir_ + "/" + std::string(name)));
}

base::Result<std::string> pathEnvelopeView::readSealed() const {
  auto file = base::fs::OpenAt(base::fs::kCwd, dir_ + "/" + std::string(kSealedEnvelopeName),
                               kEnvelopeOpenFlags);
  if (!file) return std::unexpected(Errorf("open %s: %w", kSealedEnvelopeName, file.error()));
  // Asks the open descriptor rather than the path, so the answer describes the very file that is
  // read next.
  auto st = base::fs::Fstat(file->Get());
  if (!st) return std::unexpected(Errorf("inspect %s: %w", kSealedEnvelopeName, st.error()));
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(Errorf("%s must be a regular file", kSealedEnvelopeName));
  }
  return readBoundedSealedEnvelope(file->Get());
}

// ---- the decision

base::Result<std::string> sealedEnvelopeProviderOf(std::string_view data, bool explicit_setting) {
  std::string provider;
  // Just provider_id is taken from the envelope; a missing field leaves the string empty and is
  // handled below like an empty name.
  Error err = base::json::ReadObject(data, base::json::Mode::kLenient,
                                     [&](base::json::ObjectReader& r) {
                                       r.Optional("provider_id", &provider);
                                     });
  if (err) {
    return std::unexpected(
        Errorf("%s is not valid JSON; the envelope is corrupt: %w", kSealedEnvelopeName, err));
  }
  if (provider.empty()) {
    // Both cases fail, with different advice: telling the user to set the provider helps only if
    // it is not set already.
    if (explicit_setting) {
      return std::unexpected(Errorf("%s has no provider_id; the envelope is corrupt",
                                    kSealedEnvelopeName));
    }
    return std::unexpected(Errorf("%s does not name its key provider; set %s to the provider "
                                  "that sealed it",
                                  kSealedEnvelopeName, kEnvKeyProvider));
  }
  return provider;
}

base::Result<std::string> sealedEnvelopeProvider(const envelopeView& view, bool explicit_setting) {
  auto data = view.readSealed();
  if (!data) return std::unexpected(data.error());
  return sealedEnvelopeProviderOf(*data, explicit_setting);
}

namespace {

bool knownProvider(std::string_view name) {
  for (std::string_view known : kKeyProviderNames) {
    if (name == known) return true;
  }
  return false;
}

Error providerConflict(std::string_view setting, std::string_view envelope) {
  return Errorf("%s=%s conflicts with existing %s; provider changes are not an in-place migration",
                kEnvKeyProvider, setting, envelope);
}

}  // namespace

// Looks at what the directory holds, then weighs the setting against it. With allow_probe false
// the TPM is never probed, and an empty directory without a setting resolves to the file provider.
base::Result<std::string> resolveKeyProvider(const envelopeView& view, bool allow_probe) {
  auto explicit_name = explicitKeyProviderName();
  if (!explicit_name) return std::unexpected(explicit_name.error());
  const std::string& e = *explicit_name;
  auto plaintext = view.exists(kPlaintextEnvelopeName);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto sealed = view.exists(kSealedEnvelopeName);
  if (!sealed) return std::unexpected(sealed.error());
  // Checked before the setting is considered, so no setting can choose between two envelopes.
  if (*plaintext && *sealed) {
    return std::unexpected(Errorf("agent state directory contains both %s and %s; exactly one "
                                  "native state envelope is allowed",
                                  kPlaintextEnvelopeName, kSealedEnvelopeName));
  }

  if (!e.empty()) {
    if (e == kProviderFile) {
      if (*sealed) return std::unexpected(providerConflict(e, kSealedEnvelopeName));
      return e;
    }
    if (*sealed) {
      auto provider = sealedEnvelopeProvider(view, true);
      if (!provider) return std::unexpected(provider.error());
      // The setting must match the provider that sealed the envelope. Having tpm set for an
      // envelope that names another provider is an error, not a request to seal it again.
      if (*provider != e) {
        return std::unexpected(Errorf("%s=%s conflicts with %s sealed by %q; provider changes are "
                                      "not an in-place migration",
                                      kEnvKeyProvider, e, kSealedEnvelopeName, *provider));
      }
      return e;
    }
    if (*plaintext) return std::unexpected(providerConflict(e, kPlaintextEnvelopeName));
    // Reached only when the directory holds no envelope, so the TPM is probed before new state
    // depends on it. An existing sealed envelope has returned above without a probe.
    if (e == kProviderTPM && allow_probe) {
      if (Error err = ProbeTPM()) {
        return std::unexpected(Errorf("%s=%s: %w", kEnvKeyProvider, kProviderTPM, err));
      }
    }
    return e;
  }

  // From here on there is no setting. A plaintext envelope settles the matter without a probe,
  // even on a machine whose TPM works.
  if (*plaintext) return std::string(kProviderFile);
  if (!*sealed) {
    if (!allow_probe) return std::string(kProviderFile);
    // Goes through ops so that the choice can be replaced, as the probe itself can.
    return ops().chooseDefaultKeyProvider();
  }
  auto provider = sealedEnvelopeProvider(view, false);
  if (!provider) return std::unexpected(provider.error());
  // Needs its own message: the final return would advise setting the file provider, which is
  // refused above whenever a sealed envelope exists.
  if (*provider == kProviderFile) {
    return std::unexpected(Errorf("%s names the %q provider, which never seals state; the "
                                  "envelope is corrupt",
                                  kSealedEnvelopeName, kProviderFile));
  }
  if (!knownProvider(*provider)) {
    return std::unexpected(Errorf("%s names unknown key provider %q; the envelope is corrupt or "
                                  "was written by a newer release",
                                  kSealedEnvelopeName, *provider));
  }
  // The TPM is the one sealing provider accepted on the envelope's word alone. Others need
  // companion variables, so the user is told which setting to make.
  if (*provider == kProviderTPM) return *provider;
  return std::unexpected(Errorf("%s is sealed by the %q key provider; set %s=%s and its companion "
                                "variables to open it",
                                kSealedEnvelopeName, *provider, kEnvKeyProvider, *provider));
}

// Works from a path instead of a pinned directory and permits probing, so the call can take as
// long as the probe's time limit.
base::Result<std::string> ResolveKeyProvider(std::string_view dir) {
  return resolveKeyProvider(pathEnvelopeView(ResolveDir(dir)), true);
}

}  // namespace connector::agentstate
