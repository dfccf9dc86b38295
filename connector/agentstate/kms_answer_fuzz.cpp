// Feeds arbitrary bytes to the readers of both key services' answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/agentstate/kms_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace connector::agentstate;
  (void)readAWSKMSEncryptAnswer(body);
  (void)readAWSKMSDecryptAnswer(body);
  (void)readGCPKMSEncryptAnswer(body);
  (void)readGCPKMSDecryptAnswer(body);
  return 0;
}
