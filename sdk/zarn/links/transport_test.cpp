#include <gtest/gtest.h>

#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link_internal.h"
#include "standin/issuer.h"

namespace sdk::zarn {
namespace {

// "A" is in the base64url alphabet, so these strings pass the character check and only their
// length matters.
std::string A(size_t n) { return std::string(n, 'A'); }

// Joins parts with dots.
std::string Dots(std::initializer_list<std::string> parts) {
  // The dot depends on out being non-empty, so empty leading parts leave no dot behind: {"", "a"}
  // gives "a", not ".a". Cases with an empty part are written as plain literals instead.
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// The largest fragment the transport rules allow: 26 + 3 + 1 full chunks.
std::string LargestFragment() {
  return standin::TransportFragment(A(kMaxClaimsField), A(kMaxSecretField), A(kMaxSignatureField));
}

TEST(TransportFragmentTest, LargestFragmentDecodes) {
  const std::string f = LargestFragment();
  // The sum behind the limit: "zv2t1.26.3.1." is 13 characters, the fields hold 6144 + 512 + 128 =
  // 6784, and the 30 chunks need 29 dots between them, which makes 6826.
  ASSERT_EQ(f.size(), kMaxTransportFragment);
  auto compact = decodeTransportFragment(f);
  ASSERT_TRUE(compact.has_value()) << compact.error().Message();
  // The sizes are spelled out instead of using the constants, so changing a field limit makes this
  // test fail until the new size is confirmed here.
  EXPECT_EQ(*compact, "zv2." + A(6144) + "." + A(512) + "." + A(128));
}

TEST(TransportFragmentTest, Refusals) {
  struct Case {
    std::string name, fragment, message;
  };
  const std::string p = "zarn: invalid fragment: ";
  // Where a row breaks more than one rule, its message shows which check wins. Adding "A" to the
  // largest fragment also makes the signature field 129 long, yet the length error is expected.
  // The huge count must be reported as too large, not wrapped into a small number. The 6145 row
  // splits into 25 full chunks and one of 145, which satisfies the chunk count and chunk length
  // rules and leaves only the field limit to refuse it.
  const Case cases[] = {
      {"one over the maximum, checked first", LargestFragment() + "A",
       "transport fragment exceeds maximum length"},
      {"garbage over the maximum", std::string(6827, '.'), "transport fragment exceeds maximum length"},
      {"prefix alone", "zv2t1", "expected zv2t1 transport fragment"},
      {"too few parts", "zv2t1.1.1", "expected zv2t1 transport fragment"},
      {"other prefix", "zv2t2.1.1.1.A.A.A", "expected zv2t1 transport fragment"},
      {"compact form", "zv2.A.A.A", "expected zv2t1 transport fragment"},
      {"claims count 0", "zv2t1.0.1.1.A.A.A", "claims chunk count is not canonical"},
      {"claims count 01", "zv2t1.01.1.1.A.A.A", "claims chunk count is not canonical"},
      {"claims count empty", "zv2t1..1.1.A.A.A", "claims chunk count is not canonical"},
      {"claims count sign", "zv2t1.+1.1.1.A.A.A", "claims chunk count is not canonical"},
      {"claims count 1a", "zv2t1.1a.1.1.A.A.A", "claims chunk count is not canonical"},
      {"claims count 27", "zv2t1.27.1.1.A.A.A", "claims chunk count exceeds maximum"},
      {"claims count huge", "zv2t1.99999999999999999999999999.1.1.A", "claims chunk count exceeds maximum"},
      {"secret count 4", "zv2t1.1.4.1.A.A.A", "secret chunk count exceeds maximum"},
      {"secret count 0", "zv2t1.1.0.1.A.A", "secret chunk count is not canonical"},
      {"signature count 2", "zv2t1.1.1.2.A.A.A.A", "signature chunk count exceeds maximum"},
      {"too many chunks", "zv2t1.1.1.1.A.A.A.A", "transport part count does not match declared counts"},
      {"too few chunks", "zv2t1.2.1.1.A.A.A", "transport part count does not match declared counts"},
      {"trailing dot", "zv2t1.1.1.1.A.A.A.", "transport part count does not match declared counts"},
      {"empty chunk", "zv2t1.1.1.1..A.A", "claims chunk length is outside transport limits"},
      {"empty signature chunk", "zv2t1.1.1.1.A.A.", "signature chunk length is outside transport limits"},
      {"chunk of 241", Dots({"zv2t1.1.1.1", A(241), "A", "A"}), "claims chunk length is outside transport limits"},
      {"non-final chunk of 239", Dots({"zv2t1.2.1.1", A(239), "A", "A", "A"}),
       "non-final claims chunk must be exactly 240 characters"},
      {"non-final secret chunk", Dots({"zv2t1.1.2.1", "A", "AA", "A", "A"}),
       "non-final secret chunk must be exactly 240 characters"},
      {"padding", "zv2t1.1.1.1.AA==.A.A", "claims chunk contains a non-base64url character"},
      {"standard alphabet", "zv2t1.1.1.1.A.A+.A", "secret chunk contains a non-base64url character"},
      {"line break", "zv2t1.1.1.1.A.A.A\nA", "signature chunk contains a non-base64url character"},
      {"percent escape", "zv2t1.1.1.1.A%41.A.A", "claims chunk contains a non-base64url character"},
      {"claims field 6145", standin::TransportFragment(A(6145), "A", "A"), "claims field exceeds transport limit"},
      {"secret field 513", standin::TransportFragment("A", A(513), "A"), "secret field exceeds transport limit"},
      {"signature field 129", standin::TransportFragment("A", "A", A(129)), "signature field exceeds transport limit"},
  };
  for (const Case& c : cases) {
    // The trace names the failing row. A row that unexpectedly decodes ends the whole test at the
    // ASSERT, because error() has no meaning on a success.
    SCOPED_TRACE(c.name);
    auto got = decodeTransportFragment(c.fragment);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidFragment));
    // Both the kind and the full text are checked, since all rows share one kind and only the text
    // tells which rule refused the input.
    EXPECT_EQ(got.error().Message(), p + c.message);
  }
}

TEST(TransportFragmentTest, FinalChunkOf240) {
  // The last chunk may be full as well. A field whose length is a multiple of 240 needs no short
  // or empty chunk after it, so 480 characters travel as exactly two chunks.
  auto got = decodeTransportFragment(Dots({"zv2t1.2.1.1", A(240), A(240), "B", "C"}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "zv2." + A(480) + ".B.C");
}

TEST(TransportFragmentTest, LinkWithoutFragment) {
  auto got = fragmentFromLink("https://open.example/l");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "zarn: invalid fragment: Zarn link has no credential fragment");
  // Only the text after the first "#" is the fragment, and it is not percent-decoded.
  got = fragmentFromLink("https://open.example/l#zv2t1.1.1.1.A.A.A#x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "zarn: invalid fragment: signature chunk contains a non-base64url character");
}

TEST(CompactFormTest, ShapeRefusals) {
  struct Case {
    std::string compact, message;
    const base::Kind* kind;
  };
  // The rows follow the order of the checks: number of parts, prefix, empty parts, base64url, then
  // the claims' content. One leading "#" is dropped, which is why "##zv2" is reported as "#zv2"
  // and why the "#zv2.e31" row gets as far as decoding. The byte offset in a message counts within
  // its own part: the "*" of "a*" is at 1.
  const Case cases[] = {
      {"zv2.a.b", "zarn: invalid fragment: expected 4 dot-separated parts (zv2.<claims>.<secret>.<sig>), got 3",
       &ErrInvalidFragment},
      {"zv2.a.b.c.d", "zarn: invalid fragment: expected 4 dot-separated parts (zv2.<claims>.<secret>.<sig>), got 5",
       &ErrInvalidFragment},
      {"zv3.a.b.c", "zarn: invalid fragment: prefix must be \"zv2\", got \"zv3\"", &ErrInvalidFragment},
      {"##zv2.a.b.c", "zarn: invalid fragment: prefix must be \"zv2\", got \"#zv2\"", &ErrInvalidFragment},
      {"zv2..b.c", "zarn: invalid fragment: claims/secret/sig parts must all be non-empty", &ErrInvalidFragment},
      {"zv2.a.b.", "zarn: invalid fragment: claims/secret/sig parts must all be non-empty", &ErrInvalidFragment},
      {"zv2.a*.b.c",
       "claims part: zarn: value is not valid unpadded base64url: illegal base64 data at input byte 1",
       &ErrInvalidBase64URL},
      // "e30" is "{}" with its spare bits clear; "e31" sets one.
      {"#zv2.e31.b.c",
       "claims part: zarn: value is not valid unpadded base64url: illegal base64 data at input byte 2",
       &ErrInvalidBase64URL},
      {"zv2.e30.b.c", "zarn: strict parse failed: missing required field \"v\"", &ErrStrictParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    auto got = parseFragment(c.compact);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    // The expected kind varies by row here, so a caller can tell a malformed shape from bad
    // base64url and from claims that decode but lack a field.
    EXPECT_TRUE(base::Is(got.error(), *c.kind));
  }
}

TEST(IsCredentialLinkTest, Table) {
  struct Case {
    std::string link;
    bool want;
  };
  // The true rows show that neither a complete credential nor an absolute URL is needed. "#zv2t1"
  // fails for want of its dot, and "#x#zv2t1.a" because the fragment starts at the first "#". The
  // "%zz" fragment has the right prefix but is false, since the URL itself does not parse.
  const Case cases[] = {
      {"https://open.example/l#zv2t1.x", true},
      {"https://open.example/l#zv2t1.1.1.1.A.A.A", true},
      {"/relative#zv2t1.", true},
      {"https://open.example/l#zv2t1", false},
      {"https://open.example/l#zv2.a.b.c", false},
      {"https://open.example/l", false},
      {"https://open.example/l#x#zv2t1.a", false},
      {"https://open example/l#zv2t1.a", false},    // space in host
      {"https://open.example:x/l#zv2t1.a", false},  // port not numeric
      {"https://open.example/%zz#zv2t1.a", false},  // bad escape
      {"https://%zz@open.example/l#zv2t1.a", false},  // bad escape in the userinfo
      {"https://open.example/l\x01#zv2t1.a", false},
      {":nohost#zv2t1.a", false},
      {"https://open.example/l#zv2t1.%zz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(IsCredentialLink(c.link), c.want);
  }
}

}  // namespace
}  // namespace sdk::zarn
