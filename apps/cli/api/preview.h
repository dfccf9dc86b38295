// Previews and publisher names as the command line sees them: the client's preview and publisher
// records, and the lenient reader of the "publisher" member that resource and sharing rows carry
// (a malformed member reads as no publisher and never fails its row).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli::api {

struct Publisher {
  std::string Name;
  bool Verified = false;
};

struct PreviewMedia {
  std::string ID;
  std::string Kind;
  std::string Alt;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct PreviewUpload {
  std::string ID;
  std::string Status;
  std::string Alt;
  int64_t ExpiresAt = 0;  // as the service sent it
};

// What people see before they open a link. Absent lists differ from empty ones.
struct Preview {
  int64_t Revision = 0;
  std::string Name;
  std::string Description;
  std::optional<std::vector<PreviewMedia>> Media;
  std::optional<std::vector<PreviewUpload>> Uploads;
};

// A publisher as read from a row's "publisher" member.
struct publisherWire {
  std::string name;
  bool verified = false;
};

// Walks the top-level members of the one JSON object that raw holds, in document order, handing
// each name and its raw value to visit. False when raw is not exactly one well-formed object
// (white space around it aside).
bool objectMembers(std::string_view raw, const std::function<void(std::string_view name, std::string_view value)>& visit);

// One "publisher" member: "name" when it is a text given once, "verified" only when it is the
// literal true given once. Anything malformed reads as the empty publisher.
publisherWire parsePublisherWire(std::string_view raw);

// The "publisher" member of a row object: read only when the row has exactly one.
publisherWire publisherMember(std::string_view rawRow);

}  // namespace cli::api
