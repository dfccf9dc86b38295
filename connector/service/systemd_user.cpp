/*
 * Runs the share daemon as a systemd user unit: it renders the unit file from a job, puts it in
 * the user's configuration directory and drives systemctl to load, start, inspect and stop it.
 * Ensure and Replace share one install path, which compares the rendered text with the file on
 * disk and asks Status whether a restart can be skipped. File locations and systemctl runs go
 * through the manager's two function members, unitPath and systemctlQuery, which have to be set
 * before use. Failures come back as errors that name the step.
 */
#include "connector/service/systemd_user.h"

#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/env.h"
#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"

namespace connector::service {
namespace {

// One word of a systemd command line: double-quoted, with backslash escapes, and the
// specifier and variable signs doubled so that systemd passes them through literally.
std::string quoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // A raw line break would end the ExecStart line inside the unit file, so it is written as an
      // escape that systemd turns back.
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// For values outside ExecStart, where systemd expands percent specifiers but no quoting is
// applied: "/l/100%/out.log" becomes "/l/100%%/out.log".
std::string escapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool isNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

}  // namespace

base::Result<std::string> RenderSystemdUserUnit(const UserJob& in) {
  // From here on the defaults are in place: a time-out of 0 has become 15 and a umask of 0 has
  // become 0077.
  base::Result<UserJob> job = normalizeUserJob(in);
  if (!job) return std::unexpected(job.error());
  // The log paths are written unquoted, so a line break in one would begin a new directive.
  // Program arguments may contain line breaks, because quoteExecArg escapes them.
  for (const std::string* s : {&job->BinaryPath, &job->StandardOut, &job->StandardErr}) {
    if (s->find_first_of("\n\r") != std::string::npos) {
      return std::unexpected(base::NewError("user job path contains a line break"));
    }
  }
  std::string exec = quoteExecArg(job->BinaryPath);
  for (const std::string& arg : job->Arguments) exec += " " + quoteExecArg(arg);
  std::string out = "[Unit]\nDescription=Zarn share daemon (" + job->Label + ")\n\n[Service]\nType=simple\n";
  out += "ExecStart=" + exec + "\n";
  // The daemon ends on SIGTERM with the status of a cancelled command (130): an ordinary stop,
  // not a failure of the unit.
  out += "SuccessExitStatus=130\n";
  if (job->KeepAlive) out += "Restart=always\nRestartSec=1\n";
  // systemd reads the mask as octal, so the number 63 has to be written as 0077.
  out += base::Sprintf("UMask=%04o\n", job->Umask);
  out += "TimeoutStopSec=" + std::to_string(job->ExitTimeout) + "\n";
  out += "StandardOutput=append:" + escapeSpecifiers(job->StandardOut) + "\n";
  out += "StandardError=append:" + escapeSpecifiers(job->StandardErr) + "\n";
  // This section is what "systemctl enable" acts on: it ties the unit to the start of the user's
  // session manager.
  if (job->RunAtLoad) out += "\n[Install]\nWantedBy=default.target\n";
  return out;
}

base::Result<std::string> UserUnitPath(std::string_view config_home_in, std::string_view label) {
  std::string_view config_home = base::TrimSpace(config_home_in);
  if (config_home.empty() || config_home[0] != '/') {
    return std::unexpected(base::NewError("user configuration directory must be an absolute path"));
  }
  // Borrows the label rules of the launchd side, so both managers accept the same labels. The "/"
  // is just a valid home for the call, and the resulting path is not used. The label is not
  // trimmed, so " ok " is refused.
  if (base::Result<std::string> probe = UserJobPlistPath("/", label); !probe) {
    return std::unexpected(base::Errorf("invalid systemd user unit label %q", label));
  }
  return base::filepath::Join({config_home, "systemd", "user", std::string(label) + ".service"});
}

base::Result<std::string> currentUserUnitPath(std::string_view label) {
  const base::env::Env& env = base::env::Process();
  std::optional<std::string> xdg = base::env::LookupNonEmpty(env, "XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the path falls back to
  // .config below the home directory.
  if (xdg && base::filepath::IsAbs(base::TrimSpace(*xdg))) return UserUnitPath(*xdg, label);
  std::optional<std::string> home = base::env::LookupNonEmpty(env, "HOME");
  if (!home) return std::unexpected(base::Errorf("get user home: %w", base::NewError("$HOME is not defined")));
  return UserUnitPath(base::filepath::Join({base::TrimSpace(*home), ".config"}), label);
}

// The fallback path is returned without a check. Whether it works shows when it is run.
std::string defaultSystemctlPath() {
  if (::access("/usr/bin/systemctl", X_OK) == 0) return "/usr/bin/systemctl";
  return "/bin/systemctl";
}

base::Result<SystemdShow> parseSystemdShow(std::string_view output) {
  SystemdShow show;
  // Indexed like the four keys below. It catches repeated keys, and afterwards tells whether
  // ActiveState came at all.
  bool seen[4] = {};
  for (std::string_view line : base::Split(output, "\n")) {
    if (line.empty()) continue;
    // Splits at the first equals sign, so a value may contain further ones.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(base::Errorf("systemctl show line %q is not KEY=VALUE", line));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    int index = key == "ActiveState" ? 0 : key == "SubState" ? 1 : key == "MainPID" ? 2 : key == "ExecMainStatus" ? 3 : -1;
    if (index < 0 || seen[index]) return std::unexpected(base::Errorf("systemctl show key %q is unexpected", key));
    seen[index] = true;
    bool ok = true;
    if (index == 0) show.ActiveState = std::string(value);
    if (index == 1) show.SubState = std::string(value);
    // parseDecimal takes plain digits, so "-1" fails here and a parsed pid is never negative.
    if (index == 2) ok = parseDecimal(value, show.MainPID);
    if (index == 3) ok = parseDecimal(value, show.ExecMainStatus);
    if (!ok) return std::unexpected(base::Errorf("systemctl show value of %s is not a number: %q", key, value));
  }
  // The other three keys may be missing and then keep their initial values, but without
  // ActiveState no state can be told.
  if (!seen[0]) return std::unexpected(base::NewError("systemctl show gave no ActiveState"));
  return show;
}

// Nothing is written until the job has rendered, the path is known and, for an unchanged file, the
// state has been read. The commands then run in a fixed order, and the first failure ends the call
// without undoing earlier steps.
base::Error systemdUserJobManager::install(const UserJob& job, bool replace) {
  base::Result<std::string> rendered = RenderSystemdUserUnit(job);
  if (!rendered) return rendered.error();
  base::Result<std::string> path = unitPath(job.Label);
  if (!path) return path.error();
  for (const std::string& dir :
       {base::filepath::Dir(*path), base::filepath::Dir(job.StandardOut), base::filepath::Dir(job.StandardErr)}) {
    if (base::Error err = base::fs::MkdirAll(dir, 0700)) {
      return base::Errorf("create systemd user unit directory %s: %w", dir, err);
    }
  }
  std::string unit = std::string(base::TrimSpace(job.Label)) + ".service";
  // Stays true when there is no file yet, so a missing unit is handled like a changed one.
  bool changed = true;
  base::Result<std::string> existing = base::fs::ReadFileAt(base::fs::kCwd, *path, 1 << 20);
  if (existing) {
    changed = *existing != *rendered;
  } else if (!isNotExist(existing.error())) {
    return base::Errorf("read systemd user unit %s: %w", job.Label, existing.error());
  }
  // Ensure leaves a running job with the same definition alone. If it is not running, the code
  // goes on to the full sequence, which also completes a first install that failed after writing
  // the file.
  if (!replace && !changed) {
    base::Result<ServiceStatus> status = Status(job.Label);
    if (!status) return status.error();
    if (status->Running) return {};
  }
  if (changed) {
    if (base::Error err = base::fs::WriteFileAtomic(*path, *rendered, 0600, {.sync_dir = false})) {
      return base::Errorf("write systemd user unit %s: %w", job.Label, err);
    }
  }
  // systemd works from its loaded copy of the unit, so it has to read the file again before enable
  // and restart refer to it.
  if (base::Result<std::string> out = systemctlQuery({"daemon-reload"}); !out) {
    return base::Errorf("reload systemd user units: %w", out.error());
  }
  if (base::Result<std::string> out = systemctlQuery({"enable", unit}); !out) {
    return base::Errorf("enable systemd user unit %s: %w", job.Label, out.error());
  }
  // restart also starts a stopped unit, so one command serves both a first start and a
  // replacement.
  if (base::Result<std::string> out = systemctlQuery({"restart", unit}); !out) {
    return base::Errorf("start systemd user unit %s: %w", job.Label, out.error());
  }
  return {};
}

base::Error systemdUserJobManager::Ensure(const UserJob& job) { return install(job, false); }
base::Error systemdUserJobManager::Replace(const UserJob& job) { return install(job, true); }

base::Error systemdUserJobManager::Remove(std::string_view label) {
  base::Result<std::string> path = unitPath(label);
  if (!path) return path.error();
  std::string unit = std::string(label) + ".service";
  // Noted before the file is deleted, because the reload at the end depends on whether there was a
  // unit.
  bool exists = base::fs::StatAt(base::fs::kCwd, *path).has_value();
  if (exists) {
    // Has to come before the deletion: disable reads the unit file to find the links it must
    // remove. If it fails, the file stays and Remove can be tried again.
    if (base::Result<std::string> out = systemctlQuery({"disable", "--now", unit}); !out) {
      return base::Errorf("stop systemd user unit %s: %w", label, out.error());
    }
  }
  // A file that is already gone counts as removed, so repeated calls succeed.
  if (base::Error err = base::fs::UnlinkAt(base::fs::kCwd, *path); err && !isNotExist(err)) {
    return base::Errorf("remove systemd user unit %s: %w", label, err);
  }
  if (exists) {
    if (base::Result<std::string> out = systemctlQuery({"daemon-reload"}); !out) {
      return base::Errorf("reload systemd user units: %w", out.error());
    }
  }
  return {};
}

base::Result<ServiceStatus> systemdUserJobManager::Status(std::string_view label) {
  base::Result<std::string> path = unitPath(label);
  if (!path) return std::unexpected(path.error());
  ServiceStatus status;
  base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, *path, base::fs::Follow::kYes);
  if (!st && !isNotExist(st.error())) {
    return std::unexpected(base::Errorf("inspect systemd user unit %s: %w", label, st.error()));
  }
  status.Installed = st.has_value();
  // The properties asked for are exactly the keys that parseSystemdShow accepts, so change both
  // together. The query also runs when no file exists, since a unit can still be loaded.
  base::Result<std::string> out = systemctlQuery(
      {"show", "--property=ActiveState,SubState,MainPID,ExecMainStatus", std::string(label) + ".service"});
  if (!out) return std::unexpected(base::Errorf("inspect systemd user unit %s: %w", label, out.error()));
  base::Result<SystemdShow> show = parseSystemdShow(*out);
  if (!show) return std::unexpected(base::Errorf("inspect systemd user unit %s: %w", label, show.error()));
  // Both are needed: a unit waiting for its automatic restart is "activating", not "active", and
  // counts as not running.
  status.Running = show->ActiveState == "active" && show->MainPID > 0;
  return status;
}

std::unique_ptr<systemdUserJobManager> NewSystemdUserJobManager(std::string systemctl_path) {
  auto m = std::make_unique<systemdUserJobManager>();
  m->unitPath = currentUserUnitPath;
  // The closure owns its copy of the path, so the query keeps working after this function returns.
  m->systemctlQuery = [path = std::move(systemctl_path)](const std::vector<std::string>& args) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    return launchctlOutput(path, full);
  };
  return m;
}

bool SystemdUserManagerAvailable(std::string_view systemctl_path) {
  // Limits the probe to 2 seconds, so a user manager that does not answer cannot hold up the
  // caller.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 2);
  // show-environment changes nothing but has to reach the user manager, so it fails where
  // systemctl exists without a user session behind it.
  base::exec::Cmd cmd{.path = std::string(systemctl_path),
                      .args = {std::string(systemctl_path), "--user", "show-environment"}};
  base::Result<base::exec::ExitStatus> status = base::exec::Run(ctx, cmd);
  cancel();
  // A failed run and a non-zero exit both give false, with no reason reported.
  return status && status->Success();
}

}  // namespace connector::service
