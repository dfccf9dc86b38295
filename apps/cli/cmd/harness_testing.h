// The in-process harness of the command tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "apps/cli/cmd/root.h"
#include "base/env.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {

// One invocation in process: captured streams, a fixed environment, a profile of the test's
// choosing, and a "probe" command that records the settings it ran with.
struct Harness {
  base::env::MapEnv env;
  config::Config profile;
  base::Error profileErr;
  bool inTTY = false, outTTY = false, errTTY = false;
  std::istringstream in;
  std::ostringstream out, err;
  output::OStreamWriter outW{&out}, errW{&err};
  testsupport::TempDir tmp{"zarn-cmd-test"};
  std::vector<Option> extra;
  // The first word of the command line as Main gives it to newRoot; empty builds every command.
  std::string named;

  std::unique_ptr<base::cli::Command> root;
  std::unique_ptr<globalOpts> opts;
  bool probeRan = false;

  void build() {
    output::Streams s{&in, &outW, &errW, inTTY, outTTY, errTTY};
    std::vector<Option> options = {[this](globalOpts& o) {
      o.lookupEnv = &env;
      o.configDir = tmp.path();
      o.neighbours.LoadProfile = [this](const std::string&, const std::string&) -> base::Result<config::Config> {
        if (profileErr) return std::unexpected(profileErr);
        return profile;
      };
    }};
    options.insert(options.end(), extra.begin(), extra.end());
    auto [r, o] = newRoot("4.8.0", s, options, named);
    root = std::move(r);
    opts = std::move(o);
    auto probe = std::make_unique<base::cli::Command>("probe", "reads the settings");
    probe->run = [this](base::cli::Command&, const base::cli::Args&) -> base::Error {
      probeRan = true;
      return {};
    };
    root->AddCommand(std::move(probe));
  }

  int exec(std::vector<std::string> args, const base::Context& ctx = base::Background()) {
    if (!root) build();
    return run(ctx, *root, *opts, args);
  }
};

}  // namespace cli::cmd
