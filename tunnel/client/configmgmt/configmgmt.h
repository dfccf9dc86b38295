// The admin interface's view of a running tunnel client: its configuration file, its proxies'
// statuses and configurations, the proxy and visitor store, and a graceful stop; and the five
// kinds of error through which the admin API chooses its answers' statuses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tunnel/client/proxy/manager.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"

namespace tunnel::client::configmgmt {

// Each manager error wraps at most one of these, so its text begins with the kind's and ": ".
// InvalidArgument reads like base::ErrInvalid but is a kind of its own: a file's EINVAL is not
// the caller's fault.
inline constexpr base::Kind InvalidArgument{"invalid argument"};
inline constexpr base::Kind NotFound{"not found"};
inline constexpr base::Kind StoreDisabled{"store disabled"};
inline constexpr base::Kind Conflict{"conflict"};
inline constexpr base::Kind ApplyConfigFailed{"apply config failed"};

using ProxyPtr = std::shared_ptr<config::v1::ProxyConfigurer>;
using VisitorPtr = std::shared_ptr<config::v1::VisitorConfigurer>;

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;

  // Validates the record, stores it as received and reloads the client; the stored entry's
  // copy.
  virtual base::Result<ProxyPtr> CreateStoreProxy(ProxyPtr p) = 0;
  virtual base::Result<VisitorPtr> CreateStoreVisitor(VisitorPtr v) = 0;
  virtual base::Error DeleteStoreProxy(std::string_view name) = 0;
  virtual base::Error DeleteStoreVisitor(std::string_view name) = 0;
  // The running proxy's record, else the stored one; none when neither exists.
  virtual ProxyPtr GetProxyConfig(std::string_view name) = 0;
  // The statuses of the running client's proxies, in no fixed order.
  virtual std::vector<std::shared_ptr<proxy::WorkingStatus>> GetProxyStatus() = 0;
  virtual base::Result<ProxyPtr> GetStoreProxy(std::string_view name) = 0;
  virtual base::Result<VisitorPtr> GetStoreVisitor(std::string_view name) = 0;
  virtual VisitorPtr GetVisitorConfig(std::string_view name) = 0;
  // Asks the client to close within grace; returns at once.
  virtual void GracefulClose(base::Duration grace) = 0;
  // A stored proxy of that name whose `enabled` is absent or true.
  virtual bool IsStoreProxyEnabled(std::string_view name) = 0;
  virtual base::Result<std::vector<ProxyPtr>> ListStoreProxies() = 0;
  virtual base::Result<std::vector<VisitorPtr>> ListStoreVisitors() = 0;
  virtual base::Result<std::string> ReadConfigFile() = 0;
  virtual base::Error ReloadFromFile(bool strict) = 0;
  virtual bool StoreEnabled() = 0;
  virtual base::Result<ProxyPtr> UpdateStoreProxy(std::string_view name, ProxyPtr p) = 0;
  virtual base::Result<VisitorPtr> UpdateStoreVisitor(std::string_view name, VisitorPtr v) = 0;
  // Replaces the configuration file's content; no reload.
  virtual base::Error WriteConfigFile(std::string_view content) = 0;
};

}  // namespace tunnel::client::configmgmt
