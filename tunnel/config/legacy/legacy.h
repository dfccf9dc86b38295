// The older INI configuration of the tunnel client: a `common` section for the client-wide
// settings and one section per proxy or visitor, read (templates, includes, "range:" sections,
// key prefixes), checked and converted to the current records.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tunnel/config/legacy/ini.h"
#include "tunnel/config/types/bandwidth.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"

namespace tunnel::config::legacy {

using StringMap = std::map<std::string, std::string>;

// The data root of a legacy template: Envs is the environment snapshot.
struct Values {
  StringMap Envs;
};
// Values over the process-wide environment snapshot.
Values GetValues();

// The `common` section, with the defaults of absent keys.
struct ClientCommonConf {
  std::string AuthenticationMethod = "token";
  bool AuthenticateHeartBeats = false;
  bool AuthenticateNewWorkConns = false;
  std::string OidcClientID;
  std::string OidcClientSecret;
  std::string OidcAudience;
  std::string OidcScope;
  std::string OidcTokenEndpointURL;
  std::optional<StringMap> OidcAdditionalEndpointParams;  // absent without such keys
  std::string Token;

  std::string ServerAddr;
  int64_t ServerPort = 0;
  std::string NatHoleSTUNServer;
  int64_t DialServerTimeout = 0;
  int64_t DialServerKeepAlive = 0;
  std::string ConnectServerLocalIP;
  std::string HTTPProxy;
  std::string LogFile;
  std::string LogWay;
  std::string LogLevel;
  int64_t LogMaxDays = 0;
  bool DisableLogColor = false;
  std::string AdminAddr;
  int64_t AdminPort = 0;
  std::string AdminUser;
  std::string AdminPwd;
  std::string AssetsDir;
  bool PprofEnable = false;
  int64_t PoolCount = 0;
  bool TCPMux = true;
  int64_t TCPMuxKeepaliveInterval = 0;
  std::string User;
  std::string DNSServer;
  bool LoginFailExit = true;
  std::vector<std::string> Start;
  std::string Protocol = "tcp";
  int64_t QUICKeepalivePeriod = 0;
  int64_t QUICMaxIdleTimeout = 0;
  int64_t QUICMaxIncomingStreams = 0;
  bool TLSEnable = true;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSTrustedCaFile;
  std::string TLSServerName;
  bool DisableCustomTLSFirstByte = true;
  int64_t HeartbeatInterval = 0;
  int64_t HeartbeatTimeout = 0;
  std::optional<StringMap> Metas;  // absent without meta_ keys
  int64_t UDPPacketSize = 0;
  std::vector<std::string> IncludeConfigFiles;

  // The heartbeat pair, the protocol and the include directories; a TLS file set while TLS is
  // off writes a warning line to warnings and is no error.
  base::Error Validate(std::ostream& warnings = std::cout) const;
};

struct LocalSvrConf {
  std::string LocalIP;
  int64_t LocalPort = 0;
  std::string Plugin;
  std::optional<StringMap> PluginParams;  // every plugin_ key, prefix kept
};

struct HealthCheckConf {
  std::string HealthCheckType;
  int64_t HealthCheckTimeoutS = 0;
  int64_t HealthCheckMaxFailed = 0;
  int64_t HealthCheckIntervalS = 0;
  std::string HealthCheckURL;
};

struct BaseProxyConf {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string Group;
  std::string GroupKey;
  std::string ProxyProtocolVersion;
  types::BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;
  std::optional<StringMap> Metas;
  LocalSvrConf Local;
  HealthCheckConf HealthCheck;
};

class ProxyConf {
 public:
  virtual ~ProxyConf() = default;
  virtual BaseProxyConf& GetBaseConfig() = 0;
  virtual const BaseProxyConf& GetBaseConfig() const = 0;
  // Maps the section's keys onto the record, then completes the base part.
  virtual base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                                       const IniSection& section) = 0;
};

struct DomainConf {
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
};

struct RoleServerCommonConf {
  std::string Role;
  std::string Sk;
  std::vector<std::string> AllowUsers;
};

namespace detail {
template <class T>
class ProxyConfBase : public ProxyConf, public BaseProxyConf {
 public:
  BaseProxyConf& GetBaseConfig() override { return *this; }
  const BaseProxyConf& GetBaseConfig() const override { return *this; }
};
}  // namespace detail

