/*
 * Checks the field-table reader and writer against one record that holds each supported kind of
 * field. The tests write and read back, apply nulls over filled fields, run the same documents in
 * strict and lenient mode, and inspect the typed error and raw values. Success is checked as an
 * empty error message, so a failing decode shows its text in the test output.
 */
#include "tunnel/util/jsonx/jsonx.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tunnel::util::jsonx {
namespace {

struct Inner {
  std::string Name;
  bool operator==(const Inner&) const = default;
  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("name", self.Name, kAlways);
  }
};

struct Base {
  std::string ID;
  bool operator==(const Base&) const = default;
  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("id", self.ID, kAlways);
  }
};

// Inherits Base to cover embedding, and leaves every member at its empty value by default so that
// omission can be tested with Rec{}.
struct Rec : Base {
  std::string S;
  int64_t N = 0;
  bool B = false;
  std::optional<bool> O;
  std::vector<std::string> L;
  std::map<std::string, std::string> M;
  Inner I;
  std::optional<Inner> OI;
  std::vector<Inner> LI;
  RawMessage Raw;

  bool operator==(const Rec&) const = default;
  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    // Runs first and with the whole record as self, which puts "id" ahead of "s" in the same
    // object rather than in a nested one.
    Base::JSONFields(self, v);
    v("s", self.S, kOmitEmpty);
    v("n", self.N, kOmitEmpty);
    v("b", self.B, kOmitEmpty);
    v("o", self.O, kOmitEmpty);
    v("l", self.L, kOmitEmpty);
    v("m", self.M, kOmitEmpty);
    v("i", self.I, kOmitEmpty);  // a record is written even when marked omit
    v("oi", self.OI, kOmitEmpty);
    v("li", self.LI, kOmitEmpty);
    v("raw", self.Raw, kOmitEmpty);
  }
};

constexpr Options kStrict{.Strict = true};
constexpr Options kLenient{};

TEST(Jsonx, WritesInTableOrderOmittingEmptyValues) {
  // "id" survives because it is kAlways, and "i" because a record without an empty() method never
  // counts as empty.
  EXPECT_EQ(Marshal(Rec{}), R"({"id":"","i":{"name":""}})");
  Rec r;
  r.ID = "x";
  r.S = "<s>";
  r.N = -1;
  r.B = true;
  // A present optional is not empty even when it holds false, so "o":false must appear, whereas a
  // plain bool set to false would be left out.
  r.O = false;
  r.L = {"a"};
  // Given out of order on purpose: the expected text has "a" before "b".
  r.M = {{"b", "2"}, {"a", "1"}};
  r.OI = Inner{};
  r.LI = {Inner{"n"}};
  // The space after the colon and the one in the list must survive, since raw bytes are written
  // without being reformatted.
  r.Raw.Bytes = R"({"k": [1, 2]})";
  std::string text = Marshal(r);
  EXPECT_EQ(text, R"({"id":"x","s":"\u003cs\u003e","n":-1,"b":true,"o":false,"l":["a"],)"
                  R"("m":{"a":"1","b":"2"},"i":{"name":""},"oi":{"name":""},"li":[{"name":"n"}],)"
                  R"("raw":{"k": [1, 2]}})");
  // Reading the text back must restore the escaped "<s>" and the present but empty OI, or the
  // comparison fails.
  Rec back;
  ASSERT_EQ(UnmarshalWithOptions(text, &back, kStrict).Message(), "");
  EXPECT_EQ(back, r);
}

