/*
 * Checks which address, port and prefix texts are accepted, how they print back, and the exact
 * wording of some errors. In the address tables a null expected text means the input must be
 * rejected, while in the host and port table a null error means it must succeed. Accepted rows go
 * through the parser and then back to text, so a change on either side shows up here. The
 * classification and prefix tests build their addresses with ParseIP, so they depend on it
 * working.
 */
#include "base/net/addr.h"

#include <gtest/gtest.h>

namespace base::net {
namespace {

TEST(ParseIP, Table) {
  struct Case {
    const char* in;
    const char* want;  // String() of the result, or nullptr when it must fail
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first longest run of zeros
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"01.2.3.4", nullptr},      // leading zero
      {"1.2.3", nullptr},         // too short
      {"1.2.3.4.5", nullptr},     // too long
      {"1.2.3.256", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.4%eth0", nullptr},  // IPv4 has no zone
      {"fe80::1%", nullptr},      // empty zone
      {"%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},  // :: must stand for at least one group
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const Case& c : cases) {
    Result<IP> ip = ParseIP(c.in);
    if (c.want == nullptr) {
      // The streamed operands are evaluated only when the check fails, so ip-> is not touched when
      // parsing was refused as expected.
      EXPECT_FALSE(ip.has_value()) << c.in << " parsed as " << ip->String();
    } else {
      ASSERT_TRUE(ip.has_value()) << c.in << ": " << ip.error().Message();
      EXPECT_EQ(ip->String(), c.want) << c.in;
    }
  }
  EXPECT_EQ(ParseIP("1.2.3").error().Message(), R"(ParseAddr("1.2.3"): IPv4 address too short)");
  EXPECT_EQ(ParseIP("01.2.3.4").error().Message(),
            R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)");
  EXPECT_EQ(ParseIP("1.2.3.4%x").error().Message(), R"(ParseAddr("1.2.3.4%x"): unexpected character (at "%x"))");
}

TEST(IP, Classification) {
  // Dereferences without a check, so the literals passed in must be valid addresses.
  auto ip = [](const char* s) { return *ParseIP(s); };
  EXPECT_TRUE(ip("127.0.0.2").IsLoopback());
  EXPECT_TRUE(ip("::1").IsLoopback());
  EXPECT_TRUE(ip("::ffff:127.0.0.1").IsLoopback());
  EXPECT_FALSE(ip("128.0.0.1").IsLoopback());
  for (const char* p : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "fd00::1"}) {
    EXPECT_TRUE(ip(p).IsPrivate()) << p;
  }
  for (const char* p : {"172.32.0.1", "11.0.0.1", "fe80::1", "8.8.8.8"}) EXPECT_FALSE(ip(p).IsPrivate()) << p;
  EXPECT_TRUE(ip("::ffff:1.2.3.4").Is4In6());
  EXPECT_TRUE(ip("::ffff:1.2.3.4").Unmap().Is4());
  // Both hold the same 16 bytes, since IPv4 is kept in its mapped form; the bit length, 128
  // against 32, makes them unequal.
  EXPECT_NE(ip("::ffff:1.2.3.4"), ip("1.2.3.4"));
  EXPECT_TRUE(ip("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(ip("169.254.1.1").IsLinkLocalUnicast());
  EXPECT_TRUE(ip("8.8.8.8").IsGlobalUnicast());
  EXPECT_EQ(IP().String(), "invalid IP");
}

TEST(ParseAddrPort, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Port 0 is accepted and 65536 is one past the largest 16-bit value. An empty port and a signed
  // one are refused.
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:443", "[::1]:443"},
      {"[fe80::1%eth0]:0", "[fe80::1%eth0]:0"},
      {"::1:80", nullptr},        // IPv6 needs brackets
      {"[1.2.3.4]:80", nullptr},  // IPv4 must not have them
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:+1", nullptr},
  };
  for (const Case& c : cases) {
    Result<AddrPort> ap = ParseAddrPort(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ap.has_value()) << c.in;
    } else {
      ASSERT_TRUE(ap.has_value()) << c.in << ": " << ap.error().Message();
      EXPECT_EQ(ap->String(), c.want);
    }
  }
  // Without brackets the text is ambiguous, because ::1:80 is itself a valid IPv6 address.
  EXPECT_EQ(ParseAddrPort("::1:80").error().Message(),
            R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)");
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  // The port is split off but not interpreted, so "http" and an empty port both succeed.
  const Case cases[] = {
      {"localhost:80", "localhost", "80", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%eth0]:http", "fe80::1%eth0", "http", nullptr},
      {":0", "", "0", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]80", nullptr, nullptr, "address [::1]80: missing port in address"},
      {"[::1]:80:", nullptr, nullptr, "address [::1]:80:: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b]:80", nullptr, nullptr, "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", nullptr, nullptr, "address ab]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err != nullptr) {
      // Must stop the test here, as the next line reads an error that exists only on failure.
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      // Joining must restore the input exactly, so a successful row has to use brackets just where
      // the host contains a colon.
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

TEST(Prefix, ParseAndContains) {
  Result<Prefix> p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->String(), "10.1.2.3/8");
  // Parsing keeps the host bits; Masked clears them, and with /8 only the leading 10 survives.
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(*ParseIP("10.200.0.1")));
  EXPECT_FALSE(p->Contains(*ParseIP("11.0.0.1")));
  EXPECT_FALSE(p->Contains(*ParseIP("::ffff:10.0.0.1")));  // other family
  Result<Prefix> v6 = ParsePrefix("fd00::/8");
  ASSERT_TRUE(v6.has_value());
  // Only the first 8 bits count, and fdab starts with the byte 0xfd.
  EXPECT_TRUE(v6->Contains(*ParseIP("fdab::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("fdab::1%eth0")));
  EXPECT_FALSE(ParsePrefix("fe80::1%eth0/64").has_value());  // zones are refused
  EXPECT_FALSE(ParsePrefix("10.0.0.0/33").has_value());
  EXPECT_FALSE(ParsePrefix("10.0.0.0/08").has_value());
  EXPECT_FALSE(ParsePrefix("10.0.0.0").has_value());
}

}  // namespace
}  // namespace base::net
