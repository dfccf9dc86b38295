/*
 * Checks GzipWriter by inflating its output with zlib itself: a stream cut at a flush, a finished
 * one and an empty one, and then how a failure of the destination or a bad level is returned by
 * later calls.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace base {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Inflates gzip data; `complete` tells whether the member's trailer was seen.
std::string Gunzip(std::string_view in, bool* complete) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[4096];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // All input is taken and the buffer was not filled, so nothing more can come out: the data
    // ends before the trailer, and complete becomes false.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  *complete = rc == Z_STREAM_END;
  inflateEnd(&zs);
  return out;
}

class FailingWriter : public net::Writer {
 public:
  using net::Writer::Write;
  Error Write(std::span<const uint8_t>) override { return ErrClosed; }
};

TEST(GzipWriter, StreamsOneMember) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += std::to_string(i * 7919 % 1000) + (i % 3 ? " " : "\n");
  net::StringWriter out;
  GzipWriter gz(out);
  ASSERT_FALSE(gz.Write(Bytes(std::string_view(input).substr(0, 1000))));
  ASSERT_FALSE(gz.Flush());
  bool complete = true;
  // What was flushed reads back before the member ends.
  EXPECT_EQ(Gunzip(out.text, &complete), input.substr(0, 1000));
  EXPECT_FALSE(complete);
  ASSERT_FALSE(gz.Write(Bytes(std::string_view(input).substr(1000))));
  ASSERT_FALSE(gz.Close());
  ASSERT_FALSE(gz.Close());
  EXPECT_TRUE(gz.Write("late"));
  ASSERT_GE(out.text.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(out.text[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(out.text[1]), 0x8b);
  EXPECT_LT(out.text.size(), input.size() / 2);
  EXPECT_EQ(Gunzip(out.text, &complete), input);
  EXPECT_TRUE(complete);

  net::StringWriter empty;
  GzipWriter none(empty);
  // Without any write the member still gets its header and trailer, so it inflates to nothing and
  // counts as complete.
  ASSERT_FALSE(none.Close());
  EXPECT_EQ(Gunzip(empty.text, &complete), "");
  EXPECT_TRUE(complete);
}

TEST(GzipWriter, KeepsTheFirstFailure) {
  FailingWriter dst;
  GzipWriter gz(dst);
  // deflate gives out the header on its first call, so this write already reaches dst, and the
  // error it returns is kept.
  EXPECT_TRUE(Is(gz.Write("the header goes out at once"), ErrClosed));
  EXPECT_TRUE(Is(gz.Flush(), ErrClosed));
  EXPECT_TRUE(Is(gz.Write("x"), ErrClosed));
  EXPECT_TRUE(Is(gz.Close(), ErrClosed));

  net::StringWriter out;
  // A constructor returns no value, so level 10 is reported by the first call after it.
  GzipWriter bad(out, 10);
  EXPECT_TRUE(Is(bad.Write("x"), ErrGzipLevel));
}

}  // namespace
}  // namespace base
