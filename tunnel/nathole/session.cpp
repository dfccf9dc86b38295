/*
 * Prepares what a tunnel needs once a UDP hole has been punched: the multiplexer and QUIC
 * settings, and a connected socket in place of the punched one. The two config functions only fill
 * in values, RedialConnected uses up the socket it is given, and FormatDetectBehavior turns a
 * message into one log line. Nothing here keeps state between calls.
 */
#include "tunnel/nathole/session.h"

#include "base/format.h"

namespace tunnel::nathole {

transport::yamux::Config HoleMuxConfig() {
  transport::yamux::Config c;
  c.AcceptBacklog = 256;
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = base::kSecond * 10;
  c.ConnectionWriteTimeout = base::kSecond * 10;
  c.MaxStreamWindowSize = 6 * 1024 * 1024;
  c.StreamOpenTimeout = base::kSecond * 75;
  c.StreamCloseTimeout = base::kSecond * 300;
  c.LogOutput = nullptr;
  return c;
}

transport::quic::Config HoleQUICConfig(int64_t keepalive_period, int64_t max_idle_timeout,
                                       int64_t max_incoming_streams) {
  transport::quic::Config c;
  c.NextProtos = {std::string(transport::quic::kALPN)};
  c.KeepAlivePeriod = base::kSecond * keepalive_period;
  c.MaxIdleTimeout = base::kSecond * max_idle_timeout;
  c.MaxIncomingStreams = max_incoming_streams;
  return c;
}

base::Result<std::shared_ptr<base::net::UDPConn>> RedialConnected(const std::shared_ptr<base::net::UDPConn>& punched,
                                                                  const base::net::AddrPort& peer) {
  base::net::AddrPort local;
  // The address is read while the socket is still open. The close then has to come before the
  // dial, because the new socket binds the same local port.
  if (const auto* u = dynamic_cast<const base::net::UDPAddr*>(&punched->LocalAddr())) local = u->AddrPort();
  (void)punched->Close();
  base::net::Dialer d;
  d.LocalAddr = local;
  auto c = d.Dial("udp4", peer.String());
  // The punched socket is already closed here, so after a failure the caller has neither socket.
  if (!c) return std::unexpected(base::Errorf("dial udp error: %w", c.error()));
  auto udp = std::dynamic_pointer_cast<base::net::UDPConn>(*c);
  if (!udp) return std::unexpected(base::Errorf("dial udp error: not a UDP socket"));
  return udp;
}

std::string FormatDetectBehavior(const msg::NatHoleDetectBehavior& b) {
  std::string ports = "[";
  // Ranges 10-20 and 30-30 give "[{From:10 To:20} {From:30 To:30}]", and no ranges give "[]".
  for (size_t i = 0; i < b.CandidatePorts.size(); ++i)
    ports += base::Sprintf("%s{From:%d To:%d}", i ? " " : "", b.CandidatePorts[i].From, b.CandidatePorts[i].To);
  ports += "]";
  return base::Sprintf(
      "{Role:%s Mode:%d TTL:%d SendDelayMs:%d ReadTimeout:%d CandidatePorts:%s SendRandomPorts:%d "
      "ListenRandomPorts:%d}",
      b.Role, b.Mode, b.TTL, b.SendDelayMs, b.ReadTimeoutMs, ports, b.SendRandomPorts, b.ListenRandomPorts);
}

}  // namespace tunnel::nathole
