// Two connected loopback TCP sockets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/net/socket.h"

namespace testsupport {

inline std::pair<std::shared_ptr<base::net::Conn>, std::shared_ptr<base::net::Conn>> TCPPair() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  auto dialed = base::net::Dial("tcp", (*l)->Addr().String());
  EXPECT_TRUE(dialed.has_value());
  // Accept can follow Dial on the same thread: the kernel completes the handshake from the listen
  // backlog, so Dial does not wait for Accept to be called.
  auto accepted = (*l)->Accept();
  EXPECT_TRUE(accepted.has_value());
  (void)(*l)->Close();
  return {*dialed, *accepted};
}

}  // namespace testsupport
