// The start list and the enabled flags: which of the configured proxies and visitors a tunnel
// client runs.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"

namespace tunnel::config {

// Keeps, in the order given, the entries named in common's start list (all of them when the
// list is empty or common is none) whose `enabled` is absent or true. The entries are shared,
// not copied.
std::pair<std::vector<std::shared_ptr<v1::ProxyConfigurer>>,
          std::vector<std::shared_ptr<v1::VisitorConfigurer>>>
FilterClientConfigurers(const v1::ClientCommonConfig* common,
                        const std::vector<std::shared_ptr<v1::ProxyConfigurer>>& proxies,
                        const std::vector<std::shared_ptr<v1::VisitorConfigurer>>& visitors);

}  // namespace tunnel::config
