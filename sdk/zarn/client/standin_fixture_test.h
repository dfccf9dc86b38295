// A stand-in server and an SDK client bound to it, for the tests of the REST operations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "sdk/zarn/client/client.h"
#include "standin/resources.h"
#include "standin/server.h"

namespace sdk::zarn {

class StandinAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = standin::Server::Start({});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = std::move(*srv);
    auto c = NewClient(BearerToken(srv_->APIKey()),
                       {WithBaseURL(srv_->BaseURL()), WithHTTPClient(newHTTPClient(srv_->CAFile()))});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_.emplace(*c);
  }

  const Client& client() const { return *client_; }

  // A resource of the stand-in's store (key, id and CRID made there).
  standin::Resource addResource(standin::ResourceSpec spec = {}) {
    auto r = srv_->backend().resources->Add(spec, base::RealClock().Now());
    EXPECT_TRUE(r.has_value());
    return r.value_or(standin::Resource{});
  }

  // Answers the next request for method and path with status and a JSON body.
  void arm(std::string method, std::string path, int status, std::string body) {
    standin::Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.body = std::move(body);
    f.headers = {{"Content-Type", "application/json"}};
    srv_->Faults().Add(std::move(f));
  }

  size_t seen() const { return srv_->Seen().size(); }
  standin::SeenRequest last() const { return srv_->Seen().back(); }

  std::unique_ptr<standin::Server> srv_;
  std::optional<Client> client_;
  base::Context ctx_ = base::Background();
};

}  // namespace sdk::zarn
