// Gzip-compressed bytes for tests and the stand-in's compressed answers.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// in as one gzip member (RFC 1952).
std::string Gzip(std::string_view in);

}  // namespace testsupport
