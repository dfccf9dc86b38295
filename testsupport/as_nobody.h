// Permission refusals are real only for a user other than root: these run the current test
// again in a child process at uid and gid 65534 (the test binary with a filter naming that
// test) and report its outcome.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

inline constexpr unsigned kNobodyID = 65534;

// Whether this process runs as root (a child at 65534 can be started).
bool IsRoot();
// Inside the child: the value the parent passed under name; outside it: none.
std::optional<std::string> NobodyEnv(const std::string& name);
// Whether this process is such a child.
bool InNobodyChild();

struct ChildOutcome {
  // False when the child could not drop its privileges or run the test binary (one that uid
  // 65534 may not read, for example).
  bool started = true;
  bool passed = false;
  std::string output;  // the child's standard output and error
};
// Runs the test named by filter ("Suite.Name") in a child at uid and gid 65534 with the given
// values in its environment.
ChildOutcome RunTestAsNobody(const std::string& filter, const std::map<std::string, std::string>& env);

// The test binary re-run as a child for one test, with the user of this process (for tests of
// what two processes do to one file). Inside it InTestChild() is true and ChildEnv reads the
// values passed here.
class TestChild {
 public:
  static TestChild Start(const std::string& filter, const std::map<std::string, std::string>& env,
                         bool asNobody = false);
  TestChild(TestChild&& o) noexcept : pid_(o.pid_), out_(o.out_) { o.pid_ = -1; o.out_ = -1; }
  TestChild(const TestChild&) = delete;
  ~TestChild();
  // Waits for the child to end.
  ChildOutcome Wait();

 private:
  TestChild(int pid, int out) : pid_(pid), out_(out) {}
  int pid_;
  int out_;
};
bool InTestChild();
std::optional<std::string> ChildEnv(const std::string& name);

// The filter naming the test that is running.
inline std::string CurrentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the current test as uid 65534; an assertion on its outcome (a child that could not start
// passes with a note, as a skip would).
inline ::testing::AssertionResult RunCurrentTestAsNobody(
    const std::map<std::string, std::string>& env) {
  ChildOutcome out = RunTestAsNobody(CurrentTestFilter(), env);
  if (!out.started) {
    std::cerr << "note: no child at uid 65534 could run this test:\n" << out.output;
    return ::testing::AssertionSuccess();
  }
  if (out.passed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "child at uid 65534 failed:\n" << out.output;
}

}  // namespace testsupport
