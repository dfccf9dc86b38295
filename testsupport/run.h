// Running a program as a user would, for whole-program tests: arguments, environment,
// standard input, a time-out and an optional signal, with both output streams collected.
//
//   testsupport::RunResult r = testsupport::RunProgram({zarn, "version"}, {.env = {"NO_COLOR=1"}});
//   EXPECT_EQ(r.status, 0);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace testsupport {

struct RunOptions {
  // "NAME=value" entries; each replaces the variable of the same name.
  std::vector<std::string> env;
  // Start from an empty environment rather than the test's own.
  bool clearEnv = false;
  // Standard input; /dev/null when absent.
  std::optional<std::string> stdinData;
  // Standard input is a pipe that stays open, after stdinData (if any) is written, until the
  // program ends: a program that reads it to its end blocks.
  bool keepStdinOpen = false;
  // When set, standard input is a pseudo-terminal instead, and this is typed on it once the
  // program has turned the terminal's echo off (as a prompt for a secret does).
  std::optional<std::string> terminalInput;
  // The program is killed (SIGKILL) when it runs longer: a guard against a hang, not a measure,
  // so it leaves room for sanitized programs on a loaded machine.
  base::Duration timeout = base::kSecond * 90;
  // When non-zero, this signal is sent once signalAfter has passed: from the start; with
  // terminalInput, from the moment it was typed (the program then waits at its prompt); with
  // stdinData on a pipe kept open, from the moment the program has read all of it (it then waits
  // for more). A program that never gets there is not signalled.
  int signal = 0;
  base::Duration signalAfter{};
};

struct RunResult {
  // The exit status, 128 + the signal for a program ended by a signal, 127 when it could not be
  // started.
  int status = -1;
  bool timedOut = false;
  std::string out, err;
  // What the pseudo-terminal showed (its echo), with terminalInput.
  std::string terminal;
  // Whether terminalInput was typed (the program turned echo off before it ended).
  bool typed = false;
  // Whether the terminal echoed what is typed when the program had ended, with terminalInput.
  bool echoAtEnd = false;
};

// Runs argv[0] (looked up in PATH when it has no slash).
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});
// The same with only environment additions.
inline RunResult RunProgram(const std::vector<std::string>& argv, std::vector<std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return RunProgram(argv, o);
}

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testsupport
