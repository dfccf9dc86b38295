/*
 * Builds the proxy object for a configuration record and carries each of its work connections to a
 * plugin or a local TCP service. NewProxy fills a BaseProxy and hands it to the factory found
 * under the record's runtime type, so factories must be registered first. For a work connection,
 * InWorkConn asks the callback, then HandleTCPWorkConnection resolves the addresses, has
 * wrapWorkConn layer the stream, and passes it to the plugin or joins it with a dialed connection.
 * The plugin and the callback are shared between tasks: both are copied out under mu_ and used
 * after it is released.
 */
#include "tunnel/client/proxy/proxy.h"

#include "tunnel/client/proxy/udp.h"
#include "tunnel/client/proxy/xtcp.h"

#include <map>

#include "base/format.h"
#include "base/net/socket.h"
#include "tunnel/util/io/io.h"
#include "tunnel/util/net/net.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::client::proxy {

namespace {

// Allocated once and never deleted, so the map stays usable even while other static objects are
// being destroyed. Callers hold factoriesMu() while they touch it.
std::map<std::type_index, Factory>& factories() {
  static auto* m = new std::map<std::type_index, Factory>();
  return *m;
}

std::mutex& factoriesMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string hostPort(const std::string& host, int64_t port) {
  return base::net::JoinHostPort(host, std::to_string(port));
}

}  // namespace

void RegisterProxyFactory(std::type_index configType, Factory factory) {
  std::lock_guard lock(factoriesMu());
  // Assignment through operator[] replaces an earlier entry, which lets a test swap a factory out
  // and put it back.
  factories()[configType] = std::move(factory);
}

void RegisterBuiltinProxyFactories() {
  static std::once_flag once;
  // Because the body runs once per process, a later call does not overwrite a factory that was
  // replaced in the meantime.
  std::call_once(once, [] {
    RegisterProxyFactory<config::v1::TCPProxyConfig>(NewGeneralTCPProxy);
    RegisterProxyFactory<config::v1::HTTPProxyConfig>(NewGeneralTCPProxy);
    RegisterProxyFactory<config::v1::HTTPSProxyConfig>(NewGeneralTCPProxy);
    RegisterProxyFactory<config::v1::STCPProxyConfig>(NewGeneralTCPProxy);
    RegisterProxyFactory<config::v1::TCPMuxProxyConfig>(NewGeneralTCPProxy);
    RegisterProxyFactory<config::v1::UDPProxyConfig>(NewUDPProxy);
    RegisterProxyFactory<config::v1::SUDPProxyConfig>(NewSUDPProxy);
    RegisterProxyFactory<config::v1::XTCPProxyConfig>(NewXTCPProxy);
  });
}

std::shared_ptr<Proxy> NewProxy(const base::Context& ctx,
                                std::shared_ptr<config::v1::ProxyConfigurer> cfg,
                                std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg,
                                EncryptionKey encryptionKey,
                                std::shared_ptr<transport::MessageTransporter> msgTransporter,
                                std::shared_ptr<vnet::Controller> vnetController,
                                std::string udpPacketCodec,
                                std::shared_ptr<const policy::UnsafeFeatures> unsafeFeatures,
                                base::Clock& clock) {
  auto base = std::make_shared<BaseProxy>();
  base->cfg = cfg;
  // Points into the record; the cfg reference held beside it keeps the target alive.
  base->baseCfg = &cfg->GetBaseConfig();
  const auto& transport = base->baseCfg->Transport;
  // With a zero limit or another mode the limiter stays null, and wrapWorkConn then adds no
  // limiting layer.
  if (transport.BandwidthLimit.Bytes() > 0 && transport.BandwidthLimitMode == "client") {
    base->limiter = util::limit::NewBandwidthLimiter(transport.BandwidthLimit.Bytes(), clock);
  }
  base->clientCfg = std::move(clientCfg);
  base->encryptionKey = std::move(encryptionKey);
  base->msgTransporter = std::move(msgTransporter);
  base->vnetController = std::move(vnetController);
  base->unsafeFeatures = std::move(unsafeFeatures);
  base->xl = util::xlog::FromContextSafe(ctx);
  base->ctx = ctx;
  base->udpPacketCodec = std::move(udpPacketCodec);
  // Only the address is kept, so the clock must outlive the proxy.
  base->clock = &clock;
  Factory factory;
  {
    std::lock_guard lock(factoriesMu());
    auto& m = factories();
    // typeid on a reference to the polymorphic record gives its dynamic type. The lookup is an
    // exact match: a class derived from a registered record type would not be found.
    const config::v1::ProxyConfigurer& record = *cfg;
    auto it = m.find(std::type_index(typeid(record)));
    if (it == m.end()) return nullptr;
    // The factory is copied so that it runs after the lock is gone; it may then register factories
    // itself, and replacing the map entry cannot destroy it in mid-call.
    factory = it->second;
  }
  return factory(std::move(base), std::move(cfg));
}

