// The documents of the admin API: a proxy or visitor as a name, a type and one block holding
// the record of that type, the lists of them, and the proxies' statuses.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnel/client/configmgmt/configmgmt.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::client::http {

struct ProxyDefinition {
  std::string Name;
  std::string Type;
  std::optional<config::v1::TCPProxyConfig> TCP;
  std::optional<config::v1::UDPProxyConfig> UDP;
  std::optional<config::v1::HTTPProxyConfig> HTTP;
  std::optional<config::v1::HTTPSProxyConfig> HTTPS;
  std::optional<config::v1::TCPMuxProxyConfig> TCPMux;
  std::optional<config::v1::STCPProxyConfig> STCP;
  std::optional<config::v1::SUDPProxyConfig> SUDP;
  std::optional<config::v1::XTCPProxyConfig> XTCP;

  // In order, the first failing: "proxy name is required" (after trimming white space),
  // "invalid proxy type: %s", "proxy name in URL must match name in body" (when compare is set
  // and pathName is not empty), "exactly one proxy type block is required", "proxy type block
  // %q does not match type %q".
  base::Error Validate(std::string_view pathName, bool compare) const;
  // A new record from the block present (the first of xtcp, sudp, stcp, tcpmux, https, http,
  // udp, tcp) with this name and type.
  base::Result<configmgmt::ProxyPtr> ToConfigurer() const;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    using util::jsonx::kAlways;
    using util::jsonx::kOmitEmpty;
    v("name", self.Name, kAlways);
    v("type", self.Type, kAlways);
    v("tcp", self.TCP, kOmitEmpty);
    v("udp", self.UDP, kOmitEmpty);
    v("http", self.HTTP, kOmitEmpty);
    v("https", self.HTTPS, kOmitEmpty);
    v("tcpmux", self.TCPMux, kOmitEmpty);
    v("stcp", self.STCP, kOmitEmpty);
    v("sudp", self.SUDP, kOmitEmpty);
    v("xtcp", self.XTCP, kOmitEmpty);
  }
};

struct VisitorDefinition {
  std::string Name;
  std::string Type;
  std::optional<config::v1::STCPVisitorConfig> STCP;
  std::optional<config::v1::SUDPVisitorConfig> SUDP;
  std::optional<config::v1::XTCPVisitorConfig> XTCP;

  // As for proxies, with the texts "visitor name is required", "invalid visitor type: %s",
  // "visitor name in URL must match name in body", "exactly one visitor type block is
  // required" and "visitor type block %q does not match type %q".
  base::Error Validate(std::string_view pathName, bool compare) const;
  // The first of xtcp, sudp, stcp present.
  base::Result<configmgmt::VisitorPtr> ToConfigurer() const;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    using util::jsonx::kAlways;
    using util::jsonx::kOmitEmpty;
    v("name", self.Name, kAlways);
    v("type", self.Type, kAlways);
    v("stcp", self.STCP, kOmitEmpty);
    v("sudp", self.SUDP, kOmitEmpty);
    v("xtcp", self.XTCP, kOmitEmpty);
  }
};

// "proxy config is nil"; "unsupported proxy configurer type %T" for a record of another kind.
base::Result<ProxyDefinition> ProxyDefinitionFromConfigurer(const configmgmt::ProxyPtr& p);
// "visitor config is nil"; "unsupported visitor configurer type %T".
base::Result<VisitorDefinition> VisitorDefinitionFromConfigurer(const configmgmt::VisitorPtr& v);

struct ProxyListResp {
  std::vector<ProxyDefinition> Proxies;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("proxies", self.Proxies, util::jsonx::kAlways);
  }
};

struct VisitorListResp {
  std::vector<VisitorDefinition> Visitors;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("visitors", self.Visitors, util::jsonx::kAlways);
  }
};

struct ProxyStatusResp {
  std::string Name;
  std::string Type;
  std::string Status;
  std::string Err;
  std::string LocalAddr;
  std::string Plugin;
  std::string RemoteAddr;
  std::string Source;  // "store", or empty

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    using util::jsonx::kAlways;
    v("name", self.Name, kAlways);
    v("type", self.Type, kAlways);
    v("status", self.Status, kAlways);
    v("err", self.Err, kAlways);
    v("local_addr", self.LocalAddr, kAlways);
    v("plugin", self.Plugin, kAlways);
    v("remote_addr", self.RemoteAddr, kAlways);
    v("source", self.Source, util::jsonx::kOmitEmpty);
  }
};

// Proxy type to that type's statuses, ordered by name.
using StatusResp = std::map<std::string, std::vector<ProxyStatusResp>>;

}  // namespace tunnel::client::http
