/*
 * Pins down the request command's refusals, exit statuses, printed document and outgoing HTTP
 * requests. The plain tests run the command through Harness or start the built program, for what
 * happens before a client exists: argument checks, reading the body, interruption, missing
 * enrolment. RequestServiceTest injects a ready client through openAPIClient and so skips the
 * state directory, while RequestDeviceTest leaves that hook unset and drives openRequestClient
 * over a fake or a real directory. Tests that inspect requests call markSeen first, so that seen()
 * covers only what follows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <functional>

#include "apps/cli/api/client.h"
#include "apps/cli/api/raw_request.h"
#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/auth/auth.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/cmd/native_fakes_testing.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/connector/state/supervision.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/json.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/errors.h"
#include "testsupport/run.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;

// The hint as it appears on standard error: a blank line and a two-space indent are added around
// the text of kRequestHint.
constexpr std::string_view kHint =
    "\n\n  Hint: if you meant to see who asked for access to your resources, use `zarn requests`.\n";

// A supervised namespace with the sealed local-key provider, as a supervisor runs the command.
base::env::MapEnv supervisedEnv() { return {{"OMBRIX_KEY_PROVIDER", " Local-Key "}, {"OMBRIX_LOCAL_KEY_FD", "3"}}; }

// The fixed options come first, so rest starts with METHOD and PATH and may go on with further
// flags.
std::vector<std::string> requestArgs(std::vector<std::string> rest) {
  std::vector<std::string> args = {"request", "--supervision", "external", "-o", "json"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// The names in dir, sorted; none when it does not exist.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error_code the iterator of a missing directory is simply the end iterator; without it
  // the constructor would throw.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  // Directory order is unspecified, so two listings can be compared only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

// Standard input that the checks must leave unread: a read shows as a changed position.
constexpr std::string_view kUnread = "{\"unread\":true}";

// The cases follow the order of checks in validateRequestInvocation, each getting past the earlier
// ones to fail at its own. The last two fail sooner, in argument and flag parsing, and therefore
// carry the hint.
TEST(RequestTest, ChecksInOrderBeforeAnythingIsRead) {
  // The shortest accepted key has 32 characters: key31 falls one short, while key32 is valid, so
  // its case reaches the rule about GET.
  const std::string key31(31, 'k'), key32(32, 'k');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    base::env::MapEnv env;
    std::string wantErr;  // "" when only the status is checked
  } cases[] = {
      {"text output", {"request", "--supervision", "external", "GET", "/v1/me"}, supervisedEnv(),
       "Error: request requires --output json\n"},
      {"native supervision", {"request", "-o", "json", "GET", "/v1/me"}, supervisedEnv(),
       "Error: request requires --supervision external (or ZARN_DAEMON_SUPERVISION=external)\n"},
      {"account key", requestArgs({"GET", "/v1/me"}),
       [] { auto e = supervisedEnv(); e.Set("ZARN_API_KEY_FILE", "/k"); return e; }(),
       "Error: request cannot be combined with ZARN_API_KEY or ZARN_API_KEY_FILE\n"},
      {"blank account key is none and the provider is missing", requestArgs({"GET", "/v1/me"}),
       {{"ZARN_API_KEY", "  "}}, "Error: request requires OMBRIX_KEY_PROVIDER=local-key\n"},
      {"descriptor with a leading zero", requestArgs({"GET", "/v1/me"}),
       {{"OMBRIX_KEY_PROVIDER", "local-key"}, {"OMBRIX_LOCAL_KEY_FD", "03"}},
       "Error: request requires OMBRIX_LOCAL_KEY_FD to name an inherited descriptor in bare decimal form (3 "
       "through 1048576, no leading zeros)\n"},
      {"descriptor 2", requestArgs({"GET", "/v1/me"}),
       {{"OMBRIX_KEY_PROVIDER", "local-key"}, {"OMBRIX_LOCAL_KEY_FD", "2"}}, ""},
      {"short idempotency key", requestArgs({"DELETE", "/v1/resources/abc/sessions", "--idempotency-key", key31}),
       supervisedEnv(), ""},
      {"route outside the allow-list", requestArgs({"GET", "/v1/admin"}), supervisedEnv(), ""},
      {"idempotency key on GET", requestArgs({"GET", "/v1/me", "--idempotency-key", key32}), supervisedEnv(),
       "Error: --idempotency-key applies only to mutations\n"},
      {"one argument", requestArgs({"GET"}), supervisedEnv(),
       "Error: accepts 2 arg(s), received 1" + std::string(kHint)},
      {"unknown flag", requestArgs({"GET", "/v1/me", "--body", "x"}), supervisedEnv(),
       "Error: unknown flag: --body" + std::string(kHint)},
  };
  for (Case& c : cases) {
    Harness h;
    h.env = c.env;
    h.in.str(std::string(kUnread));
    bool opened = false;
    h.extra.push_back([&](globalOpts& o) {
      o.openAPIClient = [&](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        // The flag is what proves the opener was not reached; the exit status alone would not say
        // which step failed.
        opened = true;
        return std::unexpected(base::NewError("must not open"));
      };
    });
    // Status 2 is that of a usage error, shared by these refusals whichever check they come from.
    EXPECT_EQ(h.exec(c.args), 2) << c.name << ": " << h.err.str();
    if (!c.wantErr.empty()) {
      EXPECT_EQ(h.err.str(), c.wantErr) << c.name;
    }
    EXPECT_EQ(h.out.str(), "") << c.name;
    EXPECT_EQ(h.in.tellg(), 0) << c.name;
    EXPECT_FALSE(opened) << c.name;
  }
}

// The body is read before the client is opened, so these cases need neither an opener nor a state
// directory. "{} {}" shows that exactly one JSON document is accepted.
TEST(RequestTest, BodyRefusals) {
  // As many blanks as the limit has bytes. The oversize case drops two of them to make room for
  // "{}" and adds a line feed: 2 + (limit - 2) + 1 is one byte too many, although the JSON itself
  // is tiny.
  const std::string mib(api::kRequestBodyLimit, ' ');
  struct Case {
    const char* name;
    std::string in;
    bool tty;
    std::string wantErr;
  } cases[] = {
      {"terminal", "", true,
       "Error: request reads a POST body from standard input; pipe JSON or redirect it from the null device\n"},
      {"1 MiB and a line feed", "{}" + mib.substr(2) + "\n", false,
       "Error: request body exceeds 1 MiB including surrounding whitespace\n"},
      {"not JSON", "  <html>\n", false, "Error: request body must be JSON\n"},
      {"two documents", "{} {}", false, "Error: request body must be JSON\n"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.env = supervisedEnv();
    h.in.str(c.in);
    h.inTTY = c.tty;
    EXPECT_EQ(h.exec(requestArgs({"POST", "/v1/resources/abc/share"})), 2) << c.name;
    EXPECT_EQ(h.err.str(), c.wantErr) << c.name;
  }
}

TEST(RequestTest, CancelledWhileStandardInputBlocks) {
  // Nothing is written to the pipe and its write end stays open until the checks are done, so a
  // read of fds[0] finds neither data nor end of file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reader task outlives the command: its stream stays alive for the rest of the process.
  static auto* buf = new __gnu_cxx::stdio_filebuf<char>(fds[0], std::ios::in);
  static auto* blocking = new std::istream(buf);
  Harness h;
  h.env = supervisedEnv();
  // Built by hand before exec, so that the options exist and their input can be swapped for the
  // blocking stream.
  h.build();
  h.opts->streams.In = blocking;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling before the command starts takes timing out of the test: the read cannot finish, so
  // only the ended context can bring the command back.
  cancel();
  // 130 follows the shell convention of 128 plus the signal number, SIGINT being 2.
  EXPECT_EQ(h.exec(requestArgs({"POST", "/v1/resources/abc/share"}), ctx), 130);
  EXPECT_EQ(h.err.str(), "interrupted\n");
  ::close(fds[1]);  // lets the reader task end
}

// Without an enrolled device nothing is opened or created: a directory never set up for external
// supervision is refused by its policy, and an external one without agent state has no device.
TEST(RequestTest, WithoutAgentStateNothingIsCreated) {
  // The two statuses come from two successive steps of openRequestClient: 3 from the supervision
  // policy, which speaks first, and 4 from the missing envelope once the policy is satisfied.
  struct Case {
    const char* name;
    bool external;
    int status;
    std::string wantErr;
  } cases[] = {
      {"missing directory", false, 3,
       "Error: runtime supervision is \"native\", not \"external\"; enroll a dedicated empty "
       "state directory first with zarn login --anonymous --supervision external or zarn login "
       "--enrollment-token-file <path> --supervision external\n"},
      {"external directory without agent state", true, 4,
       "Error: This state directory has no enrolled device.\n\n  Hint: enroll this state "
       "directory first with `zarn login --anonymous` or `zarn login --enrollment-token-file "
       "<path>` under `--supervision external`.\n"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.env = supervisedEnv();
    std::string dir = h.tmp.Join("state");
    h.env.Set("ZARN_CONNECTOR_STATE_DIR", dir);
    if (c.external) {
      // A base::Error converts to true when it holds an error, so ASSERT_FALSE means that the call
      // succeeded.
      ASSERT_FALSE(local::state::EstablishExternalRuntimeMode(base::Background(), dir, base::RealClock()))
          << c.name;
    }
    // Taken after the external mode has been set up, so that whatever the setup wrote is not
    // mistaken for something the command created.
    auto before = entries(dir);
    bool opened = false;
    h.extra.push_back([&](globalOpts& o) {
      // openAPIClient is left unset here, which sends the command down the state-directory path;
      // only the opening step is replaced.
      o.neighbours.Open =
          [&](const base::Context&,
              const std::string&) -> base::Result<std::shared_ptr<connectorStateStore>> {
        opened = true;
        return std::unexpected(base::NewError("must not open"));
      };
    });
    EXPECT_EQ(h.exec(requestArgs({"GET", "/v1/me"})), c.status) << c.name;
    EXPECT_EQ(h.err.str(), c.wantErr) << c.name;
    EXPECT_FALSE(opened) << c.name;
    EXPECT_EQ(entries(dir), before) << c.name;
  }
}

// The real program with a terminal on standard input refuses to wait for a body.
TEST(RequestTest, TerminalOnStandardInput) {
  testsupport::TempDir dir("zarn-request-tty");
  testsupport::RunOptions o;
  // Descriptor 3 need not be open: the command checks only the text of the variable and refuses
  // the terminal long before a key would be wanted.
  o.env = {"OMBRIX_KEY_PROVIDER=local-key", "OMBRIX_LOCAL_KEY_FD=3", "HOME=" + dir.path(), "NO_COLOR=1",
           "ZARN_CONNECTOR_STATE_DIR=" + dir.Join("state")};
  // Should the program wait for the terminal after all, this bound ends it and timedOut reports
  // the reason.
  o.timeout = base::kSecond * 20;
  std::string cmd = std::string(ZARN_BINARY) + " request --supervision external -o json POST /v1/resources/abc/share";
  // script gives the program a pseudo-terminal as standard input. Its -e option passes on the
  // program's exit status, and /dev/null takes the recording.
  testsupport::RunResult r = testsupport::RunProgram({"script", "-qec", cmd, "/dev/null"}, o);
  // 127 is the usual status for a command that was not found; checking it first keeps a missing
  // tool from looking like a wrong exit status.
  ASSERT_NE(r.status, 127) << "script is missing";
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // The terminal carries both output streams of the program and changes line endings, so the
  // message is searched for rather than compared whole.
  EXPECT_THAT(r.out, HasSubstr("request reads a POST body from standard input; pipe JSON or redirect it from the "
                               "null device"));
}

// SIGINT ends the real program at once while its standard input stays open: the task left
// blocked reading it holds nothing the program's exit waits for.
TEST(RequestTest, InterruptWithStandardInputOpen) {
  testsupport::TempDir dir("zarn-request-sigint");
  testsupport::RunOptions o;
  o.env = {"OMBRIX_KEY_PROVIDER=local-key", "OMBRIX_LOCAL_KEY_FD=3", "HOME=" + dir.path(),
           "NO_COLOR=1", "ZARN_CONNECTOR_STATE_DIR=" + dir.Join("state")};
  // Unfinished JSON with the input kept open holds the program in its read loop; end of file would
  // instead lead to the "must be JSON" refusal.
  o.stdinData = "{\"partial\":";
  o.keepStdinOpen = true;
  o.signal = SIGINT;
  o.signalAfter = base::kMillisecond * 200;  // from when the program has read the partial body
  o.timeout = base::kSecond * 30;
  testsupport::RunResult r =
      testsupport::RunProgram({ZARN_BINARY, "request", "--supervision", "external", "-o", "json",
                               "POST", "/v1/resources/abc/share"},
                              o);
  EXPECT_FALSE(r.timedOut);
  // The same status and text as in the in-process cancellation test, here with a real signal.
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "interrupted\n");
}

// The service side: a registered client over the stand-in's device key.
class RequestServiceTest : public api::testing::StandinSuite {
 protected:
  std::shared_ptr<ServiceClient> registered() {
    api::Config config;
    config.BaseURL = srv_->BaseURL() + "/";
    config.HTTPClient = *doer_;
    // Waits requested by the client return at once, so an answer such as 502 cannot slow the tests
    // down.
    config.Sleep = [](base::Duration) {};
    auto made = api::NewRegistered(base::Background(), config,
                                   [](const base::Context&, auto baseURL, auto httpClient) -> base::Result<sdk::zarn::Client> {
                                     auto opts = sdk::zarn::applyClientOptions({baseURL, httpClient});
                                     if (!opts) return std::unexpected(opts.error());
                                     return sdk::zarn::newRegisteredAgentClient(
                                         sdk::zarn::BearerToken(srv_->DeviceKey()), opts->baseURL, opts->httpClient);
                                   });
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and
    // a null client handed back.
    EXPECT_TRUE(made.has_value());
    return made.value_or(nullptr);
  }

  // Replaces the harness's environment and input, so values a test sets on them beforehand are
  // lost. With the injected client no state directory is needed.
  int exec(Harness& h, std::vector<std::string> args, std::string in = "") {
    h.env = supervisedEnv();
    h.in.str(in);
    std::shared_ptr<ServiceClient> client = registered();
    h.extra.push_back([client](globalOpts& o) {
      o.openAPIClient = [client](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> { return client; };
    });
    return h.exec(requestArgs(std::move(args)));
  }

  void arm(std::string method, std::string path, int status, std::string body, std::string type) {
    standin::Fault f = fault(std::move(method), std::move(path), status);
    f.body = std::move(body);
    f.headers = {{"Content-Type", std::move(type)}, {"Set-Cookie", "a=b"}};
    srv_->Faults().Add(std::move(f));
  }
};

// An HTTP error is still an answer: 404 and 502 exit 0 just as 200 does, with the status inside
// the document.
TEST_F(RequestServiceTest, EnvelopeOfEveryAnswer) {
  struct Case {
    const char* name;
    int status;
    // wantBody is the JSON text expected in the document: a JSON body appears as JSON, other text
    // as a quoted string with < and & unescaped, and an empty body as null.
    std::string body, type, wantBody;
  } cases[] = {
      {"404 is an answer", 404, R"({"title":"Not Found","status":404})", "application/problem+json",
       R"({"title":"Not Found","status":404})"},
      {"HTML page as a string", 502, "<html>bad & gone</html>", "text/html", R"("<html>bad & gone</html>")"},
      {"no body", 200, "", "application/json", "null"},
  };
  for (const Case& c : cases) {
    arm("GET", "/v1/me", c.status, c.body, c.type);
    Harness h;
    ASSERT_EQ(exec(h, {"GET", "/v1/me"}), 0) << c.name << ": " << h.err.str();
    // The stand-in numbers its answers; the id is passed on as it came.
    std::string out = h.out.str();
    // The value between the quotes differs from answer to answer, so it is overwritten: an id of
    // "17" becomes "ID". The length replaced runs from the end of the key up to the next quote.
    const std::string idKey = "\"x-request-id\": \"";
    size_t at = out.find(idKey);
    ASSERT_NE(at, std::string::npos) << out;
    at += idKey.size();
    out.replace(at, out.find('"', at) - at, "ID");
    // Comparing the whole document also fixes the indentation, the lower-case header names and the
    // absence of the Set-Cookie header that arm put in.
    EXPECT_EQ(out, "{\n  \"status\": " + std::to_string(c.status) + ",\n  \"headers\": {\n    \"content-type\": \"" +
                       c.type + "\",\n    \"x-request-id\": \"ID\"\n  },\n  \"body\": " + c.wantBody + "\n}\n")
        << c.name;
    EXPECT_EQ(h.err.str(), "") << c.name;
  }
}

TEST_F(RequestServiceTest, BodiesAndIdempotencyKeyAreSent) {
  const std::string key(40, 'k');
  // Two quotes around limit - 2 letters make a valid JSON string of exactly the limit, the largest
  // body that must still be sent.
  const std::string mib = "\"" + std::string(api::kRequestBodyLimit - 2, 'a') + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The body and key that must reach the service; an empty wantKey goes with the cases that pass
    // no key.
    std::string in, wantBody, wantKey;
  } cases[] = {
      {"null device", {"POST", "/v1/resources/abc/share"}, "", "", ""},
      {"exactly 1 MiB", {"POST", "/v1/resources/abc/share"}, mib, mib, ""},
      {"trimmed", {"PATCH", "/v1/resources/abc"}, "\n {\"name\":\"x\"} \n", "{\"name\":\"x\"}", ""},
      {"DELETE with a key, input untouched", {"DELETE", "/v1/resources/abc/sessions", "--idempotency-key", key},
       "{\"ignored\":1}", "", key},
  };
  for (const Case& c : cases) {
    markSeen();
    // The fault is registered for the path without a query. When there is no '?', find gives npos
    // and substr keeps the whole path.
    arm(c.args[0], c.args[1].substr(0, c.args[1].find('?')), 200, "{}", "application/json");
    Harness h;
    ASSERT_EQ(exec(h, c.args, c.in), 0) << c.name << ": " << h.err.str();
    auto reqs = seen();
    // Exactly one request also shows that the command did not repeat the call.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].body, c.wantBody) << c.name;
    EXPECT_EQ(reqs[0].Header("Idempotency-Key"), c.wantKey) << c.name;
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + srv_->DeviceKey()) << c.name;
  }
}

// The device side of the command: an externally supervised state directory with an envelope, its
// agent-state store faked or real, and a stand-in that accepts the fixture's device credential.
class RequestDeviceTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. It is given the fixture's device key, so a client opened
  // from the fixture's saved state can authenticate.
  static void SetUpTestSuite() {
    standin::ServerOptions o;
    o.device_key = sdk::zarn::fixture::kDeviceKey;
    auto srv = standin::Server::Start(o);
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    // Ownership leaves the smart pointer here and is taken back by the delete in
    // TearDownTestSuite.
    srv_ = srv->release();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }

  // The agent-state store of the opened directory, and how often the directory was closed.
  class fakeStateDirectory final : public connectorStateStore {
   public:
    base::Result<std::shared_ptr<AgentStateStore>> Handoff() override {
      if (handoffErr) return std::unexpected(handoffErr);
      return std::static_pointer_cast<AgentStateStore>(store);
    }
    // Counts the call even when it is set to fail, so a test can demand exactly one close on the
    // error paths as well.
    base::Error Close() override {
      ++closes;
      return closeErr;
    }
    std::shared_ptr<testing::memoryAgentStateStore> store =
        std::make_shared<testing::memoryAgentStateStore>();
    int closes = 0;
    base::Error handoffErr, closeErr;
  };

  // A supervised invocation over an external state directory that holds an envelope; with a
  // fake directory, opening it gives that.
  void prepare(Harness& h, std::shared_ptr<fakeStateDirectory> fake) {
    h.env = supervisedEnv();
    h.env.Set("ZARN_ENDPOINT", srv_->BaseURL());
    // Supervision comes from the environment because some tests call openRequestClient directly,
    // without the --supervision flag that requestArgs supplies.
    h.env.Set("ZARN_DAEMON_SUPERVISION", "external");
    h.env.Set("ZARN_CONNECTOR_STATE_DIR", h.tmp.path());
    ASSERT_FALSE(local::state::EstablishExternalRuntimeMode(base::Background(), h.tmp.path(), base::RealClock()));
    // Only its presence matters: openRequestClient looks for an envelope before opening, and the
    // fake opener never reads the file.
    if (fake) h.tmp.WriteFile("agent_state.sealed.json", "{}");
    h.extra.push_back([this, fake](globalOpts& o) {
      o.httpClient = sdk::zarn::newHTTPClient(srv_->CAFile());
      o.clock = &clock_;
      if (fake) {
        o.neighbours.Open =
            [fake](const base::Context&,
                   const std::string&) -> base::Result<std::shared_ptr<connectorStateStore>> {
          return std::static_pointer_cast<connectorStateStore>(fake);
        };
      }
    });
    // resolveSettings fills in the endpoint and supervision that openRequestClient reads. The
    // agent ID is looked up at opening time, so tests may still set it after prepare.
    h.build();
    base::Error err = h.opts->resolveSettings();
    ASSERT_FALSE(err) << err.Message();
  }

  // The request log belongs to the server shared by the suite, so earlier tests' requests are in
  // it; this remembers where the current part starts.
  void markSeen() { seenBefore_ = srv_->Seen().size(); }
  std::vector<standin::SeenRequest> seen() const {
    auto all = srv_->Seen();
    return std::vector<standin::SeenRequest>(all.begin() + static_cast<ptrdiff_t>(seenBefore_),
                                             all.end());
  }
  size_t seenCount() const { return seen().size(); }

  inline static standin::Server* srv_ = nullptr;
  size_t seenBefore_ = 0;
  // The service client's retry waits sleep on clock_, which the driver moves on at once.
  testsupport::FakeClock clock_;
  // Declared after clock_ because it refers to it: members are built in this order and destroyed
  // in reverse, so the driver goes first.
  testing::ClockDriver clockDriver_{clock_, 1};
};

// Covers failures after the directory has been opened, from the hand-off to building the client.
// Each must close the directory once, keep its error recognisable and send nothing to the service.
TEST_F(RequestDeviceTest, RefusalsCloseTheDirectory) {
  namespace fixture = sdk::zarn::fixture;
  using Env = base::env::MapEnv;
  const std::string recovery =
      "cli: no Zarn API key configured: anonymous device recovery needs linked account or saved "
      "state: externally supervised";
  const std::string notOwnerScoped = "cli: registered device enrollment is not owner-scoped: ";
  const std::string lost = "zarn: agent state namespace continuity lost";
  // Each case starts from a registered, owner-scoped state of the fixture's agent.
  struct Case {
    const char* name;
    // Runs after prepare and breaks one aspect of the fake's state or of the environment for its
    // case.
    std::function<void(fakeStateDirectory&, Env&)> arrange;
    int status;           // 0: not checked
    std::string wantErr;  // the whole text, or its first line when the error is a join
    // Kinds that must be found anywhere in the error, including the joined causes that wantErr's
    // first line does not show.
    std::vector<const base::Kind*> kinds;
  } cases[] = {
      {"no saved state",
       [](auto& d, Env&) { d.store->state.reset(); },
       4,
       "cli: no Zarn API key configured: externally supervised state has no enrolled device",
       {&auth::ErrNoAPIKey}},
      {"unreadable state, and the close fails",
       [](auto& d, Env&) {
         // Both calls fail here, to show that the close error is added on a line of its own and
         // the load error stays in front.
         d.store->loadErr = base::NewError("envelope damaged");
         d.closeErr = base::NewError("close failed");
       },
       3,
       "zarn: invalid register config: load agent state: envelope damaged",
       {&sdk::zarn::ErrInvalidRegisterConfig}},
      {"hand-off refused",
       [](auto& d, Env&) { d.handoffErr = base::Error(sdk::zarn::ErrAgentStateNamespaceLost); },
       0,
       lost,
       {&sdk::zarn::ErrAgentStateNamespaceLost}},
      {"another agent's state",
       [](auto&, Env& e) { e.Set("ZARN_CONNECTOR_AGENT_ID", "agent-x"); },
       0,
       lost,
       {&sdk::zarn::ErrAgentStateNamespaceLost}},
      {"registered without a device key",
       [](auto& d, Env& e) {
         // The padded ID still matches, since both sides are trimmed, so this case gets past the
         // agent comparison and fails on the key. A key of one blank counts as missing.
         e.Set("ZARN_CONNECTOR_AGENT_ID", " " + fixture::kAgentID + " ");
         d.store->state->DeviceAPIKey = " ";
       },
       4,
       recovery,
       {&auth::ErrNoAPIKey}},
      {"never registered",
       [](auto& d, Env&) {
         // Without a registration time the missing key is no recovery case;
         // validateRequestDeviceIdentity lets the state through and the owner-scope check refuses
         // it.
         d.store->state->RegisteredAt.reset();
         d.store->state->DeviceAPIKey.clear();
       },
       4,
       notOwnerScoped + "device registration is incomplete",
       {&auth::ErrRegisteredEnrollmentNotOwnerScoped}},
      {"enrolled anonymously",
       [](auto& d, Env&) { d.store->state->EnrollmentCredentialKind = " anonymous "; },
       4,
       notOwnerScoped +
           "enrolled with credential kind \"anonymous\", want the owner-scoped \"account\" or "
           "\"bootstrap\"; move the state directory aside and enroll again with a token minted "
           "for target agent",
       {&auth::ErrRegisteredEnrollmentNotOwnerScoped}},
      {"credential recovery pending",
       [](auto& d, Env&) { d.store->state = fixture::RecoveryIssue(); },
       4,
       recovery,
       {&auth::ErrNoAPIKey, &sdk::zarn::ErrAgentCredentialRecoveryRequired}},
  };
  for (Case& c : cases) {
    auto fake = std::make_shared<fakeStateDirectory>();
    Harness h;
    prepare(h, fake);
    c.arrange(*fake, h.env);
    markSeen();
    base::Result<requestClient> opened = openRequestClient(base::Background(), *h.opts);
    ASSERT_FALSE(opened.has_value()) << c.name;
    const base::Error& err = opened.error();
    std::string text = err.Message();
    // For an error of one line find gives npos and the whole text is compared; for a join only its
    // first line is.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.wantErr) << c.name;
    if (fake->closeErr) EXPECT_EQ(text, c.wantErr + "\nclose failed") << c.name;
    for (const base::Kind* k : c.kinds) {
      EXPECT_TRUE(base::Is(err, *k)) << c.name << ": " << k->Text();
    }
    if (c.status != 0) EXPECT_EQ(exitcode::FromError(err), c.status) << c.name;
    // One close exactly: zero would leave the directory open, and two would mean that a path
    // released it twice.
    EXPECT_EQ(fake->closes, 1) << c.name;
    EXPECT_EQ(seenCount(), 0u) << c.name << ": the service was asked";
  }
}

// The opposite of the refusals: a successful opening must leave the directory open, and closing it
// becomes the caller's duty.
TEST_F(RequestDeviceTest, OpenedClientClosesTheDirectoryWhenDone) {
  auto fake = std::make_shared<fakeStateDirectory>();
  fake->closeErr = base::NewError("close failed");
  Harness h;
  prepare(h, fake);
  h.env.Set("ZARN_CONNECTOR_AGENT_ID", sdk::zarn::fixture::kAgentID);
  base::Result<requestClient> opened = openRequestClient(base::Background(), *h.opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(fake->closes, 0);
  // A real call to the service, made while the directory is still open, shows that the client
  // works before anything is released.
  base::Result<api::Identity> me = opened->client->Me(base::Background());
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  // The close error reaches the caller unchanged; it is the run handler that later reduces it to a
  // warning.
  EXPECT_EQ(opened->close().Message(), "close failed");
  EXPECT_EQ(fake->closes, 1);
  EXPECT_EQ(h.opts->nativeRuntime, nullptr);
}
// A registered device in a real sealed state directory: the request goes out with its device
// credential, and the directory is released when the command ends.
TEST_F(RequestDeviceTest, RequestAsTheRegisteredDevice) {
  // The sealed store takes its wrapping key once from the inherited pipe the process environment
  // names, as under a supervisor.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string wrapping(32, 'w');
  // 32 bytes fit into a pipe's buffer, so the write does not block although nobody is reading yet.
  // Closing the write end next gives the reader an end of file after them.
  ASSERT_EQ(::write(fds[1], wrapping.data(), wrapping.size()), 32);
  ::close(fds[1]);
  const std::string fd = std::to_string(fds[0]);
  ::setenv("OMBRIX_KEY_PROVIDER", "local-key", 1);
  ::setenv("OMBRIX_LOCAL_KEY_FD", fd.c_str(), 1);
  // A failed assertion returns from the test early, and the destructor still removes the variables
  // so that later tests in this process do not see them.
  struct restore {
    ~restore() {
      ::unsetenv("OMBRIX_KEY_PROVIDER");
      ::unsetenv("OMBRIX_LOCAL_KEY_FD");
    }
  } restoreEnv;

  Harness h;
  prepare(h, nullptr);
  // The command's own checks read the harness environment, where supervisedEnv had put "3"; it has
  // to name the same descriptor as the process environment.
  h.env.Set("OMBRIX_LOCAL_KEY_FD", fd);
  // Enrols the directory by hand: the saved state becomes the envelope that the command looks for
  // before it opens anything.
  auto seed = local::state::Open(h.tmp.path(), base::RealClock(), h.env);
  ASSERT_TRUE(seed.has_value()) << seed.error().Message();
  auto store = (*seed)->Handoff();
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  ASSERT_FALSE((*store)->SaveAgentState(base::Background(), sdk::zarn::fixture::Completed()));
  // The store handle is dropped and the directory closed before the command runs, because the
  // command opens the same directory itself.
  store->reset();
  ASSERT_FALSE((*seed)->Close());

  markSeen();
  ASSERT_EQ(h.exec(requestArgs({"GET", "/v1/me"})), 0) << h.err.str();
  auto reqs = seen();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/me");
  // The bearer token equals the key in the saved state, so the credential travelled from the
  // sealed directory to the service.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + sdk::zarn::fixture::kDeviceKey);
  EXPECT_THAT(h.out.str(), ::testing::StartsWith("{\n  \"status\": 200,\n"));
  EXPECT_EQ(h.err.str(), "");

  // Opening and closing the directory once more shows that the command left it usable.
  auto again = local::state::Open(h.tmp.path(), base::RealClock(), h.env);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_FALSE((*again)->Close());
}

}  // namespace
}  // namespace cli::cmd
