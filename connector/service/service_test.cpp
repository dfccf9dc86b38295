/*
 * Checks both job managers without touching the real service managers. Pure functions, such as the
 * renderers, path builders and output readers, are compared with literal text. The managers run
 * through fixtures that point their path and query hooks at a temporary directory and a FakeTool,
 * so a test queues answers, calls a verb, then compares the recorded command lines and the files
 * left behind. Queued answers are used up in order, one per command, so each list has to match the
 * order of the manager's calls.
 */
#include "connector/service/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "connector/service/systemd_user.h"
#include "testsupport/fake_tool.h"
#include "testsupport/temp_dir.h"

namespace connector::service {
namespace {

// Time moves only by the pauses the manager takes, so stop waits finish at once.
class SteppingClock final : public base::Clock {
 public:
  // A fixed start plus the pauses so far, so wall time and steady time advance together and
  // deadlines work out the same on each run.
  base::Time Now() override { return base::Time::FromUnix(1700000000, 0).Add(elapsed); }
  base::Duration Steady() override { return elapsed; }
  // Returns at once and without error, but moves the clock on by the whole pause. A wait loop thus
  // reaches its deadline after a countable number of pauses.
  base::Error Sleep(const base::Context&, base::Duration d) override {
    elapsed += d;
    sleeps.push_back(d);
    return {};
  }
  // The callback is dropped and never runs, so code that depends on a timer firing cannot be
  // tested with this clock.
  base::StopFunc AfterFunc(base::Duration, std::function<void()>) override { return {}; }
  base::Duration elapsed;
  // One entry per pause, in order. Tests use the count to prove how long a wait lasted, or that
  // there was none.
  std::vector<base::Duration> sleeps;
};

using testsupport::FakeTool;

// Tests pair this text with exit status 113 to play a launchd that does not know the job.
const std::string kNotFound = "Could not find service \"x\" in domain for user gui: 501";
// Has both things the running check needs, a running state and a pid above zero.
const std::string kRunning = "gui/501/com.example.share-daemon = {\n\tstate = running\n\tpid = 4242\n}\n";
// Loaded but without a process: Ensure then has to start the job, though its definition is already
// known to launchd.
const std::string kLoaded = "gui/501/com.example.share-daemon = {\n\tstate = not running\n}\n";
// The exit timeout of 2 differs on purpose from the job's own setting, so a test can tell which of
// the two bounds a wait.
const std::string kStopping = "state = SIGTERMed\n\tpid = 4242\n\texit timeout = 2\n";

// The log paths lie below the given temporary directory, because installing may create their
// parent directories. ExitTimeout and Umask stay 0, so the defaults are covered too.
UserJob sampleJob(const testsupport::TempDir& home) {
  return UserJob{.Label = "com.example.share-daemon",
                 .BinaryPath = "/usr/local/bin/zarn",
                 .Arguments = {"daemon", "run", "--client-product-b64=a&b"},
                 .StandardOut = home.Join("Library/Logs/zarn/share-daemon.log"),
                 .StandardErr = home.Join("Library/Logs/zarn/share-daemon.err.log"),
                 .RunAtLoad = true,
                 .KeepAlive = true};
}

// A file that cannot be opened reads as empty text, which lets a caller poll for a log that does
// not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) { return base::fs::StatAt(base::fs::kCwd, path).has_value(); }

// An error value is true when something failed, here and in the tests below, so ASSERT_FALSE
// around a call means that it succeeded.
TEST(AtomicFile, ReplacesWithModeAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  std::string path = dir.WriteFile("job.plist", "old", 0644);
  ASSERT_FALSE(base::fs::WriteFileAtomic(path, "new", 0600, {.sync_dir = false}));
  EXPECT_EQ(readFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The old file had mode 0644. Finding 0600 shows that the requested mode wins over that of the
  // replaced file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto entries = base::fs::ReadDir(dir.fd());
  ASSERT_TRUE(entries);
  // One entry means that the temporary file used for the swap is gone from the directory.
  EXPECT_EQ(entries->size(), 1u);
  // A missing parent directory is an error and is not created, so callers have to make it first.
  EXPECT_TRUE(
      base::fs::WriteFileAtomic(dir.Join("missing/job.plist"), "x", 0600, {.sync_dir = false}));
}

// Compares the whole text, since Ensure decides whether a job changed by its rendered definition:
// a change in layout alone would make installed jobs look changed.
TEST(LaunchdRender, GoldenPropertyList) {
  UserJob job{.Label = "com.example.share-daemon",
              .BinaryPath = "/opt/zarn",
              .Arguments = {"a&b", "line\nbreak", "<q\"'\t>", std::string("bad\x01\xff", 5)},
              .StandardOut = "/l/out.log",
              .StandardErr = "/l/err.log",
              .RunAtLoad = true,
              .KeepAlive = false};
  auto out = RenderLaunchdUserJob(job);
  ASSERT_TRUE(out) << out.error().Message();
  // ExitTimeout and Umask were left at 0, so their defaults appear: 15 seconds, and 63, which is
  // octal 0077 written in decimal because a property list integer has no octal form.
  EXPECT_EQ(*out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.example.share-daemon</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/opt/zarn</string>\n"
            "        <string>a&amp;b</string>\n"
            "        <string>line&#xA;break</string>\n"
            "        <string>&lt;q&#34;&#39;&#x9;&gt;</string>\n"
            "        <string>bad\uFFFD\uFFFD</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <false/>\n"
            "    <key>ProcessType</key>\n"
            "    <string>Background</string>\n"
            "    <key>ExitTimeOut</key>\n"
            "    <integer>15</integer>\n"
            "    <key>Umask</key>\n"
            "    <integer>63</integer>\n"
            "    <key>StandardOutPath</key>\n"
            "    <string>/l/out.log</string>\n"
            "    <key>StandardErrorPath</key>\n"
            "    <string>/l/err.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// Each case breaks one field of a valid job, so the message must come from that field's check. The
// values sit just past the limits: 129 label characters, 301 seconds, and umask 01000, one above
// 0777.
TEST(LaunchdRender, NormalisationRefusals) {
  struct Case {
    std::function<void(UserJob&)> change;
    std::string want;
  } cases[] = {
      {[](UserJob& j) { j.Label = std::string(129, 'a'); }, "invalid user job label \"" + std::string(129, 'a') + "\""},
      {[](UserJob& j) { j.Label = ".x"; }, "invalid user job label \".x\""},
      {[](UserJob& j) { j.Label = "-x"; }, "invalid user job label \"-x\""},
      {[](UserJob& j) { j.BinaryPath = "zarn"; }, "user job binary path must be absolute"},
      {[](UserJob& j) { j.StandardOut = ""; }, "user job stdout path must be absolute"},
      {[](UserJob& j) { j.StandardErr = std::string("/a\0b", 4); }, "user job stderr path contains NUL"},
      {[](UserJob& j) { j.Arguments.push_back(std::string("\0", 1)); }, "user job argument contains NUL"},
      {[](UserJob& j) { j.ExitTimeout = 301; }, "user job exit timeout 301 is outside 1..300 seconds"},
      {[](UserJob& j) { j.Umask = 01000; }, "user job umask 01000 is outside 0000..0777"},
  };
  for (const Case& c : cases) {
    UserJob job{.Label = "ok", .BinaryPath = "/b", .StandardOut = "/o", .StandardErr = "/e"};
    c.change(job);
    auto out = RenderLaunchdUserJob(job);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().Message(), c.want);
  }
  // Rendering trims the label, but the path function refuses the same padded label instead of
  // trimming it, so a file name never silently differs from the label passed in.
  UserJob padded{.Label = " ok ", .BinaryPath = "/b", .StandardOut = "/o", .StandardErr = "/e"};
  EXPECT_TRUE(RenderLaunchdUserJob(padded));
  auto path = UserJobPlistPath("/Users/u", " ok ");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "invalid launchd job label \" ok \"");
  // The home directory, unlike the label, is trimmed, and its trailing slash does not double up in
  // the result.
  EXPECT_EQ(UserJobPlistPath(" /Users/u/ ", "ok").value(), "/Users/u/Library/LaunchAgents/ok.plist");
  EXPECT_EQ(UserJobPlistPath("Users", "ok").error().Message(), "user home must be an absolute path");
}

// Running needs a running state together with a positive pid: neither a pid of 0 nor a pid line
// alone is enough. Stopping allows space around the line but no further words after the state.
TEST(LaunchdPrint, Readings) {
  EXPECT_TRUE(launchdOutputRunning(kRunning));
  EXPECT_FALSE(launchdOutputRunning("state = running\npid = 0\n"));
  EXPECT_FALSE(launchdOutputRunning("state = running\npid = 12\npid = x\n"));  // the last pid line counts
  EXPECT_FALSE(launchdOutputRunning("pid = 12\n"));
  EXPECT_TRUE(launchdOutputStopping("  state = SIGTERMed  \n"));
  EXPECT_FALSE(launchdOutputStopping("state = SIGTERMed now\n"));
  // 301 and 0 fall outside 1..300 and are dropped, not clamped, so 30 alone remains.
  EXPECT_EQ(launchdOutputExitTimeouts("exit timeout = 30\nexit timeout = 301\nexit timeout = 0\n"),
            std::vector<int64_t>{30});
}

struct LaunchdFixture : ::testing::Test {
  testsupport::TempDir home{"home"};
  FakeTool launchctl{"launchctl"};
  SteppingClock clock;
  launchdUserJobManager manager;
  std::string plist;

  // Wires the manager to the temporary home, the fake tool and the stepping clock. The lambdas and
  // the clock pointer refer to members of this fixture, so the manager must not be used after it.
  // The fixed uid 501 makes the expected command lines independent of who runs the tests.
  LaunchdFixture() {
    manager.plistPath = [this](std::string_view label) { return UserJobPlistPath(home.path(), label); };
    manager.launchctlQuery = [this](const std::vector<std::string>& args) {
      return launchctlOutput(launchctl.path(), args);
    };
    manager.clock = &clock;
    manager.uid = 501;
    plist = home.Join("Library/LaunchAgents/com.example.share-daemon.plist");
  }
  // Puts the rendered plist in place without the manager. Ensure then finds an unchanged
  // definition that it did not write itself, and no launchctl call is recorded.
  void Install(const UserJob& job) {
    ASSERT_FALSE(base::fs::MkdirAll(home.Join("Library/LaunchAgents"), 0700));
    home.WriteFile("Library/LaunchAgents/com.example.share-daemon.plist", RenderLaunchdUserJob(job).value());
  }
};

// The 501 has to match the uid that the fixture sets.
const std::string kTarget = "gui/501/com.example.share-daemon";

// Walks one job through its states and compares the launchctl calls at the end, as the fake keeps
// recording over all steps. Commands without a queued answer are expected to succeed, so mostly
// the answers to print are queued.
TEST_F(LaunchdFixture, VerbSequences) {
  UserJob job = sampleJob(home);
  // Nothing installed: the file is written, then bootstrap and kickstart.
  launchctl.Answer({{kNotFound, 113}});
  ASSERT_FALSE(manager.Ensure(job));
  EXPECT_EQ(readFile(plist), RenderLaunchdUserJob(job).value());
  struct stat st {};
  ASSERT_EQ(::stat(home.Join("Library/LaunchAgents").c_str(), &st), 0);
  // The LaunchAgents directory did not exist before, so this is the mode with which the manager
  // created it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Unchanged and running: print only. Unchanged and loaded but not running: kickstart.
  launchctl.Answer({{kRunning, 0}, {kLoaded, 0}});
  // The first call uses up the running answer and stops after print. The second gets the loaded
  // answer and goes on to kickstart.
  ASSERT_FALSE(manager.Ensure(job));
  ASSERT_FALSE(manager.Ensure(job));
  // Replace of an unchanged, loaded job: bootout, bootstrap, kickstart, the file untouched.
  launchctl.Answer({{kRunning, 0}});
  ASSERT_FALSE(manager.Replace(job));
  // A changed definition on a loaded job.
  job.Arguments.push_back("--more");
  // The job runs, but its new argument makes the rendered text differ from the file. Ensure
  // therefore has to unload and bootstrap again, where the same answer led to print alone before.
  launchctl.Answer({{kRunning, 0}});
  ASSERT_FALSE(manager.Ensure(job));
  EXPECT_EQ(readFile(plist), RenderLaunchdUserJob(job).value());
  EXPECT_EQ(launchctl.Calls(), (std::vector<std::string>{
                                   "print " + kTarget,
                                   "bootstrap gui/501 " + plist,
                                   "kickstart -k " + kTarget,
                                   "print " + kTarget,
                                   "print " + kTarget,
                                   "kickstart -k " + kTarget,
                                   "print " + kTarget,
                                   "bootout " + kTarget,
                                   "bootstrap gui/501 " + plist,
                                   "kickstart -k " + kTarget,
                                   "print " + kTarget,
                                   "bootout " + kTarget,
                                   "bootstrap gui/501 " + plist,
                                   "kickstart -k " + kTarget,
                               }));
  // No answer showed the job stopping and no bootstrap failed, so the manager had no reason to
  // wait.
  EXPECT_TRUE(clock.sleeps.empty());
}

// A print failure other than "not found" leaves the job's state unknown, so Ensure gives up before
// it writes the plist. The message nests the step, the command line, the exit status and the
// output, and the typed launchctlError can still be reached through the wrapping.
TEST_F(LaunchdFixture, ErrorsCarryTheCommandAndItsOutput) {
  launchctl.Answer({{"Operation not permitted", 1}});
  base::Error err = manager.Ensure(sampleJob(home));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "inspect launchd job com.example.share-daemon: launchctl print " + kTarget +
                               ": exit status 1: Operation not permitted");
  EXPECT_NE(base::As<launchctlError>(err), nullptr);
  EXPECT_FALSE(exists(plist));
}

TEST_F(LaunchdFixture, StoppingJobOutlastsItsBoundAndTheNewFileIsRemoved) {
  UserJob job = sampleJob(home);
  job.ExitTimeout = 1;
  // print: not loaded; bootstrap fails; then print shows the job stopping for ever.
  launchctl.Answer({{kNotFound, 113}, {"Bootstrap failed: 5: Input/output error", 5}});
  // More answers than the wait can use up, so it ends by its time bound and not because the fake
  // ran out of stopping answers.
  for (int i = 0; i < 40; ++i) launchctl.Answer({{kStopping, 0}});
  base::Error err = manager.Ensure(job);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrJobDidNotFinishStopping));
  EXPECT_TRUE(base::HasSuffix(err.Message(), "retry the command to reinstall it")) << err.Message();
  // This call wrote the file itself, so it also takes it away again. A plist left behind would
  // describe a job that launchd did not accept.
  EXPECT_FALSE(exists(plist));
  // The bound is launchd's reported exit timeout (2 s) plus 5 s, larger than the job's 1 + 5:
  // one 250 ms pause before the first check, then pauses until 7 s have passed.
  EXPECT_EQ(clock.sleeps.size(), 1u + 28u);
}

