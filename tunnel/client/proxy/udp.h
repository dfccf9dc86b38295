// UDP and SUDP proxies: datagrams travel between the server and the local UDP service as
// UDPPacket messages on a work connection; the per-user sockets are the forwarder's
// (tunnel/proto/udp).
//
// A UDP proxy serves one work connection at a time, a newer one replacing the older; an SUDP
// proxy serves one work connection per visitor connection, all at once, until it closes.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "tunnel/client/proxy/proxy.h"

namespace tunnel::client::proxy {

// How often an idle UDP stream sends an empty Ping to the server.
inline constexpr base::Duration kUDPHeartbeatInterval = base::kSecond * 30;
// Room in each direction's queue of one UDP stream.
inline constexpr size_t kUDPQueueSize = 1024;

class UDPProxy : public Proxy {
 public:
  UDPProxy(std::shared_ptr<BaseProxy> base, std::shared_ptr<config::v1::UDPProxyConfig> cfg)
      : base_(std::move(base)), cfg_(std::move(cfg)) {}
  ~UDPProxy() override { Close(); }
  // Tears the current work connection down (its stream, queues and tasks) and returns once its
  // tasks have ended; a work connection that arrives later is closed at once.
  void Close() override;
  void InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m) override;
  // Resolves the local service's address.
  base::Error Run() override;
  void SetInWorkConnCallback(InWorkConnCallback cb) override {
    base_->SetInWorkConnCallback(std::move(cb));
  }

  struct Stream;

 private:
  std::shared_ptr<BaseProxy> base_;
  std::shared_ptr<config::v1::UDPProxyConfig> cfg_;
  std::mutex mu_;
  base::net::AddrPort localAddr_;
  std::shared_ptr<Stream> workConn_;
  bool closed_ = false;
  // Set by Close: the proxy serves no more work connections.
  bool done_ = false;
  // The writer, reader and heartbeat tasks of every work connection, which sleep on the proxy's
  // clock: Close waits for them.
  base::WaitGroup tasks_;

  // Closes the current work connection, if any.
  void closeWorkConn();
};

class SUDPProxy : public Proxy {
 public:
  SUDPProxy(std::shared_ptr<BaseProxy> base, std::shared_ptr<config::v1::SUDPProxyConfig> cfg);
  ~SUDPProxy() override { Close(); }
  // Ends every work connection of the proxy and returns once their tasks have ended; a work
  // connection that arrives later is closed at once.
  void Close() override;
  void InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m) override;
  base::Error Run() override;
  void SetInWorkConnCallback(InWorkConnCallback cb) override {
    base_->SetInWorkConnCallback(std::move(cb));
  }

 private:
  std::shared_ptr<BaseProxy> base_;
  std::shared_ptr<config::v1::SUDPProxyConfig> cfg_;
  std::mutex mu_;
  base::net::AddrPort localAddr_;
  // Ends (the proxy's close signal) when Close runs.
  base::Context closeCh_;
  base::CancelFunc close_;
  // The writer, reader and heartbeat tasks of every work connection: Close waits for them.
  base::WaitGroup tasks_;
};

// A UDPProxy for a UDPProxyConfig, otherwise none.
std::shared_ptr<Proxy> NewUDPProxy(std::shared_ptr<BaseProxy> base,
                                   std::shared_ptr<config::v1::ProxyConfigurer> cfg);
// An SUDPProxy for an SUDPProxyConfig, otherwise none.
std::shared_ptr<Proxy> NewSUDPProxy(std::shared_ptr<BaseProxy> base,
                                    std::shared_ptr<config::v1::ProxyConfigurer> cfg);

}  // namespace tunnel::client::proxy
