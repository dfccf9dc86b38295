// Test helpers: running a program with captured output, and a temporary directory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/temp_dir.h"

extern char** environ;

namespace base::cli::testing {

struct RunResult {
  int status = -1;  // exit status; 127 when the program could not be started
  std::string out, err;
};

// Runs argv[0] (looked up in PATH) with the given environment additions, standard input from
// /dev/null, and collects both output streams.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra = {}) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on 1 and
  // 2 don't carry the flag and stay open. On failure the status remains -1.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The process's environment, with the additions replacing variables of the same name.
  std::vector<std::string> env_strings = env_extra;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    std::string_view name = var.substr(0, var.find('='));
    bool replaced = false;
    // The equals sign is part of the comparison, so an added HOMEDIR=x does not displace HOME.
    for (const std::string& extra : env_extra) replaced = replaced || extra.starts_with(std::string(name) + "=");
    if (!replaced) env_strings.emplace_back(var);
  }
  std::vector<char*> env;
  // Pointers are taken only once the list is complete, since growing it could move the strings.
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.status = 127;
    result.err = "cannot start " + argv[0];
    return result;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are drained together, because a child blocked on one full pipe would never finish
  // the other.
  while (open_fds > 0) {
    // The ten seconds start anew with each call, so they limit silence, not the total run time.
    if (poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream stays in the array without waking
        // it.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Death by a signal follows the shell convention: signal 9 gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

using TempDir = testsupport::TempDir;

// A file that can't be opened yields an empty string, just like an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace base::cli::testing