TEST_F(LaunchdFixture, AmbiguousBootstrapsSettleForFourCycles) {
  UserJob job = sampleJob(home);
  Install(job);
  launchctl.Answer({{kNotFound, 113}});
  // Each cycle takes three answers: bootstrap fails, print shows the job loaded though not
  // running, and bootout succeeds. That state does not tell whether the bootstrap took effect, so
  // the manager unloads the job and tries again.
  for (int cycle = 0; cycle < 4; ++cycle) {
    launchctl.Answer({{"Bootstrap failed: 5", 5}, {kLoaded, 0}, {"", 0}});
  }
  base::Error err = manager.Ensure(job);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.Message(), "bootstrap launchd job com.example.share-daemon: launchd bootstrap "
                                             "did not settle after 4 cycles: launchctl bootstrap"))
      << err.Message();
  auto calls = launchctl.Calls();
  // One first print plus 4 cycles of 3 commands gives 13. Index 3 is then the bootout of the first
  // cycle.
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls[3], "bootout " + kTarget);
  EXPECT_TRUE(exists(plist));  // not written by this call, so kept

  // A bootstrap that fails while launchd forgets the job is retried once within the cycle.
  FakeTool other("launchctl");
  manager.launchctlQuery = [&](const std::vector<std::string>& args) { return launchctlOutput(other.path(), args); };
  // In order: print finds nothing, bootstrap fails, print still finds nothing, the second
  // bootstrap succeeds, and kickstart starts the job. There is no bootout, since nothing was
  // loaded.
  other.Answer({{kNotFound, 113}, {"Bootstrap failed: 5", 5}, {kNotFound, 113}, {"", 0}, {"", 0}});
  ASSERT_FALSE(manager.Ensure(job));
  EXPECT_EQ(other.Calls().back(), "kickstart -k " + kTarget);
}

