/*
 * Checks how records are read from JSON text, mostly by comparing whole error messages so that the
 * wording and the member path are both pinned down. Many cases are tables of documents, each
 * parsed and then read by a fresh ObjectReader, often once strictly and once leniently. readRecord
 * serves the general cases, while tests of a single setting or type build a smaller reader of
 * their own. An empty message stands for success throughout.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace base::json {
namespace {

struct Cell {
  std::string name;
  int32_t port = 0;
};

// Holds a field for each kind of read under test: plain scalars, an optional, a list, a nested
// object, a list of objects, raw text and a map. The defaults let a test tell a field left alone
// from one that was written.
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

// Reads a Record through the calls that real readers use. Only id, and name inside a cell or
// route, are required, so a short document such as {"id":"a"} is complete. IgnoreCase has to be
// set before the first Required, and the nested readers take it over from r.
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
  r.Optional("cell", [&](ObjectReader& c) {
    c.Required("name", &rec->cell.name);
    c.Optional("port", &rec->cell.port);
  });
  r.Optional("routes", &rec->routes, [](ObjectReader& c, Cell& cell) {
    c.Required("name", &cell.name);
    c.Optional("port", &cell.port);
    // An absent port stays 0 and passes. If reading port has already failed, Invalid keeps that
    // earlier error.
    if (cell.port < 0) c.Invalid("port", "port must not be negative");
  });
  r.Optional("extra", &rec->extra);
  r.Optional("limits", &rec->limits);
  return r.Finish();
}

TEST(JsonObjectReader, ReadsARecord) {
  // The value of big is 2^64-1, the largest uint64, so it would show any detour through double.
  // The ratio 0.25 is exact in binary, which makes the plain equality check below valid.
  std::string_view doc = R"({"id": "r1", "enabled": true, "count": -3, "big": 18446744073709551615,
    "ratio": 0.25, "note": null, "tags": ["a", "b"], "cell": {"name": "c", "port": 443},
    "routes": [{"name": "x"}, {"name": "y", "port": 1}], "extra": {"k": [1, 2]},
    "limits": {"b": 2, "a": 1}})";
  auto v = Parse(doc);
  ASSERT_TRUE(v);
  Record rec;
  // Preset so that the null in the document has something to reset.
  rec.note = "old";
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
  // Raw text keeps the spaces of the source, so it is compared as written and not in compact form.
  EXPECT_EQ(rec.extra.text, R"({"k": [1, 2]})");
  EXPECT_EQ(rec.limits, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
}

TEST(JsonObjectReader, StrictAndLenientFailures) {
  // Each document is read in both modes. Unknown members, duplicates and nulls fail only when
  // strict; wrong types, bad numbers and missing members fail in both. 2147483648 is one above the
  // int32 maximum, 1e400 is beyond the largest double, and -1 is a valid integer literal, so for
  // uint64 it is a range error and not a type error. The row of nulls for optional members passes
  // in both modes. Paths combine keys and indexes, as in routes[1].name.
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
    ASSERT_TRUE(v) << c.doc;
    // Separate records keep the strict read, which may stop halfway, from leaving values behind
    // for the lenient one.
    Record strict, lenient;
    Error err = readRecord(*v, Mode::kStrict, &strict);
    EXPECT_EQ(err.Message(), c.strict) << c.doc;
    // The kind is null only for the row that succeeds in strict mode.
    if (c.kind != nullptr) {
      EXPECT_TRUE(Is(err, *c.kind)) << c.doc;
    }
    EXPECT_EQ(readRecord(*v, Mode::kLenient, &lenient).Message(), c.lenient) << c.doc;
  }
}

TEST(JsonObjectReader, LenientRules) {
  // One document breaks several strict rules at once: id is repeated, cell has the unknown member
  // x and tags holds a null.
  auto v = Parse(R"({"id":"a","id":"b","count":null,"note":null,"cell":{"name":"n","x":1},
                    "tags":[null,"t"]})");
  ASSERT_TRUE(v);
  Record rec;
  rec.count = 9;
  rec.note = "keep?";
  ASSERT_EQ(readRecord(*v, Mode::kLenient, &rec).Message(), "");
  EXPECT_EQ(rec.id, "b");             // the last duplicate counts
  EXPECT_EQ(rec.count, 9);            // null leaves a field unset
  EXPECT_EQ(rec.note, std::nullopt);  // and resets an optional
  // A null element keeps its place as a default value, so the list still has two entries and later
  // indexes do not shift.
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"", "t"}));

  // Strict reading that allows duplicates: the last occurrence counts.
  ObjectReader r(*v, Mode::kStrict);
  // Must come before the first Required, which triggers the duplicate check.
  r.AllowDuplicates();
  std::string id;
  r.Required("id", &id);
  // Without these calls Finish would report count, the first member not asked for. Ignore does not
  // look inside a value, so the unknown x in cell and the null in tags raise nothing.
  r.Ignore("count");
  r.Ignore("note");
  r.Ignore("cell");
  r.Ignore("tags");
  EXPECT_EQ(r.Finish().Message(), "");
  EXPECT_EQ(id, "b");
}

TEST(JsonObjectReader, IgnoreCasePrefersExactMatch) {
  // An exact key wins even when a folded one follows it; with folded matches only, the last one
  // counts. The Kelvin sign is U+212A, written as three UTF-8 bytes. Its literal is split after
  // \xAA because the e of "ey" is a hex digit and would otherwise be taken into the escape.
  // "names" is a different key, so the result stays empty.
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
    // Only the Kelvin sign document contains "ey", so it alone is read with the key "key".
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

TEST(JsonObjectReader, FoldedDuplicates) {
  // A strict read names the second spelling it meets: with name, nAmE and NAME the error is at
  // nAmE, while a lenient read goes on to the last and gets "c". In the second row the exact key
  // wins because it is last, not because it is exact.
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
      r.IgnoreCase().RefuseFoldedDuplicates();
      std::string name;
      std::map<std::string, std::string> tags;
      int64_t port = 0;
      r.Optional("name", &name);
      r.Optional("tags", &tags);
      // The callback sets nothing on its reader, so the error at cell.PORT shows that the settings
      // reach nested objects.
      r.Optional("cell", [&](ObjectReader& cell) { cell.Optional("port", &port); });
      Error err = r.Finish();
      if (mode == Mode::kStrict) {
        EXPECT_EQ(err.Message(), c.strict) << c.doc;
        if (!c.strict.empty()) {
          EXPECT_TRUE(Is(err, ErrDuplicateMember));
        }
      } else {
        EXPECT_EQ(err.Message(), "") << c.doc;
        // The name is checked only here, since a strict read that fails may not have stored it.
        EXPECT_EQ(name, c.lenient_name) << c.doc;
      }
    }
  }
}

TEST(JsonObjectReader, ReaderAtAPath) {
  auto v = Parse(R"({"a":1,"b":2})");
  ASSERT_TRUE(v);
  // The given path is put before every key in error texts, so the unread member b appears as
  // outer[3].b.
  ObjectReader r(*v, Mode::kStrict, "outer[3]");
  int64_t a = 0;
  r.Required("a", &a);
  EXPECT_EQ(r.Finish().Message(), R"(json: unknown member at "outer[3].b")");
}

// The three lists hold data beforehand and must end up empty in both modes, even tags, which is
// required and would otherwise be refused as null when strict. The optional note is reset with or
// without the setting, and id, a plain string, keeps its value.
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
    // The callback can be empty because a null clears the list before any element would be read.
    EXPECT_TRUE(r.Optional("routes", &rec.routes, [](ObjectReader&, Cell&) {}));
    r.Optional("note", &rec.note);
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
  Error err =
      ReadObject(R"({"t":"2024-02-29T23:59:59.5+01:00","u":"2006-01-02T15:04:05Z","m":null})",
                 Mode::kStrict, [&](ObjectReader& r) {
                   r.Required("t", &t);
                   r.Required("u", &u);
                   // Required accepts the null even in strict mode because the target is an
                   // optional.
                   r.Required("m", &maybe);
                 });
  ASSERT_EQ(err.Message(), "");
  // 23:59:59.5 at offset +01:00 is 22:59:59.5 in UTC. The date is a leap day, which 2024 has.
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-02-29T22:59:59.5Z");
  EXPECT_EQ(u.Unix(), 1136214245);
  EXPECT_EQ(maybe, std::nullopt);
  // February 30 fails in lenient mode too: leniency covers nulls, unknown members and duplicates,
  // not malformed values.
  err = ReadObject(R"({"t":"2024-02-30T00:00:00Z"})", Mode::kLenient,
                   [&](ObjectReader& r) { r.Required("t", &t); });
  EXPECT_EQ(err.Message(), "json: want RFC 3339 time at \"t\"");
  err = ReadObject(R"({"t":5})", Mode::kLenient, [&](ObjectReader& r) { r.Required("t", &t); });
  EXPECT_EQ(err.Message(), "json: want RFC 3339 time, got number at \"t\"");
}

TEST(JsonObjectReader, ByteStringsAreCanonicalBase64) {
  // The last group YQ== carries 12 bits, 011000 010000: the first eight are 0x61 and the four
  // spare ones are zero. With R, 010001, a spare bit is set, so encoding again would give other
  // text and the string is refused. Missing padding, the URL-safe alphabet and an inner space are
  // refused as well.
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
    std::vector<uint8_t> b{9};
    // Each text brings its own quotes, so the table can also hold a value that is not a string,
    // such as [1].
    std::string doc = "{\"b\":" + std::string(c.text) + "}";
    Error err = ReadObject(doc, Mode::kStrict, [&](ObjectReader& r) { r.Required("b", &b); });
    EXPECT_EQ(err.Message(), c.err) << c.text;
    // A text of two characters is just the pair of quotes, which decodes to no bytes and cannot
    // match the expected four.
    if (!err && c.text.size() > 2) {
      EXPECT_EQ(b, (std::vector<uint8_t>{0xfb, 0xff, 0x00, 0x61}));
    }
  }
}

TEST(JsonObjectReader, ReadObjectRefusesTrailingData) {
  std::string id;
  auto read = [&](std::string_view text) {
    return ReadObject(text, Mode::kStrict, [&](ObjectReader& r) { r.Required("id", &id); });
  };
  // White space around the value is allowed, but a second value after it is not, and empty text
  // counts as an early end of input.
  EXPECT_EQ(read(" {\"id\":\"x\"}\n").Message(), "");
  EXPECT_EQ(id, "x");
  EXPECT_TRUE(Is(read("{\"id\":\"x\"}{}"), ErrTrailingData));
  EXPECT_TRUE(Is(read(""), base::ErrEOF));
  // A callback's own error is returned as it is.
  Error mine = NewError("mine");
  // ReadObject passes the returned error to Fail, and Finish gives back the kept one. The document
  // is an empty object, so no other failure can come first.
  EXPECT_TRUE(ReadObject("{}", Mode::kLenient, [&](ObjectReader&) { return mine; }).SameAs(mine));
}

}  // namespace
}  // namespace base::json
