// Untrusted yamux frames: arbitrary bytes as the remote side of a server session that has
// accepted a stream and is reading it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/net/conn.h"
#include "base/sync.h"
#include "tunnel/transport/yamux/frame.h"
#include "tunnel/transport/yamux/yamux.h"

using namespace tunnel::transport::yamux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [ours, theirs] = base::net::Pipe();
  Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.AcceptBacklog = 4;
  auto session = Server(ours, cfg);
  if (!session) return 0;
  // The peer opens stream 1 first; our side accepts it and reads whatever arrives.
  std::vector<uint8_t> in(kHeaderSize);
  EncodeHeader(Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, 1, 0}, in.data());
  in.insert(in.end(), data, data + size);
  base::WaitGroup wg;
  wg.Go("drain", [theirs = theirs] {
    std::vector<uint8_t> buf(64 * 1024);
    while (theirs->Read(buf)) {
    }
  });
  wg.Go("accept", [s = *session] {
    auto st = s->AcceptStream();
    if (!st) return;
    std::vector<uint8_t> buf(4096);
    while ((*st)->Read(buf)) {
    }
  });
  (void)theirs->Write(in);
  (void)(*session)->Close();
  (void)theirs->Close();
  wg.Wait();
  return 0;
}