struct TCPProxyConf final : detail::ProxyConfBase<TCPProxyConf> {
  int64_t RemotePort = 0;
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};
struct UDPProxyConf final : detail::ProxyConfBase<UDPProxyConf> {
  int64_t RemotePort = 0;
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};
struct HTTPProxyConf final : detail::ProxyConfBase<HTTPProxyConf>, DomainConf {
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  std::optional<StringMap> Headers;  // header_ keys without the prefix
  std::string RouteByHTTPUser;
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};
struct HTTPSProxyConf final : detail::ProxyConfBase<HTTPSProxyConf>, DomainConf {
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};
struct TCPMuxProxyConf final : detail::ProxyConfBase<TCPMuxProxyConf>, DomainConf {
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string RouteByHTTPUser;
  std::string Multiplexer;
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};
struct STCPProxyConf final : detail::ProxyConfBase<STCPProxyConf>, RoleServerCommonConf {
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};
struct XTCPProxyConf final : detail::ProxyConfBase<XTCPProxyConf>, RoleServerCommonConf {
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};
struct SUDPProxyConf final : detail::ProxyConfBase<SUDPProxyConf>, RoleServerCommonConf {
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};

struct BaseVisitorConf {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string Role;
  std::string Sk;
  std::string ServerUser;
  std::string ServerName;
  std::string BindAddr;
  int64_t BindPort = 0;
};

class VisitorConf {
 public:
  virtual ~VisitorConf() = default;
  virtual BaseVisitorConf& GetBaseConfig() = 0;
  virtual const BaseVisitorConf& GetBaseConfig() const = 0;
  virtual base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                                       const IniSection& section) = 0;
};

namespace detail {
class VisitorConfBase : public VisitorConf, public BaseVisitorConf {
 public:
  BaseVisitorConf& GetBaseConfig() override { return *this; }
  const BaseVisitorConf& GetBaseConfig() const override { return *this; }
};
}  // namespace detail

struct STCPVisitorConf final : detail::VisitorConfBase {
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};
struct SUDPVisitorConf final : detail::VisitorConfBase {
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};
struct XTCPVisitorConf final : detail::VisitorConfBase {
  std::string Protocol;
  bool KeepTunnelOpen = false;
  int64_t MaxRetriesAnHour = 0;
  int64_t MinRetryInterval = 0;
  std::string FallbackTo;
  int64_t FallbackTimeoutMs = 0;
  base::Error UnmarshalFromIni(std::string_view, std::string_view, const IniSection&) override;
};

// Keyed by the user prefix and the section name; ordered by key.
using ProxyConfMap = std::map<std::string, std::shared_ptr<ProxyConf>>;
using VisitorConfMap = std::map<std::string, std::shared_ptr<VisitorConf>>;

struct ClientConfig {
  ClientCommonConf Common;
  ProxyConfMap Proxies;
  VisitorConfMap Visitors;
};

// Reads, renders (with values), checks and loads a whole legacy file with its includes. TLS
// warnings go to warnings.
base::Result<ClientConfig> ParseClientConfig(std::string_view path, const Values& values,
                                             std::ostream& warnings = std::cout);
base::Result<ClientCommonConf> UnmarshalClientConfFromIni(std::string_view source);
// The proxy and visitor sections of source, "range:" sections expanded first; only the
// sections named in start when it is not empty.
base::Result<std::pair<ProxyConfMap, VisitorConfMap>> LoadAllProxyConfsFromIni(
    std::string_view prefix, std::string_view source, const std::vector<std::string>& start);

std::shared_ptr<ProxyConf> NewConfByType(std::string_view type);
std::shared_ptr<VisitorConf> DefaultVisitorConf(std::string_view type);
base::Result<std::shared_ptr<ProxyConf>> NewProxyConfFromIni(std::string_view prefix,
                                                             std::string_view name,
                                                             const IniSection& section);
base::Result<std::shared_ptr<VisitorConf>> NewVisitorConfFromIni(std::string_view prefix,
                                                                 std::string_view name,
                                                                 const IniSection& section);
// The entries whose key begins with prefix, under the rest of the key; none when none match.
std::optional<StringMap> GetMapWithoutPrefix(
    const std::map<std::string, std::string, std::less<>>& m, std::string_view prefix);

base::Result<std::string> RenderContent(std::string_view content, const Values& values);
// The file read under a 16 MiB cap and rendered.
base::Result<std::string> GetRenderedConfFromFile(std::string_view path, const Values& values);

// The files an include pattern takes: the pattern's directory made absolute against the
// working directory (a missing directory is the file system's error), listed in name order,
// every entry that is not a directory and whose absolute path matches the directory joined with
// the pattern's last element. A malformed pattern takes nothing.
base::Result<std::vector<std::string>> MatchIncludeFiles(std::string_view pattern);

v1::ClientCommonConfig Convert_ClientCommonConf_To_v1(const ClientCommonConf& conf);
// The base parts, the plugin options included.
v1::ProxyBaseConfig Convert_ProxyConf_To_v1_Base(const BaseProxyConf& conf);
v1::VisitorBaseConfig Convert_VisitorConf_To_v1_Base(const BaseVisitorConf& conf);
// None for a record of no known type.
std::shared_ptr<v1::ProxyConfigurer> Convert_ProxyConf_To_v1(const ProxyConf& conf);
std::shared_ptr<v1::VisitorConfigurer> Convert_VisitorConf_To_v1(const VisitorConf& conf);

}  // namespace tunnel::config::legacy
