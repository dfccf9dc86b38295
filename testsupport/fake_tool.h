// A stand-in for a service manager's command-line tool (launchctl, systemctl) in tests: a
// program that logs each argument vector it is given as one line and answers its calls from a
// script, in order.
//
//   testsupport::FakeTool launchctl("launchctl");
//   launchctl.Answer({{"Could not find service", 113}});   // call 1 fails with status 113
//   manager.path = launchctl.path();
//   ... EXPECT_EQ(launchctl.Calls()[0], "print gui/501/label");
//
// A call without a scripted answer prints nothing and succeeds, unless the tool serves units.
// Then it plays `systemctl --user` over the unit files in a directory: start, restart, stop,
// enable [--now] and disable --now run or end the unit's ExecStart in the background (its
// output appended to the unit's StandardOutput and StandardError files), show reports
// ActiveState, SubState, MainPID and ExecMainStatus, and the other verbs succeed. ExecStart is
// read as this program writes it: every word double-quoted with backslash escapes, "%%" and
// "$$" for "%" and "$".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/temp_dir.h"

namespace testsupport {

class FakeTool {
 public:
  explicit FakeTool(std::string_view name);
  // Ends the programs that the tool started and that still run.
  ~FakeTool();
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  // Scripts the answers (output, exit status) to the next calls not yet answered.
  void Answer(std::initializer_list<std::pair<std::string, int>> answers);
  // Every call so far, its arguments joined by blanks.
  std::vector<std::string> Calls() const;
  // Plays systemctl over the units in unit_dir for every call without a scripted answer.
  void ServeUnits(std::string_view unit_dir);
  // The process the tool runs for a unit ("x.service"), or 0.
  int UnitPid(std::string_view unit) const;
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  int scripted_ = 0;
};

}  // namespace testsupport
