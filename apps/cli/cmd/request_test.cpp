#include <ext/stdio_filebuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "apps/cli/api/client.h"
#include "apps/cli/api/raw_request.h"
#include "apps/cli/api/standin_fixture_test.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/harness_test.h"
#include "base/json.h"
#include "sdk/zarn/client/client.h"
#include "testsupport/run.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kHint =
    "\n\n  Hint: if you meant to see who asked for access to your resources, use `zarn requests`.\n";

// A supervised namespace with the sealed local-key provider, as a supervisor runs the command.
base::env::MapEnv supervisedEnv() { return {{"OMBRIX_KEY_PROVIDER", " Local-Key "}, {"OMBRIX_LOCAL_KEY_FD", "3"}}; }

std::vector<std::string> requestArgs(std::vector<std::string> rest) {
  std::vector<std::string> args = {"request", "--supervision", "external", "-o", "json"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Standard input that the checks must leave unread: a read shows as a changed position.
constexpr std::string_view kUnread = "{\"unread\":true}";

TEST(RequestTest, ChecksInOrderBeforeAnythingIsRead) {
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
        opened = true;
        return std::unexpected(base::NewError("must not open"));
      };
    });
    EXPECT_EQ(h.exec(c.args), 2) << c.name << ": " << h.err.str();
    if (!c.wantErr.empty()) {
      EXPECT_EQ(h.err.str(), c.wantErr) << c.name;
    }
    EXPECT_EQ(h.out.str(), "") << c.name;
    EXPECT_EQ(h.in.tellg(), 0) << c.name;
    EXPECT_FALSE(opened) << c.name;
  }
}

TEST(RequestTest, BodyRefusals) {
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
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reader task outlives the command: its stream stays alive for the rest of the process.
  static auto* buf = new __gnu_cxx::stdio_filebuf<char>(fds[0], std::ios::in);
  static auto* blocking = new std::istream(buf);
  Harness h;
  h.env = supervisedEnv();
  h.build();
  h.opts->streams.In = blocking;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(h.exec(requestArgs({"POST", "/v1/resources/abc/share"}), ctx), 130);
  EXPECT_EQ(h.err.str(), "");
  ::close(fds[1]);  // lets the reader task end
}

TEST(RequestTest, WithoutAgentStateNothingIsCreated) {
  Harness h;
  h.env = supervisedEnv();
  std::string dir = h.tmp.Join("state");
  h.env.Set("ZARN_CONNECTOR_STATE_DIR", dir);
  EXPECT_EQ(h.exec(requestArgs({"GET", "/v1/me"})), 4);
  EXPECT_EQ(h.err.str(),
            "Error: This machine is not enrolled with Zarn.\n\n  Hint: run `zarn login`, or set ZARN_API_KEY for one-time "
            "device enrollment.\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RequestTest, EnvelopePresentNeedsTheDeviceRuntime) {
  Harness h;
  h.env = supervisedEnv();
  h.env.Set("ZARN_CONNECTOR_STATE_DIR", h.tmp.path());
  h.tmp.WriteFile("agent_state.json", "{}");
  EXPECT_EQ(h.exec(requestArgs({"GET", "/v1/me"})), 1);
  EXPECT_EQ(h.err.str(), "Error: the device agent runtime is not available in this build\n");
}

// The real program with a terminal on standard input refuses to wait for a body.
TEST(RequestTest, TerminalOnStandardInput) {
  testsupport::TempDir dir("zarn-request-tty");
  testsupport::RunOptions o;
  o.env = {"OMBRIX_KEY_PROVIDER=local-key", "OMBRIX_LOCAL_KEY_FD=3", "HOME=" + dir.path(), "NO_COLOR=1",
           "ZARN_CONNECTOR_STATE_DIR=" + dir.Join("state")};
  o.timeout = base::kSecond * 20;
  std::string cmd = std::string(ZARN_BINARY) + " request --supervision external -o json POST /v1/resources/abc/share";
  testsupport::RunResult r = testsupport::RunProgram({"script", "-qec", cmd, "/dev/null"}, o);
  ASSERT_NE(r.status, 127) << "script is missing";
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("request reads a POST body from standard input; pipe JSON or redirect it from the "
                               "null device"));
}

// The service side: a registered client over the stand-in's device key.
class RequestServiceTest : public api::testing::StandinSuite {
 protected:
  std::shared_ptr<ServiceClient> registered() {
    api::Config config;
    config.BaseURL = srv_->BaseURL() + "/";
    config.HTTPClient = *doer_;
    config.Sleep = [](base::Duration) {};
    auto made = api::NewRegistered(base::Background(), config,
                                   [](const base::Context&, auto baseURL, auto httpClient) -> base::Result<sdk::zarn::Client> {
                                     auto opts = sdk::zarn::applyClientOptions({baseURL, httpClient});
                                     if (!opts) return std::unexpected(opts.error());
                                     return sdk::zarn::newRegisteredAgentClient(
                                         sdk::zarn::BearerToken(srv_->DeviceKey()), opts->baseURL, opts->httpClient);
                                   });
    EXPECT_TRUE(made.has_value());
    return made.value_or(nullptr);
  }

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

TEST_F(RequestServiceTest, EnvelopeOfEveryAnswer) {
  struct Case {
    const char* name;
    int status;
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
    const std::string idKey = "\"x-request-id\": \"";
    size_t at = out.find(idKey);
    ASSERT_NE(at, std::string::npos) << out;
    at += idKey.size();
    out.replace(at, out.find('"', at) - at, "ID");
    EXPECT_EQ(out, "{\n  \"status\": " + std::to_string(c.status) + ",\n  \"headers\": {\n    \"content-type\": \"" +
                       c.type + "\",\n    \"x-request-id\": \"ID\"\n  },\n  \"body\": " + c.wantBody + "\n}\n")
        << c.name;
    EXPECT_EQ(h.err.str(), "") << c.name;
  }
}

TEST_F(RequestServiceTest, BodiesAndIdempotencyKeyAreSent) {
  const std::string key(40, 'k');
  const std::string mib = "\"" + std::string(api::kRequestBodyLimit - 2, 'a') + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> args;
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
    arm(c.args[0], c.args[1].substr(0, c.args[1].find('?')), 200, "{}", "application/json");
    Harness h;
    ASSERT_EQ(exec(h, c.args, c.in), 0) << c.name << ": " << h.err.str();
    auto reqs = seen();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].body, c.wantBody) << c.name;
    EXPECT_EQ(reqs[0].Header("Idempotency-Key"), c.wantKey) << c.name;
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + srv_->DeviceKey()) << c.name;
  }
}

}  // namespace
}  // namespace cli::cmd
