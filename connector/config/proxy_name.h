// The suffix that tells apart the tunnel proxies of one connector.
#pragma once

#include <string>
#include <string_view>

namespace connector::config {

// Lower-case letters, digits and single inner hyphens of text (trimmed), at most 16 characters:
// a longer result keeps its first 7 characters and adds "-" and the first 8 hexadecimal digits of
// the SHA-256 of text as given.
std::string normalizeProxyDiscriminator(std::string_view text);

}  // namespace connector::config
