// Reliable streams over UDP (KCP) with Reed-Solomon forward error correction. A session is a
// base::net::Conn; one task per UDP socket reads and routes its datagrams.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/time.h"

namespace tunnel::transport::kcp {

struct Options {
  // 10 + 3 Reed-Solomon shards; false sends plain KCP datagrams.
  bool fec = true;
  // The whole datagram, FEC header included.
  size_t mtu = 1350;
  uint32_t send_window = 128;
  uint32_t receive_window = 512;
  bool no_delay = true;
  base::Duration interval = base::kMillisecond * 20;
  uint32_t fast_resend = 2;
  bool congestion_control = false;
  bool stream = true;
  // Writes wait for the next flush instead of sending at once.
  bool write_delay = true;
  // Acknowledge on arrival instead of on the next flush.
  bool ack_no_delay = false;
  // Socket buffers of sockets the transport opens; 0 leaves the system's.
  int read_buffer = 0;
  int write_buffer = 0;
  // The clock of the flush timers and deadlines; the real clock when null.
  base::Clock* clock = nullptr;
  // A listener's live sessions from one source address (IP and port), from one source host
  // (an IPv4 address, an IPv6 /64, or a link-local IPv6 address with its zone, whatever its
  // ports) and in all; a first segment past any bound is dropped. A dialer uses one session per
  // socket.
  size_t max_sessions_per_address = 4;
  size_t max_sessions_per_ip = 16;
  size_t max_sessions = 1024;
};

// The statistics of a session.
struct Stats {
  uint64_t retransmits = 0;
  uint64_t fast_resends = 0;
  uint64_t fec_recovered = 0;
  uint64_t dropped = 0;
};

class Session : public base::net::Conn {
 public:
  virtual Stats GetStats() const = 0;
  virtual uint32_t Conv() const = 0;
};

// Dials address ("host:port") over a new UDP socket of its own, with a random conversation.
base::Result<std::shared_ptr<Session>> Dial(const base::Context& ctx, std::string_view address,
                                            const Options& options);
// A session over an existing socket to remote. When owns_socket, closing the session closes it.
base::Result<std::shared_ptr<Session>> NewConn(std::shared_ptr<base::net::PacketConn> conn, uint32_t conv,
                                               const base::net::AddrPort& remote, bool owns_socket,
                                               const Options& options);
// Listens on a UDP address; sessions are keyed by remote address and conversation.
base::Result<std::shared_ptr<base::net::Listener>> Listen(std::string_view address, const Options& options);
// The same over an existing socket, which the listener owns.
std::shared_ptr<base::net::Listener> NewListener(std::shared_ptr<base::net::PacketConn> conn,
                                                 const Options& options);

}  // namespace tunnel::transport::kcp
