/*
 * Loads a client configuration in the legacy INI format and converts the result to the v1 types.
 * ParseClientConfig drives the loading: it renders the main file as a template, reads and
 * validates [common], appends the rendered include files to the text and then builds a proxy or
 * visitor object for each selected section. The [common] section has to come first because it
 * supplies the include patterns, the user prefix and the start list. Each object fills itself from
 * its section through Mapper. The Convert functions are a separate step that maps finished objects
 * to v1 without reading INI text.
 */
#include "tunnel/config/legacy/legacy.h"

#include <sys/stat.h>

#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "tunnel/config/template.h"
#include "tunnel/util/util.h"

namespace tunnel::config::legacy {

namespace {

// 16 shifted left by 20 is 16,777,216 bytes (16 MiB), the limit readFile passes for the main file
// and for each include file.
constexpr size_t kMaxFileSize = size_t{16} << 20;
constexpr std::string_view kRangePrefix = "range:";

// Reads the typed keys of one section into fields; the first bad value is kept.
class Mapper {
 public:
  // Only a reference is kept, so the section must outlive the mapper and must not move while it is
  // in use.
  explicit Mapper(const IniSection& s) : s_(s) {}

  // A key that is present but empty overwrites *out with "", unlike Bool and Int, where an empty
  // value leaves the field as it was. This read cannot fail, so it still runs after an error.
  void Str(std::string_view key, std::string* out) {
    if (s_.Has(key)) *out = s_.Get(key);
  }
  // The current value of *out is passed as the default, so an absent or empty key leaves the field
  // unchanged. Once an error is held, later calls return at once, which preserves the first
  // failure for Finish. Int works the same way.
  void Bool(std::string_view key, bool* out) {
    if (err_) return;
    auto v = ReadBool(s_, key, *out);
    if (!v) {
      err_ = v.error();
      return;
    }
    *out = *v;
  }
  void Int(std::string_view key, int64_t* out) {
    if (err_) return;
    auto v = ReadInt(s_, key, *out);
    if (!v) {
      err_ = v.error();
      return;
    }
    *out = *v;
  }
  void List(std::string_view key, std::vector<std::string>* out) {
    if (s_.Has(key)) *out = ReadList(s_, key);
  }
  // Has to be checked after the last typed read; until then a bad value has only stopped further
  // Bool and Int reads.
  base::Error Finish() { return err_; }

