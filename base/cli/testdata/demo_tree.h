// A small command tree for the framework's tests and for the demo program that the shell tests
// run.
#pragma once

#include <memory>

#include "base/cli/command.h"

namespace base::cli::demo {

std::unique_ptr<Command> NewRoot();

}  // namespace base::cli::demo
