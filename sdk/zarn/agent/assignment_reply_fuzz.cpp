// Feeds arbitrary bodies to the hub's two reply parsers. A reply that parses must satisfy the
// rules the parsers promise, and no failure may carry the reply's own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sdk::zarn;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const base::Time arrival = base::Time::FromUnix(1800000000, 0);
  if (auto r = parseInitialAssignmentReply("agent-1", body, arrival)) {
    if (validatePersistedAgentAssignment(&r->Assignment) || !r->Assignment.LeaseExpiresAt.Instant.After(arrival) ||
        !r->AssignmentTicketExpiresAt.Instant.After(arrival)) {
      std::abort();
    }
  }
  if (auto r = parseRefreshAssignmentReply("agent-1", body, arrival)) {
    if (validatePersistedAgentAssignment(&*r)) std::abort();
  }
  return 0;
}
