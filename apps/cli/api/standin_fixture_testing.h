// A test suite that shares one in-process stand-in of the service over HTTPS on loopback: its
// fault switches are cleared before each test, and seen() lists the requests of this test only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "apps/cli/api/client.h"
#include "sdk/zarn/client/client.h"
#include "standin/server.h"

namespace cli::api::testing {

class StandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto srv = standin::Server::Start({});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = srv->release();
    doer_ = new std::shared_ptr<base::http::Doer>(sdk::zarn::newHTTPClient(srv_->CAFile()));
  }
  static void TearDownTestSuite() {
    delete doer_;
    delete srv_;
    doer_ = nullptr;
    srv_ = nullptr;
  }

  void SetUp() override {
    srv_->Faults().Clear();
    markSeen();
  }

  static standin::Fault fault(std::string method, std::string path, int status, int count = 1) {
    standin::Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.count = count;
    return f;
  }

  // Forgets the requests seen so far.
  void markSeen() { seenBefore_ = srv_->Seen().size(); }
  // The requests the stand-in saw since the test began (or since markSeen).
  std::vector<standin::SeenRequest> seen() const {
    auto all = srv_->Seen();
    return std::vector<standin::SeenRequest>(all.begin() + static_cast<ptrdiff_t>(seenBefore_), all.end());
  }

  // The account client of the stand-in's API key over the trusting HTTPS client.
  static std::shared_ptr<AccountClient> accountClient() {
    Config config;
    config.BaseURL = srv_->BaseURL();
    config.APIKey = srv_->APIKey();
    config.HTTPClient = *doer_;
    base::Result<std::shared_ptr<AccountClient>> c = New(config);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(nullptr);
  }

  inline static standin::Server* srv_ = nullptr;
  // An HTTPS client that trusts the stand-in's CA.
  inline static std::shared_ptr<base::http::Doer>* doer_ = nullptr;

 private:
  size_t seenBefore_ = 0;
};

}  // namespace cli::api::testing
