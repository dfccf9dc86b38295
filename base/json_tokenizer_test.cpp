/*
 * Checks the JSON tokenizer from the outside: text goes in, and the tokens, paths, offsets and
 * error messages that come back are compared with literals. The tokens() helper flattens a whole
 * stream into one line, so that a table row can state input and result side by side. Other tests
 * read from one Tokenizer step by step, where each read goes on from where the one before stopped,
 * so the order of their calls matters. Several tests go through Parse() instead, and the last one
 * covers the number conversions.
 */
#include "base/json_tokenizer.h"
#include "base/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

namespace base::json {
namespace {

// "kind:text@depth" per token, keys marked with "k", repeated keys with "!".
std::string tokens(std::string_view input, Options options = {}) {
  Tokenizer tz(input, options);
  std::string out;
  for (;;) {
    auto tok = tz.Next();
    if (!tok) return out + "ERR " + tok.error().Message();
    if (tok->kind == TokenKind::kEnd) return out;
    // The index is the numeric value of TokenKind, so this order has to match the enum's. kEnd
    // needs no entry, as it has returned above.
    static constexpr const char* kNames[] = {"{", "}", "[", "]", "s", "n", "t", "f", "null"};
    if (!out.empty()) out += ' ';
    out += tok->key ? (tok->duplicate ? "k!" : "k") : kNames[static_cast<int>(tok->kind)];
    if (tok->kind == TokenKind::kString || tok->kind == TokenKind::kNumber) {
      out += ':';
      out += tok->text;
    }
    out += '@';
    out += std::to_string(tok->depth);
  }
}

// A bracket has the depth of the container it stands in, and its contents are one deeper: in [[]]
// the outer pair is at 0 and the inner at 1. Strings come out decoded, numbers exactly as written.
TEST(JsonTokenizer, Tokens) {
  struct Case {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {" {\"a\" : [1, -2.5e3, \"x\", true, false, null], \"b\": {}}\r\n",
       "{@0 k:a@1 [@1 n:1@2 n:-2.5e3@2 s:x@2 t@2 f@2 null@2 ]@1 k:b@1 {@1 }@1 }@0"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\"", "s:\"\\/\b\f\n\r\tAé@0"},
      {"\"\\ud83d\\ude00 \xF0\x9F\x98\x80\"", "s:\xF0\x9F\x98\x80 \xF0\x9F\x98\x80@0"},
      {"[[],[[]]]", "[@0 [@1 ]@1 [@1 [@2 ]@2 ]@1 ]@0"},
      {"0", "n:0@0"},
      {"-0", "n:-0@0"},
      {"1E+2", "n:1E+2@0"},
      {"0.5e-10", "n:0.5e-10@0"},
      {"123456789012345678901234567890", "n:123456789012345678901234567890@0"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.input), c.want) << c.input;
}

// Offsets count bytes from 0; for input that ends too early the offset is its length, 3 for "[1,".
// A bad escape or surrogate is reported at its backslash. In "[1,]" the byte after the comma
// already counts as element 1, while "[1," ends before another element begins, so its path stays
// at [0].
TEST(JsonTokenizer, Errors) {
  struct Case {
    std::string_view input;
    const Kind& kind;
    std::string_view message;
  } cases[] = {
      {"", base::ErrEOF, "json: no value in input (offset 0)"},
      {" \n", base::ErrEOF, "json: no value in input (offset 2)"},
      {"[1,", base::ErrUnexpectedEOF, "json: unexpected end of input at \"[0]\" (offset 3)"},
      {"\"abc", base::ErrUnexpectedEOF, "json: unexpected end of input (offset 4)"},
      {"tru", base::ErrUnexpectedEOF, "json: unexpected end of input (offset 3)"},
      {"{\"a\":1} {}", ErrTrailingData, "json: trailing data after top-level value (offset 8)"},
      {"{\"a\":1}]", ErrTrailingData, "json: trailing data after top-level value (offset 7)"},
      {"01", ErrTrailingData, "json: trailing data after top-level value (offset 1)"},
      {"[1,]", ErrSyntax,
       "json: invalid character ']' looking for beginning of value at \"[1]\" (offset 3)"},
      {"{\"a\":1,}", ErrSyntax,
       "json: invalid character '}' looking for beginning of object key string at \"a\" (offset "
       "7)"},
      {"{\"a\" 1}", ErrSyntax, "json: invalid character '1' after object key at \"a\" (offset 5)"},
      {"{\"a\":1 \"b\":2}", ErrSyntax,
       "json: invalid character '\"' after object key:value pair at \"a\" (offset 7)"},
      {"[1 2]", ErrSyntax, "json: invalid character '2' after array element at \"[0]\" (offset 3)"},
      {"{1:2}", ErrSyntax,
       "json: invalid character '1' looking for beginning of object key string (offset 1)"},
      {"{\"a\":{\"b\":[1,2,{\"c\":x}]}}", ErrSyntax,
       "json: invalid character 'x' looking for beginning of value at \"a.b[2].c\" (offset 20)"},
      {"trux", ErrSyntax, "json: invalid character 'x' in literal true (expecting 'e') (offset 3)"},
      {"\xEF\xBB\xBF{}", ErrSyntax,
       "json: invalid character '\\xef' looking for beginning of value (offset 0)"},
      {"'a'", ErrSyntax, "json: invalid character '\\'' looking for beginning of value (offset 0)"},
      {"\"a\tb\"", ErrSyntax, "json: control character in string literal (offset 2)"},
      {"\"\\x\"", ErrSyntax, "json: invalid escape in string literal (offset 1)"},
      {"\"\\u12g4\"", ErrSyntax, "json: invalid escape in string literal (offset 1)"},
      {"[\"\\ud800\"]", ErrUnpairedSurrogate,
       "json: unpaired surrogate in string literal at \"[0]\" (offset 2)"},
      {"\"\\udc00\"", ErrUnpairedSurrogate,
       "json: unpaired surrogate in string literal (offset 1)"},
      {"\"\\ud800\\u0041\"", ErrUnpairedSurrogate,
       "json: unpaired surrogate in string literal (offset 1)"},
      {"{\"k\":\"a\xff\"}", ErrInvalidUTF8,
       "json: invalid UTF-8 in string literal at \"k\" (offset 7)"},
      {"\"\xED\xA0\x80\"", ErrInvalidUTF8, "json: invalid UTF-8 in string literal (offset 1)"},
      {"\"\xC0\xAF\"", ErrInvalidUTF8, "json: invalid UTF-8 in string literal (offset 1)"},
  };
  for (const auto& c : cases) {
    Tokenizer tz(c.input);
    Error err;
    // The bound keeps a tokenizer that never ends from hanging the test. Reaching kEnd without an
    // error leaves err empty, and the checks below then fail.
    for (int i = 0; i < 100 && !err; ++i) {
      auto tok = tz.Next();
      if (!tok)
        err = tok.error();
      else if (tok->kind == TokenKind::kEnd)
        break;
    }
    EXPECT_TRUE(Is(err, c.kind)) << c.input << ": " << err.Message();
    EXPECT_EQ(err.Message(), c.message) << c.input;
    auto again = tz.Next();  // errors are sticky
    EXPECT_TRUE(!again && again.error().SameAs(err)) << c.input;
  }
}

TEST(JsonTokenizer, NumberGrammar) {
  for (std::string_view bad : {"-", "1.", "1e", "1e+", "+1", ".5", "1.e3", "-01", "0x1", "NaN",
                               "Infinity", "-Infinity", "1_000", "- 1"}) {
    EXPECT_FALSE(ValidNumber(bad)) << bad;
    // Only the refusal is checked, because Parse() may get there by another error: in 01 above it
    // reads 0 and refuses the rest as trailing data.
    EXPECT_FALSE(Parse(bad)) << bad;
  }
  for (std::string_view good : {"0", "-0", "1", "-1.5", "1e5", "1E-5", "0.0e+0", "10.01"}) {
    EXPECT_TRUE(ValidNumber(good)) << good;
    auto v = Parse(good);
    ASSERT_TRUE(v) << good;
    EXPECT_EQ(v->Text(), good);
  }
}

TEST(JsonTokenizer, ReplacesInvalidTextWhenAsked) {
  Options replace{.replace_invalid_utf8 = true};
  // The literal is split before the b because a hex escape takes every hex digit that follows it.
  // Two bad bytes give two U+FFFD, one for each byte.
  EXPECT_EQ(tokens("\"a\xff\xfe"
                   "b\"",
                   replace),
            "s:a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b@0");
  // A high surrogate followed by an escape that isn't a low one is replaced alone: the A after it
  // survives, and the lone low surrogate gets its own replacement.
  EXPECT_EQ(tokens("\"\\ud800\\u0041\\udc00\"", replace),
            "s:\xEF\xBF\xBD"
            "A\xEF\xBF\xBD@0");
  EXPECT_EQ(tokens("\"\\ud800\"", replace), "s:\xEF\xBF\xBD@0");
  // A U+FFFD written in the input is text like any other.
  EXPECT_EQ(tokens("\"\xEF\xBF\xBD\""), "s:\xEF\xBF\xBD@0");
}

// Long strings are scanned eight bytes at a time: whatever needs attention is found wherever it
// sits in such a run.
TEST(JsonTokenizer, LongStringsFindEveryByteThatMatters) {
  // An insert of one or two bytes makes 38 or 39, no multiple of eight, so the positions tried
  // fall in full runs and in the shorter rest at the end.
  const std::string plain(37, 'x');
  for (size_t at = 0; at < plain.size(); ++at) {
    SCOPED_TRACE(at);
    auto with = [&](std::string_view inner) { return plain.substr(0, at) + std::string(inner) + plain.substr(at); };
    // Puts value and error into one string, so that either can be compared. The text is copied out
    // while the caller's temporary input, which the parsed value views, still exists.
    auto text = [&](std::string_view input) -> std::string {
      auto v = Parse(input);
      return v ? std::string(v->Text()) : v.error().Message();
    };
    EXPECT_EQ(text("\"" + with("\\n") + "\""), with("\n"));
    EXPECT_EQ(text("\"" + with("\xC3\xA9") + "\""), with("\xC3\xA9"));
    EXPECT_EQ(text("\"" + with("\t") + "\""),
              "json: control character in string literal (offset " + std::to_string(at + 1) + ")");
    EXPECT_EQ(text("\"" + with("\xff") + "\""),
              "json: invalid UTF-8 in string literal (offset " + std::to_string(at + 1) + ")");
    // The opening quote is at offset 0, so the inserted quote is at offset at + 1 and ends the
    // string there; the x after it is the trailing data.
    EXPECT_EQ(text("\"" + with("\"") + "\""),
              "json: trailing data after top-level value (offset " + std::to_string(at + 2) + ")");
  }
  // Parse() is deleted for temporary strings, so the text needs a name. One quote and 37 letters
  // put the end at 38.
  const std::string open = "\"" + plain;
  EXPECT_EQ(Parse(open).error().Message(), "json: unexpected end of input (offset 38)");
}

TEST(JsonTokenizer, Depth) {
  std::string deep = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(Parse(deep, {.max_depth = 64}));
  // With 63 levels allowed it is the 64th bracket, at offset 63, that fails, and the path has one
  // [0] for each of the 63 arrays open by then.
  auto err = Parse(deep, {.max_depth = 63}).error();
  EXPECT_TRUE(Is(err, ErrTooDeep));
  EXPECT_EQ(
      err.Message(), "json: nesting exceeds 63 levels at \"" + [] {
        std::string p;
        for (int i = 0; i < 63; ++i) p += "[0]";
        return p;
      }() + "\" (offset 63)");
  EXPECT_TRUE(Is(Parse("{\"a\":{}}", {.max_depth = 1}).error(), ErrTooDeep));
  // A limit of 0 refuses the first container but leaves scalars alone, as the next line shows.
  EXPECT_TRUE(Is(Parse("[]", {.max_depth = 0}).error(), ErrTooDeep));
  EXPECT_TRUE(Parse("1", {.max_depth = 0}));
  // Without a limit the tokenizer needs no stack of its own calls.
  std::string very = std::string(100000, '[') + std::string(100000, ']');
  // A negative limit means none to the Tokenizer, whereas Parse() puts its default in that place,
  // so this depth needs the Tokenizer itself.
  Tokenizer tz(very, {.max_depth = -1});
  int count = 0;
  for (;;) {
    auto tok = tz.Next();
    ASSERT_TRUE(tok);
    if (tok->kind == TokenKind::kEnd) break;
    ++count;
  }
  EXPECT_EQ(count, 200000);
}

TEST(JsonTokenizer, Duplicates) {
  // The escaped key decodes to a, so it repeats the a before it in b. Keys are compared within one
  // object: the a in b or in either object of c doesn't clash with the outer one.
  std::string_view doc = R"({"a":1,"b":{"a":1,"\u0061":2},"a":2,"c":[{"a":0},{"a":0}]})";
  EXPECT_EQ(tokens(doc, {.duplicates = Duplicates::kMark}),
            "{@0 k:a@1 n:1@1 k:b@1 {@1 k:a@2 n:1@2 k!:a@2 n:2@2 }@1 k!:a@1 n:2@1 k:c@1 [@1 {@2 "
            "k:a@3 n:0@3 }@2 {@2 k:a@3 n:0@3 }@2 ]@1 }@0");
  EXPECT_EQ(tokens(doc).find('!'), std::string::npos);
  auto err = Parse(doc, {.duplicates = Duplicates::kRefuse}).error();
  EXPECT_TRUE(Is(err, ErrDuplicateMember));
  EXPECT_EQ(err.Message(), "json: duplicate member at \"b.a\" (offset 18)");
  EXPECT_TRUE(Parse(doc));  // kept by default
}

TEST(JsonTokenizer, RawSpansSkipAndPeek) {
  std::string_view doc = R"( {"a" : [1, {"x": "\u0041"}], "b": "s\n", "c": 7 } )";
  Tokenizer tz(doc);
  ASSERT_EQ(tz.Next()->kind, TokenKind::kBeginObject);
  auto key = tz.Next();
  EXPECT_EQ(key->raw, "\"a\"");
  EXPECT_EQ(key->offset, 2u);
  // Peeking skips the space before the colon and takes nothing: NextRaw() below still passes the
  // colon itself.
  EXPECT_EQ(tz.PeekByte(), ':');
  auto raw = tz.NextRaw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"([1, {"x": "\u0041"}])");
  EXPECT_EQ(tz.Path(), "a");
  EXPECT_EQ(tz.Depth(), 1);
  ASSERT_TRUE(tz.Next());
  auto s = tz.Next();
  EXPECT_EQ(s->text, "s\n");
  EXPECT_EQ(s->raw, R"("s\n")");
  EXPECT_EQ(tz.Path(), "b");
  ASSERT_TRUE(tz.Next());
  EXPECT_EQ(*tz.NextRaw(), "7");
  EXPECT_EQ(tz.PeekByte(), '}');
  EXPECT_FALSE(tz.Done());
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEndObject);
  // Done() is true as soon as the top-level value is closed, before kEnd has been read and with
  // white space still left.
  EXPECT_TRUE(tz.Done());
  EXPECT_EQ(tz.PeekByte(), std::nullopt);
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEnd);
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEnd);
}

