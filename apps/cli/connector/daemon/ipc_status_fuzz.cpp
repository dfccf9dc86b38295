// libFuzzer target: a status document from whatever listens on the control socket never crashes
// the reader, and what it accepts encodes to a document that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/connector/daemon/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cli::local::daemon;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  base::Result<IPCStatus> status = decodeIPCStatus(body);
  if (!status) return 0;
  std::string encoded = encodeIPCStatus(*status);
  base::Result<IPCStatus> again = decodeIPCStatus(encoded);
  if (!again || *again != *status || encodeIPCStatus(*again) != encoded) std::abort();
  return 0;
}
