#include "standin/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/env.h"
#include "base/net/socket.h"
#include "standin/agent_platform.h"
#include "standin/tunnelserver/edge.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/session.h"

// POSIX leaves the declaration of environ to the program; spawn hands it on, so a child inherits
// the test's environment.
extern char** environ;

namespace standin {
namespace {

using testsupport::TempDir;

// Runs argv with stdout into a pipe; returns the pid and the read end.
std::pair<pid_t, int> spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in the order they are added: the write end must become
  // stdout before the two original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which therefore have to stay alive and unchanged
  // until posix_spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is taken as a path and not looked up in PATH, so callers give the program's full
  // location. A failed spawn need not leave a usable pid, hence the reset to -1.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept its copy of the write end open, the pipe would not reach its end and
  // readAll would wait for ever after the child had gone.
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads a byte at a time so that nothing after the newline is taken from the pipe. If the program
// exits without a line the result is "", which then fails the caller's JSON parse.
std::string readLine(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

// Returns once the last write end is closed, in practice when the child exits, so it does not suit
// a program that is meant to keep running; those are read with readLine.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A missing member and an empty one both give "".
std::string member(const base::json::Value& doc, std::string_view key) {
  const base::json::Value* v = doc.Find(key);
  return v != nullptr ? std::string(v->Text()) : "";
}

// curl with the stand-in's CA; returns what it printed ("-w" adds the status on a last line).
std::string curl(const std::vector<std::string>& extra) {
  // The status comes after a newline of its own, so callers can test the end of the result: "201"
  // after a create, or "000" when no HTTP answer arrived. Error messages go to stderr and are not
  // part of the result.
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto [pid, fd] = spawn(argv);
  if (pid < 0) return "spawn failed";
  // The pipe is emptied before waitpid: a curl with more output than the pipe can hold would
  // otherwise block on writing while the test waited for its exit.
  std::string out = readAll(fd);
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// Checks that the start line alone is enough to reach the server: the address and the CA file
// given to curl both come from it.
TEST(StandinProgram, StartsAndAnswersCurlWithItsCA) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  TempDir dir;
  auto [pid, fd] = spawn({ZARN_STANDIN_BIN, "--dir", dir.path(), "--api-key", "zk_test_key"});
  ASSERT_GT(pid, 0);
  const std::string line = readLine(fd);
  auto doc = base::json::Parse(line);
  ASSERT_TRUE(doc.has_value()) << line;
  const std::string api = member(*doc, "api");
  const std::string ca = member(*doc, "ca_file");
  // Only the front of the address is fixed; the port is whichever one was free.
  EXPECT_TRUE(api.starts_with("https://127.0.0.1:")) << line;
  EXPECT_EQ(ca, dir.path() + "/ca.pem");
  EXPECT_EQ(member(*doc, "api_key"), "zk_test_key");

  // Compares the whole body, the order of its members included, and the 200 that curl adds.
  EXPECT_EQ(
      curl({"--cacert", ca, "-H", "Authorization: Bearer zk_test_key", api + "/v1/me"}),
      "{\"data\":{\"owner_id\":\"own_standin\",\"account_id\":\"acct_standin\",\"account_email\":"
      "\"owner@standin.test\",\"auth_type\":\"api_key\",\"api_key\":{\"key_id\":\"key_standin\","
      "\"kind\":"
      "\"account\",\"scopes\":[\"account\",\"enrollment\"],\"expires_at\":null}}}\n200");
  // Without the CA the certificate is not trusted.
  EXPECT_NE(curl({api + "/v1/me"}).substr(0, 7), "{\"data\"");

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fd);
  // WIFEXITED would be false had SIGTERM simply killed the process, so this also shows that the
  // program catches the signal and shuts down by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Port 0 in --tunnel-listen lets the system choose, so the port to dial is known only from the
// start line's "tunnel" member.
TEST(StandinProgram, ServesTunnelLoginsOnTheTunnelAddress) {
  TempDir dir;
  auto [pid, fd] = spawn({ZARN_STANDIN_BIN, "--dir", dir.path(), "--tunnel-listen", "127.0.0.1:0",
                          "--tunnel-token", "tok"});
  ASSERT_GT(pid, 0);
  const std::string line = readLine(fd);
  auto doc = base::json::Parse(line);
  ASSERT_TRUE(doc.has_value()) << line;
  auto hp = base::net::SplitHostPort(member(*doc, "tunnel"));
  ASSERT_TRUE(hp.has_value()) << line;
  EXPECT_TRUE(base::net::SplitHostPort(member(*doc, "edge")).has_value()) << line;

  // A verified TLS login with the token, and a plain one: the client chooses.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls);
    // A new config each round, so that nothing from the TLS login carries over into the plain one.
    auto cfg = std::make_shared<tunnel::config::v1::ClientCommonConfig>();
    cfg->ServerAddr = hp->first;
    cfg->ServerPort = std::stoi(hp->second);
    base::env::MapEnv env;
    // An empty MapEnv stands in for the process's environment. The TLS fields are set after
    // Complete, so the values the dialer sees are these, whatever Complete filled in.
    ASSERT_TRUE(cfg->Complete(env).ok());
    cfg->Transport.TLS.Enable = tls;
    if (tls) {
      cfg->Transport.TLS.TrustedCaFile = member(*doc, "ca_file");
      cfg->Transport.TLS.VerifyServerCertificate = true;
    }
    tunnel::client::controlSessionDialer d{
        .ctx = base::Background(),
        .common = cfg,
        .auth = std::make_shared<tunnel::auth::ClientAuth>(tunnel::auth::NewTokenAuth({}, "tok"),
                                                           base::SecretBytes(base::BytesOf("tok"))),
        .connectorCreator = tunnel::client::NewConnector};
    auto session = d.Dial("");
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    // A Ping answered by a Pong without an error shows that the session carries messages after the
    // login, not merely that the login was accepted.
    ASSERT_TRUE((*session)->Conn->WriteMsg(tunnel::msg::Ping{}).ok());
    tunnel::msg::Pong pong;
    ASSERT_TRUE((*session)->Conn->ReadMsgInto(pong).ok());
    EXPECT_EQ(pong.Error, "");
    tunnel::client::closeSessionContext(**session);
  }

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Waits for the program and gives its exit status, or -1.
int exitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only for a process that exited by itself; one ended by a signal
  // gives -1, which cannot be mistaken for a real status, 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Start writes the CA before it listens, so the first case needs a good directory to get as far as
// the port, and the second fails before any port is bound.
TEST(StandinProgram, StartFailuresAreReportedNotCrashes) {
  TempDir dir;
  // Held open to the end of the test: closing it would free the port and let the later starts
  // succeed.
  auto busy = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy.has_value());
  const std::string addr = (*busy)->Addr().String();

  auto inProcess = Server::Start({.dir = dir.path(), .address = addr});
  ASSERT_FALSE(inProcess.has_value());
  EXPECT_NE(inProcess.error().Message().find("standin: listen:"), std::string::npos)
      << inProcess.error().Message();
  // Start does not create a directory the caller names, so writing ca.pem below two missing levels
  // fails.
  auto noDir = Server::Start({.dir = dir.Join("missing/deeper")});
  ASSERT_FALSE(noDir.has_value());
  EXPECT_NE(noDir.error().Message().find("standin: write the CA:"), std::string::npos)
      << noDir.error().Message();

  auto [pid, fd] = spawn({ZARN_STANDIN_BIN, "--dir", dir.path(), "--listen", addr});
  ASSERT_GT(pid, 0);
  // The start line is for a server that runs; a failed start leaves stdout empty and shows in the
  // exit status.
  EXPECT_EQ(readAll(fd), "");
  close(fd);
  EXPECT_EQ(exitStatus(pid), 1);
}

// --serve-file takes files past the 64 MiB it once held in memory (a sparse one here) and refuses
// one over --serve-file-limit, naming the sizes and the flag.
TEST(StandinProgram, ServeFileLimit) {
  TempDir dir;
  // ftruncate sets the length without writing any data, so even the large file takes next to no
  // time or disk space.
  auto sized = [&](const std::string& name, off_t size) {
    const std::string path = dir.Join(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  // 64 << 20 is 67,108,864, so this file is a single byte past 64 MiB.
  const std::string large = sized("large", (off_t{64} << 20) + 1);
  const std::string small = sized("small", 100);
  struct Case {
    std::string file;
    std::vector<std::string> limit;
    bool served;
  };
  // The limit is inclusive: 100 bytes pass a limit of 100 and are refused at 99. The large file is
  // served with no flag given.
  const Case cases[] = {
      {large, {}, true},
      {small, {"--serve-file-limit", "100"}, true},
      {small, {"--serve-file-limit", "99"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ZARN_STANDIN_BIN, "--dir", dir.path(), "--serve-file", c.file};
    argv.insert(argv.end(), c.limit.begin(), c.limit.end());
    // A refused start ends by itself, so RunProgram can wait for it; it also captures stderr,
    // which spawn leaves alone.
    if (!c.served) {
      testsupport::RunResult r = testsupport::RunProgram(argv);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(
          r.err,
          "zarn-standin: serve " + c.file +
              ": content over its size limit: 100 bytes, the limit is 99 bytes (--serve-file-limit "
              "BYTES sets the limit)\n");
      continue;
    }
    auto [pid, fd] = spawn(argv);
    ASSERT_GT(pid, 0);
    const std::string line = readLine(fd);
    auto doc = base::json::Parse(line);
    // EXPECT and not ASSERT, so that a bad start line still reaches the kill below and leaves no
    // program running. The has_value test comes first because *doc may be read only when parsing
    // worked.
    EXPECT_TRUE(doc.has_value() && !member(*doc, "crid").empty()) << c.file << ": " << line;
    kill(pid, SIGTERM);
    EXPECT_EQ(exitStatus(pid), 0);
    close(fd);
  }
}

// Looks for fragments, so the text around them can change freely. Host names come from Edge and
// AgentPlatform themselves, which makes the help fail here if it falls behind them.
TEST(StandinProgram, HelpNamesTheRoutesTheFaultSwitchesAndZarnsEnvironment) {
  auto [pid, fd] = spawn({ZARN_STANDIN_BIN, "--help"});
  ASSERT_GT(pid, 0);
  const std::string help = readAll(fd);
  close(fd);
  EXPECT_EQ(exitStatus(pid), 0);
  // The host name through which the edge reaches a published app is the one it routes.
  const std::string edgeHost =
      "Host: <connector_routing_id>." + std::string(tunnelserver::Edge::kDefaultSubdomainHost) + "' http://<edge>/";
  for (const std::string& want :
       {std::string("usage: zarn-standin --dir DIR"), std::string("/v1/me/access-rules"),
        std::string("PATCH /v1/items/{id}"), std::string("/relay/{fingerprint}"), std::string("/_standin/faults"),
        std::string("\"truncate_at\""), std::string("\"stall_after_headers\""), edgeHost}) {
    EXPECT_NE(help.find(want), std::string::npos) << want << " in:\n" << help;
  }
  // How to point zarn at it: lines to paste that give the knocked services public-looking
  // addresses under the names the hub answers with, and the environment zarn reads, taken from
  // the start line's members.
  for (const std::string& want : std::vector<std::string>{
           "resolved to no public addresses", "203.0.113/24", "ip addr add \"$a/32\" dev lo",
           "11.0.0.2 " + AgentPlatform::HubHost() + "\\n11.0.0.3 " + AgentPlatform::CellHost(1) + "\\n",
           "--cell-address 11.0.0.1", "--hub-address 11.0.0.2 --registration-cell-address 11.0.0.3",
           "export ZARN_ENDPOINT=\"$(field api)\" ZARN_DEPLOYMENT=\"$(field deployment)\"\n",
           "export SSL_CERT_FILE=\"$(field ca_file)\"",
           "export ZARN_CONNECTOR_HUB_HOST=\"$(field hub_host)\" ZARN_CONNECTOR_HUB_PORT=\"$(field hub_port)\"\n",
           "export ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64=\"$(field hub_key)\"\n",
           "zarn get \"$(field crid)\""}) {
    EXPECT_NE(help.find(want), std::string::npos) << want << " in:\n" << help;
  }
}

TEST(Router, PatternsWildcardsAndMethods) {
  Router r;
  // Answers with the route's name followed by what the wildcards caught, so that "get id=7" shows
  // both which handler ran and with which parameters.
  auto named = [](std::string name) {
    return [name](const RestRequest& req, Backend&) {
      std::string params;
      for (const auto& [k, v] : req.params) params += " " + k + "=" + v;
      return TextAnswer(200, "text/plain", name + params);
    };
  };
  // Handle returns an error that is true on failure: ASSERT_FALSE means the route was taken, and
  // the EXPECT_TRUE lines after it are refusals.
  ASSERT_FALSE(r.Handle("GET /v1/things/{id}", "", named("get")));
  ASSERT_FALSE(r.Handle("DELETE /v1/things/{id}", "", named("delete")));
  ASSERT_FALSE(r.Handle("GET /v1/things/special", "", named("special")));
  ASSERT_FALSE(r.Handle("/files/{path...}", "", named("files")));
  // Wildcard names do not tell routes apart, so {other} collides with {id}. The two patterns after
  // it are malformed: one lacks the leading slash, the other has a hyphen in its wildcard's name.
  EXPECT_TRUE(r.Handle("GET /v1/things/{other}", "", named("again")));  // the same route
  EXPECT_TRUE(r.Handle("GET v1/x", "", named("x")));
  EXPECT_TRUE(r.Handle("GET /v1/{bad-name}", "", named("x")));

  // Status 0 stands for Serve returning no answer at all. The last three paths show that {id}
  // takes exactly one segment and not an empty one: "/v1/things/" matches nothing.
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // "" for no route at all
  } cases[] = {
      {"GET", "/v1/things/7", 200, "get id=7"},
      {"DELETE", "/v1/things/7", 200, "delete id=7"},
      {"GET", "/v1/things/special", 200, "special"},  // the literal beats the wildcard
      {"PUT", "/v1/things/7", 405, ""},
      {"POST", "/files/a/b/c", 200, "files path=a/b/c"},
      {"GET", "/v1/things", 0, ""},
      {"GET", "/v1/things/7/more", 0, ""},
      {"GET", "/v1/things/", 0, ""},
  };
  // A Backend that has not been through InitResourceBackend is enough here, as the handlers ignore
  // it and the bearer check needs just the key.
  Backend backend;
  backend.api_key = "k";
  // Below /v1/ a route needs the bearer; an unknown path there is refused the same way.
  for (std::string path : {"/v1/things/7", "/v1/nothing"}) {
    RestRequest bare;
    bare.method = "GET";
    bare.path = path;
    std::optional<Answer> a = r.Serve(bare, backend);
    ASSERT_TRUE(a.has_value()) << path;
    EXPECT_EQ(a->status, 401) << path;
  }
  for (const auto& c : cases) {
    RestRequest req;
    req.method = c.method;
    req.path = c.path;
    req.headers = {{"Authorization", "Bearer k"}};
    std::optional<Answer> a = r.Serve(req, backend);
    // With a good bearer an unknown path yields nullopt, which Server::answer turns into the 404.
    if (c.status == 0) {
      EXPECT_FALSE(a.has_value()) << c.method << " " << c.path;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      // Allow gathers the methods registered for the matching path in alphabetical order: GET was
      // added first, yet DELETE leads.
      EXPECT_EQ(a->headers.back(), (std::pair<std::string, std::string>{"Allow", "DELETE, GET"}));
    } else {
      EXPECT_EQ(a->body, c.body);
    }
  }
}

// Gives each test a server and a directory of its own, so ids and request numbers start afresh and
// can be written out in the expected answers.
class StandinAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.dir = dir_.path();
    options.api_key = "k";
    options.admin_token = "adm";
    auto srv = Server::Start(options);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use
    // srv_ without checking it for null.
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = std::move(*srv);
  }
  // Sends one request with the account bearer and returns the body, a newline and the status. An
  // empty body means that no data option is passed, and --data-binary sends the rest unaltered.
  std::string call(const std::string& method, const std::string& path, const std::string& body = "",
                   std::vector<std::string> headers = {}) {
    std::vector<std::string> args = {"--cacert", srv_->CAFile(), "-X",
                                     method,     "-H",           "Authorization: Bearer k"};
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    if (!body.empty()) {
      args.push_back("--data-binary");
      args.push_back(body);
    }
    args.push_back(srv_->BaseURL() + path);
    return curl(args);
  }
  // Declared before srv_ and so destroyed after it: the server has stopped by the time its
  // directory is removed.
  TempDir dir_;
  std::unique_ptr<Server> srv_;
};

TEST_F(StandinAPI, IdempotencyKeysReplayTheFirstAnswer) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  const std::string first = call("POST", "/v1/items", R"({"name":"a"})", {"Idempotency-Key: k1"});
  EXPECT_EQ(first, "{\"data\":{\"id\":\"item_1\",\"name\":\"a\",\"version\":1}}\n201");
  // Equality with the first answer covers the id and the 201: a second create would have produced
  // another item. The same key with another body is a conflict, tested next.
  EXPECT_EQ(call("POST", "/v1/items", R"({"name":"a"})", {"Idempotency-Key: k1"}), first);
  const std::string reused = call("POST", "/v1/items", R"({"name":"b"})", {"Idempotency-Key: k1"});
  EXPECT_TRUE(reused.ends_with("409")) << reused;
  EXPECT_NE(reused.find("\"code\":\"idempotency_key_reused\""), std::string::npos) << reused;
  EXPECT_NE(reused.find("\"request_id\":\"req_"), std::string::npos) << reused;

