// The share daemon's background job: the job version that ties a running daemon to the program
// and settings that installed it, the log directory, and the job manager wrapper that explains
// a session without a user manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/cli/connector/daemon/daemon.h"
#include "base/error.h"
#include "connector/service/service.h"

namespace cli::connector::daemon {

inline constexpr base::Kind ErrOtherSocket{
    "a native share daemon is running at another or not-yet-ready socket; wait for startup or restart its owner "
    "before retrying"};
inline constexpr base::Kind ErrExternalNotRunning{
    "share daemon is externally supervised and is not running; start it with 'zarn daemon run --supervision "
    "external' and retry"};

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
class diagnosedJobManager final : public ::connector::service::UserJobManager {
 public:
  diagnosedJobManager(std::shared_ptr<::connector::service::UserJobManager> inner, std::function<bool()> available)
      : inner_(std::move(inner)), available_(std::move(available)) {}
  base::Error Ensure(const ::connector::service::UserJob& job) override { return diagnose(inner_->Ensure(job)); }
  base::Error Remove(std::string_view label) override { return diagnose(inner_->Remove(label)); }
  base::Error Replace(const ::connector::service::UserJob& job) override { return diagnose(inner_->Replace(job)); }
  base::Result<::connector::service::ServiceStatus> Status(std::string_view label) override {
    auto s = inner_->Status(label);
    if (!s) return std::unexpected(diagnose(s.error()));
    return s;
  }

 private:
  base::Error diagnose(base::Error err) const;
  std::shared_ptr<::connector::service::UserJobManager> inner_;
  std::function<bool()> available_;
};

// The platform's manager: launchd's on macOS, a systemd user unit elsewhere (asked whether a
// user manager answers).
std::shared_ptr<::connector::service::UserJobManager> withUserServiceManagerDiagnosis();

}  // namespace cli::connector::daemon
