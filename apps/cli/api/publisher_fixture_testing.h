// The resource suite with a client whose clock the test sets, and helpers for the publisher's
// settings: the stand-in's switches for older services, scripted answers built from a resource's
// own row, and problem documents.
#pragma once

#include <string>
#include <string_view>

#include "apps/cli/api/resource_fixture_testing.h"
#include "base/json.h"
#include "standin/faults.h"
#include "standin/managed_resources.h"

namespace cli::api::testing {

class PublisherStandinSuite : public ResourceStandinSuite {
 protected:
  void SetUp() override {
    ResourceStandinSuite::SetUp();
    setSwitches(true, true);
    now_ = base::RealClock().Now();
    Config config;
    config.BaseURL = srv_->BaseURL();
    config.APIKey = srv_->APIKey();
    config.HTTPClient = *doer_;
    config.Sleep = [](base::Duration) {};
    config.Now = [this] { return now_; };
    auto c = New(config);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = *c;
  }

  // Whether the service offers access requests and shows the list of approved people.
  static void setSwitches(bool accessRequests, bool passkeyList) {
    standin::SetAccessRequestsOffered(srv_->backend(), accessRequests);
    standin::SetPasskeyListShown(srv_->backend(), passkeyList);
  }

  // Answers the next count requests to method and path with status and body.
  static void script(std::string method, std::string path, int status, std::string body = "", int count = 1) {
    standin::Fault f = fault(std::move(method), std::move(path), status, count);
    f.body = std::move(body);
    f.headers = {{"Content-Type", "application/json"}};
    srv_->Faults().Add(std::move(f));
  }
  // {"data": the resource's row with patch merged, "meta": meta}.
  static std::string rowAnswer(const standin::ManagedIdentity& id, std::string_view patch = "{}",
                               std::string_view meta = "{}") {
    const std::string body = R"({"data":)" + standin::ManagedResourceRow(srv_->backend(), id.crid) +
                             R"(,"meta":)" + std::string(meta) + "}";
    return standin::PatchAnswerData(body, patch);
  }
  static std::string problemBody(std::string_view code, std::string_view detail = "") {
    return R"({"error":{"code":")" + std::string(code) + R"(","title":"Bad Request","detail":")" + std::string(detail) +
           R"("}})";
  }

  base::Time now_;
};

}  // namespace cli::api::testing