 private:
  const IniSection& s_;
  base::Error err_;
};

base::Result<std::string> readFile(std::string_view path) {
  return base::fs::ReadFileAt(base::fs::kCwd, path, kMaxFileSize, base::fs::Follow::kYes);
}

// The base part of every proxy record.
base::Error unmarshalProxyBase(BaseProxyConf& b, std::string_view name, const IniSection& s) {
  // Each mapper holds its own error, so this one knows nothing of a failure in the caller's;
  // callers check theirs before coming here.
  Mapper m(s);
  m.Str("type", &b.ProxyType);
  m.Bool("use_encryption", &b.UseEncryption);
  m.Bool("use_compression", &b.UseCompression);
  m.Str("group", &b.Group);
  m.Str("group_key", &b.GroupKey);
  m.Str("proxy_protocol_version", &b.ProxyProtocolVersion);
  m.Str("bandwidth_limit_mode", &b.BandwidthLimitMode);
  m.Str("local_ip", &b.Local.LocalIP);
  m.Int("local_port", &b.Local.LocalPort);
  m.Str("plugin", &b.Local.Plugin);
  m.Str("health_check_type", &b.HealthCheck.HealthCheckType);
  m.Int("health_check_timeout_s", &b.HealthCheck.HealthCheckTimeoutS);
  m.Int("health_check_max_failed", &b.HealthCheck.HealthCheckMaxFailed);
  m.Int("health_check_interval_s", &b.HealthCheck.HealthCheckIntervalS);
  m.Str("health_check_url", &b.HealthCheck.HealthCheckURL);
  if (base::Error err = m.Finish()) return err;
  // decorate
  b.ProxyName = std::string(name);
  // "meta_env = prod" becomes the entry env with the value prod; with no such key Metas is
  // nullopt.
  b.Metas = GetMapWithoutPrefix(s.keys, "meta_");
  // Handled outside the mapper because the value has its own parser, whose error is returned
  // directly. The test is for presence, so an empty value still reaches UnmarshalString.
  if (s.Has("bandwidth_limit")) {
    if (base::Error err = b.BandwidthLimit.UnmarshalString(s.Get("bandwidth_limit"))) return err;
  }
  // The plugin keys keep their "plugin_" prefix, unlike the metas, because convertPlugin looks
  // them up by full name, for example "plugin_local_addr".
  StringMap plugin;
  for (const auto& [k, v] : s.keys)
    if (base::HasPrefix(k, "plugin_")) plugin[k] = v;
  if (!plugin.empty()) b.Local.PluginParams = std::move(plugin);
  return {};
}

void unmarshalDomain(DomainConf& d, Mapper& m) {
  m.List("custom_domains", &d.CustomDomains);
  m.Str("subdomain", &d.SubDomain);
}

void unmarshalRole(RoleServerCommonConf& r, Mapper& m) {
  m.Str("role", &r.Role);
  m.Str("sk", &r.Sk);
  m.List("allow_users", &r.AllowUsers);
}

base::Error unmarshalVisitorBase(BaseVisitorConf& b, std::string_view name, const IniSection& s) {
  Mapper m(s);
  m.Str("type", &b.ProxyType);
  m.Bool("use_encryption", &b.UseEncryption);
  m.Bool("use_compression", &b.UseCompression);
  m.Str("role", &b.Role);
  m.Str("sk", &b.Sk);
  m.Str("server_user", &b.ServerUser);
  m.Str("server_name", &b.ServerName);
  m.Str("bind_addr", &b.BindAddr);
  m.Int("bind_port", &b.BindPort);
  if (base::Error err = m.Finish()) return err;
  b.ProxyName = std::string(name);
  // An address still empty at this point, for example from "bind_addr =", becomes the loopback
  // address.
  if (b.BindAddr.empty()) b.BindAddr = "127.0.0.1";
  return {};
}

// Copies every key of source into target.
void copySection(const IniSection& source, IniSection& target) {
  for (const auto& [k, v] : source.keys) target.keys.insert_or_assign(k, v);
}

// Expands one "range:" section into numbered sections of file.
base::Error renderRangeProxyTemplates(IniFile& file, const IniSection& section) {
  // A section "range:web" whose local ports parse to 6000 and 6001 and whose remote ports parse to
  // 7000 and 7001 yields web_0 with 6000 and 7000, and web_1 with 6001 and 7001. Both values must
  // be present, since the two lists are paired by index.
  std::string local = section.Get("local_port");
  std::string remote = section.Get("remote_port");
  if (local.empty() || remote.empty()) return base::Errorf("local_port or remote_port is empty");
  auto [local_ports, lerr] = util::ParseRangeNumbers(local);
  if (lerr) return lerr;
  auto [remote_ports, rerr] = util::ParseRangeNumbers(remote);
  if (rerr) return rerr;
  if (local_ports.size() != remote_ports.size())
    return base::Errorf("local ports number should be same with remote ports number");
  // The substr relies on the name starting with kRangePrefix, which the caller has checked. Spaces
  // after the colon are trimmed, so "range: web" gives the same base name as "range:web".
  std::string base_name(
      base::TrimSpace(std::string_view(section.name).substr(kRangePrefix.size())));
  // The section is copied first: adding sections may move it.
  IniSection source = section;
  // GetOrAdd may find a section the file already defines under that name. The copied keys then
  // replace its keys of the same name, and its other keys stay.
  for (size_t i = 0; i < local_ports.size(); ++i) {
    IniSection& target = file.GetOrAdd(base_name + "_" + std::to_string(i));
    copySection(source, target);
    // The single ports are written after the copy, which has just brought in the range text under
    // these same keys.
    target.keys.insert_or_assign("local_port", std::to_string(local_ports[i]));
    target.keys.insert_or_assign("remote_port", std::to_string(remote_ports[i]));
  }
  return {};
}

base::Result<std::string> getIncludeContents(const std::vector<std::string>& patterns,
                                             const Values& values) {
  // Each file is rendered by itself before it is appended, so a template has to be complete within
  // its own file, and an error can name that file.
  std::string out;
  for (const std::string& pattern : patterns) {
    auto files = MatchIncludeFiles(pattern);
    if (!files) return std::unexpected(files.error());
    for (const std::string& file : *files) {
      auto rendered = GetRenderedConfFromFile(file, values);
      if (!rendered)
        return std::unexpected(
            base::Errorf("render extra config %s error: %v", file, rendered.error()));
      out += *rendered;
      // Keeps the last line of a file without a final newline from running into the first line of
      // the next.
      out += "\n";
    }
  }
  return out;
}

}  // namespace

Values GetValues() { return Values{tmpl::EnvironmentSnapshot()}; }

// ----- common section

base::Error ClientCommonConf::Validate(std::ostream& warnings) const {
  // The two are compared only when both are positive, so zero or a negative number on either side
  // turns the check off. A timeout of 30 with an interval of 90 fails; equal values pass.
  if (HeartbeatTimeout > 0 && HeartbeatInterval > 0 && HeartbeatTimeout < HeartbeatInterval)
    return base::Errorf(
        "invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval");
  // These settings only cause warnings: loading continues and the paths stay in the configuration.
  if (!TLSEnable) {
    if (!TLSCertFile.empty())
      warnings << "WARNING! tls_cert_file is invalid when tls_enable is false\n";
    if (!TLSKeyFile.empty())
      warnings << "WARNING! tls_key_file is invalid when tls_enable is false\n";
    if (!TLSTrustedCaFile.empty())
      warnings << "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n";
  }
  if (Protocol != "tcp" && Protocol != "kcp" && Protocol != "quic" && Protocol != "websocket" &&
      Protocol != "wss")
    return base::Errorf("invalid protocol");
  for (const std::string& pattern : IncludeConfigFiles) {
    // Only the directory of a pattern is checked, so a pattern that matches no file is accepted.
    auto dir = base::filepath::Abs(base::filepath::Dir(pattern));
    if (!dir)
      return base::Errorf("include: parse directory of %s failed: %v", pattern, dir.error());
    auto st = base::fs::StatAt(base::fs::kCwd, *dir, base::fs::Follow::kYes);
    // Only a missing directory fails here. Other stat errors are passed over, and
    // MatchIncludeFiles reports its own error if it cannot open the directory.
    if (!st && base::Is(st.error(), base::ErrNotExist))
      return base::Errorf("include: directory of %s not exist", pattern);
  }
  return {};
}

base::Result<ClientCommonConf> UnmarshalClientConfFromIni(std::string_view source) {
  auto file = ParseIni(source);
  if (!file) return std::unexpected(file.error());
  const IniSection* s = file->Find("common");
  if (s == nullptr)
    return std::unexpected(base::Errorf("invalid configuration file, not found [common] section"));
  ClientCommonConf c;
  // The section pointer leads into file, so file must stay unchanged while the mapper and the
  // lookups below use it.
  Mapper m(*s);
  m.Str("authentication_method", &c.AuthenticationMethod);
  m.Bool("authenticate_heartbeats", &c.AuthenticateHeartBeats);
  m.Bool("authenticate_new_work_conns", &c.AuthenticateNewWorkConns);
  m.Str("oidc_client_id", &c.OidcClientID);
  m.Str("oidc_client_secret", &c.OidcClientSecret);
  m.Str("oidc_audience", &c.OidcAudience);
  m.Str("oidc_scope", &c.OidcScope);
  m.Str("oidc_token_endpoint_url", &c.OidcTokenEndpointURL);
  m.Str("token", &c.Token);
  m.Str("server_addr", &c.ServerAddr);
  m.Int("server_port", &c.ServerPort);
  m.Str("nat_hole_stun_server", &c.NatHoleSTUNServer);
  m.Int("dial_server_timeout", &c.DialServerTimeout);
  m.Int("dial_server_keepalive", &c.DialServerKeepAlive);
  m.Str("connect_server_local_ip", &c.ConnectServerLocalIP);
  m.Str("http_proxy", &c.HTTPProxy);
  m.Str("log_file", &c.LogFile);
  m.Str("log_way", &c.LogWay);
  m.Str("log_level", &c.LogLevel);
  m.Int("log_max_days", &c.LogMaxDays);
  m.Bool("disable_log_color", &c.DisableLogColor);
  m.Str("admin_addr", &c.AdminAddr);
  m.Int("admin_port", &c.AdminPort);
  m.Str("admin_user", &c.AdminUser);
  m.Str("admin_pwd", &c.AdminPwd);
  m.Str("assets_dir", &c.AssetsDir);
  m.Bool("pprof_enable", &c.PprofEnable);
  m.Int("pool_count", &c.PoolCount);
  m.Bool("tcp_mux", &c.TCPMux);
  m.Int("tcp_mux_keepalive_interval", &c.TCPMuxKeepaliveInterval);
  m.Str("user", &c.User);
  m.Str("dns_server", &c.DNSServer);
  m.Bool("login_fail_exit", &c.LoginFailExit);
  m.List("start", &c.Start);
  m.Str("protocol", &c.Protocol);
  m.Int("quic_keepalive_period", &c.QUICKeepalivePeriod);
  m.Int("quic_max_idle_timeout", &c.QUICMaxIdleTimeout);
  m.Int("quic_max_incoming_streams", &c.QUICMaxIncomingStreams);
  m.Bool("tls_enable", &c.TLSEnable);
  m.Str("tls_cert_file", &c.TLSCertFile);
  m.Str("tls_key_file", &c.TLSKeyFile);
  m.Str("tls_trusted_ca_file", &c.TLSTrustedCaFile);
  m.Str("tls_server_name", &c.TLSServerName);
  m.Bool("disable_custom_tls_first_byte", &c.DisableCustomTLSFirstByte);
  m.Int("heartbeat_interval", &c.HeartbeatInterval);
  m.Int("heartbeat_timeout", &c.HeartbeatTimeout);
  m.Int("udp_packet_size", &c.UDPPacketSize);
  m.List("includes", &c.IncludeConfigFiles);
  // One check covers all the reads above. When several values are bad, the first in reading order
  // is reported, not the first in the file.
  if (base::Error err = m.Finish()) return std::unexpected(err);
  // Names after these prefixes are open-ended, so they are collected from the raw keys and not
  // through the mapper: "oidc_additional_foo = x" gives the entry foo with the value x.
  c.Metas = GetMapWithoutPrefix(s->keys, "meta_");
  c.OidcAdditionalEndpointParams = GetMapWithoutPrefix(s->keys, "oidc_additional_");
  return c;
}

// ----- proxies and visitors

std::optional<StringMap> GetMapWithoutPrefix(
    const std::map<std::string, std::string, std::less<>>& m, std::string_view prefix) {
  // Having no match gives nullopt instead of an empty map, and the Convert functions then leave
  // the v1 field untouched. A key equal to the prefix itself is kept under the empty name.
  StringMap out;
  for (const auto& [k, v] : m)
    if (base::HasPrefix(k, prefix)) out[k.substr(prefix.size())] = v;
  if (out.empty()) return std::nullopt;
  return out;
}

base::Error TCPProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                           const IniSection& s) {
  // The type's own keys go first, so a bad remote_port returns before any base field has been
  // filled. ProxyName gets the bare section name; the user prefix appears only in the map keys
  // made by LoadAllProxyConfsFromIni.
  Mapper m(s);
  m.Int("remote_port", &RemotePort);
  if (base::Error err = m.Finish()) return err;
  return unmarshalProxyBase(*this, name, s);
}

