// KCP over a UDP socket that already exists, such as the socket of a punched hole.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/socket.h"

namespace tunnel::util::net {

// A connected UDP socket usable where packets are written to an address: WriteTo is a plain
// write to the one peer, whatever address it is given.
class ConnectedUDPConn : public base::net::PacketConn {
 public:
  explicit ConnectedUDPConn(std::shared_ptr<base::net::UDPConn> conn) : conn_(std::move(conn)) {}
  base::Result<std::pair<size_t, base::net::AddrPort>> ReadFrom(std::span<uint8_t> buf) override {
    return conn_->ReadFrom(buf);
  }
  base::Error WriteTo(std::span<const uint8_t> data, const base::net::AddrPort&) override {
    return conn_->Write(data);
  }
  base::Error Close() override { return conn_->Close(); }
  const base::net::Addr& LocalAddr() const override { return conn_->LocalAddr(); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<base::net::UDPConn> conn_;
};

// A KCP session (conversation 1, FEC 10 + 3, windows 1024) over conn towards remote
// ("host:port"). The session does not own the socket: closing it leaves conn open.
base::Result<std::shared_ptr<base::net::Conn>> NewKCPConnFromUDP(std::shared_ptr<base::net::UDPConn> conn,
                                                                 bool connected, std::string_view remote);

}  // namespace tunnel::util::net
