/*
 * Checks the assessment, the length hint and the environment guard with tables of cases, using
 * CRIDs made on the spot by the standin issuer. Broken inputs are derived from a good CRID by
 * changing single characters, so each differs from a valid one in a known way. Refusals are also
 * run through exitcode::FromError, which ties the error kinds here to the exit-code table.
 */
#include "apps/cli/cridux/cridux.h"

#include <gtest/gtest.h>

#include "apps/cli/exitcode/exitcode.h"
#include "standin/issuer.h"

namespace cli::cridux {
namespace {

// The fixed key makes the same CRID on each run. A 32-byte digest gives 60 characters and a
// 24-byte one 47; version 0x01 is expected to read as production, 0x82 as test and 0x00 as
// forbidden.
std::string makeCRID(uint8_t version, size_t digest = 32) {
  std::vector<uint8_t> key(32, 0x42);
  return standin::MakeCRID(version, key, digest);
}

// The CRID with the character at i replaced by c.
std::string with(std::string s, size_t i, char c) {
  // s is the function's own copy, so one good CRID can serve several rows. The index must lie
  // inside the string.
  s[i] = c;
  return s;
}

// A lower-case letter of the alphabet other than the one at i, so the checksum breaks.
std::string oneChanged(const std::string& s) {
  // The middle of 60 characters is index 30. If an a already stands there, writing a would change
  // nothing, hence the b.
  size_t i = s.size() / 2;
  return with(s, i, s[i] == 'a' ? 'b' : 'a');
}

TEST(AssessTest, Kinds) {
  std::string prod = makeCRID(0x01);
  std::string test24 = makeCRID(0x82, 24);
  // Assess parses these two lengths alone; with any other length the rows below would yield
  // kNotCRID for the wrong reason.
  ASSERT_EQ(prod.size(), 60u);
  ASSERT_EQ(test24.size(), 47u);
  // 88 is a multiple of four, so it decodes without padding; the hyphen and underscore show that
  // the URL-safe alphabet is the one in use.
  std::string key88(88, 'A');
  key88[10] = '-';
  key88[20] = '_';
  std::string notB64(81, 'A');  // 81 characters have no unpadded Base64 form
  struct Case {
    const char* name;
    std::string input;
    int kind;
    std::vector<std::string> warnings;
    std::string environment;
  } cases[] = {
      {"production CRID", prod, kValid, {}, "production"},
      {"short test CRID", test24, kValid, {}, "test"},
      {"checksum broken", oneChanged(prod), kNearMiss, {std::string(kTypoHint)}, ""},
      {"an 8 typed for b", with(prod, 5, '8'), kNearMiss, {std::string(kTypoHint), std::string(kDigitHint)}, ""},
      {"an upper-case letter", with(prod, 5, 'Q'), kNotCRID, {}, ""},
      {"a hyphen among the digits", with(with(prod, 5, '8'), 6, '-'), kNotCRID, {}, ""},
      {"other length", "abc", kNotCRID, {}, ""},
      {"pasted resource key", key88, kResourceIdentity, {}, ""},
      {"81 characters without a Base64 form", notB64, kNotCRID, {}, ""},
      {"79 characters of Base64", std::string(79, 'A'), kNotCRID, {}, ""},
  };
  for (const Case& c : cases) {
    base::Result<Assessment> a = Assess(c.input);
    // Must stop the test here, since the lines below read through the result.
    ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().Message();
    EXPECT_EQ(a->Input, c.input) << c.name;
    EXPECT_EQ(a->Kind, c.kind) << c.name;
    EXPECT_EQ(a->Warnings, c.warnings) << c.name;
    EXPECT_EQ(a->CRID.has_value(), c.kind == kValid) << c.name;
    if (a->CRID) {
      // The rows without a CRID leave the environment empty, and it is not compared for them.
      EXPECT_EQ(a->CRID->Environment(), c.environment) << c.name;
    }
  }
}

// Positions count bytes from 0, and the first bad byte is the one reported: the two-byte é is
// refused for its first byte, shown as the character with code 0xC3.
TEST(AssessTest, Refusals) {
  // A plus sign belongs to standard Base64 but not to the URL-safe form, so a key in the standard
  // form is refused at the byte check and never reaches the decoder.
  std::string plus81(81, 'A');
  plus81[40] = '+';
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", "cli: input cannot be a resource identifier: it is empty"},
      {"abc%", "cli: input cannot be a resource identifier: character \"%\" at position 3 can never appear in one"},
      {"\xc3\xa9",
       "cli: input cannot be a resource identifier: character \"\xc3\x83\" at position 0 can never appear in one"},
      {"ab\ncd", "cli: input cannot be a resource identifier: character \"\\n\" at position 2 can never appear in one"},
      {plus81, "cli: input cannot be a resource identifier: character \"+\" at position 40 can never appear in one"},
      {makeCRID(0x00), "cli: input cannot be a resource identifier: it is a permanently invalid form"},
      {makeCRID(0x00, 24), "cli: input cannot be a resource identifier: it is a permanently invalid form"},
  };
  for (const Case& c : cases) {
    base::Result<Assessment> a = Assess(c.input);
    ASSERT_FALSE(a.has_value()) << c.input;
    EXPECT_EQ(a.error().Message(), c.want);
    EXPECT_TRUE(base::Is(a.error(), ErrNotResourceIdentifier));
    EXPECT_EQ(exitcode::FromError(a.error()), exitcode::kInvalidInput);
  }
}

// The text and the error are separate answers: a warning comes with no error, a refusal with no
// text, and both are empty when there is nothing to say.
TEST(EnvironmentGuardTest, Table) {
  struct Case {
    std::string env;
    bool production, yes;
    std::string wantText;
    bool wantErr;
  } cases[] = {
      {"test", true, true, "Sending a test CRID to the production Zarn service because --yes was given.", false},
      {"test", true, false, "", true},
      {"test", false, false, "", false},
      {"production", false, false,
       "This is a production CRID, but the CLI is pointed at a non-production endpoint. The result may not be what "
       "you expect.",
       false},
      {"production", true, false, "", false},
      {"unknown", true, false, "", false},
  };
  for (const Case& c : cases) {
    auto [text, err] = EnvironmentGuard(c.env, c.production, c.yes);
    EXPECT_EQ(text, c.wantText) << c.env;
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.env;
  }
  // The table tells merely whether an error came back; this checks its whole message, the text of
  // the kind followed by the advice.
  auto [text, err] = EnvironmentGuard("test", true, false);
  EXPECT_EQ(err.Message(),
            "cli: test CRID sent to the production endpoint without --yes: this is a test CRID, but the CLI is "
            "pointed at the production Zarn service. Re-run with --yes to send it anyway.");
  // Unlike the refusals of Assess, this one maps to kUsage, since the CRID itself is fine and the
  // missing --yes is at issue.
  EXPECT_EQ(exitcode::FromError(err), exitcode::kUsage);
}

}  // namespace
}  // namespace cli::cridux

namespace cli::cridux {
namespace {

// 46 and 61 lie just outside the two valid lengths. The row with a hyphen is also 46 characters
// long, so the hyphen alone silences the hint.
TEST(LengthHintTest, OnlyForCRIDLookingTextOfAnotherLength) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {std::string(46, 'a'), "a CRID is 47 or 60 characters long; this one has 46"},
      {std::string(61, 'b'), "a CRID is 47 or 60 characters long; this one has 61"},
      {std::string(47, 'a'), ""},
      {std::string(60, 'a'), ""},
      {"dashboard", ""},                      // a name, too short to be taken for a CRID
      {std::string(46, 'A'), ""},             // not the CRID alphabet
      {std::string(40, 'a') + "-" + std::string(5, 'a'), ""},
      {std::string(90, 'a'), ""},             // long enough to be a resource identity
  };
  for (const Case& c : cases) EXPECT_EQ(LengthHint(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace cli::cridux
