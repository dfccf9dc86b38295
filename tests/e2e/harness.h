// What the whole-program tests need: a private network namespace with public-looking test
// addresses on its `lo`, a hosts file of its own, and the zarn-standin program running inside it.
//
// A link knock goes over UDP to a public address only, so the cell listens on the test address
// and the tests never leave a namespace of their own: nothing is sent to the test addresses from
// the machine's own namespace.
//
// The stand-in also serves the device side, so that zarn can enrol a device, share and serve:
// the hub and a registration cell on UDP port 443 of kHubAddress and kRegistrationCellAddress
// (their names resolve there through the namespace's own /etc/hosts), the tunnel server on a
// loopback port ("tunnel", its certificate names localhost) and its HTTP edge ("edge"). A test of
// sharing:
//
//   e2e::SuiteStandin suite;                       // SetUpTestSuite: suite.Start("name", "text")
//   e2e::Standin& s = *suite.get();
//   env = s.UserEnv(home);                         // API, deployment, CA and the hub triple
//   zarn share <s.Get("crid")> ...                 // enrols this home's device anonymously
//   auto c = s.Connector("owner_1", "app");        // an owner's Connector and enrolment token
//   write s.HeadlessConfig(*c, "http://127.0.0.1:PORT") and c->at("enrollment_token") to files
//   zarn daemon run --supervision external --state-dir D --headless-config F
//       --enrollment-token-file T --tunnel-ca-file <s.Get("ca_file")> --tunnel-server-name localhost
//   s.EdgeGet(c->at("connector_routing_id"), "/")  // the local app's answer through the edge
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/time.h"
#include "testsupport/eventually.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace e2e {

// The test address the stand-in's cell listens on (UDP port 443).
inline constexpr const char* kTestAddress = "11.0.0.1";
// Where the device side's hub and registration cell listen (UDP port 443).
inline constexpr const char* kHubAddress = "11.0.0.2";
inline constexpr const char* kRegistrationCellAddress = "11.0.0.3";

// The inode of this process's network namespace, which tells namespaces apart.
base::Result<ino_t> NetNamespace();
// Runs an iproute2 program (ip, tc) with the system's tool folders on its PATH: what it printed,
// or an error naming the command with its status and what it said on stderr.
base::Result<std::string> RunNetTool(const std::vector<std::string>& argv);

// Moves this process (and so every program it starts) into a network and a mount namespace of its
// own: `unshare` of a user, a network and a mount namespace (no user namespace as root), with `lo`
// up, the test addresses on it and a generated hosts file bound over /etc/hosts that names the
// hub and the registration cell. Call it before the process starts a thread; a second call only
// checks. Fails (never skips) when the namespaces cannot be made.
base::Error EnterPrivateNetwork();
// Whether this process runs in the namespace EnterPrivateNetwork made, with the test addresses on
// its `lo` and the hub's and cell's names resolving to them; checked before anything is sent.
base::Error CheckPrivateNetwork();

// The zarn-standin program, started with a cell on the test address, one public resource, the
// device side and the tunnel server; stopped (SIGTERM) when destroyed.
class Standin {
 public:
  // dir holds the CA, the deployment and the served file.
  static base::Result<std::unique_ptr<Standin>> Start(const std::string& binary, const std::string& dir,
                                                      const std::string& served_file);
  // The tunnel server and its edge alone, on loopback, for logins with an empty token and no
  // knock: what a tunnel client needs and nothing of the service.
  static base::Result<std::unique_ptr<Standin>> StartTunnelOnly(const std::string& binary, const std::string& dir);
  ~Standin();

