// Arbitrary bytes on a virtual-network link: messages are read until the stream fails, every
// packet that reads is written back identically, and its IPv4 or IPv6 header is checked the way
// packets from the device and from links are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/net/io.h"
#include "tunnel/vnet/controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::net::StringReader r(std::string(reinterpret_cast<const char*>(data), size));
  for (;;) {
    auto m = tunnel::vnet::ReadMessage(r);
    if (!m) break;
    (void)tunnel::vnet::ParsePacket(*m, true);
    base::net::StringWriter w;
    if (tunnel::vnet::WriteMessage(w, *m) || w.text.size() != m->size() + 4 ||
        w.text.compare(4, std::string::npos, reinterpret_cast<const char*>(m->data()), m->size()) != 0)
      std::abort();
  }
  return 0;
}
