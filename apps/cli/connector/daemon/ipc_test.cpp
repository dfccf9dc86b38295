/*
 * Exercises the daemon's control socket from both ends: the path and permission rules that decide
 * where it may live, the server's HTTP answers, and the client that reads them. Server cases run a
 * StubDaemon inside this process and ask it through the curl program, so the wire format is
 * checked without relying on the project's own client; client cases then talk to the same stub, or
 * to a hand-written server thread that sends exact bytes. The sockets and directories are real
 * files, mostly in temporary directories, and refusals are largely compared by their full text, so
 * rewording a message means changing it here too. The last test needs no socket and feeds status
 * documents straight to the decoder.
 */
#include "apps/cli/connector/daemon/ipc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "apps/cli/connector/daemon/manager_fakes_testing.h"
#include "apps/cli/connector/daemon/stub_daemon_testing.h"
#include "apps/cli/connector/state/supervision.h"
#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "base/task.h"
#include "testsupport/as_nobody.h"
#include "testsupport/temp_dir.h"

namespace cli::local::daemon {
namespace {

using Daemon = testing::StubDaemon;

// One answer as curl received it. A code of 0 means that no complete status line was captured.
struct Curl {
  int code = 0;
  std::string headers, body;
};

// Sends one request over the given Unix socket; args carry the method, headers, body and URL.
// Headers and body go to separate files so each can be compared byte for byte. Without curl's fail
// option an answer such as 409 still counts as a successful run, so the expectation on the exit
// status trips only when the exchange itself breaks.
Curl curl(const std::string& socket, std::vector<std::string> args) {
  testsupport::TempDir out("curl");
  std::vector<std::string> argv{"curl", "-sS", "--unix-socket", socket, "-D", out.Join("h"), "-o", out.Join("b")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::exec::Output(base::Background(), base::exec::Cmd{.path = "/usr/bin/curl", .args = argv});
  EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
  Curl c;
  c.headers = base::fs::ReadFileAt(base::fs::kCwd, out.Join("h"), 1 << 20).value_or("");
  c.body = base::fs::ReadFileAt(base::fs::kCwd, out.Join("b"), 1 << 22).value_or("");
  // In "HTTP/1.1 200 OK" the version and the space take nine bytes, so the code is the three
  // characters from offset 9. The size guard keeps substr and stoi away from an empty or missing
  // header file.
  if (c.headers.size() > 12) c.code = std::stoi(c.headers.substr(9, 3));
  return c;
}

// The limit is 100 bytes for the whole path, and "/daemon.sock" takes 12 of them. An 80-byte state
// directory gives 92 and is used directly; a 95-byte one would give 107, so the socket moves to a
// directory under /tmp that carries the effective user ID.
TEST(IPCSocketPath, Rules) {
  std::string long95 = "/" + std::string(94, 'a');
  std::string long80 = "/" + std::string(79, 'b');
  base::env::MapEnv none;
  EXPECT_EQ(SocketPathForStateDir(long80, none).value(), long80 + "/daemon.sock");
  std::string tmp = SocketPathForStateDir(long95, none).value();
  EXPECT_TRUE(base::HasPrefix(tmp, "/tmp/zarn-" + std::to_string(::geteuid()) + "-")) << tmp;
  // After the user ID come 32 more characters that complete the directory name, then the 12 of
  // "/daemon.sock".
  EXPECT_EQ(tmp.size(), std::string("/tmp/zarn-" + std::to_string(::geteuid()) + "-").size() + 32 + 12);
  struct Case {
    // What the variable holds, and either the resulting path or the text of the refusal. A blank
    // value counts as unset, and surrounding spaces and a trailing slash are dropped. An override
    // that is too long is refused instead of falling back to /tmp: 96 bytes plus 12 is the 108 in
    // the message.
    std::string runtime, want;
  } cases[] = {
      {"/", "ZARN_CONNECTOR_RUNTIME_DIR must name a directory, not the filesystem root"},
      {"run/zarn", "ZARN_CONNECTOR_RUNTIME_DIR must be an absolute path"},
      {"   ", "/state/daemon.sock"},
      {" /run/user/1/zarn/ ", "/run/user/1/zarn/daemon.sock"},
      {"/" + std::string(95, 'c'), "ZARN_CONNECTOR_RUNTIME_DIR socket path is too long: 108 bytes exceeds the "
                                   "100-byte socket limit"},
  };
  for (const Case& c : cases) {
    base::env::MapEnv env{{"ZARN_CONNECTOR_RUNTIME_DIR", c.runtime}};
    auto got = SocketPathForStateDir("/state", env);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.runtime;
  }
  // A relative state directory is refused even with no override set.
  EXPECT_EQ(SocketPathForStateDir("state", none).error().Message(), "share daemon state directory must be absolute");
}

// The runtime directory recorded in the state directory is believed only while that state
// directory has mode 0700. The record stays the same throughout; widening the mode to 0755 is
// enough to turn a good answer into a refusal.
TEST(IPCSocketPath, RecordedRuntimeDirNeedsAnOwnerOnlyStateDir) {
  testsupport::TempDir state("state");
  testsupport::TempDir run("run");
  ASSERT_FALSE(state::WriteDaemonRuntimeDir(state.path(), run.path()));
  // A null environment makes the resolver consult the record, and tolerant is false so that a
  // problem with it surfaces as an error.
  EXPECT_EQ(resolveSocketPath(state.path(), nullptr, false).value(), run.Join("daemon.sock"));
  ASSERT_EQ(::chmod(state.path().c_str(), 0755), 0);
  auto refused = resolveSocketPath(state.path(), nullptr, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "share daemon socket directory " + state.path() +
                                           " must have mode 0700 (it is -rwxr-xr-x); run: chmod 700 " + state.path());
}

// Covers the two checks made on the file system: the directory must be a real one with mode
// exactly 0700, and the entry in it must be a socket with mode 0600.
TEST(IPCChecks, ParentAndSocket) {
  testsupport::TempDir dir("ipc");
  ASSERT_FALSE(EnsureIPCDir(dir.Join("a/b")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so a directory with
  // any of them set would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::symlink(dir.Join("a/b").c_str(), dir.Join("link").c_str()), 0);
  dir.WriteFile("file", "");
  // A listening socket standing where a directory is expected, with mode 0640 so that its listing
  // differs from those of the link and the plain file.
  auto sockdir = base::net::ListenUnix(dir.Join("sockdir"), 0640);
  ASSERT_TRUE(sockdir);
  // The type and mode read as a long listing shows them.
  struct Case {
    std::string name;
    mode_t mode;  // chmod of a directory made for the case; 0 for the entries above
    // The part of the message after the path. Special bits appear in the execute places: 02770
    // reads rwxrws---, while 04600 and 01700 show a capital S and T because the execute bit
    // beneath them is missing.
    std::string it_is;
  } cases[] = {
      {"link", 0, "must be a directory, not a symlink or a file (it is lrwxrwxrwx)"},
      {"file", 0, "must be a directory, not a symlink or a file (it is -rw-------)"},
      {"sockdir", 0, "must be a directory, not a symlink or a file (it is srw-r-----)"},
      {"wide", 0750, "must have mode 0700 (it is -rwxr-x---)"},
      {"sticky", 01700, "must have mode 0700 (it is -rwx-----T)"},
      {"setgid", 02770, "must have mode 0700 (it is -rwxrws---)"},
      {"setuid", 04600, "must have mode 0700 (it is -rwS------)"},
  };
  for (const Case& c : cases) {
    if (c.mode != 0) {
      ASSERT_FALSE(base::fs::MkdirAll(dir.Join(c.name), 0700));
      // The mode is set by chmod because the one passed at creation is subject to the umask and
      // cannot be relied on for the special bits.
      ASSERT_EQ(::chmod(dir.Join(c.name).c_str(), c.mode), 0);
    }
    std::string want = "share daemon socket directory " + dir.Join(c.name) + " " + c.it_is;
    // Only a real directory with the wrong mode gets the chmod advice; changing the mode would not
    // help a link, a file or a socket.
    if (c.mode != 0) want += "; run: chmod 700 " + dir.Join(c.name);
    EXPECT_EQ(validateUnixIPCParent(dir.Join(c.name + "/daemon.sock")).Message(), want);
    // Back to owner-only before the next case; 04600, for one, leaves even the owner without
    // search permission.
    if (c.mode != 0) ASSERT_EQ(::chmod(dir.Join(c.name).c_str(), 0700), 0);
  }
  EXPECT_EQ(validateUnixIPCSocket(dir.Join("file")).Message(),
            "share daemon socket must be an owner-owned non-symlink socket with mode 0600");
  // The owner and type are right here and only the mode is too wide, which has an error kind of
  // its own, distinct from the general refusal the plain file got above.
  auto l = base::net::ListenUnix(dir.Join("a/b/s"), 0640);
  ASSERT_TRUE(l);
  base::Error partial = validateUnixIPCSocket(dir.Join("a/b/s"));
  EXPECT_TRUE(base::Is(partial, ErrSocketRestrictionIncomplete)) << partial.Message();
}

// The directory below /tmp that a too-long state path falls back to can be made first by
// anyone; its refusal names the variable that moves the socket elsewhere. Any other directory
// gets the plain refusal.
TEST(IPCChecks, FallbackDirectoryRefusalNamesTheOverride) {
  testsupport::TempDir state("state");
  // A hundred characters in the last component alone exceed the limit, however short the temporary
  // directory's path is, so the fallback is certain to be chosen.
  const std::string long_state = state.Join(std::string(100, 's'));
  base::env::MapEnv none;
  const std::string sock = SocketPathForStateDir(long_state, none).value();
  const std::string fallback = base::filepath::Dir(sock);
  ASSERT_TRUE(base::HasPrefix(fallback, "/tmp/zarn-")) << fallback;
  // The fallback lies outside the temporary directories, so it needs its own cleanup, which also
  // runs when an assertion returns early. The entry is a link in the first half and may be a
  // directory in the second; unlink and rmdir are both tried, and the one that does not apply
  // simply fails.
  struct Remove {
    std::string path;
    ~Remove() { (void)::unlink(path.c_str()), (void)::rmdir(path.c_str()); }
  } remove{fallback};
  const std::string remedy =
      "; another user may have made it first: set ZARN_CONNECTOR_RUNTIME_DIR to a short owner-only directory";

  // The link leads to the test's own temporary directory, so the refusal is about the link itself,
  // not about where it points.
  ASSERT_EQ(::symlink(state.path().c_str(), fallback.c_str()), 0);
  EXPECT_EQ(EnsureIPCDir(fallback).Message(), "share daemon socket directory " + fallback +
                                                  " must be a directory, not a symlink or a file (it is "
                                                  "lrwxrwxrwx)" + remedy);
  ASSERT_EQ(::unlink(fallback.c_str()), 0);

  // Handing a directory to another user takes root, so the ownership case is skipped for anyone
  // else.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
    ASSERT_EQ(::chown(fallback.c_str(), testsupport::kNobodyID, testsupport::kNobodyID), 0);
    base::Error err = EnsureIPCDir(fallback);
    EXPECT_EQ(err.Message(),
              "share daemon socket directory " + fallback + " must be owned by the user running zarn" + remedy);
    // The client makes the same directory check and passes on its message. Without that, a status
    // request where nothing listens would just report that no daemon is running.
    IPCClient client{.StateDir = long_state, .SocketPath = sock};
    EXPECT_EQ(client.Status(base::Background()).err.Message(), err.Message());
  }

  // The same kind of link in a place other than the fallback: the message ends without the advice
  // about the variable.
  ASSERT_EQ(::symlink(state.path().c_str(), state.Join("run").c_str()), 0);
  EXPECT_EQ(validateUnixIPCParent(state.Join("run/daemon.sock")).Message(),
            "share daemon socket directory " + state.Join("run") +
                " must be a directory, not a symlink or a file (it is lrwxrwxrwx)");
}

// Takes the socket path through three states: a plain file, which is refused and left alone; a
// socket nobody listens on, which is cleared away; and a live daemon, which blocks the operation.
TEST(IPCChecks, StaleSockets) {
  testsupport::TempDir dir("ipc");
  std::string sock = dir.Join("daemon.sock");
  dir.WriteFile("daemon.sock", "keep");
  EXPECT_EQ(WithStoppedDaemon(base::Background(), sock, [] { return base::Error(); }).Message(),
            "refuse non-socket share daemon IPC path");
  EXPECT_EQ(base::fs::ReadFileAt(base::fs::kCwd, sock, 100).value(), "keep");
  // The path has to be free again, because binding a Unix socket to an existing name fails.
  ASSERT_FALSE(base::fs::UnlinkAt(base::fs::kCwd, sock));
  {
    // Closing the listener without unlinking leaves the socket file behind with nobody accepting
    // on it, as a daemon that was killed would.
    auto dead = base::net::ListenUnix(sock, 0600);
    ASSERT_TRUE(dead);
    (*dead)->SetUnlinkOnClose(false);
    ASSERT_FALSE((*dead)->Close());
  }
  bool ran = false;
  ASSERT_FALSE(WithStoppedDaemon(base::Background(), sock, [&] {
    ran = true;
    return base::Error();
  }));
  EXPECT_TRUE(ran);
  // The path is empty afterwards, so neither the stale socket nor one held during the operation is
  // left over.
  EXPECT_FALSE(base::fs::StatAt(base::fs::kCwd, sock));
  Daemon live("", sock);
  ran = false;
  base::Error err = WithStoppedDaemon(base::Background(), sock, [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, ErrDaemonAlreadyRunning));
  // The refusal comes before the operation is called, so work meant for a stopped daemon does not
  // start beside a live one.
  EXPECT_FALSE(ran);
}

// Walks the routes with requests that mostly carry no namespace header, which the server accepts;
// a header is compared only when one is sent. The host in the URLs is a placeholder, since curl
// connects to the socket whatever the URL names.
TEST(IPCServer, RoutesThroughCurl) {
  testsupport::TempDir state("state");
  std::string sock = state.Join("daemon.sock");
  Daemon d(state.path(), sock);
  Curl status = curl(sock, {"http://x/status"});
  EXPECT_EQ(status.code, 200);
  // The whole text is compared, so key order, the microseconds in the time and the final line feed
  // are all fixed. The pid is this process's own because the stub runs inside it.
  EXPECT_EQ(status.body, "{\"job_version\":\"6/1.2.3\",\"pid\":" + std::to_string(::getpid()) +
                             ",\"running\":{\"res-1\":\"crid-1\"},\"resources\":{\"res-1\":{\"state\":\"serving\","
                             "\"last_transition\":\"2023-11-14T22:13:20.000005Z\",\"retry_attempt\":0}}}\n");
  EXPECT_NE(status.headers.find("X-Zarn-State-Namespace: " + ipcNamespace(state.path())), std::string::npos);
  // Each reload reaches the manager as a trigger of its own; the server does not merge them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(sock, {"-X", "POST", "http://x/reload"}).code, 204);
  EXPECT_EQ(d.manager->triggers.load(), 3);
  EXPECT_EQ(curl(sock, {"-X", "PUT", "--data-binary", R"({"route_request_headers":{"c1":{"X-A":"1"}}})",
                        "http://x/overlay"})
                .code,
            204);
  EXPECT_EQ(d.manager->overlay, (Overlay{{"c1", {{"X-A", "1"}}}}));
  Curl bad = curl(sock, {"-X", "PUT", "--data-binary", R"({"route_request_headers":{"c1":{}},"x":1})",
                         "http://x/overlay"});
  EXPECT_EQ(bad.code, 400);
  EXPECT_TRUE(base::HasPrefix(bad.body, "share daemon overlay was rejected: send JSON {\"route_request_headers\""));
  EXPECT_TRUE(base::HasSuffix(bad.body, "so larger entries allow fewer routes\n")) << bad.body;
  testsupport::TempDir big("big");
  // One byte over kMaxOverlayBytes, which is 65536.
  big.WriteFile("body", std::string(65537, ' '));
  Curl huge = curl(sock, {"-X", "PUT", "--data-binary", "@" + big.Join("body"), "http://x/overlay"});
  EXPECT_EQ(huge.code, 400);
  EXPECT_TRUE(base::HasSuffix(huge.body, "; overlay body exceeds the size limit\n")) << huge.body;
  // POST is not a method of /status, yet it gets 409 and not 405: the namespace is compared before
  // the method.
  for (std::string method : {"GET", "POST"}) {
    Curl other = curl(sock, {"-X", method, "-H", "X-Zarn-State-Namespace: abc", "http://x/status"});
    EXPECT_EQ(other.code, 409);
    EXPECT_EQ(other.body, std::string(ErrOtherNamespace.Text()) + "\n");
  }
  EXPECT_EQ(curl(sock, {"http://x/nothing"}).code, 404);
  EXPECT_EQ(curl(sock, {"-X", "DELETE", "http://x/status"}).code, 405);
  EXPECT_FALSE(d.Stop());
  // A stopped server takes its socket file with it.
  EXPECT_FALSE(base::fs::StatAt(base::fs::kCwd, sock));
}

// A refused overlay answers with the fixed text; the daemon's log keeps why this body was refused.
TEST(IPCServer, RefusedOverlayIsLoggedWithItsReason) {
  testsupport::TempDir state("state");
  std::string sock = state.Join("daemon.sock");
  Daemon d(state.path(), sock);
  testsupport::TempDir big("big");
  big.WriteFile("body", std::string(65537, ' '));
  struct Case {
    // A body starting with @ makes curl send the content of the named file.
    std::string body, reason;
  } cases[] = {
      {R"({"route_request_headers":{"c1":{}},"x":1})", "overlay body is not the expected JSON shape"},
      {R"({"route_request_headers":{"c1":{"Host":"h"}}})", "overlay request headers are invalid"},
      {"@" + big.Join("body"), "overlay body exceeds the size limit"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps an earlier refusal from satisfying a later search.
    testing::LogCapture log;
    EXPECT_EQ(curl(sock, {"-X", "PUT", "--data-binary", c.body, "http://x/overlay"}).code, 400);
    const std::string text = log.Text();
    // The search text leaves the reason's closing quote off, so the logged reason may go on with
    // more detail.
    EXPECT_NE(text.find("level=WARN msg=\"share daemon rejected a runtime overlay update\" reason=\"" + c.reason),
              std::string::npos)
        << text;
  }
  // None of the refused bodies reached the manager, not even in part.
  EXPECT_EQ(d.manager->overlay, Overlay{});
}

// A daemon whose job is refused still answers /status with 200 and marks it by a header, while a
// reload gets 503. The client turns both into ErrJobRefused and still reports the daemon as
// running.
TEST(IPCServer, RefusedJob) {
  testsupport::TempDir state("state");
  std::string sock = state.Join("daemon.sock");
  Daemon d(state.path(), sock, true);
  Curl get = curl(sock, {"http://x/status"});
  EXPECT_EQ(get.code, 200);
  EXPECT_NE(get.headers.find("X-Zarn-Job-Refused: 1"), std::string::npos);
  EXPECT_EQ(curl(sock, {"-X", "POST", "http://x/reload"}).code, 503);
  IPCClient c{.StateDir = state.path(), .SocketPath = sock, .clock = &base::RealClock()};
  auto [running, err] = c.ReloadIfRunning(base::Background());
  EXPECT_TRUE(running);
  EXPECT_TRUE(base::Is(err, ErrJobRefused));
  // The context has no end, so a client that kept probing after the refusal would hang here;
  // WaitReady has to give up at once.
  EXPECT_TRUE(base::Is(c.WaitReady(base::Background()), ErrJobRefused));
}

// The socket sits in a third directory that both clients name, so only StateDir tells them apart.
// That shows the namespace comes from the state directory and not from where the socket lies.
TEST(IPCClient, TalksToItsOwnNamespaceOnly) {
  testsupport::TempDir state("state");
  testsupport::TempDir other("other");
  testsupport::TempDir run("run");
  std::string sock = run.Join("daemon.sock");
  Daemon d(state.path(), sock);
  IPCClient mine{.StateDir = state.path(), .SocketPath = sock};
  auto s = mine.Status(base::Background());
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.status.JobVersion, "6/1.2.3");
  EXPECT_EQ(s.status.Running.at("res-1"), "crid-1");
  for (int i = 0; i < 2; ++i) {
    auto [running, err] = mine.ReloadIfRunning(base::Background());
    EXPECT_TRUE(running);
    EXPECT_FALSE(err) << err.Message();
  }
  auto [ran, oerr] = mine.SetOverlay(base::Background(), Overlay{{"c", {{"X-B", "2"}}}});
  EXPECT_TRUE(ran);
  EXPECT_FALSE(oerr);
  EXPECT_EQ(d.manager->overlay.at("c").at("X-B"), "2");
  IPCClient theirs{.StateDir = other.path(), .SocketPath = sock};
  auto refused = theirs.Status(base::Background());
  // A daemon did answer, so running is true beside the error; callers must not take this error to
  // mean that nothing is there.
  EXPECT_TRUE(refused.running);
  EXPECT_TRUE(base::Is(refused.err, ErrOtherNamespace)) << refused.err.Message();
  auto [r2, e2] = theirs.ReloadIfRunning(base::Background());
  EXPECT_TRUE(base::Is(e2, ErrOtherNamespace));
  // Still the two triggers of the first client: the refused reload had no effect on the manager.
  EXPECT_EQ(d.manager->triggers.load(), 2);
  ASSERT_FALSE(d.Stop());
  // Once the daemon is gone, its absence is an ordinary result: not running, and no error.
  auto gone = mine.Status(base::Background());
  EXPECT_FALSE(gone.running);
  EXPECT_FALSE(gone.err);
}

// Until a daemon answers, the client probes again after pauses on its own clock that double
// from 10 ms.
TEST(IPCClient, WaitReadyForALateDaemon) {
  testsupport::TempDir state("state");
  std::string sock = state.Join("daemon.sock");
  testsupport::FakeClock clock;
  IPCClient c{.StateDir = state.path(), .SocketPath = sock, .clock = &clock};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Starts out as an error, so the final check passes only if WaitReady returned and stored
  // success. The waiter thread writes it, so it may be read only after the join.
  base::Error ready = base::Errorf("not returned");
  std::thread waiter([&, ctx = ctx] { ready = c.WaitReady(ctx); });
  for (int ms : {10, 20, 40}) {
    // Waits until the client is asleep on the fake clock; advancing earlier could let the time
    // pass before the pause begins.
    ASSERT_TRUE(clock.BlockUntil(1));
    EXPECT_EQ(clock.NextWake(), base::kMillisecond * ms);
    clock.Advance(base::kMillisecond * ms);
  }
  // The client is now in its 80 ms pause, so the daemon comes up between two probes and the next
  // probe is the first to find it.
  ASSERT_TRUE(clock.BlockUntil(1));
  Daemon d(state.path(), sock);
  clock.Advance(base::kMillisecond * 80);
  waiter.join();
  EXPECT_FALSE(ready) << ready.Message();
  cancel();
}

// The client takes an answer as HTTP frames it: a Content-Length body ends the exchange although
// the answering side keeps the connection open, a body over the cap is cut there and marked, and
// an answer that is malformed or cut short is an error, never a success with what came.
TEST(IPCClient, ReadsTheAnswerAsHTTPFramesIt) {
  const std::string doc = encodeIPCStatus(IPCStatus{.JobVersion = "6/1.2.3", .Pid = 7});
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Raw answers and what Do must make of them. With a cap of 64 and a 65-byte body, all 65 bytes
  // come back marked as truncated, the one extra byte showing that the cap was passed. Chunk sizes
  // are hexadecimal: "10" promises 16 bytes, and only two follow.
  struct Case {
    std::string name, answer;
    bool close;  // the answering side closes after the answer
    size_t cap;
    std::string body;
    bool fails = false, truncated = false;
  } cases[] = {
      {"length, left open", head + "Content-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc, false,
       kMaxStatusBytes, doc},
      {"no length, to the close", head + "\r\n" + doc, true, kMaxStatusBytes, doc},
      {"chunked", chunked + "2\r\n{}\r\n1\r\n \r\n0\r\n\r\n", false, kMaxStatusBytes, "{} "},
      {"over the cap", head + "Content-Length: 65\r\n\r\n" + std::string(65, 'x'), false, 64,
       std::string(65, 'x'), false, true},
      {"short body", head + "Content-Length: 10\r\n\r\nabc", true, kMaxStatusBytes, "", true},
      {"chunk size not hex", chunked + "zz\r\n{}\r\n0\r\n\r\n", true, kMaxStatusBytes, "", true},
      {"chunked, cut before the last chunk", chunked + "2\r\n{}\r\n", true, kMaxStatusBytes, "", true},
      {"chunk longer than sent", chunked + "10\r\n{}", true, kMaxStatusBytes, "", true},
      {"status code not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", true, kMaxStatusBytes, "",
       true},
      {"no status line", "hello\r\n\r\n", true, kMaxStatusBytes, "", true},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, kMaxStatusBytes, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("ipc-framing");
    std::string sock = dir.Join("run/daemon.sock");
    // The directory and the 0600 socket meet the permission rules, so a failure below can come
    // only from the framing.
    ASSERT_FALSE(EnsureIPCDir(dir.Join("run")));
    auto l = base::net::ListenUnix(sock, 0600);
    ASSERT_TRUE(l) << l.error().Message();
    // Keeps the server's side open until Do has returned. In the cases left open, a client that
    // waited for the close instead of the framed end would run into its three-second timeout.
    std::atomic<bool> release{false};
    std::thread server([&, l = *l] {
      auto conn = l->Accept();
      if (!conn) return;
      // The whole request head first, so that closing never cuts the request short.
      std::string request;
      std::vector<uint8_t> buf(4096);
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = (*conn)->Read(buf);
        if (!n) break;
        request.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)(*conn)->Write(c.answer);
      while (!c.close && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)(*conn)->Close();
    });
    IPCClient client{.SocketPath = sock, .requestTimeout = base::kSecond * 3};
    IPCClient::DoResult r = client.Do(base::Background(), "GET", "/status", "", c.cap);
    // Has to come before the join, since the server thread of a case left open loops until it sees
    // this.
    release = true;
    server.join();
    (void)(*l)->Close();
    // True for the malformed answers as well: running says that something answered, and err says
    // whether the answer was usable.
    EXPECT_TRUE(r.running);
    EXPECT_EQ(static_cast<bool>(r.err), c.fails) << (r.err ? r.err.Message() : "no error");
    if (!c.fails) {
      EXPECT_EQ(r.reply.code, 200);
      EXPECT_EQ(r.reply.body, c.body);
      EXPECT_EQ(r.reply.truncated, c.truncated);
    }
  }
}

// Starts from the smallest valid document and spoils one thing at a time, since each refusal has
// its own text. An empty want means the document is accepted.
TEST(IPCStatusDocument, DecodingRefusals) {
  std::string diag = R"({"state":"serving","last_transition":"2024-01-01T00:00:00Z","retry_attempt":0})";
  auto doc = [&](std::string fields) { return "{" + fields + "}"; };
  // This variable does not hide the namespace of the same name: a name before :: is looked up
  // among namespaces and types only, so base::HasPrefix below still resolves.
  std::string base = R"("job_version":"6/1","pid":1,"running":{},"resources":{})";
  struct Case {
    std::string body, want;
  } cases[] = {
      {doc(base), ""},
      {doc(base) + " {}", "decode share daemon status: trailing JSON value"},
      {doc(R"("job_version":" 6/1","pid":1,"running":{},"resources":{})"),
       "decode share daemon status: job_version is missing or invalid"},
      {doc(R"("job_version":"6/1","pid":-1,"running":{},"resources":{})"), "decode share daemon status: pid is invalid"},
      {doc(R"("job_version":"6/1","pid":1,"running":null,"resources":{})"),
       "decode share daemon status: running map is missing"},
      {doc(R"("job_version":"6/1","pid":1,"running":{})"), "decode share daemon status: resources map is missing"},
      {doc(R"("job_version":"6/1","pid":1,"running":{"r":" c"},"resources":{})"),
       "decode share daemon status: running resource identity is invalid"},
      {doc(R"("job_version":"6/1","pid":1,"running":{},"resources":{"r":{"state":"odd","last_transition":"2024-01-01T00:00:00Z","retry_attempt":0}})"),
       "decode share daemon status: resource diagnostic is invalid"},
      {doc(R"("job_version":"6/1","pid":1,"running":{},"resources":{"r":{"state":"retrying","last_transition":"2024-01-01T00:00:00Z","retry_attempt":1}})"),
       "decode share daemon status: retry diagnostic is incomplete"},
      {doc(R"("job_version":"6/1","pid":1,"running":{},"resources":{"r":)" + diag + "}"), ""},
  };
  for (const Case& c : cases) {
    auto got = decodeIPCStatus(c.body);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.body;
    // Whatever is accepted must also survive encoding and a second decoding unchanged.
    if (got) EXPECT_EQ(decodeIPCStatus(encodeIPCStatus(*got)).value(), *got);
  }
  // Only the prefix is compared here and below; the rest of the text is left open. An unknown
  // field is refused, and trailing text that is not JSON gets a different message from a second
  // valid value such as {}.
  EXPECT_TRUE(base::HasPrefix(decodeIPCStatus(doc(base + R"(,"extra":1)")).error().Message(),
                              "decode share daemon status: "));
  EXPECT_TRUE(base::HasPrefix(decodeIPCStatus(doc(base) + " x").error().Message(),
                              "decode share daemon status trailing data: "));
}

}  // namespace
}  // namespace cli::local::daemon