  const std::string missing = call("POST", "/v1/items", R"({})");
  EXPECT_TRUE(missing.ends_with("400"));
  EXPECT_NE(missing.find("\"code\":\"name_required\""), std::string::npos) << missing;

  (void)call("POST", "/v1/items", R"({"name":"c"})");
  // This is the sixth request to the server (two equal creates, the reused key, the missing name,
  // the create of "c", this list), hence req_000006; a call added above shifts the number. Two
  // items exist, so a limit of 1 leaves has_more true.
  EXPECT_EQ(call("GET", "/v1/items?limit=1"),
            "{\"data\":[{\"id\":\"item_1\",\"name\":\"a\",\"version\":1}],\"meta\":{\"request_id\":"
            "\"req_000006\","
            "\"next_cursor\":\"1\",\"has_more\":true}}\n200");
}

TEST_F(StandinAPI, MintedKeysNeedAnIdempotencyKeyAndReplay) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  const std::string body =
      R"({"kind":"enrollment_token","name":"n","target":"connector","claims":[{"type":"connector","id":"c1"}],"expires_in":"24h"})";
  const std::string noKey = call("POST", "/v1/api-keys", body);
  EXPECT_TRUE(noKey.ends_with("400")) << noKey;
  EXPECT_NE(noKey.find("\"code\":\"idempotency_key_required\""), std::string::npos) << noKey;