std::shared_ptr<Proxy> NewGeneralTCPProxy(std::shared_ptr<BaseProxy> base,
                                          std::shared_ptr<config::v1::ProxyConfigurer>) {
  return std::make_shared<GeneralTCPProxy>(std::move(base));
}

base::Error BaseProxy::Run() {
  const auto& pluginCfg = baseCfg->Plugin;
  if (pluginCfg.Type.empty()) return {};
  if (!pluginCfg.Options) return base::Errorf("plugin [%s] has no options", pluginCfg.Type);
  plugin::client::PluginContext pctx{.Name = baseCfg->Name,
                                     .VnetController = vnetController,
                                     .UnsafeFeatures = unsafeFeatures,
                                     .Clock = clock};
  if (clientCfg && clientCfg->WebServer.Port > 0) {
    pctx.AdminAddr = base::net::JoinHostPort(clientCfg->WebServer.Addr,
                                             std::to_string(clientCfg->WebServer.Port));
  }
  // The new plugin is created before the old one is touched, so a failure here returns with the
  // previous plugin still installed.
  auto p = plugin::client::Create(pluginCfg.Type, pctx, *pluginCfg.Options);
  if (!p) return p.error();
  std::shared_ptr<plugin::client::Plugin> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(proxyPlugin_, *p);
  }
  // A re-registration must not leave the previous plugin's servers running.
  if (old) (void)old->Close();
  return {};
}

void BaseProxy::Close() {
  std::shared_ptr<plugin::client::Plugin> p;
  {
    std::lock_guard lock(mu_);
    p = proxyPlugin_;
  }
  if (p) (void)p->Close();
}

void BaseProxy::SetInWorkConnCallback(InWorkConnCallback cb) {
  std::lock_guard lock(mu_);
  inWorkConnCallback_ = std::move(cb);
}

std::shared_ptr<plugin::client::Plugin> BaseProxy::plugin() {
  std::lock_guard lock(mu_);
  return proxyPlugin_;
}

void BaseProxy::InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m) {
  InWorkConnCallback cb;
  {
    std::lock_guard lock(mu_);
    cb = inWorkConnCallback_;
  }
  // The callback gets a pointer to the local m, valid only during the call. It must run before the
  // moves below, which empty conn and m.
  if (cb && !cb(baseCfg, conn, &m)) return;
  HandleTCPWorkConnection(std::move(conn), std::move(m), encryptionKey);
}

base::Result<BaseProxy::WrappedConn> BaseProxy::wrapWorkConn(
    std::shared_ptr<base::net::Conn> workConn, const EncryptionKey& encKey) {
  std::shared_ptr<base::net::Conn> rwc = workConn;
  // Layers are added from the wire inward, so written data is compressed, then encrypted, then
  // limited. The limiter therefore counts the bytes that really travel, and compression sees
  // plaintext, which shrinks far better than ciphertext.
  if (limiter) rwc = util::limit::WrapConn(rwc, limiter);
  if (baseCfg->Transport.UseEncryption) {
    base::ByteSpan key = encKey ? encKey->span() : base::ByteSpan();
    auto enc = util::io::WithEncryption(rwc, key);
    if (!enc) {
      (void)workConn->Close();
      return std::unexpected(base::Errorf("create encryption stream error: %w", enc.error()));
    }
    rwc = *enc;
  }
  WrappedConn out{rwc, nullptr};
  if (baseCfg->Transport.UseCompression) {
    auto c = util::io::WithCompressionFromPool(rwc);
    auto release = c.Release;
    // Closing the stream hands its state back, whoever closes it (a plugin may keep the stream
    // after Handle returns).
    out.Conn = util::net::WrapCloseNotifyConn(c.Conn, [release](const base::Error&) { release(); });
    // Callers that close Conn and then call Release reach the same function twice, so it has to
    // tolerate repeated calls.
    out.Release = release;
  }
  return out;
}

base::Result<std::shared_ptr<base::net::TCPAddr>> resolveTCPAddr(std::string_view hostport) {
  auto hp = base::net::SplitHostPort(hostport);
  if (!hp) return std::unexpected(hp.error());
  auto port = base::net::ParsePort("tcp", hp->second);
  if (!port) return std::unexpected(port.error());
  base::net::IP ip;
  if (hp->first.empty()) {
    ip = base::net::IP::IPv4Unspecified();
  } else if (auto lit = base::net::ParseIP(hp->first)) {
    ip = *lit;
  } else {
    auto ips = base::net::DefaultResolver().LookupIP(base::Background(), "ip", hp->first);
    if (!ips) return std::unexpected(ips.error());
    if (ips->empty()) return std::unexpected(base::Errorf("lookup %s: no such host", hp->first));
    ip = ips->front();
    for (const auto& candidate : *ips) {
      if (candidate.Is4()) {
        ip = candidate;
        break;
      }
    }
  }
  return std::make_shared<base::net::TCPAddr>(base::net::AddrPort(ip, *port));
}

