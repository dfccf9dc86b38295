// The snappy framing reader over untrusted bytes, until the first error, which must be final.
// Whatever it accepts is compressed again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/net/io.h"
#include "tunnel/util/io/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel::util::io;
  base::net::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  SnappyReader r;
  r.Reset(&in);
  std::vector<uint8_t> buf(70000);
  std::string got;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (r.Read(buf).has_value()) std::abort();
      break;
    }
    got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  base::net::StringWriter out;
  SnappyWriter w;
  w.Reset(&out);
  if (w.Write(got)) std::abort();
  base::net::StringReader again(out.text);
  r.Reset(&again);
  std::string back;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) break;
    back.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  if (back != got) std::abort();
  return 0;
}
