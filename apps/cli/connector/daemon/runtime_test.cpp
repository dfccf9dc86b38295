/*
 * Tests the parts the daemon's share runtime is built from, with no server or network behind them.
 * Tables of inputs drive the functions that turn an error into a category and code, build the
 * tunnel client's config and check an owner identifier; one short test covers the masking of
 * credentials. The remaining tests are about the deferred group factory, which runs its
 * initialiser at the first request for a runner and then passes requests to the factory it made.
 * They use an initialiser that can be held or cancelled and a factory that counts runners and
 * closes, so that the order of threads is under the test's control.
 */
#include "apps/cli/connector/daemon/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "apps/cli/connector/sessionconfig/sessionconfig.h"
#include "base/fs.h"
#include "connector/agentstate/journal.h"
#include "connector/share/session.h"
#include "connector/share/share_testing.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/completion.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "testsupport/eventually.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

namespace cli::local::daemon {
namespace {

namespace zarn = sdk::zarn;
namespace nu = sdk::relayknock::nativeudp;
using testsupport::Eventually;

// The number at the start of a row's name is the rule it exercises. A code is reported only when
// it has the right form: "52001" comes back unchanged, while "5200" and "5200x" keep the category
// platform_denied but give an empty code. Completion errors are stricter: 52304 is kept, but 52103
// is dropped because it does not begin with 523.
TEST(ClassifyShareFailureTest, OneRowPerRule) {
  // Used wrapped in a further message in row 17, so the rule has to search the chain of errors and
  // not just the outermost one.
  const base::Error path = base::MakeError<base::PathError>("open", "/state/x", base::ErrNotExist);
  struct row {
    const char* name;
    base::Error err;
    const char* category;
    const char* code;
  } rows[] = {
      {"1 none", {}, "unknown", ""},
      {"2 never replied", base::Errorf("knock: %w", zarn::ErrEndpointNeverReplied), "peer_timeout", ""},
      {"3 candidate persistence", zarn::ErrCredentialRecoveryCandidatePersistence, "local_state", ""},
      {"4 recovered, refresh", zarn::ErrCredentialRecoveredRefreshAssignment, "assignment", ""},
      {"5 credential missing", zarn::ErrDeviceCredentialMissing, "identity", ""},
      {"6 refusal, five digits", zarn::NewServerDenyError("52001"), "platform_denied", "52001"},
      {"6 refusal, four digits", zarn::NewServerDenyError("5200"), "platform_denied", ""},
      {"6 refusal, a letter", zarn::NewServerDenyError("5200x"), "platform_denied", ""},
      {"7 recovery identity",
       base::MakeError<zarn::CredentialRecoveryError>("52401", "grant", base::Duration(), zarn::ErrRecoveryCredentialRejected),
       "identity", "52401"},
      {"7a recovery operator",
       base::MakeError<zarn::CredentialRecoveryError>("52420", "grant", base::Duration(),
                                                      zarn::ErrCredentialRecoveryOperatorRequired),
       "assignment", "52420"},
      {"7b recovery other",
       base::MakeError<zarn::CredentialRecoveryError>("5240", "grant", base::Duration(),
                                                      zarn::ErrCredentialRecoveryUnavailable),
       "platform_denied", ""},
      {"8 assignment identity",
       base::MakeError<zarn::AssignmentError>("52201", base::Duration(), zarn::ErrAssignmentIdentityRejected), "identity",
       "52201"},
      {"8a assignment other",
       base::MakeError<zarn::AssignmentError>("52210", base::Duration(), zarn::ErrAssignmentRateLimited), "assignment",
       "52210"},
      {"9 completion identity",
       base::MakeError<zarn::CompletionError>("52301", base::Duration(), zarn::ErrRegistrationCompletionIdentityRejected),
       "identity", "52301"},
      {"9 completion conflict, code without 523",
       base::MakeError<zarn::CompletionError>("52103", base::Duration(), zarn::ErrRegistrationCompletionCredentialConflict),
       "platform_denied", ""},
      {"9 completion other",
       base::MakeError<zarn::CompletionError>("52304", base::Duration(), zarn::ErrRegistrationCompletionRequestRejected),
       "enrollment", "52304"},
      {"10 identity kind", zarn::ErrAgentIdentityConflict, "identity", ""},
      {"11 assignment kind", zarn::ErrAssignmentLeaseExpired, "assignment", ""},
      {"12 enrolment kind", zarn::ErrAssignmentTicketExpired, "enrollment", ""},
      {"13 local-state kind", connector::agentstate::ErrNativeSessionOperationJournal, "local_state", ""},
      {"14 registration disabled", zarn::ErrAgentRegistrationDisabled, "platform_denied", ""},
      {"15 reply authentication", nu::ErrReplyAuthentication, "verification", ""},
      {"16 deadline", base::Errorf("admit: %w", base::ErrDeadlineExceeded), "network", ""},
      {"16 udp exchange", nu::ErrUDPExchangeFailed, "network", ""},
      {"17 path error", base::Errorf("save: %w", path), "local_state", ""},
      {"17 permission", base::ErrPermission, "local_state", ""},
      {"18 recovery kind", zarn::ErrCredentialRecoveryRetryRequired, "platform_denied", ""},
      {"19 resource gone", connector::share::ErrResourceUnavailable, "resource_unavailable", ""},
      {"19 local share gone", ErrLocalShareResourceUnavailable, "resource_unavailable", ""},
      {"19 route not serving", connector::share::ErrRouteNotServing, "resource_unavailable", ""},
      {"20 other", base::NewError("something else"), "unknown", ""},
  };
  for (const row& r : rows) {
    auto [category, code] = classifyShareFailure(r.err);
    EXPECT_EQ(category, r.category) << r.name;
    EXPECT_EQ(code, r.code) << r.name;
  }
}

TEST(RedactShareErrorTest, MasksCredentials) {
  // No error gives an empty text, not a placeholder.
  EXPECT_EQ(redactShareError({}), "");
  const std::string text = redactShareError(base::NewError("login failed: Authorization: Bearer abcdefghijklmnop"));
  // Only the absence of the token is checked, so the wording of the mask can change freely.
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos) << text;
}

// Covers what the config builder accepts and what it refuses. An empty CA path and an empty server
// name are both allowed, and a server name may be a host or an IP address but may not carry a
// port, wildcard, blank or slash.
TEST(ConfiguredKIVCommonTest, ServerNamesCAFilesAndProxies) {
  testsupport::TempDir dir;
  testsupport::TestCA ca;
  const std::string caFile = testsupport::TestCA::WriteFile(dir.path(), "ca.pem", ca.CertPEM());
  const std::string junk = testsupport::TestCA::WriteFile(dir.path(), "junk.pem", "not a certificate");
  struct row {
    const char* name;
    std::string ca, server;
    // Each row brings its own environment, so the proxy variables of the machine running the tests
    // play no part. Only the lower-case http_proxy is refused; the upper-case one is accepted and
    // has no effect on the result.
    base::env::MapEnv env;
    const char* err;  // prefix; empty for success
  } rows[] = {
      {"host name", caFile, "tunnel.zarn.example", {}, ""},
      {"IPv6", caFile, "::1", {}, ""},
      {"IPv4", "", "127.0.0.1", {}, ""},
      {"none", "", "", {}, ""},
      {"port", caFile, "tunnel.zarn.example:443", {}, "Zarn tunnel server name must be"},
      {"wildcard", caFile, "*.zarn.example", {}, "Zarn tunnel server name must be"},
      {"leading blank", caFile, " tunnel.zarn.example", {}, "Zarn tunnel server name must be"},
      {"slash", caFile, "tunnel/zarn", {}, "Zarn tunnel server name must be"},
      {"relative CA file", "ca.pem", "tunnel.zarn.example", {}, "Zarn tunnel trusted CA file must use an absolute path"},
      {"unreadable CA file", dir.path() + "/missing.pem", "", {}, "read Zarn tunnel trust: "},
      {"CA file without certificates", junk, "", {}, "read Zarn tunnel trust: "},
      {"lower-case proxy", caFile, "", {{"http_proxy", "http://proxy:3128"}},
       "Zarn local sharing requires direct egress: lowercase http_proxy is set"},
      {"upper-case proxy", caFile, "", {{"HTTP_PROXY", "http://proxy:3128"}}, ""},
  };
  for (const row& r : rows) {
    base::Result<tunnel::config::v1::ClientCommonConfig> cfg = ConfiguredKIVCommon(10, 60, r.ca, r.server, r.env);
    // An empty err marks a row that must succeed. Otherwise it is compared as a prefix, because
    // some messages go on with the underlying cause.
    if (std::string(r.err).empty()) {
      ASSERT_TRUE(cfg.has_value()) << r.name << ": " << cfg.error().Message();
      EXPECT_EQ(cfg->LoginFailExit, true) << r.name;
      // The two leading arguments differ, so swapping the dial timeout and the keep-alive would
      // show here.
      EXPECT_EQ(cfg->Transport.DialServerTimeout, 10) << r.name;
      EXPECT_EQ(cfg->Transport.DialServerKeepAlive, 60) << r.name;
      EXPECT_EQ(cfg->Transport.TLS.Enable, true) << r.name;
      // Verification stays on in every accepted row, including those with neither a CA file nor a
      // server name.
      EXPECT_TRUE(cfg->Transport.TLS.VerifyServerCertificate) << r.name;
      EXPECT_EQ(cfg->Transport.TLS.TrustedCaFile, r.ca) << r.name;
      EXPECT_EQ(cfg->Transport.TLS.ServerName, r.server) << r.name;
      // Holds for the row with HTTP_PROXY set as well: the variable must not find its way into the
      // config.
      EXPECT_EQ(cfg->Transport.ProxyURL, "") << r.name;
    } else {
      ASSERT_FALSE(cfg.has_value()) << r.name;
      EXPECT_TRUE(cfg.error().Message().starts_with(r.err)) << r.name << ": " << cfg.error().Message();
    }
  }
  // The table compares texts only. This checks that callers can recognise the refusal by its error
  // value, with no CA file or server name that could be the cause instead.
  base::env::MapEnv proxied{{"http_proxy", "http://proxy:3128"}};
  EXPECT_TRUE(base::Is(ConfiguredKIVCommon(10, 60, "", "", proxied).error(), ErrDirectEgressRequired));
}

// White space around the identifier is removed, so "  acct_1\n" becomes "acct_1", but a line break
// inside it is refused. So is an identifier that is empty after trimming, or one of 257
// characters.
TEST(ResolveTest, OwnerIdentifiers) {
  struct row {
    const char* name;
    std::string owner;
    const char* want;  // empty: refused
  } rows[] = {
      {"plain", "acct_1", "acct_1"},
      {"trimmed", "  acct_1\n", "acct_1"},
      {"empty", "", ""},
      {"blank", "   ", ""},
      {"line break inside", "acct\n1", ""},
      {"too long", std::string(257, 'a'), ""},
  };
  for (const row& r : rows) {
    auto got = sessionconfig::Resolve(r.owner);
    if (std::string(r.want).empty()) {
      ASSERT_FALSE(got.has_value()) << r.name;
      // Each refusal has to match the shared configuration error and carry its prefix, whatever
      // the particular reason.
      EXPECT_TRUE(base::Is(got.error(), ErrNativeSessionConfiguration)) << r.name;
      EXPECT_TRUE(got.error().Message().starts_with("Zarn Connector native session configuration: ")) << r.name;
    } else {
      ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().Message();
      EXPECT_EQ(got->OwnerID, r.want) << r.name;
    }
  }
}

// A runner that does nothing, and a factory of them that counts.
class idleRunner final : public GroupRunner {
 public:
  base::Task<base::Error> RestartRoute(base::Context, std::string) override { co_return base::Error(); }
  std::map<std::string, connector::share::RouteState> RouteStates() override { return {}; }
  base::Task<base::Error> Run(base::Context) override { co_return base::Error(); }
  base::Task<base::Error> SetRoutes(base::Context, std::vector<connector::share::LocalHTTPRoute>) override {
    co_return base::Error();
  }
};

class countingFactory final : public ClosableGroupFactory {
 public:
  base::Task<base::Result<std::shared_ptr<GroupRunner>>> NewGroupRunner(base::Context, GroupConfig) override {
    runners++;
    co_return std::shared_ptr<GroupRunner>(std::make_shared<idleRunner>());
  }
  base::Error Close() override {
    closes++;
    return base::Error();
  }
  // Atomic because runners can be requested from several threads while the test reads the counts.
  std::atomic<int> runners{0};
  std::atomic<int> closes{0};
};

// An initialiser the test holds until it lets it go; it sees its context's end.
struct heldInit {
  std::atomic<int> calls{0};
  std::atomic<int> started{0};
  // Made in advance, so a test can read its counts even when the deferred factory never hands it
  // on.
  std::shared_ptr<countingFactory> made = std::make_shared<countingFactory>();
  std::promise<void> release;
  // A shared future lets any number of initialiser calls wait for the one release, and calls made
  // after it return at once. The promise can be set only once per object; a second set_value would
  // throw.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sawCancel{false};
  // Not atomic, so a test may change it only while no initialiser is running.
  bool waitForCancel = false;

