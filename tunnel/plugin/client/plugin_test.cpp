#include "tunnel/plugin/client/plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/temp_dir.h"
#include "tunnel/util/log/log.h"

namespace tunnel::plugin::client {
namespace {

class lockedWriter : public base::net::Writer {
 public:
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu);
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

std::shared_ptr<lockedWriter> captureLog() {
  auto out = std::make_shared<lockedWriter>();
  util::log::SetLogger(std::make_shared<util::log::Logger>(
      util::log::Options{.output = out, .level = util::log::Level::kTrace, .caller = false}));
  return out;
}

std::shared_ptr<Plugin> unixPlugin(const std::string& path) {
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
  for (const tc& c : {tc{missing, ENOENT}, tc{deaf, ECONNREFUSED}}) {
    auto log = captureLog();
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
    ASSERT_FALSE(base::net::ReadFull(**origin, std::span(reinterpret_cast<uint8_t*>(got.data()), 39)));
    EXPECT_EQ(got.substr(0, 39), "PROXY TCP4 1.2.3.4 127.0.0.1 5 6\r\nhello");
    ASSERT_FALSE((*origin)->Write("back"));
    std::string back(4, '\0');
    ASSERT_FALSE(base::net::ReadFull(*user, std::span(reinterpret_cast<uint8_t*>(back.data()), 4)));
    EXPECT_EQ(back, "back");
    std::vector<uint8_t> buf(8);
    if (userCloses) {
      (void)user->Close();
      EXPECT_FALSE((*origin)->Read(buf));
    } else {
      (void)(*origin)->Close();
      EXPECT_FALSE(user->Read(buf));
    }
    h.join();
    EXPECT_TRUE(handled);
  }
}

TEST(ListenerTest, SixtyFourPlacesThenPutBlocks) {
  auto l = NewProxyListener();
  EXPECT_EQ(l->Addr().Network(), "tcp");
  for (int i = 0; i < 64; ++i) {
    auto [a, b] = base::net::Pipe();
    ASSERT_FALSE(l->PutConn(a));
  }
  std::atomic<bool> put{false};
  auto [extra, peer] = base::net::Pipe();
  std::thread t([&, extra = extra] {
    EXPECT_FALSE(l->PutConn(extra));
    put = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(put);
  ASSERT_TRUE(l->Accept());
  t.join();
  EXPECT_TRUE(put);
  EXPECT_FALSE(l->Close());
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

}  // namespace
}  // namespace tunnel::plugin::client
