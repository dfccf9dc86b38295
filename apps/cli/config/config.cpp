/*
 * Finds, reads and checks the settings files. Load and LoadProfile turn a directory and profile
 * name into a path for loadFile, which reads a bounded number of bytes and hands them to
 * parseDocument. There the text becomes top-level pairs, which pass the secret rule, are decoded
 * into a Config and have their enumerated values checked. A file that does not exist gives an
 * empty Config, while other read failures and bad content are errors. The two endpoint tests at
 * the end stand apart from this path.
 */
#include "apps/cli/config/config.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <initializer_list>
#include <set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/fs.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "sdk/zarn/client/client.h"

namespace cli::config {
namespace {

// A YAML document read into its top-level pairs (scalar keys only), or why it is not a mapping
// of text keys. An empty or comment-only document is an empty mapping.
struct TopLevel {
  // In document order. A yaml-cpp node shares ownership of its tree, so these stay usable after
  // the root in readTopLevel is gone.
  std::vector<std::pair<std::string, YAML::Node>> pairs;
  base::Error err;            // the document does not parse, or is not a mapping
  bool plainMapping = false;  // a mapping whose keys are distinct texts
};

// Does not throw for YAML errors: yaml-cpp reports them by exception, and the handler below turns
// them into err, which parseDocument reports with the path.
TopLevel readTopLevel(std::string_view document) {
  TopLevel top;
  try {
    const YAML::Node root = YAML::Load(std::string(document));
    if (root.IsNull() || !root.IsDefined()) {
      top.plainMapping = true;
      return top;
    }
    if (!root.IsMap()) {
      top.err = base::NewError("the document is not a mapping");
      return top;
    }
    top.plainMapping = true;
    std::set<std::string, std::less<>> seen;
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar()) {
        top.plainMapping = false;
        continue;
      }
      std::string key = it->first.Scalar();
      // A repeated key is refused here. Without this, decode would go through both pairs and let
      // the later value silently replace the earlier one.
      if (!seen.insert(key).second) {
        top.err = base::Errorf("mapping key %q already defined", key);
        top.plainMapping = false;
        return top;
      }
      top.pairs.emplace_back(std::move(key), it->second);
    }
  } catch (const std::exception& e) {
    top.err = base::NewError(e.what());
    top.plainMapping = false;
  }
  return top;
}

// The secret rule: top-level keys "api_key", or holding "secret" in any case, are refused.
base::Error rejectSecrets(const TopLevel& top, std::string_view path) {
  if (!top.plainMapping) return {};
  for (const auto& [key, value] : top.pairs) {
    // Keys are tested by name at the top level, so "client_Secret" is caught after lowering, while
    // a key inside a nested mapping is not looked at. The message gives the key and leaves out its
    // value, so the secret is not repeated in the output.
    if (key == "api_key" || base::Contains(base::ToLower(key), "secret")) {
      return base::Errorf("%w: remove %q from %s and use `zarn login` or ZARN_API_KEY instead", ErrConfigHoldsAPIKey,
                          key, path);
    }
  }
  return {};
}

// The six settings from the mapping: a scalar of any type gives its text, a null nothing, and a
// sequence or mapping is a decoding failure. Other keys are ignored.
base::Result<Config> decode(const TopLevel& top) {
  Config c;
  // Maps each key to the member of c it fills. A new setting needs a row here and, if it has a
  // fixed set of values, a line in Config::validate.
  const std::pair<std::string_view, std::string*> fields[] = {
      {"endpoint", &c.Endpoint},
      {"output", &c.Output},
      {"color", &c.Color},
      {"connector_id", &c.ConnectorID},
      {"share_group_mode", &c.ShareGroupMode},
      {"daemon_supervision", &c.DaemonSupervision},
  };
  try {
    for (const auto& [key, value] : top.pairs) {
      for (const auto& [name, field] : fields) {
        if (key != name) continue;
        // An explicit null, as in "color:" or "output: ~", ends up the same as a missing key. A
        // quoted "null" is a scalar and is kept as text.
        if (value.IsNull()) {
          field->clear();
        } else if (value.IsScalar()) {
          *field = value.Scalar();
        } else {
          // Reached only for the six known names, so a list under an unrelated key such as
          // "themes" does no harm.
          return std::unexpected(base::Errorf("%s: want a text, not a %s", key, value.IsMap() ? "mapping" : "sequence"));
        }
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(base::NewError(e.what()));
  }
  return c;
}

base::Error validateEnum(std::string_view path, std::string_view key, std::string_view value,
                         std::initializer_list<std::string_view> allowed) {
  // Empty means the setting was not given, so it passes. Other values must match exactly, letter
  // case included: "Always" is refused for color.
  if (value.empty()) return {};
  for (std::string_view a : allowed) {
    if (value == a) return {};
  }
  return base::Errorf("%w: %s: %s %q is not valid — use %s", ErrInvalidConfigFile, path, key, value,
                      base::Join(allowed, " or "));
}

bool validProfileName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // ASCII letters and digits are spelled out so that the locale plays no part. With "." and "/"
    // left out, a name such as ".." cannot lead out of the profiles directory.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // Cleaning takes care of doubled slashes: "/home/u/" and ".config" first give
  // "/home/u//.config", then "/home/u/.config".
  return base::http::CleanPath(std::string(dir) + "/" + std::string(name));
}

}  // namespace

