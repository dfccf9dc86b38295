#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <netdb.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/context.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/net/io.h"
#include "testsupport/run.h"

extern char** environ;

namespace e2e {
namespace {

// The network namespace this process started in, and whether it left it.
ino_t g_original_ns = 0;
// Set as soon as unshare has succeeded and never cleared. If a later setup step fails, another
// call doesn't unshare again but runs the checks, which report what is missing.
bool g_entered = false;

base::Error writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // Closed before the test of f, because buffered text may reach the kernel only now. For the
  // /proc files this is where a rejected value shows.
  f.close();
  if (!f) return base::NewError("cannot write " + path);
  return {};
}

base::Error runIP(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = RunNetTool(argv);
  return out ? base::Error() : out.error();
}

// Whether the IPv4 address is assigned to "lo". Text that isn't an address, or a failed interface
// listing, counts as no.
bool addressOnLoopback(const char* address) {
  in_addr want{};
  if (inet_pton(AF_INET, address, &want) != 1) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // getifaddrs also lists interfaces without an address, for which ifa_addr is null, so that
    // test has to come first.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || std::strcmp(a->ifa_name, "lo") != 0) continue;
    // Both sides are in network byte order, so they compare without conversion.
    found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == want.s_addr;
  }
  freeifaddrs(list);
  return found;
}

constexpr const char* kHubName = "hub.zarn.example";
constexpr const char* kRegistrationCellName = "cell-1.zarn.example";

// Whether name resolves (through this namespace's /etc/hosts) to address.
bool resolvesTo(const char* name, const char* address) {
  addrinfo hints{};
  // Limits the answers to IPv4, which the cast to sockaddr_in below relies on.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
  in_addr want{};
  inet_pton(AF_INET, address, &want);
  bool found = false;
  for (addrinfo* a = res; a != nullptr && !found; a = a->ai_next) {
    found = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == want.s_addr;
  }
  freeaddrinfo(res);
  return found;
}

// Binds a hosts file naming the hub and the registration cell over /etc/hosts, in this process's
// own mount namespace (the file's name goes once it is bound).
base::Error bindHostsFile() {
  // Nothing bound here reaches the machine's own mounts.
  (void)mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  // The process ID keeps test programs that run at the same time from writing each other's file.
  const std::string path = "/tmp/zarn-e2e-hosts." + std::to_string(getpid());
  const std::string text = base::Sprintf("127.0.0.1 localhost\n::1 localhost\n%s %s\n%s %s\n", kHubAddress, kHubName,
                                         kRegistrationCellAddress, kRegistrationCellName);
  if (base::Error err = writeFile(path, text)) return err;
  ::chmod(path.c_str(), 0644);
  const int rc = mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr);
  // Saved at once, since chmod's sibling call unlink below may overwrite errno before the message
  // is built.
  const int code = errno;
  ::unlink(path.c_str());
  if (rc != 0) return base::NewError("bind a hosts file over /etc/hosts: " + std::string(std::strerror(code)));
  return {};
}

}  // namespace

// The inode number behind /proc/self/ns/net identifies the namespace: two equal numbers mean the
// same network. EnterPrivateNetwork keeps the first one, and CheckPrivateNetwork compares against
// it.
base::Result<ino_t> NetNamespace() {
  struct stat st {};
  if (stat("/proc/self/ns/net", &st) != 0) return std::unexpected(base::NewError("stat /proc/self/ns/net: " + std::string(std::strerror(errno))));
  return st.st_ino;
}

// Runs a network tool and returns its standard output. A non-zero status becomes an error that
// holds the whole command, such as "ip link set lo up failed (2): ..." followed by what the tool
// printed.
base::Result<std::string> RunNetTool(const std::vector<std::string>& argv) {
  testsupport::RunOptions o;
  // The sbin directories are included because some systems keep `ip` there, outside an ordinary
  // user's path.
  o.env = {"PATH=/usr/sbin:/sbin:/usr/bin:/bin"};
  testsupport::RunResult r = testsupport::RunProgram(argv, o);
  if (r.status != 0) {
    std::string cmd;
    for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return std::unexpected(base::NewError(cmd + " failed (" + std::to_string(r.status) + "): " + r.err));
  }
  return r.out;
}

