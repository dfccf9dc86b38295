// Arbitrary bytes on a virtual-network link: messages are read until the stream fails, both one
// at a time and through the buffered reader of the read loops, which must agree packet for packet
// and on the error that ends the stream; every packet that reads is written back identically, and
// its IPv4 or IPv6 header is checked the way packets from the device and from links are.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/net/io.h"
#include "tunnel/vnet/controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  base::net::StringReader r(input), rb(input);
  tunnel::vnet::MessageReader buffered(rb);
  for (;;) {
    auto m = tunnel::vnet::ReadMessage(r);
    auto b = buffered.Next();
    if (m.has_value() != b.has_value()) std::abort();
    if (!m) {
      if (m.error().Message() != b.error().Message()) std::abort();
      break;
    }
    if (b->size() != m->size() || !std::equal(b->begin(), b->end(), m->begin())) std::abort();
    (void)tunnel::vnet::ParsePacket(*m, true);
    base::net::StringWriter w;
    if (tunnel::vnet::WriteMessage(w, *m) || w.text.size() != m->size() + 4 ||
        w.text.compare(4, std::string::npos, reinterpret_cast<const char*>(m->data()), m->size()) != 0)
      std::abort();
  }
  return 0;
}