// Each field starts with a non-default value, so a field that was cleared can be told from one
// that was left alone.
TEST(Jsonx, NullRules) {
  Rec r;
  r.ID = "kept";
  r.N = 7;
  r.O = true;
  r.L = {"a"};
  r.M = {{"a", "1"}};
  r.I.Name = "kept";
  r.OI = Inner{"gone"};
  ASSERT_EQ(UnmarshalWithOptions(
                R"({"id":null,"n":null,"o":null,"l":null,"m":null,"i":null,"oi":null,"raw":null})",
                &r, kStrict)
                .Message(),
            "");
  EXPECT_EQ(r.ID, "kept");
  EXPECT_EQ(r.N, 7);
  EXPECT_EQ(r.O, std::nullopt);
  EXPECT_TRUE(r.L.empty());
  EXPECT_TRUE(r.M.empty());
  EXPECT_EQ(r.I.Name, "kept");
  EXPECT_EQ(r.OI, std::nullopt);
  // ReadValue asks for a custom ReadJSON before it looks for null, so a raw field records the null
  // instead of skipping it.
  EXPECT_EQ(r.Raw.Bytes, "null");

  // Null elements and map values read as zero values; a top-level null changes nothing.
  ASSERT_EQ(
      UnmarshalWithOptions(R"({"l":["x",null],"m":{"k":null},"li":[null]})", &r, kStrict).Message(),
      "");
  // The list is built afresh: a new "" is appended for the second element, and its null leaves
  // that untouched.
  EXPECT_EQ(r.L, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(r.M, (std::map<std::string, std::string>{{"k", ""}}));
  EXPECT_EQ(r.LI, std::vector<Inner>{Inner{}});
  Rec before = r;
  ASSERT_EQ(UnmarshalWithOptions("null", &r, kStrict).Message(), "");
  EXPECT_EQ(r, before);
}

// Every document is decoded in both modes; an empty expected text means success. Paths name the
// exact spot, as in "li[1].x" for the second list element, and a folded duplicate is reported
// under its later spelling, "S". The trailing text is found at offset 11 because the object takes
// ten bytes and a space follows.
TEST(Jsonx, StrictAndLenient) {
  struct Case {
    std::string_view doc;
    std::string_view strict;
    std::string_view lenient;
  } cases[] = {
      {R"({"ID":"a","S":"b","I":{"NAME":"c"}})", "", ""},
      {R"({"id":"a","x":1})", R"(json: unknown member at "x")", ""},
      {R"({"i":{"name":"a","x":{"deep":[1]}}})", R"(json: unknown member at "i.x")", ""},
      {R"({"li":[{"name":"a"},{"x":1}]})", R"(json: unknown member at "li[1].x")", ""},
      {R"({"s":"a","S":"b"})", R"(json: duplicate member at "S")", ""},
      {R"({"m":{"k":"a","k":"b"}})", R"(json: duplicate member at "m.k")", ""},
      {R"({"s":1})", R"(json: want string, got number at "s")",
       R"(json: want string, got number at "s")"},
      {R"({"oi":[]})", R"(json: want object, got array at "oi")",
       R"(json: want object, got array at "oi")"},
      {R"({"l":{}})", R"(json: want list, got object at "l")",
       R"(json: want list, got object at "l")"},
      {R"({"m":{"k":true}})", R"(json: want string, got boolean at "m.k")",
       R"(json: want string, got boolean at "m.k")"},
      {R"({"n":1.5})", R"(json: number is not an integer at "n")",
       R"(json: number is not an integer at "n")"},
      {R"({"n":9223372036854775808})", R"(json: number out of range for int64 at "n")",
       R"(json: number out of range for int64 at "n")"},
      {R"({"id":"a"} trailing)", "", "json: trailing data after top-level value (offset 11)"},
      {"[]", "json: want object, got array", "json: want object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Each mode gets its own fresh record, because a failed decode may leave its target partly
    // filled.
    Rec strict, lenient;
    EXPECT_EQ(UnmarshalWithOptions(c.doc, &strict, kStrict).Message(), c.strict);
    EXPECT_EQ(UnmarshalWithOptions(c.doc, &lenient, kLenient).Message(), c.lenient);
  }
  // Lenient mode: the last of two spellings counts.
  Rec r;
  ASSERT_EQ(UnmarshalWithOptions(R"({"S":"first","s":"second","x":1})", &r, kLenient).Message(),
            "");
  EXPECT_EQ(r.S, "second");
}

// The mismatch arises two levels down and passes through the object readers and the list, yet must
// still be found by its concrete type.
TEST(Jsonx, TypeMismatchError) {
  Rec r;
  base::Error err = UnmarshalWithOptions(R"({"li":[{"name":["x"]}]})", &r, kLenient);
  const auto* m = base::As<TypeMismatchError>(err);
  ASSERT_NE(m, nullptr);
  // Built step by step: "li", then "[0]" from the list, then ".name" from JoinPath.
  EXPECT_EQ(m->Path(), "li[0].name");
  EXPECT_EQ(m->Found(), "array");
  EXPECT_EQ(m->Expected(), "string");
  EXPECT_TRUE(base::Is(err, base::json::ErrWrongType));
}

// Whitespace around the value is dropped, while the spacing inside it is kept on reading and on
// writing.
TEST(Jsonx, RawMessage) {
  RawMessage raw;
  ASSERT_EQ(UnmarshalWithOptions(R"( [1, {"a": null}] )", &raw, kLenient).Message(), "");
  EXPECT_EQ(raw.Bytes, R"([1, {"a": null}])");
  EXPECT_EQ(Marshal(raw), R"([1, {"a": null}])");
  EXPECT_EQ(Marshal(RawMessage{}), "null");
}

}  // namespace
}  // namespace tunnel::util::jsonx
