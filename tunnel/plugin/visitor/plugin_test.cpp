/*
 * Tests creation by name, the parsing of destinations, and the loop that links a visitor to the
 * virtual network again and again. The link tests run a real controller over an in-memory device
 * on its own thread and collect the links the plugin hands out in a channel. Time between links
 * comes from a fake clock: a test closes a link, waits until the plugin's loop sleeps on the
 * clock, reads the pending wake, and advances the clock to get the next link.
 */
#include "tunnel/plugin/visitor/plugin.h"

#include <gtest/gtest.h>

#include <thread>

#include "testsupport/fake_clock.h"
#include "tunnel/util/log/capture_testing.h"
#include "tunnel/util/net/wrappers.h"
#include "tunnel/vnet/mem_device_testing.h"

namespace tunnel::plugin::visitor {
namespace {

class nopPlugin : public Plugin {
 public:
  base::Error Close() override { return {}; }
  std::string Name() const override { return "nop"; }
  void Start() override {}
};

TEST(VisitorPluginRegistryTest, RegisterCreateAndRefuse) {
  config::v1::VirtualNetVisitorPluginOptions opts;
  auto missing = Create("nop", PluginContext{}, opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "plugin [nop] is not registered");
  std::string seen;
  // The process-wide registry keeps this creator, which refers to the local seen, so nothing may
  // create "nop" once the test has returned.
  Register("nop", [&](const PluginContext& pctx, const config::v1::VisitorPluginOptions&)
                      -> base::Result<std::shared_ptr<Plugin>> {
    seen = pctx.Name;
    return std::make_shared<nopPlugin>();
  });
  auto p = Create("nop", PluginContext{.Name = "v"}, opts);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "nop");
  EXPECT_EQ(seen, "v");
  // The registration ends the process, so the death test runs it in a child. The brackets are
  // escaped because the expected text is a regular expression.
  EXPECT_DEATH(Register("nop", nullptr), "plugin \\[nop\\] is already registered");
}

config::v1::VirtualNetVisitorPluginOptions vnetOptions(std::string dest) {
  config::v1::VirtualNetVisitorPluginOptions o;
  o.Type = "virtual_net";
  o.DestinationIP = std::move(dest);
  return o;
}

TEST(VirtualNetVisitorPluginTest, Destinations) {
  RegisterBuiltinPlugins();
  struct Case {
    std::string dest;
    std::string want;  // the route, or the error
  };
  const Case cases[] = {
      {"100.86.0.2", "100.86.0.2/32"},
      {"fd00::2", "fd00::2/128"},
      {"", "destinationIP is required"},
      {"100.86.0", "invalid destination IP address [100.86.0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    auto p = Create("virtual_net", PluginContext{.Name = "v"}, vnetOptions(c.dest));
    // A good destination that is refused fails here as well, since its wanted route matches no
    // error text.
    if (!p) {
      EXPECT_EQ(p.error().Message(), c.want);
      continue;
    }
    auto* v = dynamic_cast<VirtualNetPlugin*>(p->get());
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->Routes().size(), 1u);
    EXPECT_EQ(v->Routes()[0].String(), c.want);
    EXPECT_EQ((*p)->Name(), "virtual_net");
  }
}

// The links the plugin hands out, and its waits between them on the fake clock.
struct linkFixture {
  testsupport::FakeClock clock;
  std::shared_ptr<vnet::MemDevice> mem = std::make_shared<vnet::MemDevice>();
  std::shared_ptr<vnet::Controller> controller = vnet::NewMemController("100.86.0.1/24", mem);
  // Started by the member initialiser, so controller has to be declared above it.
  std::thread run{[c = controller] { (void)c->Run(); }};
  // Buffered, so the plugin's loop can hand over a link before the test asks for it.
  base::Chan<std::shared_ptr<base::net::Conn>> links{16};
  std::shared_ptr<Plugin> plugin;

