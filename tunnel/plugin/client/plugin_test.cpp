/*
 * Tests the plugin registry, the unix_domain_socket and virtual_net plugins and the in-process
 * listener without a server. A pipe plays the work connection: the plugin gets one end and the
 * test holds the other as the user or peer. Plugins are made through Create, so the built-in ones
 * must be registered first. Where a plugin reports a failure only in the log, the test captures
 * the log and searches its text.
 */
#include "tunnel/plugin/client/plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/temp_dir.h"
#include "tunnel/util/log/capture_testing.h"
#include "tunnel/vnet/mem_device_testing.h"

namespace tunnel::plugin::client {
namespace {

using util::log::CaptureLines;

std::shared_ptr<Plugin> unixPlugin(const std::string& path) {
  // Repeated here so that each test also works when run alone.
  RegisterBuiltinPlugins();
  config::v1::UnixDomainSocketPluginOptions opts;
  opts.Type = "unix_domain_socket";
  opts.UnixPath = path;
  auto p = Create("unix_domain_socket", PluginContext{.Name = "web"}, opts);
  EXPECT_TRUE(p);
  return *p;
}

TEST(PluginRegistryTest, UnknownAndDuplicateNames) {
  RegisterBuiltinPlugins();
  RegisterBuiltinPlugins();  // a second call does nothing
  config::v1::UnixDomainSocketPluginOptions opts;
  auto p = Create("nobody", PluginContext{}, opts);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "plugin [nobody] is not registered");
  // The death test runs Register in a child process, so this process lives on and its registry
  // still serves the Create below. The pattern is a regular expression, hence the escaped
  // brackets.
  EXPECT_DEATH(Register("unix_domain_socket", NewUnixDomainSocketPlugin),
               "plugin \\[unix_domain_socket\\] is already registered");
  auto u = Create("unix_domain_socket", PluginContext{}, opts);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->Name(), "unix_domain_socket");
}

TEST(UnixDomainSocketPluginTest, UnreachableOriginLogsTheErrnoOnly) {
  testsupport::TempDir dir;
  std::string missing = dir.path() + "/missing.sock";
  std::string deaf = dir.path() + "/deaf.sock";
  {
    // A socket file nobody listens on any more.
    auto l = base::net::ListenUnix(deaf, 0600);
    ASSERT_TRUE(l);
    (*l)->SetUnlinkOnClose(false);
    (void)(*l)->Close();
  }
  struct tc {
    std::string path;
    int errnum;
  };
  // The first path has no file, so connecting gives ENOENT. The second still has its socket file,
  // because unlinking on close was turned off, but no listener behind it, which gives
  // ECONNREFUSED.
  for (const tc& c : {tc{missing, ENOENT}, tc{deaf, ECONNREFUSED}}) {
    // Capturing starts before Handle so that its warning is not missed.
    auto log = CaptureLines();
    auto [work, user] = base::net::Pipe();
    unixPlugin(c.path)->Handle(base::Background(), ConnectionInfo{.Conn = work,
                                                                  .UnderlyingConn = work});
    std::vector<uint8_t> buf(4);
    auto n = user->Read(buf);
    EXPECT_FALSE(n);  // the work connection was closed
    std::string text = log->Text();
    EXPECT_NE(text.find(base::Sprintf("[W] local Unix socket origin is unavailable (errno %d)",
                                      c.errnum)),
              std::string::npos)
        << text;
    // Both socket paths lie under the directory, so this one search shows that neither was logged.
    EXPECT_EQ(text.find(dir.path()), std::string::npos) << text;
  }
}

TEST(UnixDomainSocketPluginTest, HeaderFirstThenJoinUntilEitherSideCloses) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/origin.sock";
  auto l = base::net::ListenUnix(path, 0600);
  ASSERT_TRUE(l);
  for (bool userCloses : {true, false}) {
    SCOPED_TRACE(userCloses ? "user closes" : "origin closes");
    auto [work, user] = base::net::Pipe();
    std::atomic<bool> handled{false};
    // Handle may stay until the joined connections end, so it gets its own thread while the test
    // plays both user and origin.
    std::thread h([&, work = work] {
      unixPlugin(path)->Handle(base::Background(),
                               ConnectionInfo{.Conn = work,
                                              .UnderlyingConn = work,
                                              .ProxyProtocolHeader = "PROXY TCP4 1.2.3.4 127.0.0.1 5 6\r\n"});
      handled = true;
    });
    auto origin = (*l)->Accept();
    ASSERT_TRUE(origin);
    ASSERT_FALSE(user->Write("hello"));
    std::string got(40, '\0');
    // The header takes 34 bytes and "hello" 5, together 39. ReadFull gathers them even when they
    // arrive in pieces, and the comparison shows that the header came before the payload.
    ASSERT_FALSE(base::net::ReadFull(**origin, std::span(reinterpret_cast<uint8_t*>(got.data()), 39)));
    EXPECT_EQ(got.substr(0, 39), "PROXY TCP4 1.2.3.4 127.0.0.1 5 6\r\nhello");
    ASSERT_FALSE((*origin)->Write("back"));
    std::string back(4, '\0');
    ASSERT_FALSE(base::net::ReadFull(*user, std::span(reinterpret_cast<uint8_t*>(back.data()), 4)));
    EXPECT_EQ(back, "back");
    std::vector<uint8_t> buf(8);
    // Whichever side closes, the read on the opposite side must fail, which shows that the close
    // was carried across the join.
    if (userCloses) {
      (void)user->Close();
      EXPECT_FALSE((*origin)->Read(buf));
    } else {
      (void)(*origin)->Close();
      EXPECT_FALSE(user->Read(buf));
    }
    // Returns only once Handle has, so handled is settled before it is checked.
    h.join();
    EXPECT_TRUE(handled);
  }
}

