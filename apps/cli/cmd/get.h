// The consumer commands' shared pieces: the device key as the link requests read it, the CRID
// guards and share-link checks that several commands use, and the link output of get and share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apps/cli/api/client.h"
#include "apps/cli/cmd/options.h"
#include "apps/cli/cridux/cridux.h"
#include "apps/cli/output/output.h"
#include "base/cli/command.h"
#include "base/crypto.h"
#include "base/error.h"

namespace cli::cmd {

// The device's static private key, or the reason (one of local::state's NoDeviceKey
// reasons) why none could be read.
struct DeviceKey {
  base::SecretBytes Key;
  std::string Reason;
};

// Link limits: an access window, a lifetime ("300s"), one-time use and a session lifetime.
struct LinkLimits {
  std::optional<base::Time> NotBefore, ExpiresAt;
  std::string ExpiresIn;
  bool OneTimeUse = false;
  std::string SessionDuration;
};

std::unique_ptr<base::cli::Command> getCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> shareCmd(globalOpts& opts);

// The note for a link the service granted a shorter lifetime than --ttl asked for.
void reportClamp(const output::Printer& p, base::Duration requestedTTL, const api::ShareLink& link);

// A typed argument must be an exact CRID; anything else is invalid input (8).
base::Error requireCRID(const cridux::Assessment& a);
// requireCRID, then the CRID's environment against the endpoint; a warning goes to the printer.
base::Error applyCRIDGuards(const output::Printer& p, const cridux::Assessment& a, bool productionEndpoint, bool yes);
// The answer of a mint must carry exactly the CRID asked for (12 otherwise).
base::Error verifyShareLink(const std::string& crid, const api::ShareLink* link, const base::Error& err);

// Mints a share link as this device: opens the device client, shares, and forgets the saved
// link limits of a deleted resource. Both seconds 0 mean the service's policy.
base::Result<api::ShareLink> shareResource(const base::Context& ctx, globalOpts& opts, const std::string& crid,
                                           int64_t ttlSeconds, int64_t sessionSeconds);

// The get command's body.
base::Error runGet(const base::Context& ctx, globalOpts& opts, const std::string& typed, const std::string& file,
                   bool force, bool yes, base::Duration sessionDuration);

// The readDeviceKey operation: the device key of the default state directory, or why none.
std::shared_ptr<DeviceKey> readDeviceStaticPrivateKey(const base::Context& ctx, globalOpts& opts);

}  // namespace cli::cmd
