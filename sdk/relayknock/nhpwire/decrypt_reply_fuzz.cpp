// Feeds arbitrary bytes to the reply reader, both as they come and with a valid header digest
// so that the opening steps behind it are reached.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace nw = sdk::relayknock::nhpwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> device(32, 0x11);
  static const std::vector<uint8_t> server(32, 0x22);
  static const auto devicePub = nw::X25519Public(device).value();
  static const auto serverPub = nw::X25519Public(server).value();

  std::vector<uint8_t> packet(data, data + size);
  (void)nw::DecryptReplyMessage(device, serverPub, packet);
  (void)nw::PacketType(packet);
  if (packet.size() >= nw::HeaderSize) {
    packet[8] = 1;
    packet[9] = 1;
    const auto d = nw::headerDigest(devicePub, packet, {});
    std::copy(d.begin(), d.end(), packet.begin() + 208);
    (void)nw::DecryptReplyMessage(device, serverPub, packet);
  }
  (void)nw::inflateBody(std::vector<uint8_t>(data, data + size), nw::MaxInflatedReplyBody);
  return 0;
}
