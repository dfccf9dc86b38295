// Untrusted datagrams into a session: FEC decoding, then KCP segment input. The input is a
// series of datagrams, each behind a one-byte length; the session reads and flushes between.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/transport/kcp/arq.h"
#include "tunnel/transport/kcp/fec.h"

using namespace tunnel::transport::kcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t sent = 0;
  Arq arq(1, [&](std::span<const uint8_t> d) { sent += d.size(); });
  arq.SetMtu(1342);
  arq.SetNoDelay(true, 20, 2, true);
  arq.SetWindows(8, 8);
  arq.SetStream(true);
  FecDecoder dec(1350, [&](std::span<const uint8_t> d) { arq.Input(d); });
  uint32_t now = 0;
  arq.Update(now);
  arq.Send(std::vector<uint8_t>(3000, 1));
  std::vector<uint8_t> buf(4096);
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    size_t n = std::min<size_t>(in[0], in.size() - 1);
    dec.Input(in.subspan(1, n));
    in = in.subspan(1 + n);
    (void)arq.Read(buf);
    now += 10;
    arq.Update(now);
  }
  return 0;
}
