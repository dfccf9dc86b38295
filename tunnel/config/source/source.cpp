/*
 * Serves proxy and visitor configurers from memory, keyed by name, and merges two sources of them
 * into one result. Entries go in as the pointers given to ReplaceAll and come out of Load as
 * clones. Each source guards its maps with its own lock, while the aggregator's separate lock
 * covers just its two source pointers.
 */
#include "tunnel/config/source/source.h"

#include <mutex>
#include <shared_mutex>

namespace tunnel::config::source {

namespace {

template <class Ptr>
bool enabled(const Ptr& p) {
  // An absent flag counts as enabled; an explicit false is what keeps an entry out of a load.
  return p != nullptr && p->GetBaseConfig().Enabled.value_or(true);
}

}  // namespace

base::Result<Configurers> detail::baseSource::Load() const {
  std::shared_lock lock(mu_);
  Configurers out;
  out.Proxies.reserve(proxies_.size());
  for (const auto& [name, p] : proxies_) {
    // One null entry fails the whole load instead of being skipped. The validators refuse null
    // before anything is stored.
    if (p == nullptr) return std::unexpected(base::NewError("proxy cannot be nil"));
    if (enabled(p)) out.Proxies.push_back(p->Clone());
  }
  out.Visitors.reserve(visitors_.size());
  for (const auto& [name, v] : visitors_) {
    if (v == nullptr) return std::unexpected(base::NewError("visitor cannot be nil"));
    if (enabled(v)) out.Visitors.push_back(v->Clone());
  }
  return out;
}

base::Result<std::string> validateProxyName(const ProxyPtr& p) {
  if (p == nullptr) return std::unexpected(base::NewError("proxy cannot be nil"));
  const std::string& name = p->GetBaseConfig().Name;
  if (name.empty()) return std::unexpected(base::NewError("proxy name cannot be empty"));
  // Returned as a copy, so callers can move the string into a map key, or give the pointer away,
  // without touching the configurer's own Name.
  return name;
}

base::Result<std::string> validateVisitorName(const VisitorPtr& v) {
  if (v == nullptr) return std::unexpected(base::NewError("visitor cannot be nil"));
  const std::string& name = v->GetBaseConfig().Name;
  if (name.empty()) return std::unexpected(base::NewError("visitor name cannot be empty"));
  return name;
}

base::Error ConfigSource::ReplaceAll(const std::vector<ProxyPtr>& proxies,
                                     const std::vector<VisitorPtr>& visitors) {
  // Built outside the lock: nothing here reads the current content.
  std::map<std::string, ProxyPtr> new_proxies;
  for (const ProxyPtr& p : proxies) {
    auto name = validateProxyName(p);
    // Returning here leaves the old content in place, since the live maps have not been touched
    // yet.
    if (!name) return name.error();
    new_proxies.insert_or_assign(std::move(*name), p);
  }
  std::map<std::string, VisitorPtr> new_visitors;
  for (const VisitorPtr& v : visitors) {
    auto name = validateVisitorName(v);
    if (!name) return name.error();
    new_visitors.insert_or_assign(std::move(*name), v);
  }
  // Both maps change under one lock, so a Load gets proxies and visitors from the same call.
  std::unique_lock lock(mu_);
  proxies_.swap(new_proxies);
  visitors_.swap(new_visitors);
  lock.unlock();
  // The old entries are released outside the lock.
  return {};
}

std::shared_ptr<ConfigSource> NewConfigSource() { return std::make_shared<ConfigSource>(); }

void Aggregator::SetStoreSource(std::shared_ptr<source::StoreSource> store) {
  std::unique_lock lock(mu_);
  storeSource_ = std::move(store);
}

std::shared_ptr<ConfigSource> Aggregator::ConfigSource() const {
  std::shared_lock lock(mu_);
  return configSource_;
}

std::shared_ptr<StoreSource> Aggregator::StoreSource() const {
  std::shared_lock lock(mu_);
  return storeSource_;
}

base::Result<Configurers> Aggregator::Load() const {
  std::vector<std::shared_ptr<const Source>> sources;
  {
    // The pointers are copied and the lock dropped before loading, so a slow load does not hold up
    // SetStoreSource, and a source replaced meanwhile stays alive until this load ends.
    std::shared_lock lock(mu_);
    if (configSource_) sources.push_back(configSource_);
    if (storeSource_) sources.push_back(storeSource_);
  }
  if (sources.empty()) return std::unexpected(base::NewError("no sources configured"));

  std::map<std::string, ProxyPtr> proxies;
  std::map<std::string, VisitorPtr> visitors;
  // The order decides who wins: with web on port 1 in the config source and on port 3 in the
  // store, the second pass overwrites the first and port 3 remains.
  for (const auto& s : sources) {
    auto loaded = s->Load();
    if (!loaded) return std::unexpected(base::Errorf("load source: %w", loaded.error()));
    for (ProxyPtr& p : loaded->Proxies) {
      // Copied, not moved, because the configurer handed to the caller must keep its name.
      std::string name = p->GetBaseConfig().Name;
      proxies.insert_or_assign(std::move(name), std::move(p));
    }
    for (VisitorPtr& v : loaded->Visitors) {
      std::string name = v->GetBaseConfig().Name;
      visitors.insert_or_assign(std::move(name), std::move(v));
    }
  }
  // std::map orders names byte by byte (char_traits compares as unsigned char).
  Configurers out;
  out.Proxies.reserve(proxies.size());
  for (auto& [name, p] : proxies) out.Proxies.push_back(std::move(p));
  out.Visitors.reserve(visitors.size());
  for (auto& [name, v] : visitors) out.Visitors.push_back(std::move(v));
  return out;
}

std::shared_ptr<Aggregator> NewAggregator(std::shared_ptr<ConfigSource> config_source) {
  // With a config source always in place, Load on this aggregator cannot end in "no sources
  // configured".
  if (!config_source) config_source = NewConfigSource();
  return std::make_shared<Aggregator>(std::move(config_source));
}

}  // namespace tunnel::config::source
