// The daemon's native group factory against the stand-in: a registered device's admitter knocks
// the stand-in's cell, and a runner serves two local origins through its tunnel server and edge
// with the token the cell issued.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "apps/cli/connector/daemon/manager.h"
#include "apps/cli/connector/daemon/manager_fakes_testing.h"
#include "apps/cli/connector/daemon/runtime.h"
#include "apps/cli/connector/daemon/standin_share_testing.h"
#include "base/exec.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "connector/agentstate/agentstate.h"
#include "connector/share/admitter.h"
#include "connector/share/native_runtime.h"
#include "connector/share/share_testing.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/native_session_operation.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "sdk/zarn/knock.h"
#include "standin/agent_platform.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/share_road.h"
#include "testsupport/http_origin.h"
#include "testsupport/map_dialer.h"
#include "testsupport/temp_dir.h"

namespace cli::local::daemon {
namespace {

namespace share = connector::share;
using testsupport::Eventually;
namespace zarn = sdk::zarn;
namespace ts = standin::tunnelserver;

// Upper limit on how long a stopped runner may take to finish before the test that waits for it
// fails.
constexpr base::Duration kWait = base::kSecond * 20;

class RuntimeStandinTest : public ::testing::Test {
 protected:
  // The state path lies inside tmp_ and stays fixed for the whole test, so a second openRuntime in
  // the same test, or a child process given cfg_.StateDir, finds what the first one stored.
  void SetUp() override { cfg_ = w_.runtimeConfig(tmp_.Join("state")); }

  share::NativeRuntime openRuntime() {
    base::Result<share::NativeRuntime> rt = share::OpenNativeRuntime(base::Background(), cfg_);
    EXPECT_TRUE(rt.has_value()) << rt.error().Message();
    return std::move(*rt);
  }

  // Resolves a slug through the binding of the registered agent. The resource it returns carries
  // the three values the tests pass on: the knock ID, the public key that names the resource, and
  // the routing ID used to fetch through the edge.
  zarn::ConnectorResource connector(share::NativeRuntime& rt, const std::string& slug) {
    auto req = zarn::NewNativeConnectorResourceRequest(slug, "").value();
    auto got = zarn::ResolveRegisteredAgentConnectorResource(base::Background(), rt.Binding.get(),
                                                             req, cfg_.UDPOptions);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got->Resource;
  }

  // The daemon's group factory over the admitter, with the stand-in server's CA.
  base::Result<std::shared_ptr<NativeGroupFactory>> nativeFactory(
      std::shared_ptr<share::NativeAdmitter> native) {
    auto c =
        ConfiguredKIVCommon(10, 60, tmp_.WriteFile("ca.pem", srv_->CACertPEM()), "localhost", env_);
    if (!c) return std::unexpected(c.error());
    // The factory is handed a pointer to this config, so it is stored in the fixture, where it
    // outlives this call, and not in a local variable.
    common_ = std::move(*c);
    return NewNativeGroupFactory(NewResourceAdmitter(std::move(native)), &*common_, "9.9.9");
  }

  std::shared_ptr<share::NativeAdmitter> admitter(share::NativeRuntime& rt) {
    auto a = share::NewNativeAdmitter(base::Background(), &rt);
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return *a;
  }

  std::string get(const std::string& routingID) { return w_.get(routingID); }

  // Counts the session operations recorded for a resource by opening a separate store on the state
  // directory. It needs agentID_ to be set first. A load failure returns 0 but also fails the
  // test, so a zero caused by an error cannot pass unnoticed.
  size_t journalled(const std::string& resource) {
    auto sdkStore = connector::agentstate::NewSDKStore(cfg_.StateDir, agentID_);
    EXPECT_TRUE(sdkStore.has_value()) << sdkStore.error().Message();
    std::unique_ptr<share::nativeStateStore> store = share::wrapSDKStore(std::move(*sdkStore));
    auto ops = store->LoadSessionOperations(base::Background(), resource);
    EXPECT_TRUE(ops.has_value()) << ops.error().Message();

    (void)store->Close();
    return ops ? ops->size() : 0;
  }