  pid_t pid() const { return pid_; }
  // A member of the start line ("api", "crid", "deployment", "ca_file", ...).
  const std::string& Get(const std::string& key) const;
  // POSTs body to an admin route of the stand-in ("/_standin/..."); the answer's body, or an
  // error for a failed exchange or a status of 300 or more.
  base::Result<std::string> Admin(const std::string& path, const std::string& body) const;
  // The environment a new user of zarn against this stand-in has.
  std::vector<std::string> UserEnv(const std::string& home) const;
  // POST /_standin/connectors: the owner's Connector resource and a one-time enrolment token
  // ("owner_id", "enrollment_token", "connector_id", "resource_id", "crid",
  // "connector_routing_id", "knock_resource_id").
  base::Result<std::map<std::string, std::string>> Connector(const std::string& owner,
                                                             const std::string& connector) const;
  // The headless configuration (YAML) of one share of that Connector to target, serving epoch 1.
  static std::string HeadlessConfig(const std::map<std::string, std::string>& connector,
                                    const std::string& target);
  // GET path through the edge for a share's routing ID, with curl: the status line's code and
  // the body ("" and curl's error on a failed exchange).
  struct EdgeAnswer {
    int status = 0;
    std::string body;
    std::string error;
  };
  EdgeAnswer EdgeGet(const std::string& routingID, const std::string& path) const;

 private:
  Standin() = default;
  static base::Result<std::unique_ptr<Standin>> start(std::vector<std::string> args);
  pid_t pid_ = -1;
  std::map<std::string, std::string> line_;
};

// How long a test waits for a state of the programs it started (a socket that answers, a line in
// a log): a guard against a hang, not a measure, so it leaves room for sanitized programs on a
// busy machine. Such a state is looked at again every kPoll.
inline constexpr base::Duration kPatience = base::kSecond * 90;
inline constexpr base::Duration kPoll = base::kMillisecond * 50;

// Whether pred comes to hold within kPatience, asked every `every`.
inline bool Await(const std::function<bool()>& pred, base::Duration every = kPoll) {
  return testsupport::Eventually(pred, kPatience, every);
}

// A program (a `zarn daemon run`, say) running in the background with the given environment and
// its standard error kept in a file; killed when destroyed unless it was ended.
class DaemonProcess {
 public:
  DaemonProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& errPath);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  bool started() const { return process_.has_value(); }
  pid_t pid() const { return process_ ? process_->Pid() : -1; }
  std::string err() const;
  // Sends SIGTERM and waits: the exit code, or -1.
  int terminate();

 private:
  std::string errPath_;
  std::optional<base::exec::Process> process_;
  bool ended_ = false;
};

// A helper program of a test or benchmark (an origin, a tunnel client, a Go peer) running in the
// background, its standard output on a pipe read line by line (its ready line with the ports it
// chose, say) and its standard error the caller's. Stopped (SIGTERM, then reaped) when destroyed.
class LineProgram {
 public:
  // env: "NAME=value" entries added to the caller's environment.
  static base::Result<std::unique_ptr<LineProgram>> Start(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env = {});
  ~LineProgram();
  LineProgram(const LineProgram&) = delete;
  LineProgram& operator=(const LineProgram&) = delete;

  pid_t pid() const { return process_.Pid(); }
  // The next line it prints, without its newline; an error when it ends its output or prints
  // nothing for timeout first.
  base::Result<std::string> ReadLine(base::Duration timeout = base::kSecond * 60);

 private:
  explicit LineProgram(base::exec::Process p) : process_(std::move(p)) {}
  base::exec::Process process_;
  std::string pending_;
};

// method path on a share daemon's control socket, through curl (failing on an HTTP error).
testsupport::RunResult ControlSocket(const std::string& socket, const std::string& method, const std::string& path);

// Asks through the edge, every tick, until the app behind routingID answers 200 (or kPatience has
// passed). A daemon under external supervision waits for its supervisor's first reload (30 s at
// most) before it serves: it gets one as soon as its control socket answers.
Standin::EdgeAnswer AwaitServing(const Standin& s, const std::string& routingID, const std::string& socket,
                                 base::Duration tick = base::kMillisecond * 100);

// One zarn-standin for a whole test suite, serving one file: started from SetUpTestSuite and
// stopped from TearDownTestSuite. A failure to start is kept for every test to report.
class SuiteStandin {
 public:
  // Enters the private network, then starts the stand-in in a new folder called name with
  // served as the content of its file.
  void Start(const std::string& name, std::string_view served);
  void Stop();
  // Empty when the stand-in runs and nothing can leave the private namespace; else why not.
  std::string NotReady() const;
  Standin* get() const { return standin_.get(); }

 private:
  std::string error_;
  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<Standin> standin_;
};

}  // namespace e2e
