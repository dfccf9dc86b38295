// Reads version-1 frames from arbitrary bytes until the first error. Each decoded message is
// framed again, and that frame must decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/net/io.h"
#include "tunnel/msg/read_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel::msg;
  base::net::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  for (;;) {
    auto m = ReadMsg(in);
    if (!m) return 0;
    base::net::StringWriter out;
    if (WriteMsg(out, *m)) std::abort();
    base::net::StringReader again(out.text);
    auto back = ReadMsg(again);
    if (!back || *back != *m || again.Remaining() != 0) std::abort();
    // The same frame read into a record of another type never fails on the type.
    Message other = Ping{};
    base::net::StringReader into(out.text);
    (void)ReadMsgInto(into, other);
  }
}
