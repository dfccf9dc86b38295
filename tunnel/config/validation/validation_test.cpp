/*
 * Pins the texts, the order and the stopping points of the validation checks. Most tests walk a
 * table: a case starts from a valid record, changes a few fields, and has the whole error text
 * compared, so rewording a message or moving a check fails here. Small helpers build the passing
 * proxies, plugins and visitors that the cases then break. The tables for the common record and
 * for proxies also compare the record before and after, to show that validating changes nothing.
 */
#include "tunnel/config/validation/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "testsupport/temp_dir.h"

namespace tunnel::config::validation {
namespace {

using namespace v1;

// The base for every common-record case. Complete is given an empty environment map, not the
// variables of the process running the tests.
ClientCommonConfig completedCommon() {
  ClientCommonConfig c;
  (void)c.Complete(base::env::MapEnv{});
  return c;
}

// Filled in far enough to pass its own Validate, as the "exec source allowed" case shows, so a
// refusal of it comes from the unsafe feature check alone.
ValueSource execSource() {
  return ValueSource{.Type = "exec", .Exec = ExecSource{.Command = "/bin/echo"}};
}

// The messages of a joined result, one per finding.
std::string text(const base::Error& err) { return err.Message(); }

// Tries both ends of the range and the first number beyond each.
TEST(ValidatePort, Range) {
  EXPECT_FALSE(ValidatePort(0, "p"));
  EXPECT_FALSE(ValidatePort(65535, "p"));
  EXPECT_EQ(text(ValidatePort(65536, "webServer.port")),
            "webServer.port: port number 65536 must be in the range 0..65535");
  EXPECT_EQ(text(ValidatePort(-1, "p")), "p: port number -1 must be in the range 0..65535");
}

TEST(ValidateClientCommonConfig, Cases) {
  // Serves as the existing directory in the include cases. It is declared ahead of the table
  // because the lambdas hold it by reference and run in the loop at the end.
  testsupport::TempDir dir;
  // The case that needs it keeps a pointer to it, so it must live as long as the table.
  const policy::UnsafeFeatures exec_allowed{.Features = {{"TokenSourceExec", true}}};
  struct Case {
    const char* name;
    // Edits a completed record in place; an empty function body leaves the defaults.
    std::function<void(ClientCommonConfig&)> change;
    std::string warnings;
    std::string errors;
    // Null unless a case sets it, so the other cases run with no unsafe feature allowed.
    const policy::UnsafeFeatures* unsafe = nullptr;
  };
  // The name is printed with %q, hence the quotes inside the text.
  const std::string kExecRefused =
      "unsafe feature \"TokenSourceExec\" is not enabled. To enable it, ensure it is allowed in "
      "the configuration or command line flags";
  const std::string kTLSOff =
      "transport.tls.certFile is invalid when transport.tls.enable is false";
  const Case cases[] = {
      {"completed defaults", [](auto&) {}, "", ""},
      // Heartbeats.
      {"timeout below interval",
       [](auto& c) {
         // Both are positive and 20 is below 30, so the comparison applies.
         c.Transport.HeartbeatInterval = 30;
         c.Transport.HeartbeatTimeout = 20;
       },
       "",
       "invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat "
       "interval"},
      {"timeout off",
       [](auto& c) {
         // -1 is below 30, so only the test for a positive timeout lets this pass.
         c.Transport.HeartbeatInterval = 30;
         c.Transport.HeartbeatTimeout = -1;
       },
       "", ""},
      {"interval off",
       [](auto& c) {
         // The interval is not positive, so the two are not compared.
         c.Transport.HeartbeatInterval = -1;
         c.Transport.HeartbeatTimeout = 10;
       },
       "", ""},
      // TLS requirements.
      {"tls off with a certificate",
       [](auto& c) {
         // An unused certificate gives a warning and leaves the errors empty.
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.CertFile = "c.pem";
       },
       kTLSOff, ""},
      {"tls off, every file, verification",
       [](auto& c) {
         // The three file warnings follow the order certificate, key, CA, joined by line breaks,
         // while the verification problem lands in the errors.
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.CertFile = "c.pem";
         c.Transport.TLS.KeyFile = "k.pem";
         c.Transport.TLS.TrustedCaFile = "ca.pem";
         c.Transport.TLS.VerifyServerCertificate = true;
       },
       kTLSOff + "\ntransport.tls.keyFile is invalid when transport.tls.enable is false"
                 "\ntransport.tls.trustedCaFile is invalid when transport.tls.enable is false",
       "transport.tls.verifyServerCertificate requires TLS"},
      {"wss brings its own TLS",
       [](auto& c) {
         // This protocol skips the whole TLS block, so neither the certificate nor the
         // verification setting is reported.
         c.Transport.Protocol = "wss";
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.CertFile = "c.pem";
         c.Transport.TLS.VerifyServerCertificate = true;
       },
       "", ""},
      {"verified quic",
       [](auto& c) {
         // Verification on quic has the same effect as wss: the certificate is accepted with
         // TLS.Enable false.
         c.Transport.Protocol = "quic";
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.CertFile = "c.pem";
         c.Transport.TLS.VerifyServerCertificate = true;
       },
       "", ""},
      {"unverified quic",
       [](auto& c) {
         // The same record without verification enters the block and draws the warning.
         c.Transport.Protocol = "quic";
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.CertFile = "c.pem";
       },
       kTLSOff, ""},
      {"protocol in capitals", [](auto& c) { c.Transport.Protocol = "QUIC"; }, "",
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]"},
      {"wire protocol", [](auto& c) { c.Transport.WireProtocol = "v3"; }, "",
       "invalid transport.wireProtocol, optional values are [v1 v2]"},
      // Authentication.
      {"method", [](auto& c) { c.Auth.Method = "Token"; }, "",
       "invalid auth method, optional values are [token oidc]"},
      {"one scope finding",
       [](auto& c) {
         // The first scope is valid, "Pings" gives the finding, and the loop ends before "Other".
         c.Auth.AdditionalScopes = {"HeartBeats", "Pings", "Other"};
       },
       "", "invalid auth additional scopes, optional values are [HeartBeats NewWorkConns]"},
      {"token and exec source",
       [&](auto& c) {
         // Two separate checks fire here: one for giving both, one for the exec type. The source
         // itself is complete, so Validate adds no third finding.
         c.Auth.Token = "t";
         c.Auth.TokenSource = execSource();
       },
       "", "cannot specify both auth.token and auth.tokenSource\n" + kExecRefused},
      {"exec source allowed", [&](auto& c) { c.Auth.TokenSource = execSource(); }, "", "",
       &exec_allowed},
      {"incomplete file source", [](auto& c) { c.Auth.TokenSource = ValueSource{.Type = "file"}; },
       "", "invalid auth.tokenSource: file configuration is required when type is 'file'"},
      {"oidc source beside other fields",
       [&](auto& c) {
         // Three findings from one source. The missing client ID is not among them, because a
         // token source turns the client-credentials check off.
         c.Auth.Method = "oidc";
         // This flag alone is enough to count as another field.
         c.Auth.OIDC.InsecureSkipVerify = true;
         c.Auth.OIDC.TokenSource = execSource();
         // Emptied after the source is built, so that Validate fails as well as the permission
         // check.
         c.Auth.OIDC.TokenSource->Exec->Command.clear();
       },
       "",
       "cannot specify both auth.oidc.tokenSource and any other field of auth.oidc\n" +
           kExecRefused + "\ninvalid auth.oidc.tokenSource: exec command cannot be empty"},
      {"oidc source alone",
       [&](auto& c) {
         // No client ID or endpoint is set, yet this passes, since the token source takes their
         // place.
         c.Auth.Method = "oidc";
         c.Auth.OIDC.TokenSource = ValueSource{.Type = "file", .File = FileSource{.Path = "t"}};
       },
       "", ""},
      {"oidc client credentials",
       [](auto& c) {
         // The URL has a scheme and a host, so it gets as far as the scheme test. Both problems
         // are one finding, which is why "; " and not a line break joins them.
         c.Auth.Method = "oidc";
         c.Auth.OIDC.TokenEndpointURL = "ftp://issuer.example/token";
       },
       "", "auth.oidc.clientID is required; auth.oidc.tokenEndpointURL must use http or https"},
      // Feature gates.
      {"virtual net enabled",
       [](auto& c) {
         // The gate and the address together are the accepted form; the next case drops the gate.
         c.FeatureGates = {{"VirtualNet", true}};
         c.VirtualNet.Address = "100.86.0.1/24";
       },
       "", ""},
      {"virtual net without its gate", [](auto& c) { c.VirtualNet.Address = "100.86.0.1/24"; }, "",
       "VirtualNet feature is not enabled; enable it by setting the appropriate feature gate flag"},
      {"unknown gate ends the gate check",
       [](auto& c) {
         // The address would be refused too, but the unknown gate ends that check before it is
         // looked at.
         c.FeatureGates = {{"Foo", true}};
         c.VirtualNet.Address = "100.86.0.1/24";
       },
       "", "unrecognized feature gate: Foo"},
      {"log level", [](auto& c) { c.Log.Level = "verbose"; }, "",
       "invalid log level, optional values are [trace debug info warn error]"},
      // Web server.
      {"web port too large", [](auto& c) { c.WebServer.Port = 70000; }, "",
       "webServer.port: port number 70000 must be in the range 0..65535"},
      {"web port negative", [](auto& c) { c.WebServer.Port = -1; }, "",
       "webServer.port: port number -1 must be in the range 0..65535"},
      {"web tls without files",
       [](auto& c) {
         // A TLS record with no files in it still counts as TLS turned on.
         c.WebServer.TLS = TLSConfig{};
         // Also out of range, yet missing from the expected text, because the absent certificate
         // ends the web server check.
         c.WebServer.Port = -1;
       },
       "", "tls.certFile must be specified when tls is enabled"},
      {"web tls without key", [](auto& c) { c.WebServer.TLS = TLSConfig{.CertFile = "c"}; }, "",
       "tls.keyFile must be specified when tls is enabled"},
      // Includes.
      {"include under an existing directory",
       [&](auto& c) { c.IncludeConfigFiles = {dir.Join("*.toml")}; }, "", ""},
      {"include under a missing directory",
       [&](auto& c) {
         // The middle path lies in the existing directory, so exactly two findings show that the
         // loop goes on after a missing one. The messages show the paths as given, pattern
         // included.
         c.IncludeConfigFiles = {dir.Join("missing/*.toml"), dir.Join("a.toml"),
                                 dir.Join("gone/b.toml")};
       },
       "",
       "include: directory of " + dir.Join("missing/*.toml") +
           " not exist\ninclude: directory of " + dir.Join("gone/b.toml") + " not exist"},
      // Every check runs; findings come in the order of the checks.
      {"join order",
       [](auto& c) {
         // The fields are set in the reverse of the checking order, which shows that the order of
         // the findings comes from the validator and not from the record.
         c.IncludeConfigFiles = {"/nonexistent-zarn-dir/x.toml"};
         c.Transport.Protocol = "udp";
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.KeyFile = "k";
         c.WebServer.Port = 65536;
         // Empty is refused like any unknown level, and so is the empty method below.
         c.Log.Level = "";
         c.Auth.Method = "";
         // An unknown gate is an error even when it is being turned off.
         c.FeatureGates = {{"Bar", false}};
       },
       "transport.tls.keyFile is invalid when transport.tls.enable is false",
       "unrecognized feature gate: Bar\n"
       "invalid auth method, optional values are [token oidc]\n"
       "invalid log level, optional values are [trace debug info warn error]\n"
       "webServer.port: port number 65536 must be in the range 0..65535\n"
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]\n"
       "include: directory of /nonexistent-zarn-dir/x.toml not exist"},
  };
  for (const Case& c : cases) {
    ClientCommonConfig common = completedCommon();
    c.change(common);
    // Taken after the change and before the check, so the comparison below sees only what
    // validation did.
    const ClientCommonConfig before = common;
    ValidationResult r = ConfigValidator(c.unsafe).ValidateClientCommonConfig(common);
    EXPECT_EQ(text(r.Warnings), c.warnings) << c.name;
    EXPECT_EQ(text(r.Errors), c.errors) << c.name;
    EXPECT_EQ(common, before) << c.name;
    // Unwrap gives the single findings, so each warning is tested for its kind and not only the
    // joined whole.
    for (const base::Error& w : base::Unwrap(r.Warnings)) {
      EXPECT_TRUE(base::Is(w, Warning)) << c.name;
    }
    // The joined error has to match the kind as well, since that is what callers hold.
    if (r.Warnings && !c.warnings.empty()) EXPECT_TRUE(base::Is(r.Warnings, Warning));
    // Errors must not match the warning kind, or a caller sorting by kind would take a refusal for
    // a warning.
    EXPECT_FALSE(base::Is(r.Errors, Warning)) << c.name;
  }
}

TEST(ValidateOIDCClientCredentialsConfig, Problems) {
  struct Case {
    AuthOIDCClientConfig oidc;
    std::string error;
  };
  const Case cases[] = {
      {{.ClientID = "id", .TokenEndpointURL = "https://issuer.example/token"}, ""},
      {{.ClientID = "id", .TokenEndpointURL = "HTTP://issuer.example/token"}, ""},
      {{}, "auth.oidc.clientID is required; auth.oidc.tokenEndpointURL is required"},
      {{.ClientID = "id", .TokenEndpointURL = "/token"},
       "auth.oidc.tokenEndpointURL must be an absolute http or https URL"},
      {{.ClientID = "id", .TokenEndpointURL = "http://[::1"},
       "auth.oidc.tokenEndpointURL must be an absolute http or https URL"},
      {{.ClientID = "id",
        .Audience = "aud",
        .TokenEndpointURL = "https://i/t",
        .AdditionalEndpointParams = {{"scope", "x"}, {"audience", "y"}}},
       "auth.oidc.additionalEndpointParams.scope is not allowed; use auth.oidc.scope instead; "
       "cannot specify both auth.oidc.audience and auth.oidc.additionalEndpointParams.audience"},
      {{.ClientID = "id",
        .TokenEndpointURL = "https://i/t",
        .AdditionalEndpointParams = {{"audience", "y"}}},
       ""},
  };
  for (const Case& c : cases) {
    // A passing case compares equal to the empty string, the text of an empty error.
    EXPECT_EQ(text(ValidateOIDCClientCredentialsConfig(c.oidc)), c.error)
        << c.oidc.TokenEndpointURL;
  }
}

TEST(ValidateUnsafeFeature, NeedsTheNameAllowed) {
  // A null set allows nothing, not even the empty name on the next line.
  EXPECT_TRUE(ConfigValidator(nullptr).ValidateUnsafeFeature("TokenSourceExec"));
  EXPECT_TRUE(ConfigValidator(nullptr).ValidateUnsafeFeature(""));
  // Being listed is not enough; the value has to be true.
  const policy::UnsafeFeatures off{.Features = {{"TokenSourceExec", false}}};
  EXPECT_EQ(text(ConfigValidator(&off).ValidateUnsafeFeature("TokenSourceExec")),
            "unsafe feature \"TokenSourceExec\" is not enabled. To enable it, ensure it is allowed "
            "in the configuration or command line flags");
  const policy::UnsafeFeatures on{.Features = {{"TokenSourceExec", true}}};
  EXPECT_FALSE(ConfigValidator(&on).ValidateUnsafeFeature("TokenSourceExec"));
}

// A completed tcp proxy that passes.
std::shared_ptr<TCPProxyConfig> tcpProxy(std::string name) {
  auto p = std::make_shared<TCPProxyConfig>();
  p->Name = std::move(name);
  p->Type = "tcp";
  p->LocalPort = 8080;
  // Comes after the fields are set and fills in what is still missing, such as the bandwidth limit
  // mode, without which the proxy would be refused.
  p->Complete();
  return p;
}

// The change runs after Complete, so a case can clear or spoil a field without the defaults
// repairing it. LocalPort is not set here.
template <class T>
std::shared_ptr<T> completed(std::function<void(T&)> change) {
  auto p = std::make_shared<T>();
  p->Name = "p";
  p->Complete();
  change(*p);
  return p;
}

// The optional change edits the options before they are handed over; without one, required fields
// stay empty, which most cases want.
template <class Options>
TypedClientPluginOptions plugin(std::string type, std::function<void(Options&)> change = {}) {
  auto o = std::make_unique<Options>();
  // Copies the name, and has to come before the return, where type is moved from.
  o->Type = type;
  // Calling an empty std::function throws, so the default argument has to be tested for.
  if (change) change(*o);
  return TypedClientPluginOptions(std::move(type), std::move(o));
}

// A proxy record outside the registry.
struct OtherProxy final : detail::ProxyRecord<OtherProxy>, ProxyBaseConfig {
  bool operator==(const OtherProxy&) const = default;
  // Empty bodies are enough, since validation calls neither of these two.
  void MarshalToMsg(msg::NewProxy&) const override {}
  void UnmarshalFromMsg(const msg::NewProxy&) override {}
  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ProxyBaseConfig::JSONFields(self, v);
  }
};

