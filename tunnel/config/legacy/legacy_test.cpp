/*
 * Checks the path of a legacy configuration from INI text to the v1 records. The first tests feed
 * literal text to the INI reader and its typed getters; the later ones load the common section,
 * the proxies and the visitors from text, convert them and compare the resulting fields.
 * Table-driven cases pin exact error and warning texts, so rewording a message in the loader
 * breaks them. The tests share no state, and only the last one writes files, into a temporary
 * directory of its own.
 */
#include "tunnel/config/legacy/legacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/error.h"
#include "testsupport/temp_dir.h"
#include "tunnel/config/legacy/ini.h"

namespace tunnel::config::legacy {
namespace {

TEST(IniTest, Syntax) {
  auto f = ParseIni(
      "top = 1\n"
      "# comment\n"
      "; comment\n"
      "[a]\n"
      "k1 = v = w # not a comment\n"
      "k2: x\n"
      "  alone  \n"
      "k1 = last\n"
      "[b]\n"
      "x = 1\n"
      "[a]\n"
      "k3 =\n");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // Three sections come from four groups of lines: keys ahead of the first header go to DEFAULT,
  // and the second [a] header adds to the existing section instead of opening another.
  ASSERT_EQ(f->Sections().size(), 3u);
  EXPECT_EQ(f->Sections()[0].name, "DEFAULT");
  EXPECT_EQ(f->Sections()[0].Get("top"), "1");
  const IniSection* a = f->Find("a");
  ASSERT_NE(a, nullptr);
  // A repeated key keeps its last value, so the earlier k1 line with the hash sign in it is
  // replaced.
  EXPECT_EQ(a->Get("k1"), "last");
  EXPECT_EQ(a->Get("k2"), "x");
  // A line with no separator counts as a key with the value true, its surrounding blanks trimmed.
  EXPECT_EQ(a->Get("alone"), "true");
  // Has tells a key with an empty value from an absent one; Get alone yields an empty string here,
  // so both are checked.
  EXPECT_TRUE(a->Has("k3"));
  EXPECT_EQ(a->Get("k3"), "");
  EXPECT_FALSE(a->Has("top"));  // DEFAULT is not inherited
  EXPECT_EQ(f->Find("b")->Get("x"), "1");

  // Three inputs the reader rejects: a header without its closing bracket, a value with an empty
  // key, and a section with an empty name.
  for (const char* bad : {"[open\n", "= v\n", "[]\n"}) {
    EXPECT_FALSE(ParseIni(bad).has_value()) << bad;
  }
}

TEST(IniTest, TypedValues) {
  auto f = ParseIni("[s]\nb1 = yes\nb2 = OFF\nb3 = F\nbad = maybe\nn = 12\nm = x\nl = a, ,b\n");
  ASSERT_TRUE(f.has_value());
  const IniSection& s = *f->Find("s");
  // For b1, b2 and b3 the fallback argument is the opposite of the expected result, so a getter
  // that skipped parsing and returned the fallback would fail. Only the absent key none expects
  // its fallback back.
  EXPECT_EQ(ReadBool(s, "b1", false), true);
  EXPECT_EQ(ReadBool(s, "b2", true), false);
  EXPECT_EQ(ReadBool(s, "b3", true), false);
  EXPECT_EQ(ReadBool(s, "none", true), true);
  auto bad = ReadBool(s, "bad", false);
  ASSERT_FALSE(bad.has_value());
  // The text searched for is the key, not its value maybe, so the message has to tell the user
  // which setting is wrong.
  EXPECT_NE(bad.error().Message().find("bad"), std::string::npos) << bad.error().Message();
  EXPECT_EQ(ReadInt(s, "n", 0), 12);
  EXPECT_FALSE(ReadInt(s, "m", 0).has_value());
  // The value "a, ,b" splits at the commas, the parts are trimmed, and the blank middle one is
  // dropped, which leaves two entries.
  EXPECT_EQ(ReadList(s, "l"), (std::vector<std::string>{"a", "b"}));
}

TEST(LegacyTest, CommonDefaultsConvertExplicitly) {
  auto c = UnmarshalClientConfFromIni("[common]\nserver_addr = example.net\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Without any meta_ or oidc_additional_ key the maps stay absent rather than present and empty.
  EXPECT_FALSE(c->Metas.has_value());
  EXPECT_FALSE(c->OidcAdditionalEndpointParams.has_value());
  v1::ClientCommonConfig v = Convert_ClientCommonConf_To_v1(*c);
  EXPECT_EQ(v.ServerAddr, "example.net");
  // The input sets only server_addr, so these values come from the defaults of the legacy record.
  // Conversion has to write them out, including the ones that are true.
  EXPECT_EQ(v.Transport.TCPMux, true);
  EXPECT_EQ(v.Transport.TLS.Enable, true);
  EXPECT_EQ(v.Transport.TLS.DisableCustomTLSFirstByte, true);
  EXPECT_EQ(v.LoginFailExit, true);
  EXPECT_EQ(v.Transport.Protocol, "tcp");
  EXPECT_EQ(v.Auth.Method, "token");

  auto missing = UnmarshalClientConfFromIni("[other]\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "invalid configuration file, not found [common] section");
}

TEST(LegacyTest, CommonKeysAndPrefixes) {
  auto c = UnmarshalClientConfFromIni(
      "[common]\nauthenticate_heartbeats = true\nauthenticate_new_work_conns = true\n"
      "oidc_additional_audience = aud\nmeta_team = a\nstart = ssh, web\nheartbeat_interval = 30\n"
      "tcp_mux = false\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  v1::ClientCommonConfig v = Convert_ClientCommonConf_To_v1(*c);
  // The two authentication switches become entries of one scope list, heartbeats first; the
  // comparison depends on that order.
  EXPECT_EQ(v.Auth.AdditionalScopes, (std::vector<std::string>{"HeartBeats", "NewWorkConns"}));
  // The prefix is cut from the key: oidc_additional_audience is stored under audience, and
  // meta_team under team.
  EXPECT_EQ(v.Auth.OIDC.AdditionalEndpointParams.at("audience"), "aud");
  EXPECT_EQ(v.Metadatas.at("team"), "a");
  EXPECT_EQ(v.Start, (std::vector<std::string>{"ssh", "web"}));
  EXPECT_EQ(v.Transport.HeartbeatInterval, 30);
  // The default is true, so this shows that an explicit false survives both loading and
  // conversion.
  EXPECT_EQ(v.Transport.TCPMux, false);

  auto bad = UnmarshalClientConfFromIni("[common]\nserver_port = high\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("server_port"), std::string::npos);
}

TEST(LegacyTest, Validate) {
  // Each row is the body of a common section. A heartbeat timeout of 10 against an interval of 30
  // is an error, yet a timeout of 0 passes although it is smaller. In the TLS row the CA key is
  // written first while the certificate warning is expected first, so the order of warnings does
  // not follow the file.
  struct Case {
    const char* ini;
    const char* err;  // "" for none
    const char* warnings;
  } cases[] = {
      {"heartbeat_timeout = 10\nheartbeat_interval = 30\n",
       "invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval", ""},
      {"heartbeat_timeout = 0\nheartbeat_interval = 30\n", "", ""},
      {"protocol = udp\n", "invalid protocol", ""},
      {"tls_enable = false\ntls_trusted_ca_file = ca\ntls_cert_file = c\n", "",
       "WARNING! tls_cert_file is invalid when tls_enable is false\n"
       "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n"},
      {"tls_cert_file = c\n", "", ""},
      {"includes = /nonexistent-dir-zarn/*.ini\n",
       "include: directory of /nonexistent-dir-zarn/*.ini not exist", ""},
  };
  for (const Case& tc : cases) {
    auto c = UnmarshalClientConfFromIni(std::string("[common]\n") + tc.ini);
    // Loading must succeed for the rows that are wrong too: those errors belong to Validate, not
    // to the reading step.
    ASSERT_TRUE(c.has_value()) << tc.ini;
    // A fresh stream per row keeps warnings of earlier rows out of the exact comparison and
    // replaces the std::cout default.
    std::ostringstream warnings;
    base::Error err = c->Validate(warnings);
    EXPECT_EQ(err ? err.Message() : "", tc.err) << tc.ini;
    EXPECT_EQ(warnings.str(), tc.warnings) << tc.ini;
  }
}

TEST(LegacyTest, RangeSectionsAndStart) {
  const char* ini =
      "[common]\n"
      "[range:web]\ntype = tcp\nlocal_port = 6000-6002\nremote_port = 7000-7002\n"
      "[ssh]\nlocal_port = 22\n";
  auto all = LoadAllProxyConfsFromIni("", ini, {});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  std::vector<std::string> names;
  for (const auto& [k, p] : all->first) names.push_back(k);
  // The map orders by key, so ssh precedes the web entries although its section comes last in the
  // text. The common section yields no proxy.
  EXPECT_EQ(names, (std::vector<std::string>{"ssh", "web_0", "web_1", "web_2"}));
  auto* web2 = dynamic_cast<TCPProxyConf*>(all->first.at("web_2").get());
  ASSERT_NE(web2, nullptr);
  // The two ranges are paired by position: index 2 takes 6000 + 2 and 7000 + 2.
  EXPECT_EQ(web2->Local.LocalPort, 6002);
  EXPECT_EQ(web2->RemotePort, 7002);

  struct Case {
    const char* ini;
    // The start list filters sections after ranges are expanded. The 5-3 range therefore fails
    // even though only ssh is listed, whereas an unlisted plain section with a bad type does no
    // harm.
    std::vector<std::string> start;
    const char* err;
  } cases[] = {
      {"[range:web]\nlocal_port = 6000-6002\nremote_port = 7000-7001\n",
       {},
       "failed to render template for proxy range:web: local ports number should be same with "
       "remote ports number"},
      {"[range:web]\nlocal_port = 6000\n",
       {},
       "failed to render template for proxy range:web: local_port or remote_port is empty"},
      {"[range:web]\nlocal_port = 5-3\nremote_port = 1\n",
       {"ssh"},
       "failed to render template for proxy range:web: range number is invalid"},
      // Sections outside the start list are not read at all.
      {"[ssh]\nlocal_port = 22\n[web]\ntype = nope\n", {"ssh"}, ""},
      {"[web]\ntype = nope\n", {}, "failed to parse proxy web, err: invalid type [nope]"},
      {"[v]\nrole = visitor\n", {}, "failed to parse visitor v, err: type shouldn't be empty"},
      {"[v]\nrole = visitor\ntype = http\n",
       {},
       "failed to parse visitor v, err: type [http] error"},
      {"[v]\nrole = client\n", {}, "proxy v role should be 'server' or 'visitor'"},
      {"[w]\nbandwidth_limit = 1GB\n", {}, "failed to parse proxy w, err: unit not support"},
  };
  for (const Case& tc : cases) {
    auto r = LoadAllProxyConfsFromIni("", tc.ini, tc.start);
    if (*tc.err == '\0') {
      // GoogleTest evaluates the streamed message only on failure, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.has_value()) << tc.ini << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << tc.ini;
      EXPECT_EQ(r.error().Message(), tc.err);
    }
  }
}

TEST(LegacyTest, ProxyConversion) {
  const char* ini =
      "[ssh]\nname = other\nlocal_port = 22\nbandwidth_limit = 1MB\nmeta_a = 1\n"
      "[sock]\ntype = tcp\nplugin = unix_domain_socket\nplugin_unix_path = /run/s.sock\n"
      "[socks]\nplugin = socks5\nplugin_user = u\nplugin_passwd = p\n"
      "[web]\ntype = http\ncustom_domains = a.example, b.example\nheader_X-From = a\n"
      "plugin = http2https\nplugin_local_addr = 127.0.0.1:443\nplugin_header_X-From = b\n"
      "plugin_header_ = skipped\n"
      "[other]\nplugin = nobody\n"
      "[secret]\ntype = stcp\nsk = key\nallow_users = a, b\n";
  auto all = LoadAllProxyConfsFromIni("alice", ini, {});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // The user prefix is joined to the section name with a dot to form the map key.
  ASSERT_TRUE(all->first.contains("alice.ssh"));

  auto ssh = Convert_ProxyConf_To_v1(*all->first.at("alice.ssh"));
  auto* tcp = dynamic_cast<v1::TCPProxyConfig*>(ssh.get());
  ASSERT_NE(tcp, nullptr);
  // The section header decides the name: the key "name = other" has no effect, and the alice
  // prefix of the map key is absent from the converted record.
  EXPECT_EQ(tcp->Name, "ssh");
  EXPECT_EQ(tcp->Type, "tcp");
  EXPECT_EQ(tcp->LocalPort, 22);
  // The unit is binary: 1MB is 1024 * 1024 = 1048576 bytes.
  EXPECT_EQ(tcp->Transport.BandwidthLimit.Bytes(), 1048576);
  EXPECT_EQ(tcp->Metadatas.at("a"), "1");

  auto sock = Convert_ProxyConf_To_v1(*all->first.at("alice.sock"));
  // The raw pointer refers to options held by the converted record, so sock has to outlive its
  // use.
  auto* uds =
      dynamic_cast<v1::UnixDomainSocketPluginOptions*>(sock->GetBaseConfig().Plugin.Options.get());
  ASSERT_NE(uds, nullptr);
  EXPECT_EQ(sock->GetBaseConfig().Plugin.Type, "unix_domain_socket");
  EXPECT_EQ(uds->UnixPath, "/run/s.sock");
  // The plugin type is carried by the enclosing Plugin field; the options' own Type stays empty
  // after conversion.
  EXPECT_EQ(uds->Type, "");

  auto socks = Convert_ProxyConf_To_v1(*all->first.at("alice.socks"));
  auto* s5 = dynamic_cast<v1::Socks5PluginOptions*>(socks->GetBaseConfig().Plugin.Options.get());
  ASSERT_NE(s5, nullptr);
  EXPECT_EQ(s5->Username, "u");
  EXPECT_EQ(s5->Password, "p");

  auto web = Convert_ProxyConf_To_v1(*all->first.at("alice.web"));
  auto* http = dynamic_cast<v1::HTTPProxyConfig*>(web.get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->CustomDomains, (std::vector<std::string>{"a.example", "b.example"}));
  // The header_ prefix is removed and the case of the rest is kept. Keys beginning with
  // plugin_header_ do not end up here but in the plugin options below.
  EXPECT_EQ(http->RequestHeaders.Set, (std::map<std::string, std::string>{{"X-From", "a"}}));
  auto* h2s = dynamic_cast<v1::HTTP2HTTPSPluginOptions*>(http->Plugin.Options.get());
  ASSERT_NE(h2s, nullptr);
  EXPECT_EQ(h2s->LocalAddr, "127.0.0.1:443");
  // The key plugin_header_ has nothing left after its prefix, so it adds no header and a single
  // entry remains.
  EXPECT_EQ(h2s->RequestHeaders.Set, (std::map<std::string, std::string>{{"X-From", "b"}}));

  auto other = Convert_ProxyConf_To_v1(*all->first.at("alice.other"));
  // An unknown plugin name is no error: the type is kept and the options are null, so code that
  // uses Options must check for that.
  EXPECT_EQ(other->GetBaseConfig().Plugin.Type, "nobody");
  EXPECT_EQ(other->GetBaseConfig().Plugin.Options, nullptr);

  auto secret = Convert_ProxyConf_To_v1(*all->first.at("alice.secret"));
  auto* stcp = dynamic_cast<v1::STCPProxyConfig*>(secret.get());
  ASSERT_NE(stcp, nullptr);
  EXPECT_EQ(stcp->Secretkey, "key");
  EXPECT_EQ(stcp->AllowUsers, (std::vector<std::string>{"a", "b"}));
}

TEST(LegacyTest, VisitorConversion) {
  auto all = LoadAllProxyConfsFromIni(
      "", "[x]\nrole = visitor\ntype = xtcp\nmax_retries_an_hour = -1\nserver_name = s\n", {});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  auto v = Convert_VisitorConf_To_v1(*all->second.at("x"));
  auto* x = dynamic_cast<v1::XTCPVisitorConfig*>(v.get());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Name, "x");
  // The negative max_retries_an_hour is replaced by 8. The other numbers, the protocol and the
  // bind address are missing from the section and get their defaults.
  EXPECT_EQ(x->MaxRetriesAnHour, 8);
  EXPECT_EQ(x->MinRetryInterval, 90);
  EXPECT_EQ(x->FallbackTimeoutMs, 1000);
  EXPECT_EQ(x->Protocol, "quic");
  EXPECT_EQ(x->BindAddr, "127.0.0.1");
  EXPECT_EQ(x->ServerName, "s");
}

TEST(LegacyTest, ParseClientConfigWithTemplatesAndIncludes) {
  testsupport::TempDir dir;
  // The subdirectory has to exist before the files below are written into it.
  ASSERT_EQ(::mkdir(dir.Join("extra").c_str(), 0700), 0);
  dir.WriteFile("extra/a.ini", "[inc]\nlocal_port = {{ .Envs.PORT }}\n");
  dir.WriteFile("extra/b.txt", "[ignored]\n");
  std::string main = dir.WriteFile(
      "main.ini", "[common]\nserver_addr = {{ .Envs.HOST }}\nincludes = " + dir.path() +
                      "/extra/*.ini\n[ssh]\nlocal_port = 22\n");
  // Passing the values explicitly keeps the test independent of the real process environment.
  Values values{{{"HOST", "h.example"}, {"PORT", "8080"}}};
  auto cfg = ParseClientConfig(main, values);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Common.ServerAddr, "h.example");
  ASSERT_TRUE(cfg->Proxies.contains("inc"));
  // The port comes from a template in the included file, so includes are rendered with the same
  // values before they are parsed as INI.
  EXPECT_EQ(cfg->Proxies.at("inc")->GetBaseConfig().Local.LocalPort, 8080);
  EXPECT_TRUE(cfg->Proxies.contains("ssh"));
  // b.txt lies in the same directory but does not match *.ini, so its section is not loaded.
  EXPECT_FALSE(cfg->Proxies.contains("ignored"));

  // Added only after the successful parse above, because one include that cannot be rendered fails
  // the whole configuration, the valid a.ini notwithstanding.
  dir.WriteFile("extra/c.ini", "{{ .Broken");
  auto broken = ParseClientConfig(main, values);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(
      broken.error().Message().starts_with("getIncludeContents error: render extra config " +
                                           dir.path() + "/extra/c.ini error: template: kiv:1:"))
      << broken.error().Message();
}

}  // namespace
}  // namespace tunnel::config::legacy
