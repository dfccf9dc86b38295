// The admin API's handlers: each turns one request into one call of the configuration manager
// and maps the manager's error kinds to HTTP statuses (400 invalid argument, 404 not found or
// store disabled, 409 conflict, 500 anything else).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "tunnel/client/configmgmt/configmgmt.h"
#include "tunnel/client/http/model.h"
#include "tunnel/util/http/server.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::client::http {

// The most a definition body may hold, and a configuration file body.
inline constexpr size_t kMaxDefinitionBody = size_t{1} << 20;
inline constexpr size_t kMaxConfigFileBody = size_t{16} << 20;

// What a handler answers on success: nothing, bytes or a text written as they are, or a JSON
// document (written with a final newline).
struct APIValue {
  enum class Form { kNone, kBytes, kText, kJSON };
  Form form = Form::kNone;
  std::string data;

  static APIValue None() { return {}; }
  static APIValue Text(std::string text) { return {Form::kText, std::move(text)}; }
  static APIValue Bytes(std::string bytes) { return {Form::kBytes, std::move(bytes)}; }
  template <class T>
  static APIValue JSON(const T& v) {
    return {Form::kJSON, util::jsonx::Marshal(v)};
  }
};

using APIHandler = std::function<base::Result<APIValue>(util::http::Context&)>;

class Controller {
 public:
  // manager must outlive the controller and every request it serves.
  Controller(std::string serverAddr, configmgmt::ConfigManager& manager)
      : serverAddr_(std::move(serverAddr)), manager_(manager) {}

  base::Result<APIValue> Reload(util::http::Context& ctx);
  base::Result<APIValue> Stop(util::http::Context& ctx);
  base::Result<APIValue> Status(util::http::Context& ctx);
  base::Result<APIValue> GetConfig(util::http::Context& ctx);
  base::Result<APIValue> PutConfig(util::http::Context& ctx);
  base::Result<APIValue> GetProxyConfig(util::http::Context& ctx);
  base::Result<APIValue> GetVisitorConfig(util::http::Context& ctx);
  base::Result<APIValue> ListStoreProxies(util::http::Context& ctx);
  base::Result<APIValue> GetStoreProxy(util::http::Context& ctx);
  base::Result<APIValue> CreateStoreProxy(util::http::Context& ctx);
  base::Result<APIValue> UpdateStoreProxy(util::http::Context& ctx);
  base::Result<APIValue> DeleteStoreProxy(util::http::Context& ctx);
  base::Result<APIValue> ListStoreVisitors(util::http::Context& ctx);
  base::Result<APIValue> GetStoreVisitor(util::http::Context& ctx);
  base::Result<APIValue> CreateStoreVisitor(util::http::Context& ctx);
  base::Result<APIValue> UpdateStoreVisitor(util::http::Context& ctx);
  base::Result<APIValue> DeleteStoreVisitor(util::http::Context& ctx);

 private:
  std::string serverAddr_;
  configmgmt::ConfigManager& manager_;
};

// One proxy's status as the API shows it: the remote address only without an error, behind
// serverAddr for "tcp" and "udp"; the source "store" for an enabled stored proxy.
ProxyStatusResp buildProxyStatusResp(const proxy::WorkingStatus& status, std::string_view serverAddr,
                                     configmgmt::ConfigManager& manager);

// A manager error as a util::http::Error with its status and full text; none for none.
base::Error toHTTPError(const base::Error& err);

}  // namespace tunnel::client::http