TEST(ValidateProxyConfigurerForClient, Cases) {
  struct Case {
    const char* name;
    std::shared_ptr<ProxyConfigurer> proxy;
    std::string error;
  };
  // The texts show which rule fires first where several could. The last case has valid base fields
  // but a class that no cast matches, so it reaches the final refusal.
  const Case cases[] = {
      {"tcp", tcpProxy("t"), ""},
      {"port 0", completed<TCPProxyConfig>([](auto&) {}), ""},
      {"empty name", completed<UDPProxyConfig>([](auto& p) { p.Name.clear(); }),
       "name should not be empty"},
      {"annotation", completed<STCPProxyConfig>([](auto& p) {
         // Three parts, one more than a qualified name can have.
         p.Annotations = {{"a/b/c", ""}};
       }),
       "annotation key a/b/c is invalid: a qualified name must be a name with an optional DNS "
       "subdomain prefix and '/' (e.g. 'MyName' or 'example.com/MyName')"},
      {"proxy protocol",
       completed<TCPProxyConfig>([](auto& p) { p.Transport.ProxyProtocolVersion = "v3"; }),
       "not support proxy protocol version: v3"},
      {"proxy protocol v2",
       completed<TCPProxyConfig>([](auto& p) { p.Transport.ProxyProtocolVersion = "v2"; }), ""},
      {"not completed", std::make_shared<XTCPProxyConfig>([] {
         // Complete is left out on purpose: the name is valid, but the bandwidth limit mode is
         // still empty.
         XTCPProxyConfig p;
         p.Name = "x";
         return p;
       }()),
       "bandwidth limit mode should be client or server"},
      {"server mode",
       completed<SUDPProxyConfig>([](auto& p) { p.Transport.BandwidthLimitMode = "server"; }), ""},
      {"local port", completed<TCPProxyConfig>([](auto& p) { p.LocalPort = 70000; }),
       "localPort: localPort: port number 70000 must be in the range 0..65535"},
      {"plugin skips the port", completed<TCPProxyConfig>([](auto& p) {
         // Out of range, and accepted only because a plugin is set below.
         p.LocalPort = 70000;
         p.Plugin = plugin<UnixDomainSocketPluginOptions>(
             "unix_domain_socket", [](auto& o) { o.UnixPath = "/run/app.sock"; });
       }),
       ""},
      {"plugin options", completed<TCPProxyConfig>([](auto& p) {
         // With no path given, the options check fails and its text is prefixed with the plugin
         // type.
         p.Plugin = plugin<UnixDomainSocketPluginOptions>("unix_domain_socket");
       }),
       "plugin unix_domain_socket: unixPath is required"},
      {"health check type", completed<TCPProxyConfig>([](auto& p) { p.HealthCheck.Type = "udp"; }),
       "not support health check type: udp"},
      {"http health check", completed<TCPProxyConfig>([](auto& p) { p.HealthCheck.Type = "http"; }),
       "health check path should not be empty"},
      {"tcp health check", completed<TCPProxyConfig>([](auto& p) { p.HealthCheck.Type = "tcp"; }),
       ""},
      // The health check comes before the plugin.
      {"health check first", completed<TCPProxyConfig>([](auto& p) {
         // The http check lacks its path and the plugin lacks its localPath; only the first of the
         // two is reported.
         p.HealthCheck.Type = "http";
         p.Plugin = plugin<StaticFilePluginOptions>("static_file");
       }),
       "health check path should not be empty"},
      {"http with custom domains",
       completed<HTTPProxyConfig>([](auto& p) { p.CustomDomains = {"app.example"}; }), ""},
      {"http without domains", completed<HTTPProxyConfig>([](auto&) {}),
       "subdomain and custom domains should not be both empty"},
      {"https with subdomain", completed<HTTPSProxyConfig>([](auto& p) { p.SubDomain = "app"; }),
       ""},
      {"https without domains", completed<HTTPSProxyConfig>([](auto&) {}),
       "subdomain and custom domains should not be both empty"},
      {"tcpmux without domains",
       completed<TCPMuxProxyConfig>([](auto& p) { p.Multiplexer = "other"; }),
       "subdomain and custom domains should not be both empty"},
      {"tcpmux without multiplexer",
       completed<TCPMuxProxyConfig>([](auto& p) { p.SubDomain = "s"; }),
       "not support multiplexer: "},
      {"tcpmux", completed<TCPMuxProxyConfig>([](auto& p) {
         // This type needs a domain and the right multiplexer; the two cases before lack one each.
         p.SubDomain = "s";
         p.Multiplexer = "httpconnect";
       }),
       ""},
      {"unknown record", completed<OtherProxy>([](auto&) {}), "unknown proxy config type"},
  };
  for (const Case& c : cases) {
    // A copy made before the call, against which the record is compared afterwards.
    const auto before = c.proxy->Clone();
    EXPECT_EQ(text(ValidateProxyConfigurerForClient(*c.proxy)), c.error) << c.name;
    EXPECT_TRUE(c.proxy->Equals(*before)) << c.name;
  }
}

