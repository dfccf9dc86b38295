/*
 * Re-runs the test binary as a child process for one test, optionally with root privileges
 * dropped, and collects its output and result. TestChild::Start forks and executes the binary with
 * a marker and prefixed values in the environment; in the child, InNobodyChild and NobodyEnv read
 * them back. Output travels through a pipe that Wait drains before it reaps the process. Wait must
 * finish before the outcome is known, and the destructor calls it for a child not yet waited for.
 */
#include "testsupport/as_nobody.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace testsupport {
namespace {

constexpr const char* kChildMarker = "ZARN_TEST_AS_NOBODY";
constexpr const char* kEnvPrefix = "ZARN_TEST_NOBODY_";

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

bool InNobodyChild() {
  const char* v = std::getenv(kChildMarker);
  return v != nullptr && std::string(v) == "1";
}

std::optional<std::string> NobodyEnv(const std::string& name) {
  if (!InNobodyChild()) return std::nullopt;
  const char* v = std::getenv((kEnvPrefix + name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

ChildOutcome RunTestAsNobody(const std::string& filter,
                             const std::map<std::string, std::string>& env) {
  return TestChild::Start(filter, env, true).Wait();
}

// Start sets the same marker whether or not it drops privileges, so both kinds of child are
// recognised by one check.
bool InTestChild() { return InNobodyChild(); }
std::optional<std::string> ChildEnv(const std::string& name) { return NobodyEnv(name); }

TestChild TestChild::Start(const std::string& filter,
                           const std::map<std::string, std::string>& env, bool asNobody) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return TestChild(-1, -1);
  std::string exe = "/proc/self/exe";
  std::string filterArg = "--gtest_filter=" + filter;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  envStrings.push_back(std::string(kChildMarker) + "=1");
  // The prefix keeps passed values apart from inherited variables: a value named PATH travels as
  // ZARN_TEST_NOBODY_PATH and leaves the real PATH alone.
  for (const auto& [k, v] : env) envStrings.push_back(kEnvPrefix + k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer to the strings in envStrings, so that vector must not change between here
  // and execve.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), filterArg.data(), nullptr};

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Exit codes 125 here and 126 after a failed execve tell Wait that the test didn't
    // start.
    if (asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyID) != 0 || ::setuid(kNobodyID) != 0)) {
      std::perror("drop privileges");
      ::_exit(125);
    }
    ::execve(exe.c_str(), argv, envp.data());
    std::perror("execve");
    ::_exit(126);
  }
  ::close(pipefd[1]);
  return TestChild(pid, pipefd[0]);
}

TestChild::~TestChild() {
  if (pid_ > 0) (void)Wait();
}

ChildOutcome TestChild::Wait() {
  ChildOutcome out;
  if (pid_ <= 0) {
    out.started = false;
    out.output = "child not started";
    return out;
  }
  char buf[4096];
  // Reading to end of file comes before waitpid, since a child that fills the pipe would block and
  // never exit. A read returns 0 once every write end is closed, which is why Start closes the
  // parent's copy.
  ssize_t n;
  while ((n = ::read(out_, buf, sizeof buf)) > 0) out.output.append(buf, static_cast<size_t>(n));
  ::close(out_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Marks the child as reaped, so the destructor or a second Wait doesn't touch a pid or
  // descriptor that may since have been reused.
  pid_ = -1;
  out_ = -1;
  // A child killed by a signal counts as started but not passed.
  out.started = !(WIFEXITED(status) && (WEXITSTATUS(status) == 125 || WEXITSTATUS(status) == 126));
  // gtest exits 0 also when the filter matched nothing: the child must have run one test.
  out.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               out.output.find("[  PASSED  ] 1 test") != std::string::npos;
  return out;
}

}  // namespace testsupport
