// What a native session admission leaves behind: the receipt a success acknowledgement gives,
// and the record of its retirement.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/relayknock/nativeudp/nativeudp.h"

namespace sdk::zarn {

struct NativeSessionReceipt {
  std::string CellID;
  uint64_t SessionID = 0;
  int64_t SessionIssuedAtMillis = 0;  // milliseconds since the Unix epoch
  std::string RunID;
  uint64_t RunAttempt = 0;
  // The agent the session was admitted for and the cell endpoint the knock went to; empty for a
  // link's cleanup receipt.
  std::string agentID;
  relayknock::nativeudp::Endpoint endpoint;
};

struct NativeSessionRetirement {
  NativeSessionReceipt SessionReceipt;
  std::string CloseEventID;
  std::string State;
};

}  // namespace sdk::zarn