base::Error UDPProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                           const IniSection& s) {
  Mapper m(s);
  m.Int("remote_port", &RemotePort);
  if (base::Error err = m.Finish()) return err;
  return unmarshalProxyBase(*this, name, s);
}

base::Error HTTPProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                            const IniSection& s) {
  Mapper m(s);
  unmarshalDomain(*this, m);
  m.List("locations", &Locations);
  m.Str("http_user", &HTTPUser);
  m.Str("http_pwd", &HTTPPwd);
  m.Str("host_header_rewrite", &HostHeaderRewrite);
  m.Str("route_by_http_user", &RouteByHTTPUser);
  if (base::Error err = m.Finish()) return err;
  if (base::Error err = unmarshalProxyBase(*this, name, s)) return err;
  // "header_X-From = a" gives the header X-From with the value a.
  Headers = GetMapWithoutPrefix(s.keys, "header_");
  return {};
}

base::Error HTTPSProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                             const IniSection& s) {
  Mapper m(s);
  unmarshalDomain(*this, m);
  if (base::Error err = m.Finish()) return err;
  return unmarshalProxyBase(*this, name, s);
}

base::Error TCPMuxProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                              const IniSection& s) {
  Mapper m(s);
  unmarshalDomain(*this, m);
  m.Str("http_user", &HTTPUser);
  m.Str("http_pwd", &HTTPPwd);
  m.Str("route_by_http_user", &RouteByHTTPUser);
  m.Str("multiplexer", &Multiplexer);
  if (base::Error err = m.Finish()) return err;
  return unmarshalProxyBase(*this, name, s);
}

