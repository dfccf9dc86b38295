// Reads version-2 frames with message decoding from arbitrary bytes until the first error. Each
// decoded message is framed again, and that frame must decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/net/io.h"
#include "tunnel/msg/v2_read_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel::msg;
  base::net::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  base::net::StringWriter out;
  auto rw = NewV2ReadWriter(in, out);
  for (;;) {
    auto m = rw->ReadMsg();
    if (!m) return 0;
    auto frame = EncodeV2MessageFrame(*m);
    if (!frame) std::abort();
    auto back = DecodeV2MessageFrame(*frame);
    if (!back || *back != *m) std::abort();
    Message other = LoginResp{};
    const bool same = other.index() == m->index();
    if (DecodeV2MessageFrameInto(*frame, other).operator bool() == same) std::abort();
  }
}
