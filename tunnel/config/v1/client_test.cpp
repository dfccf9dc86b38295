/*
 * Tests the decoding of client documents and of the typed proxy, visitor and plugin records inside
 * them. A table fixes the exact error text in strict and lenient mode, and further tests look at
 * the error causes behind that text, at a full document with its defaults and its written form,
 * and at the typed readers called directly. Error texts are compared whole, so a change of wording
 * in the decoders shows up here.
 */
#include "tunnel/config/v1/client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"
#include "base/json.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {
namespace {

// The two modes differ in what they refuse: strict rejects undeclared and repeated members,
// lenient rejects text after the document.
constexpr jsonx::Options kStrict{.Strict = true};
constexpr jsonx::Options kLenient{.Strict = false};

// Each row gives one document and its outcome in both modes. Equal texts mean the fault does not
// depend on the mode, such as an unknown type or a value of the wrong kind; an empty lenient text
// beside a strict error marks a check made in strict mode alone. Indexes count from 0, so the null
// in third place is reported at index 2. In the trailing data row the first object takes 12
// characters and a space follows, which puts the second object at offset 13.
TEST(DecodeClientConfigJSON, Messages) {
  struct Case {
    std::string_view doc;
    std::string_view strict;   // error text, "" for success
    std::string_view lenient;  // the same in lenient mode
  } cases[] = {
      {R"({"proxies":[{"name":"a"}]})", "decode proxy at index 0: unknown proxy type: ",
       "decode proxy at index 0: unknown proxy type: "},
      {R"({"proxies":[{"name":"a","type":"TCP"}]})",
       "decode proxy at index 0: unknown proxy type: TCP",
       "decode proxy at index 0: unknown proxy type: TCP"},
      {R"({"proxies":[{"type":"tcp"},{"type":"udp"},null]})",
       "decode proxy at index 2: type is required", "decode proxy at index 2: type is required"},
      {R"({"proxies":[{"type":"tcp","plugin":{"type":"nope"}}]})",
       "decode proxy at index 0: unmarshal ProxyConfig error: unknown plugin type: nope",
       "decode proxy at index 0: unmarshal ProxyConfig error: unknown plugin type: nope"},
      {R"({"proxies":[{"type":"tcp","plugin":{"localAddr":"x"}}]})",
       "decode proxy at index 0: unmarshal ProxyConfig error: plugin type is empty",
       "decode proxy at index 0: unmarshal ProxyConfig error: plugin type is empty"},
      {R"({"proxies":[{"type":"tcp","plugin":{"type":"http2http","bogus":1}}]})",
       "decode proxy at index 0: unmarshal proxy plugin error: unmarshal ClientPluginOptions "
       "error: json: unknown member at \"bogus\"",
       ""},
      {R"({"proxies":[{"type":"tcp","bogus":1}]})",
       "decode proxy at index 0: unmarshal ProxyConfig error: json: unknown member at \"bogus\"",
       ""},
      {R"({"proxies":[{"type":"tcp","remotePort":"80"}]})",
       "decode proxy at index 0: unmarshal ProxyConfig error: json: want int64, got string at "
       "\"remotePort\"",
       "decode proxy at index 0: unmarshal ProxyConfig error: json: want int64, got string at "
       "\"remotePort\""},
      {R"({"proxies":[{"type":"tcp","transport":{"bandwidthLimit":"1 MB"}}]})",
       "decode proxy at index 0: unmarshal ProxyConfig error: parsing \"1 \": invalid syntax",
       "decode proxy at index 0: unmarshal ProxyConfig error: parsing \"1 \": invalid syntax"},
      {R"({"visitors":[{"type":"stcp"},{"type":"tcp"}]})",
       "decode visitor at index 1: unknown visitor type: tcp",
       "decode visitor at index 1: unknown visitor type: tcp"},
      {R"({"visitors":[{"type":"stcp","plugin":{"type":"x"}}]})",
       "decode visitor at index 0: unmarshal VisitorConfig error: unknown visitor plugin type: x",
       "decode visitor at index 0: unmarshal VisitorConfig error: unknown visitor plugin type: x"},
      {R"({"visitors":[{"type":"xtcp","plugin":{"destinationIP":"10.0.0.1"}}]})",
       "decode visitor at index 0: unmarshal VisitorConfig error: visitor plugin type is empty",
       "decode visitor at index 0: unmarshal VisitorConfig error: visitor plugin type is empty"},
      {R"({"visitors":[{"type":"sudp","plugin":{"type":"virtual_net","extra":true}}]})",
       "decode visitor at index 0: unmarshal visitor plugin error: unmarshal "
       "VisitorPluginOptions error: json: unknown member at \"extra\"",
       ""},
      // The first failing proxy ends decoding; visitors are not looked at.
      {R"({"proxies":[{"type":"x"}],"visitors":[{"type":"y"}]})",
       "decode proxy at index 0: unknown proxy type: x",
       "decode proxy at index 0: unknown proxy type: x"},
      // Common fields: undeclared keys at any depth, case-folded keys and repeats.
      {R"({"serverPrt":7000})", "json: unknown member at \"serverPrt\"", ""},
      {R"({"transport":{"tls":{"enabel":true}}})",
       "json: unknown member at \"transport.tls.enabel\"", ""},
      {R"({"SERVERPORT":7000,"Transport":{"PoolCount":2}})", "", ""},
      {R"({"serverPort":1,"ServerPort":2})", "json: duplicate member at \"ServerPort\"", ""},
      {R"({"serverPort":1,"serverPort":2})", "json: duplicate member at \"serverPort\"", ""},
      {R"({"metadatas":{"a":"1","A":"2"}})", "", ""},
      // Text after the document: ignored in strict mode, refused in lenient mode.
      {R"({"user":"u"} {"user":"v"})", "", "json: trailing data after top-level value (offset 13)"},
      {"", "json: no value in input (offset 0)", "json: no value in input (offset 0)"},
  };
  // Both modes run on the same text, so a row fails if a check moves from one mode to the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto strict = DecodeClientConfigJSON(c.doc, kStrict);
    // The error may be read only when there is no value, hence the test of the result first.
    EXPECT_EQ(strict ? "" : strict.error().Message(), c.strict);
    auto lenient = DecodeClientConfigJSON(c.doc, kLenient);
    EXPECT_EQ(lenient ? "" : lenient.error().Message(), c.lenient);
  }
}

