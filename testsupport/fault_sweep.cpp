/*
 * Runs an action once to list its file operations, then again for each chosen crash point with a
 * hook that fails from there on. The points are positions in that first list, so the action must
 * perform the same operations each time it starts from the state that setup makes.
 */
#include "testsupport/fault_sweep.h"

#include <cerrno>

#include "base/fs.h"

namespace testsupport {

std::vector<std::string> RecordFileOps(const std::function<void()>& action) {
  std::vector<std::string> ops;
  base::fs::SetFaultHook([&](std::string_view op) {
    // Returning 0 lets the operation go ahead, so recording does not alter what the action does.
    ops.emplace_back(op);
    return 0;
  });
  action();
  base::fs::SetFaultHook({});
  return ops;
}

namespace {

void sweep(const std::function<void()>& setup, const std::function<void()>& action,
           const std::function<void(size_t point, std::string_view op)>& check, bool changesOnly) {
  setup();
  std::vector<std::string> ops = RecordFileOps(action);
  for (size_t point = 0; point < ops.size(); ++point) {
    if (changesOnly && (ops[point] == "stat" || ops[point] == "read" || ops[point] == "readdir" ||
                        ops[point] == "readlink")) {
      continue;
    }
    setup();
    size_t seen = 0;
    // At point 2, operations 0 and 1 succeed and number 2 onwards fail, including any cleanup the
    // action tries.
    base::fs::SetFaultHook([&](std::string_view) { return seen++ >= point ? EIO : 0; });
    action();
    // Removed before check, which may need working file operations to inspect the result.
    base::fs::SetFaultHook({});
    check(point, ops[point]);
  }
}

}  // namespace

void SweepCrashPoints(const std::function<void()>& setup, const std::function<void()>& action,
                      const std::function<void(size_t point, std::string_view op)>& check) {
  sweep(setup, action, check, false);
}

void SweepChangeCrashPoints(const std::function<void()>& setup, const std::function<void()>& action,
                            const std::function<void(size_t point, std::string_view op)>& check) {
  sweep(setup, action, check, true);
}

}  // namespace testsupport