// The role proxy types read the same keys, so one body is stamped out for each. T must derive from
// both RoleServerCommonConf and BaseProxyConf, or the two unmarshal calls will not compile.
#define ROLE_PROXY(T)                                                                             \
  base::Error T::UnmarshalFromIni(std::string_view, std::string_view name, const IniSection& s) { \
    Mapper m(s);                                                                                  \
    unmarshalRole(*this, m);                                                                      \
    if (base::Error err = m.Finish()) return err;                                                 \
    return unmarshalProxyBase(*this, name, s);                                                    \
  }
ROLE_PROXY(STCPProxyConf)
ROLE_PROXY(XTCPProxyConf)
ROLE_PROXY(SUDPProxyConf)
#undef ROLE_PROXY

base::Error STCPVisitorConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                              const IniSection& s) {
  // This type reads no keys of its own, so the base reader does all the work, including the bind
  // address default.
  return unmarshalVisitorBase(*this, name, s);
}

base::Error SUDPVisitorConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                              const IniSection& s) {
  return unmarshalVisitorBase(*this, name, s);
}

base::Error XTCPVisitorConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                              const IniSection& s) {
  Mapper m(s);
  m.Str("protocol", &Protocol);
  m.Bool("keep_tunnel_open", &KeepTunnelOpen);
  m.Int("max_retries_an_hour", &MaxRetriesAnHour);
  m.Int("min_retry_interval", &MinRetryInterval);
  m.Str("fallback_to", &FallbackTo);
  m.Int("fallback_timeout_ms", &FallbackTimeoutMs);
  if (base::Error err = m.Finish()) return err;
  if (base::Error err = unmarshalVisitorBase(*this, name, s)) return err;
  // The defaults are filled in after reading, so they also replace values that were written but
  // are not positive: "max_retries_an_hour = 0" gives 8, not a limit of zero.
  if (Protocol.empty()) Protocol = "quic";
  if (MaxRetriesAnHour <= 0) MaxRetriesAnHour = 8;
  if (MinRetryInterval <= 0) MinRetryInterval = 90;
  if (FallbackTimeoutMs <= 0) FallbackTimeoutMs = 1000;
  return {};
}

// Matching is exact and an unknown name gives null, which NewProxyConfFromIni turns into an error.
// A type added here also needs a branch in Convert_ProxyConf_To_v1, which returns null for classes
// it does not know.
std::shared_ptr<ProxyConf> NewConfByType(std::string_view type) {
  if (type == "tcp") return std::make_shared<TCPProxyConf>();
  if (type == "udp") return std::make_shared<UDPProxyConf>();
  if (type == "tcpmux") return std::make_shared<TCPMuxProxyConf>();
  if (type == "http") return std::make_shared<HTTPProxyConf>();
  if (type == "https") return std::make_shared<HTTPSProxyConf>();
  if (type == "stcp") return std::make_shared<STCPProxyConf>();
  if (type == "xtcp") return std::make_shared<XTCPProxyConf>();
  if (type == "sudp") return std::make_shared<SUDPProxyConf>();
  return nullptr;
}

// Visitors exist for fewer types than proxies: a visitor section of type "tcp" gets null here and
// so fails to load.
std::shared_ptr<VisitorConf> DefaultVisitorConf(std::string_view type) {
  if (type == "stcp") return std::make_shared<STCPVisitorConf>();
  if (type == "xtcp") return std::make_shared<XTCPVisitorConf>();
  if (type == "sudp") return std::make_shared<SUDPVisitorConf>();
  return nullptr;
}

base::Result<std::shared_ptr<ProxyConf>> NewProxyConfFromIni(std::string_view prefix,
                                                             std::string_view name,
                                                             const IniSection& section) {
  // A proxy section may leave its type out and then becomes a tcp proxy, whereas
  // NewVisitorConfFromIni insists on one.
  std::string type = section.Get("type");
  if (type.empty()) type = "tcp";
  std::shared_ptr<ProxyConf> conf = NewConfByType(type);
  if (!conf) return std::unexpected(base::Errorf("invalid type [%s]", type));
  if (base::Error err = conf->UnmarshalFromIni(prefix, name, section)) return std::unexpected(err);
  // Written again because the base reader copies only what the section holds: without a type key
  // the tcp default is not copied, and with "type =" the field has been set to "".
  conf->GetBaseConfig().ProxyType = type;
  return conf;
}

