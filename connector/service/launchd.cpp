/*
 * Installs, removes and inspects per-user launchd jobs by writing a property list under the user's
 * home and driving launchctl. An install validates and renders the job, compares the text with the
 * plist on disk and asks launchctl whether the label is loaded; from those answers it picks
 * between doing nothing, a restart, or an unload, write and bootstrap. launchd's state is read by
 * matching launchctl's printed text, and failed runs travel as launchctlError so that "not found"
 * can be told from other failures. A single stopWait is shared by the bootstrap attempts of one
 * install, so they share one shutdown deadline.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "base/env.h"
#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "connector/service/service.h"

namespace connector::service {
namespace {

// A cycle makes up to two bootstrap calls, so four cycles give at most eight attempts per install.
constexpr int kSettleCycles = 4;
// Used both as the polling interval while a job is stopping and as the gap between bootstrap
// attempts.
constexpr base::Duration kSettlePause = base::kMillisecond * 250;

// Accepts 1 to 128 characters starting with a letter or digit. The label becomes a file name and
// the last part of a launchctl target, so excluding "/" keeps it from reaching into another
// directory or domain.
bool validLabel(std::string_view label) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9.-]{0,127}$");
  return std::regex_match(label.begin(), label.end(), pattern);
}

// The characters XML 1.0 permits: tab, LF and CR are the sole controls below 0x20, and surrogates,
// U+FFFE and U+FFFF are left out. An escape cannot make the others legal, so xmlEscape replaces
// them.
bool inXMLRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// XML character data with the escapes a property list needs.
std::string xmlEscape(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::unicode::Decoded d = base::unicode::DecodeRune(s);
    // A malformed byte and a genuine U+FFFD in the input decode to the same rune; the size tells
    // them apart, since the real one takes three bytes in UTF-8.
    bool invalid = d.rune == base::unicode::kRuneError && d.size == 1;
    switch (d.rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Written as character references so that XML parsing does not normalize the whitespace, for
      // example a CR turning into LF.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (invalid || !inXMLRange(d.rune)) {
          out += "\uFFFD";
        } else {
          out.append(s.substr(0, d.size));
        }
    }
    // Advances by the bytes consumed, so a malformed byte costs one replacement character and
    // decoding resumes right behind it.
    s.remove_prefix(d.size);
  }
  return out;
}

// The empty test comes first because value[0] needs at least one character. An embedded NUL is
// refused since C path calls would stop reading there.
base::Error checkPath(std::string_view value, std::string_view name) {
  if (value.empty() || value[0] != '/') return base::Errorf("user job %s must be absolute", name);
  if (value.find('\0') != std::string_view::npos) return base::Errorf("user job %s contains NUL", name);
  return {};
}

// Lets callers treat a file that is already absent as an ordinary state and not as a failure.
bool isNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

}  // namespace

// Works on a copy and returns it with the label trimmed and defaults filled in; the caller's job
// keeps its zero values. Defaults are applied before the range checks, so zero means "unset" and
// passes.
base::Result<UserJob> normalizeUserJob(const UserJob& in) {
  UserJob job = in;
  job.Label = std::string(base::TrimSpace(job.Label));
  if (!validLabel(job.Label)) return std::unexpected(base::Errorf("invalid user job label %q", job.Label));
  for (auto [value, name] : {std::pair<const std::string&, std::string_view>{job.BinaryPath, "binary path"},
                             {job.StandardOut, "stdout path"},
                             {job.StandardErr, "stderr path"}}) {
    if (base::Error err = checkPath(value, name)) return std::unexpected(err);
  }
  for (const std::string& arg : job.Arguments) {
    if (arg.find('\0') != std::string::npos) return std::unexpected(base::NewError("user job argument contains NUL"));
  }
  if (job.ExitTimeout == 0) job.ExitTimeout = 15;
  if (job.ExitTimeout < 1 || job.ExitTimeout > 300) {
    return std::unexpected(base::Errorf("user job exit timeout %d is outside 1..300 seconds", job.ExitTimeout));
  }
  // Zero is taken as unset, so a job cannot request an empty umask; it gets 077, which strips
  // group and other access.
  if (job.Umask == 0) job.Umask = 077;
  if (job.Umask < 0 || job.Umask > 0777) {
    return std::unexpected(base::Errorf("user job umask %#o is outside 0000..0777", job.Umask));
  }
  return job;
}

// Equal jobs render to identical bytes, which install relies on when it compares the result with
// the file on disk. Invalid jobs fail here, before anything is written.
base::Result<std::string> RenderLaunchdUserJob(const UserJob& in) {
  base::Result<UserJob> job = normalizeUserJob(in);
  if (!job) return std::unexpected(job.error());
  auto boolean = [](bool b) { return b ? "<true/>" : "<false/>"; };
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  out += "    <key>Label</key>\n    <string>" + xmlEscape(job->Label) + "</string>\n";
  out += "    <key>ProgramArguments</key>\n    <array>\n";
  // The program itself is the first element of ProgramArguments, as argv[0]; the job's own
  // arguments follow it.
  out += "        <string>" + xmlEscape(job->BinaryPath) + "</string>\n";
  for (const std::string& arg : job->Arguments) out += "        <string>" + xmlEscape(arg) + "</string>\n";
  out += "    </array>\n";
  out += std::string("    <key>RunAtLoad</key>\n    ") + boolean(job->RunAtLoad) + "\n";
  out += std::string("    <key>KeepAlive</key>\n    ") + boolean(job->KeepAlive) + "\n";
  out += "    <key>ProcessType</key>\n    <string>Background</string>\n";
  out += "    <key>ExitTimeOut</key>\n    <integer>" + std::to_string(job->ExitTimeout) + "</integer>\n";
  // The integer is written in decimal, so the octal default 077 appears as 63.
  out += "    <key>Umask</key>\n    <integer>" + std::to_string(job->Umask) + "</integer>\n";
  out += "    <key>StandardOutPath</key>\n    <string>" + xmlEscape(job->StandardOut) + "</string>\n";
  out += "    <key>StandardErrorPath</key>\n    <string>" + xmlEscape(job->StandardErr) + "</string>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

// Home "/Users/me" with label "com.example.agent" gives
// "/Users/me/Library/LaunchAgents/com.example.agent.plist". The label is validated here too
// because Remove and Status reach this without going through normalizeUserJob.
base::Result<std::string> UserJobPlistPath(std::string_view home_in, std::string_view label) {
  std::string_view home = base::TrimSpace(home_in);
  if (home.empty() || home[0] != '/') return std::unexpected(base::NewError("user home must be an absolute path"));
  if (!validLabel(label)) return std::unexpected(base::Errorf("invalid launchd job label %q", label));
  return base::filepath::Join({home, "Library", "LaunchAgents", std::string(label) + ".plist"});
}

base::Result<std::string> currentUserJobPlistPath(std::string_view label) {
  std::optional<std::string> home = base::env::LookupNonEmpty(base::env::Process(), "HOME");
  if (!home) return std::unexpected(base::Errorf("get user home: %w", base::NewError("$HOME is not defined")));
  return UserJobPlistPath(*home, label);
}

std::string launchctlError::Message() const {
  return base::Sprintf("%s %s: %v: %s", program, base::Join(args, " "), err, output);
}

base::Result<std::string> launchctlOutput(std::string_view launchctl_path, const std::vector<std::string>& args) {
  // Wraps each failure in launchctlError, including those from before the process ran. These carry
  // empty output, so isLaunchdNotFound cannot mistake them for a missing job.
  auto fail = [&](std::string output, base::Error err) -> base::Result<std::string> {
    return std::unexpected(
        base::MakeError<launchctlError>(args, std::string(base::TrimSpace(output)), std::move(err),
                                        base::filepath::Base(launchctl_path)));
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("", base::MakeSyscallError("pipe2", errno));
  base::fs::Fd reader(fds[0]);
  base::fs::Fd writer(fds[1]);
  base::exec::Cmd cmd{.path = std::string(launchctl_path)};
  cmd.args.push_back(std::string(launchctl_path));
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // Both streams share one pipe, so messages printed to stderr end up in the output that
  // isLaunchdNotFound searches.
  cmd.std_out = base::exec::Stdio::Fd(writer.Get());
  cmd.std_err = base::exec::Stdio::Fd(writer.Get());
  base::Result<base::exec::Process> proc = base::exec::Start(base::Background(), cmd);
  (void)writer.Close();
  if (!proc) return fail("", proc.error());
  // The parent's write end has to be closed by now, or the read would never see end of file.
  // Reading before Wait also matters: a child blocked on a full pipe would not exit.
  base::Result<std::string> out = base::fs::ReadAll(reader.Get(), 1 << 20);
  // Wait runs even when the read failed, so the child is reaped before any error is returned.
  base::Result<base::exec::ExitStatus> status = proc->Wait();
  if (!out) return fail("", out.error());
  if (!status) return fail(*out, status.error());
  if (!status->Success()) return fail(*out, status->Err());
  return *out;
}

// Matches on launchctl's text, ignoring case, and not on its exit code. Errors that hold no
// launchctlError count as real failures.
bool isLaunchdNotFound(const base::Error& err) {
  const launchctlError* e = base::As<launchctlError>(err);
  if (e == nullptr) return false;
  std::string lower = base::ToLower(e->output);
  return lower.find("could not find service") != std::string::npos ||
         lower.find("no such process") != std::string::npos || lower.find("service not found") != std::string::npos;
}

namespace {
// The returned views point into the output argument, which must outlive them.
std::vector<std::string_view> trimmedLines(std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::string_view line : base::Split(output, "\n")) lines.push_back(base::TrimSpace(line));
  return lines;
}
}  // namespace

bool parseDecimal(std::string_view s, int64_t& out) {
  // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop below
  // cannot overflow. Signs and spaces are rejected, and out is left untouched on failure.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Needs both a running state and a positive pid: "state = running" with "pid = 412" is true, while
// the state line alone or "pid = 0" is false. If several pid lines appear, the last one counts.
bool launchdOutputRunning(std::string_view output) {
  bool running = false;
  std::string_view pid_line;
  bool have_pid = false;
  for (std::string_view line : trimmedLines(output)) {
    if (line == "state = running") running = true;
    if (base::HasPrefix(line, "pid = ")) {
      pid_line = line.substr(6);
      have_pid = true;
    }
  }
  int64_t pid = 0;
  return running && have_pid && parseDecimal(base::TrimSpace(pid_line), pid) && pid > 0;
}

bool launchdOutputStopping(std::string_view output) {
  for (std::string_view line : trimmedLines(output)) {
    if (line == "state = SIGTERMed") return true;
  }
  return false;
}

// Collects the matching values because the output may hold more than one; waitForStoppingJob takes
// the largest. Numbers outside 1..300, the range normalizeUserJob accepts, are dropped, so they
// cannot stretch the wait.
std::vector<int64_t> launchdOutputExitTimeouts(std::string_view output) {
  std::vector<int64_t> out;
  for (std::string_view line : trimmedLines(output)) {
    if (!base::HasPrefix(line, "exit timeout = ")) continue;
    int64_t v = 0;
    if (parseDecimal(line.substr(15), v) && v >= 1 && v <= 300) out.push_back(v);
  }
  return out;
}

// Passed by reference through the bootstrap helpers. Once set, the deadline is kept, so later
// cycles use up the same allowance and do not start a new one.
struct launchdUserJobManager::stopWait {
  base::Time deadline;  // zero until first needed
  base::Duration exit_timeout;
};

base::Clock& launchdUserJobManager::clk() const { return clock != nullptr ? *clock : base::RealClock(); }

std::string launchdUserJobManager::domain() const {
  // A negative uid selects the current user; user 501 yields "gui/501".
  return "gui/" + std::to_string(uid >= 0 ? uid : static_cast<int64_t>(::getuid()));
}

base::Result<std::string> launchdUserJobManager::print(const std::string& target) {
  return launchctlQuery({"print", target});
}

// Polls until the job leaves the stopping state. An empty error means the label is still loaded
// and not stopping; a launchctl error, including "not found", is passed through for the caller to
// classify; ErrJobDidNotFinishStopping means the deadline passed.
std::pair<std::string, base::Error> launchdUserJobManager::waitForStoppingJob(const std::string& target,
                                                                              stopWait& wait) {
  base::Time start = clk().Now();
  base::Result<std::string> out = print(target);
  if (wait.deadline.IsZero() && out && launchdOutputStopping(*out)) {
    // Five seconds of slack are added to the longest known exit timeout. A configured 15 gives 20,
    // also the value used when none is set; if launchd reports 30 for the job, the bound grows to
    // 35.
    base::Duration bound = wait.exit_timeout == base::Duration() ? base::kSecond * 20 : wait.exit_timeout + base::kSecond * 5;
    for (int64_t t : launchdOutputExitTimeouts(*out)) {
      base::Duration reported = base::kSecond * (t + 5);
      if (reported > bound) bound = reported;
    }
    wait.deadline = start.Add(bound);
  }
  while (out && launchdOutputStopping(*out)) {
    if (!clk().Now().Before(wait.deadline)) {
      return {*out, base::Errorf("%w before its shutdown deadline: %s", ErrJobDidNotFinishStopping, target)};
    }
    (void)clk().Sleep(base::Background(), kSettlePause);
    out = print(target);
  }
  if (out) return {*out, {}};
  return {"", out.error()};
}

// Tries bootstrap, then once more if the label turns out not to be loaded. The returned flag is
// true when a failed bootstrap leaves the label loaded or in an unknown state, so it has to be
// unloaded before another try.
std::pair<bool, base::Error> launchdUserJobManager::bootstrapWithSettleRetry(const std::string& dom,
                                                                             const std::string& target,
                                                                             const std::string& path,
                                                                             stopWait& wait) {
  base::Result<std::string> first = launchctlQuery({"bootstrap", dom, path});
  if (first) return {false, {}};
  (void)clk().Sleep(base::Background(), kSettlePause);
  auto [out1, err1] = waitForStoppingJob(target, wait);
  // The label exists although bootstrap failed, so it is unclear which definition is loaded; a
  // second bootstrap is not attempted.
  if (!err1) return {true, first.error()};
  if (!isLaunchdNotFound(err1)) {
    return {true, base::Join({first.error(), base::Errorf("inspect launchd job after bootstrap failure: %w", err1)})};
  }
  base::Result<std::string> second = launchctlQuery({"bootstrap", dom, path});
  if (second) return {false, {}};
  auto [out2, err2] = waitForStoppingJob(target, wait);
  if (!err2) return {true, base::Join({first.error(), second.error()})};
  if (!isLaunchdNotFound(err2)) {
    return {true, base::Join({first.error(), second.error(),
                              base::Errorf("inspect launchd job after bootstrap retry failure: %w", err2)})};
  }
  // Both attempts failed but the label is confirmed absent, so the next cycle can begin without an
  // unload.
  return {false, base::Join({first.error(), second.error()})};
}

// Frees the label for the next cycle; a job that is already gone counts as success. If the unload
// fails, a definition written by this install is deleted, while one that was there before stays.
base::Error launchdUserJobManager::unloadAmbiguous(const std::string& target, const std::string& path, bool written,
                                                   std::string_view word) {
  base::Result<std::string> out = launchctlQuery({"bootout", target});
  if (out || isLaunchdNotFound(out.error())) return {};
  base::Error err = base::Errorf("unload %s launchd job: %w", word, out.error());
  if (written) {
    if (base::Error rm = base::fs::UnlinkAt(base::fs::kCwd, path); rm && !isNotExist(rm)) {
      err = base::Join({err, base::Errorf("remove unconverged launchd job definition: %w", rm)});
    }
  }
  return err;
}

base::Error launchdUserJobManager::bootstrapWithLaunchdSettleRecovery(const std::string& dom,
                                                                      const std::string& target,
                                                                      const std::string& path, bool written,
                                                                      stopWait& wait) {
  base::Error last;
  for (int cycle = 1; cycle <= kSettleCycles; ++cycle) {
    auto [ambiguous, err] = bootstrapWithSettleRetry(dom, target, path, wait);
    if (!err) return {};
    last = err;
    // Retrying is pointless here, because the shared deadline has already passed.
    if (base::Is(err, ErrJobDidNotFinishStopping)) {
      if (!written) return err;
      if (base::Error rm = base::fs::UnlinkAt(base::fs::kCwd, path); rm && !isNotExist(rm)) {
        return base::Join({err, base::Errorf("remove unconverged launchd job definition: %w", rm)});
      }
      // With the file gone, the next install finds no existing definition, treats the job as
      // changed and writes it again.
      return base::Errorf("%w; removed the replacement job definition; retry the command to reinstall it", err);
    }
    if (ambiguous) {
      if (base::Error unload = unloadAmbiguous(target, path, written, cycle == 1 ? "ambiguous" : "retry-ambiguous")) {
        return base::Join({base::Errorf("launchd bootstrap failed during settle cycle %d: %w", cycle, err), unload});
      }
    }
    if (cycle < kSettleCycles) (void)clk().Sleep(base::Background(), kSettlePause);
  }
  return base::Errorf("launchd bootstrap did not settle after %d cycles: %w", kSettleCycles, last);
}

// Shared path behind Ensure and Replace. Rendering comes first so that an invalid job leaves
// directories, files and launchd untouched.
base::Error launchdUserJobManager::install(const UserJob& job, bool replace) {
  base::Result<std::string> rendered = RenderLaunchdUserJob(job);
  if (!rendered) return rendered.error();
  base::Result<std::string> path = plistPath(job.Label);
  if (!path) return path.error();
  for (const std::string& dir :
       {base::filepath::Dir(*path), base::filepath::Dir(job.StandardOut), base::filepath::Dir(job.StandardErr)}) {
    if (base::Error err = base::fs::MkdirAll(dir, 0700)) {
      return base::Errorf("create launchd job directory %s: %w", dir, err);
    }
  }
  std::string label(base::TrimSpace(job.Label));
  std::string dom = domain();
  std::string target = dom + "/" + label;
  bool changed = true;
  base::Result<std::string> existing = base::fs::ReadFileAt(base::fs::kCwd, *path, 1 << 20);
  if (existing) {
    changed = *existing != *rendered;
  } else if (!isNotExist(existing.error())) {
    return base::Errorf("read launchd job %s: %w", job.Label, existing.error());
  }
  base::Result<std::string> printed = print(target);
  // "Not found" just means the job is not loaded yet; other failures stop the install before the
  // loaded job or its plist is changed.
  if (!printed && !isLaunchdNotFound(printed.error())) {
    return base::Errorf("inspect launchd job %s: %w", job.Label, printed.error());
  }
  bool loaded = printed.has_value();
  // Fast path for an unchanged, loaded job: a running one is left undisturbed, and a stopped one
  // is started without a reload.
  if (!replace && !changed && loaded) {
    if (launchdOutputRunning(*printed)) return {};
    if (base::Result<std::string> out = launchctlQuery({"kickstart", "-k", target}); !out) {
      return base::Errorf("start launchd job %s: %w", job.Label, out.error());
    }
    return {};
  }
  if ((replace || changed) && loaded) {
    // Unloading precedes the write, so if bootout fails the plist on disk is still the previous
    // one. A job that vanished since the print above is accepted.
    if (base::Result<std::string> out = launchctlQuery({"bootout", target}); !out && !isLaunchdNotFound(out.error())) {
      return base::Errorf("reload launchd job %s: %w", job.Label, out.error());
    }
  }
  if (changed) {
    if (base::Error err = base::fs::WriteFileAtomic(*path, *rendered, 0600, {.sync_dir = false})) {
      return base::Errorf("write launchd job %s: %w", job.Label, err);
    }
  }
  // This reads the caller's job, not the normalized copy, so an unset timeout arrives as zero and
  // selects the 20 second bound.
  stopWait wait{.deadline = {}, .exit_timeout = base::kSecond * job.ExitTimeout};
  // Passing changed as the written flag limits cleanup to a plist this call wrote; replacing an
  // unchanged job leaves its file in place on failure.
  if (base::Error err = bootstrapWithLaunchdSettleRecovery(dom, target, *path, changed, wait)) {
    return base::Errorf("bootstrap launchd job %s: %w", job.Label, err);
  }
  // Bootstrap alone does not start a job whose RunAtLoad is false, so an explicit start follows.
  // The -k option restarts an instance that is already running.
  if (base::Result<std::string> out = launchctlQuery({"kickstart", "-k", target}); !out) {
    return base::Errorf("start launchd job %s: %w", job.Label, out.error());
  }
  return {};
}

// Ensure leaves an identical running job alone, whereas Replace unloads and bootstraps it again
// even when the plist is unchanged.
base::Error launchdUserJobManager::Ensure(const UserJob& job) { return install(job, false); }
base::Error launchdUserJobManager::Replace(const UserJob& job) { return install(job, true); }

base::Error launchdUserJobManager::Remove(std::string_view label) {
  base::Result<std::string> path = plistPath(label);
  if (!path) return path.error();
  std::string target = domain() + "/" + std::string(label);
  // Unloads before deleting the plist, so a failed bootout leaves the definition in place. Both
  // steps accept "not found", which makes repeated removal succeed.
  if (base::Result<std::string> out = launchctlQuery({"bootout", target}); !out && !isLaunchdNotFound(out.error())) {
    return base::Errorf("stop launchd job %s: %w", label, out.error());
  }
  if (base::Error err = base::fs::UnlinkAt(base::fs::kCwd, *path); err && !isNotExist(err)) {
    return base::Errorf("remove launchd job %s: %w", label, err);
  }
  return {};
}

// Installed reflects the plist on disk and Running reflects launchd, so the two can differ, for
// instance when a job stays loaded after its file was deleted.
base::Result<ServiceStatus> launchdUserJobManager::Status(std::string_view label) {
  base::Result<std::string> path = plistPath(label);
  if (!path) return std::unexpected(path.error());
  ServiceStatus status;
  base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, *path, base::fs::Follow::kYes);
  if (!st && !isNotExist(st.error())) return std::unexpected(base::Errorf("inspect launchd job %s: %w", label, st.error()));
  status.Installed = st.has_value();
  base::Result<std::string> out = print(domain() + "/" + std::string(label));
  if (out) {
    status.Running = launchdOutputRunning(*out);
  } else if (!isLaunchdNotFound(out.error())) {
    return std::unexpected(base::Errorf("inspect launchd job %s: %w", label, out.error()));
  }
  return status;
}

// The methods reach the plist location and launchctl through these two hooks, so both must be set
// before the manager is used.
std::unique_ptr<launchdUserJobManager> NewUserJobManager() {
  auto m = std::make_unique<launchdUserJobManager>();
  m->plistPath = currentUserJobPlistPath;
  m->launchctlQuery = [](const std::vector<std::string>& args) { return launchctlOutput(kLaunchctlPath, args); };
  return m;
}

}  // namespace connector::service
