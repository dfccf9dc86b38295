/*
 * Checks the JSON library from both ends: text is read through Tokenizer, Parse and ObjectReader,
 * and written through Writer and Compact. Most tests are tables whose rows pair an input with the
 * exact output or error text, so wording, path and byte offset all count as behaviour. Two small
 * helpers, tokens() and write(), flatten a whole run into one string, with failures shown as "ERR
 * " plus the message. Reading builds in layers: tokens first, then the Value tree made from them,
 * then records filled from that tree by a strict or a lenient reader. The tests share no mutable
 * state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <unordered_map>

namespace base::json {
namespace {

// "kind:text@depth" per token, keys marked with "k", repeated keys with "!".
std::string tokens(std::string_view input, Options options = {}) {
  Tokenizer tz(input, options);
  std::string out;
  // The loop leaves only by an error or by kEnd, so the tokenizer has to reach one of them for
  // each input.
  for (;;) {
    auto tok = tz.Next();
    // Tokens gathered before the failure stay in front of the error text, so a failed comparison
    // shows how far the scan came.
    if (!tok) return out + "ERR " + tok.error().Message();
    if (tok->kind == TokenKind::kEnd) return out;
    // Indexed by the numeric value of TokenKind, so the entries must follow the order of its
    // enumerators from zero. kEnd has no entry, because the line above has already returned for
    // it.
    static constexpr const char* kNames[] = {"{", "}", "[", "]", "s", "n", "t", "f", "null"};
    if (!out.empty()) out += ' ';
    // A key is a string token too, so the key flag is tested before the table is used; otherwise
    // keys and string values would both print as "s".
    out += tok->key ? (tok->duplicate ? "k!" : "k") : kNames[static_cast<int>(tok->kind)];
    // Only strings and numbers have text that varies. Strings show their decoded text, numbers the
    // digits as written.
    if (tok->kind == TokenKind::kString || tok->kind == TokenKind::kNumber) {
      out += ':';
      out += tok->text;
    }
    out += '@';
    out += std::to_string(tok->depth);
  }
}

// An opening bracket carries the depth of the place it stands in, its contents are one deeper, and
// the closing bracket returns to the depth of its opener. "[[],[[]]]" thus runs 0, 1, 1, 1, 2, 2,
// 1, 0. Number text is passed on without conversion, which is why "1E+2", "-0" and a thirty-digit
// integer come back unchanged.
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
  // Messages are compared in full as well as kinds, so rewording an error or moving its offset
  // means changing this table.
  for (const auto& c : cases) {
    Tokenizer tz(c.input);
    Error err;
    // The bound keeps a tokenizer that reports neither an error nor the end from hanging the test.
    // The inputs hold far fewer than 100 tokens.
    for (int i = 0; i < 100 && !err; ++i) {
      auto tok = tz.Next();
      if (!tok)
        err = tok.error();
      else if (tok->kind == TokenKind::kEnd)
        break;
    }
    // If the loop stopped at kEnd, err is still empty and this check fails, so input that was
    // wrongly accepted is caught here.
    EXPECT_TRUE(Is(err, c.kind)) << c.input << ": " << err.Message();
    EXPECT_EQ(err.Message(), c.message) << c.input;
    auto again = tz.Next();  // errors are sticky
    EXPECT_TRUE(!again && again.error().SameAs(err)) << c.input;
  }
}

// ValidNumber and the tokenizer must agree on the grammar, so each text goes through both. Parse
// may refuse a bad text in different ways: "01" elsewhere in these tests is a valid 0 followed by
// trailing data, not a malformed number.
TEST(JsonTokenizer, NumberGrammar) {
  for (std::string_view bad : {"-", "1.", "1e", "1e+", "+1", ".5", "1.e3", "-01", "0x1", "NaN",
                               "Infinity", "-Infinity", "1_000", "- 1"}) {
    EXPECT_FALSE(ValidNumber(bad)) << bad;
    EXPECT_FALSE(Parse(bad)) << bad;
  }
  for (std::string_view good : {"0", "-0", "1", "-1.5", "1e5", "1E-5", "0.0e+0", "10.01"}) {
    EXPECT_TRUE(ValidNumber(good)) << good;
    auto v = Parse(good);
    ASSERT_TRUE(v) << good;
    // Text() gives the number as written: "1E-5" and "0.0e+0" are not normalised.
    EXPECT_EQ(v->Text(), good);
  }
}

// Replacement puts in one U+FFFD for each invalid byte and one for each unpaired surrogate escape,
// and then carries on with what follows.
TEST(JsonTokenizer, ReplacesInvalidTextWhenAsked) {
  Options replace{.replace_invalid_utf8 = true};
  // The literals are split before "b" because a C++ hex escape takes as many hex digits as follow
  // it; "\xfeb" would be read as one oversized escape.
  EXPECT_EQ(tokens("\"a\xff\xfe"
                   "b\"",
                   replace),
            "s:a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b@0");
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
  // 37 bytes make four full runs of eight plus five left over, so the loop below reaches every
  // position within a run and also the tail.
  const std::string plain(37, 'x');
  // The index stops before plain.size(), so at least one 'x' follows the inserted text. The
  // trailing data case below depends on that byte.
  for (size_t at = 0; at < plain.size(); ++at) {
    SCOPED_TRACE(at);
    // Inserts text before byte `at` of the plain string. Once the opening quote is added, the
    // inserted text starts at input offset at + 1, which is where the expected offsets come from.
    auto with = [&](std::string_view inner) { return plain.substr(0, at) + std::string(inner) + plain.substr(at); };
    // Returns the decoded text or the error message, so success and failure can be compared in the
    // same way.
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
    // The inserted quote sits at at + 1 and closes the string early. The 'x' right after it, at at
    // + 2, is then the first byte of trailing data.
    EXPECT_EQ(text("\"" + with("\"") + "\""),
              "json: trailing data after top-level value (offset " + std::to_string(at + 2) + ")");
  }
  const std::string open = "\"" + plain;
  // One quote and 37 bytes were read, so the end of input lies at offset 38.
  EXPECT_EQ(Parse(open).error().Message(), "json: unexpected end of input (offset 38)");
}

// max_depth counts open containers. With 64 brackets and a limit of 63, the bracket at offset 63
// is the 64th and is refused, and the path holds one "[0]" for each of the 63 already open.
TEST(JsonTokenizer, Depth) {
  std::string deep = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(Parse(deep, {.max_depth = 64}));
  auto err = Parse(deep, {.max_depth = 63}).error();
  EXPECT_TRUE(Is(err, ErrTooDeep));
  EXPECT_EQ(
      err.Message(), "json: nesting exceeds 63 levels at \"" + [] {
        std::string p;
        for (int i = 0; i < 63; ++i) p += "[0]";
        return p;
      }() + "\" (offset 63)");
  // Objects count as arrays do: the inner object is the second level under a limit of one.
  EXPECT_TRUE(Is(Parse("{\"a\":{}}", {.max_depth = 1}).error(), ErrTooDeep));
  EXPECT_TRUE(Is(Parse("[]", {.max_depth = 0}).error(), ErrTooDeep));
  // A limit of zero refuses even an empty array, as the line above shows, but a scalar opens no
  // container and still passes.
  EXPECT_TRUE(Parse("1", {.max_depth = 0}));
  // Without a limit the tokenizer needs no stack of its own calls.
  std::string very = std::string(100000, '[') + std::string(100000, ']');
  // A negative max_depth lifts the limit. The tokenizer is driven directly here, so the test says
  // nothing about how deep a tree Parse can build.
  Tokenizer tz(very, {.max_depth = -1});
  int count = 0;
  for (;;) {
    auto tok = tz.Next();
    // ASSERT leaves the test at the first error; since errors are sticky, an EXPECT would let this
    // loop run forever.
    ASSERT_TRUE(tok);
    if (tok->kind == TokenKind::kEnd) break;
    ++count;
  }
  // 100000 opening and 100000 closing brackets; the loop breaks at kEnd before counting it.
  EXPECT_EQ(count, 200000);
}

TEST(JsonTokenizer, Duplicates) {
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

// The calls follow the document from left to right, and each depends on where the previous one
// left the tokenizer. Moving or dropping a call shifts the meaning of all that come after it.
TEST(JsonTokenizer, RawSpansSkipAndPeek) {
  std::string_view doc = R"( {"a" : [1, {"x": "\u0041"}], "b": "s\n", "c": 7 } )";
  Tokenizer tz(doc);
  ASSERT_EQ(tz.Next()->kind, TokenKind::kBeginObject);
  auto key = tz.Next();
  EXPECT_EQ(key->raw, "\"a\"");
  // The leading space is byte 0 and the brace byte 1, so the key, counted from its opening quote,
  // starts at 2.
  EXPECT_EQ(key->offset, 2u);
  // PeekByte skips white space, here the blank before the colon, and takes nothing: the NextRaw
  // call below still finds the colon and passes over it itself.
  EXPECT_EQ(tz.PeekByte(), ':');
  auto raw = tz.NextRaw();
  ASSERT_TRUE(raw);
  // NextRaw takes a whole value in one step and returns its source text, with inner spacing and
  // escapes untouched.
  EXPECT_EQ(*raw, R"([1, {"x": "\u0041"}])");
  // After the skip, the path and depth are those of the member just read, not of anything inside
  // the skipped value.
  EXPECT_EQ(tz.Path(), "a");
  EXPECT_EQ(tz.Depth(), 1);
  // Reads the key "b", so that the next call returns its value.
  ASSERT_TRUE(tz.Next());
  auto s = tz.Next();
  EXPECT_EQ(s->text, "s\n");
  EXPECT_EQ(s->raw, R"("s\n")");
  EXPECT_EQ(tz.Path(), "b");
  // Reads the key "c"; the NextRaw call below then gives its scalar value.
  ASSERT_TRUE(tz.Next());
  EXPECT_EQ(*tz.NextRaw(), "7");
  EXPECT_EQ(tz.PeekByte(), '}');
  // Only the closing brace is left, but the top-level value is not complete until it has been
  // taken.
  EXPECT_FALSE(tz.Done());
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEndObject);
  EXPECT_TRUE(tz.Done());
  // Just a blank remains after the object. It is skipped, and an empty optional marks the end of
  // input.
  EXPECT_EQ(tz.PeekByte(), std::nullopt);
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEnd);
  // Asking again after the end is allowed and gives kEnd again.
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEnd);
}

// With allow_trailing_data the input is a run of top-level values, which need no separator where
// their ends are clear, as in "[2]{}".
TEST(JsonTokenizer, StreamOfValues) {
  Options stream{.allow_trailing_data = true};
  EXPECT_EQ(tokens("1 [2]{}\"x\"", stream), "n:1@0 [@0 n:2@1 ]@0 {@0 }@0 s:x@0");
  Tokenizer tz("{} ]", stream);
  ASSERT_TRUE(tz.NextRaw());
  // PeekByte reports the next byte whether or not it can start a value. The refusal comes only
  // when Next tries to read it.
  EXPECT_EQ(tz.PeekByte(), ']');
  EXPECT_TRUE(Is(tz.Next().error(), ErrSyntax));
  // Parse stops after the first value.
  EXPECT_EQ(Parse("{} garbage", stream)->size(), 0u);
}

// Parse keeps repeated members side by side in source order: Find returns the first and FindLast
// the last. Raw gives the source text of a value and Text its decoded content.
TEST(JsonParse, TreeKeepsOrderDuplicatesAndSpans) {
  std::string_view doc = R"({"z": 1, "a": [true, null, "\u00e9"], "z": {"n": -0.5e1}})";
  auto v = Parse(doc);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->IsObject());
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ(v->Members()[0].key, "z");
  EXPECT_EQ(v->Members()[1].key, "a");
  EXPECT_EQ(v->Raw(), doc);
  EXPECT_EQ(v->Find("z")->Raw(), "1");
  EXPECT_EQ(v->FindLast("z")->Raw(), R"({"n": -0.5e1})");
  // Offset 43 is that of the value's opening brace; the second "z" key itself starts at 38.
  EXPECT_EQ(v->FindLast("z")->Offset(), 43u);
  EXPECT_EQ(v->Find("missing"), nullptr);
  const Value& a = *v->Find("a");
  ASSERT_EQ(a.Elements().size(), 3u);
  EXPECT_TRUE(a.Elements()[0].Bool());
  EXPECT_TRUE(a.Elements()[1].IsNull());
  EXPECT_EQ(a.Elements()[2].Text(), "é");
  EXPECT_EQ(a.Elements()[2].Raw(), R"("\u00e9")");
  EXPECT_EQ(*v->FindLast("z")->Find("n")->Double(), -5.0);
  // Asking a value for the wrong type gives an error result, here for an array read as an integer.
  EXPECT_TRUE(Is(a.Int64().error(), ErrWrongType));
  // Find on a value that is not an object gives null, the same answer as for a missing member.
  EXPECT_EQ(Parse("[]")->Find("x"), nullptr);
}

// Whether a number is an integer is decided by its spelling: "2.0" and "1e3" are refused although
// their values are whole. The unsigned parser puts any minus sign out of range, even in "-0",
// which the signed parser reads as 0.
TEST(JsonNumbers, Conversions) {
  EXPECT_EQ(*ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseInt64("-0"), 0);
  EXPECT_EQ(*ParseUint64("18446744073709551615"), UINT64_MAX);
  // Brings results of different types down to a plain Error, so one table can hold them all. A
  // success becomes an empty Error, which then fails the Is check.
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
  for (const auto& b : bad) EXPECT_TRUE(Is(b.err, b.kind)) << b.err.Message();
  EXPECT_EQ(*ParseDouble("1e3"), 1000.0);
  EXPECT_EQ(*ParseDouble("1.7976931348623157e308"), 1.7976931348623157e308);
  EXPECT_EQ(*ParseDouble("5e-324"), 5e-324);
  // A value too small for a double becomes zero without an error, and the next check shows that it
  // keeps its sign. Only values that are too large give ErrRange.
  EXPECT_EQ(*ParseDouble("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(*ParseDouble("-1e-400")));
  // Digits and exponent have to be weighed together: this is 1e-404, although its exponent alone
  // says -380. The next line is 1e-325, below the smallest double, and a zero mantissa stays zero
  // whatever its exponent.
  EXPECT_EQ(*ParseDouble("0.000000000000000000000001e-380"), 0.0);
  EXPECT_EQ(*ParseDouble("100000e-330"), 0.0);
  EXPECT_EQ(*ParseDouble("0.0000e999"), 0.0);
  // The same weighing at the upper end: "0.001e312" is 1e309 and overflows, though its digits are
  // small. The row with the very long exponent must count as too large, not as a syntax error.
  for (std::string_view huge : {"1e999", "-1e999", "1.8e308", "1e99999999999999999999", "0.001e312",
                                "100000000000000000000e300"}) {
    auto d = ParseDouble(huge);
    EXPECT_TRUE(!d && Is(d.error(), ErrRange)) << huge;
  }
}

struct Cell {
  std::string name;
  int32_t port = 0;
};

// Has a field for each kind of target the reader tests need: scalars, an optional, lists, a nested
// object, raw text and a map. The initial values are what an absent optional member leaves behind.
struct Record {
  std::string id;
  bool enabled = false;
  int64_t count = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Cell cell;
  std::vector<Cell> routes;
  RawValue extra;
  std::map<std::string, int64_t> limits;
};

// Binds each member in turn and ignores the results of the single calls, because a failure is kept
// in the reader and returned by Finish. Finish must come last: only after all members have been
// named can a strict reader tell which ones are unknown.
Error readRecord(const Value& v, Mode mode, Record* rec, bool ignore_case = false) {
  ObjectReader r(v, mode);
  if (ignore_case) r.IgnoreCase();
  r.Required("id", &rec->id);
  r.Optional("enabled", &rec->enabled);
  r.Optional("count", &rec->count);
  r.Optional("big", &rec->big);
  r.Optional("ratio", &rec->ratio);
  r.Optional("note", &rec->note);
  r.Optional("tags", &rec->tags);
  // The callback gets a reader for the nested object. Its errors carry the outer path, as in
  // "cell.name", and no separate Finish is called on it.
  r.Optional("cell", [&](ObjectReader& c) {
    c.Required("name", &rec->cell.name);
    c.Optional("port", &rec->cell.port);
  });
  r.Optional("routes", &rec->routes, [](ObjectReader& c, Cell& cell) {
    c.Required("name", &cell.name);
    c.Optional("port", &cell.port);
    // A rule beyond the type check. Invalid reports it with the element's path, such as
    // "routes[0].port". An absent port keeps its default of 0 and passes.
    if (cell.port < 0) c.Invalid("port", "port must not be negative");
  });
  r.Optional("extra", &rec->extra);
  r.Optional("limits", &rec->limits);
  return r.Finish();
}

TEST(JsonObjectReader, ReadsARecord) {
  std::string_view doc = R"({"id": "r1", "enabled": true, "count": -3, "big": 18446744073709551615,
    "ratio": 0.25, "note": null, "tags": ["a", "b"], "cell": {"name": "c", "port": 443},
    "routes": [{"name": "x"}, {"name": "y", "port": 1}], "extra": {"k": [1, 2]},
    "limits": {"b": 2, "a": 1}})";
  auto v = Parse(doc);
  ASSERT_TRUE(v);
  Record rec;
  // Set beforehand so that the null in the document has something to reset; otherwise the check
  // for nullopt would pass even if nothing were done.
  rec.note = "old";
  // Comparing the message with "" instead of testing the Error prints the actual text on failure.
  ASSERT_EQ(readRecord(*v, Mode::kStrict, &rec).Message(), "");
  EXPECT_EQ(rec.id, "r1");
  EXPECT_TRUE(rec.enabled);
  EXPECT_EQ(rec.count, -3);
  EXPECT_EQ(rec.big, UINT64_MAX);
  EXPECT_EQ(rec.ratio, 0.25);
  EXPECT_EQ(rec.note, std::nullopt);
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec.cell.name, "c");
  EXPECT_EQ(rec.cell.port, 443);
  ASSERT_EQ(rec.routes.size(), 2u);
  EXPECT_EQ(rec.routes[1].name, "y");
  EXPECT_EQ(rec.routes[1].port, 1);
  // A RawValue keeps the source text with its spacing and is not rebuilt from the tree.
  EXPECT_EQ(rec.extra.text, R"({"k": [1, 2]})");
  EXPECT_EQ(rec.limits, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
}

// Strict mode adds four refusals: unknown members, repeated members, null for a required member,
// and null inside a list. Lenient mode accepts all of these. Missing members, wrong types, numbers
// out of range and failed rules are errors with the same text in both. Null for an optional member
// is fine either way. In lenient mode a null "id" counts as present, so it is not reported as
// missing.
TEST(JsonObjectReader, StrictAndLenientFailures) {
  struct Case {
    std::string_view doc;
    std::string_view strict;   // the strict reader's error text ("" for none)
    std::string_view lenient;  // the lenient reader's
    const Kind* kind;          // of the strict error
  } cases[] = {
      {R"({"id":"a","bogus":1})", "json: unknown member at \"bogus\"", "", &ErrUnknownMember},
      {R"({"id":"a","cell":{"name":"n","x":{}}})", "json: unknown member at \"cell.x\"", "",
       &ErrUnknownMember},
      {R"({"id":"a","id":"b"})", "json: duplicate member at \"id\"", "", &ErrDuplicateMember},
      {R"({"id":"a","routes":[{"name":"x"},{"name":"y","name":"z"}]})",
       "json: duplicate member at \"routes[1].name\"", "", &ErrDuplicateMember},
      {R"({"id":"a","limits":{"q":1,"q":2}})", "json: duplicate member at \"limits.q\"", "",
       &ErrDuplicateMember},
      {R"({"id":null})", "json: null not allowed at \"id\"", "", &ErrNull},
      {R"({"id":"a","cell":{"name":null}})", "json: null not allowed at \"cell.name\"", "",
       &ErrNull},
      {R"({"id":"a","tags":["x",null]})", "json: null not allowed at \"tags[1]\"", "", &ErrNull},
      {R"({"id":"a","count":null,"cell":null,"routes":null})", "", "", nullptr},
      {R"({"id":"a","routes":[null]})", "json: null not allowed at \"routes[0]\"", "", &ErrNull},
      {R"({})", "json: missing required member at \"id\"",
       "json: missing required member at \"id\"", &ErrMissingMember},
      {R"({"id":"a","cell":{}})", "json: missing required member at \"cell.name\"",
       "json: missing required member at \"cell.name\"", &ErrMissingMember},
      {R"({"id":5})", "json: want string, got number at \"id\"",
       "json: want string, got number at \"id\"", &ErrWrongType},
      {R"({"id":"a","routes":[{"name":"x"},{"name":7}]})",
       "json: want string, got number at \"routes[1].name\"",
       "json: want string, got number at \"routes[1].name\"", &ErrWrongType},
      {R"({"id":"a","routes":{}})", "json: want array, got object at \"routes\"",
       "json: want array, got object at \"routes\"", &ErrWrongType},
      {R"({"id":"a","cell":[]})", "json: want object, got array at \"cell\"",
       "json: want object, got array at \"cell\"", &ErrWrongType},
      {R"({"id":"a","count":2.0})", "json: number is not an integer at \"count\"",
       "json: number is not an integer at \"count\"", &ErrNotInteger},
      {R"({"id":"a","count":1e3})", "json: number is not an integer at \"count\"",
       "json: number is not an integer at \"count\"", &ErrNotInteger},
      {R"({"id":"a","count":"1"})", "json: want integer, got string at \"count\"",
       "json: want integer, got string at \"count\"", &ErrWrongType},
      {R"({"id":"a","cell":{"name":"n","port":2147483648}})",
       "json: number out of range for int32 at \"cell.port\"",
       "json: number out of range for int32 at \"cell.port\"", &ErrRange},
      {R"({"id":"a","big":-1})", "json: number out of range for uint64 at \"big\"",
       "json: number out of range for uint64 at \"big\"", &ErrRange},
      {R"({"id":"a","ratio":1e400})", "json: number out of range for float64 at \"ratio\"",
       "json: number out of range for float64 at \"ratio\"", &ErrRange},
      {R"({"id":"a","routes":[{"name":"x","port":-1}]})",
       "json: port must not be negative at \"routes[0].port\"",
       "json: port must not be negative at \"routes[0].port\"", &ErrInvalidValue},
      {R"([])", "json: want object, got array", "json: want object, got array", &ErrWrongType},
      {R"(null)", "json: want object, got null", "json: want object, got null", &ErrWrongType},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.doc);
    // Every document is well-formed JSON, and Parse keeps repeated keys by default, so the errors
    // expected below come from the reader.
    ASSERT_TRUE(v) << c.doc;
    // Each mode fills its own record, so nothing left by the strict reading affects the lenient
    // one.
    Record strict, lenient;
    Error err = readRecord(*v, Mode::kStrict, &strict);
    EXPECT_EQ(err.Message(), c.strict) << c.doc;
    // The kind is null in the row that succeeds even in strict mode, where there is no error to
    // classify.
    if (c.kind != nullptr) {
      EXPECT_TRUE(Is(err, *c.kind)) << c.doc;
    }
    EXPECT_EQ(readRecord(*v, Mode::kLenient, &lenient).Message(), c.lenient) << c.doc;
  }
}

TEST(JsonObjectReader, LenientRules) {
  auto v = Parse(R"({"id":"a","id":"b","count":null,"note":null,"cell":{"name":"n","x":1},
                    "tags":[null,"t"]})");
  ASSERT_TRUE(v);
  Record rec;
  // Values are set before reading, so the checks can tell "left alone" from "reset".
  rec.count = 9;
  rec.note = "keep?";
  ASSERT_EQ(readRecord(*v, Mode::kLenient, &rec).Message(), "");
  EXPECT_EQ(rec.id, "b");             // the last duplicate counts
  EXPECT_EQ(rec.count, 9);            // null leaves a field unset
  EXPECT_EQ(rec.note, std::nullopt);  // and resets an optional
  // A null list element is not dropped: it becomes an empty string and keeps its place, so the
  // later indexes still match the document.
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"", "t"}));

  // Strict reading that allows duplicates: the last occurrence counts.
  ObjectReader r(*v, Mode::kStrict);
  // Lifts only the rule on repeated members; the rest of strict mode stays in force.
  r.AllowDuplicates();
  std::string id;
  r.Required("id", &id);
  // Ignore marks a member as known without reading it. Without these four calls the strict Finish
  // would report unknown members.
  r.Ignore("count");
  r.Ignore("note");
  r.Ignore("cell");
  r.Ignore("tags");
  EXPECT_EQ(r.Finish().Message(), "");
  EXPECT_EQ(id, "b");
}

// An exact match wins wherever it stands, so "exact" beats the later "NAMe". If there are only
// folded matches, the last one counts. Folding covers whole names and goes beyond ASCII. The
// Kelvin literal is split because "e" is a hex digit and would be drawn into the escape before it.
TEST(JsonObjectReader, IgnoreCasePrefersExactMatch) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  } cases[] = {
      {R"({"NAME":"upper"})", "upper"},
      {R"({"Name":"folded","name":"exact","NAMe":"later"})", "exact"},
      {R"({"nAme":"first","NAME":"last"})", "last"},
      {"{\"\xE2\x84\xAA"
       "ey\":\"kelvin\"}",
       "kelvin"},  // KELVIN SIGN folds with k
      {R"({"names":"no"})", ""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.doc);
    ASSERT_TRUE(v);
    std::string got, key;
    ObjectReader r(*v, Mode::kLenient);
    r.IgnoreCase();
    // The Kelvin row is the only document containing "ey", and it is read as "key"; the others are
    // read as "name".
    r.Optional(c.doc.find("ey") != std::string_view::npos ? "key" : "name", &got);
    EXPECT_EQ(r.Finish().Message(), "");
    EXPECT_EQ(got, c.want) << c.doc;
  }
  // Without IgnoreCase keys match exactly; strict mode then sees an unknown member.
  auto v = Parse(R"({"Name":"x"})");
  std::string got;
  ObjectReader r(*v, Mode::kStrict);
  r.Optional("name", &got);
  EXPECT_TRUE(Is(r.Finish(), ErrUnknownMember));
}

// The strict error names the later member in its own spelling, so "name" followed by "NAME" is
// reported at "NAME". In the fourth row "other" is also unknown and comes earlier in the document,
// yet the duplicate is what gets reported.
TEST(JsonObjectReader, FoldedDuplicates) {
  struct Case {
    std::string_view doc;
    std::string_view strict;  // error text, "" for none
    std::string_view lenient_name;
  } cases[] = {
      {R"({"name":"a"})", "", "a"},
      {R"({"Name":"a","name":"b"})", "json: duplicate member at \"name\"", "b"},
      {R"({"name":"a","NAME":"b"})", "json: duplicate member at \"NAME\"", "b"},
      {R"({"name":"a","other":1,"nAmE":"b","NAME":"c"})", "json: duplicate member at \"nAmE\"",
       "c"},
      // Map keys are not record fields: they keep their own spelling.
      {R"({"name":"a","tags":{"k":"1","K":"2"}})", "", "a"},
      // Nested readers inherit the setting.
      {R"({"name":"a","cell":{"port":1,"PORT":2}})", "json: duplicate member at \"cell.PORT\"",
       "a"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    for (Mode mode : {Mode::kStrict, Mode::kLenient}) {
      ObjectReader r(*v, mode);
      // This pair of settings also changes which value a lenient reader takes: the last spelling
      // wins, even over an exact match. {"name":"a","NAME":"b"} gives "b", whereas with IgnoreCase
      // alone an exact match is preferred.
      r.IgnoreCase().RefuseFoldedDuplicates();
      std::string name;
      std::map<std::string, std::string> tags;
      int64_t port = 0;
      r.Optional("name", &name);
      r.Optional("tags", &tags);
      // The inner reader is given no settings of its own, so the error at "cell.PORT" shows that
      // they are passed down.
      r.Optional("cell", [&](ObjectReader& cell) { cell.Optional("port", &port); });
      Error err = r.Finish();
      if (mode == Mode::kStrict) {
        EXPECT_EQ(err.Message(), c.strict) << c.doc;
        if (!c.strict.empty()) {
          EXPECT_TRUE(Is(err, ErrDuplicateMember));
        }
      } else {
        EXPECT_EQ(err.Message(), "") << c.doc;
        EXPECT_EQ(name, c.lenient_name) << c.doc;
      }
    }
  }
}

TEST(JsonObjectReader, ReaderAtAPath) {
  auto v = Parse(R"({"a":1,"b":2})");
  ASSERT_TRUE(v);
  // The third argument is put in front of each path the reader reports, for a value that was taken
  // out of a larger document.
  ObjectReader r(*v, Mode::kStrict, "outer[3]");
  int64_t a = 0;
  r.Required("a", &a);
  EXPECT_EQ(r.Finish().Message(), R"(json: unknown member at "outer[3].b")");
}

// With this setting null empties a list or map, and the call counts as a successful read, even for
// a Required member in strict mode. Other fields keep their usual rules: an optional is reset and
// a plain string is left as it was.
TEST(JsonObjectReader, NullClearsLists) {
  auto v = Parse(R"({"tags":null,"limits":null,"routes":null,"note":null,"id":null})");
  ASSERT_TRUE(v);
  for (Mode mode : {Mode::kStrict, Mode::kLenient}) {
    Record rec;
    rec.id = "kept";
    rec.note = "gone";
    rec.tags = {"a"};
    rec.limits = {{"a", 1}};
    rec.routes = {Cell{"x", 1}};
    ObjectReader r(*v, mode);
    r.NullClearsLists();
    EXPECT_TRUE(r.Required("tags", &rec.tags));
    EXPECT_TRUE(r.Optional("limits", &rec.limits));
    EXPECT_TRUE(r.Optional("routes", &rec.routes, [](ObjectReader&, Cell&) {}));
    r.Optional("note", &rec.note);
    // Read as Optional because a strict Required refuses null for a plain string.
    r.Optional("id", &rec.id);
    EXPECT_EQ(r.Finish().Message(), "");
    EXPECT_TRUE(rec.tags.empty());
    EXPECT_TRUE(rec.limits.empty());
    EXPECT_TRUE(rec.routes.empty());
    EXPECT_EQ(rec.note, std::nullopt);
    EXPECT_EQ(rec.id, "kept");
  }
}

TEST(JsonObjectReader, Times) {
  Time t, u;
  std::optional<Time> maybe;
  // ReadObject parses the text, runs the callback and finishes the reader itself, so the callbacks
  // here do not call Finish.
  Error err =
      ReadObject(R"({"t":"2024-02-29T23:59:59.5+01:00","u":"2006-01-02T15:04:05Z","m":null})",
                 Mode::kStrict, [&](ObjectReader& r) {
                   r.Required("t", &t);
                   r.Required("u", &u);
                   // Required asks only that the member be present. An optional target can hold
                   // null, so strict mode accepts it here.
                   r.Required("m", &maybe);
                 });
  ASSERT_EQ(err.Message(), "");
  // The offset is applied on reading: 23:59:59.5 at +01:00 is 22:59:59.5 in UTC.
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-02-29T22:59:59.5Z");
  EXPECT_EQ(u.Unix(), 1136214245);
  EXPECT_EQ(maybe, std::nullopt);
  // 2024 is a leap year, so 29 February above is valid and the 30th is not. The calendar is
  // checked, not just the shape of the text.
  err = ReadObject(R"({"t":"2024-02-30T00:00:00Z"})", Mode::kLenient,
                   [&](ObjectReader& r) { r.Required("t", &t); });
  EXPECT_EQ(err.Message(), "json: want RFC 3339 time at \"t\"");
  err = ReadObject(R"({"t":5})", Mode::kLenient, [&](ObjectReader& r) { r.Required("t", &t); });
  // A value of the wrong type names what was found; a string that is not a time, as above, gets
  // the shorter message.
  EXPECT_EQ(err.Message(), "json: want RFC 3339 time, got number at \"t\"");
}

// Exactly one spelling is accepted for a given byte string. "YQ==" and "YR==" both carry the byte
// 0x61, but 'R' (17) sets one of the four spare bits that 'Q' (16) leaves clear. Missing padding,
// the URL alphabet and embedded blanks are refused as well.
TEST(JsonObjectReader, ByteStringsAreCanonicalBase64) {
  struct Case {
    std::string_view text;
    std::string_view err;
  } cases[] = {
      {R"("+/8AYQ==")", ""},
      {R"("")", ""},
      {R"("+/8AYR==")", "json: want standard padded Base64 at \"b\""},  // spare bits set
      {R"("+/8AYQ")", "json: want standard padded Base64 at \"b\""},
      {R"("-_8AYQ==")", "json: want standard padded Base64 at \"b\""},
      {R"("+/8A YQ==")", "json: want standard padded Base64 at \"b\""},
      {R"([1])", "json: want Base64 string, got array at \"b\""},
  };
  for (const auto& c : cases) {
    // Starts with a byte that is not in the expected result, so old content left in place would
    // show.
    std::vector<uint8_t> b{9};
    std::string doc = "{\"b\":" + std::string(c.text) + "}";
    Error err = ReadObject(doc, Mode::kStrict, [&](ObjectReader& r) { r.Required("b", &b); });
    EXPECT_EQ(err.Message(), c.err) << c.text;
    // The row for the empty string is two characters long, just its quotes, and is left out
    // because its result is not the four bytes below.
    if (!err && c.text.size() > 2) {
      // "+/8A" holds 62, 63, 60 and 0, which pack into fb ff 00; "YQ==" adds 61.
      EXPECT_EQ(b, (std::vector<uint8_t>{0xfb, 0xff, 0x00, 0x61}));
    }
  }
}

// White space around the object is allowed, but a second value is not, and empty input keeps its
// own kind, base::ErrEOF.
TEST(JsonObjectReader, ReadObjectRefusesTrailingData) {
  std::string id;
  auto read = [&](std::string_view text) {
    return ReadObject(text, Mode::kStrict, [&](ObjectReader& r) { r.Required("id", &id); });
  };
  EXPECT_EQ(read(" {\"id\":\"x\"}\n").Message(), "");
  EXPECT_EQ(id, "x");
  EXPECT_TRUE(Is(read("{\"id\":\"x\"}{}"), ErrTrailingData));
  EXPECT_TRUE(Is(read(""), base::ErrEOF));
  // A callback's own error is returned as it is.
  Error mine = NewError("mine");
  // A callback may return an Error instead of nothing. SameAs shows that it comes back unwrapped,
  // without the "json:" prefix or a path.
  EXPECT_TRUE(ReadObject("{}", Mode::kLenient, [&](ObjectReader&) { return mine; }).SameAs(mine));
}

// ---------------------------------------------------------------------------------------------
// Writer

std::string write(const std::function<void(Writer&)>& fn, WriterOptions options = {}) {
  Writer w(options);
  fn(w);
  // Writer calls return the writer for chaining and so cannot report failure themselves. The error
  // is held until Finish, which gives either the whole text or that error.
  auto out = w.Finish();
  return out ? *out : "ERR " + out.error().Message();
}

TEST(JsonWriter, Strings) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view want_no_html;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"", R"("")", R"("")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"\\ \b\f\n\r\t", R"("\\ \b\f\n\r\t")", R"("\\ \b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4),
       R"("\u0000\u0001\u001f)"
       "\x7f\"",
       R"("\u0000\u0001\u001f)"
       "\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")",
       R"("line\u2028para\u2029")"},
      {"bad\xff\xc3(ok\xc3\xa9",
       R"("bad\ufffd\ufffd(ok)"
       "\xc3\xa9\"",
       R"("bad\ufffd\ufffd(ok)"
       "\xc3\xa9\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"/ \xF0\x9F\x98\x80", "\"/ \xF0\x9F\x98\x80\"", "\"/ \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write([&](Writer& w) { w.String(c.in); }), c.want);
    EXPECT_EQ(write([&](Writer& w) { w.String(c.in); }, {.escape_html = false}), c.want_no_html);
  }
}

// Doubles use the shortest digits that read back to the same value. Exponent form starts at 1e21
// and below 1e-6: 1e20 and 0.000001 are written out, 1e21 and 1e-7 are not. Negative zero keeps
// its sign.
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e13, "1.23456789e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {12345.678, "12345.678"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write([&](Writer& w) { w.Double(c.in); }), c.want) << c.want;
  }
  // An int8_t is a character type in C++ but must come out as a number. Number() copies its text
  // unchanged, so "-1.50e+3" keeps its trailing zero.
  EXPECT_EQ(write([](Writer& w) {
              w.BeginArray().Int(INT64_MIN).Uint(UINT64_MAX).Write(int8_t{-7}).Write(uint16_t{7});
              w.Number("-1.50e+3").EndArray();
            }),
            "[-9223372036854775808,18446744073709551615,-7,7,-1.50e+3]");
  // JSON has no form for NaN or infinity, so writing one makes the whole output fail rather than
  // putting null in its place.
  EXPECT_EQ(write([](Writer& w) { w.Double(NAN); }),
            "ERR json: cannot write: unsupported value NaN");
  EXPECT_EQ(write([](Writer& w) { w.Double(-INFINITY); }),
            "ERR json: cannot write: unsupported value -Inf");
  // Text handed to Number() is checked against the JSON grammar before it is accepted.
  EXPECT_EQ(write([](Writer& w) { w.Number("01"); }),
            "ERR json: cannot write: invalid number text");
}

struct Doc {
  std::string name = "n<1>";
  std::vector<int> ids{1, 2};
  std::vector<std::string> none;
  std::map<std::string, std::string> labels{{"b", "2"}, {"a", "1"}};
  std::optional<int> missing;
  std::vector<uint8_t> key{0xfb, 0xff, 0x00, 0x61};
};

// Sets like against like: the same empty list is written as [] by Member and dropped by
// MemberOmitEmpty, and the same empty optional is either null or left out. A vector of uint8_t
// becomes a Base64 string, while a vector of int becomes an array.
void writeDoc(Writer& w, const Doc& d) {
  w.BeginObject()
      .Member("name", d.name)
      .Member("ids", d.ids)
      .Member("none", d.none)
      .MemberOmitEmpty("omitted", d.none)
      .Member("labels", d.labels)
      .Member("missing", d.missing)
      .MemberOmitEmpty("missing2", d.missing)
      .Member("key", d.key)
      .Key("empty_object")
      .BeginObject()
      .EndObject()
      .Key("nested")
      .BeginArray()
      .BeginObject()
      .Member("x", true)
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .EndObject();
}

TEST(JsonWriter, CompactAndIndented) {
  Doc d;
  EXPECT_EQ(write([&](Writer& w) { writeDoc(w, d); }),
            R"({"name":"n\u003c1\u003e","ids":[1,2],"none":[],"labels":{"a":"1","b":"2"},)"
            R"("missing":null,"key":"+/8AYQ==","empty_object":{},"nested":[{"x":true},[]]})");
  // Indentation changes only the layout. Empty arrays and objects stay on one line as [] and {},
  // even when nested.
  EXPECT_EQ(write([&](Writer& w) { writeDoc(w, d); }, {.indent = true, .final_newline = true}),
            R"({
  "name": "n\u003c1\u003e",
  "ids": [
    1,
    2
  ],
  "none": [],
  "labels": {
    "a": "1",
    "b": "2"
  },
  "missing": null,
  "key": "+/8AYQ==",
  "empty_object": {},
  "nested": [
    {
      "x": true
    },
    []
  ]
}
)");
  EXPECT_EQ(write([](Writer& w) { w.BeginArray().EndArray(); }, {.indent = true}), "[]");
  // The final newline does not depend on indentation.
  EXPECT_EQ(write([](Writer& w) { w.Int(1); }, {.final_newline = true}), "1\n");
}

// Keys are sorted by byte value, so "B" comes before "a" and the two-byte "é" comes last. An
// unordered_map has no fixed order of its own, so without sorting the output could differ between
// runs or platforms.
TEST(JsonWriter, SortedMapsAndOmitEmpty) {
  std::unordered_map<std::string, int> m{{"b", 2}, {"\xc3\xa9", 4}, {"B", 1}, {"a", 3}, {"", 0}};
  EXPECT_EQ(write([&](Writer& w) { w.Write(m); }), "{\"\":0,\"B\":1,\"a\":3,\"b\":2,\"é\":4}");
  // The callback writes just the value; SortedMap has already written the key.
  EXPECT_EQ(write([&](Writer& w) { w.SortedMap(m, [](Writer& w, int v) { w.Bool(v % 2 == 0); }); }),
            "{\"\":true,\"B\":false,\"a\":false,\"b\":true,\"é\":true}");
  // Empty means false, zero, an empty string or container, an unset optional or an empty RawValue.
  // An optional that holds "" is set, so it is kept.
  EXPECT_EQ(write([](Writer& w) {
              w.BeginObject()
                  .MemberOmitEmpty("b", false)
                  .MemberOmitEmpty("i", 0)
                  .MemberOmitEmpty("d", 0.0)
                  .MemberOmitEmpty("s", std::string())
                  .MemberOmitEmpty("m", std::map<std::string, int>())
                  .MemberOmitEmpty("o", std::optional<std::string>())
                  .MemberOmitEmpty("r", RawValue{})
                  .MemberOmitEmpty("kept", std::optional<std::string>(""))
                  .MemberOmitEmpty("n", -1)
                  .EndObject();
            }),
            R"({"kept":"","n":-1})");
}

TEST(JsonWriter, RawMembers) {
  std::string_view raw = " {\"b\" : [1 , \"<x>\xE2\x80\xA8\", {}],\n \"a\":\"\\u003c\"} ";
  auto member = [&](RawForm form, WriterOptions options = {}) {
    return write([&](Writer& w) { w.BeginObject().Key("r").Raw(raw, form).EndObject(); }, options);
  };
  EXPECT_EQ(member(RawForm::kAsGiven),
            "{\"r\":{\"b\" : [1 , \"<x>\xE2\x80\xA8\", {}],\n \"a\":\"\\u003c\"}}");
  EXPECT_EQ(member(RawForm::kCompact), R"({"r":{"b":[1,"\u003cx\u003e\u2028",{}],"a":"\u003c"}})");
  EXPECT_EQ(member(RawForm::kCompact, {.escape_html = false}),
            R"({"r":{"b":[1,"<x>\u2028",{}],"a":"\u003c"}})");
  EXPECT_EQ(member(RawForm::kCompact, {.indent = true}), R"({
  "r": {
    "b": [
      1,
      "\u003cx\u003e\u2028",
      {}
    ],
    "a": "\u003c"
  }
})");
  // Raw text is checked before it is accepted. The offset in the inner message counts from the
  // start of the raw text, not of the output.
  EXPECT_EQ(write([](Writer& w) { w.BeginArray().Raw("{").EndArray(); }),
            "ERR json: cannot write: invalid raw JSON: json: unexpected end of input (offset 1)");
  EXPECT_EQ(write([](Writer& w) { w.Raw("1 2"); }),
            "ERR json: cannot write: invalid raw JSON: json: trailing data after top-level value "
            "(offset 2)");
  // An empty RawValue stands for null, which keeps the array well formed.
  EXPECT_EQ(
      write([](Writer& w) { w.BeginArray().Write(RawValue{}).Write(RawValue{"7"}).EndArray(); }),
      "[null,7]");
}

// The fraction drops trailing zeros: 120000000 nanoseconds is written as .12, and a whole second
// has no fraction at all.
TEST(JsonWriter, Times) {
  EXPECT_EQ(write([](Writer& w) {
              w.BeginArray()
                  .Time(Time::FromUnix(1136214245, 0))
                  .Write(Time::FromUnix(1136214245, 120000000))
                  .Write(std::optional<Time>())
                  .EndArray();
            }),
            R"(["2006-01-02T15:04:05Z","2006-01-02T15:04:05.12Z",null])");
}

TEST(JsonWriter, TreeRoundTrip) {
  std::string_view doc = R"({"a":[1.50,"\u00e9\u2028<"],"a":{"b":null,"c":false}})";
  auto v = Parse(doc);
  ASSERT_TRUE(v);
  EXPECT_EQ(write([&](Writer& w) { w.Write(*v); }),
            R"({"a":[1.50,"é\u2028\u003c"],"a":{"b":null,"c":false}})");
}

// Several rows also leave a container open, yet Finish reports the misuse and not "incomplete
// value", so the first error is the one kept. A second key in a row has the same message as a key
// outside an object, because a value is due at that point.
TEST(JsonWriter, Misuse) {
  struct Case {
    std::function<void(Writer&)> fn;
    std::string_view want;
  } cases[] = {
      {[](Writer& w) { w.Key("a"); }, "a key outside an object"},
      {[](Writer& w) { w.BeginObject().Int(1); }, "an object member without a key"},
      {[](Writer& w) { w.BeginObject().Key("a").Key("b"); }, "a key outside an object"},
      {[](Writer& w) { w.BeginObject().EndArray(); }, "EndArray without its array"},
      {[](Writer& w) { w.BeginArray().EndArray().EndArray(); }, "EndArray without its array"},
      {[](Writer& w) { w.Int(1).Int(2); }, "a second top-level value"},
      {[](Writer& w) { w.BeginObject().Key("a"); }, "incomplete value"},
      {[](Writer&) {}, "incomplete value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.fn), "ERR json: cannot write: " + std::string(c.want));
  }
  Writer w;
  w.Key("x");
  EXPECT_TRUE(Is(w.Finish().error(), ErrWrite));
}

TEST(JsonCompact, DropsOnlyWhiteSpace) {
  // Escapes, number texts, key order and repeated keys stay exactly as written.
  auto out =
      Compact(" {\"b\" : [ 1.0 , 2e3 ,\n\"x \\u00e9\\\" <&>\" ],\t\"a\":null, \"a\" : { } } ");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, R"({"b":[1.0,2e3,"x \u00e9\" <&>"],"a":null,"a":{}})");
  EXPECT_TRUE(Is(Compact("{\"a\":1} x").error(), ErrTrailingData));
  EXPECT_TRUE(Is(Compact("[\"\xff\"]").error(), ErrInvalidUTF8));
  // Empty input matches ErrSyntax here, whereas ReadObject reports base::ErrEOF for it.
  EXPECT_TRUE(Is(Compact("").error(), ErrSyntax));
}

}  // namespace
}  // namespace base::json
