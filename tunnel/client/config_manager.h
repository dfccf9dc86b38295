// The admin API's configuration manager over one running tunnel client: it validates what comes
// in, wraps every failure in one of the configmgmt kinds, serialises every change of
// configuration with the service's reloadMu, and applies each change to the client at once.
//
// A configuration file written through the API must not read the daemon's environment into what
// the client sends, so the manager keeps the SHA-256 of the bytes it last wrote, and a reload of
// a file holding exactly those bytes renders it with no environment values.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnel/client/configmgmt/configmgmt.h"
#include "tunnel/config/source/source.h"

namespace tunnel::client {

class Service;

class serviceConfigManager final : public configmgmt::ConfigManager {
 public:
  // The manager works on svr and lives no longer than it.
  explicit serviceConfigManager(Service& svr) : svr(svr) {}

  base::Result<configmgmt::ProxyPtr> CreateStoreProxy(configmgmt::ProxyPtr p) override;
  base::Result<configmgmt::VisitorPtr> CreateStoreVisitor(configmgmt::VisitorPtr v) override;
  base::Error DeleteStoreProxy(std::string_view name) override;
  base::Error DeleteStoreVisitor(std::string_view name) override;
  configmgmt::ProxyPtr GetProxyConfig(std::string_view name) override;
  std::vector<std::shared_ptr<proxy::WorkingStatus>> GetProxyStatus() override;
  base::Result<configmgmt::ProxyPtr> GetStoreProxy(std::string_view name) override;
  base::Result<configmgmt::VisitorPtr> GetStoreVisitor(std::string_view name) override;
  configmgmt::VisitorPtr GetVisitorConfig(std::string_view name) override;
  void GracefulClose(base::Duration grace) override;
  bool IsStoreProxyEnabled(std::string_view name) override;
  base::Result<std::vector<configmgmt::ProxyPtr>> ListStoreProxies() override;
  base::Result<std::vector<configmgmt::VisitorPtr>> ListStoreVisitors() override;
  // The file as it is, under the loader's 16 MiB cap.
  base::Result<std::string> ReadConfigFile() override;
  base::Error ReloadFromFile(bool strict) override;
  bool StoreEnabled() override;
  base::Result<configmgmt::ProxyPtr> UpdateStoreProxy(std::string_view name, configmgmt::ProxyPtr p) override;
  base::Result<configmgmt::VisitorPtr> UpdateStoreVisitor(std::string_view name, configmgmt::VisitorPtr v) override;
  // Replaces the file atomically: a link at the path is followed and its target replaced; an
  // existing file keeps its mode, a new one gets 0600. A failure leaves the old file whole and
  // is returned without a kind.
  base::Error WriteConfigFile(std::string_view content) override;

  Service& svr;

 private:
  template <class K>
  friend struct storeOps;

  // The store under reloadMu, released at once; none without one.
  std::shared_ptr<config::source::StoreSource> storeSource();
  // "%w: store API is disabled" with StoreDisabled without one.
  base::Result<std::shared_ptr<config::source::StoreSource>> storeSourceOrError();
  // Under reloadMu, held throughout: mutation on the store, a reload of the client from its
  // sources ("%w: failed to apply config: %v" with ApplyConfigFailed; the store keeps the
  // change), then readBack when given.
  base::Error withStoreMutationAndReload(const std::function<base::Error(config::source::StoreSource&)>& mutation,
                                         const std::function<base::Error(config::source::StoreSource&)>& readBack);

  // Held across a write and its hash, and across a reload's look at the file and its load, so
  // that a reload never renders bytes written through the API with the environment.
  std::mutex fileMu_;
  std::optional<std::array<uint8_t, 32>> lastWritten_;  // fileMu_
};

}  // namespace tunnel::client
