// Feeds arbitrary bytes, in pieces of arbitrary sizes, to the server's negotiation, with and
// without required credentials.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/script_conn.h"
#include "tunnel/util/socks5/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::vector<size_t> pieces = {data[0] % 8u + 1, data[1] % 8u + 1, data[2] % 64u + 1};
  tunnel::util::socks5::ServerOptions opts;
  if ((data[3] & 1) != 0) opts.Auth = tunnel::util::socks5::Credentials{"user", "secret"};
  tunnel::util::socks5::Server server(opts);
  testsupport::ScriptConn conn(std::string(reinterpret_cast<const char*>(data) + 4, size - 4), pieces);
  auto req = server.Negotiate(conn);
  if (req) (void)req->Address();
  return 0;
}
