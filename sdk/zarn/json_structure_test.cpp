/*
 * Runs the structure walker over a table of inputs under three option sets, then tests its
 * returned keys, its behaviour on very deep input and the cause it wraps. The last test covers
 * rejectDuplicateJSONKeys, where the same failures must come out as the texts and sentinels the
 * caller passed in. Most depth cases sit in pairs on both sides of a limit, so a shift by one in
 * the depth count shows up.
 */
#include "sdk/zarn/json_structure.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

using K = jsonStructureKind;

// With nothing around it, inner lands at depth n: 33 opening brackets occupy depths 0 to 32 and
// the "1" stands at 33. An enclosing {"a": adds one more.
std::string Nest(std::string_view open, int n, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// The walker settings of the three checks built on it.
jsonStructureOptions StrictObject(const std::unordered_set<std::string>* allowed) {
  // No depth limit is set, so containers below the top level are skipped and only their syntax
  // counts. The options keep the pointer, so the set must outlive them.
  return {.requireObject = true,
          .useNumber = true,
          .rejectTopLevelNull = true,
          .allowedTopLevel = allowed};
}
jsonStructureOptions ExactFields() {
  // Containers may open at depths 0 to 63, which makes 64 levels. The object takes depth 0, so 63
  // arrays inside it pass and a 64th is too deep.
  return {.requireObject = true, .useNumber = true, .maxContainerDepth = 63};
}
// Numbers are converted here, as useNumber stays false. The limit is the same 32 that
// rejectDuplicateJSONKeys uses.
jsonStructureOptions DuplicateCheck() { return {.maxValueDepth = 32}; }

// key and more are compared for every failing case, so their defaults also assert that a kind
// carries no key and no flag.
struct Case {
  std::string name;
  std::string input;
  jsonStructureOptions options;
  std::optional<K> kind;  // none: passes
  std::string key = {};
  bool more = false;
};

TEST(WalkJSONStructureTest, Table) {
  const std::unordered_set<std::string> allowed = {"a", "b", "c"};
  // The kind depends on where the walk stands when input ends: {"a":1 is an unclosed object, but
  // {"a":[1,{ breaks off inside a skipped container and is a read failure. At the limit, {} may
  // stand at depth 32 while its member "k" would stand at 33.
  const Case cases[] = {
      {"strict object passes", R"({"a":1,"b":{"x":null},"c":[1,2]})", StrictObject(&allowed), {}},
      {"nested duplicate skipped", R"({"a":{"x":1,"x":2}})", StrictObject(&allowed), {}},
      {"nested null accepted", R"({"a":[null]})", StrictObject(&allowed), {}},
      {"top duplicate", R"({"a":1,"a":2})", StrictObject(&allowed), K::kDuplicateKey, "a"},
      {"escaped duplicate", R"({"a":1,"\u0061":2})", StrictObject(&allowed), K::kDuplicateKey, "a"},
      {"top null", R"({"a":1,"b":null})", StrictObject(&allowed), K::kTopLevelNull, "b"},
      {"unknown key", R"({"a":1,"A":2})", StrictObject(&allowed), K::kUnknownKey, "A"},
      {"not an object", R"([1])", StrictObject(&allowed), K::kNotObject},
      {"string top", R"("a")", StrictObject(&allowed), K::kNotObject},
      {"empty input", "", StrictObject(&allowed), K::kRead},
      {"only spaces", "  \n", StrictObject(&allowed), K::kRead},
      {"truncated", R"({"a":1)", StrictObject(&allowed), K::kUnclosedObject},
      {"truncated in skipped container", R"({"a":[1,{)", StrictObject(&allowed), K::kRead},
      {"syntax in skipped container", R"({"a":[1 2]})", StrictObject(&allowed), K::kRead},
      {"trailing comma", R"({"a":1,})", StrictObject(&allowed), K::kRead},
      {"trailing object", R"({"a":1}{})", StrictObject(&allowed), K::kTrailingData, "", true},
      {"trailing number", R"({"a":1} 5)", StrictObject(&allowed), K::kTrailingData, "", true},
      {"trailing bracket", R"({"a":1}])", StrictObject(&allowed), K::kTrailingData, "", false},
      {"trailing brace", R"({"a":1} })", StrictObject(&allowed), K::kTrailingData, "", false},
      {"trailing spaces", "{\"a\":1} \t\r\n", StrictObject(&allowed), {}},
      {"big number kept", R"({"a":1e999})", StrictObject(&allowed), {}},
      {"big number converted", R"({"a":1e999})", {}, K::kRead},
      {"big number converted in array", R"([[0,1e999]])", {}, K::kRead},
      {"64 nested arrays", "{\"a\":" + Nest("[", 63, "", "]") + "}", ExactFields(), {}},
      {"65 nested arrays", "{\"a\":" + Nest("[", 64, "", "]") + "}", ExactFields(), K::kTooDeep},
      {"exact fields duplicate deep", R"({"a":[{"x":1,"x":1}]})", ExactFields(), K::kDuplicateKey,
       "x"},
      {"scalar at 33", Nest("[", 33, "1", "]"), DuplicateCheck(), K::kTooDeep},
      {"empty object at 32", Nest("[", 32, "{}", "]"), DuplicateCheck(), {}},
      {"object member at 33", Nest("[", 32, "{\"k\":1}", "]"), DuplicateCheck(), K::kTooDeep},
      {"duplicate at depth", R"([{"a":[{"k":1,"k":2}]}])", DuplicateCheck(), K::kDuplicateKey, "k"},
      {"same key in siblings", R"([{"k":1},{"k":2}])", DuplicateCheck(), {}},
      {"top array accepted", R"([1,"x",null])", DuplicateCheck(), {}},
      {"unclosed array", R"([1,2)", DuplicateCheck(), K::kUnclosedArray},
      {"mismatched close", R"([1,2})", DuplicateCheck(), K::kUnclosedArray},
      {"mismatched close in object", R"({"a":1])", DuplicateCheck(), K::kUnclosedObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = walkJSONStructure(c.input, c.options);
    if (!c.kind) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    // The lines below read the error, so a wrongly accepted input must stop the test here; the
    // remaining cases are then not run.
    ASSERT_FALSE(got.has_value());
    const auto* e = base::As<jsonStructureError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(got.error().Message(), "invalid JSON structure");
    EXPECT_EQ(e->kind(), *c.kind);
    EXPECT_EQ(e->key(), c.key);
    EXPECT_EQ(e->more(), c.more);
    // Other kinds may come without a cause, such as an unknown key, so only read failures must
    // have one.
    if (*c.kind == K::kRead) {
      EXPECT_TRUE(e->cause());
    }
  }
}

TEST(WalkJSONStructureTest, ReturnsTopLevelKeys) {
  auto got = walkJSONStructure(R"({"b":1,"a":{"z":2}})", {});
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  // The nested name "z" must not appear, as only the top-level object's keys are returned.
  EXPECT_EQ(**got, (std::unordered_set<std::string>{"a", "b"}));
  got = walkJSONStructure("[1]", {});
  ASSERT_TRUE(got.has_value());
  // Success without keys means the value was not an object; an empty object would give an empty
  // set instead.
  EXPECT_FALSE(got->has_value());
}

TEST(WalkJSONStructureTest, DeepInputCannotExhaustTheStack) {
  const std::unordered_set<std::string> allowed = {"a"};
  // Skipped whole: no recursion below the top level.
  auto got = walkJSONStructure("{\"a\":" + Nest("[", 5000, "", "]") + "}", StrictObject(&allowed));
  EXPECT_TRUE(got.has_value());
  // With a limit, the walk stops at the limit.
  got = walkJSONStructure(Nest("[", 100000, "", "]"), DuplicateCheck());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(base::As<jsonStructureError>(got.error())->kind(), K::kTooDeep);
}

TEST(WalkJSONStructureTest, ReaderErrorIsTheCause) {
  auto got = walkJSONStructure(R"({"a":tru})", {});
  ASSERT_FALSE(got.has_value());
  // base::Is looks through the walker's error by way of its Unwrap, so the tokenizer's error stays
  // testable.
  EXPECT_TRUE(base::Is(got.error(), base::json::ErrSyntax));
}

TEST(RejectDuplicateJSONKeysTest, Messages) {
  const duplicateJSONKeyErrors sealed{errDuplicateSealedEnvelopeField, errSealedEnvelopeNesting};
  struct Msg {
    std::string input;
    std::string message;  // empty: accepted
    const base::Kind* kind = nullptr;
  };
  const Msg cases[] = {
      {R"({"a":{"b":[1,{"c":null}]}})", ""},
      {R"( [1, 2] )", ""},
      {R"("text")", ""},
      {R"({"a":1,"b":{"k":1,"k":2}})", "duplicate sealed envelope JSON field \"k\"",
       &errDuplicateSealedEnvelopeField},
      {Nest("[", 33, "1", "]"), "sealed envelope JSON nesting exceeds limit",
       &errSealedEnvelopeNesting},
      {Nest("[", 32, "{}", "]"), ""},
      {R"({"a":1)", "unterminated JSON object"},
      {R"([1)", "unterminated JSON array"},
      {R"({"a":1} x)", "expected end of JSON input"},
      {R"({"a":1}{})", "expected end of JSON input"},
  };
  for (const Msg& c : cases) {
    SCOPED_TRACE(c.input);
    // Accepted inputs also go through the text comparison below: no error must give an empty
    // message.
    base::Error err = rejectDuplicateJSONKeys(c.input, sealed);
    EXPECT_EQ(err.Message(), c.message);
    if (c.kind) {
      EXPECT_TRUE(base::Is(err, *c.kind));
    }
  }
  // Anything the tokenizer refuses comes back as its own error.
  base::Error err = rejectDuplicateJSONKeys(R"({"a":01})", sealed);
  EXPECT_TRUE(base::Is(err, base::json::ErrSyntax)) << err.Message();
  err = rejectDuplicateJSONKeys("", sealed);
  EXPECT_TRUE(err);
  // The value is valid JSON but does not fit a double, and this check converts each number it
  // reads.
  EXPECT_TRUE(base::Is(rejectDuplicateJSONKeys("[1e999]", sealed), base::json::ErrRange));

  // Each document names its own errors.
  err = rejectDuplicateJSONKeys(R"({"aspToken":"a","aspToken":"b"})",
                                {errDuplicateAgentKnockACKField, errPlatformReplyNesting});
  EXPECT_EQ(err.Message(), "duplicate agent knock ACK JSON field \"aspToken\"");
  // Both errors come from the same kind of failure; only the pair passed in decides which sentinel
  // is wrapped.
  EXPECT_FALSE(base::Is(err, errDuplicateSealedEnvelopeField));
  err = rejectDuplicateJSONKeys(Nest("[", 33, "1", "]"),
                                {errDuplicateRegistrationReplyField, errPlatformReplyNesting});
  EXPECT_TRUE(base::Is(err, errPlatformReplyNesting)) << err.Message();
}

}  // namespace
}  // namespace sdk::zarn