void BaseProxy::HandleTCPWorkConnection(std::shared_ptr<base::net::Conn> workConn,
                                        msg::StartWorkConn m, const EncryptionKey& encKey) {
  const auto& transport = baseCfg->Transport;
  xl->Tracef("handle tcp work connection, useEncryption: %t, useCompression: %t",
             transport.UseEncryption, transport.UseCompression);

  std::shared_ptr<base::net::TCPAddr> srcAddr, dstAddr;
  // Both source fields are needed. Without them srcAddr stays null and no PROXY header is built,
  // even when a version is configured.
  if (!m.SrcAddr.empty() && m.SrcPort != 0) {
    if (m.DstAddr.empty()) m.DstAddr = "127.0.0.1";
    std::string src = base::net::JoinHostPort(m.SrcAddr, std::to_string(m.SrcPort));
    auto s = resolveTCPAddr(src);
    if (!s) {
      xl->Warnf("resolve source address [%s] error: %v", src, s.error());
      (void)workConn->Close();
      return;
    }
    std::string dst = base::net::JoinHostPort(m.DstAddr, std::to_string(m.DstPort));
    auto d = resolveTCPAddr(dst);
    if (!d) {
      xl->Warnf("resolve destination address [%s] error: %v", dst, d.error());
      (void)workConn->Close();
      return;
    }
    srcAddr = *s;
    dstAddr = *d;
  }

  auto wrapped = wrapWorkConn(workConn, encKey);
  if (!wrapped) {
    xl->Errorf("wrap work connection: %v", wrapped.error());
    // wrapWorkConn has already closed workConn on failure.
    return;
  }
  // Captures the local wrapped by reference, so it serves only the paths that finish inside this
  // function. The join callback outlives the call and takes its own copy of Release.
  auto release = [&] {
    if (wrapped->Release) wrapped->Release();
  };

  plugin::client::ConnectionInfo info{.Conn = wrapped->Conn, .UnderlyingConn = workConn};
  if (srcAddr) {
    info.SrcAddr = srcAddr;
    info.DstAddr = dstAddr;
    if (!transport.ProxyProtocolVersion.empty()) {
      // Built before the choice between plugin and local service: a plugin receives the header in
      // info, while for a local service it is written below.
      auto header = util::net::BuildProxyProtocolHeader(*srcAddr, *dstAddr,
                                                        transport.ProxyProtocolVersion);
      if (!header) {
        xl->Errorf("write proxy protocol header to local conn error: %v", header.error());
        (void)wrapped->Conn->Close();
        release();
        return;
      }
      info.ProxyProtocolHeader = std::move(*header);
    }
  }

  // Nothing is closed or released on this path. The plugin may keep the stream after Handle
  // returns, and closing it gives the compression state back.
  if (auto p = plugin()) {
    xl->Debugf("handle by plugin: %s", p->Name());
    p->Handle(ctx, info);
    xl->Debugf("handle by plugin finished");
    return;
  }

  base::net::Dialer dialer;
  dialer.Timeout = base::kSecond * 10;
  // The background context means that cancelling the proxy's ctx does not stop this dial; the 10
  // second timeout bounds it.
  auto local = dialer.DialContext(base::Background(), "tcp",
                                  hostPort(baseCfg->LocalIP, baseCfg->LocalPort));
  if (!local) {
    (void)wrapped->Conn->Close();
    xl->Errorf("connect to local service [%s:%d] error: %v", baseCfg->LocalIP, baseCfg->LocalPort,
               local.error());
    release();
    return;
  }
  auto localConn = *local;
  xl->Debugf("join connections, localConn(l[%s] r[%s]) workConn(l[%s] r[%s])",
             localConn->LocalAddr().String(), localConn->RemoteAddr().String(),
             workConn->LocalAddr().String(), workConn->RemoteAddr().String());
  // The header has to be the first bytes the local service reads, so it is written before the join
  // starts copying. It goes straight to localConn, outside the limit, encryption and compression
  // layers.
  if (info.ProxyProtocolHeader) {
    if (auto err = localConn->Write(*info.ProxyProtocolHeader)) {
      (void)wrapped->Conn->Close();
      (void)localConn->Close();
      xl->Errorf("write proxy protocol header to local conn error: %v", err);
      release();
      return;
    }
  }
  // The copy goes on without this task (on the relay pool where both streams allow it).
  util::io::JoinAsync(localConn, wrapped->Conn,
                      [xl = xl, release = wrapped->Release](util::io::JoinResult res) {
                        xl->Debugf("join connections closed");
                        if (!res.Errors.empty()) xl->Tracef("join connections errors: %v", res.Errors);
                        if (release) release();
                      });
}

}  // namespace tunnel::client::proxy
