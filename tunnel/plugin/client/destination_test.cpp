/*
 * Checks the guard from both sides: a table of admin addresses and destinations run through
 * IsAdmin, and one refusal through Dial, whose error kinds and text are compared. No admin
 * listener has to be running for either test.
 */
#include "tunnel/plugin/client/destination.h"

#include <gtest/gtest.h>

#include "tunnel/util/socks5/socks5.h"

namespace tunnel::plugin::client {
namespace {

TEST(DestinationGuardTest, WhatCountsAsTheAdminListener) {
  struct Case {
    std::string admin, ip;
    uint16_t port;
    bool isAdmin;
  } cases[] = {
      {"127.0.0.1:8000", "127.0.0.1", 8000, true},
      {"127.0.0.1:8000", "::ffff:127.0.0.1", 8000, true},
      {"127.0.0.1:8000", "0.0.0.0", 8000, true},
      {"127.0.0.1:8000", "127.0.0.1", 8001, false},
      {"127.0.0.1:8000", "127.0.0.2", 8000, false},
      {"127.0.0.1:8000", "192.0.2.1", 8000, false},
      {"[::1]:8000", "::1", 8000, true},
      {"localhost:8000", "127.0.0.1", 8000, true},
      // Every address of the machine.
      {"0.0.0.0:8000", "127.0.0.9", 8000, true},
      {"0.0.0.0:8000", "::1", 8000, true},
      {"0.0.0.0:8000", "::", 8000, true},
      {"[::]:8000", "127.0.0.1", 8000, true},
      {"0.0.0.0:8000", "192.0.2.1", 8000, false},
      {"0.0.0.0:8000", "127.0.0.1", 80, false},
      // No admin listener.
      {"", "127.0.0.1", 8000, false},
  };
  for (const Case& c : cases) {
    DestinationGuard g(c.admin);
    auto ip = base::net::ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(g.IsAdmin(*ip, c.port), c.isAdmin) << c.admin << " " << c.ip << " " << c.port;
  }
}

TEST(DestinationGuardTest, RefusalReadsAsAnUnreachableHost) {
  // The refusal comes before any connection attempt, so the result does not depend on port 8000
  // being open.
  DestinationGuard g("127.0.0.1:8000");
  auto c = g.Dial(base::Background(), "127.0.0.1:8000");
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrAdminDestination));
  EXPECT_TRUE(base::Is(c.error(), util::socks5::ErrHostUnreachable));
  EXPECT_EQ(c.error().Message(),
            "dial tcp 127.0.0.1:8000: host unreachable: destination is the client's admin listener");
}

}  // namespace
}  // namespace tunnel::plugin::client