// Call this before the process starts other threads: unshare moves only the calling thread to the
// new network, and CLONE_NEWUSER fails in a process with several. A second call makes no changes
// and returns the result of the checks.
base::Error EnterPrivateNetwork() {
  if (g_entered) return CheckPrivateNetwork();
  base::Result<ino_t> before = NetNamespace();
  if (!before) return before.error();
  // Read before unshare. Inside a new user namespace that has no mapping yet, these calls return
  // the overflow ID instead of the real one.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    // Root may create the network and mount namespaces directly and needs no ID mapping.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      return base::NewError("unshare(CLONE_NEWNET|CLONE_NEWNS): " + std::string(std::strerror(errno)));
    }
  } else {
    // An ordinary user gets the rights to make the other two only through a new user namespace, so
    // all three are requested in one call.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
      return base::NewError("unshare(CLONE_NEWUSER|CLONE_NEWNET|CLONE_NEWNS): " + std::string(std::strerror(errno)));
    }
    // Root inside the new user namespace, so that `ip` keeps its rights over the new network.
    if (base::Error err = writeFile("/proc/self/setgroups", "deny")) return err;
    // "0 1000 1" maps ID 0 inside to user 1000 outside, for a range of one ID.
    if (base::Error err = writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return err;
    // For a process without privileges the kernel accepts a group map only after setgroups has
    // been set to "deny", so that write has to stay ahead of this one.
    if (base::Error err = writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return err;
  }
  // Recorded only once the move has worked, and before the remaining steps can return early.
  g_original_ns = *before;
  g_entered = true;
  // A new network namespace starts with its loopback interface down, and without it not even local
  // connections work.
  if (base::Error err = runIP({"link", "set", "lo", "up"})) return err;
  for (const char* address : {kTestAddress, kHubAddress, kRegistrationCellAddress}) {
    // A /32 assigns the single address and no wider range.
    if (base::Error err = runIP({"addr", "add", std::string(address) + "/32", "dev", "lo"})) return err;
  }
  // Must come before the final check, which resolves the two names through this file.
  if (base::Error err = bindHostsFile()) return err;
  return CheckPrivateNetwork();
}

// Returns the first condition that doesn't hold: entered, in another namespace than at the start,
// all three addresses on lo, both names resolving to them. Standin::start, Admin, EdgeGet and
// NotReady call it each time, so that nothing is sent over the machine's own network.
base::Error CheckPrivateNetwork() {
  if (!g_entered) return base::NewError("not inside a private network namespace");
  base::Result<ino_t> now = NetNamespace();
  if (!now) return now.error();
  if (*now == g_original_ns) return base::NewError("still in the machine's own network namespace");
  for (const char* address : {kTestAddress, kHubAddress, kRegistrationCellAddress}) {
    if (!addressOnLoopback(address)) return base::NewError(std::string(address) + " is not on this namespace's lo");
  }
  if (!resolvesTo(kHubName, kHubAddress) || !resolvesTo(kRegistrationCellName, kRegistrationCellAddress)) {
    return base::NewError("the hub's and the registration cell's names do not resolve to their test addresses");
  }
  return {};
}

base::Result<std::unique_ptr<Standin>> Standin::Start(const std::string& binary, const std::string& dir,
                                                      const std::string& served_file) {
  // Port 0 is the usual way to ask the system for any free port, which avoids clashes between
  // runs.
  return start({binary,        "--dir",          dir,         "--cell-address",
                kTestAddress,  "--serve-file",   served_file, "--hub-address",
                kHubAddress,   "--registration-cell-address", kRegistrationCellAddress,
                "--tunnel-listen", "127.0.0.1:0"});
}

// Passes no cell, hub or served-file options, but goes through the same start and so needs the
// private network as well.
base::Result<std::unique_ptr<Standin>> Standin::StartTunnelOnly(const std::string& binary, const std::string& dir) {
  return start({binary, "--dir", dir, "--tunnel-listen", "127.0.0.1:0"});
}

