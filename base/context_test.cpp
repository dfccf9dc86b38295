#include "base/context.h"

#include <gtest/gtest.h>

#include "base/sync.h"

namespace base {
namespace {

TEST(ContextTest, CancelPropagatesToChildren) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context value = WithValue(child, ContextKey<int>{}, 1);
  EXPECT_TRUE(child.Err().ok());
  cancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(value.Done().Ready());
  cancel_child();
}

}  // namespace
}  // namespace base