TEST(ValidateClientPluginOptions, RequiredFields) {
  struct Case {
    TypedClientPluginOptions plugin;
    std::string error;
  };
  // Starts with the types that require a field, left empty except in one tls2raw case. The last
  // four types require nothing and pass as they are.
  Case cases[] = {
      {plugin<HTTP2HTTPSPluginOptions>("http2https"), "localAddr is required"},
      {plugin<HTTPS2HTTPPluginOptions>("https2http"), "localAddr is required"},
      {plugin<HTTPS2HTTPSPluginOptions>("https2https"), "localAddr is required"},
      {plugin<TLS2RawPluginOptions>("tls2raw"), "localAddr is required"},
      {plugin<TLS2RawPluginOptions>("tls2raw", [](auto& o) { o.LocalAddr = "127.0.0.1:1"; }), ""},
      {plugin<StaticFilePluginOptions>("static_file"), "localPath is required"},
      {plugin<UnixDomainSocketPluginOptions>("unix_domain_socket"), "unixPath is required"},
      {plugin<HTTP2HTTPPluginOptions>("http2http"), ""},
      {plugin<HTTPProxyPluginOptions>("http_proxy"), ""},
      {plugin<Socks5PluginOptions>("socks5"), ""},
      {plugin<VirtualNetPluginOptions>("virtual_net"), ""},
  };
  for (const Case& c : cases) {
    // get() lends the pointer; the case keeps ownership.
    EXPECT_EQ(text(ValidateClientPluginOptions(c.plugin.Options.get())), c.error) << c.plugin.Type;
  }
  // A proxy without plugin options is valid, so null gives no error.
  EXPECT_FALSE(ValidateClientPluginOptions(nullptr));
}