  // The returned function holds a pointer to this object. The tests therefore declare it before
  // the deferred factory, so that it is destroyed after it.
  GroupFactoryInitializer fn() {
    return [this](const base::Context& ctx) -> base::Result<std::shared_ptr<GroupFactory>> {
      calls++;
      started++;
      // In this mode the call ends only through its context and passes on the context's error,
      // with no factory made.
      if (waitForCancel) {
        ctx.Done().Wait();
        sawCancel = true;
        return std::unexpected(ctx.Err());
      }
      // This path does not look at the context. A cancelled call still waits for the release and
      // then returns a factory, which the test that closes during initialisation relies on.
      released.wait();
      return std::shared_ptr<GroupFactory>(made);
    };
  }
};

// Blocks the calling thread until the request is settled. Tests that need a request pending while
// they do something else run it through std::async.
base::Result<std::shared_ptr<GroupRunner>> newRunner(const std::shared_ptr<DeferredGroupFactory>& f,
                                                     base::Context ctx = base::Background()) {
  return base::BlockOn(f->NewGroupRunner(ctx, GroupConfig{}));
}

TEST(DeferredGroupFactoryTest, TwoCallersInitialiseOnce) {
  heldInit init;
  auto f = NewDeferredGroupFactory(init.fn()).value();
  auto a = std::async(std::launch::async, [&] { return newRunner(f); });
  auto b = std::async(std::launch::async, [&] { return newRunner(f); });
  ASSERT_TRUE(Eventually([&] { return init.started == 1; }));
  // Gives the second caller time to arrive while the first is still held. If it started an
  // initialisation of its own, calls would reach 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  init.release.set_value();
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  EXPECT_EQ(init.calls, 1);
  // One initialisation serves both callers, but each gets a runner of its own from the same
  // delegate.
  EXPECT_EQ(init.made->runners, 2);
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(init.made->closes, 1);
  EXPECT_TRUE(base::Is(newRunner(f).error(), ErrDeferredFactoryClosed));
  ASSERT_FALSE(f->Close());  // the first close's result again
  EXPECT_EQ(init.made->closes, 1);
}

// A failed initialisation must not be remembered. The first caller's cancel ends only its own
// attempt, and the next request runs the initialiser again, which makes two calls in all.
TEST(DeferredGroupFactoryTest, CancelledFirstCallerLeavesTheNextToInitialise) {
  heldInit init;
  init.waitForCancel = true;
  auto f = NewDeferredGroupFactory(init.fn()).value();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto first = std::async(std::launch::async, [&, ctx = ctx] { return newRunner(f, ctx); });
  ASSERT_TRUE(Eventually([&] { return init.started == 1; }));
  cancel();
  base::Result<std::shared_ptr<GroupRunner>> r = first.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  // Shows that the cancel reached the context given to the initialiser, and did not merely end the
  // caller's wait.
  EXPECT_TRUE(init.sawCancel);

  init.waitForCancel = false;
  // Released before the request, because newRunner blocks this thread and nobody else could
  // release it afterwards.
  init.release.set_value();
  EXPECT_TRUE(newRunner(f).has_value());
  EXPECT_EQ(init.calls, 2);
  ASSERT_FALSE(f->Close());
}

// Close arrives while the initialiser is held. It has to wait, then close the factory that still
// comes out, and the pending caller gets the closed error and no runner.
TEST(DeferredGroupFactoryTest, CloseDuringInitialisationClosesWhatItMade) {
  heldInit init;
  auto f = NewDeferredGroupFactory(init.fn()).value();
  auto first = std::async(std::launch::async, [&] { return newRunner(f); });
  ASSERT_TRUE(Eventually([&] { return init.started == 1; }));
  // Runs on its own thread because Close does not return until the initialiser is done, and the
  // release comes from this thread.
  auto closing = std::async(std::launch::async, [&] { return f->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A zero wait only polls: timeout means that Close has not returned.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // waits for it
  init.release.set_value();  // this initialiser ignores the cancel and builds a factory
  base::Result<std::shared_ptr<GroupRunner>> r = first.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDeferredFactoryClosed));
  EXPECT_FALSE(closing.get());
  EXPECT_EQ(init.made->closes, 1);
  // The late factory is closed exactly once and is never asked for a runner.
  EXPECT_EQ(init.made->runners, 0);
}

// A null initialiser is refused at construction. An initialiser that succeeds but returns a null
// factory can be noticed only at the first request, which then fails with a message of its own.
TEST(DeferredGroupFactoryTest, RefusesWhatItCannotUse) {
  EXPECT_EQ(NewDeferredGroupFactory(nullptr).error().Message(), "deferred share group factory requires an initializer");
  auto f = NewDeferredGroupFactory([](const base::Context&) -> base::Result<std::shared_ptr<GroupFactory>> {
             return std::shared_ptr<GroupFactory>();
           }).value();
  EXPECT_EQ(newRunner(f).error().Message(), "deferred share group factory initialized without a delegate");
  // Closing still succeeds although there is no delegate to close.
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(NewNativeGroupFactory(nullptr, nullptr, "1.0").error().Message(),
            "native group factory requires an admitter and KIV common config");
}

}  // namespace
}  // namespace cli::local::daemon