  linkFixture() {
    RegisterBuiltinPlugins();
    auto p = Create("virtual_net",
                    PluginContext{.Name = "peer",
                                  .Ctx = base::Background(),
                                  .VnetController = controller,
                                  .SendConnToVisitor = [links = links](std::shared_ptr<base::net::Conn> c) {
                                    (void)links.TrySend(std::move(c));
                                  },
                                  .Clock = &clock},
                    vnetOptions("100.86.0.2"));
    EXPECT_TRUE(p);
    plugin = *p;
    plugin->Start();
  }
  // The plugin is closed while its controller still runs. Stop comes before join, which waits for
  // Run to return.
  ~linkFixture() {
    (void)plugin->Close();
    (void)controller->Stop();
    run.join();
  }
  // Null after a timeout or for a link of another type, so callers assert on the result before
  // using it.
  std::shared_ptr<util::net::CloseNotifyConn> nextLink() {
    auto l = links.RecvTimeout(base::kSecond * 10);
    EXPECT_TRUE(l.has_value());
    return l ? std::dynamic_pointer_cast<util::net::CloseNotifyConn>(*l) : nullptr;
  }
  // The wait that follows the end of a link.
  base::Duration waitAfter(util::net::CloseNotifyConn& link, base::Error err) {
    (void)link.CloseWithError(err);
    // One sleeper on the clock means the loop has dealt with the close and chosen its delay, so
    // the next wake is that delay.
    EXPECT_TRUE(clock.BlockUntil(1));
    return clock.NextWake().value_or(base::Duration());
  }
};

TEST(VirtualNetVisitorPluginTest, BackOffBetweenLinks) {
  linkFixture f;
  // The link carries the route's packets.
  auto link = f.nextLink();
  ASSERT_TRUE(link);
  std::vector<uint8_t> packet(20);
  packet[0] = 0x45;
  packet[3] = 20;
  packet[12] = 100, packet[13] = 86, packet[14] = 0, packet[15] = 1;
  packet[16] = 100, packet[17] = 86, packet[18] = 0, packet[19] = 2;
  f.mem->batches.Send({packet});
  auto got = vnet::ReadMessage(*link);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, packet);

  const base::Duration s = base::kSecond;
  // Five errors in a row: the fourth and fifth both wait the maximum, which shows that the
  // doubling stops there.
  const base::Duration want[] = {s * 60, s * 120, s * 240, s * 300, s * 300};
  for (base::Duration w : want) {
    EXPECT_EQ(f.waitAfter(*link, base::Errorf("visitor failed")), w);
    f.clock.Advance(w);
    link = f.nextLink();
    ASSERT_TRUE(link);
  }
  // A clean end waits 10 s and starts the count again.
  EXPECT_EQ(f.waitAfter(*link, {}), s * 10);
  f.clock.Advance(s * 10);
  link = f.nextLink();
  ASSERT_TRUE(link);
  // Without the reset by the clean end this would be the sixth error and wait 300 s.
  EXPECT_EQ(f.waitAfter(*link, base::Errorf("again")), s * 60);
  // Close during the wait: no further link.
  EXPECT_FALSE(f.plugin->Close());
  // The wait would have ended here and produced a link, had Close not cancelled it.
  f.clock.Advance(s * 60);
  EXPECT_FALSE(f.links.RecvTimeout(base::kMillisecond * 100).has_value());
}

// Close during a link closes the controller's end, and the route is gone.
TEST(VirtualNetVisitorPluginTest, CloseDuringALink) {
  // Declared before the fixture, so the capture outlasts the fixture's threads.
  auto log = util::log::CaptureLines();
  linkFixture f;
  auto link = f.nextLink();
  ASSERT_TRUE(link);
  EXPECT_FALSE(f.plugin->Close());
  std::array<uint8_t, 1> one;
  // The read fails because Close shut the other end of the pipe.
  EXPECT_FALSE(link->Read(one).has_value());
  // Handed straight to the controller, past the device; its warning shows that no route is left
  // for the address.
  f.controller->HandlePacket(std::vector<uint8_t>{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 100, 86, 0, 1,
                                                  100, 86, 0, 2});
  EXPECT_NE(log->Text().find("no route found for packet from 100.86.0.1 to 100.86.0.2"), std::string::npos)
      << log->Text();
  EXPECT_FALSE(f.links.RecvTimeout(base::kMillisecond * 100).has_value());
}

}  // namespace
}  // namespace tunnel::plugin::visitor
