// Feature gates: features that are not yet stable, switched on and off by name. A gate's
// tables are immutable once published; writers build new ones under a lock and publish them
// atomically, so readers never block.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tunnel::policy {

using Feature = std::string;
using FeatureStage = std::string;

inline constexpr std::string_view Alpha = "ALPHA";
inline constexpr std::string_view Beta = "BETA";
inline constexpr std::string_view GA = "";

// The virtual network between clients.
inline constexpr std::string_view VirtualNet = "VirtualNet";

struct FeatureSpec {
  bool Default = false;
  bool LockToDefault = false;
  FeatureStage Stage;

  bool operator==(const FeatureSpec&) const = default;
  // "{false false ALPHA}".
  std::string String() const;
};

using FeatureTable = std::map<Feature, FeatureSpec, std::less<>>;

// The features known at start.
const FeatureTable& DefaultFeatures();

class MutableFeatureGate {
 public:
  virtual ~MutableFeatureGate() = default;
  // Adds features; a known name with a different spec fails with "feature gate %q with
  // different spec already exists: %v" and nothing is added.
  virtual base::Error Add(const std::map<Feature, FeatureSpec>& features) = 0;
  // The explicit setting, else the known default, else false. Never blocks.
  virtual bool Enabled(std::string_view name) const = 0;
  // "%s=true|false (%s - default=%t)" for each known feature with a stage, sorted.
  virtual std::vector<std::string> KnownFeatures() const = 0;
  // Applies explicit settings, all or none: "unrecognized feature gate: %s" or "cannot set
  // feature gate %v to %v, feature is locked to %v". Names are examined in sorted order, so the
  // first wrong one in that order is reported.
  virtual base::Error SetFromMap(const std::map<std::string, bool>& settings) = 0;
  // "%s=%t" for each explicit setting, sorted, joined by ",".
  virtual std::string String() const = 0;
};

// A gate that knows a copy of DefaultFeatures() and has no explicit settings.
std::unique_ptr<MutableFeatureGate> NewFeatureGate();

}  // namespace tunnel::policy
