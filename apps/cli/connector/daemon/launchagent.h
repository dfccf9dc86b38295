// The share daemon's background job: the controller that installs, replaces or reloads it, the
// job version that ties a running daemon to the program and settings that installed it, the
// log directory, and the job manager wrapper that explains a session without a user manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/cli/connector/daemon/daemon.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/state/supervision.h"
#include "base/check.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "connector/service/service.h"
#include "sdk/zarn/links/deployment.h"

namespace cli::local::daemon {

inline constexpr base::Kind ErrOtherSocket{
    "a native share daemon is running at another or not-yet-ready socket; wait for startup or restart its owner "
    "before retrying"};
inline constexpr base::Kind ErrExternalNotRunning{
    "share daemon is externally supervised and is not running; start it with 'zarn daemon run --supervision "
    "external' and retry"};

inline constexpr base::Kind ErrJobControllerIncomplete{"share daemon job controller is incomplete"};

// The label of the job, the same for every user and state directory.
inline constexpr std::string_view kJobLabel = "example.zarn.share-daemon";
inline constexpr std::string_view kDaemonLogName = "share-daemon.log";
inline constexpr std::string_view kDaemonErrLogName = "share-daemon.err.log";

// "6/<version>[/<mode> unless single][/client/<unpadded URL-safe Base64 of the product>]".
base::Result<std::string> JobVersion(std::string_view version, std::string_view mode, std::string_view client_product);

enum class JobVersionMatch { kUnrelated = 0, kIdentical = 1, kOtherProgramVersion = 2 };
struct JobVersionMatchResult {
  JobVersionMatch kind = JobVersionMatch::kUnrelated;
  std::string expected;
  base::Error err;
};
JobVersionMatchResult MatchJobVersion(std::string_view running, std::string_view version, std::string_view mode,
                                      std::string_view client_product);

// The product a job version carries after "/client/"; none for the empty text.
base::Result<std::optional<std::string>> DecodeClientProduct(std::string_view text);

// ~/Library/Logs/zarn.
base::Result<std::string> DefaultLogDir();

// Forwards to a job manager; when a call fails and the manager is not reachable from this
// session, the failure is explained as such.
class diagnosedJobManager final : public connector::service::UserJobManager {
 public:
  diagnosedJobManager(std::shared_ptr<connector::service::UserJobManager> inner, std::function<bool()> available)
      : inner_(std::move(inner)), available_(std::move(available)) {}
  base::Error Ensure(const connector::service::UserJob& job) override { return diagnose(inner_->Ensure(job)); }
  base::Error Remove(std::string_view label) override { return diagnose(inner_->Remove(label)); }
  base::Error Replace(const connector::service::UserJob& job) override { return diagnose(inner_->Replace(job)); }
  base::Result<connector::service::ServiceStatus> Status(std::string_view label) override {
    auto s = inner_->Status(label);
    if (!s) return std::unexpected(diagnose(s.error()));
    return s;
  }

 private:
  base::Error diagnose(base::Error err) const;
  std::shared_ptr<connector::service::UserJobManager> inner_;
  std::function<bool()> available_;
};

// The platform's manager: launchd's on macOS, a systemd user unit elsewhere (asked whether a
// user manager answers).
std::shared_ptr<connector::service::UserJobManager> withUserServiceManagerDiagnosis();

// Makes the per-user job that runs `daemon run` exist with this program's definition, or reloads
// a daemon that already runs it; under external supervision it only reloads, or says what the
// operator must do. One controller serves one command: probes update IPC and RuntimeDir.
class JobController {
 public:
  std::shared_ptr<connector::service::UserJobManager> Manager;
  IPCClient IPC;
  std::string RuntimeDir;
  std::string StateDir;
  std::string LogDir;
  std::string BinaryVersion;
  std::string InvocationPath;
  std::string Endpoint;
  std::string ClientProduct;
  bool ClientProductExplicit = false;
  GroupMode ShareGroupMode;
  state::RuntimeSupervision Supervision;
  std::function<base::Result<sdk::zarn::HubBootstrap>()> ResolveHub;
  std::function<base::Result<std::string>(std::string_view name)> LookPath;
  std::function<IPCClient::StatusResult(const base::Context&)> ProbeStatus;
  std::function<std::pair<bool, base::Error>(const base::Context&)> Reload;
  // Paces the wait for a job that runs but does not answer yet; NewJobController sets it, and a
  // controller made otherwise must set it before Ensure.
  base::Clock* clock = nullptr;

  base::Error Ensure(const base::Context& ctx);
  // Whether a daemon could take a share, so that a caller can refuse before it changes anything.
  // Under native supervision with no daemon answering, whether the job manager can be reached:
  // its diagnosis (ErrNoSystemdUserManager) when it cannot. Under external supervision, whether
  // the daemon answers: ErrExternalNotRunning (or the probe's error) when it does not. Other
  // failures are left for Ensure to report.
  base::Error CheckSupervisor(const base::Context& ctx);
  // Whether a daemon answered and was asked to reload.
  std::pair<bool, base::Error> ReloadIfRunning(const base::Context& ctx);
  base::Result<connector::service::ServiceStatus> Status();

  // The job that runs this program as the daemon with the expected job version.
  base::Result<connector::service::UserJob> jobDefinition(std::string_view expected_job_version,
                                                            const sdk::zarn::HubBootstrap& hub);
  // The program the job starts: the invocation path made absolute when it names this very
  // program (a link that survives upgrades stays), else the running program's own path.
  base::Result<std::string> currentExecutablePath();

 private:
  base::Error ensure(const base::Context& ctx, bool owner_retry);
  base::Error validateNativeOwner(const IPCClient::StatusResult& probe, std::string_view expected);
  base::Error waitForNativeOwner(const base::Context& ctx);
  base::Clock& clk() const {
    ZARN_CHECK(clock != nullptr, "share daemon job controller waits without a clock");
    return *clock;
  }
};

// The controller of a state directory, with the platform's job manager and this process's
// invocation path. env is kept for the socket path and clock for its waits; both must outlive the
// controller.
base::Result<std::shared_ptr<JobController>> NewJobController(
    std::string_view state_dir, std::string_view log_dir, std::string_view version, std::string_view endpoint,
    std::string_view mode, std::string_view supervision,
    std::function<base::Result<sdk::zarn::HubBootstrap>()> resolve_hub, const base::env::Env& env,
    base::Clock& clock);

// Creates the log directory and its parents with mode 0700 and restricts it to 0700.
base::Error prepareDaemonLogDir(std::string_view dir);

}  // namespace cli::local::daemon
