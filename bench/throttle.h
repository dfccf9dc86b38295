// A slow link for the benchmarks that need one: the loopback of a network namespace of their own
// behind one bottleneck (tc tbf). Any failure ends the benchmark.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace bench {

// The inode of this process's network namespace, 0 when it cannot be read.
inline ino_t NetNamespace() {
  auto ns = e2e::NetNamespace();
  return ns ? *ns : 0;
}

// Runs one iproute2 command (ip, tc) and returns what it printed.
inline std::string MustRun(const std::vector<std::string>& argv) {
  auto out = e2e::RunNetTool(argv);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().Message().c_str());
    std::exit(2);
  }
  return *out;
}

// Puts lo up at MTU 1500 behind a token bucket of rate with a 200 ms queue, so that every packet
// on it crosses one bottleneck. Only in a namespace other than parentNet: never the machine's lo.
inline void ThrottleLoopback(const std::string& rate, ino_t parentNet) {
  if (NetNamespace() == 0 || NetNamespace() == parentNet) {
    std::fprintf(stderr, "before tc: not in a network namespace of our own\n");
    std::exit(2);
  }
  MustRun({"ip", "link", "set", "lo", "mtu", "1500", "up"});
  MustRun({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "16kb",
           "latency", "200ms"});
}

}  // namespace bench