  const std::string first = call("POST", "/v1/api-keys", body, {"Idempotency-Key: m1"});
  ASSERT_TRUE(first.ends_with("201")) << first;
  EXPECT_NE(first.find("\"api_key\":\"om_test_"), std::string::npos) << first;
  EXPECT_NE(first.find("\"claims\":[{\"type\":\"connector\",\"id\":\"c1\"}],\"status\":\"active\""),
            std::string::npos)
      << first;
  // The replay has to return the very same minted key, not a new one. The next line adds a single
  // space to the body and gets a 409, so bodies are compared as sent and not as parsed JSON.
  EXPECT_EQ(call("POST", "/v1/api-keys", body, {"Idempotency-Key: m1"}), first);
  EXPECT_TRUE(call("POST", "/v1/api-keys", body + " ", {"Idempotency-Key: m1"}).ends_with("409"));

  // A connector claim does not fit the agent target. The fresh key m2 makes sure the refusal is
  // about the body and not about reusing m1.
  const std::string agentWithClaim =
      R"({"kind":"enrollment_token","target":"agent","claims":[{"type":"connector","id":"c1"}],"expires_in":"24h"})";
  EXPECT_TRUE(
      call("POST", "/v1/api-keys", agentWithClaim, {"Idempotency-Key: m2"}).ends_with("400"));
}