TEST(ValidateAnnotations, QualifiedKeys) {
  // Written out in full, since the constants in proxy.cpp are in its anonymous namespace and
  // cannot be reached from here.
  const std::string kName =
      "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and "
      "end with an alphanumeric character (e.g. 'MyName', 'my.name' or '123-abc'; pattern "
      "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
  const std::string kPrefix =
      "prefix part must consist of lower case alphanumeric characters, '-' or '.', and must start "
      "and end with an alphanumeric character (e.g. 'example.com'; pattern "
      "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  struct Case {
    // Used as written in the expected message, although the check itself works on the lowered key.
    std::string key;
    std::vector<std::string> problems;
  };
  // Covers both sides of each limit's edge where it matters: 63 letters pass and 64 do not, and a
  // prefix of 254 is one too long. The key of 254 dashes and "/" collects four problems, prefix
  // first and name second. The two escaped bytes are one non-ASCII letter in UTF-8.
  const Case cases[] = {
      {"team/owner", {}},
      {"Team/Owner", {}},  // lowered before the check
      {"example.com/My_name.v-2", {}},
      {"owner", {}},
      {"a/b/c",
       {"a qualified name must be a name with an optional DNS subdomain prefix and '/' (e.g. "
        "'MyName' or 'example.com/MyName')"}},
      {std::string(64, 'k'), {"name part must be no more than 63 characters"}},
      {std::string(63, 'k'), {}},
      {"", {"name part must be non-empty", kName}},
      {"team/", {"name part must be non-empty", kName}},
      {"/owner", {"prefix part must be non-empty"}},
      {"-owner", {kName}},
      {"owner.", {kName}},
      {"own er", {kName}},
      {"a..b/x", {kPrefix}},
      {"a_b/x", {kPrefix}},
      {"-a.b/x", {kPrefix}},
      {std::string(254, 'a') + "/x", {"prefix part must be no more than 253 characters"}},
      {std::string(254, '-') + "/",
       {"prefix part must be no more than 253 characters", kPrefix, "name part must be non-empty",
        kName}},
      {"caf\xc3\xa9/x", {kPrefix}},
  };
  for (const Case& c : cases) {
    std::string want;
    for (const std::string& p : c.problems) {
      // Several problems of one key are joined by line breaks, each repeating the key.
      if (!want.empty()) want += '\n';
      want += "annotation key " + c.key + " is invalid: " + p;
    }
    // The short value keeps the total far below the size limit, so only key problems can appear.
    EXPECT_EQ(text(ValidateAnnotations({{c.key, "v"}})), want) << c.key;
  }
}

