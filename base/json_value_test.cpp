/*
 * Checks the tree that Parse() builds and the text that Compact() returns, on small documents with
 * nested containers and repeated keys. One test reads values back through the tree, one looks at
 * vector capacities to see how containers were allocated, and one compares compacted text and its
 * errors.
 */
#include "base/json_value.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base::json {
namespace {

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
  EXPECT_EQ(v->FindLast("z")->Offset(), 43u);
  EXPECT_EQ(v->Find("missing"), nullptr);
  const Value& a = *v->Find("a");
  ASSERT_EQ(a.Elements().size(), 3u);
  EXPECT_TRUE(a.Elements()[0].Bool());
  EXPECT_TRUE(a.Elements()[1].IsNull());
  EXPECT_EQ(a.Elements()[2].Text(), "é");
  EXPECT_EQ(a.Elements()[2].Raw(), R"("\u00e9")");
  EXPECT_EQ(*v->FindLast("z")->Find("n")->Double(), -5.0);
  EXPECT_TRUE(Is(a.Int64().error(), ErrWrongType));
  EXPECT_EQ(Parse("[]")->Find("x"), nullptr);
}

// Every container holds its children in one allocation of the exact size.
TEST(JsonParse, TreeSizesContainersExactly) {
  std::string_view doc = R"({"a": "x", "b": [], "c": [1, 2, 3, 4, 5], "d": {"k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5}})";
  auto v = Parse(doc);
  ASSERT_TRUE(v);
  // Five children tell exact sizes from growth: a vector that doubles from one would end with
  // capacity 8.
  EXPECT_EQ(v->Find("c")->Elements().capacity(), 5u);
  EXPECT_EQ(v->Find("d")->Members().capacity(), 5u);
  EXPECT_EQ(v->Members().capacity(), 4u);
  EXPECT_EQ(v->Find("d")->Members()[4].key, "k5");
}

TEST(JsonCompact, DropsOnlyWhiteSpace) {
  // Escapes, number texts, key order and repeated keys stay exactly as written.
  auto out =
      Compact(" {\"b\" : [ 1.0 , 2e3 ,\n\"x \\u00e9\\\" <&>\" ],\t\"a\":null, \"a\" : { } } ");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, R"({"b":[1.0,2e3,"x \u00e9\" <&>"],"a":null,"a":{}})");
  EXPECT_TRUE(Is(Compact("{\"a\":1} x").error(), ErrTrailingData));
  // Invalid UTF-8 is refused and not copied through.
  EXPECT_TRUE(Is(Compact("[\"\xff\"]").error(), ErrInvalidUTF8));
  EXPECT_TRUE(Is(Compact("").error(), ErrSyntax));
}

}  // namespace
}  // namespace base::json
