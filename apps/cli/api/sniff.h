// Content sniffing of preview media: the image and video patterns of the WHATWG MIME Sniffing
// standard for the six types a preview may hold. No other pattern of the standard can match bytes
// that match one of these, so the answer is the one the whole standard would give whenever it is
// one of the six; anything else is "" (not accepted).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace cli::api {

// "image/jpeg", "image/png", "image/webp", "image/gif", "video/mp4", "video/webm" or "".
std::string_view sniffPreviewMediaType(std::span<const uint8_t> header);

}  // namespace cli::api