base::Result<std::shared_ptr<VisitorConf>> NewVisitorConfFromIni(std::string_view prefix,
                                                                 std::string_view name,
                                                                 const IniSection& section) {
  std::string type = section.Get("type");
  // Past this check the section is certain to hold a type, so unmarshalVisitorBase copies it and
  // no later assignment is needed.
  if (type.empty()) return std::unexpected(base::Errorf("type shouldn't be empty"));
  std::shared_ptr<VisitorConf> conf = DefaultVisitorConf(type);
  if (!conf) return std::unexpected(base::Errorf("type [%s] error", type));
  if (base::Error err = conf->UnmarshalFromIni(prefix, name, section))
    return std::unexpected(base::Errorf("type [%s] error", type));
  return conf;
}

base::Result<std::pair<ProxyConfMap, VisitorConfMap>> LoadAllProxyConfsFromIni(
    std::string_view prefix, std::string_view source, const std::vector<std::string>& start) {
  auto parsed = ParseIni(source);
  if (!parsed) return std::unexpected(parsed.error());
  IniFile& file = *parsed;
  // With the prefix bob, the section ssh is stored under "bob.ssh"; with an empty prefix the dot
  // is left out too.
  std::string key_prefix = prefix.empty() ? std::string() : std::string(prefix) + ".";
  // Ranges first; the sections they add come after the file's own.
  size_t own = file.Sections().size();
  // Stops at the count taken before expansion, and goes by index because GetOrAdd may reallocate
  // the vector and invalidate iterators.
  for (size_t i = 0; i < own; ++i) {
    if (!base::HasPrefix(file.Sections()[i].name, kRangePrefix)) continue;
    IniSection range = file.Sections()[i];
    if (base::Error err = renderRangeProxyTemplates(file, range))
      return std::unexpected(
          base::Errorf("failed to render template for proxy %s: %v", range.name, err));
  }
  ProxyConfMap proxies;
  VisitorConfMap visitors;
  for (const IniSection& s : file.Sections()) {
    // The range sections stay in the file after expansion, so they are skipped here; only their
    // numbered sections become entries.
    if (s.name == kDefaultSection || s.name == "common" || base::HasPrefix(s.name, kRangePrefix))
      continue;
    // Names are compared without the user prefix and after range expansion, so start has to list
    // web_0, not "range:web" or "bob.web_0". A section left out here is not read any further, so a
    // bad value in it raises no error.
    if (!start.empty() && std::find(start.begin(), start.end(), s.name) == start.end()) continue;
    std::string role = s.Get("role");
    if (role.empty()) role = "server";
    if (role == "server") {
      auto conf = NewProxyConfFromIni(key_prefix, s.name, s);
      if (!conf)
        return std::unexpected(
            base::Errorf("failed to parse proxy %s, err: %v", s.name, conf.error()));
      // ParseIni has merged sections of the same name, so each map key is written at most once per
      // load.
      proxies[key_prefix + s.name] = std::move(*conf);
    } else if (role == "visitor") {
      auto conf = NewVisitorConfFromIni(key_prefix, s.name, s);
      if (!conf)
        return std::unexpected(
            base::Errorf("failed to parse visitor %s, err: %v", s.name, conf.error()));
      visitors[key_prefix + s.name] = std::move(*conf);
    } else {
      return std::unexpected(base::Errorf("proxy %s role should be 'server' or 'visitor'", s.name));
    }
  }
  return std::make_pair(std::move(proxies), std::move(visitors));
}

// ----- files and templates

base::Result<std::string> RenderContent(std::string_view content, const Values& values) {
  return tmpl::Render("kiv", content, tmpl::EnvsRoot(values.Envs));
}

base::Result<std::string> GetRenderedConfFromFile(std::string_view path, const Values& values) {
  auto content = readFile(path);
  if (!content) return std::unexpected(content.error());
  return RenderContent(*content, values);
}

base::Result<std::vector<std::string>> MatchIncludeFiles(std::string_view pattern) {
  auto dir = base::filepath::Abs(base::filepath::Dir(pattern));
  if (!dir) return std::unexpected(dir.error());
  auto fd = base::fs::OpenDirAt(base::fs::kCwd, *dir, base::fs::Follow::kYes);
  if (!fd) return std::unexpected(fd.error());
  auto entries = base::fs::ReadDir(fd->Get());
  if (!entries) return std::unexpected(entries.error());
  // Both sides of the match are joined to the same absolute directory, so a relative pattern lines
  // up with the full paths built below.
  std::string abs_pattern = base::filepath::Join({*dir, base::filepath::Base(pattern)});
  std::vector<std::string> out;
  for (const base::fs::DirEntry& e : *entries) {
    mode_t type = e.type;
    // Type 0 tells nothing about the entry, so it is looked up by name within the open directory.
    // Links are not followed, so a link to a directory does not count as a directory here. If the
    // lookup fails, the type stays 0 and the name can still match.
    if (type == 0) {
      auto st = base::fs::StatAt(fd->Get(), e.name, base::fs::Follow::kNo);
      if (st) type = st->st_mode & S_IFMT;
    }
    if (type == S_IFDIR) continue;
    std::string abs = base::filepath::Join({*dir, e.name});
    auto matched = base::filepath::Match(abs_pattern, abs);
    if (matched && *matched) out.push_back(std::move(abs));
  }
  return out;
}

