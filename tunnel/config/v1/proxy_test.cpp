/*
 * Checks the proxy records against their type registry, defaults, cloning and message mapping,
 * with a few matching checks for visitors and client plugins. A table lists the record types with
 * a maker and a filler, so the registry, clone and message tests run the same steps over all of
 * them. The filler walks a record's JSONFields and gives its fields numbered values, which lets a
 * test predict the exact message text and notice a swapped or forgotten field. The bandwidth and
 * default rules use hand-made records instead, since they depend on particular values.
 */
#include "tunnel/config/v1/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "tunnel/config/v1/fill_testing.h"
#include "tunnel/config/v1/visitor.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {
namespace {

using ProxyMaker = std::shared_ptr<ProxyConfigurer> (*)(std::string_view, bool);

// The bool given to make chooses between an empty record (false) and one with its fields filled
// (true).
struct ProxyKind {
  std::string_view type;
  ProxyMaker make;
  // Filling every field of that record type in place.
  void (*fill)(ProxyConfigurer&, int start);
};

// Numbering follows the order of JSONFields, so reordering or adding fields there changes the
// values the tests see. The reference cast throws if p is not a T, which exposes a wrong pairing
// in the table.
template <class T>
void fillAs(ProxyConfigurer& p, int start) {
  Fill f{start};
  T::JSONFields(dynamic_cast<T&>(p), f);
}

const ProxyKind kKinds[] = {
    {"tcp", makeRecord<TCPProxyConfig, ProxyConfigurer>, fillAs<TCPProxyConfig>},
    {"udp", makeRecord<UDPProxyConfig, ProxyConfigurer>, fillAs<UDPProxyConfig>},
    {"http", makeRecord<HTTPProxyConfig, ProxyConfigurer>, fillAs<HTTPProxyConfig>},
    {"https", makeRecord<HTTPSProxyConfig, ProxyConfigurer>, fillAs<HTTPSProxyConfig>},
    {"tcpmux", makeRecord<TCPMuxProxyConfig, ProxyConfigurer>, fillAs<TCPMuxProxyConfig>},
    {"stcp", makeRecord<STCPProxyConfig, ProxyConfigurer>, fillAs<STCPProxyConfig>},
    {"xtcp", makeRecord<XTCPProxyConfig, ProxyConfigurer>, fillAs<XTCPProxyConfig>},
    {"sudp", makeRecord<SUDPProxyConfig, ProxyConfigurer>, fillAs<SUDPProxyConfig>},
};

// A writer error gives an empty string.
std::string toJSON(const ProxyConfigurer& p) {
  base::json::Writer w;
  p.WriteJSON(w);
  return w.Finish().value_or("");
}

// The lookups cover exact, case-sensitive matching and the empty name. STCP and SUDP are compared
// because they have the same fields, so only the record type can tell them apart.
TEST(ProxyConfig, Registry) {
  for (const ProxyKind& k : kKinds) {
    auto p = NewProxyConfigurerByType(k.type);
    ASSERT_NE(p, nullptr) << k.type;
    EXPECT_EQ(p->GetBaseConfig().Type, k.type);
    // A new record must hold nothing beyond its type name.
    EXPECT_TRUE(p->Equals(*k.make(k.type, false))) << k.type;
  }
  EXPECT_NE(dynamic_cast<HTTPProxyConfig*>(NewProxyConfigurerByType("http").get()), nullptr);
  EXPECT_EQ(NewProxyConfigurerByType("HTTP"), nullptr);
  EXPECT_EQ(NewProxyConfigurerByType(""), nullptr);
  // Records of two types are never equal, even when both are empty.
  EXPECT_FALSE(NewProxyConfigurerByType("stcp")->Equals(SUDPProxyConfig{}));

  EXPECT_NE(NewClientPluginOptionsByType("unix_domain_socket"), nullptr);
  EXPECT_EQ(NewClientPluginOptionsByType("Socks5"), nullptr);
  EXPECT_NE(NewVisitorConfigurerByType("xtcp"), nullptr);
  EXPECT_EQ(NewVisitorConfigurerByType("tcp"), nullptr);
}

TEST(ProxyConfig, Complete) {
  // With no plugin options set, this also covers the null check in front of the plugin's own
  // Complete.
  TCPProxyConfig bare;
  bare.Complete();
  EXPECT_EQ(bare.LocalIP, "127.0.0.1");
  EXPECT_EQ(bare.Transport.BandwidthLimitMode, "client");
  EXPECT_FALSE(bare.Plugin.Present());

  // An absent flag must become true, while an explicit false must stay false; that difference is
  // why the field is optional.
  for (std::optional<bool> given : {std::optional<bool>{}, std::optional<bool>{false}}) {
    for (std::string_view type : {PluginHTTPS2HTTP, PluginHTTPS2HTTPS}) {
      TCPProxyConfig p;
      // The address and mode differ from the defaults, so an overwrite by Complete would show.
      p.LocalIP = "10.0.0.2";
      p.Transport.BandwidthLimitMode = "server";
      p.Plugin = TypedClientPluginOptions(std::string(type), NewClientPluginOptionsByType(type));
      // Both plugin types in this loop must derive from HTTPSFrontOptions, as the cast result is
      // dereferenced without a check.
      static_cast<HTTPSFrontOptions&>(*dynamic_cast<HTTPSFrontOptions*>(p.Plugin.Options.get()))
          .EnableHTTP2 = given;
      p.Complete();
      EXPECT_EQ(p.LocalIP, "10.0.0.2");
      EXPECT_EQ(p.Transport.BandwidthLimitMode, "server");
      EXPECT_EQ(dynamic_cast<HTTPSFrontOptions*>(p.Plugin.Options.get())->EnableHTTP2,
                given.value_or(true));
    }
  }
}

TEST(ProxyConfig, CloneIsIndependent) {
  for (const ProxyKind& k : kKinds) {
    SCOPED_TRACE(k.type);
    auto original = k.make(k.type, true);
    // The text is taken before cloning, so a later change that leaks through shared plugin options
    // shows up as a difference in the original.
    std::string before = toJSON(*original);
    auto copy = original->Clone();
    ASSERT_TRUE(copy->Equals(*original));
    EXPECT_NE(&copy->GetBaseConfig(), &original->GetBaseConfig());
    // Change every field of the copy, plugin options and tables included, in place.
    k.fill(*copy, 1000);
    EXPECT_FALSE(copy->Equals(*original));
    EXPECT_EQ(toJSON(*original), before);
  }
  // An absent plugin and an absent flag stay absent.
  auto bare = NewProxyConfigurerByType("tcp")->Clone();
  // Copying must not create an empty plugin or turn a missing flag into false.
  EXPECT_FALSE(bare->GetBaseConfig().Plugin.Present());
  EXPECT_FALSE(bare->GetBaseConfig().Enabled.has_value());
}

TEST(ProxyConfig, MarshalToMsg) {
  // The message fields each type fills from a record whose every field is set.
  const std::string common =
      R"({"proxy_name":"s1","proxy_type":"%s","use_encryption":true,"use_compression":true,)"
      R"("bandwidth_limit":"1.5MB","bandwidth_limit_mode":"s6","group":"s12","group_key":"s13",)"
      R"("metas":{"k11":"s10","k9":"s8"},"annotations":{"k3":"s2","k5":"s4"})";
  // Each entry starts with a comma and ends with the brace that closes the object opened in
  // common. Own fields start at 32 because base fields that are not sent use up numbers too: the
  // mode is s6, the proxy protocol version takes 7, and the metadata starts at s8. A table entry
  // takes two numbers, value first, as in "k9":"s8". A new numbered base field would therefore
  // shift these texts.
  const std::map<std::string_view, std::string_view> own = {
      {"tcp", R"(,"remote_port":32})"},
      {"udp", R"(,"remote_port":32})"},
      {"http",
       R"(,"custom_domains":["s32","s33"],"subdomain":"s34","locations":["s35","s36"],)"
       R"("http_user":"s37","http_pwd":"s38","host_header_rewrite":"s39",)"
       R"("headers":{"k41":"s40","k43":"s42"},"response_headers":{"k45":"s44","k47":"s46"},)"
       R"("route_by_http_user":"s48"})"},
      {"https", R"(,"custom_domains":["s32","s33"],"subdomain":"s34"})"},
      {"tcpmux",
       R"(,"custom_domains":["s32","s33"],"subdomain":"s34","http_user":"s35","http_pwd":"s36",)"
       R"("route_by_http_user":"s37","multiplexer":"s38"})"},
      {"stcp", R"(,"sk":"s32","allow_users":["s33","s34"]})"},
      {"xtcp", R"(,"sk":"s32","allow_users":["s33","s34"]})"},
      {"sudp", R"(,"sk":"s32","allow_users":["s33","s34"]})"},
  };
  for (const ProxyKind& k : kKinds) {
    SCOPED_TRACE(k.type);
    auto rec = k.make(k.type, true);
    msg::NewProxy m;
    rec->MarshalToMsg(m);
    std::string want = common;
    want.replace(want.find("%s"), 2, k.type);
    want += own.at(k.type);
    // Comparing the whole text also proves that no field of another type is sent.
    EXPECT_EQ(m.MarshalJSON(), want);

    // Back from the message: the carried fields return, the rest stays empty.
    auto back = NewProxyConfigurerByType(k.type);
    back->UnmarshalFromMsg(m);
    msg::NewProxy again;
    back->MarshalToMsg(again);
    // Comparing messages and not records is deliberate here, as the record has fields the message
    // does not carry.
    EXPECT_EQ(again, m);
    const ProxyBaseConfig& b = back->GetBaseConfig();
    EXPECT_EQ(b.LocalIP, "");
    EXPECT_FALSE(b.Plugin.Present());
    EXPECT_TRUE(b.HealthCheck.HTTPHeaders.empty());
    // 1.5MB is 1.5 * 1024 * 1024 = 1572864 bytes.
    EXPECT_EQ(b.Transport.BandwidthLimit.Bytes(), 1572864);
  }
}

TEST(ProxyConfig, MessageBandwidthRules) {
  // In the first case "client" is sent as an empty mode, so the receiving record keeps its own
  // mode but takes 1.5MB. In the last, both values arrive empty and the record keeps 4KB, or 4096
  // bytes.
  struct Case {
    std::string_view limit;
    std::string_view mode;
    std::string_view msg_mode;   // what MarshalToMsg sends
    std::string_view kept_text;  // the limit after UnmarshalFromMsg into a record holding 4KB
    int64_t kept_bytes;
  } cases[] = {
      {"1.5MB", "client", "", "1.5MB", 1572864},
      {"1.5MB", "server", "server", "1.5MB", 1572864},
      {"", "client", "", "4KB", 4096},  // an empty limit leaves the record's own
  };
  for (const auto& c : cases) {
    TCPProxyConfig rec;
    ASSERT_EQ(rec.Transport.BandwidthLimit.UnmarshalString(c.limit).Message(), "");
    rec.Transport.BandwidthLimitMode = c.mode;
    msg::NewProxy m;
    rec.MarshalToMsg(m);
    EXPECT_EQ(m.BandwidthLimit, c.limit);
    EXPECT_EQ(m.BandwidthLimitMode, c.msg_mode);

    TCPProxyConfig into;
    ASSERT_EQ(into.Transport.BandwidthLimit.UnmarshalString("4KB").Message(), "");
    // "mine" is no real mode; it only shows whether the message replaced the value.
    into.Transport.BandwidthLimitMode = "mine";
    into.UnmarshalFromMsg(m);
    EXPECT_EQ(into.Transport.BandwidthLimit.String(), c.kept_text);
    EXPECT_EQ(into.Transport.BandwidthLimit.Bytes(), c.kept_bytes);
    EXPECT_EQ(into.Transport.BandwidthLimitMode, c.msg_mode.empty() ? "mine" : c.msg_mode);
  }
  // Text that does not parse leaves the limit empty; group and tables are always taken.
  msg::NewProxy m;
  // The space makes this text invalid. The old 4KB must go as well, unlike with an empty text,
  // which would keep it.
  m.BandwidthLimit = "1 MB";
  TCPProxyConfig into;
  ASSERT_EQ(into.Transport.BandwidthLimit.UnmarshalString("4KB").Message(), "");
  // Old values are set first so that the empty ones in the message can be seen to replace them.
  into.LoadBalancer.Group = "old";
  into.Metadatas = {{"a", "b"}};
  into.UnmarshalFromMsg(m);
  EXPECT_EQ(into.Transport.BandwidthLimit, types::BandwidthQuantity{});
  EXPECT_EQ(into.LoadBalancer.Group, "");
  EXPECT_TRUE(into.Metadatas.empty());
}

// Visitors follow the same pattern as proxies: defaults fill only what is empty, and a clone
// shares nothing that a change could reach.
TEST(VisitorConfig, CompleteAndClone) {
  auto x = NewVisitorConfigurerByType("xtcp");
  x->Complete();
  const auto& xtcp = dynamic_cast<const XTCPVisitorConfig&>(*x);
  EXPECT_EQ(xtcp.BindAddr, "127.0.0.1");
  EXPECT_EQ(xtcp.Protocol, "quic");
  EXPECT_EQ(xtcp.MaxRetriesAnHour, 8);
  EXPECT_EQ(xtcp.MinRetryInterval, 90);
  EXPECT_EQ(xtcp.FallbackTimeoutMs, 1000);

  auto s = NewVisitorConfigurerByType("stcp");
  // An address that is already set must survive Complete.
  s->GetBaseConfig().BindAddr = "0.0.0.0";
  s->Complete();
  EXPECT_EQ(s->GetBaseConfig().BindAddr, "0.0.0.0");

  auto full = makeRecord<XTCPVisitorConfig, VisitorConfigurer>("xtcp", true);
  auto copy = full->Clone();
  ASSERT_TRUE(copy->Equals(*full));
  Fill f{1000};
  XTCPVisitorConfig::JSONFields(dynamic_cast<XTCPVisitorConfig&>(*copy), f);
  // Filling is repeatable, so a second full record stands in for the original's state before the
  // copy was changed.
  auto again = makeRecord<XTCPVisitorConfig, VisitorConfigurer>("xtcp", true);
  EXPECT_TRUE(full->Equals(*again));
  EXPECT_FALSE(copy->Equals(*full));
}

}  // namespace
}  // namespace tunnel::config::v1
