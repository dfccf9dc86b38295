// Crash points over base::fs's fault hook: an action's file operations are counted once, then
// the action runs again for each operation in turn with that operation and every later one
// failing with EIO, as a process that died at that point leaves the disk.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Runs action with a hook that records the name of every file operation ("open", "fsync",
// "rename", ...), in order; the hook is removed afterwards.
std::vector<std::string> RecordFileOps(const std::function<void()>& action);

// For each crash point i of action (counted by RecordFileOps after setup ran): setup(), then
// action() with operation i and all later ones failing with EIO, then the hook is removed and
// check(i, name of operation i) runs on the result.
void SweepCrashPoints(const std::function<void()>& setup, const std::function<void()>& action,
                      const std::function<void(size_t point, std::string_view op)>& check);

// SweepCrashPoints without the points at operations that only look ("stat", "read", "readdir",
// "readlink"): dying there leaves the disk as dying at the next operation that changes it does.
// For actions that check much and write little.
void SweepChangeCrashPoints(const std::function<void()>& setup, const std::function<void()>& action,
                            const std::function<void(size_t point, std::string_view op)>& check);

}  // namespace testsupport