base::Result<ClientConfig> ParseClientConfig(std::string_view path, const Values& values,
                                             std::ostream& warnings) {
  auto content = GetRenderedConfFromFile(path, values);
  if (!content) return std::unexpected(content.error());
  // Only the main file supplies these settings: a [common] section in an include is skipped by
  // LoadAllProxyConfsFromIni, and its includes key is not followed.
  auto common = UnmarshalClientConfFromIni(*content);
  if (!common) return std::unexpected(common.error());
  // Validation runs before any include file is opened, so a pattern whose directory is missing
  // gets its own message.
  if (base::Error err = common->Validate(warnings))
    return std::unexpected(base::Errorf("parse config error: %v", err));
  auto extra = getIncludeContents(common->IncludeConfigFiles, values);
  if (!extra) return std::unexpected(base::Errorf("getIncludeContents error: %v", extra.error()));
  // The newline keeps the main file's last line apart from the first included one. Since the whole
  // text is parsed together, a section repeated in an include merges with the main file's, and the
  // include's values win.
  std::string joined = *content + "\n" + *extra;
  auto all = LoadAllProxyConfsFromIni(common->User, joined, common->Start);
  if (!all) return std::unexpected(all.error());
  return ClientConfig{std::move(*common), std::move(all->first), std::move(all->second)};
}

// ----- conversion

v1::ClientCommonConfig Convert_ClientCommonConf_To_v1(const ClientCommonConf& c) {
  // Values are copied as they stand, with no checks or defaults applied, so the result is only as
  // valid as the input; ParseClientConfig has run Validate on what it returns.
  v1::ClientCommonConfig out;
  out.Auth.Method = c.AuthenticationMethod;
  // Two flags become a list of scopes: with both set, the heartbeat scope comes before the one for
  // new work connections.
  if (c.AuthenticateHeartBeats) out.Auth.AdditionalScopes.emplace_back(v1::AuthScopeHeartBeats);
  if (c.AuthenticateNewWorkConns) out.Auth.AdditionalScopes.emplace_back(v1::AuthScopeNewWorkConns);
  out.Auth.Token = c.Token;
  out.Auth.OIDC.ClientID = c.OidcClientID;
  out.Auth.OIDC.ClientSecret = c.OidcClientSecret;
  out.Auth.OIDC.Audience = c.OidcAudience;
  out.Auth.OIDC.Scope = c.OidcScope;
  out.Auth.OIDC.TokenEndpointURL = c.OidcTokenEndpointURL;
  if (c.OidcAdditionalEndpointParams)
    out.Auth.OIDC.AdditionalEndpointParams = *c.OidcAdditionalEndpointParams;

  out.ServerAddr = c.ServerAddr;
  out.ServerPort = c.ServerPort;
  out.NatHoleSTUNServer = c.NatHoleSTUNServer;
  out.Transport.DialServerTimeout = c.DialServerTimeout;
  out.Transport.DialServerKeepAlive = c.DialServerKeepAlive;
  out.Transport.ConnectServerLocalIP = c.ConnectServerLocalIP;
  out.Transport.ProxyURL = c.HTTPProxy;
  out.Transport.PoolCount = c.PoolCount;
  out.Transport.TCPMux = c.TCPMux;
  out.Transport.TCPMuxKeepaliveInterval = c.TCPMuxKeepaliveInterval;
  out.Transport.Protocol = c.Protocol;
  out.Transport.HeartbeatInterval = c.HeartbeatInterval;
  out.Transport.HeartbeatTimeout = c.HeartbeatTimeout;
  out.Transport.QUIC.KeepalivePeriod = c.QUICKeepalivePeriod;
  out.Transport.QUIC.MaxIdleTimeout = c.QUICMaxIdleTimeout;
  out.Transport.QUIC.MaxIncomingStreams = c.QUICMaxIncomingStreams;
  out.Transport.TLS.Enable = c.TLSEnable;
  out.Transport.TLS.CertFile = c.TLSCertFile;
  out.Transport.TLS.KeyFile = c.TLSKeyFile;
  out.Transport.TLS.TrustedCaFile = c.TLSTrustedCaFile;
  out.Transport.TLS.ServerName = c.TLSServerName;
  out.Transport.TLS.DisableCustomTLSFirstByte = c.DisableCustomTLSFirstByte;

  out.Log.To = c.LogFile;
  out.Log.Level = c.LogLevel;
  out.Log.MaxDays = c.LogMaxDays;
  out.Log.DisablePrintColor = c.DisableLogColor;

  out.WebServer.Addr = c.AdminAddr;
  out.WebServer.Port = c.AdminPort;
  out.WebServer.User = c.AdminUser;
  out.WebServer.Password = c.AdminPwd;
  out.WebServer.AssetsDir = c.AssetsDir;
  out.WebServer.PprofEnable = c.PprofEnable;

  out.User = c.User;
  out.DNSServer = c.DNSServer;
  out.LoginFailExit = c.LoginFailExit;
  out.Start = c.Start;
  out.UDPPacketSize = c.UDPPacketSize;
  if (c.Metas) out.Metadatas = *c.Metas;
  out.IncludeConfigFiles = c.IncludeConfigFiles;
  return out;
}

