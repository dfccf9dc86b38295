/*
 * Checks the JSON documents that describe a proxy or a visitor: a name, a type and a block keyed
 * by that type. The tests parse a document, hold it against Validate, turn it into a config record
 * with ToConfigurer, and build documents back from records. Validation and conversion are tested
 * apart, because conversion accepts some documents that validation refuses.
 */
#include "tunnel/client/http/model.h"

#include <gtest/gtest.h>

namespace tunnel::client::http {
namespace {

namespace v1 = config::v1;

// A proxy record of a kind the admin API does not know.
class otherProxy final : public v1::detail::ProxyRecord<otherProxy>, public v1::ProxyBaseConfig {
 public:
  // Both conversions are empty because the test needs the record's dynamic type, not its message
  // form.
  void MarshalToMsg(msg::NewProxy&) const override {}
  void UnmarshalFromMsg(const msg::NewProxy&) override {}
  bool operator==(const otherProxy&) const = default;
  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v1::ProxyBaseConfig::JSONFields(self, v);
  }
};

// A parse failure is recorded by EXPECT and the definition is still returned with whatever was
// filled in, so the calling test goes on. The default options let unknown keys through, as the
// last row of the first table shows.
ProxyDefinition Proxy(std::string_view json) {
  ProxyDefinition d;
  base::Error err = util::jsonx::UnmarshalWithOptions(json, &d, util::jsonx::Options{});
  EXPECT_FALSE(err) << err.Message();
  return d;
}

// An unknown type is reported ahead of the blocks: "ftp" with a tcp block gives the type message,
// not a mismatch. A name of one space counts as missing, a null block as absent, and an empty URL
// name switches the comparison off even when compare is true. Keys match whatever their case.
TEST(Definitions, ValidateInOrder) {
  struct Case {
    std::string json, path;
    bool compare;
    std::string want;
  } cases[] = {
      {R"({"name":" ","type":"tcp","tcp":{}})", "", false, "proxy name is required"},
      {R"({"name":"a","type":"ftp","tcp":{}})", "", false, "invalid proxy type: ftp"},
      {R"({"name":"a","type":"tcp","tcp":{}})", "b", true, "proxy name in URL must match name in body"},
      {R"({"name":"a","type":"tcp","tcp":{}})", "b", false, ""},
      {R"({"name":"a","type":"tcp","tcp":{}})", "", true, ""},
      {R"({"name":"a","type":"tcp"})", "", false, "exactly one proxy type block is required"},
      {R"({"name":"a","type":"tcp","tcp":{},"http":{}})", "", false, "exactly one proxy type block is required"},
      {R"({"name":"a","type":"tcp","tcp":null})", "", false, "exactly one proxy type block is required"},
      {R"({"name":"a","type":"tcp","http":{}})", "", false, "proxy type block \"http\" does not match type \"tcp\""},
      {R"({"NAME":"a","Type":"xtcp","XTCP":{},"unknown":1})", "a", true, ""},
  };
  for (const Case& c : cases) {
    // An empty want means the document is accepted, since the absence of an error reads as an
    // empty message.
    EXPECT_EQ(Proxy(c.json).Validate(c.path, c.compare).Message(), c.want) << c.json;
  }

  struct VCase {
    std::string json, path, want;
  } vcases[] = {
      {R"({"name":"","type":"stcp","stcp":{}})", "", "visitor name is required"},
      {R"({"name":"v","type":"tcp","stcp":{}})", "", "invalid visitor type: tcp"},
      {R"({"name":"v","type":"stcp","stcp":{}})", "w", "visitor name in URL must match name in body"},
      {R"({"name":"v","type":"stcp","stcp":{},"xtcp":{}})", "", "exactly one visitor type block is required"},
      {R"({"name":"v","type":"stcp","sudp":{}})", "", "visitor type block \"sudp\" does not match type \"stcp\""},
  };
  for (const VCase& c : vcases) {
    VisitorDefinition d;
    ASSERT_FALSE(util::jsonx::UnmarshalWithOptions(c.json, &d, util::jsonx::Options{}));
    // Comparison is on for the whole visitor table; rows with an empty path skip it, and the row
    // with path "w" against name "v" fails it.
    EXPECT_EQ(d.Validate(c.path, true).Message(), c.want) << c.json;
  }
}

// Conversion does not depend on Validate: a document with two blocks, which Validate refuses,
// still becomes a record.
TEST(Definitions, ToConfigurerTakesTheBlockAndTheDocumentsNameAndType) {
  // Several blocks: xtcp wins over the others, whatever the type says.
  auto p = Proxy(R"({"name":"web","type":"tcp","tcp":{"name":"inner","remotePort":7},"xtcp":{"secretKey":"k"}})")
               .ToConfigurer();
  ASSERT_TRUE(p.has_value());
  // The record's class shows which block was taken; Type cannot, as it still says "tcp" on the
  // xtcp record.
  auto* x = dynamic_cast<v1::XTCPProxyConfig*>(p->get());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Name, "web");
  EXPECT_EQ(x->Type, "tcp");
  EXPECT_EQ(x->Secretkey, "k");

