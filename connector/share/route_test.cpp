/*
 * Pins down the route checks, the text forms and the settings builders, mostly through tables that
 * pair an input with the exact error text, where an empty text means success. Small builders
 * supply a valid route or an admission, and the rows change only what they are about, so a failure
 * points at one rule. Some rows break two rules at once to fix which check runs first. Rewording
 * an error or swapping two checks in the code under test therefore shows up here.
 */
#include "connector/share/route.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/format.h"

namespace connector::share {
namespace {

namespace v1 = tunnel::config::v1;
using Headers = std::map<std::string, std::string>;

// n headers "h00".."h(n-1)" whose names and values add up to bytes.
Headers sized(int n, size_t bytes) {
  // Names are three bytes for n up to 100. The share bytes / n has to cover a name, since the
  // subtractions are unsigned and would wrap below zero.
  Headers h;
  size_t used = 0;
  for (int i = 0; i < n; ++i) {
    std::string name = base::Sprintf("h%02d", i);
    size_t room = bytes - used - name.size();
    // Every header but the last takes an equal share and the last takes what is left. For 16
    // headers and 1025 bytes the share is 64, a 3-byte name plus 61; fifteen of them use 960, and
    // the last value gets 1025 - 960 - 3 = 62 bytes.
    size_t value = i == n - 1 ? room : std::min<size_t>(room, bytes / n - name.size());
    h[name] = std::string(value, 'v');
    used += name.size() + value;
  }
  return h;
}

// Compares whole messages, so each row proves not only that a set is refused but which rule
// refused it.
TEST(ValidateRequestHeadersTest, Table) {
  const std::string limits = "request headers exceed runtime limits";
  const std::string invalidName = "request header name is invalid";
  const std::string reserved = "request header name is reserved";
  const std::string duplicated = "request header names are duplicated";
  const std::string invalidValue = "request header value is invalid";
  // The total is 1000 + 8 = 1008 bytes, below the byte limit, so only the count of 17 can trip.
  // The space in the extra name would be an error of its own, which shows that the limits are
  // tested before names.
  Headers seventeen = sized(16, 1000);
  seventeen["bad name"] = "";
  struct Row {
    std::string name;
    Headers headers;
    std::string want;
  };
  // The bad header of 1025 bytes is a one-byte name with a 1024-byte value, again failing on size
  // before its name is read. The last two rows fix the order within the loop: names in map order,
  // and each name before its value.
  const Row rows[] = {
      {"none", {}, ""},
      {"16 headers of exactly 1024 bytes", sized(16, 1024), ""},
      {"a 17th header, before any name is read", seventeen, limits},
      {"1025 bytes", sized(16, 1025), limits},
      {"1025 bytes in one bad header", {{"\n", std::string(1024, 'v')}}, limits},
      {"token punctuation", {{"X-a!#$%&'*+-.^_`|~9", "v"}}, ""},
      {"empty name", {{"", "v"}}, invalidName},
      {"space in name", {{"X Custom", "v"}}, invalidName},
      {"colon in name", {{"X:Custom", "v"}}, invalidName},
      {"non-ASCII name", {{"X-\u00e9", "v"}}, invalidName},
      {"Host", {{"Host", "v"}}, reserved},
      {"TE", {{"TE", "v"}}, reserved},
      {"mixed case reserved", {{"X-Forwarded-FOR", "v"}}, reserved},
      {"proxy-authorization", {{"proxy-authorization", "v"}}, reserved},
      {"names differing in case", {{"X-Token", "a"}, {"x-token", "b"}}, duplicated},
      {"tab in value", {{"X-A", "a\tb"}}, ""},
      {"UTF-8 value", {{"X-A", "caf\u00e9"}}, ""},
      {"line feed in value", {{"X-A", "a\nb"}}, invalidValue},
      {"NUL in value", {{"X-A", std::string("a\0b", 3)}}, invalidValue},
      {"DEL in value", {{"X-A", "a\x7f"}}, invalidValue},
      {"invalid UTF-8 value", {{"X-A", "\xff"}}, invalidValue},
      // Names are taken in byte order: "Host" sorts before "a b".
      {"first failing name in byte order", {{"a b", "v"}, {"Host", "v"}}, reserved},
      {"a name fails before its value", {{"Host", "\n"}}, reserved},
  };
  // A success is an Error whose message is empty, so one comparison serves accepted and refused
  // rows alike.
  for (const Row& r : rows) {
    EXPECT_EQ(ValidateRequestHeaders(r.headers).Message(), r.want) << r.name;
  }
}

// The baseline valid route. The expected strings and the rows in the tests below rely on these
// exact values, for instance on the IP and port being set until a row clears them.
LocalHTTPRoute tcpRoute() {
  LocalHTTPRoute r;
  r.RouteID = "conn-1";
  r.LocalIP = "127.0.0.1";
  r.LocalPort = 3000;
  r.ResourcePublicKey = "res-1";
  r.ConnectorRoutingID = "rt-1";
  return r;
}

// The IP and port have to go, because a socket route that keeps either one is refused whatever its
// path.
LocalHTTPRoute socketRoute(std::string path) {
  LocalHTTPRoute r = tcpRoute();
  r.LocalIP.clear();
  r.LocalPort = 0;
  r.LocalSocketPath = std::move(path);
  return r;
}

// Covers the three target kinds and their mixtures. The rows lean on the order of checks:
// identities, then pipe, then socket, then TCP, then headers.
TEST(ValidateLocalHTTPRouteTest, Table) {
  const std::string socket = "local Unix socket target is invalid";
  const std::string target = "local target is invalid";
  // Each call starts from a fresh baseline route, so changes made for one row cannot reach
  // another.
  auto with = [](std::function<void(LocalHTTPRoute&)> change) {
    LocalHTTPRoute r = tcpRoute();
    change(r);
    return r;
  };
  struct Row {
    std::string name;
    LocalHTTPRoute route;
    std::string want;
  };
  // The socket rows test the length limit on both sides: a slash plus 99 bytes makes 100 and
  // passes, one more is refused. The NUL row passes its length, 8 + 1 + 5 = 14, because a plain
  // literal would end at the NUL and leave the valid path "/tmp/app".
  const Row rows[] = {
      {"tcp", tcpRoute(), ""},
      {"no route ID", with([](auto& r) { r.RouteID.clear(); }), "route identities are incomplete"},
      {"no resource", with([](auto& r) { r.ResourcePublicKey.clear(); }),
       "route identities are incomplete"},
      {"no routing ID", with([](auto& r) { r.ConnectorRoutingID.clear(); }),
       "route identities are incomplete"},
      {"pipe alone", with([](auto& r) {
         // IP and port are cleared so that the pipe is the only target; otherwise the row would
         // get the message for mixed targets instead of the platform refusal.
         r.LocalIP.clear();
         r.LocalPort = 0;
         r.LocalPipeName = R"(\\.\pipe\app)";
       }),
       "local named-pipe origins require Windows"},
      {"pipe with an IP", with([](auto& r) {
         // The baseline IP is left in place on purpose: it alone makes this a mixed target.
         r.LocalPort = 0;
         r.LocalPipeName = "app";
       }),
       "local named-pipe target is invalid"},
      {"pipe with a socket", with([](auto& r) {
         // With IP and port gone, the socket path is the only thing that clashes with the pipe
         // name.
         r.LocalIP.clear();
         r.LocalPort = 0;
         r.LocalSocketPath = "/tmp/app.sock";
         r.LocalPipeName = "app";
       }),
       "local named-pipe target is invalid"},
      {"socket", socketRoute("/tmp/app.sock"), ""},
      {"socket of 100 bytes", socketRoute("/" + std::string(99, 's')), ""},
      {"socket of 101 bytes", socketRoute("/" + std::string(100, 's')), socket},
      {"double slash", socketRoute("/tmp//app.sock"), socket},
      {"relative", socketRoute("tmp/app.sock"), socket},
      {"trailing slash", socketRoute("/tmp/app.sock/"), socket},
      {"dot element", socketRoute("/tmp/./app.sock"), socket},
      {"dot-dot element", socketRoute("/tmp/../app.sock"), socket},
      {"line feed", socketRoute("/tmp/app\n.sock"), socket},
      {"carriage return", socketRoute("/tmp/app\r.sock"), socket},
      {"NUL", socketRoute(std::string("/tmp/app\0.sock", 14)), socket},
      {"socket with a port", with([](auto& r) {
         // Port 3000 stays from the baseline and is what fails here; the path itself is valid. The
         // next row does the same with the IP.
         r.LocalIP.clear();
         r.LocalSocketPath = "/tmp/app.sock";
       }),
       socket},
      {"socket with an IP", with([](auto& r) {
         r.LocalPort = 0;
         r.LocalSocketPath = "/tmp/app.sock";
       }),
       socket},
      {"no IP", with([](auto& r) { r.LocalIP.clear(); }), target},
      {"port 0", with([](auto& r) { r.LocalPort = 0; }), target},
      {"port 65536", with([](auto& r) { r.LocalPort = 65536; }), target},
      {"port 65535", with([](auto& r) { r.LocalPort = 65535; }), ""},
      {"any IP text", with([](auto& r) { r.LocalIP = "localhost"; }), ""},
      {"bad header", with([](auto& r) {
         // Shows that the header check is reached once identity and target have passed, and that
         // its error comes back unchanged.
         r.RequestHeaders = {{"Host", "x"}};
       }),
       "request header name is reserved"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(validateLocalHTTPRoute(r.route).Message(), r.want) << r.name;
  }
}

// Compares full strings, so a new field or a changed order in String needs an update here. The
// searches at the end look for the hidden values themselves, whatever the layout around them.
TEST(LocalHTTPRouteTest, TextFormsHideTheOriginAndHeaderValues) {
  LocalHTTPRoute tcp = tcpRoute();
  tcp.RequestHeaders = {{"X-Secret", "s3cr3t"}};
  EXPECT_EQ(tcp.String(),
            "share.LocalHTTPRoute{RouteID:\"conn-1\", LocalIP:\"127.0.0.1\", LocalPort:3000, "
            "ResourcePublicKey:\"res-1\", ConnectorRoutingID:\"rt-1\", RequestHeaders:[REDACTED]}");
  LocalHTTPRoute sock = socketRoute("/run/app/private.sock");
  EXPECT_EQ(sock.GoString(),
            "share.LocalHTTPRoute{RouteID:\"conn-1\", LocalIP:\"\", LocalPort:0, "
            "ResourcePublicKey:\"res-1\", ConnectorRoutingID:\"rt-1\", "
            "LocalSocketPath:[REDACTED], RequestHeaders:[REDACTED]}");
  // Validation would refuse a route with both targets, but it can still be printed, for example in
  // a log line before the check, so both values must be masked.
  LocalHTTPRoute both = sock;
  both.LocalPipeName = "pipe";
  // Formatted with %v instead of a direct String call, to prove that the general formatting path
  // hides the values as well.
  std::string text = base::Sprintf("%v", both);
  EXPECT_NE(text.find(", LocalSocketPath:[REDACTED], LocalPipeName:[REDACTED], "),
            std::string::npos);
  for (const std::string& shown : {tcp.String(), sock.String(), text}) {
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(shown.find("private.sock"), std::string::npos);
    // Searches with the quotes on, since String prints plain text fields quoted and a leaked name
    // would appear in that form.
    EXPECT_EQ(shown.find("\"pipe\""), std::string::npos);
  }
}

// Starts from two equal routes, then makes them differ one field at a time. Header maps are tried
// separately, because they can differ in a value while sharing the key.
TEST(LocalHTTPRouteTest, EqualComparesEveryFieldAndHeaderEntries) {
  const LocalHTTPRoute base = tcpRoute();
  EXPECT_TRUE(base.Equal(tcpRoute()));
  // One change per field, each to a value the baseline does not have. A field added to the route
  // needs an entry here, or forgetting it in Equal would go unnoticed.
  std::vector<std::function<void(LocalHTTPRoute&)>> changes = {
      [](auto& r) { r.RouteID = "x"; },
      [](auto& r) { r.LocalIP = "x"; },
      [](auto& r) { r.LocalPort = 1; },
      [](auto& r) { r.LocalSocketPath = "/x"; },
      [](auto& r) { r.LocalPipeName = "x"; },
      [](auto& r) { r.ResourcePublicKey = "x"; },
      [](auto& r) { r.ConnectorRoutingID = "x"; },
      [](auto& r) {
        r.RequestHeaders = {{"X-A", "1"}};
      },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    LocalHTTPRoute r = tcpRoute();
    changes[i](r);
    // Asked both ways round, since equality has to be symmetric.
    EXPECT_FALSE(base.Equal(r)) << i;
    EXPECT_FALSE(r.Equal(base)) << i;
  }
  LocalHTTPRoute a = tcpRoute(), b = tcpRoute();
  a.RequestHeaders = {{"X-A", "1"}};
  b.RequestHeaders = {{"X-A", "2"}};
  EXPECT_FALSE(a.Equal(b));
  b.RequestHeaders = {{"X-A", "1"}};
  EXPECT_TRUE(a.Equal(b));
  EXPECT_TRUE(a.hasRequestHeaders());
  EXPECT_FALSE(a.hasPrivateOrigin());
  EXPECT_TRUE(socketRoute("/s").hasPrivateOrigin());
}

// Covers the split, the port range at both ends and the brackets in the result, then tests
// ipLiteralHost on its own.
TEST(AdmittedResourceHostTest, Table) {
  struct Row {
    std::string in;
    std::string host;
    int port;
    std::string err;
  };
  const Row rows[] = {
      {"relay.example:443", "relay.example", 443, ""},
      {"192.0.2.1:8443", "192.0.2.1", 8443, ""},
      {"[2001:db8::1]:443", "[2001:db8::1]", 443, ""},
      {"[fe80::1%eth0]:443", "[fe80::1%eth0]", 443, ""},
      {"[::ffff:192.0.2.1]:443", "::ffff:192.0.2.1", 443, ""},  // counts as IPv4
      {"[192.0.2.1]:443", "192.0.2.1", 443, ""},
      {"relay:1", "relay", 1, ""},
      {"relay:65535", "relay", 65535, ""},
      {"192.0.2.1:0", "", 0, "port \"0\" is outside 1..65535"},
      {"192.0.2.1:65536", "", 0, "port \"65536\" is outside 1..65535"},
      {"relay:-1", "", 0, "port \"-1\" is outside 1..65535"},
      {"relay:https", "", 0, "port \"https\" is outside 1..65535"},
      {"relay:", "", 0, "port \"\" is outside 1..65535"},
      {"   :443", "", 0, "host is empty"},
      {":443", "", 0, "host is empty"},
      {"relay", "", 0, "split host and port: address relay: missing port in address"},
      {"2001:db8::1:443", "", 0,
       "split host and port: address 2001:db8::1:443: too many colons in address"},
  };
  for (const Row& r : rows) {
    auto got = parseAdmittedResourceHost(r.in);
    if (r.err.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(got.has_value()) << r.in << ": " << got.error().Message();
      EXPECT_EQ(got->Host, r.host) << r.in;
      EXPECT_EQ(got->Port, r.port) << r.in;
    } else {
      ASSERT_FALSE(got.has_value()) << r.in;
      EXPECT_EQ(got.error().Message(), r.err) << r.in;
    }
  }
  for (std::string_view ip : {"[2001:db8::1]", "2001:db8::1", "192.0.2.1", "[192.0.2.1]"}) {
    EXPECT_TRUE(ipLiteralHost(ip)) << ip;
  }
  // "[relay]" shows that brackets alone do not make an address, and "[[::1]]" that only one pair
  // is taken off.
  for (std::string_view name : {"relay.example", "[relay]", "[[::1]]", ""}) {
    EXPECT_FALSE(ipLiteralHost(name)) << name;
  }
}

// Fills in only the host and token, the two fields of an admission that buildAdmittedCommon reads.
Admission admissionTo(std::string host, std::string token = "tok-1") {
  Admission a;
  a.ResourceHost = std::move(host);
  a.Token = AdmissionToken(std::move(token));
  return a;
}

// The first call sets everything that must be replaced or kept; the second starts from default
// settings with an empty version and token.
TEST(BuildAdmittedCommonTest, DialsTheRelayAndLogsInWithTheToken) {
  v1::ClientCommonConfig factory;
  factory.ServerAddr = "configured.example";
  factory.ServerPort = 7000;
  factory.Metadatas = {{"team", "blue"}};
  factory.Transport.TLS.Enable = true;
  factory.Transport.TLS.ServerName = "relay.example";
  // A full copy taken before the call, so that the comparison further down notices a write to any
  // compared field of the original.
  const v1::ClientCommonConfig before = factory;

  // The target is an IP literal over TLS, which is accepted only because ServerName was set above.
  auto got = buildAdmittedCommon(factory, "4.8.0", admissionTo("[2001:db8::1]:443"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The literal goes in without brackets: the connector brackets an address with a colon.
  EXPECT_EQ(got->ServerAddr, "2001:db8::1");
  EXPECT_EQ(got->ServerPort, 443);
  EXPECT_EQ(got->LoginFailExit, std::optional<bool>(true));
  // Comparing the whole map proves three things at once: the caller's "team" entry survives, both
  // login entries are added, and nothing else is.
  EXPECT_EQ(got->Metadatas,
            (std::map<std::string, std::string>{
                {"client_version", "4.8.0"}, {"team", "blue"}, {"zarn_knock_token", "tok-1"}}));
  EXPECT_EQ(factory, before) << "the factory's configuration was written";

  got = buildAdmittedCommon(v1::ClientCommonConfig{}, "", admissionTo("relay.example:443", ""));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ServerAddr, "relay.example");
  // An empty version adds no entry, while an empty token still adds its key.
  EXPECT_EQ(got->Metadatas, (std::map<std::string, std::string>{{"zarn_knock_token", ""}}));
}

// Checks the errors of a failed build, where each message carries the prefix that
// buildAdmittedCommon puts before the cause.
TEST(BuildAdmittedCommonTest, RefusesBadHostsAndUnnamedIPLiteralsOverTLS) {
  const std::string unnamed =
      "parse admitted KIV host: IP-literal target requires an explicit TLS server name";
  struct Row {
    std::string name;
    std::function<void(v1::ClientCommonConfig&)> setup;
    std::string host;
    std::string want;
  };
  // The IP-literal rule needs three things together: an encrypted transport, an address as host
  // and no server name. The "wss" and "quic" rows show that the protocol alone counts as
  // encrypted, and the last three rows each take away one of the three and pass.
  const Row rows[] = {
      {"port 0", [](auto&) {}, "192.0.2.1:0",
       "parse admitted KIV host: port \"0\" is outside 1..65535"},
      {"blank host", [](auto&) {}, " :443", "parse admitted KIV host: host is empty"},
      {"TLS, IPv6 literal", [](auto& c) { c.Transport.TLS.Enable = true; }, "[2001:db8::1]:443",
       unnamed},
      {"TLS, IPv4 literal", [](auto& c) { c.Transport.TLS.Enable = true; }, "192.0.2.1:443",
       unnamed},
      {"wss", [](auto& c) { c.Transport.Protocol = "wss"; }, "192.0.2.1:443", unnamed},
      {"quic", [](auto& c) { c.Transport.Protocol = "quic"; }, "192.0.2.1:443", unnamed},
      {"TLS, host name", [](auto& c) { c.Transport.TLS.Enable = true; }, "relay.example:443", ""},
      {"TLS off", [](auto& c) { c.Transport.TLS.Enable = false; }, "192.0.2.1:443", ""},
      {"TLS, named",
       [](auto& c) {
         c.Transport.TLS.Enable = true;
         c.Transport.TLS.ServerName = "relay.example";
       },
       "192.0.2.1:443", ""},
  };
  for (const Row& r : rows) {
    v1::ClientCommonConfig c;
    r.setup(c);
    auto got = buildAdmittedCommon(c, "v", admissionTo(r.host));
    // The error is read only when there is no value; a build that succeeds is compared as an empty
    // string.
    EXPECT_EQ(got ? std::string() : got.error().Message(), r.want) << r.name;
  }
}

// Builds one proxy for each kind of target and one for a route with two private targets. The
// routing identifier is expected in three places, group, group key and subdomain, so changing just
// one of them fails.
TEST(BuildRouteProxyTest, OneProxyPerTargetKind) {
  LocalHTTPRoute tcp = tcpRoute();
  tcp.RequestHeaders = {{"X-A", "1"}};
  v1::HTTPProxyConfig p = buildRouteProxy(tcp, "zarn-rt-1");
  EXPECT_EQ(p.Name, "zarn-rt-1");
  EXPECT_EQ(p.Type, "http");
  EXPECT_EQ(p.LocalIP, "127.0.0.1");
  EXPECT_EQ(p.LocalPort, 3000);
  EXPECT_FALSE(p.Plugin.Present());
  EXPECT_EQ(p.LoadBalancer.Group, "rt-1");
  EXPECT_EQ(p.LoadBalancer.GroupKey, "rt-1");
  EXPECT_EQ(p.SubDomain, "rt-1");
  EXPECT_EQ(p.Metadatas, (std::map<std::string, std::string>{{"resource_id", "res-1"}}));
  EXPECT_EQ(p.RequestHeaders.Set, tcp.RequestHeaders);

  p = buildRouteProxy(socketRoute("/tmp/app.sock"), "s");
  EXPECT_EQ(p.Plugin.Type, "unix_domain_socket");
  // Casting checks the concrete options type as well as the type name, since the path can be read
  // only from the matching class.
  auto* uds = dynamic_cast<const v1::UnixDomainSocketPluginOptions*>(p.Plugin.Options.get());
  ASSERT_NE(uds, nullptr);
  EXPECT_EQ(uds->UnixPath, "/tmp/app.sock");
  EXPECT_TRUE(p.RequestHeaders.Set.empty());

  LocalHTTPRoute pipe = tcpRoute();
  pipe.LocalIP.clear();
  pipe.LocalPort = 0;
  pipe.LocalPipeName = "app";
  p = buildRouteProxy(pipe, "p");
  EXPECT_EQ(p.Plugin.Type, "ombrix_private_named_pipe");
  auto* lp = dynamic_cast<const localPipeOptions*>(p.Plugin.Options.get());
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(lp->PipeName, "app");
  v1::HTTPProxyConfig copy = p;  // the options clone
  EXPECT_EQ(copy, p);

  // The baseline IP and port are still set on this route, so the empty IP and port 0 expected
  // below prove that they were left out and not merely absent from the input.
  LocalHTTPRoute both = tcpRoute();
  both.LocalSocketPath = "/tmp/app.sock";
  both.LocalPipeName = "app";
  p = buildRouteProxy(both, "b");
  EXPECT_FALSE(p.Plugin.Present());
  EXPECT_EQ(p.LocalIP, "");
  EXPECT_EQ(p.LocalPort, 0);
}

// Goes through the conditions one by one, with headers and private origins asked for separately
// and then together.
TEST(RouteTransportErrorTest, Preconditions) {
  const std::string encrypted = "runtime request headers require encrypted KIV transport";
  const std::string verified = "runtime request headers require a verified KIV server certificate";
  struct Row {
    std::string name;
    std::function<void(v1::ClientCommonConfig&)> setup;
    bool headers, privateOrigin;
    std::string want;
  };
  // Meets both header conditions, encryption and a verified certificate, so that a row using it
  // can fail only on the web server.
  auto tlsVerified = [](v1::ClientCommonConfig& c) {
    c.Transport.TLS.Enable = true;
    c.Transport.TLS.VerifyServerCertificate = true;
  };
  // The "quic" rows matter most: with only a CA file the transport counts as encrypted but the
  // certificate not as verified, so the second message is expected. Switching TLS on, or asking
  // for verification outright, makes the same protocol pass. "wss" needs just the CA file.
  const Row rows[] = {
      {"nothing asked", [](auto&) {}, false, false, ""},
      {"private origin", [](auto&) {}, false, true, ""},
      {"private origin, web server", [](auto& c) { c.WebServer.Port = 7400; }, false, true,
       "private origins require KIV web server to be disabled"},
      {"headers over plain tcp", [](auto& c) { c.Transport.Protocol = "tcp"; }, true, false,
       encrypted},
      {"headers, TLS switched off", [](auto& c) { c.Transport.TLS.Enable = false; }, true, false,
       encrypted},
      {"headers, TLS unverified", [](auto& c) { c.Transport.TLS.Enable = true; }, true, false,
       verified},
      {"headers, TLS verified", tlsVerified, true, false, ""},
      {"headers, TLS with a CA file",
       [](auto& c) {
         c.Transport.TLS.Enable = true;
         c.Transport.TLS.TrustedCaFile = "/ca.pem";
       },
       true, false, ""},
      {"headers, wss with a CA file",
       [](auto& c) {
         c.Transport.Protocol = "wss";
         c.Transport.TLS.TrustedCaFile = "/ca.pem";
       },
       true, false, ""},
      {"headers, quic with a CA file and no TLS switch",
       [](auto& c) {
         c.Transport.Protocol = "quic";
         c.Transport.TLS.TrustedCaFile = "/ca.pem";
       },
       true, false, verified},
      {"headers, quic with a CA file and TLS on",
       [](auto& c) {
         c.Transport.Protocol = "quic";
         c.Transport.TLS.Enable = true;
         c.Transport.TLS.TrustedCaFile = "/ca.pem";
       },
       true, false, ""},
      {"headers, quic verified",
       [](auto& c) {
         c.Transport.Protocol = "quic";
         c.Transport.TLS.VerifyServerCertificate = true;
       },
       true, false, ""},
      {"headers, verified, web server",
       [&](auto& c) {
         tlsVerified(c);
         c.WebServer.Port = 1;
       },
       true, false, "runtime request headers require KIV web server to be disabled"},
      {"both, web server",
       [&](auto& c) {
         // Both rules are broken by the same port, and the private-origin message wins because
         // that test runs first.
         tlsVerified(c);
         c.WebServer.Port = 1;
       },
       true, true, "private origins require KIV web server to be disabled"},
  };
  for (const Row& r : rows) {
    v1::ClientCommonConfig c;
    r.setup(c);
    EXPECT_EQ(routeTransportError(c, r.headers, r.privateOrigin).Message(), r.want) << r.name;
  }
}

TEST(ProxyStartErrorTagTest, Table) {
  struct Row {
    std::string in, want;
  };
  // The rows with a leading blank or a trailing line feed would hold a valid tag if trimmed, which
  // shows that such text is refused and not repaired. "knock_invalid:detail" has no space after
  // the colon and so no separator.
  const Row rows[] = {
      {"knock_invalid: token expired", "knock_invalid"},
      {"resource_not_found: x: y", "resource_not_found"},
      {" knock_invalid: token expired", ""},
      {"knock_invalid: token expired\n", ""},
      {"Knock_invalid: token expired", ""},
      {"knock-invalid: token expired", ""},
      {"knock_invalid:", ""},
      {"knock_invalid: ", ""},
      {": detail", ""},
      {"knock_invalid:detail", ""},
      {"proxy [x] already exists", ""},
      {"", ""},
  };
  // Quoting the input in the failure text keeps blanks and line feeds visible.
  for (const Row& r : rows) EXPECT_EQ(proxyStartErrorTag(r.in), r.want) << base::Quote(r.in);
}

// Checks that neither the text forms nor the JSON reveal the pipe name, then that the creator
// refuses its own options and foreign ones with different messages.
TEST(LocalPipeOptionsTest, NeverShowsThePipeAndTheCreatorRefuses) {
  localPipeOptions o("\\\\.\\pipe\\secret");
  EXPECT_EQ(o.String(), "private named-pipe options [REDACTED]");
  EXPECT_EQ(base::Sprintf("%v", o), "private named-pipe options [REDACTED]");
  base::json::Writer w;
  o.WriteJSON(w);
  auto json = w.Finish();
  ASSERT_TRUE(json.has_value());
  // The exact empty object also means that the name cannot come back from the JSON; copies have to
  // go through Clone.
  EXPECT_EQ(*json, "{}");
  auto clone = o.Clone();
  EXPECT_TRUE(clone->Equals(o));

  auto refused = newLocalPipePlugin("p", nullptr, &o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "local named-pipe origins require Windows");
  v1::UnixDomainSocketPluginOptions other;
  // Takes one options object of another type and one null pointer: both fail the cast in the
  // creator, so both must give the same message. The casts give the two list elements a common
  // type.
  for (const v1::ClientPluginOptions* opts :
       {static_cast<const v1::ClientPluginOptions*>(&other),
        static_cast<const v1::ClientPluginOptions*>(nullptr)}) {
    auto wrong = newLocalPipePlugin("p", nullptr, opts);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Message(), "invalid private named-pipe options");
  }
}

}  // namespace
}  // namespace connector::share
