// The tunnel client's common configuration: the server and how to reach it, authentication,
// the admin web server, logging, NAT traversal, the virtual network, feature gates, login
// metadata, included files and the proxy store. `Complete` fills the defaults of unset fields
// (empty text, zero, an absent flag) and never changes a set one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "tunnel/config/v1/value_source.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {

// A public STUN server that also answers with its other address, which NAT classification
// needs.
inline constexpr std::string_view kDefaultNatHoleSTUNServer = "stun.stunprotocol.org:3478";

using AuthMethod = std::string;
// The method is plain text, so reading does not limit it to the two names here. An empty method
// becomes this one in AuthClientConfig::Complete.
inline constexpr std::string_view AuthMethodToken = "token";
inline constexpr std::string_view AuthMethodOIDC = "oidc";

using AuthScope = std::string;
// Scopes are plain text as well; AdditionalScopes holds a list of them, and a name outside these
// two constants is read without complaint.
inline constexpr std::string_view AuthScopeHeartBeats = "HeartBeats";
inline constexpr std::string_view AuthScopeNewWorkConns = "NewWorkConns";

// Base of ClientCommonConfig, which lists these fields first, so "version" sits at the top level
// of the document and not in an object of its own.
struct APIMetadata {
  std::string Version;

  bool operator==(const APIMetadata&) const = default;

  // The pattern used by the records here: one list that names each JSON key, its member and when
  // it is written. Self is a template parameter so that the same list fits a const record being
  // written and a mutable one being read. A member left out of the list is neither read nor
  // written, though operator== still compares it.
  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("version", self.Version, jsonx::kAlways);
  }
};

// Sits under "oidc" in the auth section. Complete fills nothing in it, so its fields stay as they
// were read.
struct AuthOIDCClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;
  std::string Scope;
  std::string TokenEndpointURL;
  // A std::map iterates in key order, so the order in which entries were added does not matter.
  std::map<std::string, std::string> AdditionalEndpointParams;
  std::string TrustedCaFile;
  bool InsecureSkipVerify = false;
  std::string ProxyURL;
  // Optional, so that a missing source differs from one that is present with empty fields.
  std::optional<ValueSource> TokenSource;

  bool operator==(const AuthOIDCClientConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("clientID", self.ClientID, jsonx::kOmitEmpty);
    v("clientSecret", self.ClientSecret, jsonx::kOmitEmpty);
    v("audience", self.Audience, jsonx::kOmitEmpty);
    v("scope", self.Scope, jsonx::kOmitEmpty);
    v("tokenEndpointURL", self.TokenEndpointURL, jsonx::kOmitEmpty);
    v("additionalEndpointParams", self.AdditionalEndpointParams, jsonx::kOmitEmpty);
    v("trustedCaFile", self.TrustedCaFile, jsonx::kOmitEmpty);
    v("insecureSkipVerify", self.InsecureSkipVerify, jsonx::kOmitEmpty);
    v("proxyURL", self.ProxyURL, jsonx::kOmitEmpty);
    v("tokenSource", self.TokenSource, jsonx::kOmitEmpty);
  }
};

// Holds both a literal token and a source for one; Complete neither reads the source nor compares
// the two.
struct AuthClientConfig {
  AuthMethod Method;
  std::vector<AuthScope> AdditionalScopes;
  std::string Token;
  std::optional<ValueSource> TokenSource;
  AuthOIDCClientConfig OIDC;

  bool operator==(const AuthClientConfig&) const = default;

  // Method "token" when empty. Never fails.
  base::Error Complete();

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("method", self.Method, jsonx::kOmitEmpty);
    v("additionalScopes", self.AdditionalScopes, jsonx::kOmitEmpty);
    v("token", self.Token, jsonx::kOmitEmpty);
    v("tokenSource", self.TokenSource, jsonx::kOmitEmpty);
    // A nested record, handed over whole; its own JSONFields lists the keys below "oidc".
    v("oidc", self.OIDC, jsonx::kAlways);
  }
};

struct LogConfig {
  std::string To;
  std::string Level;
  // 0 counts as unset and becomes 3 in Complete; a negative number stays as given.
  int64_t MaxDays = 0;
  bool DisablePrintColor = false;

  bool operator==(const LogConfig&) const = default;

  // "console", "info" and 3 days for unset fields.
  void Complete();

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("to", self.To, jsonx::kOmitEmpty);
    v("level", self.Level, jsonx::kOmitEmpty);
    // Unlike its neighbours this key is written even at 0, and a 0 read back is again an unset
    // value for Complete.
    v("maxDays", self.MaxDays, jsonx::kAlways);
    v("disablePrintColor", self.DisablePrintColor, jsonx::kOmitEmpty);
  }
};