// Launches the program with its standard output on a pipe and waits for its first line, a JSON
// object whose members become the answers of Get. args[0] is the program's path and must be
// present.
base::Result<std::unique_ptr<Standin>> Standin::start(std::vector<std::string> args) {
  if (base::Error err = CheckPrivateNetwork()) return std::unexpected(err);
  const std::string binary = args[0];
  int out[2];
  // With O_CLOEXEC the child loses both original pipe ends on exec. The duplicate made below as
  // its descriptor 1 doesn't carry the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(base::NewError("pipe2 failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until posix_spawn has
  // returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Created before the launch so that it owns the process from the start. Each later error return
  // destroys it, and the destructor then stops the program.
  std::unique_ptr<Standin> s(new Standin());
  int rc = posix_spawn(&s->pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or read would never report the end of the output when
  // the program dies early.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // Makes the destructor skip its kill and wait, as there is no process.
    s->pid_ = -1;
    return std::unexpected(base::NewError("cannot start " + binary));
  }
  // The start line, within a generous guard against a hang.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // The line may arrive in several parts. The 60,000 ms apply to each wait for more data, not to
  // the whole loop, which also ends when the program closes its output.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
    char buf[1024];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // Without a newline find gives npos and the text is kept as it is, so the error below can show
  // whatever was printed.
  line = line.substr(0, line.find('\n'));
  base::Result<base::json::Value> v = base::json::Parse(line);
  if (!v || !v->IsObject()) return std::unexpected(base::NewError("zarn-standin gave no start line: " + line));
  for (const base::json::Member& m : v->Members()) s->line_[m.key] = std::string(m.value.Text());
  return s;
}

Standin::~Standin() {
  // The guard is essential: kill with -1 would signal every process the user may signal, and with
  // 0 the test's own process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waits until the program has really gone, so its directory can be removed afterwards and no
  // zombie is left.
  waitpid(pid_, &status, 0);
}

const std::string& Standin::Get(const std::string& key) const {
  // Static, so that the reference returned for an unknown key stays valid. Callers get "" in that
  // case and no error.
  static const std::string empty;
  auto it = line_.find(key);
  return it == line_.end() ? empty : it->second;
}

base::Result<std::string> Standin::Admin(const std::string& path, const std::string& body) const {
  if (base::Error err = CheckPrivateNetwork()) return std::unexpected(err);
  base::http::Client c;
  c.CAFile = Get("ca_file");
  base::Result<base::http::Request> req = base::http::NewRequest(base::Background(), "POST", Get("api") + path, body);
  if (!req) return std::unexpected(req.error());
  req->Header.Set("X-Standin-Admin", Get("admin_token"));
  base::Result<base::http::Response> resp = c.Do(*req);
  if (!resp) return std::unexpected(resp.error());
  std::string answer = base::net::ReadAll(*resp->Body).value_or("");
  if (resp->StatusCode >= 300) return std::unexpected(base::NewError(path + ": " + std::to_string(resp->StatusCode) + " " + answer));
  return answer;
}

std::vector<std::string> Standin::UserEnv(const std::string& home) const {
  return {"HOME=" + home,
          "PATH=/usr/bin:/bin",
          "LANG=C.UTF-8",
          "NO_COLOR=1",
          "ZARN_ENDPOINT=" + Get("api"),
          "ZARN_DEPLOYMENT=" + Get("deployment"),
          "SSL_CERT_FILE=" + Get("ca_file"),
          "ZARN_CONNECTOR_HUB_HOST=" + Get("hub_host"),
          "ZARN_CONNECTOR_HUB_PORT=" + Get("hub_port"),
          "ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64=" + Get("hub_key")};
}

base::Result<std::map<std::string, std::string>> Standin::Connector(const std::string& owner,
                                                                    const std::string& connector) const {
  base::json::Writer w;
  w.BeginObject().Member("owner_id", owner).Member("connector_id", connector).EndObject();
  base::Result<std::string> body = w.Finish();
  if (!body) return std::unexpected(body.error());
  base::Result<std::string> answer = Admin("/_standin/connectors", *body);
  if (!answer) return std::unexpected(answer.error());
  base::Result<base::json::Value> v = base::json::Parse(*answer);
  if (!v || !v->IsObject()) return std::unexpected(base::NewError("/_standin/connectors: " + *answer));
  std::map<std::string, std::string> out;
  // Flattens the answer into text pairs that HeadlessConfig can take directly.
  for (const base::json::Member& m : v->Members()) out[m.key] = std::string(m.value.Text());
  return out;
}