TEST(ValidateAnnotations, SizeLimit) {
  EXPECT_FALSE(ValidateAnnotations({}));
  // "k1" + "v" * (262144 - 2 - 2) + "k2" = 262144 bytes.
  std::map<std::string, std::string> at_limit = {{"k1", std::string(262144 - 4, 'v')}, {"k2", ""}};
  // A total equal to the limit still passes.
  EXPECT_FALSE(ValidateAnnotations(at_limit));
  EXPECT_FALSE(ValidateAnnotationsSize(at_limit));
  auto over = at_limit;
  // Adds a single byte, for a total of 262145.
  over["k2"] = "x";
  EXPECT_EQ(text(ValidateAnnotationsSize(over)),
            "annotations size 262145 is larger than limit 262144");
  // A bad key in the same map: both problems, the key's first.
  over = {{"a/b/c", ""}, {"k1", std::string(262145 - 5 - 2, 'v')}};
  // The keys take 5 and 2 bytes and the value 262138, again 262145 in total. The bad key does not
  // keep the size from being checked.
  EXPECT_EQ(text(ValidateAnnotations(over)),
            "annotation key a/b/c is invalid: a qualified name must be a name with an optional DNS "
            "subdomain prefix and '/' (e.g. 'MyName' or 'example.com/MyName')\n"
            "annotations size 262145 is larger than limit 262144");
}

