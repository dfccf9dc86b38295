// STUN answers from the network, parsed for a fixed transaction ID; the fuzzer also gets the
// ID's bytes right by copying them from the corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tunnel/nathole/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel::nathole::stun;
  TransactionID id{};
  if (size >= kHeaderSize) std::copy(data + 8, data + 20, id.begin());
  auto r = ParseBindingAnswer(std::span(data, size), id);
  if (r && *r && (*r)->Mapped && !(*r)->Mapped->IsValid()) std::abort();
  return 0;
}
