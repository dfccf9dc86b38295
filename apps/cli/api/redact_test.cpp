/*
 * Runs Redact over a table of inputs and compares the whole result with the expected text, so it
 * checks what is masked as well as what must survive around it. A further case needs only a
 * further row.
 */
#include "apps/cli/api/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace cli::api {
namespace {

// The key body holds a hyphen and an underscore, so a pattern that stopped at either would leave
// the tail of the key in the output.
constexpr const char* kLiveKey = "om_live_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdEfG";
constexpr const char* kTestKey = "om_test_ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210_-ZyXwVuT";

TEST(RedactTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Near misses stand beside the matches: a bare prefix, an unknown family and an upper-case
  // prefix all stay. In the row with a key after "Bearer", the key first becomes "om_***", then
  // the bearer pattern replaces that run too, which leaves a single "Bearer ***".
  const Case cases[] = {
      // API keys of both families, wherever they stand.
      {kLiveKey, "om_***"},
      {std::string("key=") + kTestKey + "&x=1", "key=om_***&x=1"},
      {std::string("two ") + kLiveKey + "," + kTestKey + ".", "two om_***,om_***."},
      {"om_live_x", "om_***"},
      {"om_live_ alone", "om_live_ alone"},
      {"om_prod_abcdef", "om_prod_abcdef"},
      {"OM_LIVE_abcdef", "OM_LIVE_abcdef"},
      // Bearer credentials in any case, with any white space run.
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {"BEARER  tok", "Bearer ***"},
      {"bearer\ttok\"rest", "Bearer ***\"rest"},
      {"beArEr\n'tok' x", "beArEr\n'tok' x"},
      {"Bearer", "Bearer"},
      {"Bearer   ", "Bearer   "},
      {"Authorization: Bearer " + std::string(kLiveKey), "Authorization: Bearer ***"},
      {"Bearer tok1 Bearer tok2", "Bearer *** Bearer ***"},
      {"x-BeArER\ttok", "x-Bearer ***"},
      // Access-request codes: exactly six digits ending at a word boundary.
      {"> DELETE /v1/resources/r1/access-requests/123456", "> DELETE /v1/resources/r1/access-requests/******"},
      {"/access-requests/123456/approve", "/access-requests/******/approve"},
      {"/access-requests/123456?x", "/access-requests/******?x"},
      {"/access-requests/12345", "/access-requests/12345"},
      {"/access-requests/1234567", "/access-requests/1234567"},
      {"/access-requests/123456a", "/access-requests/123456a"},
      {"/access-requests/123456_", "/access-requests/123456_"},
      {"/access-requests/abcd-efgh-ijkl-mnop", "/access-requests/abcd-efgh-ijkl-mnop"},
      // Texts with nothing to hide stay as they are.
      {"", ""},
      {"> GET /v1/me", "> GET /v1/me"},
      {"the bear ate 123456 berries", "the bear ate 123456 berries"},
      {"caf\xc3\xa9 \xff\xfe", "caf\xc3\xa9 \xff\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redact(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace cli::api
