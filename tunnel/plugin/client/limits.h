// The time limits of the built-in plugins, read when a plugin is created. Tests shorten them.
#pragma once

#include "base/time.h"

namespace tunnel::plugin::client {

struct Limits {
  // Reading an http_proxy request head, the SOCKS5 negotiation, and a tls2raw handshake; the
  // limit is lifted before the relay.
  base::Duration Handshake = base::kSecond * 60;
  // The wait before a wrong user name or password is answered.
  base::Duration AuthFailDelay = base::kMillisecond * 200;
};

Limits CurrentLimits();
// For tests: the limits of plugins created from now on.
void SetLimitsForTest(const Limits& limits);

}  // namespace tunnel::plugin::client