TEST_F(LaunchdFixture, StatusAndRemove) {
  UserJob job = sampleJob(home);
  launchctl.Answer({{kNotFound, 113}});
  EXPECT_EQ(manager.Status(job.Label).value().Installed, false);
  Install(job);
  // One answer for each of the four Status calls below: unknown to launchd, running without a
  // process, really running, and a failure that must come back as an error instead of "not
  // running".
  launchctl.Answer({{kNotFound, 113}, {"state = running\npid = 0\n", 0}, {kRunning, 0}, {"denied", 1}});
  ServiceStatus s = manager.Status(job.Label).value();
  // Installed follows the file alone, so it holds even while launchd does not know the job.
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(manager.Status(job.Label).value().Running);
  EXPECT_TRUE(manager.Status(job.Label).value().Running);
  EXPECT_TRUE(base::HasPrefix(manager.Status(job.Label).error().Message(), "inspect launchd job"));
  launchctl.Answer({{"", 0}, {kNotFound, 113}});
  ASSERT_FALSE(manager.Remove(job.Label));
  EXPECT_FALSE(exists(plist));
  ASSERT_FALSE(manager.Remove(job.Label));  // neither loaded nor installed
}

// ---- systemd

struct SystemdFixture : ::testing::Test {
  testsupport::TempDir config{"config"};
  FakeTool systemctl{"systemctl"};
  systemdUserJobManager manager;
  std::string unit;

