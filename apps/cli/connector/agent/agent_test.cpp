/*
 * Checks the trimming and the refusals of ResourceSDKOrigin with tables of input and expected
 * text, printing the input on failure so that the row can be told.
 */
#include "apps/cli/connector/agent/agent.h"

#include <gtest/gtest.h>

namespace cli::local::agent {
namespace {

// Slashes go before the suffix, so "/v1//" disappears whole, while "/v1/v1" loses one "/v1" and
// "/v10" does not match. The scheme comes back in lower case.
TEST(ResourceSDKOriginTest, Origins) {
  std::pair<std::string_view, std::string_view> cases[] = {
      {"https://api.example.com/v1/", "https://api.example.com"},
      {"https://api.example.com/api/v1", "https://api.example.com/api"},
      {"https://api.example.com/v1/v1", "https://api.example.com/v1"},
      {"HTTP://api.example.com:8443/v1//", "http://api.example.com:8443"},
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/base/", "https://api.example.com/base"},
      {"https://api.example.com/v10", "https://api.example.com/v10"},
  };
  for (const auto& [in, want] : cases) {
    base::Result<std::string> got = ResourceSDKOrigin(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(ResourceSDKOriginTest, Refusals) {
  const std::string shape = "Zarn resource API URL must be an absolute http or https URL with a host";
  const std::string parts = "Zarn resource API URL must not contain userinfo, query, or fragment";
  std::pair<std::string_view, std::string> cases[] = {
      {"ftp://api.example.com/v1", shape},
      {"https:///v1", shape},
      {"https://:443/v1", shape},
      {"/v1", shape},
      {"https:api.example.com", shape},
      {"https://api.example.com/v1?x=1", parts},
      {"https://api.example.com/v1?", parts},
      {"https://api.example.com/v1#", parts},
      {"https://api.example.com/v1#top", parts},
      {"https://user@api.example.com/v1", parts},
  };
  for (const auto& [in, want] : cases) {
    base::Result<std::string> got = ResourceSDKOrigin(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    EXPECT_EQ(got.error().Message(), want) << in;
  }
  // The unclosed bracket fails in the parser itself, so the prefix alone is compared and not the
  // parser's wording.
  base::Result<std::string> bad = ResourceSDKOrigin("https://[::1/v1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse Zarn resource API URL: ")) << bad.error().Message();
}

}  // namespace
}  // namespace cli::local::agent
