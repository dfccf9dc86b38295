// Every proxy, plugin and visitor type written with none and with every field set, against fixed
// texts; each text reads back to its record.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <string>

#include "tunnel/config/v1/client.h"
#include "tunnel/config/v1/fill_testing.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {
namespace {

// One row of expected texts for a type name. For the client plugin virtual_net, whose field table
// holds nothing but its type, both texts describe the same record, since Fill leaves type keys
// alone.
struct Golden {
  std::string_view type;
  std::string_view empty;
  std::string_view full;
};

#include "tunnel/config/v1/golden_test.inc"

// A plain function pointer is enough, because makeRecord instantiations for different record types
// share this signature once the interface is fixed.
template <class Interface>
using Maker = std::shared_ptr<Interface> (*)(std::string_view, bool);

// Builds each golden's record bare and filled, compares the written text, then decodes that text
// strictly and leniently, which makes four decodes per row. Decode must return a result holding a
// pointer to the interface.
template <class Interface, class Decode>
void checkGoldens(std::span<const Golden> goldens,
                  const std::map<std::string_view, Maker<Interface>>& makers, Decode decode) {
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.type);
    // Stops with a clear failure before at() could throw for a missing name. Coverage follows the
    // golden rows, so a new type needs a row there as well as a maker.
    ASSERT_TRUE(makers.contains(g.type));
    for (bool full : {false, true}) {
      // Filled values are repeatable because every record gets a new Fill that counts from zero in
      // field table order. For http2https, localAddr is "s1", hostHeaderRewrite "s2", and the
      // headers are k4 with "s3" and k6 with "s5". Inserting a field therefore shifts the values
      // after it.
      std::shared_ptr<Interface> rec = makers.at(g.type)(g.type, full);
      base::json::Writer w;
      // The record is written without a call to Complete, so a bare https2http record has no
      // enableHTTP2 value rather than the default true.
      rec->WriteJSON(w);
      auto text = w.Finish();
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, full ? g.full : g.empty);
      for (bool strict : {true, false}) {
        auto back = decode(*text, jsonx::Options{.Strict = strict});
        ASSERT_TRUE(back) << back.error().Message();
        // For plugin options Equals also compares the record class, so decoding to the wrong class
        // fails even if the fields look alike.
        EXPECT_TRUE((*back)->Equals(*rec));
      }
    }
  }
}

TEST(Golden, Proxies) {
  const std::map<std::string_view, Maker<ProxyConfigurer>> makers = {
      {"tcp", makeRecord<TCPProxyConfig, ProxyConfigurer>},
      {"udp", makeRecord<UDPProxyConfig, ProxyConfigurer>},
      {"http", makeRecord<HTTPProxyConfig, ProxyConfigurer>},
      {"https", makeRecord<HTTPSProxyConfig, ProxyConfigurer>},
      {"tcpmux", makeRecord<TCPMuxProxyConfig, ProxyConfigurer>},
      {"stcp", makeRecord<STCPProxyConfig, ProxyConfigurer>},
      {"xtcp", makeRecord<XTCPProxyConfig, ProxyConfigurer>},
      {"sudp", makeRecord<SUDPProxyConfig, ProxyConfigurer>},
  };
  checkGoldens<ProxyConfigurer>(kProxyGoldens, makers,
                                [](std::string_view text, const jsonx::Options& o) {
                                  return DecodeProxyConfigurerJSON(text, o);
                                });
}

// The names stcp, xtcp and sudp are also proxy types, so visitors need their own makers, goldens
// and decoder.
TEST(Golden, Visitors) {
  const std::map<std::string_view, Maker<VisitorConfigurer>> makers = {
      {"stcp", makeRecord<STCPVisitorConfig, VisitorConfigurer>},
      {"xtcp", makeRecord<XTCPVisitorConfig, VisitorConfigurer>},
      {"sudp", makeRecord<SUDPVisitorConfig, VisitorConfigurer>},
  };
  checkGoldens<VisitorConfigurer>(kVisitorGoldens, makers,
                                  [](std::string_view text, const jsonx::Options& o) {
                                    return DecodeVisitorConfigurerJSON(text, o);
                                  });
}

// Plugin options decode to a typed holder; the checks want the options record itself.
template <class Typed>
base::Result<std::shared_ptr<typename decltype(Typed::Options)::element_type>> optionsOf(
    base::Result<Typed> typed) {
  if (!typed) return std::unexpected(typed.error());
  // The holder's unique_ptr becomes a shared_ptr, the form checkGoldens works with, and the record
  // outlives the holder that is dropped on return.
  return std::shared_ptr<typename decltype(Typed::Options)::element_type>(
      std::move(typed->Options));
}

// Makers name the record classes directly while decoding goes through the type registry, so a
// registry row that pairs a name with the wrong class shows up as a mismatch.
TEST(Golden, Plugins) {
  const std::map<std::string_view, Maker<ClientPluginOptions>> makers = {
      {"http2https", makeRecord<HTTP2HTTPSPluginOptions, ClientPluginOptions>},
      {"http_proxy", makeRecord<HTTPProxyPluginOptions, ClientPluginOptions>},
      {"https2http", makeRecord<HTTPS2HTTPPluginOptions, ClientPluginOptions>},
      {"https2https", makeRecord<HTTPS2HTTPSPluginOptions, ClientPluginOptions>},
      {"http2http", makeRecord<HTTP2HTTPPluginOptions, ClientPluginOptions>},
      {"socks5", makeRecord<Socks5PluginOptions, ClientPluginOptions>},
      {"static_file", makeRecord<StaticFilePluginOptions, ClientPluginOptions>},
      {"unix_domain_socket", makeRecord<UnixDomainSocketPluginOptions, ClientPluginOptions>},
      {"tls2raw", makeRecord<TLS2RawPluginOptions, ClientPluginOptions>},
      {"virtual_net", makeRecord<VirtualNetPluginOptions, ClientPluginOptions>},
  };
  checkGoldens<ClientPluginOptions>(kPluginGoldens, makers,
                                    [](std::string_view text, const jsonx::Options& o) {
                                      // The decoder has overloads for text and for a parsed value,
                                      // so its bare name could not be passed as Decode; the lambda
                                      // settles on the text one.
                                      return optionsOf(DecodeClientPluginOptionsJSON(text, o));
                                    });
  // Here virtual_net names a different record class from the client plugin above, which is why it
  // is checked in a separate run.
  const std::map<std::string_view, Maker<VisitorPluginOptions>> visitor_makers = {
      {"virtual_net", makeRecord<VirtualNetVisitorPluginOptions, VisitorPluginOptions>},
  };
  checkGoldens<VisitorPluginOptions>(kVisitorPluginGoldens, visitor_makers,
                                     [](std::string_view text, const jsonx::Options& o) {
                                       return optionsOf(DecodeVisitorPluginOptionsJSON(text, o));
                                     });
}

}  // namespace
}  // namespace tunnel::config::v1
