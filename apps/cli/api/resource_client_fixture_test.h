// A stand-in suite with an account client whose clock the test sets, and helpers that make
// resource rows, script answers and read the switches of the stand-in's resource rows.
#pragma once

#include <mutex>
#include <string>

#include "apps/cli/api/client.h"
#include "apps/cli/api/standin_fixture_test.h"
#include "base/json.h"
#include "standin/resource_rows.h"

namespace cli::api::testing {

class ResourceStandinSuite : public StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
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

  static standin::ResourceRow add(standin::ResourceRowSpec spec = {}) {
    return *standin::AddResourceRow(srv_->State(), std::move(spec), base::Time::FromUnix(1700000000, 0));
  }
  // Whether the service offers access requests and shows the list of approved people.
  static void setSwitches(bool accessRequests, bool passkeyList) {
    std::lock_guard lock(srv_->State().mu);
    auto& rows = srv_->State().Section<standin::ResourceRows>();
    rows.access_requests_offered = accessRequests;
    rows.passkey_list_shown = passkeyList;
  }
  static standin::ResourceRow current(const std::string& crid) {
    std::lock_guard lock(srv_->State().mu);
    return *srv_->State().Section<standin::ResourceRows>().Find(crid);
  }

  // Answers the next count requests to method and path with status and body.
  static void script(std::string method, std::string path, int status, std::string body = "", int count = 1) {
    standin::Fault f = fault(std::move(method), std::move(path), status, count);
    f.body = std::move(body);
    f.headers = {{"Content-Type", "application/json"}};
    srv_->Faults().Add(std::move(f));
  }
  // The route answers as usual with patch merged into its data.
  static void patchNext(std::string method, std::string path, std::string patch) {
    standin::Fault f = fault(std::move(method), std::move(path), 200);
    f.data_patch = std::move(patch);
    srv_->Faults().Add(std::move(f));
  }
  // {"data": row with patch merged, "meta": meta}.
  static std::string rowAnswer(const standin::ResourceRow& row, std::string_view patch = "{}",
                               std::string_view meta = "{}") {
    base::json::Writer w;
    w.BeginObject().Key("data");
    standin::WriteResourceRow(w, row);
    w.Key("meta").Raw(meta).EndObject();
    return standin::PatchAnswerData(*w.Finish(), patch);
  }
  static std::string problemBody(std::string_view code, std::string_view detail = "") {
    return R"({"error":{"code":")" + std::string(code) + R"(","title":"Bad Request","detail":")" + std::string(detail) +
           R"("}})";
  }

  base::Time now_;
  std::shared_ptr<AccountClient> client_;
};

}  // namespace cli::api::testing
