// A TCP server that writes back whatever each connection sends, until the listener closes.
//
//   auto echo = testsupport::StartTCPEcho();           // 127.0.0.1, a free port
//   dial(echo->Addr().String()); ...; (void)echo->Close();
#pragma once

#include <memory>
#include <string_view>

#include "base/net/conn.h"

namespace testsupport {

// Null when address cannot be listened on.
std::shared_ptr<base::net::Listener> StartTCPEcho(std::string_view address = "127.0.0.1:0");

}  // namespace testsupport
