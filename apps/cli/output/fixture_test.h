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

}  // namespace cli::output
