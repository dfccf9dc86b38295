/*
 * Selects the proxies and visitors to run by passing both lists through one template, so the same
 * start names and enabled rule apply to each kind.
 */
#include "tunnel/config/filter.h"

#include <set>
#include <string>

namespace tunnel::config {

namespace {

template <class Ptr>
std::vector<Ptr> keep(const std::vector<Ptr>& entries,
                      const std::set<std::string, std::less<>>& start) {
  std::vector<Ptr> out;
  out.reserve(entries.size());
  for (const Ptr& e : entries) {
    const auto& base = e->GetBaseConfig();
    // An empty set means no name filter, so it is tested first; a bare lookup in it would drop
    // every entry.
    if (!start.empty() && !start.contains(base.Name)) continue;
    if (!base.Enabled.value_or(true)) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace

std::pair<std::vector<std::shared_ptr<v1::ProxyConfigurer>>,
          std::vector<std::shared_ptr<v1::VisitorConfigurer>>>
FilterClientConfigurers(const v1::ClientCommonConfig* common,
                        const std::vector<std::shared_ptr<v1::ProxyConfigurer>>& proxies,
                        const std::vector<std::shared_ptr<v1::VisitorConfigurer>>& visitors) {
  std::set<std::string, std::less<>> start;
  // With a null common the set stays empty, which keep reads as no name filter.
  if (common != nullptr) start.insert(common->Start.begin(), common->Start.end());
  return {keep(proxies, start), keep(visitors, start)};
}

}  // namespace tunnel::config
