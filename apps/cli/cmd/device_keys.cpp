// The device keys a private resource may be opened with, as commands take them from flags.
#include <set>

#include "apps/cli/cmd/commands.h"
#include "base/encoding.h"
#include "base/format.h"

namespace cli::cmd {

base::Error validateDeviceKeys(std::string_view flagName, const std::vector<std::string>& keys) {
  if (keys.size() > kMaxDeviceKeys) return base::Errorf("%s accepts at most %d keys", flagName, kMaxDeviceKeys);
  std::set<std::string_view> seen;
  for (const std::string& key : keys) {
    base::Result<std::vector<uint8_t>> raw = base::DecodeBase64(key);
    if (!raw || raw->size() != 32 || base::EncodeBase64(*raw) != key || !seen.insert(key).second) {
      return base::Errorf("%s requires unique canonical base64 X25519 public keys", flagName);
    }
  }
  return {};
}

}  // namespace cli::cmd
