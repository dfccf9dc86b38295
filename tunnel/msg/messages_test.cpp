/*
 * Checks the JSON form of NewProxy in both directions. An empty and a filled record are written
 * and compared byte for byte with fixed text, then read back and compared as records. A second
 * test reads looser input into a record that already holds values, which pins what a read
 * replaces, what it keeps and what it leaves alone when it fails.
 */
#include "tunnel/msg/messages.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tunnel::msg {
namespace {

NewProxy fullNewProxy() {
  NewProxy m;
  m.ProxyName = "u.web";
  m.ProxyType = "http";
  m.UseEncryption = true;
  m.UseCompression = true;
  m.BandwidthLimit = "1.5MB";
  m.BandwidthLimitMode = "server";
  m.Group = "g";
  m.GroupKey = "gk";
  // Listed as b, a while the golden text has a before b, so the keys must come out in sorted
  // order.
  m.Metas = {{"b", "2"}, {"a", "1"}};
  m.Annotations = {{"x/y", "z"}};
  m.RemotePort = 6000;
  m.CustomDomains = {"a.example", "b.example"};
  m.SubDomain = "sub";
  m.Locations = {"/", "/api"};
  m.HTTPUser = "user";
  m.HTTPPwd = "pw<&>";
  m.HostHeaderRewrite = "origin.local";
  m.Headers = {{"X-From", "tunnel"}};
  m.ResponseHeaders = {{"X-To", "client"}};
  m.RouteByHTTPUser = "user";
  m.Sk = "secret";
  m.AllowUsers = {"*"};
  m.Multiplexer = "httpconnect";
  return m;
}

TEST(NewProxy, GoldenJSON) {
  struct Case {
    NewProxy msg;
    std::string_view json;
  } cases[] = {
      {NewProxy{}, "{}"},
      {fullNewProxy(),
       R"({"proxy_name":"u.web","proxy_type":"http","use_encryption":true,)"
       R"("use_compression":true,"bandwidth_limit":"1.5MB","bandwidth_limit_mode":"server",)"
       R"("group":"g","group_key":"gk","metas":{"a":"1","b":"2"},"annotations":{"x/y":"z"},)"
       R"("remote_port":6000,"custom_domains":["a.example","b.example"],"subdomain":"sub",)"
       R"("locations":["/","/api"],"http_user":"user","http_pwd":"pw\u003c\u0026\u003e",)"
       R"("host_header_rewrite":"origin.local","headers":{"X-From":"tunnel"},)"
       R"("response_headers":{"X-To":"client"},"route_by_http_user":"user","sk":"secret",)"
       R"("allow_users":["*"],"multiplexer":"httpconnect"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.MarshalJSON(), c.json);
    NewProxy back;
    ASSERT_EQ(back.UnmarshalJSON(c.json).Message(), "");
    EXPECT_EQ(back, c.msg);
  }
}

TEST(NewProxy, LenientReading) {
  NewProxy m;
  // Group is absent from the input and must survive the read, while Metas is given as null and
  // must end up empty.
  m.Group = "kept";
  m.Metas = {{"a", "1"}};
  ASSERT_EQ(m.UnmarshalJSON(R"({"PROXY_NAME":"n","unknown":[1,{}],"metas":null,"sk":null,
                               "remote_port":7})")
                .Message(),
            "");
  EXPECT_EQ(m.ProxyName, "n");
  EXPECT_EQ(m.Group, "kept");
  EXPECT_TRUE(m.Metas.empty());
  EXPECT_EQ(m.RemotePort, 7);

  // A wrong type fails with its key path and leaves the record as it was.
  NewProxy before = m;
  // The valid proxy_name comes before the bad remote_port, so the comparison with before shows
  // that a failed read leaves no half-applied fields.
  base::Error err = m.UnmarshalJSON(R"({"proxy_name":"other","remote_port":"7"})");
  EXPECT_EQ(err.Message(), R"(json: want integer, got string at "remote_port")");
  EXPECT_TRUE(base::Is(err, base::json::ErrWrongType));
  EXPECT_EQ(m, before);
  EXPECT_TRUE(base::Is(m.UnmarshalJSON(R"({"sk":"a"} x)"), base::json::ErrTrailingData));
}

}  // namespace
}  // namespace tunnel::msg
