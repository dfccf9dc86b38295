// Proxy objects: the local half of a configured proxy. Once the server accepts a proxy, every
// user connection arrives as a work connection, which the proxy carries to its local origin or
// hands to its plugin, after adding the bandwidth limit, encryption, compression and a PROXY
// protocol header as configured.
//
//   proxy::RegisterBuiltinProxyFactories();    // once per process
//   auto p = proxy::NewProxy(ctx, cfg, common, key, transporter, nullptr, "");
//   if (auto err = p->Run()) ...               // on each acceptance by the server
//   p->InWorkConn(workConn, startMsg);         // one per work connection, on its own task
//   p->Close();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "tunnel/config/v1/client.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/msg/messages.h"
#include "tunnel/plugin/client/plugin.h"
#include "tunnel/policy/security.h"
#include "tunnel/transport/message.h"
#include "tunnel/util/limit/limit.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::vnet {
class Controller;
}

namespace tunnel::client::proxy {

// Called before a proxy handles a work connection: true lets the proxy handle it, false means
// the callback took the connection over (the proxy neither handles nor closes it).
using InWorkConnCallback =
    std::function<bool(const config::v1::ProxyBaseConfig* cfg,
                       std::shared_ptr<base::net::Conn> workConn, const msg::StartWorkConn* m)>;

// The key of encrypted work connections (the session's authentication token).
using EncryptionKey = std::shared_ptr<const base::SecretBytes>;

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Releases what the proxy holds (its plugin).
  virtual void Close() = 0;
  // Serves one work connection and closes it when done; owns it from the call on.
  virtual void InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m) = 0;
  // Called each time the server accepts the proxy, before it counts as running.
  virtual base::Error Run() = 0;
  virtual void SetInWorkConnCallback(InWorkConnCallback cb) = 0;
};

// What every proxy class builds on: configuration, session, limiter, plugin, callback.
class BaseProxy : public std::enable_shared_from_this<BaseProxy> {
 public:
  // Creates the configured plugin, closing the one it replaces.
  base::Error Run();
  // Closes the plugin, when there is one.
  void Close();
  void SetInWorkConnCallback(InWorkConnCallback cb);
  // The callback first, then HandleTCPWorkConnection with encryptionKey.
  void InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m);
  // Carries one work connection to the plugin or the local origin. A plugin serves it before
  // this returns; a join with the origin may go on after it (see util::io::JoinAsync).
  void HandleTCPWorkConnection(std::shared_ptr<base::net::Conn> workConn, msg::StartWorkConn m,
                               const EncryptionKey& encKey);

  struct WrappedConn {
    std::shared_ptr<base::net::Conn> Conn;
    // Hands the compression state back; empty without compression. Closing Conn does too.
    std::function<void()> Release;
  };
  // Bandwidth limit (on the wire), then encryption, then compression. A failure closes
  // workConn: "create encryption stream error: %w".
  base::Result<WrappedConn> wrapWorkConn(std::shared_ptr<base::net::Conn> workConn,
                                         const EncryptionKey& encKey);

  std::shared_ptr<plugin::client::Plugin> plugin();

  // The configuration record; baseCfg is its embedded base.
  std::shared_ptr<config::v1::ProxyConfigurer> cfg;
  const config::v1::ProxyBaseConfig* baseCfg = nullptr;
  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg;
  EncryptionKey encryptionKey;
  std::shared_ptr<transport::MessageTransporter> msgTransporter;
  std::shared_ptr<vnet::Controller> vnetController;
  std::shared_ptr<util::limit::Limiter> limiter;
  std::shared_ptr<const policy::UnsafeFeatures> unsafeFeatures;
  std::shared_ptr<util::xlog::Logger> xl;
  base::Context ctx;
  std::string udpPacketCodec;
  // Timers of the proxy's own tasks (the UDP heartbeat).
  base::Clock* clock = &base::RealClock();

 private:
  std::mutex mu_;
  std::shared_ptr<plugin::client::Plugin> proxyPlugin_;
  InWorkConnCallback inWorkConnCallback_;
};

// Makes the proxy class of one configuration record type; none when cfg is not of that type.
using Factory = std::function<std::shared_ptr<Proxy>(
    std::shared_ptr<BaseProxy> base, std::shared_ptr<config::v1::ProxyConfigurer> cfg)>;

// Adds or replaces the factory of configuration records of type configType.
void RegisterProxyFactory(std::type_index configType, Factory factory);
template <class T>
void RegisterProxyFactory(Factory factory) {
  RegisterProxyFactory(std::type_index(typeid(T)), std::move(factory));
}

// Registers the TCP-family classes (tcp, http, https, stcp, tcpmux), the UDP ones (udp,
// sudp) and xtcp. The first call does it.
void RegisterBuiltinProxyFactories();

// The proxy object for cfg, or none when no factory serves its record type. A positive
// bandwidth limit in mode "client" gets a limiter on clock.
std::shared_ptr<Proxy> NewProxy(const base::Context& ctx,
                                std::shared_ptr<config::v1::ProxyConfigurer> cfg,
                                std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg,
                                EncryptionKey encryptionKey,
                                std::shared_ptr<transport::MessageTransporter> msgTransporter,
                                std::shared_ptr<vnet::Controller> vnetController,
                                std::string udpPacketCodec,
                                std::shared_ptr<const policy::UnsafeFeatures> unsafeFeatures = nullptr,
                                base::Clock& clock = base::RealClock());

// tcp, http, https, stcp and tcpmux: the server does the protocol work, the client carries bytes.
class GeneralTCPProxy : public Proxy {
 public:
  explicit GeneralTCPProxy(std::shared_ptr<BaseProxy> base) : base_(std::move(base)) {}
  void Close() override { base_->Close(); }
  void InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m) override {
    base_->InWorkConn(std::move(conn), std::move(m));
  }
  base::Error Run() override { return base_->Run(); }
  void SetInWorkConnCallback(InWorkConnCallback cb) override {
    base_->SetInWorkConnCallback(std::move(cb));
  }

 private:
  std::shared_ptr<BaseProxy> base_;
};

std::shared_ptr<Proxy> NewGeneralTCPProxy(std::shared_ptr<BaseProxy> base,
                                          std::shared_ptr<config::v1::ProxyConfigurer> cfg);

// Resolves "host:port" (an IP literal, or a name through the default resolver) to a TCP address.
base::Result<std::shared_ptr<base::net::TCPAddr>> resolveTCPAddr(std::string_view hostport);

}  // namespace tunnel::client::proxy