TEST(DecodeClientConfigJSON, CausesAndTypeMismatches) {
  // The index wrapper keeps its cause reachable.
  auto proxy = DecodeClientConfigJSON(R"({"proxies":[{"type":"tcp"},5]})", kStrict);
  // Stops the test here on an unexpected success, since error() below needs a failed result.
  ASSERT_FALSE(proxy);
  // Searches the chain of causes: the outer error is the index message, and the mismatch sits
  // beneath it because the decoder wraps with %w.
  const auto* mismatch = base::As<jsonx::TypeMismatchError>(proxy.error());
  ASSERT_NE(mismatch, nullptr) << proxy.error().Message();
  // The element at index 1 is the number 5 where a proxy object is needed; the element before it
  // decodes without error.
  EXPECT_EQ(mismatch->Found(), "number");
  EXPECT_EQ(mismatch->Expected(), "object");

  // A mismatch among the common fields comes back unchanged, with its path and kinds.
  auto common =
      DecodeClientConfigJSON(R"({"transport":{"quic":{"keepalivePeriod":true}}})", kLenient);
  ASSERT_FALSE(common);
  EXPECT_EQ(common.error().Message(),
            R"(json: want int64, got boolean at "transport.quic.keepalivePeriod")");
  // Reuses the pointer from above, which now points into the second error and stays usable as long
  // as that result lives.
  mismatch = base::As<jsonx::TypeMismatchError>(common.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Path(), "transport.quic.keepalivePeriod");
  EXPECT_EQ(mismatch->Found(), "boolean");
  EXPECT_EQ(mismatch->Expected(), "int64");
  // The typed error also matches the general wrong-type error, so a caller can test for the kind
  // of failure without knowing the type.
  EXPECT_TRUE(base::Is(common.error(), base::json::ErrWrongType));

  // Nesting beyond the parser's depth limit fails there.
  std::string deep =
      R"({"proxies":[{"type":"tcp","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}]}";
  // Lenient mode rules out the undeclared key "x" as the reason for the failure, which leaves the
  // 5000 nested arrays.
  auto too_deep = DecodeClientConfigJSON(deep, kLenient);
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(base::Is(too_deep.error(), base::json::ErrTooDeep));
}

