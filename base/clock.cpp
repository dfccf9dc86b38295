#include <chrono>

#include "base/context.h"
#include "base/time.h"

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  Time Now() override { return Time::FromSystem(std::chrono::system_clock::now()); }
  Duration Steady() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  Error Sleep(const Context& ctx, Duration d) override {
    if (Error err = ctx.Err()) return err;
    if (d <= Duration()) return Error();
    if (ctx.Done().WaitFor(d)) return ctx.Err();
    return Error();
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

}  // namespace base
