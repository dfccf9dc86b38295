/*
 * Checks the diagnostic JSON in both directions. One table pins the exact text written for a value
 * and then reads that text back, so a change of member order, omission or time format shows as a
 * mismatch. The other feeds the reader texts it must refuse.
 */
#include "apps/cli/connector/daemon/interfaces.h"

#include <gtest/gtest.h>

namespace cli::local::daemon {
namespace {

base::Time at(int64_t sec, int64_t nsec = 0) { return base::Time::FromUnix(sec, nsec); }

// Each row goes from value to text to value: the text must match byte for byte, and the value read
// back must equal the first. 1767225600 is 2026-01-01T00:00:00Z, so 1767225604 prints second 04;
// 120000000 nanoseconds print as .12, without trailing zeros.
TEST(ResourceDiagnosticTest, EachStateWritesItsGoldenFormAndReadsBack) {
  const struct {
    ResourceDiagnostic d;
    const char* json;
  } rows[] = {
      {{"starting", at(1767225600), "", "", 0, std::nullopt},
       R"({"state":"starting","last_transition":"2026-01-01T00:00:00Z","retry_attempt":0})"},
      {{"serving", at(1767225600, 120000000), "", "", 0, std::nullopt},
       R"({"state":"serving","last_transition":"2026-01-01T00:00:00.12Z","retry_attempt":0})"},
      {{"retrying", at(1767225600), "network", "", 3, at(1767225604)},
       R"({"state":"retrying","last_transition":"2026-01-01T00:00:00Z",)"
       R"("failure_category":"network","retry_attempt":3,)"
       R"("next_retry_at":"2026-01-01T00:00:04Z"})"},
      {{"failed", at(1767225600), "platform_denied", "40301", 0, std::nullopt},
       R"({"state":"failed","last_transition":"2026-01-01T00:00:00Z",)"
       R"("failure_category":"platform_denied","failure_code":"40301","retry_attempt":0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.d.State);
    base::json::Writer w;
    WriteResourceDiagnostic(w, row.d);
    auto text = w.Finish();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, row.json);
    auto v = base::json::Parse(*text);
    ASSERT_TRUE(v.has_value());
    auto back = ReadResourceDiagnostic(*v);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, row.d);
  }
}

// The refused texts include "+00:00", the right instant in the wrong form; the first instant of
// year 1, which counts as zero; a null state; and an array in place of the object.
TEST(ResourceDiagnosticTest, StrictReaderRefusesUnknownMissingAndOffsetTimes) {
  const char* bad[] = {
      R"({"state":"serving","last_transition":"2026-01-01T00:00:00Z","retry_attempt":0,"x":1})",
      R"({"state":"serving","retry_attempt":0})",
      R"({"state":"serving","last_transition":"2026-01-01T00:00:00Z"})",
      R"({"state":"serving","last_transition":"2026-01-01T00:00:00+00:00","retry_attempt":0})",
      R"({"state":"serving","last_transition":"0001-01-01T00:00:00Z","retry_attempt":0})",
      R"({"state":"retrying","last_transition":"2026-01-01T00:00:00Z","retry_attempt":1,)"
      R"("next_retry_at":"2026-01-01T01:00:00+01:00"})",
      R"({"state":"serving","state":"serving","last_transition":"2026-01-01T00:00:00Z",)"
      R"("retry_attempt":0})",
      R"({"state":null,"last_transition":"2026-01-01T00:00:00Z","retry_attempt":0})",
      R"(["state"])",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto v = base::json::Parse(text);
    if (!v) continue;  // a repeated key may already be refused by the parser
    EXPECT_FALSE(ReadResourceDiagnostic(*v).has_value());
  }
}

}  // namespace
}  // namespace cli::local::daemon
