#include "connector/agentstate/tpm_bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/fake_clock.h"

namespace connector::agentstate {
namespace {

// Fake TPM work on a fake clock, with millisecond deadlines; every stalled batch is released and
// has returned before the test ends.
class TPMBoundedTest : public ::testing::Test {
 protected:
  TPMBoundedTest()
      : clock_(base::Time::FromUnix(1700000000, 0)),
        ops_(Ops{.clock = [this]() -> base::Clock& { return clock_; }}),
        saved_(tpmSettings()) {
    // Long enough that work meant to finish always does; abandonments set short deadlines.
    tpmSettings().operation = base::kSecond * 600;
  }
  ~TPMBoundedTest() override {
    release_ = true;
    while (tpmAbandonedCount() != 0) std::this_thread::yield();
    tpmSettings() = saved_;
  }

  // An operation that waits until released, then returns value.
  template <class T>
  std::function<base::Result<T>()> Stalled(T value) {
    return [this, value]() -> base::Result<T> {
      while (!release_) std::this_thread::yield();
      return value;
    };
  }

  testsupport::FakeClock clock_;
  ScopedOps ops_;
  tpmTimeouts saved_;
  std::atomic<bool> release_ = false;
};

TEST_F(TPMBoundedTest, ReturnsTheResultOrAbandonsAtTheDeadline) {
  auto quick = runTPMBounded<int>(base::Background(), [] { return base::Result<int>(7); });
  EXPECT_EQ(*quick, 7);
  auto failed = runTPMBounded<int>(base::Background(), []() -> base::Result<int> {
    return std::unexpected(base::NewError("no"));
  });
  EXPECT_EQ(failed.error().Message(), "no");

  // The caller's own deadline wins over the default.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 10);
  auto own = runTPMBounded<int>(ctx, Stalled(1));
  cancel();
  ASSERT_FALSE(own);
  EXPECT_TRUE(base::Is(own.error(), ErrTPMNotResponding));
  EXPECT_TRUE(base::Is(own.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(own.error().Message(),
            "TPM 2.0 is not responding: operation abandoned: context deadline exceeded");
  EXPECT_EQ(tpmAbandonedCount(), 1);
}

TEST_F(TPMBoundedTest, RefusesWorkInTheQuarantineAndScrubsLateKeys) {
  std::vector<uint8_t> late_key;
  tpmSettings().operation = base::kMillisecond * 20;  // the default deadline
  auto first = runTPMBounded<std::vector<uint8_t>>(
      base::Background(), Stalled(std::vector<uint8_t>{1, 2, 3}),
      [&](std::vector<uint8_t>& key) {
        scrubBytes(key);
        late_key = key;
      });
  ASSERT_FALSE(first);
  EXPECT_EQ(tpmAbandonedCount(), 1);
  tpmSettings().operation = base::kSecond * 600;

  // Refused while the batch is out, and the seal's copy of the plaintext is zeroed.
  std::vector<uint8_t> copy = {9, 9};
  bool ran = false;
  auto refused = runTPMBounded<int>(
      base::Background(),
      [&]() -> base::Result<int> {
        ran = true;
        return 1;
      },
      {}, [&] { scrubBytes(copy); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "TPM 2.0 is not responding: an earlier TPM operation has not returned");
  EXPECT_FALSE(ran);
  EXPECT_EQ(copy, (std::vector<uint8_t>{0, 0}));

  // After the quarantine, work runs again even with the batch still out.
  clock_.Advance(base::kSecond * 30);
  EXPECT_EQ(*runTPMBounded<int>(base::Background(), [] { return base::Result<int>(2); }), 2);

  release_ = true;
  while (tpmAbandonedCount() != 0) std::this_thread::yield();
  EXPECT_EQ(late_key, (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(TPMBoundedTest, ProbeThatOverrunsIsNotRespondingAndNotKept) {
  resetTPMProbeCache();
  std::atomic<int> probes = 0;
  ScopedOps stalled(Ops{.probeTPMOnce = [&] {
    ++probes;
    while (!release_) std::this_thread::yield();
    return base::Error();
  }});
  tpmSettings().probe = base::kMillisecond * 10;
  base::Error err = ProbeTPM();
  EXPECT_TRUE(base::Is(err, ErrTPMNotResponding));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  // The next probe within the quarantine is refused without running.
  EXPECT_EQ(ProbeTPM().Message(), "TPM 2.0 is not responding: an earlier TPM operation has not returned");
  // The abandoned probe may not have started yet on a loaded machine; the refused one never does.
  while (probes == 0) std::this_thread::yield();
  EXPECT_EQ(probes, 1);
  release_ = true;
  while (tpmAbandonedCount() != 0) std::this_thread::yield();
  tpmSettings().probe = base::kSecond * 600;
  EXPECT_FALSE(ProbeTPM());
  EXPECT_EQ(probes, 2);
  resetTPMProbeCache();
}

}  // namespace
}  // namespace connector::agentstate
