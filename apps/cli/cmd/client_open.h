// Opening the device-signed service client: the errors and small readers around it that other
// commands and tests reach directly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/cli/cmd/options.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace cli::cmd {

// The registered device state of stateDir belongs to another account than the one asked for.
// Wraps auth::ErrRegisteredStateAccountMismatch.
class deviceAccountConflictError final : public base::ErrorValue {
 public:
  deviceAccountConflictError(std::string stateDir, std::string deviceKeyID, std::string currentOwner,
                             std::string requestedOwner)
      : stateDir(std::move(stateDir)),
        deviceKeyID(std::move(deviceKeyID)),
        currentOwner(std::move(currentOwner)),
        requestedOwner(std::move(requestedOwner)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  std::string stateDir;
  std::string deviceKeyID;  // empty when unknown
  std::string currentOwner;
  std::string requestedOwner;
};

// Why the stored device public key cannot be shown; its text is the reason.
class invalidDevicePublicKeyError final : public base::ErrorValue {
 public:
  explicit invalidDevicePublicKeyError(std::string reason) : reason(std::move(reason)) {}
  std::string Message() const override { return reason; }
  std::string reason;
};

// The note shown when a device enrols without an account.
inline constexpr std::string_view kAnonymousDeviceNote =
    "Using a new device identity. Keep its local state, or run zarn account setup to enable recovery.";

// The machine's host name: "read local hostname: %w" when it cannot be read.
base::Result<std::string> localHostname();

// What the device runtime is opened with besides the credential sources: the hub, the service
// SDK origin of the resolved endpoint and the machine's host name, resolved in that order.
struct nativeRuntimeInputs {
  HubBootstrap hub;
  std::string sdkOrigin;
  std::string hostname;
};
base::Result<nativeRuntimeInputs> resolveNativeRuntimeInputs(globalOpts& opts);
// The runtime configuration of stateDir: the configured agent ID, the registration version and
// automatic refresh; no credential sources.
NativeRuntimeConfig runtimeConfig(const globalOpts& opts, const std::string& stateDir, const nativeRuntimeInputs& in);

// The version a device registers with: the program version tagged with the client product's
// kind ("cli", "desktop" or "other"), or the plain version when that would exceed 64 code points.
std::string agentRegistrationVersion(std::string_view version, std::string_view clientProduct);

// Binds the registry to requestedOwner unless it is bound already; a different owner, bound
// before or by another process meanwhile, is a deviceAccountConflictError. When the registry was
// bound to requestedOwner already, *seen (if given) receives what the check read. read, when
// given, is the registry's owner as read already, in place of reading it again.
base::Error bindRegisteredDeviceOwner(const base::Context& ctx, localShareRegistry& registry,
                                      const std::string& stateDir, const std::string& deviceKeyID,
                                      const std::string& requestedOwner,
                                      localShareRegistry::Owner* seen = nullptr,
                                      std::optional<base::Result<localShareRegistry::Owner>> read = std::nullopt);

// The local share registry of a state directory, opened and its owner and shares read on a task
// of its own while the caller goes on: a registry of many shares takes about as long to read and
// check as the service takes to say who the caller is. Dropping it waits for the task, so the
// task never outlives what it reads through.
class registryReadAhead {
 public:
  using Opener = std::function<base::Result<std::shared_ptr<localShareRegistry>>(const std::string& dir)>;
  registryReadAhead(const base::Context& ctx, Opener open, const std::string& dir);
  ~registryReadAhead();
  registryReadAhead(const registryReadAhead&) = delete;
  registryReadAhead& operator=(const registryReadAhead&) = delete;

  // The opened registry, and the owner read from it (taken once), after the read.
  base::Result<std::shared_ptr<localShareRegistry>> Registry();
  base::Result<localShareRegistry::Owner> TakeOwner();

 private:
  base::Result<std::shared_ptr<localShareRegistry>> registry_;
  base::Result<localShareRegistry::Owner> owner_;
  base::WaitGroup read_;
};

// Externally supervised state must have completed an owner-scoped enrolment: a registered state
// with a device key, enrolled with an "account" or "bootstrap" credential. Refusals wrap
// auth::ErrRegisteredEnrollmentNotOwnerScoped; a load error is returned as it came.
base::Error requireExternalOwnerScopedAgentState(const base::Context& ctx, AgentStateStore& store);

// The key provider and its storage label for the open native state directory; both empty
// without one, or when its provider cannot be resolved.
std::pair<std::string, std::string> localKeyStorage(const globalOpts& opts);

// The stored device public key as padded standard Base64, "" when no state is saved, or an
// invalidDevicePublicKeyError.
base::Result<std::string> devicePublicKey(const base::Context& ctx, AgentStateStore& store);

}  // namespace cli::cmd
