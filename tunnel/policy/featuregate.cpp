/*
 * Implements the feature gate with two tables, the known features and the explicit settings, each
 * replaced as a whole through an atomic pointer. Add and SetFromMap work on a copy of the current
 * table and store it as their last step, so an early return on an error leaves the gate as it was.
 * A reader's loaded pointer keeps its table alive even if a writer replaces it meanwhile.
 */
#include "tunnel/policy/featuregate.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/format.h"

namespace tunnel::policy {

std::string FeatureSpec::String() const {
  return base::Sprintf("{%t %t %s}", Default, LockToDefault, Stage);
}

const FeatureTable& DefaultFeatures() {
  // Never destroyed, so the returned reference stays valid during exit.
  static const FeatureTable* const table = new FeatureTable{
      {Feature(VirtualNet),
       FeatureSpec{.Default = false, .LockToDefault = false, .Stage = Feature(Alpha)}},
  };
  return *table;
}

namespace {

using EnabledTable = std::map<Feature, bool, std::less<>>;

class featureGate final : public MutableFeatureGate {
 public:
  featureGate()
      : known_(std::make_shared<const FeatureTable>(DefaultFeatures())),
        enabled_(std::make_shared<const EnabledTable>()) {}

  base::Error Add(const std::map<Feature, FeatureSpec>& features) override {
    std::lock_guard lock(mu_);
    auto known = std::make_shared<FeatureTable>(*known_.load());
    for (const auto& [name, spec] : features) {
      auto it = known->find(name);
      if (it != known->end()) {
        // The comparison covers the stage and the lock too, so a spec with the same default can
        // still be refused.
        if (it->second == spec) continue;
        return base::Errorf("feature gate %q with different spec already exists: %v", name,
                            it->second);
      }
      known->emplace(name, spec);
    }
    known_.store(std::move(known));
    return {};
  }

  bool Enabled(std::string_view name) const override {
    // The tables are loaded separately, yet a setting found here belongs to a known feature:
    // SetFromMap refuses unknown names and Add removes none.
    const auto enabled = enabled_.load();
    if (auto it = enabled->find(name); it != enabled->end()) return it->second;
    const auto known = known_.load();
    if (auto it = known->find(name); it != known->end()) return it->second.Default;
    return false;
  }

  std::vector<std::string> KnownFeatures() const override {
    const auto known = known_.load();
    std::vector<std::string> out;
    for (const auto& [name, spec] : *known) {
      if (spec.Stage.empty()) continue;
      out.push_back(
          base::Sprintf("%s=true|false (%s - default=%t)", name, spec.Stage, spec.Default));
    }
    // The map's order is not enough, because whole lines are compared: "A" comes before "A1" as a
    // name, but "A1=" sorts before "A=".
    std::sort(out.begin(), out.end());
    return out;
  }

  base::Error SetFromMap(const std::map<std::string, bool>& settings) override {
    std::lock_guard lock(mu_);
    const auto known = known_.load();
    // Starts from the earlier settings, so names that this call does not mention keep their
    // values.
    auto enabled = std::make_shared<EnabledTable>(*enabled_.load());
    for (const auto& [name, value] : settings) {
      auto it = known->find(name);
      if (it == known->end()) return base::Errorf("unrecognized feature gate: %s", name);
      // A locked feature may still be set to its default; that is recorded as an explicit setting
      // and appears in String.
      if (it->second.LockToDefault && it->second.Default != value) {
        return base::Errorf("cannot set feature gate %v to %v, feature is locked to %v", name,
                            value, it->second.Default);
      }
      (*enabled)[name] = value;
    }
    enabled_.store(std::move(enabled));
    return {};
  }

  std::string String() const override {
    const auto enabled = enabled_.load();
    std::string out;
    for (const auto& [name, value] : *enabled) {
      if (!out.empty()) out += ',';
      out += base::Sprintf("%s=%t", name, value);
    }
    return out;
  }

 private:
  std::mutex mu_;  // serialises writers
  std::atomic<std::shared_ptr<const FeatureTable>> known_;
  std::atomic<std::shared_ptr<const EnabledTable>> enabled_;
};

}  // namespace

std::unique_ptr<MutableFeatureGate> NewFeatureGate() { return std::make_unique<featureGate>(); }

}  // namespace tunnel::policy
