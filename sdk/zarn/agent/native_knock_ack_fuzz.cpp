// Feeds arbitrary ACK bodies to the registered-agent knock's reader, with a plain and a recovery
// expectation. An admission must carry what the reader promises; every failure is a refusal, a
// busy cell or a malformed reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sdk::zarn;
  for (bool recovery : {false, true}) {
    sdk::relayknock::Reply reply;
    reply.Type = sdk::relayknock::nhpwire::TypeAck;
    reply.Body = base::SecretBytes(base::ByteSpan(data, size));
    nativeKnockExpectation expect{"cell-1", "0123456789abcdef", 1, std::string(64, 'a'), std::string(64, 'b'), recovery};
    auto r = consumeNativeAgentKnockReply(&reply, "knk_1", expect);
    if (!reply.Body.empty()) std::abort();
    if (r) {
      if (r->SessionID == 0 || r->OpenTime == 0 || r->ACToken.empty() || r->ResourceHost.empty() ||
          r->SessionReceipt.CellID != "cell-1" || !validNativeAgentACKAddress(r->AgentAddr)) {
        std::abort();
      }
    } else if (!base::Is(r.error(), ErrMalformedPlatformReply) && base::As<ServerDenyError>(r.error()) == nullptr) {
      std::abort();
    }
  }
  return 0;
}