  // Puts --user before the arguments, as the real manager's query does, so the recorded calls show
  // complete command lines. Units land below the temporary configuration directory.
  SystemdFixture() {
    manager.unitPath = [this](std::string_view label) { return UserUnitPath(config.path(), label); };
    manager.systemctlQuery = [this](const std::vector<std::string>& args) {
      std::vector<std::string> full{"--user"};
      full.insert(full.end(), args.begin(), args.end());
      return launchctlOutput(systemctl.path(), full);
    };
    unit = config.Join("systemd/user/com.example.share-daemon.service");
  }
};

// The arguments cover the quoting rules: a space, double quotes, a percent sign, a dollar sign and
// a backslash. The log path gets its percent sign doubled too, but no quotes.
TEST(SystemdRender, GoldenUnit) {
  UserJob job{.Label = "com.example.share-daemon",
              .BinaryPath = "/opt/my zarn",
              .Arguments = {"--x", "say \"hi\"", "100%", "$HOME", "back\\slash"},
              .StandardOut = "/l/100%/out.log",
              .StandardErr = "/l/err.log",
              .RunAtLoad = true,
              .KeepAlive = true};
  EXPECT_EQ(RenderSystemdUserUnit(job).value(),
            "[Unit]\n"
            "Description=Zarn share daemon (com.example.share-daemon)\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/my zarn\" \"--x\" \"say \\\"hi\\\"\" \"100%%\" \"$$HOME\" \"back\\\\slash\"\n"
            "SuccessExitStatus=130\n"
            "Restart=always\n"
            "RestartSec=1\n"
            "UMask=0077\n"
            "TimeoutStopSec=15\n"
            "StandardOutput=append:/l/100%%/out.log\n"
            "StandardError=append:/l/err.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // A line break in a path would start a new line in the unit file, so rendering has to refuse it.
  job.StandardErr = "/l/a\nb";
  EXPECT_FALSE(RenderSystemdUserUnit(job));
}

TEST(SystemdShowOutput, StrictReading) {
  auto ok = parseSystemdShow("ActiveState=active\nSubState=running\nMainPID=77\nExecMainStatus=0\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->MainPID, 77);
  // In order: a repeated key, a signed number, an unknown key, a line without an equals sign, and
  // output that lacks ActiveState.
  for (std::string bad : {"ActiveState=active\nActiveState=failed\n", "ActiveState=active\nMainPID=-1\n",
                          "ActiveState=active\nOther=1\n", "garbage\n", "SubState=dead\n"}) {
    EXPECT_FALSE(parseSystemdShow(bad)) << bad;
  }
}

// An inactive unit goes through the full reload, enable and restart, even with its file unchanged.
// Replace does the same without asking for the state first, which is why no show precedes its
// three commands.
TEST_F(SystemdFixture, VerbSequences) {
  testsupport::TempDir logs;
  UserJob job = sampleJob(logs);
  const std::string name = "com.example.share-daemon.service";
  const std::string show = "show --property=ActiveState,SubState,MainPID,ExecMainStatus " + name;
  // A new unit: written, reloaded, enabled, started.
  ASSERT_FALSE(manager.Ensure(job));
  EXPECT_EQ(readFile(unit), RenderSystemdUserUnit(job).value());
  // Unchanged and active: show only. Unchanged and inactive: started again.
  systemctl.Answer({{"ActiveState=active\nSubState=running\nMainPID=9\nExecMainStatus=0\n", 0},
                    {"ActiveState=inactive\nSubState=dead\nMainPID=0\nExecMainStatus=0\n", 0}});
  ASSERT_FALSE(manager.Ensure(job));
  ASSERT_FALSE(manager.Ensure(job));
  ASSERT_FALSE(manager.Replace(job));
  ASSERT_FALSE(manager.Remove(job.Label));
  EXPECT_FALSE(exists(unit));
  // With the unit file gone, Remove succeeds without running systemctl, so the expected calls end
  // with the reload of the first Remove.
  ASSERT_FALSE(manager.Remove(job.Label));
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{
                                   "--user daemon-reload", "--user enable " + name, "--user restart " + name,
                                   "--user " + show,
                                   "--user " + show, "--user daemon-reload", "--user enable " + name,
                                   "--user restart " + name,
                                   "--user daemon-reload", "--user enable " + name, "--user restart " + name,
                                   "--user disable --now " + name, "--user daemon-reload",
                               }));
}