// Takes one document through its whole life: decode, inspect, complete a copy, write and decode
// again. It is read in strict mode, so each key in it must be a declared one. The decoded value is
// kept unchanged for the last comparison, which is why the defaults go into a copy.
TEST(DecodeClientConfigJSON, ReadsTheWholeDocument) {
  auto cfg = DecodeClientConfigJSON(R"({
    "serverAddr": "tunnel.example", "user": "u",
    "auth": {"tokenSource": {"type": "file", "file": {"path": "/run/token"}}},
    "metadatas": null, "start": ["web"],
    "proxies": [
      {"type": "http", "name": "web", "localPort": 8080, "customDomains": ["a.example"],
       "plugin": {"type": "https2http", "localAddr": "127.0.0.1:80"}},
      {"type": "xtcp", "name": "p2p", "secretKey": "k", "natTraversal": {}}
    ],
    "visitors": [{"type": "xtcp", "name": "v", "serverName": "p2p", "bindPort": 9000}]
  })",
                                    kStrict);
  // The checks below dereference the result, so a failed decode must end the test here, with its
  // message shown.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ServerAddr, "tunnel.example");
  ASSERT_TRUE(cfg->Auth.TokenSource.has_value());
  EXPECT_EQ(cfg->Auth.TokenSource->File->Path, "/run/token");
  ASSERT_EQ(cfg->Proxies.size(), 2u);
  EXPECT_EQ(cfg->Proxies[0].Type, "http");
  // A cast to a reference throws std::bad_cast if the record has another dynamic type, so the line
  // also checks that "http" produced an HTTPProxyConfig.
  const auto& http = dynamic_cast<const HTTPProxyConfig&>(*cfg->Proxies[0].Config);
  EXPECT_EQ(http.LocalPort, 8080);
  EXPECT_EQ(http.CustomDomains, std::vector<std::string>{"a.example"});
  // Asserted rather than expected, because the next check dereferences the plugin options.
  ASSERT_EQ(http.Plugin.Type, "https2http");
  EXPECT_EQ(dynamic_cast<const HTTPS2HTTPPluginOptions&>(*http.Plugin.Options).LocalAddr,
            "127.0.0.1:80");
  // The document gives "natTraversal" as an empty object, and that must count as present.
  EXPECT_TRUE(dynamic_cast<const XTCPProxyConfig&>(*cfg->Proxies[1].Config).NatTraversal);
  ASSERT_EQ(cfg->Visitors.size(), 1u);
  EXPECT_EQ(cfg->Visitors[0].Config->GetBaseConfig().BindPort, 9000);

  // Completing the document completes its common part only.
  ClientConfig done = *cfg;
  // An empty environment keeps an "http_proxy" variable on the machine running the test out of the
  // result.
  ASSERT_EQ(done.Complete(base::env::MapEnv{}).Message(), "");
  // The document sets no port, so the value comes from Complete.
  EXPECT_EQ(done.ServerPort, 7000);
  // Still empty after Complete, as the proxies are left to their users.
  EXPECT_EQ(done.Proxies[0].Config->GetBaseConfig().LocalIP, "");

  // The written document decodes to an equal one.
  auto back = DecodeClientConfigJSON(jsonx::Marshal(*cfg), kStrict);
  ASSERT_TRUE(back) << back.error().Message();
  // Compares the common fields and both lists, so a field lost in writing or reading fails here,
  // provided the document sets it.
  EXPECT_EQ(*back, *cfg);
}