TEST_F(StandinAPI, FaultsAreArmedThroughTheAdminRoute) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  const std::string fault =
      R"({"method":"GET","path":"/v1/me","count":2,"status":503,"body":"down","headers":{"Retry-After":"7"}})";
  // The bearer is left out and so is the admin header; the route asks for X-Standin-Admin and
  // answers 403 without it.
  const std::string refused = curl({"--cacert", srv_->CAFile(), "-X", "POST", "--data-binary",
                                    fault, srv_->BaseURL() + "/_standin/faults"});
  EXPECT_TRUE(refused.ends_with("403")) << refused;
  const std::string armed =
      curl({"--cacert", srv_->CAFile(), "-X", "POST", "-H", "X-Standin-Admin: adm", "--data-binary",
            fault, srv_->BaseURL() + "/_standin/faults"});
  EXPECT_TRUE(armed.ends_with("201")) << armed;

  // The count of 2 covers exactly these two requests; the call after the loop reaches the route
  // again and gets its 200.
  for (int i = 0; i < 2; ++i) {
    // -i puts the status line and the header fields into curl's output, which is how Retry-After
    // can be checked.
    const std::string out = curl({"--cacert", srv_->CAFile(), "-i", "-H", "Authorization: Bearer k",
                                  srv_->BaseURL() + "/v1/me"});
    EXPECT_NE(out.find("HTTP/1.1 503"), std::string::npos) << out;
    EXPECT_NE(out.find("Retry-After: 7"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("down\n503")) << out;
  }
  EXPECT_TRUE(call("GET", "/v1/me").ends_with("200"));
}