  // Declared first and therefore destroyed last, so the directory outlasts the members below it.
  testsupport::TempDir tmp_;
  testing::StandinShareWorld w_;
  // These three references are bound to members of w_, so they must stay declared after it:
  // members are initialised in declaration order.
  std::unique_ptr<standin::AgentPlatform>& platform_ = w_.platform;
  std::shared_ptr<ts::Server>& srv_ = w_.srv;
  std::shared_ptr<ts::AdmissionBook>& book_ = w_.book;
  share::NativeRuntimeConfig cfg_;
  // Left empty by SetUp. A test copies it from the opened runtime before its first call to
  // journalled.
  std::string agentID_;
  // Never filled, so the config builder is handed no proxy variable even when the shell running
  // the tests has http_proxy set, which would make it refuse.
  base::env::MapEnv env_;
  std::optional<tunnel::config::v1::ClientCommonConfig> common_;
};

TEST_F(RuntimeStandinTest, RegisteredDeviceServesTwoOriginsWithTheCellsToken) {
  share::NativeRuntime rt = openRuntime();
  agentID_ = rt.AgentID;
  const zarn::ConnectorResource a = connector(rt, "web-a");
  const zarn::ConnectorResource b = connector(rt, "web-b");
  std::shared_ptr<share::NativeAdmitter> native = admitter(rt);

  auto factory = nativeFactory(native);
  ASSERT_TRUE(factory.has_value()) << factory.error().Message();

  testsupport::HTTPOrigin webA("web-a"), webB("web-b");
  GroupConfig cfg;
  // The group knocks with the identifiers of the first resource only. The second one gets just a
  // route, which is why a single admission is expected further down although two origins are
  // served.
  cfg.KnockResourceID = a.KnockResourceID;
  cfg.ResourceID = a.ResourcePublicKey;
  int i = 0;
  for (const auto& [r, o] : {std::pair{&a, &webA}, std::pair{&b, &webB}}) {
    share::LocalHTTPRoute route;
    route.RouteID = base::Sprintf("web-%d", i++);
    auto hp = base::net::SplitHostPort(o->Addr()).value();
    route.LocalIP = std::string(hp.first);
    route.LocalPort = std::stoi(std::string(hp.second));
    route.ResourcePublicKey = r->ResourcePublicKey;
    route.ConnectorRoutingID = r->ConnectorRoutingID;
    cfg.Routes.push_back(route);
  }
  // Atomic because the runner's callback adds to it while the test thread polls it. It is captured
  // by reference, so it has to outlive the runner.
  std::atomic<int> serving{0};
  cfg.Events.OnRouteServing = [&](const std::string&) { serving++; };
  auto runner = base::BlockOn((*factory)->NewGroupRunner(base::Background(), cfg));
  ASSERT_TRUE(runner.has_value()) << runner.error().Message();

  auto [runCtx, stop] = base::WithCancel(base::Background());
  // The coroutine captures a copy, and closing that copy wakes the wait on this one.
  base::Broadcast ended;
  std::atomic<bool> runErr{false};
  // A coroutine lambda reads its captures from the closure object, not from its own frame. The
  // closure therefore has a name and lives to the end of the test; spawning a temporary would
  // leave the captures dangling at the first suspension.
  auto run = [r = *runner, ctx = runCtx, ended, &runErr]() -> base::Task<void> {
    base::Error err = co_await r->Run(ctx);
    // Cancellation is the expected result of stop(), so only a different error counts as a
    // failure. The flag is written before ended is closed, so it is final once the wait below
    // returns.
    runErr = static_cast<bool>(err) && !base::Is(err, base::ErrCanceled);
    ended.Close();
  };
  base::Spawn("runner", run());

  ASSERT_TRUE(Eventually([&] { return get(a.ConnectorRoutingID) == "web-a"; }))
      << get(a.ConnectorRoutingID);
  EXPECT_EQ(get(b.ConnectorRoutingID), "web-b");
  EXPECT_TRUE(Eventually([&] { return serving.load() >= 2; }));  // reported on the next route check
  // One admission for the first resource, with both origins answering, shows that the two routes
  // share one token.
  const std::vector<ts::BookAdmission> issued = book_->All();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].protected_resource, a.ResourcePublicKey);
  EXPECT_EQ(native->liveForTest(), 1u);

  stop();
  // Select yields the index of whichever is ready first: 0 is the runner's end, and anything else
  // means the deadline passed.
  ASSERT_EQ(base::BlockOn(base::Select(ended, base::DeadlineAfter(base::RealClock(), kWait))), 0);
  EXPECT_FALSE(runErr.load());
  // Checked before the factory is closed, so it is the end of the runner that must release the
  // admission, not the factory's Close.
  EXPECT_EQ(native->liveForTest(), 0u);
  EXPECT_EQ(book_->All()[0].state, ts::AdmissionState::kClosed);
  ASSERT_FALSE((*factory)->Close());
  EXPECT_EQ(journalled(a.ResourcePublicKey), 0u);
}

