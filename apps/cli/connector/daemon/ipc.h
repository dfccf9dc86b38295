// The share daemon's control socket: HTTP/1.1 on an owner-only Unix socket (daemon.sock) with
// GET /status, POST /reload and PUT /overlay, and the client the commands use. Every request
// and response names the state namespace, so a client never acts on another state directory's
// daemon.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/connector/daemon/interfaces.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"

namespace cli::local::daemon {

inline constexpr base::Kind ErrDaemonAlreadyRunning{"Zarn share daemon is already running"};
inline constexpr base::Kind ErrSocketRestrictionIncomplete{"share daemon socket restriction is not complete"};
inline constexpr base::Kind ErrOverlayShape{"overlay body is not the expected JSON shape"};
inline constexpr base::Kind ErrOverlayTooLarge{"overlay body exceeds the size limit"};
inline constexpr base::Kind ErrStatusIncompatible{"share daemon status is incompatible"};
inline constexpr base::Kind ErrNamespaceUnconfirmed{
    "share daemon cannot confirm its state namespace; restart it with this Zarn version and retry"};
inline constexpr base::Kind ErrOtherNamespace{
    "share daemon belongs to another state namespace; use a dedicated runtime directory and retry"};
inline constexpr base::Kind ErrJobRefused{
    "share daemon job is refused; use start, restart or publish with this Zarn version to replace it"};

inline constexpr std::string_view kSocketName = "daemon.sock";
inline constexpr size_t kMaxSocketPathBytes = 100;
inline constexpr size_t kMaxOverlayBytes = 65536;
inline constexpr size_t kMaxOverlayRoutes = 2000;
inline constexpr size_t kMaxStatusBytes = 2072576;
inline constexpr std::string_view kRuntimeDirVariable = "ZARN_CONNECTOR_RUNTIME_DIR";
inline constexpr std::string_view kNamespaceHeader = "X-Zarn-State-Namespace";
inline constexpr std::string_view kJobRefusedHeader = "X-Zarn-Job-Refused";

// The status document of GET /status.
struct IPCStatus {
  std::string JobVersion;
  int64_t Pid = 0;
  std::map<std::string, std::string> Running;  // resource ID -> CRID
  std::map<std::string, ResourceDiagnostic> Resources;

  bool operator==(const IPCStatus&) const = default;
};

// The document's text: keys in order, HTML characters escaped, a final line feed.
std::string encodeIPCStatus(const IPCStatus& status);
// The same document of a running manager's reading, with room for size_hint bytes made up front.
std::string encodeIPCStatusOf(std::string_view jobVersion, int64_t pid, ShareManager& manager,
                              size_t size_hint = 0);
// Reads and validates a status document; each refusal has a text of its own.
base::Result<IPCStatus> decodeIPCStatus(std::string_view body);
// Reads a PUT /overlay body (already bounded by the caller).
base::Result<Overlay> decodeIPCOverlay(std::string_view body);
// The body SetOverlay sends.
std::string encodeIPCOverlay(const Overlay& overlay);

// Socket paths.
base::Result<std::string> SocketPathForStateDir(std::string_view state_dir, const base::env::Env& env);
// env null: the recorded runtime directory is consulted instead of the environment. tolerant:
// an unreadable record counts as none.
base::Result<std::string> resolveSocketPath(std::string_view state_dir, const base::env::Env* env, bool tolerant);
base::Result<std::string> platformSocketPath(std::string_view state_dir, std::string_view runtime_dir);
base::Result<std::string> validateSocketPath(std::string_view path);
// Lexically clean, with the links of the longest existing prefix resolved.
std::string canonicalIPCPath(std::string_view path);
// Lowercase hex SHA-256 of the canonical state directory.
std::string ipcNamespace(std::string_view state_dir);

// Directory and socket checks.
base::Error EnsureIPCDir(std::string_view dir);
base::Error validateUnixIPCParent(std::string_view socket_path);
base::Error validateUnixIPCSocket(std::string_view socket_path);

// Runs op while holding the daemon's socket, so no daemon can serve meanwhile.
base::Error WithStoppedDaemon(const base::Context& ctx, std::string_view socket_path,
                              const std::function<base::Error()>& op);

class IPCServer {
 public:
  bool refused = false;
  std::string StateDir;
  std::string SocketPath;
  std::shared_ptr<ShareManager> Manager;
  std::string JobVersion;

  base::Error Run(const base::Context& ctx);
};

class IPCClient {
 public:
  std::string StateDir;
  std::string SocketPath;
  base::Duration requestTimeout;  // 5 s when not positive
  // The clock WaitReady pauses on between probes; WaitReady requires one.
  base::Clock* clock = nullptr;

  // Each says, besides its result, whether a daemon answered.
  struct StatusResult {
    IPCStatus status;
    bool running = false;
    base::Error err;
  };
  StatusResult Status(const base::Context& ctx);
  std::pair<bool, base::Error> ReloadIfRunning(const base::Context& ctx);
  std::pair<bool, base::Error> SetOverlay(const base::Context& ctx, const Overlay& overlay);
  base::Error WaitReady(const base::Context& ctx);

  // One exchange: status code, headers of interest and body (bounded by body_cap + 1).
  struct Reply {
    int code = 0;
    bool refused = false;
    std::string body;
    bool truncated = false;
  };
  struct DoResult {
    Reply reply;
    bool running = false;
    base::Error err;
  };
  DoResult Do(const base::Context& ctx, std::string_view method, std::string_view path, std::string_view body,
              size_t body_cap);
};

}  // namespace cli::local::daemon

namespace cli::local::daemon {

// The manager of a refused job: Run waits for the end of ctx and returns its error; nothing else
// has any effect.
class refusedJobManager final : public ShareManager {
 public:
  base::Task<base::Error> Run(base::Context ctx) override;
  void Trigger() override {}
  void SetOverlay(Overlay) override {}
  std::map<std::string, std::string> Running() override { return {}; }
  std::map<std::string, ResourceDiagnostic> Diagnostics() override { return {}; }
};

// Serves the refused status (job version "0/refused") on socketPath until ctx ends.
base::Error RunRefusedJob(const base::Context& ctx, std::string_view socketPath, std::string_view stateDir);

}  // namespace cli::local::daemon