TEST(ValidateVisitorConfigurer, Cases) {
  struct Case {
    const char* name;
    std::shared_ptr<VisitorConfigurer> visitor;
    std::string error;
  };
  // Fills in the three required fields, completes the visitor and only then applies the change, so
  // a cleared field stays cleared. The change is handed the base part alone.
  auto visitor = [](std::shared_ptr<VisitorConfigurer> v,
                    std::function<void(VisitorBaseConfig&)> change) {
    VisitorBaseConfig& b = v->GetBaseConfig();
    b.Name = "v";
    b.ServerName = "secret";
    b.BindPort = 9000;
    v->Complete();
    change(b);
    return v;
  };
  auto stcp = std::make_shared<STCPVisitorConfig>();
  auto xtcp = [] { return std::make_shared<XTCPVisitorConfig>(); };
  // Kept under its own type because Protocol cannot be reached through the base part that the
  // change receives; the lambda captures this pointer instead.
  auto tcpXtcp = xtcp();
  // A bind port of -1 is accepted while 0 is not. The completed xtcp visitor passes without naming
  // a protocol, so Complete supplies an accepted one.
  const Case cases[] = {
      {"stcp", visitor(stcp, [](auto&) {}), ""},
      {"sudp negative port",
       visitor(std::make_shared<SUDPVisitorConfig>(), [](auto& b) { b.BindPort = -1; }), ""},
      {"no name", visitor(std::make_shared<STCPVisitorConfig>(), [](auto& b) { b.Name.clear(); }),
       "name is required"},
      {"no server name",
       visitor(std::make_shared<STCPVisitorConfig>(), [](auto& b) { b.ServerName.clear(); }),
       "server name is required"},
      {"no bind port",
       visitor(std::make_shared<SUDPVisitorConfig>(), [](auto& b) { b.BindPort = 0; }),
       "bind port is required"},
      {"xtcp completed", visitor(xtcp(), [](auto&) {}), ""},
      {"xtcp over tcp", visitor(tcpXtcp, [&](auto&) { tcpXtcp->Protocol = "tcp"; }),
       "protocol should be kcp or quic"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(ValidateVisitorConfigurer(*c.visitor)), c.error) << c.name;
  }
  // Never completed, so its protocol is not filled in. The three base fields are set so that the
  // check gets as far as the protocol.
  auto raw = std::make_shared<XTCPVisitorConfig>();
  raw->Name = "x";
  raw->ServerName = "s";
  raw->BindPort = 1;
  EXPECT_EQ(text(ValidateVisitorConfigurer(*raw)), "protocol should be kcp or quic");
}