TEST_F(RuntimeStandinTest, GoneResourceIsPermanentlyUnavailable) {
  share::NativeRuntime rt = openRuntime();
  agentID_ = rt.AgentID;
  const zarn::ConnectorResource a = connector(rt, "web-a");
  std::shared_ptr<share::NativeAdmitter> native = admitter(rt);
  // Done after the resource was resolved, so that the lookup succeeds and it is the knock that
  // gets refused.
  platform_->MarkResourceGone(a.ResourcePublicKey);
  base::Result<share::Admission> got =
      native->Admit(base::Background(), a.KnockResourceID, a.ResourcePublicKey);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), share::ErrResourceUnavailable));
  // The error also matches ErrResourceUnavailable, which by itself is classed as
  // resource_unavailable. The refusal code carried with it takes precedence, so the result is
  // platform_denied with 52004.
  EXPECT_EQ(classifyShareFailure(got.error()),
            std::make_pair(std::string("platform_denied"), std::string("52004")));
  ASSERT_FALSE(native->Close());
  // A refused knock must not leave a record behind for a later sweep to work on.
  EXPECT_EQ(journalled(a.ResourcePublicKey), 0u);
}

// The child of the next test: opens the runtime warm, admits the resource and waits to be
// killed. It runs only when the parent starts it with its settings in the environment.
TEST(RuntimeStandinChild, AdmitsThenWaits) {
  const char* state = std::getenv("ZARN_TEST_CHILD_STATE");
  if (state == nullptr) GTEST_SKIP() << "run by OrphanSweepClosesWhatAKilledProcessLeft";
  base::net::StaticResolver resolver;
  testsupport::MapDialer dialer;
  dialer.MapHost(resolver, standin::AgentPlatform::HubHost(), 443,
                 std::getenv("ZARN_TEST_CHILD_HUB"));
  dialer.MapHost(resolver, standin::AgentPlatform::CellHost(1), 443,
                 std::getenv("ZARN_TEST_CHILD_CELL"));
  share::NativeRuntimeConfig cfg;
  cfg.StateDir = state;
  cfg.UDPOptions = {zarn::WithAgentRuntimeUDPTransport(&resolver, &dialer),
                    zarn::WithAgentRuntimeUDPTimeout(base::kSecond * 2)};
  cfg.SessionOperations.OwnerID = "owner_1";
  base::Result<share::NativeRuntime> rt = share::OpenNativeRuntime(base::Background(), cfg);
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  auto admitter = share::NewNativeAdmitter(base::Background(), &*rt).value();
  base::Result<share::Admission> a =
      admitter->Admit(base::Background(), std::getenv("ZARN_TEST_CHILD_KNOCK"),
                      std::getenv("ZARN_TEST_CHILD_RESOURCE"));
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  // Printed only after the admission succeeded, since the parent kills the child as soon as it
  // reads this. Standard output is a pipe here and so fully buffered; without the flush the text
  // would stay in the buffer and the parent would block in read.
  std::printf("CHILD-ADMITTED\n");
  std::fflush(stdout);
  // Never returns, so no destructor gets a chance to close the admission before the kill.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A process killed after its knock leaves the operation journalled as mapped; the next
// admitter's orphan sweep closes the session and clears the journal.
TEST_F(RuntimeStandinTest, OrphanSweepClosesWhatAKilledProcessLeft) {
  std::string resource, knock;
  {
    // Registers the device and resolves the resource, then lets the runtime go at the end of the
    // scope, before the child opens the same state directory. Only the two strings are carried
    // out.
    share::NativeRuntime rt = openRuntime();
    agentID_ = rt.AgentID;
    const zarn::ConnectorResource a = connector(rt, "web-a");
    resource = a.ResourcePublicKey;
    knock = a.KnockResourceID;
  }
  char self[4096] = {};
  // readlink adds no terminating zero. The zeroed buffer and the size less one guarantee that the
  // path ends in one.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  base::exec::Cmd cmd;
  cmd.path = self;
  // The test binary starts itself again, and the filter limits that run to the child test.
  cmd.args = {self, "--gtest_filter=RuntimeStandinChild.AdmitsThenWaits"};
  std::vector<std::string> env;
  // The child keeps the parent's environment and gets the settings added at the end.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("ZARN_TEST_CHILD_STATE=" + cfg_.StateDir);
  env.push_back("ZARN_TEST_CHILD_HUB=" + platform_->Hub().Addr().String());
  env.push_back("ZARN_TEST_CHILD_CELL=" + platform_->Cell(1).Addr().String());
  env.push_back("ZARN_TEST_CHILD_KNOCK=" + knock);
  env.push_back("ZARN_TEST_CHILD_RESOURCE=" + resource);
  cmd.env = env;
  cmd.std_out = base::exec::Stdio::Pipe();
  cmd.std_err = base::exec::Stdio::Inherit();
  base::Result<base::exec::Process> child = base::exec::Start(base::Background(), cmd);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  std::string out;
  char buf[4096];
  // Output is collected because the marker may be split over two reads or follow gtest's own
  // lines. A result of 0 or less means the child ended or the read failed; the assertion after the
  // loop then prints what arrived.
  while (out.find("CHILD-ADMITTED") == std::string::npos) {
    const ssize_t n = ::read(child->Stdout().Get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(out.find("CHILD-ADMITTED"), std::string::npos) << out;
  // SIGKILL cannot be caught, so the child runs no cleanup. Waiting for it makes sure it is gone
  // before its journal is read.
  ASSERT_FALSE(child->Signal(SIGKILL));
  base::Result<base::exec::ExitStatus> status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);

  // The starting point for the sweep: one record in the journal and the session still live at the
  // cell. Without these checks the test could pass with nothing to sweep.
  ASSERT_EQ(journalled(resource), 1u);
  ASSERT_EQ(book_->All().size(), 1u);
  EXPECT_EQ(book_->All()[0].state, ts::AdmissionState::kLive);

  share::NativeRuntime rt = openRuntime();
  // Creating the admitter is enough to start the sweep; the test makes no Admit call.
  std::shared_ptr<share::NativeAdmitter> native = admitter(rt);
  ASSERT_TRUE(Eventually([&] { return book_->All()[0].state == ts::AdmissionState::kClosed; }));
  // The sweep goes on until the cell reports the operation complete and the record is deleted.
  EXPECT_TRUE(Eventually([&] { return journalled(resource) == 0; }));
  ASSERT_FALSE(native->Close());
}

// The share manager over the native factory: two shares served through the edge in one group; one
// turned off in the registry and triggered is withdrawn while the other keeps answering.
TEST_F(RuntimeStandinTest, ShareManagerWithdrawsAShareTurnedOff) {
  share::NativeRuntime rt = openRuntime();
  agentID_ = rt.AgentID;
  const zarn::ConnectorResource a = connector(rt, "web-a");
  const zarn::ConnectorResource b = connector(rt, "web-b");
  std::shared_ptr<share::NativeAdmitter> native = admitter(rt);
  auto factory = nativeFactory(native);
  ASSERT_TRUE(factory.has_value()) << factory.error().Message();

  testsupport::HTTPOrigin webA("web-a"), webB("web-b");
  auto registry = std::make_shared<testing::FakeRegistry>();
  int i = 0;
  for (const auto& [r, o] : {std::pair{&a, &webA}, std::pair{&b, &webB}}) {
    state::LocalShare s = testing::testShare(i++);
    auto hp = base::net::SplitHostPort(o->Addr()).value();
    s.LocalIP = std::string(hp.first);
    s.LocalPort = std::stoi(std::string(hp.second));
    // The resource's public key serves as the share's ID, and the test later looks the share up
    // under it.
    s.ResourceID = r->ResourcePublicKey;
    s.KnockResourceID = r->KnockResourceID;
    s.ConnectorRoutingID = r->ConnectorRoutingID;
    registry->put(s);
  }
  auto m = std::make_shared<Manager>(registry, *factory, base::RealClock());
  auto [ctx, stop] = base::WithCancel(base::Background());
  // Run works in the background, and the future delivers its final error, which the test reads
  // after stop().
  std::future<base::Error> run = testing::launch(m->Run(ctx));

  ASSERT_TRUE(Eventually([&] { return get(a.ConnectorRoutingID) == "web-a"; }))
      << get(a.ConnectorRoutingID);
  ASSERT_TRUE(Eventually([&] { return get(b.ConnectorRoutingID) == "web-b"; }))
      << get(b.ConnectorRoutingID);
  EXPECT_EQ(m->Running().size(), 2u);

  state::LocalShare off = registry->get(b.ResourcePublicKey);
  // The changed copy is put back under the same ID and replaces the entry, then Trigger makes the
  // manager act on it.
  off.DesiredState = "off";
  registry->put(off);
  m->Trigger();
  // Only the loss of the origin's answer is required; what the edge returns instead is left open.
  ASSERT_TRUE(Eventually([&] { return get(b.ConnectorRoutingID) != "web-b"; }));
  EXPECT_EQ(get(a.ConnectorRoutingID), "web-a");
  EXPECT_EQ(m->Running().size(), 1u);

  stop();
  // The manager has to finish before the factory it takes runners from is closed.
  EXPECT_TRUE(base::Is(testing::await(run), base::ErrCanceled));
  ASSERT_FALSE((*factory)->Close());
  EXPECT_EQ(native->liveForTest(), 0u);
}

}  // namespace
}  // namespace cli::local::daemon
