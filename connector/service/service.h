// The per-user background job of the share daemon: its definition, and a manager that installs,
// replaces, inspects and removes it. launchd's user domain on macOS, a systemd user unit on
// Linux (systemd_user.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace connector::service {

struct UserJob {
  std::string Label;
  std::string BinaryPath;              // absolute; the first program argument
  std::vector<std::string> Arguments;  // the further program arguments
  std::string StandardOut;             // absolute log paths
  std::string StandardErr;
  int64_t ExitTimeout = 0;  // seconds; 0 means 15
  int64_t Umask = 0;        // 0 means 0077
  bool RunAtLoad = false;
  bool KeepAlive = false;
};

struct ServiceStatus {
  bool Installed = false;  // the job's definition file exists
  bool Running = false;    // the manager reports the job running with a process
};

class UserJobManager {
 public:
  virtual ~UserJobManager() = default;
  virtual base::Error Ensure(const UserJob& job) = 0;
  virtual base::Error Remove(std::string_view label) = 0;
  virtual base::Error Replace(const UserJob& job) = 0;
  virtual base::Result<ServiceStatus> Status(std::string_view label) = 0;
};

inline constexpr base::Kind ErrJobDidNotFinishStopping{"launchd job did not finish stopping"};

// The job checked and with its defaults applied (trimmed label, exit time-out, umask).
base::Result<UserJob> normalizeUserJob(const UserJob& job);

// ---- launchd

// One failed launchctl run: "launchctl ARGS: CAUSE: OUTPUT"; unwraps to the cause.
class launchctlError : public base::ErrorValue {
 public:
  launchctlError(std::vector<std::string> args, std::string output, base::Error err,
                 std::string program = "launchctl")
      : args(std::move(args)), output(std::move(output)), err(std::move(err)), program(std::move(program)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {err}; }

  std::vector<std::string> args;
  std::string output;  // trimmed combined output
  base::Error err;
  std::string program;  // the name in the message: "launchctl", or "systemctl" for the unit manager
};

inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";

// Runs the program at launchctl_path with args, standard output and error together. A start
// failure or a non-zero exit is a launchctlError with the trimmed output; otherwise the output
// as it came.
base::Result<std::string> launchctlOutput(std::string_view launchctl_path,
                                          const std::vector<std::string>& args);
// The error is (or wraps) a launchctlError saying that launchd does not know the service.
bool isLaunchdNotFound(const base::Error& err);

// A plain decimal of at most 18 digits, as the managers' outputs print numbers.
bool parseDecimal(std::string_view s, int64_t& out);

// Readings of `launchctl print` output.
bool launchdOutputRunning(std::string_view output);
bool launchdOutputStopping(std::string_view output);
// Every "exit timeout = N" (1..300) line's N, in order.
std::vector<int64_t> launchdOutputExitTimeouts(std::string_view output);

base::Result<std::string> RenderLaunchdUserJob(const UserJob& job);
// home/Library/LaunchAgents/<label>.plist
base::Result<std::string> UserJobPlistPath(std::string_view home, std::string_view label);
// The same below the current user's home directory.
base::Result<std::string> currentUserJobPlistPath(std::string_view label);

struct launchdUserJobManager final : UserJobManager {
  std::function<base::Result<std::string>(std::string_view label)> plistPath;
  std::function<base::Result<std::string>(const std::vector<std::string>& args)> launchctlQuery;
  // Pauses and deadlines; the real clock when null.
  base::Clock* clock = nullptr;
  // The user identifier of the launchd domain (gui/<uid>); the real one when negative.
  int64_t uid = -1;

  base::Error Ensure(const UserJob& job) override;
  base::Error Remove(std::string_view label) override;
  base::Error Replace(const UserJob& job) override;
  base::Result<ServiceStatus> Status(std::string_view label) override;

 private:
  struct stopWait;
  base::Error install(const UserJob& job, bool replace);
  base::Result<std::string> print(const std::string& target);
  std::pair<std::string, base::Error> waitForStoppingJob(const std::string& target, stopWait& wait);
  std::pair<bool, base::Error> bootstrapWithSettleRetry(const std::string& domain, const std::string& target,
                                                        const std::string& path, stopWait& wait);
  base::Error bootstrapWithLaunchdSettleRecovery(const std::string& domain, const std::string& target,
                                                 const std::string& path, bool written, stopWait& wait);
  base::Error unloadAmbiguous(const std::string& target, const std::string& path, bool written,
                              std::string_view word);
  base::Clock& clk() const;
  std::string domain() const;
};

// The launchd manager with the current user's plist path, the real /bin/launchctl and the real
// clock.
std::unique_ptr<launchdUserJobManager> NewUserJobManager();

}  // namespace connector::service
