#include "connector/config/proxy_name.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"

namespace connector::config {
namespace {

std::string hashTail(std::string_view input) {
  return base::EncodeHex(base::Sha256(base::BytesOf(input))).substr(0, 8);
}

TEST(NormalizeProxyDiscriminatorTest, KeepsLettersDigitsAndInnerSingleHyphens) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"NHP-1Z", "nhp-1z"},
      {"--a--b--", "a-b"},
      {"a-_-b", "a-b"},  // a dropped character does not count as the last one
      {"  Route 7\t", "route7"},
      {"!@#$%^&*()", ""},
      {"", ""},
      {"\u212Aelvin", "kelvin"},                 // the Kelvin sign lower-cases to an ASCII k
      {"caf\u00e9-bar", "caf-bar"},              // other letters are dropped
      {"abcdefghijklmnop", "abcdefghijklmnop"},  // 16 kept characters fit
  };
  for (const Row& r : rows) EXPECT_EQ(normalizeProxyDiscriminator(r.in), r.want) << r.in;
}

TEST(NormalizeProxyDiscriminatorTest, ShortensLongResultsWithAHashOfTheRawInput) {
  struct Row {
    std::string in, head;
  };
  const Row rows[] = {
      {"abcdefghijklmnopq", "abcdefg"},
      {" ABCDEFGHIJKLMNOPQ ", "abcdefg"},  // hashed before trimming and lower-casing
      {"abcdef-ghijklmnopq", "abcdef"},    // a hyphen that ends the head is dropped
      {"abcdef--ghijklmnopq", "abcdef"},
  };
  for (const Row& r : rows) {
    std::string got = normalizeProxyDiscriminator(r.in);
    EXPECT_EQ(got, r.head + "-" + hashTail(r.in)) << r.in;
    EXPECT_LE(got.size(), 16u);
  }
  EXPECT_EQ(normalizeProxyDiscriminator("abcdefghijklmnopq").size(), 16u);
}

}  // namespace
}  // namespace connector::config
