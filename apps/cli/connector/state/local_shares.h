// The local share registry (local_shares.json): every local web application this device
// publishes, with its identity, its local origin, and the desired state with the serving epoch
// of the service it belongs to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {
class Context;
}

namespace cli::local::state {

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
  bool operator==(const LocalShare&) const = default;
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

  bool operator==(const localSharesState&) const = default;
};

base::Error validateLocalShare(const LocalShare* share);
base::Error validateLocalSharesState(const localSharesState& state);
// The strict decode with the file rule applied (a version failure matches ErrLocalSharesVersion).
base::Result<localSharesState> decodeLocalShares(std::string_view data);
// Its two readings, before the file rule; has_shares tells a "shares" member that is not null.
// The direct one takes only a sound file (false for anything else, without a reason), straight
// from the tokens into the records; the one through the parsed tree gives every refusal its text.
// Both take exactly the same files to exactly the same record.
bool readLocalSharesDirect(std::string_view data, localSharesState& st, bool& has_shares);
base::Error readLocalSharesTree(std::string_view data, localSharesState& st, bool& has_shares);
base::Result<std::string> encodeLocalShares(const localSharesState& state);
base::Result<localSharesState> loadLocalShares(std::string_view dir);
base::Error writeLocalShares(std::string_view dir, const localSharesState& state);

// ---- The registry --------------------------------------------------------------------------------

inline constexpr base::Kind ErrLocalShareOwnerConflict{
    "local share account owner conflicts with the native identity namespace"};

// What one read of local_shares.json holds.
struct LocalSharesSnapshot {
  std::string OwnerID;  // empty when no owner is bound
  std::vector<LocalShare> Shares;
};

// The only reader and writer of local_shares.json. Every operation reads the file anew under
// ".connector_resources.lock" (waiting as long as the context allows); nothing is kept between
// operations. A selector is a resource identity, a CRID or a connector ID (white space around it
// ignored); a missing share is base::ErrNotExist, unwrapped.
class LocalShareRegistry {
 public:
  const std::string& Dir() const { return dir_; }

  base::Error BindOwner(const base::Context& ctx, std::string_view owner) const;
  // The owner and whether one is bound.
  base::Result<std::pair<std::string, bool>> OwnerID(const base::Context& ctx) const;
  // Stores a whole share (updated_at set to now) along the serving-epoch rules.
  base::Error Put(const base::Context& ctx, const LocalShare& share) const;
  base::Result<LocalShare> SetDesired(const base::Context& ctx, std::string_view selector, std::string_view desired,
                                      uint64_t epoch) const;
  base::Result<LocalShare> DisableAtCurrentEpoch(const base::Context& ctx, std::string_view selector,
                                                 uint64_t epoch) const;
  base::Result<LocalShare> EnableAtCurrentEpoch(const base::Context& ctx, std::string_view selector,
                                                uint64_t epoch) const;
  base::Result<LocalShare> Retarget(const base::Context& ctx, std::string_view selector, const LocalTarget& target,
                                    uint64_t epoch) const;
  // With no daemon running (the lease is taken for 100 ms at most) and external supervision,
  // points every share under prefix at one private origin; the count of shares changed.
  base::Result<int> RetargetStoppedToPrivate(const base::Context& ctx, std::string_view owner,
                                             std::string_view prefix, std::string_view target_url) const;
  base::Result<int> RetargetStoppedToUnix(const base::Context& ctx, std::string_view owner, std::string_view prefix,
                                          std::string_view socket_url) const;
  base::Result<LocalShare> Get(const base::Context& ctx, std::string_view selector) const;
  base::Result<std::vector<LocalShare>> List(const base::Context& ctx) const;
  // The owner and every share, from one read.
  base::Result<LocalSharesSnapshot> Snapshot(const base::Context& ctx) const;
  base::Error Delete(const base::Context& ctx, std::string_view selector) const;
  // Whether a share with this connector ID may use the target.
  base::Error ValidateTarget(const base::Context& ctx, std::string_view connector_id, const LocalTarget& target) const;

 private:
  friend base::Result<LocalShareRegistry> OpenLocalShareRegistry(std::string_view dir, base::Clock& clock);
  friend base::Result<std::pair<std::vector<LocalShare>, bool>> ReadLocalSharesIfPresent(const base::Context& ctx,
                                                                                          std::string_view dir);
  LocalShareRegistry(std::string dir, base::Clock* clock) : dir_(std::move(dir)), clock_(clock) {}
  base::Error update(const base::Context& ctx, const std::function<base::Error(localSharesState&)>& change) const;
  // Gives answer the state just read (its own copy, which it may take apart).
  base::Error read(const base::Context& ctx, const std::function<void(localSharesState&)>& answer) const;
  base::Result<LocalShare> setDesiredAtCurrentEpoch(const base::Context& ctx, std::string_view selector,
                                                    uint64_t epoch, std::string_view state,
                                                    std::string_view verb) const;
  base::Result<int> retargetStopped(const base::Context& ctx, std::string_view owner, std::string_view prefix,
                                    const LocalTarget& target) const;

  std::string dir_;
  base::Clock* clock_;
};

// The directory (trimmed) made owner-only; updated_at comes from clock.
base::Result<LocalShareRegistry> OpenLocalShareRegistry(std::string_view dir, base::Clock& clock);

// Whether dir has a local_shares.json (of any kind; reading it checks what it is).
bool LocalSharesPresent(std::string_view dir);

// The shares of dir when local_shares.json is there, and whether it is; creates nothing.
base::Result<std::pair<std::vector<LocalShare>, bool>> ReadLocalSharesIfPresent(const base::Context& ctx,
                                                                                 std::string_view dir);

using ReleaseLease = std::function<base::Error()>;
// The daemon lease: "daemon.lock" of dir taken within wait (measured on clock) and ctx.
base::Result<ReleaseLease> AcquireDaemonLeaseWithin(const base::Context& ctx, std::string_view dir,
                                                    base::Duration wait, base::Clock& clock);

}  // namespace cli::local::state
