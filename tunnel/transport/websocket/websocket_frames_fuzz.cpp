// Feeds arbitrary bytes to a client stream as the frames of a server, in pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "testsupport/script_conn.h"
#include "tunnel/transport/websocket/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] % 16 + 1;
  const bool client = (data[1] & 1) != 0;
  auto conn = std::make_shared<testsupport::ScriptConn>(std::string(reinterpret_cast<const char*>(data) + 2, size - 2),
                                                         std::vector<size_t>{piece});
  auto ws = tunnel::transport::websocket::NewConn(conn, client);
  uint8_t buf[7];
  for (int i = 0; i < 100000; ++i) {
    if (!ws->Read(buf)) break;
  }
  return 0;
}
