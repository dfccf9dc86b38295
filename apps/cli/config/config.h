// The user's settings files: a default profile ("config.yaml") and named profiles
// ("profiles/NAME.yaml") under one configuration directory, each a small YAML mapping of six
// optional text settings. Files that try to hold a credential, and values outside the allowed
// sets, are refused. Also whether an endpoint is the production service.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace cli::config {

inline constexpr base::Kind ErrInvalidProfileName{"cli: invalid profile name"};
inline constexpr base::Kind ErrInvalidConfigFile{"cli: invalid config file"};
inline constexpr base::Kind ErrConfigHoldsAPIKey{"cli: config files must not contain an API key"};

// The most of a settings file that is read; a larger file is refused.
inline constexpr size_t kMaxConfigFileSize = 1 << 20;

// One profile's settings; an empty field is a setting the file does not give.
struct Config {
  std::string Endpoint;           // "endpoint": the service API origin
  std::string Output;             // "output": "text" or "json"
  std::string Color;              // "color": "auto", "always" or "never"
  std::string ConnectorID;        // "connector_id"
  std::string ShareGroupMode;     // "share_group_mode": "single" or "per-share"
  std::string DaemonSupervision;  // "daemon_supervision": "native" or "external"

  bool operator==(const Config&) const = default;

  // The first enumerated setting (output, color, share_group_mode, daemon_supervision) whose
  // value is not allowed, named with path.
  base::Error validate(std::string_view path) const;
};

// HOME joined with ".config/zarn", or "" when HOME is unset or empty.
std::string DefaultDir(const base::env::Env& env = base::env::Process());

// DIR/profiles/NAME.yaml; the name is checked first, and an empty dir gives "".
base::Result<std::string> ProfilePath(std::string_view dir, std::string_view name);

// The default profile, DIR/config.yaml. A missing directory or file is the empty record.
base::Result<Config> Load(std::string_view dir);
// Load(dir) for an empty profile name, else the named profile's file.
base::Result<Config> LoadProfile(std::string_view dir, std::string_view profile);

// Whether endpoint is a URL whose host (without port) is the production API host, in any case.
bool IsProductionEndpoint(std::string_view endpoint);

// The staging API endpoint, a fixed address of the service, compared (trailing "/" removed, case
// ignored) where Sandbox behaves differently. Link sites are not fixed here: they are the link
// origin of the deployment in use.
inline constexpr std::string_view kStagingEndpoint = "https://api.sandbox.zarn.dev";
// Whether endpoint, trailing "/" removed, is the staging API endpoint in any letter case.
bool IsStagingEndpoint(std::string_view endpoint);

// Reads the settings file at path ("" is the empty record).
base::Result<Config> loadFile(std::string_view path);
// The checks of one document's bytes (secret rule, decoding, enum checks), path for messages.
base::Result<Config> parseDocument(std::string_view document, std::string_view path);
base::Error validateProfileName(std::string_view name);

}  // namespace cli::config
