// The share daemon's job as a systemd user unit: $XDG_CONFIG_HOME/systemd/user/<label>.service
// driven through `systemctl --user`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/service/service.h"

namespace connector::service {

inline constexpr base::Kind ErrNoSystemdUserManager{"no systemd user manager is reachable from this session"};

// The unit file of a job (checked as launchd's is): ExecStart with every argument quoted for
// systemd, Restart=always for KeepAlive, the two logs appended to, wanted by default.target.
base::Result<std::string> RenderSystemdUserUnit(const UserJob& job);
// config_home/systemd/user/<label>.service
base::Result<std::string> UserUnitPath(std::string_view config_home, std::string_view label);
// The same below $XDG_CONFIG_HOME, else $HOME/.config.
base::Result<std::string> currentUserUnitPath(std::string_view label);
// /usr/bin/systemctl when it exists, else /bin/systemctl.
std::string defaultSystemctlPath();

struct systemdUserJobManager final : UserJobManager {
  std::function<base::Result<std::string>(std::string_view label)> unitPath;
  // Runs `systemctl --user ARGS` (the "--user" is added here): combined output, or a
  // launchctlError-shaped failure.
  std::function<base::Result<std::string>(const std::vector<std::string>& args)> systemctlQuery;

  base::Error Ensure(const UserJob& job) override;
  base::Error Remove(std::string_view label) override;
  base::Error Replace(const UserJob& job) override;
  base::Result<ServiceStatus> Status(std::string_view label) override;

 private:
  base::Error install(const UserJob& job, bool replace);
};

// What `systemctl show --property=ActiveState,SubState,MainPID,ExecMainStatus` says, read
// strictly: every line KEY=VALUE with a known key, each at most once, numbers decimal.
struct SystemdShow {
  std::string ActiveState;
  std::string SubState;
  int64_t MainPID = 0;
  int64_t ExecMainStatus = 0;
};
base::Result<SystemdShow> parseSystemdShow(std::string_view output);

// The manager for the current user with the systemctl at systemctl_path.
std::unique_ptr<systemdUserJobManager> NewSystemdUserJobManager(std::string systemctl_path);
// Whether `systemctl --user show-environment` succeeds within two seconds.
bool SystemdUserManagerAvailable(std::string_view systemctl_path);

}  // namespace connector::service
