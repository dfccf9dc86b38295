// Untrusted yamux frames: arbitrary bytes, cut anywhere, as the remote side of a server session
// that has accepted a stream and reads it, fed to the protocol core with no threads and no
// connection. The core's time runs through every wake-up it asks for.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/time.h"
#include "tunnel/transport/yamux/frame.h"
#include "tunnel/transport/yamux/session_state.h"

using namespace tunnel::transport::yamux;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads what the accepted stream buffered, as the driver's Read does, and checks the window:
// the peer never has more in flight than the largest window allows.
void Drain(SessionState& core, StreamState& s) {
  size_t sum = 0;
  for (const Frame& c : s.chunks) sum += c.size();
  Check(sum == s.buffered);
  Check(uint64_t{s.recvWindow} + s.buffered <= core.config().MaxStreamWindowSize);
  size_t n = s.buffered;
  s.chunks.clear();
  core.Consumed(s, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config cfg;
  cfg.AcceptBacklog = 4;
  SessionState core(cfg, false);
  core.timeNow = base::kSecond;
  core.Start();
  // The peer opens stream 1 first; our side accepts it and reads whatever arrives.
  uint8_t syn[kHeaderSize];
  EncodeHeader(Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, 1, 0}, syn);
  (void)core.Receive(syn);
  auto stream = core.Accept();
  Check(stream != nullptr);
  // Three cuts, with the time moving to each wake-up the core asks for in between.
  std::span<const uint8_t> in(data, size);
  for (size_t part = 0; part < 3; ++part) {
    size_t from = size * part / 3, to = size * (part + 1) / 3;
    (void)core.Receive(in.subspan(from, to - from));
    Drain(core, *stream);
    if (auto at = core.NextWake()) {
      Check(*at >= core.timeNow);
      core.timeNow = *at;
      core.OnWake(*at);
    }
  }
  bool owesFin = false;
  (void)core.Close(*stream, &owesFin);
  if (owesFin) core.SendFin(*stream);
  while (auto at = core.NextWake()) {
    core.timeNow = *at;
    core.OnWake(*at);
  }
  for (const Header& h : core.sent) Check(h.version == kProtoVersion && h.type <= kTypeGoAway);
  return 0;
}
