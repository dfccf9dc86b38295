// Start-up of the release zarn for `version` and `--help`, beside `curl --version` in the same
// run (both programs load libcurl and OpenSSL). Prints the three medians; fails when
// `zarn version` is slower than curl.
//
//   bench_startup_bench [runs, default 200] [path of zarn]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/run.h"

namespace {

double runOnce(const std::vector<std::string>& argv) {
  auto start = std::chrono::steady_clock::now();
  testsupport::RunResult r = testsupport::RunProgram(argv);
  auto end = std::chrono::steady_clock::now();
  if (r.status != 0) {
    std::fprintf(stderr, "%s exited %d: %s\n", argv[0].c_str(), r.status, r.err.c_str());
    std::exit(2);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string zarn = argc > 2 ? argv[2] : ZARN_BINARY;
  if (runs < 1) runs = 1;
  const std::vector<std::vector<std::string>> programs = {
      {zarn, "version"}, {zarn, "--help"}, {"curl", "--version"}};
  std::vector<std::vector<double>> times(programs.size());
  // Interleaved, so that a busy moment of the machine touches all three alike.
  for (int i = 0; i < runs; ++i) {
    for (size_t p = 0; p < programs.size(); ++p) times[p].push_back(runOnce(programs[p]));
  }
  double version = median(times[0]), help = median(times[1]), curl = median(times[2]);
  std::printf("zarn version   median %.2f ms\n", version);
  std::printf("zarn --help    median %.2f ms\n", help);
  std::printf("curl --version median %.2f ms\n", curl);
  if (version > curl) {
    std::printf("FAIL: zarn version is slower than curl --version\n");
    return 1;
  }
  return 0;
}