base::Error Config::validate(std::string_view path) const {
  // The order decides which fault is reported when there are several: output comes before color.
  // Endpoint and ConnectorID are not checked here and may hold any text.
  if (base::Error err = validateEnum(path, "output", Output, {"text", "json"})) return err;
  if (base::Error err = validateEnum(path, "color", Color, {"auto", "always", "never"})) return err;
  if (base::Error err = validateEnum(path, "share_group_mode", ShareGroupMode, {"single", "per-share"})) return err;
  return validateEnum(path, "daemon_supervision", DaemonSupervision, {"native", "external"});
}

base::Error validateProfileName(std::string_view name) {
  if (validProfileName(name)) return {};
  return base::Errorf("%w: %q must contain only alphanumeric, hyphen, or underscore characters",
                      ErrInvalidProfileName, name);
}

std::string DefaultDir(const base::env::Env& env) {
  const std::optional<std::string> home = base::env::LookupNonEmpty(env, "HOME");
  if (!home) return "";
  return joinPath(joinPath(*home, ".config"), "zarn");
}

base::Result<std::string> ProfilePath(std::string_view dir, std::string_view name) {
  // The name is checked even when dir is empty, so a bad name is an error whether or not a file
  // could be read.
  if (base::Error err = validateProfileName(name)) return std::unexpected(err);
  if (dir.empty()) return std::string();
  return joinPath(joinPath(dir, "profiles"), std::string(name) + ".yaml");
}

base::Result<Config> Load(std::string_view dir) {
  // Joining an empty dir would give "/config.yaml", a file in the root directory. The empty path
  // makes loadFile return an empty record instead.
  if (dir.empty()) return loadFile("");
  return loadFile(joinPath(dir, "config.yaml"));
}

base::Result<Config> LoadProfile(std::string_view dir, std::string_view profile) {
  if (profile.empty()) return Load(dir);
  auto path = ProfilePath(dir, profile);
  // Stops on a bad name before any file is opened.
  if (!path) return std::unexpected(path.error());
  return loadFile(*path);
}

base::Result<Config> parseDocument(std::string_view document, std::string_view path) {
  const TopLevel top = readTopLevel(document);
  // The secret rule runs ahead of the other checks, so a document with "output: [a]" and an
  // api_key is reported for the key and not for the list.
  if (base::Error err = rejectSecrets(top, path)) return std::unexpected(err);
  if (top.err) return std::unexpected(base::Errorf("%w: parse %s: %w", ErrInvalidConfigFile, path, top.err));
  auto c = decode(top);
  if (!c) return std::unexpected(base::Errorf("%w: parse %s: %w", ErrInvalidConfigFile, path, c.error()));
  // This error already carries the kind and the path from validateEnum, so it is returned without
  // another wrapping.
  if (base::Error err = c->validate(path)) return std::unexpected(err);
  return c;
}

base::Result<Config> loadFile(std::string_view path) {
  if (path.empty()) return Config{};
  // The cleaned form is used to open the file, while messages keep the path as the caller gave it.
  const std::string cleaned = base::http::CleanPath(path);
  auto readErr = [&](const base::Error& cause) -> base::Result<Config> {
    return std::unexpected(base::Errorf("%w: read %s: %w", ErrInvalidConfigFile, path, cause));
  };
  // Non-blocking, so that a FIFO without a writer reads as empty instead of hanging.
  auto fd = base::fs::OpenAt(base::fs::kCwd, cleaned, O_RDONLY | O_NONBLOCK, 0, base::fs::Follow::kYes);
  if (!fd) {
    // Only a missing file or directory counts as having no settings. A file that exists but cannot
    // be opened is an error, so its settings are not dropped unnoticed.
    if (base::ErrnoOf(fd.error()) == ENOENT) return Config{};
    return readErr(fd.error());
  }
  auto data = base::fs::ReadAll(fd->Get(), kMaxConfigFileSize);
  if (!data) {
    if (base::Is(data.error(), base::fs::ErrTooLarge)) {
      // The error is built again around the same kind to add the limit in bytes, so callers can
      // still test for ErrTooLarge.
      return readErr(base::Errorf("%w: the file is larger than %d bytes", base::fs::ErrTooLarge, kMaxConfigFileSize));
    }
    return readErr(data.error());
  }
  return parseDocument(*data, path);
}

bool IsProductionEndpoint(std::string_view endpoint) {
  auto url = base::http::Parse(endpoint);
  if (!url) return false;
  // Worked out on the first call that gets past the parse above and then reused; the language
  // makes this initialization happen once even with several threads.
  static const std::string productionHost = [] {
    auto prod = base::http::Parse(sdk::zarn::kDefaultBaseURL);
    return prod ? prod->Hostname() : std::string();
  }();
  const std::string host = url->Hostname();
  // The test for an empty host matters because two empty names would compare equal. Text without a
  // scheme, such as "api.zarn.dev", is not taken for production.
  return !host.empty() && base::EqualFold(host, productionHost);
}

bool IsStagingEndpoint(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  // Compares the whole text and not just the host, so a port or a path after the staging address
  // makes this false, unlike the production test above.
  return base::EqualFold(endpoint, kStagingEndpoint);
}

}  // namespace cli::config
