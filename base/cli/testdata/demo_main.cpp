// The demo program: runs the demo tree with the process's arguments.
#include <cstdio>
#include <iostream>

#include "base/cli/testdata/demo_tree.h"

int main(int argc, char** argv) {
  auto root = base::cli::demo::NewRoot();
  base::cli::Args args(argv + 1, argv + argc);
  base::Error err = root->Execute(args);
  std::cout.flush();
  return err ? 1 : 0;
}
