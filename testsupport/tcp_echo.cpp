/*
 * Accepts connections on one background task and gives each connection a copying task of its own,
 * so a slow or idle client holds up no other.
 */
#include "testsupport/tcp_echo.h"

#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/sync.h"

namespace testsupport {

std::shared_ptr<base::net::Listener> StartTCPEcho(std::string_view address) {
  auto l = base::net::Listen("tcp", address);
  if (!l) return nullptr;
  base::Go("tcp-echo", [l = *l] {
    while (auto c = l->Accept()) {
      base::Go("tcp-echo-conn", [c = *c] {
        (void)base::net::Copy(*c, *c);
        (void)c->Close();
      });
    }
  });
  return *l;
}

}  // namespace testsupport
