// Where the proxy plugins (http_proxy, socks5) may connect for their users: anywhere the client
// reaches except its own admin listener, which answers only the local machine. A name is
// resolved once, every address it gives is checked, and the checked addresses are dialled, so
// a name cannot point elsewhere between the check and the dial.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"

namespace tunnel::plugin::client {

// A destination refused because it is the admin listener; it also Is
// util::socks5::ErrHostUnreachable, so that it is answered as an unreachable host.
inline constexpr base::Kind ErrAdminDestination{"destination is the client's admin listener"};

class DestinationGuard {
 public:
  // adminAddr: the admin listener's "host:port", empty when the client runs none. A host that
  // is a name is resolved now; an unspecified host ("0.0.0.0", "::") stands for every address
  // of the machine.
  explicit DestinationGuard(std::string_view adminAddr);

  // Whether ip:port reaches the admin listener.
  bool IsAdmin(const base::net::IP& ip, uint16_t port) const;
  // The addresses of host (an IP literal is itself), or ErrAdminDestination when any of them
  // is the admin listener at port. The error of a failed lookup is returned as it is.
  base::Result<std::vector<base::net::IP>> Check(const base::Context& ctx, std::string_view host,
                                                 uint16_t port) const;
  // Checks address ("host:port") and opens a TCP connection to the first of its addresses that
  // answers, with no time limit of its own.
  base::Result<std::shared_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                      std::string_view address) const;

 private:
  uint16_t port_ = 0;  // 0: no admin listener
  bool anyAddress_ = false;
  std::vector<base::net::IP> ips_;
};

}  // namespace tunnel::plugin::client
