// Reads arbitrary bytes, in pieces, as a proxy's reply to CONNECT.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/script_conn.h"
#include "tunnel/util/dial/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  testsupport::ScriptConn conn(std::string(reinterpret_cast<const char*>(data) + 2, size - 2),
                               {size_t{data[0]} * 17 + 1});
  (void)tunnel::util::dial::ReadConnectReply(conn, (data[1] & 1) != 0);
  return 0;
}
