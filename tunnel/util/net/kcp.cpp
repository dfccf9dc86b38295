/*
 * Resolves the remote name and starts a KCP session to it on a UDP socket the caller already
 * holds. A connected socket is first wrapped so that packets go out by plain writes, and its own
 * peer address then replaces the resolved one.
 */
#include "tunnel/util/net/kcp.h"

#include "base/context.h"
#include "base/strings.h"
#include "tunnel/transport/kcp/kcp.h"

namespace tunnel::util::net {
namespace {

base::Result<base::net::AddrPort> resolveUDPAddr(std::string_view address) {
  auto hp = base::net::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto port = base::ParseInt(hp->second);
  if (!port || *port < 0 || *port > 65535) return std::unexpected(base::Errorf("address %s: invalid port", address));
  auto ips = base::net::DefaultResolver().LookupIP(base::Background(), "ip", hp->first);
  if (!ips) return std::unexpected(ips.error());
  if (ips->empty()) return std::unexpected(base::Errorf("lookup %s: no such host", hp->first));
  return base::net::AddrPort((*ips)[0], static_cast<uint16_t>(*port));
}

}  // namespace

base::Result<std::shared_ptr<base::net::Conn>> NewKCPConnFromUDP(std::shared_ptr<base::net::UDPConn> conn,
                                                                 bool connected, std::string_view remote) {
  // The name must resolve even for a connected socket, though the result may be replaced below.
  auto raddr = resolveUDPAddr(remote);
  if (!raddr) return std::unexpected(raddr.error());
  std::shared_ptr<base::net::PacketConn> pconn = conn;
  base::net::AddrPort peer = *raddr;
  if (connected) {
    pconn = std::make_shared<ConnectedUDPConn>(conn);
    // Datagrams come from the socket's one peer, whatever name the caller gave it.
    if (const auto* u = dynamic_cast<const base::net::UDPAddr*>(&conn->RemoteAddr())) peer = u->AddrPort();
  }
  transport::kcp::Options o;
  o.send_window = 1024;
  o.receive_window = 1024;
  // KCP has no handshake to agree on a conversation number, so both ends use the fixed 1.
  auto s = transport::kcp::NewConn(std::move(pconn), 1, peer, false, o);
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<base::net::Conn>(*s);
}

}  // namespace tunnel::util::net
