// Feeds arbitrary bytes to the attestation token's claim reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/agentstate/cloud_kms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)connector::agentstate::parseGCPConfidentialSpaceClaims(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
