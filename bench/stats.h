// What the whole-program and throughput benchmarks share: the spread of interleaved runs and the
// list of figures outside their bounds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// The spread of a set of runs.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// "1234 (min 1100, max 1300)" with the given printf format for one value.
inline std::string Show(const Spread& s, const char* fmt = "%.0f") {
  auto one = [&](double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, x);
    return std::string(buf);
  };
  return one(s.median) + " (min " + one(s.min) + ", max " + one(s.max) + ")";
}

// x as fmt prints it: ratios with two decimals unless told otherwise.
inline std::string Fixed(double x, const char* fmt = "%.2f") {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}

// The machine's load averages over 1, 5 and 15 minutes, "0.52 0.61 0.70", shown beside figures.
inline std::string LoadAverage() {
  double l[3] = {};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Collects the figures that miss their bounds; the process's exit code says whether any did.
class Bounds {
 public:
  // Prints the figure's line with its verdict and remembers a miss.
  void Check(const std::string& figure, bool ok, const std::string& bound) {
    std::printf("  %-44s %s (bound: %s)\n", figure.c_str(), ok ? "ok" : "OUTSIDE", bound.c_str());
    if (!ok) missed_.push_back(figure + " (bound: " + bound + ")");
  }
  int Finish() const {
    for (const auto& m : missed_) std::printf("OUTSIDE ITS BOUND: %s\n", m.c_str());
    std::fflush(stdout);
    return missed_.empty() ? 0 : 1;
  }

 private:
  std::vector<std::string> missed_;
};

}  // namespace bench
