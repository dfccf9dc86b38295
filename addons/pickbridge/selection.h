// The checks a file offered through the Services menu must pass before it reaches JavaScript.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "addons/pickbridge/platform.h"

namespace pickbridge {

inline constexpr char kChooseOneFile[] = "Choose one file to share with Zarn.";
inline constexpr char kChooseLocalFile[] = "Choose a local file to share with Zarn.";
inline constexpr char kChooseAvailableFile[] =
    "Choose an individual file that is available on this Mac.";
inline constexpr char kCannotKeepAccess[] =
    "Couldn't keep access to this file. Choose it in Zarn instead.";

inline constexpr size_t kMaxPathBytes = 32768;
inline constexpr size_t kMaxBookmarkBytes = 786432;

// What an accepted selection carries: its path and, when sandboxed, its bookmark in Base64.
struct SelectionDictionary {
  std::string path;
  std::optional<std::string> bookmark;
};

// Judges the URLs read from the pasteboard. On refusal returns none and sets `error` to the
// message for the user.
std::optional<SelectionDictionary> ZARNFinderSelection(const std::vector<FileURL>& urls,
                                                       bool sandboxed, const char** error);

// Standard Base64 with padding and no line breaks.
std::string Base64(const unsigned char* data, size_t size);

}  // namespace pickbridge
