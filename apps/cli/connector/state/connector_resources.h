// The connector resource journal (connector_resources.json): the durable, write-ahead record of
// which service resource each Connector ID of this device is bound to, which resource requests
// were persisted before being sent to the assigned cell, and which Connector IDs were retired.
//
// Every operation loads the journal under .connector_resources.lock, changes its copy and
// writes the whole journal back through the directory's atomic writer; nothing is cached.
//
// Lock order: a ConnectorResourceTransaction holds its Store's lock shared and
// .connector_resources.lock from Begin until Close, across the exchange with the assigned cell.
// A renewal of the device's assignment inside that exchange takes the agent-state setup lock.
// Nothing may take the agent-state setup lock first and .connector_resources.lock after it.
// A transaction is closed before its Store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/connector/state/state.h"
#include "base/error.h"
#include "sdk/zarn/agent/native_connector.h"

namespace cli::local::state {

inline constexpr base::Kind ErrConnectorResourceConflict{"connector resource conflicts with durable local state"};
inline constexpr base::Kind ErrConnectorResourceVerification{
    "connector resource response failed durable-state verification"};
inline constexpr base::Kind ErrConnectorResourceRetired{"connector resource was deliberately retired"};
inline constexpr base::Kind ErrConnectorResourceStateUnusable{"connector resource state is unusable"};

inline constexpr int64_t kConnectorResourcesVersion = 3;
inline constexpr size_t kConnectorResourcesMaxBytes = 8388608;
inline constexpr size_t kConnectorResourcesMaxEntries = 4096;
// The pending and retired tables are trimmed towards this many entries.
inline constexpr size_t kConnectorResourcesKeep = 1024;

// The accepted binding of one Connector ID.
struct ConnectorResourceBinding {
  std::string ConnectorID;
  std::string ResourceID;  // canonical unpadded base64url of the P-256 SPKI DER
  std::string CRID;
  std::string ConnectorRoutingID;
  std::string KnockResourceID;
  bool operator==(const ConnectorResourceBinding&) const = default;
};

// A resource request persisted before dispatch.
struct PendingConnectorResourceRequest {
  std::string ConnectorID;
  std::string RequestNonce;
  std::string ExpectedCRID;                  // omitted when empty
  std::string ConfiguredResourcePublicKey;   // omitted when empty
  std::string ConfiguredConnectorRoutingID;  // omitted when empty
  std::string ConfiguredKnockResourceID;     // omitted when empty
  bool operator==(const PendingConnectorResourceRequest&) const = default;

  // The headless configuration's binding the request was created from, if any; it must be a
  // valid binding ("configured binding: ...").
  base::Result<std::optional<ConnectorResourceBinding>> configuredBinding() const;
};

// The journal record.
struct connectorResourcesState {
  int64_t Version = kConnectorResourcesVersion;
  std::map<std::string, ConnectorResourceBinding> Bindings;
  std::map<std::string, PendingConnectorResourceRequest> Pending;
  std::map<std::string, bool> Retired;
  // What a file held that no valid journal may hold: a table absent or null, null entries.
  bool missingTable = false;
  std::set<std::string> nullBindings;
  std::set<std::string> nullPending;
};

// The refusal of an answer from the assigned cell. Matches its kind.
class ConnectorResourceCommitError : public base::ErrorValue {
 public:
  ConnectorResourceCommitError(const base::Kind& kind, std::string detail, bool discarded)
      : kind_(&kind), detail_(std::move(detail)), pendingDiscarded_(discarded) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {*kind_}; }
  bool PendingDiscarded() const { return pendingDiscarded_; }

 private:
  const base::Kind* kind_;
  std::string detail_;
  bool pendingDiscarded_;
};

// The identity rules.
base::Error validateConnectorID(std::string_view id);
bool validRoutingID(std::string_view id);
bool validKnockResourceID(std::string_view id);
base::Error validateBinding(const ConnectorResourceBinding* binding);
base::Error validatePending(const PendingConnectorResourceRequest* pending);
// The first of "Connector ID", "resource ID", "CRID", "routing ID" that differs; empty when none.
std::string configuredBindingMismatch(const ConnectorResourceBinding& a, const ConnectorResourceBinding& b);

