/*
 * Exercises the job version text, the wrapper that explains an unreachable systemd user manager,
 * and the controller that installs, reloads or refuses the share daemon's job. The controller
 * tests share a fixture with a temporary state directory and home, a scripted launchctl and fake
 * clocks, so they work on temporary files and recorded commands. A typical test queues launchctl
 * answers, may start a StubDaemon on the state directory's socket, calls Ensure, then compares the
 * launchctl calls, the plist and the stub's trigger count. Answers must be queued before the call
 * that consumes them, and the call log keeps growing within a test.
 */
#include "apps/cli/connector/daemon/launchagent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/cli/connector/daemon/stub_daemon_testing.h"
#include "apps/cli/connector/hub/hub.h"
#include "apps/cli/exitcode/exitcode.h"
#include "apps/cli/output/output.h"
#include "apps/cli/output/render_error.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "connector/service/systemd_user.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_tool.h"
#include "testsupport/temp_dir.h"

namespace cli::local::daemon {
namespace {

TEST(JobVersionText, Forms) {
  // Surrounding blanks are trimmed before the text is built, and "single" adds no suffix, so "
  // 1.2.3 " becomes "6/1.2.3". Per-share mode and a client product each append a segment of their
  // own.
  EXPECT_EQ(JobVersion(" 1.2.3 ", "single", "").value(), "6/1.2.3");
  EXPECT_EQ(JobVersion("1.2.3", "per-share", "").value(), "6/1.2.3/per-share");
  EXPECT_EQ(JobVersion("1.2.3", "single", "acme-app/2.0").value(),
            "6/1.2.3/client/" + base::EncodeBase64(std::string_view("acme-app/2.0"), base::Base64::kRawURL));
  // The emptiness check runs on the trimmed version, so a blank-only string is refused like an
  // empty one.
  EXPECT_EQ(JobVersion(" ", "single", "").error().Message(), "Zarn binary version is empty");
  EXPECT_FALSE(JobVersion("1", "both", ""));
  EXPECT_EQ(JobVersion("1", "single", "bad product\n").error().Message(), "invalid client product");
}

TEST(JobVersionText, Matches) {
  std::string product = "acme-app/2.0";
  std::string enc = base::EncodeBase64(std::string_view(product), base::Base64::kRawURL);
  // Only a difference in program version gives kOtherProgramVersion; a differing mode or product
  // gives kUnrelated. Against "6/1.0", "6/0.9" differs in version alone, while "6/1.0/per-share"
  // differs in mode. A leading 5 is still accepted in the plain form, but with a client segment it
  // is unrelated even where the product agrees. Malformed text, such as an extra segment, a blank
  // inside or an empty version, is unrelated rather than an error.
  struct Case {
    std::string running, mode, product;
    JobVersionMatch want;
  } cases[] = {
      {"6/1.0", "single", "", JobVersionMatch::kIdentical},
      {"6/0.9", "single", "", JobVersionMatch::kOtherProgramVersion},
      {"5/0.9", "single", "", JobVersionMatch::kOtherProgramVersion},
      {"5/0.9/per-share", "single", "", JobVersionMatch::kUnrelated},
      {"6/1.0/per-share", "single", "", JobVersionMatch::kUnrelated},
      {"6/1.0", "per-share", "", JobVersionMatch::kUnrelated},
      {"6/0.9/per-share", "per-share", "", JobVersionMatch::kOtherProgramVersion},
      {"6/0.9/client/" + enc, "single", product, JobVersionMatch::kOtherProgramVersion},
      {"6/0.9", "single", product, JobVersionMatch::kUnrelated},
      {"5/0.9/client/" + enc, "single", product, JobVersionMatch::kUnrelated},
      {"6/a/b", "single", "", JobVersionMatch::kUnrelated},
      {"6/ 0.9", "single", "", JobVersionMatch::kUnrelated},
      {"6/", "single", "", JobVersionMatch::kUnrelated},
      {"0/refused", "single", "", JobVersionMatch::kUnrelated},
  };
  for (const Case& c : cases) {
    JobVersionMatchResult r = MatchJobVersion(c.running, "1.0", c.mode, c.product);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.kind, c.want) << c.running << " " << c.mode;
    // The expected text comes back for each outcome, unrelated ones included, so a caller can name
    // it in a message.
    EXPECT_EQ(r.expected, JobVersion("1.0", c.mode, c.product).value());
  }
  // An error here means that this program's own version text could not be built; nothing the
  // running daemon reports in the table above leads to one.
  EXPECT_TRUE(MatchJobVersion("6/1.0", "", "single", "").err);
}

TEST(JobVersionText, DecodeClientProduct) {
  // An empty encoding means that no product was given, which is a valid state and distinct from a
  // decoding failure.
  EXPECT_EQ(DecodeClientProduct("").value(), std::nullopt);
  std::string enc = base::EncodeBase64(std::string_view("acme-app/2.0"), base::Base64::kRawURL);
  EXPECT_EQ(DecodeClientProduct(enc).value(), std::optional<std::string>("acme-app/2.0"));
  // Four ways to be invalid under one message: 87 unpadded characters, which would decode to 65
  // bytes (84 give 63, the last 3 give 2); padding, which the raw form does not have; a "+", which
  // is outside the URL alphabet; and a well-formed encoding of a product that is itself invalid.
  for (std::string bad : {std::string(87, 'A'), enc + "=", std::string("YWJj+"),
                          base::EncodeBase64(std::string_view("bad product\n"), base::Base64::kRawURL)}) {
    auto r = DecodeClientProduct(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid encoded client product");
  }
}

// Ensure and Status fail with the same text, so whatever the wrapper adds to it is visible, while
// Remove succeeds to show that a success passes through unchanged.
struct FailingManager final : connector::service::UserJobManager {
  base::Error Ensure(const connector::service::UserJob&) override { return base::NewError("bus unreachable"); }
  base::Error Remove(std::string_view) override { return {}; }
  base::Error Replace(const connector::service::UserJob&) override { return base::NewError("x"); }
  base::Result<connector::service::ServiceStatus> Status(std::string_view) override {
    return std::unexpected(base::NewError("bus unreachable"));
  }
};

TEST(DiagnosedJobManager, ExplainsAnUnreachableManager) {
  auto inner = std::make_shared<FailingManager>();
  // The second argument is the reachability probe. Where it answers true, the inner error comes
  // back word for word, since the cause lies elsewhere.
  diagnosedJobManager reachable(inner, [] { return true; });
  EXPECT_EQ(reachable.Ensure({}).Message(), "bus unreachable");
  diagnosedJobManager unreachable(inner, [] { return false; });
  base::Error err = unreachable.Ensure({});
  EXPECT_EQ(err.Message(), "no systemd user manager is reachable from this session: bus unreachable");
  // The explanation has to be findable with base::Is and not just by its text, because the exit
  // code and the rendered hint depend on the kind of error.
  EXPECT_TRUE(base::Is(err, connector::service::ErrNoSystemdUserManager));
  EXPECT_TRUE(base::Is(unreachable.Status("x").error(), connector::service::ErrNoSystemdUserManager));
  // The probe says unreachable here, yet there is no error to explain, so none may be invented.
  EXPECT_FALSE(unreachable.Remove("x"));
}

// ---- the controller


const std::string kTarget = "gui/501/" + std::string(kJobLabel);
// Goes with exit status 113 in the scripted answers; together they make the job manager see a job
// that is not loaded.
const std::string kNotFound = "Could not find service \"" + std::string(kJobLabel) + "\" in domain for user gui: 501";
const std::string kRunningJob = kTarget + " = {\n\tstate = running\n\tpid = 4242\n}\n";

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string.
std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A file that cannot be opened reads as empty, so a search for expected plist text then fails the
// assertion instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

sdk::zarn::HubBootstrap testHub() {
  return {.Host = "hub.zarn.example", .Port = 443, .ServerPublicKeyB64 = hub::defaultServerPublicKeyB64()};
}

// A controller of a fresh state directory whose launchd job lives in a temporary home and is
// driven through a fake launchctl; the owner wait runs on a fake clock.
struct ControllerFixture : ::testing::Test {
  testsupport::TempDir root{"jc"};
  std::string state = root.Join("state");
  std::string home = root.Join("home");
  std::string plist = root.Join("home/Library/LaunchAgents/" + std::string(kJobLabel) + ".plist");
  testsupport::FakeTool launchctl{"launchctl"};
  // Drives the controller's owner wait. The job manager has launchdClock instead, so advancing
  // this one measures the controller's wait and nothing else.
  testsupport::FakeClock clock;
  testsupport::FakeClock launchdClock;
  base::env::MapEnv env;
  std::shared_ptr<JobController> c;

  ControllerFixture() {
    // A base::Error converts to true when it holds a failure, which is why success is written as
    // EXPECT_FALSE throughout.
    EXPECT_FALSE(base::fs::MkdirAll(state, 0700));
    EXPECT_FALSE(base::fs::MkdirAll(home, 0700));
    // The version carries a blank and a newline on purpose: the tests below expect "6/1.2.3",
    // which holds only if the controller trims it.
    auto made = NewJobController(state, root.Join("home/Library/Logs/zarn"), " 1.2.3\n", "https://api.zarn.example/v1",
                                 "single", "native", [] { return base::Result<sdk::zarn::HubBootstrap>(testHub()); },
                                 env, clock);
    EXPECT_TRUE(made) << made.error().Message();
    c = *made;
    auto launchd = std::make_shared<connector::service::launchdUserJobManager>();
    // Puts the plist under the temporary home, so installing the job cannot touch the LaunchAgents
    // directory of the user who runs the tests.
    launchd->plistPath = [this](std::string_view label) { return connector::service::UserJobPlistPath(home, label); };
    launchd->launchctlQuery = [this](const std::vector<std::string>& args) {
      return connector::service::launchctlOutput(launchctl.path(), args);
    };
    launchd->clock = &launchdClock;
    launchd->uid = 501;
    // With a probe that answers true, launchd errors reach the tests without the systemd
    // explanation.
    c->Manager = std::make_shared<diagnosedJobManager>(launchd, [] { return true; });
    // The test binary plays the current program, so the check of which executable the job should
    // start works on a real file.
    c->InvocationPath = selfPath();
  }
  std::string socket() const { return state + "/daemon.sock"; }
  // A job file as an earlier program version left it.
  void InstallOldJob() {
    ASSERT_FALSE(base::fs::MkdirAll(base::filepath::Dir(plist), 0700));
    std::ofstream(plist) << "old";
  }
  // Ensure on a thread of its own while the owner wait's clock moves in 50 ms steps; between
  // steps, step(n) may act.
  base::Error EnsureAdvancing(const std::function<void(int)>& step = nullptr) {
    std::atomic<bool> done{false};
    base::Error err;
    // err is written before done is set and read only after the join, so it needs no lock of its
    // own.
    std::thread t([&] {
      err = c->Ensure(base::Background());
      done = true;
    });
    for (int n = 0; !done; ++n) {
      if (step) step(n);
      // Time moves only after BlockUntil reports a waiter; the 20 ms limit lets the loop look at
      // done again when Ensure finishes without waiting. Advancing regardless would make the
      // measured wait longer than the one the controller asked for.
      if (clock.BlockUntil(1, base::kMillisecond * 20)) clock.Advance(base::kMillisecond * 50);
    }
    t.join();
    return err;
  }
};

TEST_F(ControllerFixture, TheJobDefinition) {
  std::string enc = base::EncodeBase64(std::string_view("acme-app/2.0"), base::Base64::kRawURL);
  auto job = c->jobDefinition("6/1.2.3/client/" + enc, testHub());
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->Label, "example.zarn.share-daemon");
  EXPECT_EQ(job->BinaryPath, selfPath());
  // The whole list is compared, order included, since these arguments are all the started daemon
  // learns about its endpoint, directories, hub and mode.
  EXPECT_EQ(job->Arguments,
            (std::vector<std::string>{"--endpoint", "https://api.zarn.example/v1", "daemon", "run", "--state-dir", state,
                                      "--runtime-dir", state, "--job-version", "6/1.2.3/client/" + enc,
                                      "--share-group-mode", "single", "--hub-host", "hub.zarn.example", "--hub-port",
                                      "443", "--hub-server-public-key-b64", hub::defaultServerPublicKeyB64(),
                                      "--supervision", "native", "--client-product-b64=" + enc}));
  EXPECT_EQ(job->StandardOut, root.Join("home/Library/Logs/zarn/share-daemon.log"));
  EXPECT_EQ(job->StandardErr, root.Join("home/Library/Logs/zarn/share-daemon.err.log"));
  EXPECT_EQ(job->ExitTimeout, 15);
  EXPECT_EQ(job->Umask, 077);
  EXPECT_TRUE(job->RunAtLoad && job->KeepAlive);
  struct stat st {};
  // The fixture creates only the home directory, so finding the log directory here shows that
  // jobDefinition made it, with owner-only access.
  ASSERT_EQ(::stat(c->LogDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The flag and its value are one argument, so an absent product still leaves a well-formed flag
  // with an empty value.
  EXPECT_EQ(c->jobDefinition("6/1.2.3", testHub())->Arguments.back(), "--client-product-b64=");

  // An existing log directory with a wider mode is restricted.
  ASSERT_EQ(::chmod(c->LogDir.c_str(), 0755), 0);
  ASSERT_FALSE(prepareDaemonLogDir(c->LogDir));
  ASSERT_EQ(::stat(c->LogDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ControllerFixture, TheProgramTheJobStarts) {
  std::string self = selfPath();
  std::string link = root.Join("zarn-link");
  ASSERT_EQ(::symlink(self.c_str(), link.c_str()), 0);
  // "This program" is the test binary. A path or link that leads to it is kept as invoked, so a
  // stable link survives in the job; a path that leads to another program, such as /bin/sh, is
  // replaced by the running binary.
  struct Case {
    std::string invoked;
    std::string lookedUp;
    std::string want;  // "" for an error
    std::string error;
  } cases[] = {
      {self, "", self, ""},
      {root.path() + "/./zarn-link", "", link, ""},            // a link to this program stays, cleaned
      {"/bin/sh", "", self, ""},                               // another program: the running one instead
      {"zarn", link, link, ""},                                // a bare name found on the search path
      {"zarn", "/bin/sh", self, ""},                           // ... naming another program
      {"zarn", "", "", "find current Zarn command \"zarn\": not found"},
      {"", "", "", "Zarn invocation path is empty or non-canonical"},
      {" " + self, "", "", "Zarn invocation path is empty or non-canonical"},
  };
  for (const Case& k : cases) {
    c->InvocationPath = k.invoked;
    // Stands in for the search of the command path; an empty lookedUp makes the lookup fail, which
    // matters only for the bare name "zarn".
    c->LookPath = [&k](std::string_view) -> base::Result<std::string> {
      if (k.lookedUp.empty()) return std::unexpected(base::NewError("not found"));
      return k.lookedUp;
    };
    auto got = c->currentExecutablePath();
    if (k.error.empty()) {
      ASSERT_TRUE(got) << k.invoked << ": " << got.error().Message();
      EXPECT_EQ(*got, k.want) << k.invoked;
    } else {
      ASSERT_FALSE(got) << k.invoked;
      EXPECT_EQ(got.error().Message(), k.error);
    }
  }
}

TEST_F(ControllerFixture, ADaemonOfTheExpectedVersionIsOnlyReloaded) {
  std::string enc = base::EncodeBase64(std::string_view("acme-app/2.0"), base::Base64::kRawURL);
  // The controller has no explicit client product here, so a daemon started for some product
  // counts as matching and is not replaced.
  for (std::string running : {std::string("6/1.2.3"), "6/1.2.3/client/" + enc}) {
    testing::StubDaemon d(state, socket(), false, running);
    ASSERT_FALSE(c->Ensure(base::Background())) << running;
    EXPECT_EQ(d.manager->triggers.load(), 1) << running;
  }
  // A daemon that answers with a matching version settles the matter over its socket; launchctl is
  // not even asked.
  EXPECT_TRUE(launchctl.Calls().empty());
  // The last stub went out of scope with the loop, so nothing answers now. That is reported as not
  // running, without an error.
  auto [running, err] = c->ReloadIfRunning(base::Background());
  EXPECT_FALSE(running);
  EXPECT_FALSE(err);
}

TEST_F(ControllerFixture, NothingRunningInstallsTheJob) {
  // Two answers are needed because the job is looked up twice before it is installed, as the
  // expected calls show.
  launchctl.Answer({{kNotFound, 113}, {kNotFound, 113}});
  ASSERT_FALSE(c->Ensure(base::Background()));
  EXPECT_EQ(launchctl.Calls(), (std::vector<std::string>{"print " + kTarget, "print " + kTarget,
                                                         "bootstrap gui/501 " + plist, "kickstart -k " + kTarget}));
  EXPECT_NE(readFile(plist).find("<string>6/1.2.3</string>"), std::string::npos);
}

TEST_F(ControllerFixture, AnotherVersionUnderLaunchdIsReplaced) {
  std::string enc = base::EncodeBase64(std::string_view("acme-app/2.0"), base::Base64::kRawURL);
  struct Case {
    std::string running, product, want;
  } cases[] = {
      {"6/1.0.0", "", "6/1.2.3"},                                // another program version
      {"6/1.2.3/per-share", "", "6/1.2.3"},                      // another group mode
      {"6/1.2.3", "acme-app/2.0", "6/1.2.3/client/" + enc},      // an explicit other client product
  };
  for (const Case& k : cases) {
    // Each successful Ensure overwrites the plist, so the old content is put back before the next
    // case.
    InstallOldJob();
    c->ClientProduct = k.product;
    c->ClientProductExplicit = !k.product.empty();
    testing::StubDaemon d(state, socket(), false, k.running);
    // The call log spans all cases; only calls made after this point belong to the current one.
    size_t before = launchctl.Calls().size();
    // launchd owning a running job is what permits the replacement. The same version mismatch
    // without such a job is refused as a foreign daemon in the next test.
    launchctl.Answer({{kRunningJob, 0}, {kRunningJob, 0}});
    ASSERT_FALSE(c->Ensure(base::Background())) << k.running;
    std::vector<std::string> calls = launchctl.Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              (std::vector<std::string>{"print " + kTarget, "print " + kTarget, "bootout " + kTarget,
                                        "bootstrap gui/501 " + plist, "kickstart -k " + kTarget}))
        << k.running;
    EXPECT_NE(readFile(plist).find("<string>" + k.want + "</string>"), std::string::npos) << k.running;
    // A daemon about to be replaced must not be told to reload first.
    EXPECT_EQ(d.manager->triggers.load(), 0);
  }
}

TEST_F(ControllerFixture, RefusalsThatChangeNothing) {
  struct Case {
    std::string name;
    std::string running;  // the job version a daemon reports, or none
    std::function<void(JobController&)> change;
    std::string want;
  } cases[] = {
      {"external, nothing running", "", [](JobController& j) { j.Supervision = "external"; },
       std::string(ErrExternalNotRunning.Text())},
      {"external, another version", "6/1.0.0", [](JobController& j) { j.Supervision = "external"; },
       "share daemon job version \"6/1.0.0\" does not match this Zarn job version \"6/1.2.3\"; restart the "
       "externally supervised daemon and retry"},
      {"a foreign daemon", "6/1.0.0", nullptr,
       "share daemon job version \"6/1.0.0\" does not match this Zarn job version \"6/1.2.3\"; stop the foreground "
       "or externally managed daemon and retry"},
      {"incomplete", "", [](JobController& j) { j.ResolveHub = nullptr; },
       "share daemon job controller is incomplete"},
      {"supervision", "", [](JobController& j) { j.Supervision = "both"; },
       "invalid daemon supervision \"both\": must be native or external"},
      {"endpoint", "", [](JobController& j) { j.Endpoint = " https://api.zarn.example"; },
       "share daemon API endpoint is empty or non-canonical"},
      {"hub", "", [](JobController& j) {
         j.ResolveHub = [] { return base::Result<sdk::zarn::HubBootstrap>(sdk::zarn::HubBootstrap{"evil.example", 443, ""}); };
       },
       "Zarn Connector Hub configuration: ZARN_CONNECTOR_HUB_HOST"},
      {"version", "", [](JobController& j) { j.BinaryVersion = ""; }, "Zarn binary version is empty"},
      {"client product", "", [](JobController& j) {
         j.ClientProduct = "bad product";
         j.ClientProductExplicit = true;
       },
       "invalid client product"},
  };
  for (const Case& k : cases) {
    // Each case gets a controller of its own because its change would otherwise leak into the next
    // one.
    auto made = NewJobController(state, root.Join("logs"), "1.2.3", "https://api.zarn.example/v1", "single", "native",
                                 [] { return base::Result<sdk::zarn::HubBootstrap>(testHub()); }, env,
                                 base::RealClock());
    ASSERT_TRUE(made);
    JobController& j = **made;
    j.Manager = c->Manager;
    j.InvocationPath = selfPath();
    if (k.change) k.change(j);
    std::unique_ptr<testing::StubDaemon> d;
    if (!k.running.empty()) d = std::make_unique<testing::StubDaemon>(state, socket(), false, k.running);
    // The same answer is queued for each case, so one left over by a refusal that comes before the
    // lookup cannot alter a later case.
    launchctl.Answer({{kNotFound, 113}});
    base::Error err = j.Ensure(base::Background());
    ASSERT_TRUE(err) << k.name;
    // Only the beginning is compared, which lets the hub case leave out the rest of its longer
    // message.
    EXPECT_TRUE(base::HasPrefix(err.Message(), k.want)) << k.name << ": " << err.Message();
    EXPECT_FALSE(base::fs::StatAt(base::fs::kCwd, plist).has_value()) << k.name;
    if (d) EXPECT_EQ(d->manager->triggers.load(), 0) << k.name;
  }
  // Looking a job up is allowed, changing it is not: bootstrap, bootout or kickstart in the log
  // would fail here.
  for (const std::string& call : launchctl.Calls()) EXPECT_TRUE(base::HasPrefix(call, "print ")) << call;
  // A default-constructed controller lacks its dependencies and has to report that instead of
  // using them.
  EXPECT_TRUE(base::Is(JobController().Ensure(base::Background()), ErrJobControllerIncomplete));
  EXPECT_EQ(JobController().Status().error().Message(), "share daemon job controller is incomplete");
}

// Publish asks this before it creates anything at the service: nothing here starts an externally
// supervised daemon, so one must answer already.
TEST_F(ControllerFixture, ExternalSupervisionIsCheckedByAskingTheDaemon) {
  c->Supervision = "external";
  base::Error err = c->CheckSupervisor(base::Background());
  EXPECT_TRUE(base::Is(err, ErrExternalNotRunning)) << err.Message();
  EXPECT_EQ(exitcode::FromError(err), exitcode::kUnavailable);
  {
    // The stub lives only in this block, and its presence on the socket is the sole difference
    // from the refused check above.
    testing::StubDaemon d(state, socket(), false, "6/1.2.3");
    EXPECT_FALSE(c->CheckSupervisor(base::Background()));
    EXPECT_EQ(d.manager->triggers.load(), 0);  // asked, not yet reloaded
  }
  EXPECT_TRUE(launchctl.Calls().empty());
}

TEST_F(ControllerFixture, AJobThatRunsButDoesNotAnswerIsWaitedForThreeSeconds) {
  InstallOldJob();
  // More answers than needed are queued; the call counts below show that each Ensure asks
  // launchctl once, however long it then waits.
  for (int i = 0; i < 4; ++i) launchctl.Answer({{kRunningJob, 0}});
  base::Duration start = clock.Steady();
  base::Error err = EnsureAdvancing();
  EXPECT_EQ(err.Message(), ErrOtherSocket.Text());
  EXPECT_TRUE(base::Is(err, ErrOtherSocket));
  // Sixty steps of 50 ms add up to exactly 3 s, so the end of the wait falls on a step and
  // equality can be asserted.
  EXPECT_EQ(clock.Steady() - start, base::kSecond * 3);
  EXPECT_EQ(launchctl.Calls(), std::vector<std::string>{"print " + kTarget});

  // A daemon that starts answering during the wait is taken up: of this version, it is reloaded.
  std::unique_ptr<testing::StubDaemon> d;
  err = EnsureAdvancing([&](int n) {
    // The stub appears after at most ten steps, that is 0.5 s of fake time, well inside the 3 s
    // wait.
    if (n == 10) d = std::make_unique<testing::StubDaemon>(state, socket(), false, "6/1.2.3");
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->manager->triggers.load(), 1);
  // One lookup from each of the two Ensure calls: taking up the daemon needs no further launchctl
  // command.
  EXPECT_EQ(launchctl.Calls().size(), 2u);
}

TEST_F(ControllerFixture, StatusAsksTheJobManager) {
  // The lookup exits with 113, yet Status succeeds: a job that is not loaded is an answer, not a
  // failure.
  launchctl.Answer({{kNotFound, 113}});
  auto s = c->Status();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Installed || s->Running);
}

#ifdef __linux__
TEST_F(ControllerFixture, WithoutAReachableUserManagerTheNativeJobIsExplained) {
  testsupport::FakeTool systemctl("systemctl");
  // Enough identical failures for each systemctl call of the manager and of the reachability
  // probe, so the test does not depend on how many there are.
  for (int i = 0; i < 8; ++i) systemctl.Answer({{"Failed to connect to bus: No medium found", 1}});
  std::string units = root.Join("config/systemd/user");
  auto systemd = std::make_shared<connector::service::systemdUserJobManager>();
  systemd->unitPath = [&](std::string_view label) { return connector::service::UserUnitPath(root.Join("config"), label); };
  systemd->systemctlQuery = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    // launchctlOutput runs whichever tool path it is given, so it serves for systemctl too once
    // --user is put in front.
    return connector::service::launchctlOutput(systemctl.path(), full);
  };
  std::string path = systemctl.path();
  // Uses the real probe against the fake tool, unlike the fixed answers of the wrapper's own test,
  // so detection and explanation are checked together.
  c->Manager = std::make_shared<diagnosedJobManager>(
      systemd, [path] { return connector::service::SystemdUserManagerAvailable(path); });
  base::Error err = c->Ensure(base::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, connector::service::ErrNoSystemdUserManager)) << err.Message();
  EXPECT_EQ(exitcode::FromError(err), 3);
  std::ostringstream rendered;
  output::OStreamWriter w(&rendered);
  output::RenderError(&w, err, false);
  EXPECT_EQ(rendered.str(),
            "Error: This Linux session can't reach a systemd user manager, so Zarn can't keep sharing in the "
            "background.\n\n  Hint: run `zarn publish <url> --foreground` to share from this terminal, or have your "
            "own process supervisor run `zarn daemon run --supervision external`.\n  An external supervisor hands "
            "each command the state's 32-byte key on a pipe or socket (not a file): `OMBRIX_KEY_PROVIDER=local-key "
            "ZARN_DAEMON_SUPERVISION=external OMBRIX_LOCAL_KEY_FD=9 zarn daemon run 9< <(cat key)`; see `zarn daemon "
            "run --help`.\n");
  // The failure must come before the unit file is written, or a half-installed job would be left
  // behind.
  EXPECT_FALSE(base::fs::StatAt(base::fs::kCwd, units + "/" + std::string(kJobLabel) + ".service").has_value());
}
#endif

}  // namespace
}  // namespace cli::local::daemon