std::string Standin::HeadlessConfig(const std::map<std::string, std::string>& c, const std::string& target) {
  // A key that is absent gives an empty value in the configuration rather than a failure.
  auto at = [&](const char* key) {
    auto it = c.find(key);
    return it == c.end() ? std::string() : it->second;
  };
  // target is http://IP:PORT.
  const std::string hostPort = target.substr(target.find("//") + 2);
  const std::string ip = hostPort.substr(0, hostPort.rfind(':'));
  const std::string port = hostPort.substr(hostPort.rfind(':') + 1);
  return base::Sprintf(
      "version: 2\nowner_id: %q\nshares:\n  - crid: %s\n    resource_id: %s\n    connector_id: %s\n"
      "    connector_routing_id: %s\n    knock_resource_id: %s\n    target_url: %s\n    local_ip: %s\n"
      "    local_port: %s\n    desired_state: \"on\"\n    serving_epoch: 1\n",
      at("owner_id"), at("crid"), at("resource_id"), at("connector_id"), at("connector_routing_id"),
      at("knock_resource_id"), target, ip, port);
}

// Fetches a path through the edge and never fails outright: a refused check or a curl failure goes
// into error, and an HTTP answer with whatever status goes into status and body.
Standin::EdgeAnswer Standin::EdgeGet(const std::string& routingID, const std::string& path) const {
  EdgeAnswer a;
  if (base::Error err = CheckPrivateNetwork()) {
    a.error = err.Message();
    return a;
  }
  testsupport::RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  // Connects to the edge's address while the Host header carries the routing ID, so that name
  // needs no DNS entry. Without -f, curl still ends with 0 on an HTTP error such as 503, which
  // lets that status reach the caller.
  testsupport::RunResult r = testsupport::RunProgram(
      {"/usr/bin/curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}", "-H",
       "Host: " + routingID + ".edge.standin.test", "http://" + Get("edge") + path},
      o);
  if (r.status != 0) {
    a.error = r.err;
    return a;
  }
  // curl adds a newline and the status after the body, so the last newline is the divider even if
  // the body has its own. "hello\n200" gives the body "hello" and the status 200.
  const size_t nl = r.out.rfind('\n');
  a.body = r.out.substr(0, nl);
  a.status = std::atoi(r.out.substr(nl + 1).c_str());
  return a;
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::string& errPath)
    : errPath_(errPath) {
  const int errFd = ::open(errPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  // A failed open or start leaves process_ empty, which terminate reports as -1.
  if (errFd < 0) return;
  base::exec::Cmd cmd;
  cmd.path = args.at(0);
  cmd.args = args;
  cmd.env = env;
  cmd.std_err = base::exec::Stdio::Fd(errFd);
  base::Result<base::exec::Process> p = base::exec::Start(base::Background(), cmd);
  ::close(errFd);
  if (p) process_.emplace(std::move(*p));
}

DaemonProcess::~DaemonProcess() {
  // After terminate the process has been waited for, so it must not be signalled or waited for a
  // second time.
  if (process_ && !ended_) {
    (void)process_->Signal(SIGKILL);
    (void)process_->Wait();
  }
}

std::string DaemonProcess::err() const { return testsupport::ReadFile(errPath_); }

int DaemonProcess::terminate() {
  // Signal returns an error that is true on failure, so -1 covers both a daemon that never started
  // and one that couldn't be signalled.
  if (!process_ || process_->Signal(SIGTERM)) return -1;
  // Set before the wait, so the destructor leaves the process alone even if the wait fails.
  ended_ = true;
  base::Result<base::exec::ExitStatus> s = process_->Wait();
  return s ? s->code : -1;
}

base::Result<std::unique_ptr<LineProgram>> LineProgram::Start(const std::vector<std::string>& args,
                                                              const std::vector<std::string>& env) {
  base::exec::Cmd cmd;
  cmd.path = args.at(0);
  cmd.args = args;
  // Setting cmd.env replaces the whole environment, so the inherited variables are copied in first
  // and the extra ones added after them. With nothing to add, it stays at its default.
  if (!env.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    cmd.env = std::move(all);
  }
  cmd.std_out = base::exec::Stdio::Pipe();
  // The program's errors show up in the test's own output, while standard output is kept for
  // ReadLine.
  cmd.std_err = base::exec::Stdio::Inherit();
  base::Result<base::exec::Process> p = base::exec::Start(base::Background(), cmd);
  if (!p) return std::unexpected(base::Errorf("start %s: %w", args.at(0), p.error()));
  return std::unique_ptr<LineProgram>(new LineProgram(std::move(*p)));
}

// Asks the program to end and then waits without a limit, so it has to be one that exits on
// SIGTERM.
LineProgram::~LineProgram() {
  (void)process_.Signal(SIGTERM);
  (void)process_.Wait();
}

// Returns the next line without its newline. Text read beyond it stays in pending_ for the next
// call, and a line already there is returned without touching the pipe, even when the timeout is
// zero.
base::Result<std::string> LineProgram::ReadLine(base::Duration timeout) {
  // One deadline for the whole call, so a program that prints slowly, byte by byte, can't extend
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  size_t nl;
  while ((nl = pending_.find('\n')) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{process_.Stdout().Get(), POLLIN, 0};
    // The test for left <= 0 has to come before poll, because a negative timeout would make poll
    // wait for ever.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::unexpected(base::Errorf("process %d printed no line in time", pid()));
    }
    char buf[4096];
    const ssize_t n = read(p.fd, buf, sizeof buf);
    // At the end of the output a last line without a newline isn't returned; it stays in pending_.
    if (n <= 0) return std::unexpected(base::NewError("the program ended its output"));
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string line = pending_.substr(0, nl);
  // With "a\nb\nc" pending, this call returns "a" and leaves "b\nc".
  pending_.erase(0, nl + 1);
  return line;
}

// The "zarn" in the URL is never looked up, since curl connects to the socket. Unlike EdgeGet this
// uses -f, so an HTTP error gives a non-zero status, which AwaitServing relies on when it retries
// the reload.
testsupport::RunResult ControlSocket(const std::string& socket, const std::string& method, const std::string& path) {
  return testsupport::RunProgram(
      {"/usr/bin/curl", "-sSf", "--max-time", "5", "-X", method, "--unix-socket", socket, "http://zarn" + path},
      std::vector<std::string>{});
}

Standin::EdgeAnswer AwaitServing(const Standin& s, const std::string& routingID, const std::string& socket,
                                 base::Duration tick) {
  (void)Await([&] { return ControlSocket(socket, "POST", "/reload").status == 0; }, tick);
  // Holds the latest answer. If the edge never gives 200, the caller still gets the last status or
  // error to report.
  Standin::EdgeAnswer got;
  (void)Await(
      [&] {
        got = s.EdgeGet(routingID, "/");
        return got.status == 200;
      },
      tick);
  return got;
}

void SuiteStandin::Start(const std::string& name, std::string_view served) {
  if (base::Error err = EnterPrivateNetwork()) {
    error_ = "cannot make the private network namespace: " + err.Message();
    return;
  }
  dir_ = std::make_unique<testsupport::TempDir>(name);
  std::ofstream(dir_->path() + "/served.txt") << served;
  base::Result<std::unique_ptr<Standin>> s =
      Standin::Start(ZARN_STANDIN_BINARY, dir_->path(), dir_->path() + "/served.txt");
  if (!s) {
    error_ = s.error().Message();
    return;
  }
  standin_ = std::move(*s);
}

void SuiteStandin::Stop() {
  // The process goes before the directory that it was started with.
  standin_.reset();
  dir_.reset();
}

std::string SuiteStandin::NotReady() const {
  if (!error_.empty()) return error_;
  if (!standin_) return "the stand-in is not running";
  if (CheckPrivateNetwork()) return "refusing to send outside the private namespace";
  return {};
}

}  // namespace e2e
