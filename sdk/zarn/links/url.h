// The parts of a URL reference that link and relay checks look at, split by the rules of the
// platform URL parser the service's own clients use (scheme, authority, userinfo, host and port,
// escapes), so that a text refused there is refused here too.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sdk::zarn {

struct urlParts {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string raw_scheme;  // as written
  bool has_user = false; // an "@" stood in the authority (even with nothing before it)
  std::string host;      // host with port, brackets kept for IPv6 ("[::1]:443"); unescaped
  std::string fragment;  // unescaped
  bool has_fragment = false;
  bool opaque = false;   // "scheme:rest" without "//"

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
};

// Parses text; failures read "parse \"TEXT\": REASON".
base::Result<urlParts> parseURL(std::string_view text);

}  // namespace sdk::zarn
