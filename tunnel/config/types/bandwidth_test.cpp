/*
 * Tests how bandwidth text is read, compared and carried through JSON. The first test runs a table
 * of inputs, each on a fresh quantity, and then reads bad text into a quantity that is already
 * set. The second sets two quantities to the same byte count from different text, and uses one of
 * them as the starting value for a table of JSON reads.
 */
#include "tunnel/config/types/bandwidth.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tunnel::config::types {
namespace {

TEST(BandwidthQuantity, UnmarshalString) {
  struct Case {
    std::string_view text;
    std::string_view err;  // "" for success
    // Expected String() after the read: the trimmed input on success, and empty on failure because
    // the quantity started out empty.
    std::string_view kept;
    int64_t bytes;
  } cases[] = {
      {"", "", "", 0},
      {"   ", "", "", 0},
      {"1MB", "", "1MB", MB},
      {"1.5MB", "", "1.5MB", 1572864},
      {"0.5KB", "", "0.5KB", 512},
      {"  10KB\t", "", "10KB", 10240},
      {"1.0001KB", "", "1.0001KB", 1024},  // cut toward zero
      {"+2KB", "", "+2KB", 2048},
      {"-1KB", "", "-1KB", -1024},
      {".5KB", "", ".5KB", 512},
      {"5.KB", "", "5.KB", 5120},
      {"1e3KB", "", "1e3KB", 1024000},
      {"1e-400MB", "", "1e-400MB", 0},
      {"8796093022207MB", "", "8796093022207MB", 9223372036853727232},
      {"1mb", "unit not support", "", 0},
      {"1GB", "unit not support", "", 0},
      {"MB", R"(parsing "": invalid syntax)", "", 0},
      {"1 MB", R"(parsing "1 ": invalid syntax)", "", 0},
      {"0x10KB", R"(parsing "0x10": invalid syntax)", "", 0},
      {"InfMB", R"(parsing "Inf": invalid syntax)", "", 0},
      {"NaNKB", R"(parsing "NaN": invalid syntax)", "", 0},
      {"1e300MB", R"(bandwidth quantity "1e300MB" out of range)", "", 0},
      {"1e400KB", R"(bandwidth quantity "1e400KB" out of range)", "", 0},
      {"8796093022208MB", R"(bandwidth quantity "8796093022208MB" out of range)", "", 0},
      {"-8796093022208MB", "", "-8796093022208MB", INT64_MIN},
  };
  // The limit rows turn on 8796093022208 being 2^43. Times 2^20 that is 2^63, one more than the
  // greatest int64_t, so it is refused, while the negative is exactly INT64_MIN and fits. One MB
  // less gives 2^63 - 1048576 = 9223372036853727232.
  for (const auto& c : cases) {
    BandwidthQuantity q;
    EXPECT_EQ(q.UnmarshalString(c.text).Message(), c.err) << c.text;
    EXPECT_EQ(q.String(), c.kept) << c.text;
    EXPECT_EQ(q.Bytes(), c.bytes) << c.text;
  }
  // A failure leaves a quantity that was set as it was.
  BandwidthQuantity q;
  ASSERT_EQ(q.UnmarshalString("2KB").Message(), "");
  EXPECT_EQ(q.UnmarshalString("2kb").Message(), "unit not support");
  EXPECT_EQ(q.UnmarshalString("1e999MB").Message(), R"(bandwidth quantity "1e999MB" out of range)");
  EXPECT_EQ(q.String(), "2KB");
  EXPECT_EQ(q.Bytes(), 2048);
}

TEST(BandwidthQuantity, EqualityAndJSON) {
  BandwidthQuantity mb, kb;
  ASSERT_EQ(mb.UnmarshalString("1MB").Message(), "");
  ASSERT_EQ(kb.UnmarshalString("1024KB").Message(), "");
  // 1 * 1048576 and 1024 * 1024 are the same number of bytes.
  EXPECT_TRUE(mb.Equal(kb));
  EXPECT_FALSE(mb == kb);  // deep equality also compares the text
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&mb, nullptr));
  EXPECT_TRUE(Equal(&mb, &kb));

  EXPECT_EQ(util::jsonx::Marshal(mb), R"("1MB")");
  EXPECT_EQ(util::jsonx::Marshal(BandwidthQuantity{}), R"("")");

  struct Case {
    std::string_view json;
    std::string_view err;
    std::string_view kept;
  } cases[] = {
      {R"("2KB")", "", "2KB"},
      {"null", "", "1MB"},  // no change
      {R"("")", "", "1MB"},
      {"2048", "json: want BandwidthQuantity, got number", "1MB"},
      {R"("2 KB")", R"(parsing "2 ": invalid syntax)", "1MB"},
  };
  for (const auto& c : cases) {
    // Starting from a copy that holds 1MB makes "nothing changed" visible: a read that cleared the
    // text would leave "" instead.
    BandwidthQuantity q = mb;
    base::Error err = util::jsonx::UnmarshalWithOptions(c.json, &q, {});
    EXPECT_EQ(err.Message(), c.err) << c.json;
    EXPECT_EQ(q.String(), c.kept) << c.json;
  }
}

}  // namespace
}  // namespace tunnel::config::types
