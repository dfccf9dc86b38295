/*
 * Tests how the limiter, Reader and Writer pace bytes, with a fake clock wherever a wait must have
 * an exact length. A call that should block runs in a second thread; the test thread uses
 * BlockUntil(1) to see it sleeping, then moves the clock or cancels. The join comes before the
 * checks, since the thread writes its result into a local of the test.
 */
#include "tunnel/util/limit/limit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testsupport/fake_clock.h"

namespace tunnel::util::limit {
namespace {

struct chunk {
  size_t size;
  base::Duration at;
};

// Stamps the time as a chunk arrives, so the record shows how long the Writer waited before
// passing it on.
class recordingWriter : public base::net::Writer {
 public:
  explicit recordingWriter(base::Clock& clock) : clock(clock) {}
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    chunks.push_back({data.size(), clock.Steady()});
    return {};
  }
  base::Clock& clock;
  std::vector<chunk> chunks;
};

// With 10 bytes a second, 25 bytes go out as 10 at once from the full bucket, 10 after one second
// and 5 after another half second.
TEST(LimitTest, WriterPaysBeforeEachChunkOfAtMostOneSecondsWorth) {
  testsupport::FakeClock clock;
  base::Duration t0 = clock.Steady();
  auto lim = NewBandwidthLimiter(10, clock);
  auto sink = std::make_shared<recordingWriter>(clock);
  Writer w(sink, lim);
  base::Error err;
  std::thread t([&] { err = w.Write(std::string(25, 'x')); });
  // The clock may move only once the thread sleeps; an earlier step would shift the recorded
  // times.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(base::kSecond);
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(base::kMillisecond * 500);
  t.join();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(sink->chunks.size(), 3u);
  EXPECT_EQ(sink->chunks[0].size, 10u);
  EXPECT_EQ(sink->chunks[0].at, t0);
  EXPECT_EQ(sink->chunks[1].size, 10u);
  EXPECT_EQ(sink->chunks[1].at, t0 + base::kSecond);
  EXPECT_EQ(sink->chunks[2].size, 5u);
  EXPECT_EQ(sink->chunks[2].at, t0 + base::kMillisecond * 1500);
}

TEST(LimitTest, ReaderReadsAtMostBurstAndPaysAfterwards) {
  testsupport::FakeClock clock;
  auto lim = NewBandwidthLimiter(4, clock);
  auto src = std::make_shared<base::net::StringReader>("abcdefghij");
  Reader r(src, lim);
  std::vector<uint8_t> buf(100);
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  // The bucket is empty now: the next read gets its bytes, then waits a second for them.
  std::thread t([&] { n = r.Read(buf); });
  ASSERT_TRUE(clock.BlockUntil(1));
  // Of 10 bytes, 4 + 4 have left the source while the second read still waits, so 2 remain.
  EXPECT_EQ(src->Remaining(), 2u);
  clock.Advance(base::kSecond);
  t.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  // The end of the source comes back at once, without a wait.
  src = std::make_shared<base::net::StringReader>("");
  // The limiter is shared and its bucket is empty again, so a read that charged tokens here would
  // hang: nobody advances the clock.
  Reader eof(src, lim);
  auto e = eof.Read(buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), base::ErrEOF));
}

TEST(LimitTest, ZeroBurstIsRefused) {
  auto lim = NewBandwidthLimiter(0);
  auto src = std::make_shared<base::net::StringReader>("abc");
  Reader r(src, lim);
  std::vector<uint8_t> buf(8);
  auto n = r.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "invalid limiter burst: 0");
  EXPECT_TRUE(r.Read(std::span<uint8_t>()).has_value());
  Writer w(std::make_shared<base::net::StringWriter>(), lim);
  EXPECT_EQ(w.Write("abc").Message(), "invalid limiter burst: 0");
  EXPECT_FALSE(w.Write(""));
}

TEST(LimitTest, CancelledWaitGivesItsTokensBack) {
  testsupport::FakeClock clock;
  Limiter lim(10, 10, clock);
  ASSERT_FALSE(lim.WaitN(base::Background(), 10));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread t([&, ctx = ctx] { err = lim.WaitN(ctx, 10); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  t.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  // After one second the bucket is full again: nothing of the cancelled wait stays reserved.
  clock.Advance(base::kSecond);
  base::Duration before = clock.Steady();
  // The bucket went from 10 to 0, and the cancelled wait returned its 10; one second refills it to
  // 10. Were they still reserved, it would stand at 0 and this call would block.
  ASSERT_FALSE(lim.WaitN(base::Background(), 10));
  EXPECT_EQ(clock.Steady(), before);
  EXPECT_EQ(lim.WaitN(base::Background(), 11).Message(),
            "rate: Wait(n=11) exceeds limiter's burst 10");
}

}  // namespace
}  // namespace tunnel::util::limit
