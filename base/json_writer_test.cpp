/*
 * Checks the JSON writer by comparing complete output texts, so separators, escapes and layout are
 * all pinned at once. Tests hand a callback to `write`, which runs it on a new writer and turns
 * the finished text or the failure into one string. Successes and misuse are therefore compared
 * the same way, and no state passes from one check to the next.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace base::json {
namespace {

// A failure comes back as "ERR " plus its message. No JSON value starts with "E", so a failure
// cannot pass for written output.
std::string write(const std::function<void(Writer&)>& fn, WriterOptions options = {}) {
  Writer w(options);
  fn(w);
  auto out = w.Finish();
  return out ? *out : "ERR " + out.error().Message();
}

TEST(JsonWriter, Strings) {
  struct Case {
    std::string_view in;
    std::string_view want;
    // Differs from `want` only for "<", ">" and "&"; U+2028 and U+2029 are escaped under both
    // settings.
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

// The table brackets both switches of notation: 1e20 is written out in full but 1e21 is not, and
// 1e-6 is plain but 1e-7 is not. Positive exponents carry a "+", and negative zero keeps its sign.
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
  EXPECT_EQ(write([](Writer& w) {
              // The two extremes would lose digits if they passed through a double. An int8_t must
              // come out as a number, not as a character.
              w.BeginArray().Int(INT64_MIN).Uint(UINT64_MAX).Write(int8_t{-7}).Write(uint16_t{7});
              w.Number("-1.50e+3").EndArray();
            }),
            "[-9223372036854775808,18446744073709551615,-7,7,-1.50e+3]");
  EXPECT_EQ(write([](Writer& w) { w.Double(NAN); }),
            "ERR json: cannot write: unsupported value NaN");
  EXPECT_EQ(write([](Writer& w) { w.Double(-INFINITY); }),
            "ERR json: cannot write: unsupported value -Inf");
  // JSON's grammar forbids a leading zero.
  EXPECT_EQ(write([](Writer& w) { w.Number("01"); }),
            "ERR json: cannot write: invalid number text");
}

struct Doc {
  std::string name = "n<1>";
  std::vector<int> ids{1, 2};
  std::vector<std::string> none;
  std::map<std::string, std::string> labels{{"b", "2"}, {"a", "1"}};
  std::optional<int> missing;
  // Picked to reach both special Base64 characters and the padding: fb ff 00 gives "+/8A", and the
  // lone 61 gives "YQ==".
  std::vector<uint8_t> key{0xfb, 0xff, 0x00, 0x61};
};

// Passes the same empty values through Member, which writes [] or null, and through
// MemberOmitEmpty, which must leave neither key nor comma behind.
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
  // The line break before the closing delimiter of the raw string is the final newline, so it is
  // part of the expected text.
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
  EXPECT_EQ(write([](Writer& w) { w.Int(1); }, {.final_newline = true}), "1\n");
}

TEST(JsonWriter, SortedMapsAndOmitEmpty) {
  // Keys compare as unsigned bytes, so "B" (0x42) precedes "a" (0x61), and "é", starting with
  // 0xc3, comes last. The map's own iteration order is unspecified, so only sorting makes the
  // output predictable.
  std::unordered_map<std::string, int> m{{"b", 2}, {"\xc3\xa9", 4}, {"B", 1}, {"a", 3}, {"", 0}};
  EXPECT_EQ(write([&](Writer& w) { w.Write(m); }), "{\"\":0,\"B\":1,\"a\":3,\"b\":2,\"é\":4}");
  EXPECT_EQ(write([&](Writer& w) { w.SortedMap(m, [](Writer& w, int v) { w.Bool(v % 2 == 0); }); }),
            "{\"\":true,\"B\":false,\"a\":false,\"b\":true,\"é\":true}");
  // An optional holding "" is kept, because only the absence of a value counts as empty, not what
  // the optional holds.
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
  // Mixes white space around and inside the value, unescaped "<", ">" and U+2028, and a "<" that
  // is already escaped.
  std::string_view raw = " {\"b\" : [1 , \"<x>\xE2\x80\xA8\", {}],\n \"a\":\"\\u003c\"} ";
  auto member = [&](RawForm form, WriterOptions options = {}) {
    return write([&](Writer& w) { w.BeginObject().Key("r").Raw(raw, form).EndObject(); }, options);
  };
  // White space inside the value stays, while the blanks around it are gone. The strings are
  // untouched although HTML escaping is on by default.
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
  // The parser's message is nested in the writer's, with an offset counted within the raw text:
  // "{" ends at 1. The EndArray that follows does not replace this first failure.
  EXPECT_EQ(write([](Writer& w) { w.BeginArray().Raw("{").EndArray(); }),
            "ERR json: cannot write: invalid raw JSON: json: unexpected end of input (offset 1)");
  EXPECT_EQ(write([](Writer& w) { w.Raw("1 2"); }),
            "ERR json: cannot write: invalid raw JSON: json: trailing data after top-level value "
            "(offset 2)");
  EXPECT_EQ(
      write([](Writer& w) { w.BeginArray().Write(RawValue{}).Write(RawValue{"7"}).EndArray(); }),
      "[null,7]");
}

TEST(JsonWriter, Times) {
  EXPECT_EQ(write([](Writer& w) {
              // 120000000 ns becomes ".12", and a zero fraction drops the point as well.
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

// The last two cases make no wrong call; only Finish can tell that the value is incomplete.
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
  // Callers can test the kind of failure without matching its message.
  EXPECT_TRUE(Is(w.Finish().error(), ErrWrite));
}

}  // namespace
}  // namespace base::json
