/*
 * Runs ValidateRelayURL over accepted and refused URLs and compares the whole message, then
 * separates an empty allowlist from an absent one.
 */
#include <gtest/gtest.h>

#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link.h"

namespace sdk::zarn {
namespace {

TEST(RelayAllowlistTest, Table) {
  // Entries are trimmed and lower-cased, and blank ones are dropped, so " Relay.Example.NET " is
  // stored as "relay.example.net". An IPv6 entry with a port needs brackets; one without a port is
  // written bare.
  const RelayAllowlist list =
      NewRelayAllowlist({" Relay.Example.NET ", "ported.example:8443", "[::1]:9000", "  ", "", "2001:db8::1"});
  struct Case {
    std::string url, message;  // empty message: accepted
  };
  const std::string p = "zarn: relay_url rejected: ";
  const Case cases[] = {
      {"https://relay.example.net", ""},
      {"https://relay.example.net/relay/abc?x=1#f", ""},
      {"HTTPS://RELAY.example.net:443", ""},  // host without port on any port, scheme in any case
      {"https://relay.example.net:1", ""},
      {"https://ported.example:8443/x", ""},
      {"https://ported.example", p + "host \"ported.example\" is not on the relay allowlist"},
      {"https://ported.example:8444", p + "host \"ported.example:8444\" is not on the relay allowlist"},
      {"https://[::1]:9000", ""},
      {"https://[::1]:9001", p + "host \"[::1]:9001\" is not on the relay allowlist"},
      {"https://[2001:DB8::1]:5", ""},  // bare IPv6 entry matches the host without brackets
      {"http://relay.example.net", p + "scheme must be https, got \"http\""},
      {"Wss://relay.example.net", p + "scheme must be https, got \"Wss\""},
      {"relay.example.net", p + "scheme must be https, got \"\""},
      {"https:relay.example.net", p + "missing host"},
      {"https:///path", p + "missing host"},
      {"https://user@relay.example.net", p + "userinfo not permitted"},
      {"https://@relay.example.net", p + "userinfo not permitted"},
      {"https://u:p@relay.example.net", p + "userinfo not permitted"},
      {"https://evil.example", p + "host \"evil.example\" is not on the relay allowlist"},
      {"https://relay.example.net.evil.example", p + "host \"relay.example.net.evil.example\" is not on the relay allowlist"},
      {"https://relay.example.net:x", p + "unparseable url: parse \"https://relay.example.net:x\": invalid port \":x\" after host"},
      {"https://rel ay.example.net", p + "unparseable url: parse \"https://rel ay.example.net\": invalid character \" \" in host name"},
      {"https://relay.example.net/\n", p + "unparseable url: parse \"https://relay.example.net/\\n\": net/url: invalid control character in URL"},
      {"://relay.example.net", p + "unparseable url: parse \"://relay.example.net\": missing protocol scheme"},
      // The quoted text stops at the fragment; a bad escape in the userinfo fails the parse.
      {"https://rel ay.example.net/#f", p + "unparseable url: parse \"https://rel ay.example.net/\": invalid character \" \" in host name"},
      {"https://%zz@relay.example.net", p + "unparseable url: parse \"https://%zz@relay.example.net\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    // Adds the URL to any failure in this pass, since an accepted row has no message to tell it
    // by.
    SCOPED_TRACE(c.url);
    base::Error err = ValidateRelayURL(c.url, &list);
    // An accepted URL gives an empty error whose message is "", so this one comparison covers both
    // outcomes.
    EXPECT_EQ(err.Message(), c.message);
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrRelayURLRejected));
    }
  }
}

TEST(RelayAllowlistTest, EmptyAndMissingLists) {
  // A list built from no hosts is configured, so the refusal names the host.
  const RelayAllowlist empty = NewRelayAllowlist({});
  EXPECT_EQ(ValidateRelayURL("https://relay.example.net", &empty).Message(),
            "zarn: relay_url rejected: host \"relay.example.net\" is not on the relay allowlist");
  EXPECT_EQ(ValidateRelayURL("https://relay.example.net", nullptr).Message(),
            "zarn: relay_url rejected: no allowlist configured");
  // A default-constructed list has no set at all and must be refused just like a null pointer.
  const RelayAllowlist unset;
  EXPECT_EQ(ValidateRelayURL("https://relay.example.net", &unset).Message(),
            "zarn: relay_url rejected: no allowlist configured");
}

}  // namespace
}  // namespace sdk::zarn
