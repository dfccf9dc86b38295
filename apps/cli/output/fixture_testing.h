// A printer over string writers on a fake clock, for the output tests.
#pragma once

#include <sstream>

#include "apps/cli/output/output.h"
#include "testsupport/fake_clock.h"

namespace cli::output {

struct Fixture {
  std::ostringstream outS, errS;
  OStreamWriter out{&outS}, err{&errS};
  testsupport::FakeClock clock{base::Time::FromUnix(1'700'000'000, 0)};
  Printer p;

  explicit Fixture(bool color = false, bool ascii = false, Format format = "text") {
    p = New(Streams{nullptr, &out, &err, false, true, false}, format, color, ascii, false,
            [this] { return clock.Now(); });
  }
};

// 2023-11-14T22:13:20Z, the fixture's clock.
inline const base::Time kNow = base::Time::FromUnix(1'700'000'000, 0);

// The three output modes, for tables of cases.
struct Mode {
  std::string_view name;
  Format format;
  bool quiet;
};
inline const Mode kText{"text", "text", false}, kQuiet{"quiet", "text", true}, kJSON{"json", "json", false};

inline Fixture& setMode(Fixture& f, const Mode& m) {
  f.p.format = m.format;
  f.p.quiet = m.quiet;
  return f;
}

}  // namespace cli::output