TEST_F(SystemdFixture, FailuresAndAvailability) {
  // The unit is new, so no show runs and the failure hits the first command, daemon-reload.
  systemctl.Answer({{"Failed to connect to bus: No medium found", 1}});
  base::Error err = manager.Ensure(sampleJob(config));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "reload systemd user units: systemctl --user daemon-reload: exit status 1: Failed to "
                           "connect to bus: No medium found");
  // Exit status 1 means unavailable and 0 available. A program that cannot be started also counts
  // as unavailable and raises no error.
  systemctl.Answer({{"", 1}, {"", 0}});
  EXPECT_FALSE(SystemdUserManagerAvailable(systemctl.path()));
  EXPECT_TRUE(SystemdUserManagerAvailable(systemctl.path()));
  EXPECT_FALSE(SystemdUserManagerAvailable("/nonexistent/systemctl"));
}

// Checks the quoting by its effect: the fake reads the unit file and really starts the command.
// The shell prints its two extra arguments, so a wrong escape of the space, percent, dollar, quote
// or backslash shows up in the log. The final exec keeps the process alive under the same pid.
TEST_F(SystemdFixture, TheFakeRunsTheUnitsCommandInTheBackground) {
  testsupport::TempDir logs;
  systemctl.ServeUnits(config.Join("systemd/user"));
  UserJob job{.Label = "com.example.share-daemon",
              .BinaryPath = "/bin/sh",
              .Arguments = {"-c", "printf '%s|' \"$0\" \"$1\"; echo; exec sleep 60", "a b", "100% $x \"q\" \\"},
              .StandardOut = logs.Join("out.log"),
              .StandardErr = logs.Join("err.log"),
              .RunAtLoad = true,
              .KeepAlive = true};
  ASSERT_FALSE(manager.Ensure(job));
  ServiceStatus s = manager.Status(job.Label).value();
  EXPECT_TRUE(s.Installed && s.Running);
  int pid = systemctl.UnitPid("com.example.share-daemon.service");
  ASSERT_GT(pid, 0);
  // The command runs in the background, so its output may come after Ensure returns. Polls up to
  // 200 times with 10 ms pauses, about 2 seconds, before the comparison decides.
  for (int i = 0; i < 200 && readFile(logs.Join("out.log")).empty(); ++i) ::usleep(10000);
  EXPECT_EQ(readFile(logs.Join("out.log")), "a b|100% $x \"q\" \\|\n");
  ASSERT_FALSE(manager.Replace(job));
  // A different pid proves that Replace started a new process, although the definition had not
  // changed.
  EXPECT_NE(systemctl.UnitPid("com.example.share-daemon.service"), pid);
  ASSERT_FALSE(manager.Remove(job.Label));
  EXPECT_FALSE(manager.Status(job.Label).value().Running);
  EXPECT_EQ(systemctl.UnitPid("com.example.share-daemon.service"), 0);
}

}  // namespace
}  // namespace connector::service
