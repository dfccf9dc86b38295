// `zarn publish` of a local app as a new user runs it: the device enrols with the stand-in's hub,
// the share daemon serves the app through the stand-in's edge, and the lifecycle commands drive
// what the edge reaches. The daemon runs in the foreground of `publish`, or under external
// supervision as an operator starts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "base/context.h"
#include "base/exec.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/program_testing.h"
#include "testsupport/run.h"

namespace {

using ::testing::HasSubstr;

// A tiny HTTP app on 127.0.0.1: every request gets its body.
class App {
 public:
  explicit App(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  ~App() { Stop(); }
  // Closes the listener: the app no longer answers.
  void Stop() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\"" + name + "\"\\s*:\\s*\"([^\"]*)\""))) return m[1];
  return "";
}

int64_t number(const std::string& text, const std::string& name) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\"" + name + "\"\\s*:\\s*([0-9]+)"))) return std::stoll(m[1]);
  return -1;
}

struct PublishSuite {
  static constexpr const char* kName = "zarn-e2e-publish";
};

class PublishE2ETest : public e2e::ProgramTest<PublishSuite> {
 protected:
  // zarn running in the background with the user's environment, its output and errors in files.
  struct Background {
    std::optional<base::exec::Process> process;
    std::string out, err;
    std::string Out() const { return testsupport::ReadFile(out); }
    std::string Err() const { return testsupport::ReadFile(err); }
    // Interrupts it and waits for it: how it ended, or nothing when it did not start.
    std::optional<base::exec::ExitStatus> Interrupt(int sig = SIGINT) {
      if (!process) return std::nullopt;
      (void)process->Signal(sig);
      base::Result<base::exec::ExitStatus> ended = process->Wait();
      std::optional<base::exec::ExitStatus> status;
      if (ended) status = *ended;
      process.reset();
      return status;
    }
    ~Background() { (void)Interrupt(SIGTERM); }
  };

