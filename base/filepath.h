// Slash-separated file paths on Unix: lexical cleaning, splitting and joining, absolute paths
// against the working directory, and shell wildcard matching. Nothing here touches the file
// system except Abs, which reads the working directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::filepath {

// A wildcard pattern that cannot be read.
inline constexpr Kind ErrBadPattern{"syntax error in pattern"};

// The shortest lexically equal path: repeated slashes become one, "." elements go, each ".."
// removes the element before it (at the root it is dropped), and a trailing slash goes. An
// empty result is ".".
std::string Clean(std::string_view path);
// Everything before the last slash, cleaned: Dir("a/b") is "a", Dir("b") is ".", Dir("/b") "/".
std::string Dir(std::string_view path);
// The last element after trailing slashes are removed: "" gives ".", only slashes give "/".
std::string Base(std::string_view path);
// The non-empty elements joined by slashes and cleaned; "" when all are empty.
std::string Join(const std::vector<std::string_view>& elem);
bool IsAbs(std::string_view path);
// Clean(path) when absolute, else the working directory joined with path.
Result<std::string> Abs(std::string_view path);
// Whether name matches the whole shell pattern: '*' any run of bytes without '/', '?' one
// character other than '/', '[...]' a class of characters or ranges ('^' first negates), and
// '\\' quoting the next character. A malformed pattern fails with ErrBadPattern, even when the
// name fails to match before the fault is reached.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace base::filepath