// Covers the typed wrappers outside a client document: reading and writing them directly, plugin
// options without a type, empty and null input, and the effect of null on a record that already
// holds values.
TEST(TypedJSON, DirectReadersAndWriters) {
  // The typed readers are lenient.
  TypedProxyConfig p;
  // Strict options are passed on purpose: "bogus" is still accepted here, while
  // DecodeProxyConfigurerJSON refuses such a key in strict mode.
  ASSERT_EQ(jsonx::UnmarshalWithOptions(R"({"type":"udp","bogus":1,"remotePort":53})", &p, kStrict)
                .Message(),
            "");
  EXPECT_EQ(p.Type, "udp");
  EXPECT_EQ(dynamic_cast<const UDPProxyConfig&>(*p.Config).RemotePort, 53);
  // A wrapper that holds no record is written as null rather than as an empty object.
  EXPECT_EQ(jsonx::Marshal(TypedProxyConfig{}), "null");

  std::vector<TypedVisitorConfig> visitors;
  ASSERT_EQ(jsonx::UnmarshalWithOptions(R"([{"type":"stcp","name":"a"},{"type":"sudp"}])",
                                        &visitors, kLenient)
                .Message(),
            "");
  // Guards the index used in the next line.
  ASSERT_EQ(visitors.size(), 2u);
  EXPECT_EQ(visitors[1].Type, "sudp");

  // Plugin options made in code without their own type are written without a "type" key, and
  // such an object does not read back as plugin options.
  HTTPS2HTTPPluginOptions opts;
  opts.LocalAddr = "127.0.0.1:8443";
  std::string text = jsonx::Marshal(
      TypedClientPluginOptions("https2http", std::make_unique<HTTPS2HTTPPluginOptions>(opts)));
  // The wrapper's own type "https2http" does not reach the text; the empty header object does.
  EXPECT_EQ(text, R"({"localAddr":"127.0.0.1:8443","requestHeaders":{}})");
  auto back = DecodeClientPluginOptionsJSON(text, kLenient);
  // Without a "type" key the reader cannot choose an options type, so it fails even in lenient
  // mode.
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "plugin type is empty");

  // Null is a success that carries no plugin, and white space around it does not matter.
  auto none = DecodeClientPluginOptionsJSON(" null ", kStrict);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Present());
  EXPECT_EQ(none->Type, "");
  // Unlike a plugin, a proxy or visitor may not be absent: empty text and null give the same
  // error.
  EXPECT_EQ(DecodeProxyConfigurerJSON("", kLenient).error().Message(), "type is required");
  EXPECT_EQ(DecodeVisitorConfigurerJSON("null", kLenient).error().Message(), "type is required");

  // A null plugin clears one that was there; a null limit leaves the limit as it was.
  TCPProxyConfig rec;
  // Both members are set beforehand; on a fresh record, clearing a value and leaving it alone
  // would look the same.
  rec.Plugin = TypedClientPluginOptions("socks5", NewClientPluginOptionsByType("socks5"));
  ASSERT_EQ(rec.Transport.BandwidthLimit.UnmarshalString("2KB").Message(), "");
  ASSERT_EQ(
      rec.ReadJSON(*base::json::Parse(R"({"plugin":null,"transport":{"bandwidthLimit":null}})"),
                   kStrict, "")
          .Message(),
      "");
  EXPECT_FALSE(rec.Plugin.Present());
  EXPECT_EQ(rec.Transport.BandwidthLimit.String(), "2KB");
}

}  // namespace
}  // namespace tunnel::config::v1
