// The share daemon as an operator runs it, against zarn-standin inside a private network and mount
// namespace (made as the end-to-end tests make theirs):
//   - the memory of an idle `zarn daemon run` (a registry with its owner and no share) beside the
//     peak of `zarn version`: its anonymous resident memory (RssAnon of /proc/PID/status; library
//     pages are shared with every other process) under 8 MB, VmRSS printed beside it;
//   - a headless start until the first 200 through the stand-in's edge: the first start (device
//     enrolment, registration, Connector lookup, knock, tunnel login) and a restart on the
//     registered state, median (min, max) of interleaved runs.
//
//   bench_share_daemon_bench [headless runs, default 5]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/stats.h"
#include "tests/e2e/harness.h"
#include "testsupport/http_origin.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "share daemon bench: %s\n", what.c_str());
  std::exit(2);
}

// A program started with env, its output to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail("cannot start " + argv[0]);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A "Name:   1234 kB" line of /proc/PID/status, in MiB.
double statusMiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1) / 1024.0;
  }
  fail("no " + name + " for process " + std::to_string(pid));
}

bool statusAnswers(const std::string& socket) {
  testsupport::RunResult r = testsupport::RunProgram(
      {"/usr/bin/curl", "-sf", "--max-time", "2", "--unix-socket", socket, "http://zarn/status"},
      std::vector<std::string>{});
  return r.status == 0;
}

double versionPeakMiB(const std::vector<std::string>& env) {
  pid_t pid = spawn({ZARN_BINARY, "version"}, env);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("zarn version");
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Seconds from the start of a headless daemon to the first 200 through the edge.
double headlessToServing(const e2e::Standin& s, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& routingID, pid_t* pid) {
  const auto t0 = Clock::now();
  *pid = spawn(args, env);
  for (int i = 0; i < 3000; ++i) {
    if (s.EdgeGet(routingID, "/").status == 200) return std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop(*pid);
  fail("the headless daemon never served through the edge");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (base::Error err = e2e::EnterPrivateNetwork()) fail(err.Message());
  testsupport::TempDir dir("zarn-bench-share-daemon");
  std::ofstream(dir.path() + "/served.txt") << "served\n";
  base::Result<std::unique_ptr<e2e::Standin>> standin =
      e2e::Standin::Start(ZARN_STANDIN_BINARY, dir.path(), dir.path() + "/served.txt");
  if (!standin) fail("stand-in: " + standin.error().Message());
  const e2e::Standin& s = **standin;
  bench::Bounds bounds;

  // Idle memory.
  {
    testsupport::TempDir home("zarn-bench-home");
    const std::vector<std::string> env = s.UserEnv(home.path());
    std::vector<double> version;
    for (int i = 0; i < 5; ++i) version.push_back(versionPeakMiB(env));
    const std::string state = home.path() + "/state";
    ::mkdir(state.c_str(), 0700);
    std::ofstream(state + "/local_shares.json") << R"({"version":2,"owner_id":"owner_bench","shares":{}})" << "\n";
    ::chmod((state + "/local_shares.json").c_str(), 0600);
    pid_t pid = spawn({ZARN_BINARY, "daemon", "run", "--supervision", "external", "--state-dir", state}, env);
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = statusAnswers(state + "/daemon.sock");
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
      stop(pid);
      fail("the idle daemon never answered on its control socket");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double anon = statusMiB(pid, "RssAnon");
    const double rss = statusMiB(pid, "VmRSS");
    stop(pid);
    std::printf("idle daemon (no share)\n");
    std::printf("  zarn version peak RSS MiB                    %s\n", bench::Show(bench::SpreadOf(version), "%.1f").c_str());
    std::printf("  zarn daemon run VmRSS MiB                    %.1f\n", rss);
    bounds.Check("zarn daemon run RssAnon MiB " + bench::Fixed(anon, "%.1f"), anon < 8.0 * 1000 * 1000 / (1 << 20),
                 "< 8 MB");
  }

  // Headless start to serving.
  {
    testsupport::HTTPOrigin app("hello");
    std::vector<double> first, restart;
    for (int i = 0; i < runs; ++i) {
      testsupport::TempDir home("zarn-bench-home");
      const std::vector<std::string> env = s.UserEnv(home.path());
      base::Result<std::map<std::string, std::string>> c = s.Connector("owner_bench", base::Sprintf("bench-%d", i));
      if (!c) fail(c.error().Message());
      const std::string state = home.path() + "/state";
      ::mkdir(state.c_str(), 0700);
      const std::string config = home.WriteFile("headless.yaml", e2e::Standin::HeadlessConfig(*c, "http://" + app.Addr()));
      const std::string token = home.WriteFile("token", c->at("enrollment_token") + "\n");
      std::vector<std::string> run = {ZARN_BINARY, "daemon", "run", "--supervision", "external", "--state-dir",
                                      state, "--headless-config", config, "--tunnel-ca-file", s.Get("ca_file"),
                                      "--tunnel-server-name", "localhost"};
      std::vector<std::string> withToken = run;
      withToken.insert(withToken.end(), {"--enrollment-token-file", token});
      pid_t pid = -1;
      first.push_back(headlessToServing(s, withToken, env, c->at("connector_routing_id"), &pid) * 1000);
      stop(pid);
      restart.push_back(headlessToServing(s, run, env, c->at("connector_routing_id"), &pid) * 1000);
      stop(pid);
    }
    std::printf("headless start until the first 200 through the edge, ms\n");
    std::printf("  first start (enrolment)                      %s\n", bench::Show(bench::SpreadOf(first)).c_str());
    std::printf("  restart on registered state                  %s\n", bench::Show(bench::SpreadOf(restart)).c_str());
  }
  return bounds.Finish();
}
