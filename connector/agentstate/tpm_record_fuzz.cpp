// Feeds arbitrary bytes to the TPM record parser: a record it accepts marshals back to exactly
// the same bytes, and its fields stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "connector/agentstate/tpm_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace connector::agentstate;
  const base::ByteSpan blob(data, size);
  auto record = parseTPMRecord(blob);
  if (!record) {
    if (record.error().Message() != "TPM record is malformed") std::abort();
    return 0;
  }
  for (base::ByteSpan field : {record->parentName, record->publicPart, record->privatePart}) {
    if (field.empty() || field.size() > kTPMRecordFieldMax) std::abort();
  }
  if (record->sealed.size() < kTPMSealedMin) std::abort();
  auto again = marshal(*record);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) {
    std::abort();
  }
  return 0;
}