base::Error invalidConnectorResourceState(const base::Error& cause);
base::Error validateConnectorResourcesState(const connectorResourcesState& state);

base::Result<connectorResourcesState> decodeConnectorResources(std::string_view data);
base::Result<std::string> encodeConnectorResources(const connectorResourcesState& state);
base::Result<connectorResourcesState> loadConnectorResources(std::string_view dir);
base::Error validateConnectorResourcesWriteTarget(std::string_view path);
base::Error writeConnectorResources(std::string_view dir, const connectorResourcesState& state);
// The journal read and written through the held state directory dir (see Store).
base::Result<connectorResourcesState> loadConnectorResourcesAt(int dir);
base::Error writeConnectorResourcesAt(int dir, const connectorResourcesState& state);

// "local-" and 16 lower-case base32 characters derived from the retired Connector ID and its
// resource ID; always a valid Connector ID.
base::Result<std::string> ReplacementConnectorID(std::string_view retired_connector_id, std::string_view resource_id);

// Replacement chains.
enum class chainState { kUnbound, kLive, kRetired };
struct replacementStepResult {
  chainState state;
  std::string next;  // for a retired ID
};
base::Result<replacementStepResult> replacementStep(const connectorResourcesState& state, std::string_view id);
base::Result<std::pair<std::string, int>> walkReplacements(const connectorResourcesState& state, std::string_view id);
bool chainEndsLive(const connectorResourcesState& state, std::string_view id, std::map<std::string, bool>& memo);
bool successorLive(const connectorResourcesState& state, std::string_view id);
std::vector<std::string> evictionOrder(const std::vector<std::string>& keys, long count, std::string_view keep);
size_t forgetInOrder(connectorResourcesState& state, const std::vector<std::string>& ids, long count,
                     std::string_view keep);
void prunePending(connectorResourcesState& state, std::string_view keep);
void pruneRetired(connectorResourcesState& state, std::string_view keep);

// A write-ahead binding of one Connector ID: Begin persists the request, Request gives it for
// dispatch, then one of Commit, CommitConfigured or ClearPending (or none after a failed
// dispatch that is not terminal), and Close on every path, before the Store's own Close.
class ConnectorResourceTransaction {
 public:
  ~ConnectorResourceTransaction();
  ConnectorResourceTransaction(const ConnectorResourceTransaction&) = delete;
  ConnectorResourceTransaction& operator=(const ConnectorResourceTransaction&) = delete;

  // The request to dispatch; none once finished or closed.
  std::optional<sdk::zarn::NativeConnectorResourceRequest> Request() const;
  // Binds the answer; answer may be null (refused). Not for a configured transaction.
  base::Error Commit(const ConnectorResourceBinding* answer);
  // Binds the answer of a configured transaction, compared with the configuration using the
  // effective knock resource ID.
  base::Error CommitConfigured(const ConnectorResourceBinding* answer, std::string_view effective_knock_resource_id);
  // Drops the pending request after a terminal refusal.
  base::Error ClearPending();
  // Releases the locks; only the first call does anything.
  base::Error Close();

 private:
  friend class Store;
  friend struct beginner;
  ConnectorResourceTransaction() = default;
  base::Error validateOpen();
  base::Error commit(const ConnectorResourceBinding* answer, const ConnectorResourceBinding* compared);
  base::Error rejectCommit(const base::Kind& kind, std::string detail);
  base::Error continuity();

  Store* store_ = nullptr;
  std::shared_lock<std::shared_mutex> storeLock_;
  connectorResourcesState state_;
  sdk::zarn::NativeConnectorResourceRequest request_;
  std::optional<ConnectorResourceBinding> expected_;
  std::function<base::Error()> unlock_;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace cli::local::state
