// What both ends of a punched hole agree on for the tunnel over it: the multiplexer settings
// over KCP, the QUIC settings, and the KCP socket that replaces the punched one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "tunnel/msg/messages.h"
#include "tunnel/transport/quic/quic.h"
#include "tunnel/transport/yamux/yamux.h"

namespace tunnel::nathole {

// Backlog 256, keep-alive every 10 s, write timeout 10 s, 6 MiB stream windows, stream open and
// close timeouts 75 s and 300 s, diagnostics discarded.
transport::yamux::Config HoleMuxConfig();
// ALPN "kiv" with the common configuration's QUIC options (seconds, seconds, streams).
transport::quic::Config HoleQUICConfig(int64_t keepalive_period, int64_t max_idle_timeout,
                                       int64_t max_incoming_streams);
// Closes the punched socket and opens a new one on its local address, connected to peer:
// "dial udp error: %v".
base::Result<std::shared_ptr<base::net::UDPConn>> RedialConnected(const std::shared_ptr<base::net::UDPConn>& punched,
                                                                  const base::net::AddrPort& peer);
// The detect behaviour with each field's name before its value, as the exchange logs it.
std::string FormatDetectBehavior(const msg::NatHoleDetectBehavior& b);

}  // namespace tunnel::nathole