namespace {

std::optional<StringMap> transformHeadersFromPluginParams(const std::optional<StringMap>& params) {
  if (!params) return std::nullopt;
  StringMap out;
  for (const auto& [k, v] : *params) {
    // "plugin_header_X-From" becomes X-From. A key that is only the prefix is skipped, because it
    // would give a header with no name.
    if (!base::HasPrefix(k, "plugin_header_") || k == "plugin_header_") continue;
    out[k.substr(std::string_view("plugin_header_").size())] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

v1::TypedClientPluginOptions convertPlugin(const LocalSvrConf& l) {
  // No plugin name gives a default-constructed value, whatever plugin_ keys are present.
  if (l.Plugin.empty()) return {};
  // An absent parameter reads as "", the same as one written with no value, so the options below
  // cannot tell the two apart.
  auto param = [&](std::string_view key) {
    if (!l.PluginParams) return std::string();
    auto it = l.PluginParams->find(std::string(key));
    return it == l.PluginParams->end() ? std::string() : it->second;
  };
  auto headers = transformHeadersFromPluginParams(l.PluginParams);
  std::unique_ptr<v1::ClientPluginOptions> opts;
  if (l.Plugin == v1::PluginHTTP2HTTPS) {
    auto o = std::make_unique<v1::HTTP2HTTPSPluginOptions>();
    o->LocalAddr = param("plugin_local_addr");
    o->HostHeaderRewrite = param("plugin_host_header_rewrite");
    if (headers) o->RequestHeaders.Set = *headers;
    opts = std::move(o);
  } else if (l.Plugin == v1::PluginHTTPS2HTTP || l.Plugin == v1::PluginHTTPS2HTTPS) {
    auto fill = [&](v1::HTTPSFrontOptions& o) {
      o.LocalAddr = param("plugin_local_addr");
      o.HostHeaderRewrite = param("plugin_host_header_rewrite");
      if (headers) o.RequestHeaders.Set = *headers;
      o.CrtPath = param("plugin_crt_path");
      o.KeyPath = param("plugin_key_path");
    };
    if (l.Plugin == v1::PluginHTTPS2HTTP) {
      auto o = std::make_unique<v1::HTTPS2HTTPPluginOptions>();
      fill(*o);
      opts = std::move(o);
    } else {
      auto o = std::make_unique<v1::HTTPS2HTTPSPluginOptions>();
      fill(*o);
      opts = std::move(o);
    }
  } else if (l.Plugin == v1::PluginHTTPProxy) {
    auto o = std::make_unique<v1::HTTPProxyPluginOptions>();
    o->HTTPUser = param("plugin_http_user");
    o->HTTPPassword = param("plugin_http_passwd");
    opts = std::move(o);
  } else if (l.Plugin == v1::PluginSocks5) {
    auto o = std::make_unique<v1::Socks5PluginOptions>();
    o->Username = param("plugin_user");
    o->Password = param("plugin_passwd");
    opts = std::move(o);
  } else if (l.Plugin == v1::PluginStaticFile) {
    auto o = std::make_unique<v1::StaticFilePluginOptions>();
    o->LocalPath = param("plugin_local_path");
    o->StripPrefix = param("plugin_strip_prefix");
    o->HTTPUser = param("plugin_http_user");
    o->HTTPPassword = param("plugin_http_passwd");
    opts = std::move(o);
  } else if (l.Plugin == v1::PluginUnixDomainSocket) {
    auto o = std::make_unique<v1::UnixDomainSocketPluginOptions>();
    o->UnixPath = param("plugin_unix_path");
    opts = std::move(o);
  }
  // For a name that matches no branch, opts is still null and the result is built from the name
  // alone.
  return v1::TypedClientPluginOptions(l.Plugin, std::move(opts));
}

}  // namespace

v1::ProxyBaseConfig Convert_ProxyConf_To_v1_Base(const BaseProxyConf& b) {
  v1::ProxyBaseConfig out;
  out.Name = b.ProxyName;
  out.Type = b.ProxyType;
  out.Transport.UseEncryption = b.UseEncryption;
  out.Transport.UseCompression = b.UseCompression;
  out.Transport.ProxyProtocolVersion = b.ProxyProtocolVersion;
  out.Transport.BandwidthLimit = b.BandwidthLimit;
  out.Transport.BandwidthLimitMode = b.BandwidthLimitMode;
  out.LoadBalancer.Group = b.Group;
  out.LoadBalancer.GroupKey = b.GroupKey;
  if (b.Metas) out.Metadatas = *b.Metas;
  out.LocalIP = b.Local.LocalIP;
  out.LocalPort = b.Local.LocalPort;
  out.Plugin = convertPlugin(b.Local);
  out.HealthCheck.Type = b.HealthCheck.HealthCheckType;
  out.HealthCheck.TimeoutSeconds = b.HealthCheck.HealthCheckTimeoutS;
  out.HealthCheck.MaxFailed = b.HealthCheck.HealthCheckMaxFailed;
  out.HealthCheck.IntervalSeconds = b.HealthCheck.HealthCheckIntervalS;
  out.HealthCheck.Path = b.HealthCheck.HealthCheckURL;
  return out;
}

v1::VisitorBaseConfig Convert_VisitorConf_To_v1_Base(const BaseVisitorConf& b) {
  v1::VisitorBaseConfig out;
  out.Name = b.ProxyName;
  out.Type = b.ProxyType;
  out.Transport.UseEncryption = b.UseEncryption;
  out.Transport.UseCompression = b.UseCompression;
  out.SecretKey = b.Sk;
  out.ServerUser = b.ServerUser;
  out.ServerName = b.ServerName;
  out.BindAddr = b.BindAddr;
  out.BindPort = b.BindPort;
  return out;
}

namespace {

// Out must derive from v1::ProxyBaseConfig. Assigning through the base reference replaces only
// that part of the object, so fields of the concrete type keep their values.
template <class Out>
void convertProxyBase(const BaseProxyConf& b, Out& out) {
  static_cast<v1::ProxyBaseConfig&>(out) = Convert_ProxyConf_To_v1_Base(b);
}

template <class Out>
void convertVisitorBase(const BaseVisitorConf& b, Out& out) {
  static_cast<v1::VisitorBaseConfig&>(out) = Convert_VisitorConf_To_v1_Base(b);
}

template <class Out, class In>
std::shared_ptr<v1::ProxyConfigurer> roleProxy(const In& in) {
  auto out = std::make_shared<Out>();
  convertProxyBase(in, *out);
  out->Secretkey = in.Sk;
  out->AllowUsers = in.AllowUsers;
  return out;
}

}  // namespace

// The class of conf selects the branch, not its ProxyType text. A class with no branch gives null,
// so a caller must test the result before using it.
std::shared_ptr<v1::ProxyConfigurer> Convert_ProxyConf_To_v1(const ProxyConf& conf) {
  if (auto p = dynamic_cast<const TCPProxyConf*>(&conf)) {
    auto out = std::make_shared<v1::TCPProxyConfig>();
    convertProxyBase(*p, *out);
    out->RemotePort = p->RemotePort;
    return out;
  }
  if (auto p = dynamic_cast<const UDPProxyConf*>(&conf)) {
    auto out = std::make_shared<v1::UDPProxyConfig>();
    convertProxyBase(*p, *out);
    out->RemotePort = p->RemotePort;
    return out;
  }
  if (auto p = dynamic_cast<const HTTPProxyConf*>(&conf)) {
    auto out = std::make_shared<v1::HTTPProxyConfig>();
    convertProxyBase(*p, *out);
    out->CustomDomains = p->CustomDomains;
    out->SubDomain = p->SubDomain;
    out->Locations = p->Locations;
    out->HTTPUser = p->HTTPUser;
    out->HTTPPassword = p->HTTPPwd;
    out->HostHeaderRewrite = p->HostHeaderRewrite;
    if (p->Headers) out->RequestHeaders.Set = *p->Headers;
    out->RouteByHTTPUser = p->RouteByHTTPUser;
    return out;
  }
  if (auto p = dynamic_cast<const HTTPSProxyConf*>(&conf)) {
    auto out = std::make_shared<v1::HTTPSProxyConfig>();
    convertProxyBase(*p, *out);
    out->CustomDomains = p->CustomDomains;
    out->SubDomain = p->SubDomain;
    return out;
  }
  if (auto p = dynamic_cast<const TCPMuxProxyConf*>(&conf)) {
    auto out = std::make_shared<v1::TCPMuxProxyConfig>();
    convertProxyBase(*p, *out);
    out->CustomDomains = p->CustomDomains;
    out->SubDomain = p->SubDomain;
    out->HTTPUser = p->HTTPUser;
    out->HTTPPassword = p->HTTPPwd;
    out->RouteByHTTPUser = p->RouteByHTTPUser;
    out->Multiplexer = p->Multiplexer;
    return out;
  }
  if (auto p = dynamic_cast<const STCPProxyConf*>(&conf)) return roleProxy<v1::STCPProxyConfig>(*p);
  if (auto p = dynamic_cast<const XTCPProxyConf*>(&conf)) return roleProxy<v1::XTCPProxyConfig>(*p);
  if (auto p = dynamic_cast<const SUDPProxyConf*>(&conf)) return roleProxy<v1::SUDPProxyConfig>(*p);
  return nullptr;
}

// Follows the same scheme as the proxy conversion, including null for an unknown class. Only the
// XTCP branch copies fields beyond the base.
std::shared_ptr<v1::VisitorConfigurer> Convert_VisitorConf_To_v1(const VisitorConf& conf) {
  if (auto p = dynamic_cast<const STCPVisitorConf*>(&conf)) {
    auto out = std::make_shared<v1::STCPVisitorConfig>();
    convertVisitorBase(*p, *out);
    return out;
  }
  if (auto p = dynamic_cast<const SUDPVisitorConf*>(&conf)) {
    auto out = std::make_shared<v1::SUDPVisitorConfig>();
    convertVisitorBase(*p, *out);
    return out;
  }
  if (auto p = dynamic_cast<const XTCPVisitorConf*>(&conf)) {
    auto out = std::make_shared<v1::XTCPVisitorConfig>();
    convertVisitorBase(*p, *out);
    // These are taken as UnmarshalFromIni left them, with its defaults already filled in; a conf
    // built by other means passes through unchanged.
    out->Protocol = p->Protocol;
    out->KeepTunnelOpen = p->KeepTunnelOpen;
    out->MaxRetriesAnHour = p->MaxRetriesAnHour;
    out->MinRetryInterval = p->MinRetryInterval;
    out->FallbackTo = p->FallbackTo;
    out->FallbackTimeoutMs = p->FallbackTimeoutMs;
    return out;
  }
  return nullptr;
}

}  // namespace tunnel::config::legacy