  // zarn started in the background; with localKey, the state directory's wrapping key is handed
  // over on an inherited descriptor, as a supervisor of an externally supervised one does.
  std::unique_ptr<Background> start(const std::string& name, std::vector<std::string> args,
                                    std::vector<std::string> extraEnv = {}, bool localKey = false) {
    auto b = std::make_unique<Background>();
    b->out = home_.path() + "/" + name + ".out";
    b->err = home_.path() + "/" + name + ".err";
    const int outFd = ::open(b->out.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(b->err.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    int key[2] = {-1, -1};
    base::exec::Cmd cmd;
    if (localKey) {
      EXPECT_EQ(::pipe2(key, O_CLOEXEC), 0);
      EXPECT_EQ(::write(key[1], localKey_.data(), localKey_.size()), 32);
      ::close(key[1]);
      cmd.extra_fds = {{key[0], 3}};
      extraEnv.push_back("OMBRIX_LOCAL_KEY_FD=3");
    }
    cmd.path = ZARN_BINARY;
    cmd.args = {ZARN_BINARY};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = userEnv(std::move(extraEnv));
    cmd.std_out = base::exec::Stdio::Fd(outFd);
    cmd.std_err = base::exec::Stdio::Fd(errFd);
    base::Result<base::exec::Process> p = base::exec::Start(base::Background(), cmd);
    ::close(outFd);
    ::close(errFd);
    if (key[0] >= 0) ::close(key[0]);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) b->process.emplace(std::move(*p));
    return b;
  }

  // zarn run to its end on the externally supervised state directory.
  testsupport::RunResult external(std::vector<std::string> args) {
    std::unique_ptr<Background> b = start("external", std::move(args), kExternal, true);
    testsupport::RunResult r;
    if (!b->process) return r;
    base::Result<base::exec::ExitStatus> ended = b->process->Wait();
    b->process.reset();
    r.status = ended ? ended->code : -1;
    r.out = b->Out();
    r.err = b->Err();
    return r;
  }

  // The default state directory of this test's user.
  std::string stateDir() const { return home_.path() + "/.local/state/zarn/connector-v2"; }
  std::string routingID() const {
    return field(testsupport::ReadFile(stateDir() + "/local_shares.json"), "connector_routing_id");
  }

  // Polls until the edge answers the route with want (true) or stops reaching the app (false).
  bool edgeReaches(const std::string& route, const std::string& want, bool reached = true) {
    return e2e::Await(
        [&] {
          e2e::Standin::EdgeAnswer got = standin().EdgeGet(route, "/");
          return (got.status == 200 && got.body == want) == reached;
        });
  }

  // The resource's sharing as `status <CRID> -o json` shows it.
  std::string status(const std::string& crid, bool externallySupervised = true) {
    testsupport::RunResult r = externallySupervised ? external({"status", crid, "-o", "json"})
                                                    : zarn({"status", crid, "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The 32-byte key that start() hands over when asked to.
  std::string localKey_ = std::string(32, 'k');

  // An externally supervised state directory: its device key is a local key of its own.
  inline static const std::vector<std::string> kExternal = {"ZARN_DAEMON_SUPERVISION=external",
                                                             "OMBRIX_KEY_PROVIDER=local-key"};
};

TEST_F(PublishE2ETest, ForegroundPublishServesThroughTheEdgeUntilInterrupted) {
  App app("hello from the local app\n");
  ASSERT_NE(app.port(), 0);
  std::unique_ptr<Background> publish =
      start("publish", {"publish", app.url(), "--name", "Demo", "--foreground", "-o", "json"});
  ASSERT_TRUE(publish->process);

  std::string printed;
  (void)e2e::Await(
      [&] {
        printed = publish->Out();
        return field(printed, "status") == "serving" || publish->Err().find("Error:") != std::string::npos;
      });
  const std::string crid = field(printed, "crid");
  ASSERT_FALSE(crid.empty()) << printed << publish->Err();
  const std::string route = routingID();
  ASSERT_FALSE(route.empty());
  e2e::Standin::EdgeAnswer got = standin().EdgeGet(route, "/");
  EXPECT_EQ(got.status, 200) << got.error << publish->Err();
  EXPECT_EQ(got.body, app.body());

  std::optional<base::exec::ExitStatus> ended = publish->Interrupt();
  ASSERT_TRUE(ended);
  EXPECT_EQ(field(testsupport::ReadFile(stateDir() + "/local_shares.json"), "desired_state"), "off")
      << publish->Err();
  EXPECT_EQ(field(status(crid, false), "desired_state"), "off");
}

// With external supervision and no daemon running, publish says what the operator must do before
// anything is made at the service: no resource, no local share left behind.
TEST_F(PublishE2ETest, ExternallySupervisedPublishWithoutADaemonCreatesNothing) {
  App app("nobody serves this\n");
  testsupport::RunResult login = external({"login", "--anonymous", "--supervision", "external"});
  ASSERT_EQ(login.status, 0) << login.err;
  testsupport::RunResult before = external({"list", "--quiet"});
  ASSERT_EQ(before.status, 0) << before.err;
  testsupport::RunResult r = external({"publish", app.url(), "--name", "Unserved"});
  EXPECT_EQ(r.status, 11) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("share daemon is externally supervised and is not running"));
  EXPECT_THAT(r.err, HasSubstr("zarn daemon run --supervision external"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("The resource exists")));
  const std::string shares = testsupport::ReadFile(stateDir() + "/local_shares.json");
  EXPECT_EQ(field(shares, "crid"), "") << shares;
  testsupport::RunResult after = external({"list", "--quiet"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
}

// A sealed state directory opened with another key says so, and the right key still opens it.
TEST_F(PublishE2ETest, WrongLocalKeySaysItDoesNotOpenTheStateDirectory) {
  testsupport::RunResult login = external({"login", "--anonymous", "--supervision", "external"});
  ASSERT_EQ(login.status, 0) << login.err;
  localKey_ = std::string(32, 'w');
  testsupport::RunResult wrong = external({"list"});
  EXPECT_EQ(wrong.status, 3) << wrong.out;
  EXPECT_EQ(wrong.err,
            "Error: The key given on OMBRIX_LOCAL_KEY_FD does not open this Zarn state directory.\n\n"
            "  Hint: the state directory was left untouched. Run the command again with the 32-byte key this "
            "directory was sealed with; that key still opens it. If you meant another state directory, set "
            "ZARN_CONNECTOR_STATE_DIR to it.\n");
  localKey_ = std::string(32, 'k');
  testsupport::RunResult right = external({"list", "--quiet"});
  EXPECT_EQ(right.status, 0) << right.err;
}

// Without a user service manager (this session has none: no bus in the user's environment) a
// background publish is refused before anything is made at the service: the same diagnosis, and
// no resource left behind.
TEST_F(PublishE2ETest, BackgroundPublishWithoutAServiceManagerCreatesNothing) {
  App app("never published\n");
  ASSERT_NE(app.port(), 0);
  // The stand-in's account may already hold other tests' resources: the list must not grow.
  testsupport::RunResult before = zarn({"list", "--quiet"});
  ASSERT_EQ(before.status, 0) << before.err;
  testsupport::RunResult r = zarn({"publish", app.url(), "--name", "Unmanaged"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("can't reach a systemd user manager"));
  EXPECT_THAT(r.err, HasSubstr("9< <(cat key)"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("The resource exists")));
  testsupport::RunResult after = zarn({"list", "--quiet"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
}

// A local app published with the daemon under external supervision, through its whole life:
// publish, republish, an app at another port, one Connector moved to another port, the lifecycle
// commands and delete.
TEST_F(PublishE2ETest, PublishedLocalAppThroughItsLifecycle) {
  App first("the first app\n");
  App second("the second app\n");
  ASSERT_NE(first.port(), 0);
  ASSERT_NE(second.port(), 0);
  testsupport::RunResult login = external({"login", "--anonymous", "--supervision", "external"});
  ASSERT_EQ(login.status, 0) << login.err;
  std::unique_ptr<Background> daemon = start("daemon", {"daemon", "run", "--supervision", "external"}, kExternal, true);
  ASSERT_TRUE(daemon->process);
  // The operator's daemon listens on its socket before anything is published.
  const std::string socket = stateDir() + "/daemon.sock";
  ASSERT_TRUE(e2e::Await([&] { return ::access(socket.c_str(), F_OK) == 0; })) << daemon->Err();

  testsupport::RunResult published = external({"publish", first.url(), "--name", "Demo", "-o", "json"});
  ASSERT_EQ(published.status, 0) << published.out << published.err << daemon->Err();
  const std::string crid = field(published.out, "crid");
  ASSERT_FALSE(crid.empty()) << published.out;
  EXPECT_EQ(field(published.out, "status"), "serving");
  const std::string route = routingID();
  ASSERT_FALSE(route.empty());
  EXPECT_TRUE(edgeReaches(route, first.body())) << daemon->Err();
  testsupport::RunResult got = external({"get", crid, "--file", "-"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, first.body());
  const int64_t epoch = number(status(crid), "serving_epoch");
  EXPECT_GT(epoch, 0);

  // Again at the same target: the same resource at the same epoch.
  testsupport::RunResult again = external({"publish", first.url(), "--name", "Demo", "-o", "json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(field(again.out, "crid"), crid);
  EXPECT_EQ(number(status(crid), "serving_epoch"), epoch);

  // At another port: an app of its own (the Connector is named after the target), served on
  // its own route, and the list shows both targets.
  testsupport::RunResult other = external({"publish", second.url(), "--name", "Other", "-o", "json"});
  ASSERT_EQ(other.status, 0) << other.err;
  const std::string otherCrid = field(other.out, "crid");
  EXPECT_NE(otherCrid, crid);
  testsupport::RunResult listed = external({"list", "-o", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(first.url()));
  EXPECT_THAT(listed.out, HasSubstr(second.url()));
  testsupport::RunResult text = external({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr(crid));
  testsupport::RunResult quiet = external({"list", "--quiet"});
  EXPECT_THAT(quiet.out, HasSubstr(crid + "\n"));
  EXPECT_THAT(quiet.out, HasSubstr(otherCrid + "\n"));

  // The same Connector (one --id) at another port: the share restarts on a greater epoch and
  // records the new target under the same CRID.
  App moved("the moved app\n");
  ASSERT_NE(moved.port(), 0);
  testsupport::RunResult pinned = external({"publish", first.url(), "--id", "moving", "--name", "Moving", "-o", "json"});
  ASSERT_EQ(pinned.status, 0) << pinned.err;
  const std::string movingCrid = field(pinned.out, "crid");
  const int64_t movingEpoch = number(status(movingCrid), "serving_epoch");
  testsupport::RunResult movedOut = external({"publish", moved.url(), "--id", "moving", "-o", "json"});
  ASSERT_EQ(movedOut.status, 0) << movedOut.err;
  EXPECT_EQ(field(movedOut.out, "crid"), movingCrid);
  const std::string movedStatus = status(movingCrid);
  EXPECT_GT(number(movedStatus, "serving_epoch"), movingEpoch);
  EXPECT_EQ(field(movedStatus, "target_url"), moved.url());
  testsupport::RunResult listedMoved = external({"list", "-o", "json"});
  EXPECT_THAT(listedMoved.out, HasSubstr(moved.url()));

  testsupport::RunResult inspected = external({"inspect", crid});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_THAT(inspected.out, HasSubstr("healthy")) << inspected.out;

  // stop: the edge no longer reaches the app, and a fetch says why and what to run; start: it
  // does again.
  testsupport::RunResult stopped = external({"stop", crid});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(field(status(crid), "desired_state"), "off");
  EXPECT_TRUE(edgeReaches(route, first.body(), false));
  testsupport::RunResult dark = external({"get", crid, "--file", "-"});
  EXPECT_EQ(dark.status, 10) << dark.err;
  EXPECT_THAT(dark.err, HasSubstr("the link answered HTTP"));
  EXPECT_THAT(dark.err, HasSubstr("This is your share and it is stopped: run `zarn start " + crid + "`"));
  testsupport::RunResult started = external({"start", crid});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(edgeReaches(route, first.body()));

  // restart: a fresh epoch; restart --target: the second app under the same CRID.
  const int64_t before = number(status(crid), "serving_epoch");
  testsupport::RunResult restarted = external({"restart", crid});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_GT(number(status(crid), "serving_epoch"), before);
  testsupport::RunResult retargeted = external({"restart", crid, "--target", second.url()});
  ASSERT_EQ(retargeted.status, 0) << retargeted.err;
  EXPECT_TRUE(edgeReaches(route, second.body()));
  EXPECT_EQ(field(status(crid), "target_url"), second.url());

  // The app gone: the edge answers 502 with a line that says why, and inspect says it cannot be
  // reached.
  second.Stop();
  e2e::Standin::EdgeAnswer down = standin().EdgeGet(route, "/");
  EXPECT_EQ(down.status, 502) << down.error;
  EXPECT_EQ(down.body, "502 Bad Gateway: the tunnel client could not reach the published app\n");
  testsupport::RunResult unreachable = external({"inspect", crid});
  EXPECT_THAT(unreachable.out + unreachable.err, HasSubstr("unreachable"));
  // A fetch of it says which app is not answering.
  testsupport::RunResult appDown = external({"get", crid, "--file", "-"});
  EXPECT_EQ(appDown.status, 10) << appDown.err;
  EXPECT_THAT(appDown.err, ::testing::EndsWith("\nError: the download failed: the link answered HTTP 502\n\n"
                                               "  This is your share and it is serving, but the local app at " +
                                               second.url() + " is not answering: start it, or check that it "
                                               "listens there.\n"));

  // delete asks first: with no terminal and no --yes it refuses; --yes deletes at the service
  // and in the registry.
  testsupport::RunResult asked = external({"delete", crid});
  EXPECT_EQ(asked.status, 2) << asked.err;
  testsupport::RunResult deleted = external({"delete", crid, "--yes"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_THAT(testsupport::ReadFile(stateDir() + "/local_shares.json"), ::testing::Not(HasSubstr(crid)));
  testsupport::RunResult revoked = external({"list", "--status", "revoked", "--quiet"});
  EXPECT_THAT(revoked.out, HasSubstr(crid));
  EXPECT_TRUE(edgeReaches(route, second.body(), false));

  std::optional<base::exec::ExitStatus> ended = daemon->Interrupt(SIGTERM);
  ASSERT_TRUE(ended);
}

// A share daemon killed outright takes its tunnel session with it, so the service no longer says
// the share serves; started again, the daemon serves once its supervisor sends the reload.
TEST_F(PublishE2ETest, KilledDaemonStopsServingAndServesAgainAfterRestartAndReload) {
  App app("served across a restart\n");
  ASSERT_NE(app.port(), 0);
  testsupport::RunResult login = external({"login", "--anonymous", "--supervision", "external"});
  ASSERT_EQ(login.status, 0) << login.err;
  const std::vector<std::string> run = {"daemon", "run", "--supervision", "external"};
  std::unique_ptr<Background> daemon = start("daemon", run, kExternal, true);
  ASSERT_TRUE(daemon->process);
  const std::string socket = stateDir() + "/daemon.sock";
  (void)e2e::Await([&] { return ::access(socket.c_str(), F_OK) == 0; });
  testsupport::RunResult published = external({"publish", app.url(), "--name", "Restarted", "-o", "json"});
  ASSERT_EQ(published.status, 0) << published.out << published.err << daemon->Err();
  const std::string crid = field(published.out, "crid");
  const std::string route = routingID();
  ASSERT_TRUE(edgeReaches(route, app.body())) << daemon->Err();

  ASSERT_TRUE(daemon->Interrupt(SIGKILL));
  std::string observed;
  (void)e2e::Await(
      [&] {
        observed = field(status(crid), "connection_state");
        return observed != "serving";
      });
  EXPECT_EQ(observed, "connecting");
  testsupport::RunResult text = external({"status", crid});
  EXPECT_THAT(text.out, HasSubstr("connecting")) << text.out;

  daemon = start("daemon-again", run, kExternal, true);
  ASSERT_TRUE(daemon->process);
  e2e::Standin::EdgeAnswer got = e2e::AwaitServing(standin(), route, socket);
  EXPECT_EQ(got.status, 200) << got.error << daemon->Err();
  EXPECT_EQ(got.body, app.body());
  EXPECT_EQ(field(status(crid), "connection_state"), "serving");
}

}  // namespace
