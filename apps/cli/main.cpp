// The zarn program.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "apps/cli/cmd/root.h"
#include "tunnel/config/template.h"

#ifndef ZARN_VERSION
#error "ZARN_VERSION is stamped by the build"
#endif

int main(int argc, char** argv) {
  // Configuration templates see the environment as it was at start-up. Only the snapshot is
  // taken here: the file loaders and their TOML and YAML readers stay out of every command.
  (void)tunnel::config::tmpl::EnvironmentSnapshot();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = cli::cmd::Main(ZARN_VERSION, args);
  // Detached tasks may still run: end without static destructors, after flushing the streams.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
