// The reading of a proxy's reply to CONNECT, on its own for tests and fuzzing.
#pragma once

#include <string>

#include "base/error.h"
#include "base/net/conn.h"

namespace tunnel::util::dial {

struct ConnectReply {
  int StatusCode = 0;
  std::string ProxyAuthenticate;  // the first Proxy-Authenticate value
  // Bytes read past the reply: the tunnel's first bytes after a 200.
  std::string Rest;
};

// Reads a reply through a buffer of kProxyReplyBufferSize bytes, its head bounded by
// kMaxProxyReplyHead. With drain_failure_body, the body of a reply other than 200 is read too
// (bounded), so that the connection can carry a second request.
base::Result<ConnectReply> ReadConnectReply(base::net::Conn& conn, bool drain_failure_body);

}  // namespace tunnel::util::dial
