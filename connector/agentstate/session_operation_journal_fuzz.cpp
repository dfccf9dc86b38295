// Feeds arbitrary bytes to the journal decoder: whatever it accepts must encode back to exactly
// the input and be a valid journal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connector/agentstate/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto journal = connector::agentstate::decodeSessionOperationJournal(text);
  if (!journal) return 0;
  auto again = connector::agentstate::encodeSessionOperationJournal(*journal);
  if (!again || *again != text || !connector::agentstate::validSessionOperationJournal(*journal)) std::abort();
  return 0;
}
