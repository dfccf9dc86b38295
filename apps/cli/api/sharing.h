// The sharing state of a tunnel resource as the service keeps it: whether its owner wants it
// shared, what the service sees of the connection and the serving epoch. The share daemon and the
// start, stop and restart commands act on these answers, so a sharing row is read strictly
// (member by member, no repeated known member, nothing after it), checked for consistency and
// tied to the requested resource through its key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/cli/api/preview.h"
#include "base/error.h"
#include "base/time.h"

namespace cli::api {

// "on" or "off".
using DesiredState = std::string;
// "serving", "connecting" or "stopped" in a valid answer.
using ConnectionState = std::string;

struct Sharing {
  std::string ResourceID;
  std::string CRID;
  api::DesiredState DesiredState;
  uint64_t ServingEpoch = 0;
  api::ConnectionState ConnectionState;
  // Absent when the service sent none, an unreadable one or the zero time.
  std::optional<base::Time> CreatedAt;
  api::Publisher Publisher;
};

// One sharing row as sent.
struct sharingRow {
  std::string resourceID;
  std::string crid;
  std::string desiredState;
  uint64_t servingEpoch = 0;
  std::string connectionState;
  std::optional<base::Time> createdAt;
  publisherWire publisher;
};

// The strict reader of one sharing row (raw holds the row's JSON text and nothing else).
base::Error readSharingRow(std::string_view raw, sharingRow* out);

// The row's own consistency: identity present, desired and connection states agreeing.
base::Error validateSharingRow(const sharingRow& row);

// Ties an answer to the requested identifier (already trimmed): the answer's resource id must be
// a canonical identity, its CRID must name that key, and the request must be that id or a CRID of
// that key. Failures wrap "zarn: invalid API response".
base::Error validateSharingIdentity(std::string_view requested, std::string_view resourceID, std::string_view crid);

}  // namespace cli::api
