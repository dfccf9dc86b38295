// Tests of the resource calls against the shared stand-in: an account client of it (its upload
// client trusting the stand-in's CA too), resources added in process, and a one-shot data patch
// that makes the route's own answer lie about some members.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "apps/cli/api/client.h"
#include "apps/cli/api/standin_fixture_testing.h"
#include "standin/managed_resources.h"

namespace cli::api::testing {

class ResourceStandinSuite : public StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    Config config;
    config.BaseURL = srv_->BaseURL();
    config.APIKey = srv_->APIKey();
    config.HTTPClient = *doer_;
    config.UploadHTTPClient = *doer_;
    config.Sleep = [](base::Duration) {};
    auto c = New(config);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = *c;
  }

  static standin::ManagedIdentity add(standin::ManagedSpec spec = {}) {
    auto id = standin::AddManagedResource(srv_->backend(), std::move(spec));
    EXPECT_TRUE(id.has_value());
    return id.value_or(standin::ManagedIdentity{});
  }

  // The next answer to method and path is the route's own with patch merged into its data.
  static void patchNext(std::string method, std::string path, std::string patch) {
    standin::Fault f = fault(std::move(method), std::move(path), 200);
    f.data_patch = std::move(patch);
    srv_->Faults().Add(std::move(f));
  }

  std::shared_ptr<AccountClient> client_;
};

}  // namespace cli::api::testing