  auto tcp = Proxy(R"({"name":"web","type":"tcp","tcp":{"name":"inner","localPort":80,"remotePort":7,
      "plugin":{"type":"unix_domain_socket","unixPath":"/s"}}})")
                 .ToConfigurer();
  ASSERT_TRUE(tcp.has_value());
  auto* t = dynamic_cast<v1::TCPProxyConfig*>(tcp->get());
  ASSERT_NE(t, nullptr);
  // The block's own name "inner" gives way to the document's "web", while the remote port and the
  // plugin come from the block.
  EXPECT_EQ(t->Name, "web");
  EXPECT_EQ(t->RemotePort, 7);
  EXPECT_EQ(t->Plugin.Type, "unix_domain_socket");

  EXPECT_EQ(Proxy(R"({"name":"a","type":"tcp"})").ToConfigurer().error().Message(),
            "exactly one proxy type block is required");
  EXPECT_EQ(VisitorDefinition{}.ToConfigurer().error().Message(), "exactly one visitor type block is required");
}

// For "tcp" the text has to start with {"name":"p","type":"tcp","tcp":{"name":"p", so the name
// stands both outside and inside the block. Converting the definition back must give a record
// equal to the first.
TEST(Definitions, FromConfigurerPlacesEachRecordInItsBlock) {
  for (std::string_view type : {"tcp", "udp", "http", "https", "tcpmux", "stcp", "sudp", "xtcp"}) {
    auto rec = v1::NewProxyConfigurerByType(type);
    rec->GetBaseConfig().Name = "p";
    auto d = ProxyDefinitionFromConfigurer(rec);
    ASSERT_TRUE(d.has_value()) << type;
    std::string json = util::jsonx::Marshal(*d);
    EXPECT_TRUE(json.starts_with(R"({"name":"p","type":")" + std::string(type) + R"(",")" + std::string(type) +
                                 R"(":{"name":"p",)"))
        << json;
    auto back = d->ToConfigurer();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE((*back)->Equals(*rec)) << type;
  }
  for (std::string_view type : {"stcp", "sudp", "xtcp"}) {
    auto rec = v1::NewVisitorConfigurerByType(type);
    rec->GetBaseConfig().Name = "v";
    auto d = VisitorDefinitionFromConfigurer(rec);
    ASSERT_TRUE(d.has_value()) << type;
    // For visitors the match ends at the block's opening brace and leaves the fields to the Equals
    // check below.
    EXPECT_TRUE(util::jsonx::Marshal(*d).starts_with(R"({"name":"v","type":")" + std::string(type) + R"(",")" +
                                                      std::string(type) + R"(":{)"));
    EXPECT_TRUE(d->ToConfigurer().value()->Equals(*rec));
  }
  EXPECT_EQ(ProxyDefinitionFromConfigurer(nullptr).error().Message(), "proxy config is nil");
  EXPECT_EQ(VisitorDefinitionFromConfigurer(nullptr).error().Message(), "visitor config is nil");

  auto other = ProxyDefinitionFromConfigurer(std::make_shared<otherProxy>());
  ASSERT_FALSE(other.has_value());
  // The start of the message and the class name are matched separately, which leaves open how the
  // type's namespace is spelled.
  EXPECT_TRUE(other.error().Message().starts_with("unsupported proxy configurer type *")) << other.error().Message();
  EXPECT_NE(other.error().Message().find("otherProxy"), std::string::npos);
}

}  // namespace
}  // namespace tunnel::client::http