// Used in two ways: as an optional object under "tls" in WebServerConfig, and as the base of
// TLSClientConfig, where its keys appear beside the derived ones. A key added here therefore shows
// up in both places.
struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string TrustedCaFile;
  std::string ServerName;

  bool operator==(const TLSConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("certFile", self.CertFile, jsonx::kOmitEmpty);
    v("keyFile", self.KeyFile, jsonx::kOmitEmpty);
    v("trustedCaFile", self.TrustedCaFile, jsonx::kOmitEmpty);
    v("serverName", self.ServerName, jsonx::kOmitEmpty);
  }
};

struct WebServerConfig {
  std::string Addr;
  int64_t Port = 0;  // 0: no admin web server
  std::string User;
  std::string Password;
  std::string AssetsDir;
  bool PprofEnable = false;
  // Stays absent unless the document gives it; WebServerConfig::Complete does not create one.
  std::optional<TLSConfig> TLS;

  bool operator==(const WebServerConfig&) const = default;

  // Addr "127.0.0.1" when empty.
  void Complete();

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("addr", self.Addr, jsonx::kOmitEmpty);
    v("port", self.Port, jsonx::kOmitEmpty);
    v("user", self.User, jsonx::kOmitEmpty);
    v("password", self.Password, jsonx::kOmitEmpty);
    v("assetsDir", self.AssetsDir, jsonx::kOmitEmpty);
    v("pprofEnable", self.PprofEnable, jsonx::kOmitEmpty);
    v("tls", self.TLS, jsonx::kOmitEmpty);
  }
};

// TLS towards the tunnel server; the TLSConfig fields sit inline after the three flags.
struct TLSClientConfig : TLSConfig {
  // A plain bool, so absent and false are the same and Complete has no default for it.
  bool VerifyServerCertificate = false;
  // Optional because the default is true: a plain bool could not tell an explicit false, which
  // must be kept, from a missing key.
  std::optional<bool> Enable;
  std::optional<bool> DisableCustomTLSFirstByte;

  // The defaulted comparison covers the TLSConfig base too, so certificates and server name count.
  bool operator==(const TLSClientConfig&) const = default;

  // Absent Enable and DisableCustomTLSFirstByte become true.
  void Complete();

  // Hides the function of the same name in TLSConfig, so the base fields have to be listed by the
  // explicit call at the end.
  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("verifyServerCertificate", self.VerifyServerCertificate, jsonx::kOmitEmpty);
    v("enable", self.Enable, jsonx::kOmitEmpty);
    v("disableCustomTLSFirstByte", self.DisableCustomTLSFirstByte, jsonx::kOmitEmpty);
    // Passes the same visitor on, which puts the base's keys in this object instead of a nested
    // one.
    TLSConfig::JSONFields(self, v);
  }
};

struct QUICOptions {
  // In seconds, like MaxIdleTimeout; 0 in any of the three fields means unset.
  int64_t KeepalivePeriod = 0;
  int64_t MaxIdleTimeout = 0;
  int64_t MaxIncomingStreams = 0;

  bool operator==(const QUICOptions&) const = default;

  // 10 s, 30 s and 100000 streams for zero fields.
  void Complete();

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("keepalivePeriod", self.KeepalivePeriod, jsonx::kOmitEmpty);
    v("maxIdleTimeout", self.MaxIdleTimeout, jsonx::kOmitEmpty);
    v("maxIncomingStreams", self.MaxIncomingStreams, jsonx::kOmitEmpty);
  }
};

// Groups how the server is reached. Most fields have a default that stands alone, but the two
// heartbeat defaults depend on TCPMux, so the value of that flag at the time of Complete decides
// them.
struct ClientTransportConfig {
  std::string Protocol;
  std::string WireProtocol;
  int64_t DialServerTimeout = 0;    // seconds
  int64_t DialServerKeepAlive = 0;  // seconds
  std::string ConnectServerLocalIP;
  std::string ProxyURL;
  int64_t PoolCount = 0;
  // Three states matter: absent is completed to true, true gives heartbeat defaults of -1, and an
  // explicit false gives 30 and 90 seconds.
  std::optional<bool> TCPMux;
  int64_t TCPMuxKeepaliveInterval = 0;  // seconds
  QUICOptions QUIC;
  // 0 means unset here, so switching heartbeats off needs the separate value -1. Once completed
  // the field is no longer 0, and a later change of TCPMux followed by another Complete leaves it
  // as it is.
  int64_t HeartbeatInterval = 0;  // seconds; -1 switches heartbeats off
  int64_t HeartbeatTimeout = 0;   // seconds
  TLSClientConfig TLS;

  bool operator==(const ClientTransportConfig&) const = default;

