// Start-up of the release zarn for `version` and `--help`, beside `curl --version` in the same
// run (both programs load libcurl and OpenSSL). Prints the three as median (min, max); fails when
// `zarn version`'s median is more than 1.1 x curl's.
//
//   bench_startup_bench [runs, default 200] [path of zarn]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/stats.h"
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
  const bench::Spread version = bench::SpreadOf(times[0]), help = bench::SpreadOf(times[1]),
                      curl = bench::SpreadOf(times[2]);
  std::printf("start-up, %d interleaved runs, ms median (min, max):\n", runs);
  std::printf("  zarn version    %s\n", bench::Show(version, "%.2f").c_str());
  std::printf("  zarn --help     %s\n", bench::Show(help, "%.2f").c_str());
  std::printf("  curl --version  %s\n", bench::Show(curl, "%.2f").c_str());
  bench::Bounds bounds;
  bounds.Check(
      "startup: zarn version / curl --version = " + bench::Fixed(version.median / curl.median),
      version.median <= 1.1 * curl.median, "<= 1.1");
  return bounds.Finish();
}