TEST(ValidateAllClientConfig, OrderAndShortCircuits) {
  // Has an error and a warning at once, to see that both come back.
  ClientCommonConfig bad = completedCommon();
  bad.Log.Level = "loud";
  bad.Transport.TLS.Enable = false;
  bad.Transport.TLS.CertFile = "c";
  // Has the warning alone, so validation goes on to the proxies.
  ClientCommonConfig warned = completedCommon();
  warned.Transport.TLS.Enable = false;
  warned.Transport.TLS.CertFile = "c";

  // Fails on its name, and so reveals whether the loop reached it.
  auto nameless = tcpProxy("");
  auto broken = tcpProxy("b");
  // Set after tcpProxy has completed the record; a negative port is out of range.
  broken->LocalPort = -5;
  auto visitor = std::make_shared<STCPVisitorConfig>();
  // No server name is given, so this visitor fails whenever it is checked.
  visitor->Name = "vis";

  // A common record with errors stops before the proxies; its warnings stay.
  ValidationResult r = ValidateAllClientConfig(&bad, {nameless}, {visitor}, nullptr);
  // The proxy and the visitor passed in would both fail, so their absence from the text shows that
  // neither was checked.
  EXPECT_EQ(text(r.Errors), "invalid log level, optional values are [trace debug info warn error]");
  EXPECT_EQ(text(r.Warnings),
            "transport.tls.certFile is invalid when transport.tls.enable is false");

  // The first failing proxy ends it, before the visitors.
  r = ValidateAllClientConfig(&warned, {tcpProxy("ok"), broken, nameless}, {visitor}, nullptr);
  // Names "b" and neither the nameless proxy after it nor the visitor. The warning found earlier
  // is kept beside the error.
  EXPECT_EQ(text(r.Errors),
            "proxy b: localPort: localPort: port number -5 must be in the range 0..65535");
  EXPECT_EQ(text(r.Warnings),
            "transport.tls.certFile is invalid when transport.tls.enable is false");

  // With no common record there are no warnings, and with a valid proxy the visitor is reached.
  r = ValidateAllClientConfig(nullptr, {tcpProxy("ok")}, {visitor}, nullptr);
  EXPECT_EQ(text(r.Errors), "visitor vis: server name is required");
  EXPECT_FALSE(r.Warnings);

  r = ValidateAllClientConfig(nullptr, {nameless}, {}, nullptr);
  // The prefix is still written for an empty name, leaving nothing between "proxy " and the colon.
  EXPECT_EQ(text(r.Errors), "proxy : name should not be empty");

  r = ValidateAllClientConfig(&warned, {tcpProxy("ok")}, {}, nullptr);
  // An accepted configuration can still carry warnings, so callers have to look at both members.
  EXPECT_FALSE(r.Errors);
  EXPECT_TRUE(base::Is(r.Warnings, Warning));
}

TEST(GetClientConfigRequirements, VirtualNet) {
  ClientCommonConfig common = completedCommon();
  // Null and empty lists are valid input and need nothing.
  EXPECT_FALSE(GetClientConfigRequirements(nullptr, {}, {}));
  EXPECT_FALSE(GetClientConfigRequirements(&common, {tcpProxy("a")}, {}));
  common.VirtualNet.Address = "100.86.0.1/24";
  // The address alone is enough; the feature gate is not looked at here.
  EXPECT_TRUE(GetClientConfigRequirements(&common, {}, {}));
  auto p = tcpProxy("a");
  p->Plugin = plugin<VirtualNetPluginOptions>("virtual_net");
  // The common record is null, so the answer comes from the proxy plugin alone.
  EXPECT_TRUE(GetClientConfigRequirements(nullptr, {p}, {}));
  auto v = std::make_shared<STCPVisitorConfig>();
  // The visitor counterpart, with its options made from the type name; both lists before it are
  // empty.
  v->Plugin =
      TypedVisitorPluginOptions("virtual_net", NewVisitorPluginOptionsByType("virtual_net"));
  EXPECT_TRUE(GetClientConfigRequirements(nullptr, {}, {v}));
}

}  // namespace
}  // namespace tunnel::config::validation
