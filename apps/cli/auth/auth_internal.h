// Private to the auth module and its tests.
#pragma once

#include <functional>
#include <string_view>

namespace cli::auth {

// Called with the path after the first lstat of either file and before it is opened, so that
// a test can put another file in its place. Process-wide; an empty function removes it.
void setBeforeOpenHook(std::function<void(std::string_view path)> hook);

}  // namespace cli::auth
