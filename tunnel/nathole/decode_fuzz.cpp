// Untrusted input of NAT traversal: session-ID datagrams under an arbitrary key, and the
// public address texts a STUN server reports, split on newlines, through classification.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tunnel/nathole/nathole.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel;
  if (size == 0) return 0;
  // The first byte picks the key length.
  const size_t key_len = std::min<size_t>(data[0] % 17, size - 1);
  base::ByteSpan key(data + 1, key_len);
  base::ByteSpan datagram(data + 1 + key_len, size - 1 - key_len);
  msg::NatHoleSid sid;
  if (!nathole::DecodeMessageInto(datagram, key, sid)) {
    // What decodes encodes again and decodes to the same record.
    auto again = nathole::EncodeMessage(sid, key);
    if (!again) std::abort();
    msg::NatHoleSid back;
    if (nathole::DecodeMessageInto(*again, key, back) || back != sid) std::abort();
  }
  std::vector<std::string> addrs;
  std::string cur;
  for (uint8_t c : datagram) {
    if (c == '\n') {
      addrs.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  addrs.push_back(cur);
  auto f = nathole::ClassifyNATFeature(addrs, {cur});
  if (f && f->NatType != nathole::kEasyNAT && f->NatType != nathole::kHardNAT) std::abort();
  return 0;
}
