/*
 * Pins the guard contract: without a guard there is no error, a guard runs again on each Check and
 * its error passes through untouched, derived contexts inherit it, and an empty guard stops the
 * program.
 */
#include "sdk/udpfence/udpfence.h"

#include <gtest/gtest.h>

namespace sdk::udpfence {
namespace {

inline constexpr base::Kind kFenced{"fenced"};

TEST(UDPFence, NoGuardLetsEveryStepGo) {
  EXPECT_TRUE(Check(base::Background()).ok());
}

TEST(UDPFence, GuardRunsOnEveryCheckAndItsErrorComesBackUnchanged) {
  int calls = 0;
  base::Error refusal = base::Errorf("%w: state changed", kFenced);
  base::Context ctx = With(base::Background(), [&] {
    ++calls;
    // The first call passes and later ones refuse, so an answer cached from the first Check would
    // be noticed.
    return calls == 1 ? base::Error() : refusal;
  });
  EXPECT_TRUE(Check(ctx).ok());
  base::Error err = Check(ctx);
  EXPECT_TRUE(err.SameAs(refusal));
  EXPECT_EQ(calls, 2);

  // Children see it too; the parent does not.
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_TRUE(Check(child).SameAs(refusal));
  cancel();
  EXPECT_TRUE(Check(base::Background()).ok());
}

TEST(UDPFenceDeathTest, EmptyGuardStopsTheProgram) {
  EXPECT_DEATH((void)With(base::Background(), Guard()), "udpfence: nil guard");
}

}  // namespace
}  // namespace sdk::udpfence
