// XTCP proxies: each work connection carries one visitor's session ID; the proxy punches a UDP
// hole towards that visitor and serves every stream the visitor opens over the hole (KCP with
// the multiplexer, or QUIC) as a work connection of a TCP proxy.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/net/addr.h"
#include "base/net/socket.h"
#include "tunnel/client/proxy/proxy.h"

namespace tunnel::client::proxy {

class XTCPProxy : public Proxy {
 public:
  XTCPProxy(std::shared_ptr<BaseProxy> base, std::shared_ptr<config::v1::XTCPProxyConfig> cfg);
  // Ends the running attempts and peer sessions and waits for them (an attempt still finding
  // its public address ends after that, within the STUN exchange's bound).
  void Close() override;
  // One hole-punching attempt and then the peer session; returns when the session ends or the
  // proxy closes.
  void InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m) override;
  base::Error Run() override { return base_->Run(); }
  void SetInWorkConnCallback(InWorkConnCallback cb) override {
    base_->SetInWorkConnCallback(std::move(cb));
  }

 private:
  void listenByKCP(std::shared_ptr<base::net::UDPConn> conn, const base::net::AddrPort& peer,
                   const msg::StartWorkConn& m);
  void listenByQUIC(std::shared_ptr<base::net::UDPConn> conn, const base::net::AddrPort& peer,
                    const msg::StartWorkConn& m);

  std::shared_ptr<BaseProxy> base_;
  std::shared_ptr<config::v1::XTCPProxyConfig> cfg_;
  EncryptionKey secretKey_;
  // The proxy's context, ended by Close as well.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // InWorkConn calls running
};

// How long the server has to send the session ID on an XTCP work connection.
inline constexpr base::Duration kNatHoleSidTimeout = base::kSecond * 10;

// Reads the session ID the server sends on an XTCP work connection, in the session's wire
// protocol ("v2" frames, version 1 otherwise), until ctx ends (then its error).
base::Result<msg::NatHoleSid> readNatHoleSid(const base::Context& ctx, base::net::Conn& conn,
                                             std::string_view wire_protocol);

std::shared_ptr<Proxy> NewXTCPProxy(std::shared_ptr<BaseProxy> base,
                                    std::shared_ptr<config::v1::ProxyConfigurer> cfg);

}  // namespace tunnel::client::proxy