TEST(JsonTokenizer, StreamOfValues) {
  Options stream{.allow_trailing_data = true};
  EXPECT_EQ(tokens("1 [2]{}\"x\"", stream), "n:1@0 [@0 n:2@1 ]@0 {@0 }@0 s:x@0");
  Tokenizer tz("{} ]", stream);
  ASSERT_TRUE(tz.NextRaw());
  EXPECT_EQ(tz.PeekByte(), ']');
  // Allowing further values doesn't allow just any text: a bracket that closes nothing can't start
  // one.
  EXPECT_TRUE(Is(tz.Next().error(), ErrSyntax));
  // Parse stops after the first value.
  EXPECT_EQ(Parse("{} garbage", stream)->size(), 0u);
}


TEST(JsonNumbers, Conversions) {
  EXPECT_EQ(*ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseInt64("-0"), 0);
  EXPECT_EQ(*ParseUint64("18446744073709551615"), UINT64_MAX);
  auto errorOf = [](const auto& got) { return got ? Error() : got.error(); };
  struct Bad {
    Error err;
    const Kind& kind;
  } bad[] = {
      {errorOf(ParseInt64("2.0")), ErrNotInteger},
      {errorOf(ParseInt64("1e3")), ErrNotInteger},
      {errorOf(ParseInt64("9223372036854775808")), ErrRange},
      {errorOf(ParseInt64("-9223372036854775809")), ErrRange},
      {errorOf(ParseInt64("x")), ErrSyntax},
      {errorOf(ParseUint64("18446744073709551616")), ErrRange},
      {errorOf(ParseUint64("-1")), ErrRange},
      {errorOf(ParseUint64("-0")), ErrRange},
      {errorOf(ParseUint64("1.5")), ErrNotInteger},
  };
  // Integers are judged by their text, so 1e3 is refused although its value is a whole number; for
  // ParseUint64 a minus is out of range even in -0.
  for (const auto& b : bad) EXPECT_TRUE(Is(b.err, b.kind)) << b.err.Message();
  EXPECT_EQ(*ParseDouble("1e3"), 1000.0);
  EXPECT_EQ(*ParseDouble("1.7976931348623157e308"), 1.7976931348623157e308);
  EXPECT_EQ(*ParseDouble("5e-324"), 5e-324);
  // Too small isn't an error: the result is zero and keeps its sign.
  EXPECT_EQ(*ParseDouble("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(*ParseDouble("-1e-400")));
  EXPECT_EQ(*ParseDouble("0.000000000000000000000001e-380"), 0.0);
  // The digits count as well as the exponent: 100000e-330 is 1e-325, under half the smallest
  // subnormal, and so becomes 0.
  EXPECT_EQ(*ParseDouble("100000e-330"), 0.0);
  EXPECT_EQ(*ParseDouble("0.0000e999"), 0.0);
  // Here 0.001e312 is 1e309, too large despite its leading zeros, and one of the exponents doesn't
  // fit in 64 bits.
  for (std::string_view huge : {"1e999", "-1e999", "1.8e308", "1e99999999999999999999", "0.001e312",
                                "100000000000000000000e300"}) {
    auto d = ParseDouble(huge);
    EXPECT_TRUE(!d && Is(d.error(), ErrRange)) << huge;
  }
}

}  // namespace
}  // namespace base::json
