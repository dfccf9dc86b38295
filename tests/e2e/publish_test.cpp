// `zarn publish` of a local app as a new user runs it: the device enrols with the stand-in's hub,
// the share daemon runs in the foreground, a request through the stand-in's edge reaches the app,
// and an interrupt switches sharing off again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "base/context.h"
#include "base/exec.h"
#include "tests/e2e/harness.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::HasSubstr;

constexpr const char kAppBody[] = "hello from the local app\n";

// A tiny HTTP app on 127.0.0.1: every request gets kAppBody.
class App {
 public:
  App() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        const std::string body = kAppBody;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  ~App() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\"" + name + "\"\\s*:\\s*\"([^\"]*)\""))) return m[1];
  return "";
}

class PublishE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_->Start("zarn-e2e-publish", "served\n");
    standin_ = suite_->get();
  }
  static void TearDownTestSuite() {
    standin_ = nullptr;
    suite_->Stop();
  }
  void SetUp() override {
    std::string why = suite_->NotReady();
    ASSERT_TRUE(why.empty()) << why;
    state_ = home_.path() + "/state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  }
  std::vector<std::string> env() const {
    std::vector<std::string> e = standin_->UserEnv(home_.path());
    e.push_back("ZARN_CONNECTOR_STATE_DIR=" + state_);
    return e;
  }

  static inline e2e::SuiteStandin* suite_ = new e2e::SuiteStandin();
  static inline e2e::Standin* standin_ = nullptr;
  testsupport::TempDir home_{"zarn-e2e-home"};
  std::string state_;
};

TEST_F(PublishE2ETest, ForegroundPublishServesThroughTheEdgeUntilInterrupted) {
  App app;
  ASSERT_NE(app.port(), 0);
  const std::string out = home_.path() + "/publish.out";
  const std::string err = home_.path() + "/publish.err";
  const int outFd = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  const int errFd = ::open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(outFd, 0);
  ASSERT_GE(errFd, 0);
  base::exec::Cmd cmd;
  cmd.path = ZARN_BINARY;
  cmd.args = {ZARN_BINARY, "publish",      "http://127.0.0.1:" + std::to_string(app.port()),
              "--name",    "Demo",         "--foreground",
              "-o",        "json"};
  cmd.env = env();
  cmd.std_out = base::exec::Stdio::Fd(outFd);
  cmd.std_err = base::exec::Stdio::Fd(errFd);
  base::Result<base::exec::Process> publish = base::exec::Start(base::Background(), cmd);
  ::close(outFd);
  ::close(errFd);
  ASSERT_TRUE(publish) << publish.error().Message();

  std::string printed;
  for (int i = 0; i < 1200 && field(printed, "status") != "serving"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    printed = testsupport::ReadFile(out);
    if (testsupport::ReadFile(err).find("Error:") != std::string::npos) break;
  }
  const std::string crid = field(printed, "crid");
  ASSERT_FALSE(crid.empty()) << printed << testsupport::ReadFile(err);
  const std::string shares = testsupport::ReadFile(state_ + "/local_shares.json");
  const std::string routing = field(shares, "connector_routing_id");
  ASSERT_FALSE(routing.empty()) << shares;
  e2e::Standin::EdgeAnswer got = standin_->EdgeGet(routing, "/");
  EXPECT_EQ(got.status, 200) << got.error << testsupport::ReadFile(err);
  EXPECT_EQ(got.body, kAppBody);

  ASSERT_FALSE(publish->Signal(SIGINT));
  base::Result<base::exec::ExitStatus> ended = publish->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(field(testsupport::ReadFile(state_ + "/local_shares.json"), "desired_state"), "off")
      << testsupport::ReadFile(err);
}

}  // namespace
