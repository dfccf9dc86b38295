// A test suite that shares one in-process stand-in of the service and an SDK client of it. Faults
// are cleared before each test; seen() lists the requests of the current test only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "sdk/zarn/client/client.h"
#include "standin/resources.h"
#include "standin/server.h"

namespace sdk::zarn::testing {

class StandinClientSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto srv = standin::Server::Start({});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = srv->release();
    auto c = NewClient(BearerToken(srv_->APIKey()),
                       {WithBaseURL(srv_->BaseURL()), WithHTTPClient(newHTTPClient(srv_->CAFile()))});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = new Client(*c);
  }
  static void TearDownTestSuite() {
    delete client_;
    delete srv_;
    client_ = nullptr;
    srv_ = nullptr;
  }

  void SetUp() override {
    srv_->Faults().Clear();
    seenBefore_ = srv_->Seen().size();
  }

  // Answers the next request of method to path (no query) with status and body.
  static void arm(std::string method, std::string path, int status, std::string body) {
    standin::Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.body = std::move(body);
    if (!f.body.empty()) f.headers = {{"Content-Type", "application/json"}};
    srv_->Faults().Add(std::move(f));
  }

  // The requests the stand-in saw since the test began.
  std::vector<standin::SeenRequest> seen() const {
    auto all = srv_->Seen();
    return std::vector<standin::SeenRequest>(all.begin() + static_cast<ptrdiff_t>(seenBefore_), all.end());
  }

  static const Client& client() { return *client_; }

  // A resource of the stand-in's store (its key, id and CRID made there).
  static standin::Resource addResource(const standin::ResourceSpec& spec = {}) {
    auto r = srv_->backend().resources->Add(spec, base::RealClock().Now());
    EXPECT_TRUE(r.has_value());
    return r.value_or(standin::Resource{});
  }

  // The last request the stand-in saw.
  static standin::SeenRequest last() { return srv_->Seen().back(); }

  inline static standin::Server* srv_ = nullptr;
  inline static Client* client_ = nullptr;
  base::Context ctx_ = base::Background();

 private:
  size_t seenBefore_ = 0;
};

}  // namespace sdk::zarn::testing