TEST(ListenerTest, SixtyFourPlacesThenPutBlocks) {
  auto l = NewProxyListener();
  EXPECT_EQ(l->Addr().Network(), "tcp");
  for (int i = 0; i < 64; ++i) {
    auto [a, b] = base::net::Pipe();
    // A base::Error is true when it holds an error, so ASSERT_FALSE here means the connection was
    // taken.
    ASSERT_FALSE(l->PutConn(a));
  }
  std::atomic<bool> put{false};
  auto [extra, peer] = base::net::Pipe();
  // This is the 65th connection, and its PutConn blocks, so it needs a thread of its own.
  std::thread t([&, extra = extra] {
    EXPECT_FALSE(l->PutConn(extra));
    put = true;
  });
  // Gives the thread time to reach PutConn; put still being false then means it is waiting for
  // room.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(put);
  // Frees one place, which the waiting connection takes: 64 - 1 + 1 leaves 64 queued for the loop
  // after Close.
  ASSERT_TRUE(l->Accept());
  t.join();
  EXPECT_TRUE(put);
  EXPECT_FALSE(l->Close());
  // Closing a second time must succeed too.
  EXPECT_FALSE(l->Close());
  // What was queued is still handed out, then "listener closed".
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(l->Accept());
  auto end = l->Accept();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "listener closed");
  // A refused connection is closed.
  auto [late, latePeer] = base::net::Pipe();
  EXPECT_TRUE(l->PutConn(late));
  std::vector<uint8_t> buf(1);
  EXPECT_FALSE(latePeer->Read(buf));
}

// An IPv4 header from src to dst, and nothing else.
std::vector<uint8_t> ipv4(std::string_view src, std::string_view dst) {
  std::vector<uint8_t> p(20);
  // Version 4 in the high half, and a header length of 5 words of 4 bytes, 20 in all, in the low
  // half.
  p[0] = 0x45;
  // The low byte of the total length, equal to the header's 20 bytes as no payload follows.
  p[3] = 20;
  auto s = base::net::ParseIP(src)->As4(), d = base::net::ParseIP(dst)->As4();
  // The source address fills bytes 12 to 15 and the destination bytes 16 to 19. The checksum stays
  // zero.
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

// Links go to the controller as server connections; Close ends them, and their sources are
// forgotten. Without a controller a link is closed with a warning.
TEST(VirtualNetPluginTest, LinksAndClose) {
  RegisterBuiltinPlugins();
  config::v1::VirtualNetPluginOptions opts;
  opts.Type = "virtual_net";
  auto log = CaptureLines();
  {
    auto p = Create("virtual_net", PluginContext{.Name = "vnet"}, opts);
    ASSERT_TRUE(p);
    auto [work, peer] = base::net::Pipe();
    (*p)->Handle(base::Background(), ConnectionInfo{.Conn = work});
    std::array<uint8_t, 1> one;
    EXPECT_FALSE(peer->Read(one).has_value());
    EXPECT_NE(log->Text().find("[W] virtual_net: the virtual network is not running, closing the work connection"),
              std::string::npos) << log->Text();
  }
  // Stands in for the network device: packets the controller delivers come out of written, and
  // packets sent to batches enter as if the device had read them.
  auto mem = std::make_shared<vnet::MemDevice>();
  auto controller = vnet::NewMemController("10.8.0.1/24", mem);
  // Run occupies its thread until Stop is called at the end of the test.
  std::thread run([controller] { (void)controller->Run(); });
  auto p = Create("virtual_net", PluginContext{.Name = "vnet", .VnetController = controller}, opts);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "virtual_net");
  std::vector<std::shared_ptr<base::net::Conn>> peers;
  for (std::string_view src : {"10.8.0.7", "10.8.0.8"}) {
    auto [work, peer] = base::net::Pipe();
    (*p)->Handle(base::Background(), ConnectionInfo{.Conn = work});
    ASSERT_FALSE(vnet::WriteMessage(*peer, ipv4(src, "10.8.0.1")));
    // Waiting for the packet to reach the device shows that the controller has handled this link's
    // source before an answer to it is sent.
    ASSERT_TRUE(mem->written.RecvTimeout(base::kSecond * 10).has_value());
    // Keeps the test's end of each link open beyond its round of the loop.
    peers.push_back(peer);
  }
  // An answer finds its link.
  mem->batches.Send({ipv4("10.8.0.1", "10.8.0.8")});
  auto answer = vnet::ReadMessage(*peers[1]);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, ipv4("10.8.0.1", "10.8.0.8"));
  EXPECT_FALSE((*p)->Close());
  for (auto& peer : peers) EXPECT_FALSE(vnet::ReadMessage(*peer).has_value());
  // Once both loops have ended, neither source routes anywhere.
  for (int i = 0; i < 1000 && log->Text().find("no route found for packet from 10.8.0.1 to 10.8.0.8") ==
                                   std::string::npos; ++i) {
    // The links' loops end some time after Close, and a packet sent too early need not log the
    // line. So it is sent again each round, for up to 1000 rounds with 5 ms pauses, about 5
    // seconds.
    mem->batches.Send({ipv4("10.8.0.1", "10.8.0.8")});
    (void)base::RealClock().Sleep(base::Background(), base::kMillisecond * 5);
  }
  EXPECT_NE(log->Text().find("no route found for packet from 10.8.0.1 to 10.8.0.8"), std::string::npos);
  (void)controller->Stop();
  run.join();
}

}  // namespace
}  // namespace tunnel::plugin::client
