// A StartWorkConn body from the server as the work-connection road reads it: decoded, its
// addresses resolved (IP literals only: names go to a resolver that knows none), and a PROXY
// header of both versions built from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/net/socket.h"
#include "tunnel/client/proxy/proxy.h"
#include "tunnel/msg/messages.h"
#include "tunnel/util/net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool offline = [] {
    base::net::SetDefaultResolver(std::make_shared<base::net::StaticResolver>());
    return true;
  }();
  (void)offline;
  tunnel::msg::Message m(std::in_place_type<tunnel::msg::StartWorkConn>);
  if (tunnel::msg::DecodeBody(std::string_view(reinterpret_cast<const char*>(data), size), m)) {
    return 0;
  }
  auto& start = std::get<tunnel::msg::StartWorkConn>(m);
  if (start.SrcAddr.empty() || start.SrcPort == 0) return 0;
  if (start.DstAddr.empty()) start.DstAddr = "127.0.0.1";
  auto src = tunnel::client::proxy::resolveTCPAddr(
      base::net::JoinHostPort(start.SrcAddr, std::to_string(start.SrcPort)));
  auto dst = tunnel::client::proxy::resolveTCPAddr(
      base::net::JoinHostPort(start.DstAddr, std::to_string(start.DstPort)));
  if (!src || !dst) return 0;
  if ((*src)->AddrPort().Port() != start.SrcPort) std::abort();
  for (const char* version : {"v1", "v2"}) {
    auto header = tunnel::util::net::BuildProxyProtocolHeader(**src, **dst, version);
    if (header && header->empty()) std::abort();
  }
  return 0;
}