  // The transport defaults, then the heartbeats by the completed TCPMux, then QUIC and TLS.
  // ProxyURL comes from the variable "http_proxy" (this name only) when empty.
  void Complete(const base::env::Env& env);
  // Uses the environment of the running process; pass an Env to the other overload to get a result
  // that does not depend on it.
  void Complete() { Complete(base::env::Process()); }

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("protocol", self.Protocol, jsonx::kOmitEmpty);
    v("wireProtocol", self.WireProtocol, jsonx::kOmitEmpty);
    v("dialServerTimeout", self.DialServerTimeout, jsonx::kOmitEmpty);
    // The key differs from the member name in the case of one letter; the text given here is what
    // is written.
    v("dialServerKeepalive", self.DialServerKeepAlive, jsonx::kOmitEmpty);
    v("connectServerLocalIP", self.ConnectServerLocalIP, jsonx::kOmitEmpty);
    v("proxyURL", self.ProxyURL, jsonx::kOmitEmpty);
    v("poolCount", self.PoolCount, jsonx::kOmitEmpty);
    v("tcpMux", self.TCPMux, jsonx::kOmitEmpty);
    v("tcpMuxKeepaliveInterval", self.TCPMuxKeepaliveInterval, jsonx::kOmitEmpty);
    v("quic", self.QUIC, jsonx::kAlways);
    v("heartbeatInterval", self.HeartbeatInterval, jsonx::kOmitEmpty);
    v("heartbeatTimeout", self.HeartbeatTimeout, jsonx::kOmitEmpty);
    v("tls", self.TLS, jsonx::kAlways);
  }
};

struct VirtualNetConfig {
  std::string Address;

  bool operator==(const VirtualNetConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("address", self.Address, jsonx::kOmitEmpty);
  }
};

struct StoreConfig {
  std::string Path;

  bool operator==(const StoreConfig&) const = default;

  // There is no separate switch: a path that is not empty enables the store. Whether the path
  // exists is not looked at.
  bool IsEnabled() const { return !Path.empty(); }

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("path", self.Path, jsonx::kOmitEmpty);
  }
};

// The part of the client document that stands beside the proxies and visitors. ClientConfig
// derives from it and adds the two lists, so a field added here also reaches the whole document
// once it is listed in JSONFields.
struct ClientCommonConfig : APIMetadata {
  AuthClientConfig Auth;
  std::string User;
  std::string ClientID;
  std::string ServerAddr;
  // 0 is the unset value and becomes 7000.
  int64_t ServerPort = 0;
  std::string NatHoleSTUNServer;
  std::string DNSServer;
  // Optional so that an explicit false survives Complete, whose default is true.
  std::optional<bool> LoginFailExit;
  std::vector<std::string> Start;
  LogConfig Log;
  WebServerConfig WebServer;
  ClientTransportConfig Transport;
  VirtualNetConfig VirtualNet;
  std::map<std::string, bool> FeatureGates;
  int64_t UDPPacketSize = 0;
  // Keys are data and keep their letter case: "a" and "A" are two entries, even in strict mode,
  // whereas "serverPort" and "ServerPort" name the same member.
  std::map<std::string, std::string> Metadatas;
  std::vector<std::string> IncludeConfigFiles;
  StoreConfig Store;

  // Includes the APIMetadata base, so two configurations that differ only in Version are unequal.
  bool operator==(const ClientCommonConfig&) const = default;

  // Fills the defaults in place; never fails. The environment gives "http_proxy".
  base::Error Complete(const base::env::Env& env);
  base::Error Complete() { return Complete(base::env::Process()); }

  // Derived records call this first and then add their own keys to the same object.
  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    APIMetadata::JSONFields(self, v);
    v("auth", self.Auth, jsonx::kAlways);
    v("user", self.User, jsonx::kOmitEmpty);
    v("clientID", self.ClientID, jsonx::kOmitEmpty);
    v("serverAddr", self.ServerAddr, jsonx::kOmitEmpty);
    v("serverPort", self.ServerPort, jsonx::kOmitEmpty);
    v("natHoleStunServer", self.NatHoleSTUNServer, jsonx::kOmitEmpty);
    v("dnsServer", self.DNSServer, jsonx::kOmitEmpty);
    v("loginFailExit", self.LoginFailExit, jsonx::kOmitEmpty);
    v("start", self.Start, jsonx::kOmitEmpty);
    v("log", self.Log, jsonx::kAlways);
    v("webServer", self.WebServer, jsonx::kAlways);
    v("transport", self.Transport, jsonx::kAlways);
    v("virtualNet", self.VirtualNet, jsonx::kAlways);
    v("featureGates", self.FeatureGates, jsonx::kOmitEmpty);
    v("udpPacketSize", self.UDPPacketSize, jsonx::kOmitEmpty);
    v("metadatas", self.Metadatas, jsonx::kOmitEmpty);
    // The key is shorter than the member name: a document says "includes".
    v("includes", self.IncludeConfigFiles, jsonx::kOmitEmpty);
    v("store", self.Store, jsonx::kAlways);
  }
};

}  // namespace tunnel::config::v1
