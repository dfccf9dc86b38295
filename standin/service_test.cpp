/*
 * Starts a whole service in a temporary directory and checks it from outside: the deployment file
 * is loaded with the SDK that consumes it, the start line is parsed as JSON, and the resource
 * route is called over HTTPS. The created resource is then looked up in the service's own store,
 * which ties the HTTP answer to the stored state.
 */
#include "standin/service.h"

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/json.h"
#include "base/net/io.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/links/deployment.h"
#include "sdk/zarn/links/opener_config.h"
#include "testsupport/temp_dir.h"

namespace standin {
namespace {

TEST(StandinService, DeploymentStartLineAndResourceRoute) {
  testsupport::TempDir dir;
  ServerOptions options;
  options.dir = dir.path();
  options.admin_token = "adm";
  std::unique_ptr<Service> svc = Service::Start(options).value();

  // The deployment the program reads: this issuer, this relay, CRID links on the content origin.
  base::Result<sdk::zarn::Deployment> d = sdk::zarn::LoadDeployment(dir.Join("deployment.json"));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  base::Result<sdk::zarn::Config> cfg = d->config();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(d->CRIDLink.has_value());
  EXPECT_EQ(d->CRIDLink->RelayURL, svc->server().BaseURL());
  EXPECT_EQ(d->CRIDLink->LinkOrigin, svc->server().ContentURL());
  // No cell_address was given, so the deployment lists no cell even though one is running.
  EXPECT_TRUE(d->Cells.empty());

  const std::string startLine = svc->StartLine();
  base::Result<base::json::Value> line = base::json::Parse(startLine);
  ASSERT_TRUE(line.has_value()) << startLine;
  for (std::string_view key :
       {"api", "ca_file", "content", "relay", "cell_udp", "link_origin", "deployment"}) {
    const base::json::Value* v = line->Find(key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_FALSE(v->Text().empty()) << key;
  }
  EXPECT_EQ(line->Find("deployment")->Text(), dir.Join("deployment.json"));

  base::http::Client c;
  // The server's certificate comes from its own CA, so the client has to be told to trust it.
  c.CAFile = svc->server().CAFile();
  auto post = [&](std::string admin, std::string body, int* status) {
    base::http::Request req =
        base::http::NewRequest(base::Background(), "POST",
                               svc->server().BaseURL() + "/_standin/resources", body)
            .value();
    req.Header.Set("X-Standin-Admin", admin);
    base::Result<base::http::Response> resp = c.Do(req);
    // On a transport error status keeps its earlier value and the error text comes back as the
    // body, so the failed expectation below prints it.
    if (!resp) return resp.error().Message();
    *status = resp->StatusCode;
    return base::net::ReadAll(*resp->Body).value_or("");
  };
  int status = 0;
  std::string created = post("adm", R"({"content":"bytes","private":true})", &status);
  EXPECT_EQ(status, 201) << created;
  base::Result<base::json::Value> r = base::json::Parse(created);
  ASSERT_TRUE(r.has_value()) << created;
  std::string crid(r->Find("crid")->Text());
  base::Result<sdk::crid::CRID> parsed = sdk::crid::Parse(crid);
  ASSERT_TRUE(parsed.has_value()) << crid;
  EXPECT_EQ(parsed->Version(), kStandinCRIDVersion);
  std::optional<Resource> stored = svc->resources().ByCRID(crid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->is_private);
  ASSERT_NE(stored->content->Memory(), nullptr);
  EXPECT_EQ(*stored->content->Memory(), "bytes");

  // The token is checked before the body, so this gives 403 whatever "{}" would mean as a spec.
  post("wrong", "{}", &status);
  EXPECT_EQ(status, 403);
  // The token is right this time, so the request gets as far as ParseSpec, which refuses a number
  // as content.
  post("adm", R"({"content":1})", &status);
  EXPECT_EQ(status, 400);
}

}  // namespace
}  // namespace standin
