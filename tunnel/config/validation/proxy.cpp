/*
 * Checks single proxies and visitors, along with the annotations and plugin options a proxy
 * carries. ValidateProxyConfigurerForClient runs the rules shared by all proxies first and then
 * picks the rules of the concrete type by dynamic_cast; visitors are handled the same way. These
 * paths stop at the first failure, while the annotation checks gather every problem and join them.
 * The anonymous namespace holds the name matching, written by hand instead of with a regular
 * expression, and the shared base rules.
 */
#include <string>
#include <vector>

#include "base/strings.h"
#include "tunnel/config/validation/validation.h"

namespace tunnel::config::validation {

using namespace v1;

namespace {

// Qualified names (label and annotation keys): an optional DNS subdomain prefix and "/", then
// a name of at most 63 alphanumerics, '-', '_' and '.', beginning and ending with an
// alphanumeric. Each problem is one explanation.
constexpr size_t kQualifiedNameMaxLength = 63;
// Applies to the part before the "/" and counts the whole prefix, dots included.
constexpr size_t kDNS1123SubdomainMaxLength = 253;

// Begins with "must" because the caller puts "name part " in front; the prefix text below is used
// likewise.
constexpr std::string_view kQualifiedNameExplanation =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName', 'my.name' or '123-abc'; pattern "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
constexpr std::string_view kDNS1123SubdomainExplanation =
    "must consist of lower case alphanumeric characters, '-' or '.', and must start and end with "
    "an alphanumeric character (e.g. 'example.com'; pattern "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
constexpr std::string_view kNotQualifiedName =
    "a qualified name must be a name with an optional DNS subdomain prefix and '/' (e.g. "
    "'MyName' or 'example.com/MyName')";

// Plain ranges do not depend on the locale and are defined for negative char values. The bytes of
// a non-ASCII letter such as "é" fall outside them and are refused.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool matchesQualifiedName(std::string_view s) {
  // Emptiness must be tested first, since front() and back() on an empty view are undefined.
  if (s.empty() || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// [a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*: dot-separated labels, each
// non-empty, of lower-case alphanumerics and '-', beginning and ending with an alphanumeric.
bool matchesDNS1123Subdomain(std::string_view s) {
  // "a..b" splits into "a", "" and "b", and the empty middle label refuses it. Length is not
  // tested here; the caller does that for the whole prefix.
  for (std::string_view label : base::Split(s, ".")) {
    if (label.empty() || !isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) {
      return false;
    }
    for (char c : label) {
      if (!isLowerAlnum(c) && c != '-') return false;
    }
  }
  return true;
}

// Expects the key already lowered, or capitals in the prefix would be refused. The returned
// strings own their text and do not refer to key.
std::vector<std::string> qualifiedNameProblems(std::string_view key) {
  std::vector<std::string> problems;
  // "owner" gives one part, "team/owner" two and "a/b/c" three; an empty key gives one empty part.
  std::vector<std::string_view> parts = base::Split(key, "/");
  std::string_view name;
  if (parts.size() == 1) {
    name = parts[0];
  } else if (parts.size() == 2) {
    const std::string_view prefix = parts[0];
    name = parts[1];
    if (prefix.empty()) {
      problems.push_back("prefix part must be non-empty");
    } else {
      // Length and form are tested separately, so a prefix of 254 dashes yields both problems.
      if (prefix.size() > kDNS1123SubdomainMaxLength) {
        problems.push_back(base::Sprintf("prefix part must be no more than %d characters",
                                         kDNS1123SubdomainMaxLength));
      }
      if (!matchesDNS1123Subdomain(prefix)) {
        problems.push_back("prefix part " + std::string(kDNS1123SubdomainExplanation));
      }
    }
  } else {
    problems.emplace_back(kNotQualifiedName);
    // With more than one "/" it is unclear which part is the name, so nothing else is judged.
    return problems;
  }
  if (name.empty()) {
    problems.push_back("name part must be non-empty");
  } else if (name.size() > kQualifiedNameMaxLength) {
    problems.push_back(
        base::Sprintf("name part must be no more than %d characters", kQualifiedNameMaxLength));
  }
  // Also runs for an empty name, which therefore yields two problems: that it is empty and that it
  // has the wrong form.
  if (!matchesQualifiedName(name)) {
    problems.push_back("name part " + std::string(kQualifiedNameExplanation));
  }
  return problems;
}

base::Error validateDomainConfigForClient(const DomainConfig& d) {
  if (d.SubDomain.empty() && d.CustomDomains.empty()) {
    return base::NewError("subdomain and custom domains should not be both empty");
  }
  return {};
}

base::Error validateProxyBaseConfigForClient(const ProxyBaseConfig& c) {
  if (c.Name.empty()) return base::NewError("name should not be empty");
  if (base::Error err = ValidateAnnotations(c.Annotations)) return err;
  const std::string& ppv = c.Transport.ProxyProtocolVersion;
  if (!ppv.empty() && ppv != "v1" && ppv != "v2") {
    return base::Errorf("not support proxy protocol version: %s", ppv);
  }
  const std::string& mode = c.Transport.BandwidthLimitMode;
  // Unlike the protocol version above, empty is not accepted, so a proxy that was never completed
  // fails here.
  if (mode != "client" && mode != "server") {
    return base::NewError("bandwidth limit mode should be client or server");
  }
  // The local port matters only without a plugin: with one set, even 70000 passes.
  if (c.Plugin.Type.empty()) {
    if (base::Error err = ValidatePort(c.LocalPort, "localPort")) {
      // ValidatePort puts the field path in its text too, giving "localPort: localPort: port
      // number 70000 ...", which the tests compare word for word.
      return base::Errorf("localPort: %v", err);
    }
  }
  const std::string& hc = c.HealthCheck.Type;
  if (!hc.empty() && hc != "tcp" && hc != "http") {
    return base::Errorf("not support health check type: %s", hc);
  }
  if (hc == "http" && c.HealthCheck.Path.empty()) {
    return base::NewError("health check path should not be empty");
  }
  // Comes last, so a health check problem is reported ahead of a plugin problem.
  if (!c.Plugin.Type.empty()) {
    if (base::Error err = ValidateClientPluginOptions(c.Plugin.Options.get())) {
      return base::Errorf("plugin %s: %v", c.Plugin.Type, err);
    }
  }
  return {};
}

base::Error requireLocalAddr(const std::string& v) {
  return v.empty() ? base::NewError("localAddr is required") : base::Error();
}

}  // namespace

base::Error ValidateAnnotationsSize(const std::map<std::string, std::string>& annotations) {
  int64_t total = 0;
  for (const auto& [k, v] : annotations) total += static_cast<int64_t>(k.size() + v.size());
  // A total of exactly 262144 passes; 262145 is the first refused.
  if (total > kAnnotationsTotalSizeLimit) {
    return base::Errorf("annotations size %d is larger than limit %d", total,
                        kAnnotationsTotalSizeLimit);
  }
  return {};
}

base::Error ValidateAnnotations(const std::map<std::string, std::string>& annotations) {
  if (annotations.empty()) return {};
  std::vector<base::Error> errs;
  for (const auto& [key, value] : annotations) {
    // The lowered copy is what gets checked, so "Team/Owner" passes, while the message shows the
    // key as written.
    for (const std::string& problem : qualifiedNameProblems(base::ToLower(key))) {
      errs.push_back(base::Errorf("annotation key %s is invalid: %s", key, problem));
    }
  }
  // Runs even after bad keys, so both kinds of problem can appear in one error.
  if (base::Error err = ValidateAnnotationsSize(annotations)) errs.push_back(err);
  return base::Join(errs);
}

base::Error ValidateClientPluginOptions(const ClientPluginOptions* options) {
  if (options == nullptr) return {};
  // The class of the options object decides which rule applies; its Type string is not consulted.
  if (auto* o = dynamic_cast<const HTTP2HTTPSPluginOptions*>(options)) {
    return requireLocalAddr(o->LocalAddr);
  }
  if (auto* o = dynamic_cast<const HTTPS2HTTPPluginOptions*>(options)) {
    return requireLocalAddr(o->LocalAddr);
  }
  if (auto* o = dynamic_cast<const HTTPS2HTTPSPluginOptions*>(options)) {
    return requireLocalAddr(o->LocalAddr);
  }
  if (auto* o = dynamic_cast<const TLS2RawPluginOptions*>(options)) {
    return requireLocalAddr(o->LocalAddr);
  }
  if (auto* o = dynamic_cast<const StaticFilePluginOptions*>(options)) {
    if (o->LocalPath.empty()) return base::NewError("localPath is required");
    return {};
  }
  if (auto* o = dynamic_cast<const UnixDomainSocketPluginOptions*>(options)) {
    if (o->UnixPath.empty()) return base::NewError("unixPath is required");
    return {};
  }
  // Option classes without a required field end up here and pass. A new class that needs a field
  // must get its own branch above.
  return {};
}

base::Error ValidateProxyConfigurerForClient(const ProxyConfigurer& p) {
  if (base::Error err = validateProxyBaseConfigForClient(p.GetBaseConfig())) return err;
  // These types add no rules beyond the base ones.
  if (dynamic_cast<const TCPProxyConfig*>(&p) || dynamic_cast<const UDPProxyConfig*>(&p) ||
      dynamic_cast<const STCPProxyConfig*>(&p) || dynamic_cast<const XTCPProxyConfig*>(&p) ||
      dynamic_cast<const SUDPProxyConfig*>(&p)) {
    return {};
  }
  if (auto* c = dynamic_cast<const HTTPProxyConfig*>(&p)) return validateDomainConfigForClient(*c);
  if (auto* c = dynamic_cast<const HTTPSProxyConfig*>(&p)) return validateDomainConfigForClient(*c);
  if (auto* c = dynamic_cast<const TCPMuxProxyConfig*>(&p)) {
    // Domains come before the multiplexer, so a proxy lacking both gets the domain message.
    if (base::Error err = validateDomainConfigForClient(*c)) return err;
    if (c->Multiplexer != "httpconnect") {
      return base::Errorf("not support multiplexer: %s", c->Multiplexer);
    }
    return {};
  }
  // A new proxy type is refused until it is added above.
  return base::NewError("unknown proxy config type");
}

base::Error ValidateVisitorConfigurer(const VisitorConfigurer& v) {
  const VisitorBaseConfig& c = v.GetBaseConfig();
  if (c.Name.empty()) return base::NewError("name is required");
  if (c.ServerName.empty()) return base::NewError("server name is required");
  // Only 0 counts as missing; a negative port passes.
  if (c.BindPort == 0) return base::NewError("bind port is required");
  if (dynamic_cast<const STCPVisitorConfig*>(&v) || dynamic_cast<const SUDPVisitorConfig*>(&v)) {
    return {};
  }
  if (auto* x = dynamic_cast<const XTCPVisitorConfig*>(&v)) {
    // An empty protocol is refused too, so this visitor type has to be completed first.
    if (x->Protocol != "kcp" && x->Protocol != "quic") {
      return base::NewError("protocol should be kcp or quic");
    }
    return {};
  }
  return base::NewError("unknown visitor config type");
}

}  // namespace tunnel::config::validation
