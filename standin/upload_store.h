// The stand-in's upload store: one-time https addresses that the preview upload form names, each
// taking one PUT of media bytes without credentials. It records what arrived (headers, length,
// SHA-256) and answers 200; fault switches on an address give redirects, errors and stalls.
// Kept in a section of the server's Store; its route is open (no bearer), as the real store's is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standin/rest.h"

namespace standin {

// Addresses are the server's base URL, this prefix and the upload id.
inline constexpr std::string_view kUploadStorePrefix = "/_upload-store/";

struct ReceivedUpload {
  HeaderList headers;
  int64_t length = 0;
  std::string sha256_hex;
};

struct UploadStore {
  uint64_t next = 1;
  // Every id issued, with what arrived for it.
  std::map<std::string, std::optional<ReceivedUpload>, std::less<>> uploads;

  // Issues an upload id and its address (call with the store's lock held).
  std::pair<std::string, std::string> Issue(std::string_view base_url);
};

// What arrived for an upload id, if anything (takes the store's lock).
std::optional<ReceivedUpload> ReceivedAt(Store& store, std::string_view upload_id);

}  // namespace standin
