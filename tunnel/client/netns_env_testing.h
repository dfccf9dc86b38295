// Tests that need network namespaces of their own run themselves again under unshare; the run
// inside finds its parent's namespace in an environment variable.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/exec.h"
#include "base/format.h"

extern char** environ;

namespace tunnel::client::testenv {

// The inode of this thread's network namespace, "" when it cannot be read.
inline std::string netnsInode() {
  struct stat st {};
  return ::stat("/proc/self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "";
}

// A command that runs this test executable again with --gtest_filter=filter inside wrapper (a
// program, looked up in $PATH, and its arguments), with env added to this process's environment.
inline base::Result<base::exec::Cmd> rerunCommand(const std::vector<std::string>& wrapper, const std::string& filter,
                                                  const std::vector<std::string>& env) {
  auto program = base::exec::LookPath(wrapper.at(0));
  if (!program) return std::unexpected(program.error());
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return std::unexpected(base::Errorf("readlink /proc/self/exe failed"));
  base::exec::Cmd cmd;
  cmd.path = *program;
  cmd.args = wrapper;
  cmd.args[0] = *program;
  cmd.args.insert(cmd.args.end(), {std::string(self, static_cast<size_t>(len)), "--gtest_filter=" + filter});
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  cmd.env = all;
  return cmd;
}

// Runs this test executable again with --gtest_filter=filter under unshare with unshareArgs, and
// parentEnv set to this namespace's inode; what it printed, or why it could not run.
inline base::Result<base::exec::Captured> rerunUnshared(const std::vector<std::string>& unshareArgs,
                                                        const std::string& parentEnv, const std::string& filter) {
  std::vector<std::string> wrapper{"unshare"};
  wrapper.insert(wrapper.end(), unshareArgs.begin(), unshareArgs.end());
  wrapper.push_back("--");
  auto cmd = rerunCommand(wrapper, filter, {parentEnv + "=" + netnsInode()});
  if (!cmd) return std::unexpected(cmd.error());
  return base::exec::Output(base::WithTimeout(base::Background(), base::kSecond * 120).first, *cmd);
}

}  // namespace tunnel::client::testenv