TEST(Faults, ParseAndSizedBodies) {
  auto f =
      ParseFault(R"({"path":"/v1/me","body_size":20,"content_length":["1","2"],"stall_ms":5,"apply_first":true})");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_TRUE(f->apply_first);
  // body_size counts the whole document: 9 characters of {"data":" and 2 of "} leave 9 of the 20
  // for the filler.
  EXPECT_EQ(FaultBody(*f), R"({"data":"xxxxxxxxx"})");
  EXPECT_EQ(FaultBody(*f).size(), 20u);
  EXPECT_EQ(f->content_lengths, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(f->stall, base::kMillisecond * 5);
  // A fault needs a path, and an unknown member is an error, so a misspelt switch fails at once
  // where it would otherwise go unnoticed.
  EXPECT_FALSE(ParseFault(R"({"status":500})").has_value());
  EXPECT_FALSE(ParseFault(R"({"path":"/x","bogus":1})").has_value());
}

TEST(Faults, DataPatchMergesIntoTheRoutesOwnAnswer) {
  auto f = ParseFault(R"({"path":"/x","data_patch":{"crid":null}})");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // The null survives parsing, since in a patch it means "remove this member". A patch that is not
  // an object is refused, as the next line shows.
  EXPECT_EQ(f->data_patch, R"({"crid":null})");
  EXPECT_FALSE(ParseFault(R"({"path":"/x","data_patch":[1]})").has_value());

  struct Case {
    std::string body, patch, want;
  };
  // In the first case a turns from 1 into 2, b keeps c, loses d to the null and gains f, e goes,
  // and the new g lands at the end.
  const std::vector<Case> cases = {
      // Into "data": replaced, removed, added, nested objects merged; other members kept.
      {R"({"data":{"a":1,"b":{"c":1,"d":2},"e":3},"meta":{"m":1}})",
       R"({"a":2,"b":{"d":null,"f":4},"e":null,"g":[5]})",
       R"({"data":{"a":2,"b":{"c":1,"f":4},"g":[5]},"meta":{"m":1}})"},
      // Into "data.resource" when data holds a resource object.
      {R"({"data":{"resource":{"crid":"x","private":true},"zarns":[]}})",
       R"({"crid":"y","private":null})", R"({"data":{"resource":{"crid":"y"},"zarns":[]}})"},
      // Not such an answer: unchanged.
      {R"({"error":{}})", R"({"a":1})", R"({"error":{}})"},
      {"not json", R"({"a":1})", "not json"},
  };
  // Compares text, so the order of members and the spacing count too; a body that is not JSON has
  // to come back as it went in.
  for (const Case& c : cases) EXPECT_EQ(PatchAnswerData(c.body, c.patch), c.want) << c.body;
}

}  // namespace
}  // namespace standin
