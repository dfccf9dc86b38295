// The local share registry (local_shares.json): every local web application this device
// publishes, with its identity, its local origin, and the desired state with the serving epoch
// of the service it belongs to.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace cli::connector::state {

inline constexpr size_t kMaxLocalShares = 2000;
inline constexpr size_t kLocalSharesMaxBytes = 4194304;
inline constexpr int kLocalSharesVersion = 2;

inline constexpr base::Kind ErrLocalSharesVersion{"local share registry version is unsupported"};

// The local origin of a share alone.
struct LocalTarget {
  std::string URL;
  std::string IP;
  int Port = 0;
  std::string SocketPath;
  std::string PipeName;

  bool operator==(const LocalTarget&) const = default;
};

// One published local application.
struct LocalShare {
  std::string CRID;                // "crid"
  std::string ResourceID;          // "resource_id"
  std::string ConnectorID;         // "connector_id"
  std::string ConnectorRoutingID;  // "connector_routing_id"
  std::string KnockResourceID;     // "knock_resource_id"
  std::string TargetURL;           // "target_url"
  std::string LocalIP;             // "local_ip": loopback literal of a TCP origin
  int LocalPort = 0;               // "local_port": TCP origin only
  std::string LocalSocketPath;     // "local_socket_path", omitted when empty
  std::string LocalPipeName;       // "local_pipe_name", omitted when empty
  std::string DesiredState;        // "desired_state": "on" or "off"
  uint64_t ServingEpoch = 0;       // "serving_epoch"
  base::Time UpdatedAt;            // "updated_at"

  LocalTarget Target() const { return {TargetURL, LocalIP, LocalPort, LocalSocketPath, LocalPipeName}; }
};

// An "http+unix:" URL naming an absolute, clean socket path of at most 100 bytes, written in
// canonical URL encoding.
base::Result<LocalTarget> ParseUnixTarget(std::string_view text);
// Refuses named-pipe targets (unsupported here), else ParseUnixTarget.
base::Result<LocalTarget> ParsePrivateTarget(std::string_view text);

// The rules of a share apart from updated_at (used for the headless configuration too).
base::Error ValidateLocalShareDefinition(const LocalShare& share);
// A non-empty owner and a prefix ending in "-" that, followed by "x", is a valid connector ID.
base::Error ValidateLocalRetargetSelector(std::string_view owner, std::string_view prefix);
// 1 to 256 bytes of UTF-8 without surrounding white space or control characters.
bool validLocalOwnerID(std::string_view owner);

// ---- The file record (used by the registry operations) -----------------------------------------

struct localSharesState {
  std::string PrivateOriginPrefix;  // "private_origin_prefix", omitted when empty
  int64_t Version = kLocalSharesVersion;
  std::string OwnerID;                       // "owner_id", omitted when empty
  std::map<std::string, LocalShare> Shares;  // "shares": resource identity to share
};

base::Error validateLocalShare(const LocalShare* share);
base::Error validateLocalSharesState(const localSharesState& state);
// The strict decode with the file rule applied (a version failure matches ErrLocalSharesVersion).
base::Result<localSharesState> decodeLocalShares(std::string_view data);
base::Result<std::string> encodeLocalShares(const localSharesState& state);
base::Result<localSharesState> loadLocalShares(std::string_view dir);
base::Error writeLocalShares(std::string_view dir, const localSharesState& state);

}  // namespace cli::connector::state
