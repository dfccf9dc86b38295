#include "sdk/udpfence/udpfence.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/check.h"

namespace sdk::udpfence {

namespace {

// Private to this package, so that no other code can place or read a guard.
constexpr base::ContextKey<Guard> kGuardKey{"udpfence.guard"};

}  // namespace

base::Error Check(const base::Context& ctx) {
  std::optional<Guard> guard = ctx.Value(kGuardKey);
  if (!guard || !*guard) return {};
  return (*guard)();
}

base::Context With(const base::Context& ctx, Guard guard) {
  ZARN_CHECK(static_cast<bool>(guard), "udpfence: nil guard");
  return base::WithValue(ctx, kGuardKey, std::move(guard));
}

}  // namespace sdk::udpfence
