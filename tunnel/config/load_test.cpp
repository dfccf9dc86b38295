/*
 * Exercises the loader from the outside: most tests write small files into a temporary directory,
 * load them and compare the records or the exact error text. The first test checks that the same
 * configuration gives equal results in four formats, and the fixture tests then cover strictness,
 * YAML expansion, templates, includes and legacy files. The last one calls LoadConfigure directly
 * on other record types. The helpers load with an empty environment, so results do not depend on
 * the machine running them.
 */
#include "tunnel/config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/error.h"
#include "testsupport/temp_dir.h"

namespace tunnel::config {
namespace {

std::string testdata(std::string_view name) {
  // ZARN_TESTDATA has to be a string literal, since the slash is joined to it by literal
  // concatenation.
  return std::string(ZARN_TESTDATA "/") + std::string(name);
}

base::Result<ClientConfigLoadResult> load(const std::string& path, bool strict) {
  // Warnings go to a stream that is thrown away, which keeps them out of the test output; tests
  // that care about them pass their own.
  std::ostringstream warnings;
  return LoadClientConfigResult(path, strict, Values{}, warnings);
}

std::string errorOf(const base::Result<ClientConfigLoadResult>& r) {
  // Success gets a text of its own, so one string comparison covers both outcomes and a failure
  // prints the unexpected message.
  return r ? std::string("no error") : r.error().Message();
}

TEST(LoadTest, OneConfigurationInEveryFormat) {
  std::vector<ClientConfigLoadResult> results;
  for (const char* name : {"client.toml", "client.yaml", "client.json", "client.ini"}) {
    auto r = load(testdata(name), true);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Message();
    EXPECT_EQ(r->IsLegacyFormat, std::string_view(name).ends_with(".ini")) << name;
    // The loader leaves proxies and visitors uncompleted, so both kinds are completed here before
    // they are compared.
    CompleteProxyConfigurers(r->Proxies);
    CompleteVisitorConfigurers(r->Visitors);
    results.push_back(std::move(*r));
  }
  // The TOML result is checked against literal values and then serves as the reference for the
  // other three.
  const ClientConfigLoadResult& want = results[0];
  EXPECT_EQ(want.Common.ServerAddr, "tunnel.example");
  EXPECT_EQ(want.Common.Auth.Token, "secret");
  ASSERT_EQ(want.Proxies.size(), 2u);
  ASSERT_EQ(want.Visitors.size(), 1u);
  for (size_t i = 1; i < results.size(); ++i) {
    const ClientConfigLoadResult& got = results[i];
    EXPECT_EQ(got.Common, want.Common) << i;
    // The size has to be asserted before the loop, which indexes got.Proxies with the reference's
    // count.
    ASSERT_EQ(got.Proxies.size(), want.Proxies.size()) << i;
    for (size_t j = 0; j < want.Proxies.size(); ++j)
      EXPECT_TRUE(got.Proxies[j]->Equals(*want.Proxies[j])) << i << " proxy " << j;
    ASSERT_EQ(got.Visitors.size(), want.Visitors.size()) << i;
    EXPECT_TRUE(got.Visitors[0]->Equals(*want.Visitors[0])) << i;
  }
}

class FilesTest : public ::testing::Test {
 protected:
  // Returns the path of the written file, ready to be passed to load. GoogleTest builds a new
  // fixture for each test, so files do not carry over from one test to the next.
  std::string write(std::string_view name, std::string_view content) {
    return dir_.WriteFile(name, content);
  }
  testsupport::TempDir dir_;
};

TEST_F(FilesTest, FormatsStrictAndLenient) {
  // Valid TOML that is also stored under .yaml and .ini names, to show that the content decides.
  // The .ini row is not taken for legacy because it has no "common" section.
  const std::string toml = "serverPort = 7000\n[[proxies]]\nname = \"a\"\ntype = \"tcp\"\n";
  struct Case {
    const char* name;
    std::string content;
    bool strict;
    std::string want;  // "" for success, else the error text or its beginning
  } cases[] = {
      // TOML is tried first whatever the name says.
      {"c.yaml", toml, true, ""},
      {"c.ini", toml, true, ""},
      // Broken TOML: the name decides between the TOML error and the YAML road.
      {"c.toml", "a = 1\nb = [\n", true, "toml: line 2, column 7: "},
      {"c.conf", "a = 1\nb = [\n", true, "json: want object, got string"},
      // JSON by its first non-blank character; "[" goes to YAML.
      {"c.conf", "\n\n  {\"serverPort\": 1}", true, ""},
      {"c.conf", "[1, 2]", true, "json: want object"},
      // Undeclared keys: strict refuses, lenient ignores, in every format.
      {"c.json", "{\"serverPort\": 1, \"bogus\": 2}", true, "json: unknown member"},
      {"c.json", "{\"serverPort\": 1, \"bogus\": 2}", false, ""},
      {"c.toml", "bogus = 1\n", true, "json: unknown member"},
      {"c.toml", "bogus = 1\n", false, ""},
      {"c.yaml", "bogus: [1\n", true, "yaml: "},
      {"c.yaml", "serverPort: 1\nbogus: 2\n", true, "json: unknown member"},
      {"c.yaml", "serverPort: 1\nbogus: 2\n", false, ""},
      {"c.yaml", "proxies:\n  - name: a\n    type: tcp\n    localPrt: 1\n", true,
       "decode proxy at index 0: unmarshal ProxyConfig error: json: unknown member"},
      // Dot keys are dropped only at the top level of strict YAML.
      {"c.yaml", ".x: 1\nserverPort: 2\n", true, ""},
      {"c.yaml", "auth:\n  .x: 1\n", true, "json: unknown member"},
      // Type mismatches, with the TOML line when there is one.
      {"c.toml", "user = \"u\"\n\nserverPort = \"7000\"\n", true,
       "line 3: field \"serverPort\": cannot unmarshal string into int64"},
      {"c.json", "{\"serverPort\": \"7000\"}", true,
       "field \"serverPort\": cannot unmarshal string into int64"},
      {"c.yaml", "transport:\n  tls:\n    enable: \"yes\"\n", true,
       "field \"transport.tls.enable\": cannot unmarshal string into bool"},
      // Quoted YAML scalars stay strings; the lenient road does not reword.
      {"c.yaml", "serverPort: \"7000\"\n", false, "json: want int64, got string"},
      // TOML values without a JSON form.
      {"c.toml", "serverPort = nan\n", true, "toml: NaN has no JSON form"},
      {"c.toml",
       "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\n[[proxies]]\nname = \"a\"\ntype = \"tcp\"\n",
       true, "proxy name [a] is duplicated"},
      {"c.toml",
       "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\n[[visitors]]\nname = \"a\"\ntype = \"stcp\"\n",
       true, ""},
  };
  for (const Case& tc : cases) {
    // File names repeat across rows, so each file is written just before it is loaded.
    std::string path = write(tc.name, tc.content);
    auto r = load(path, tc.strict);
    std::string got = errorOf(r);
    if (tc.want.empty()) {
      EXPECT_EQ(got, "no error") << tc.name << "\n" << tc.content;
    } else {
      // Compares only the beginning, so a row can leave out the tail of a message, such as the
      // parser's own wording.
      EXPECT_TRUE(got.starts_with(tc.want)) << tc.name << "\n" << tc.content << "\ngot: " << got;
    }
  }
}

TEST_F(FilesTest, YAMLAnchorsMergeKeysAndScalars) {
  // The ".tpl" fragment is dropped as a top-level dot key in strict mode, yet both merges through
  // its anchor still resolve. The first proxy sets localPort beside the merge key and keeps 22;
  // the second inherits 0x10, which is 16. Quoted '007' and '1' must arrive as strings.
  std::string path = write("c.yaml",
                           ".tpl: &tpl\n  type: tcp\n  localPort: 0x10\n  metadatas: {a: '1'}\n"
                           "user: '007'\nproxies:\n  - <<: *tpl\n    name: one\n    localPort: 22\n"
                           "  - {<<: *tpl, name: two}\n");
  auto r = load(path, true);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Common.User, "007");
  ASSERT_EQ(r->Proxies.size(), 2u);
  EXPECT_EQ(r->Proxies[0]->GetBaseConfig().LocalPort, 22);
  EXPECT_EQ(r->Proxies[1]->GetBaseConfig().LocalPort, 16);
  EXPECT_EQ(r->Proxies[1]->GetBaseConfig().Metadatas.at("a"), "1");
}

// Ten lines of ten elements each, where every line repeats the one before it ten times: about 460
// bytes that stand for 10^10 scalars. The text for a is 41 bytes, for b 421, and for f already
// 4,222,221, so the cap is passed while g is being built, long before the full expansion.
TEST_F(FilesTest, AliasBombFails) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = c;
  }
  auto r = load(write("bomb.yaml", text), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("yaml: document expands beyond"))
      << r.error().Message();
}

TEST_F(FilesTest, TemplatesRenderBeforeReading) {
  std::string path =
      write("c.toml",
            "serverAddr = \"{{ .Envs.HOST }}\"\n"
            "{{- range $p := parseNumberRangePair \"6000-6001\" \"7000-7001\" }}\n"
            "[[proxies]]\nname = \"p{{ $p.First }}\"\ntype = \"tcp\"\n"
            "localPort = {{ $p.First }}\nremotePort = {{ $p.Second }}\n{{- end }}\n");
  auto r = LoadClientConfigResult(path, true, Values{{{"HOST", "h.example"}}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Common.ServerAddr, "h.example");
  ASSERT_EQ(r->Proxies.size(), 2u);
  EXPECT_EQ(r->Proxies[1]->GetBaseConfig().Name, "p6001");
  // An empty snapshot renders the placeholder.
  auto empty = LoadClientConfigResult(path, true, Values{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Common.ServerAddr, "<no value>");

  // The rendering error comes back as it is, even for a .toml name, because the TOML parser is
  // never reached.
  auto bad = load(write("bad.toml", "{{ .Envs.X"), true);
  EXPECT_EQ(errorOf(bad), "template: kiv:1: unclosed action");
}

TEST_F(FilesTest, Includes) {
  ASSERT_EQ(::mkdir(dir_.Join("inc").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.Join("inc/sub.toml").c_str(), 0700), 0);  // a directory: skipped
  write("inc/b.toml", "[[proxies]]\nname = \"b\"\ntype = \"tcp\"\n");
  write("inc/a.yaml", "proxies:\n  - {name: a, type: udp}\nvisitors:\n  - {name: v, type: stcp}\n");
  // Its serverAddr must not replace the one in the main file; only the proxy is taken over.
  write("inc/c.toml", "serverAddr = \"ignored\"\n[[proxies]]\nname = \"c\"\ntype = \"tcp\"\n");
  auto names = [](const ClientConfigLoadResult& r) {
    std::vector<std::string> out;
    for (const auto& p : r.Proxies) out.push_back(p->GetBaseConfig().Name);
    return out;
  };
  std::string inc = dir_.path() + "/inc/";
  // Each call overwrites main.toml, so a file must be loaded before the next one is made.
  auto main = [&](std::string includes, std::string proxy) {
    return write("main.toml", "serverAddr = \"s\"\nincludes = [" + includes +
                                  "]\n[[proxies]]\nname = \"" + proxy + "\"\ntype = \"tcp\"\n");
  };

  auto r = load(main("\"" + inc + "*.toml\", \"" + inc + "*.yaml\"", "m"), true);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The main file's proxy comes first, then the matches of each pattern in turn. "a" ends up last
  // because its pattern is second, although its file name sorts first.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"m", "b", "c", "a"}));
  EXPECT_EQ(r->Common.ServerAddr, "s");
  EXPECT_EQ(r->Visitors.size(), 1u);

  EXPECT_EQ(errorOf(load(main("\"" + inc + "*.toml\"", "b"), true)),
            "proxy name [b] is duplicated");
  // A pattern that matches nothing is accepted, whereas a missing directory, tested next, is an
  // error that base::Is still recognises as ErrNotExist.
  auto none = load(main("\"" + inc + "*.nothing\"", "m"), true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(names(*none), (std::vector<std::string>{"m"}));

  auto missing = load(main("\"" + dir_.path() + "/absent/*.toml\"", "m"), true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();

  // Written only now, because its numeric name would make the earlier "*.toml" loads fail. The
  // error must name the included file, not the main one.
  write("inc/d.toml", "[[proxies]]\nname = 1\n");
  EXPECT_TRUE(errorOf(load(main("\"" + inc + "d.toml\"", "m"), true))
                  .starts_with("load additional config from " + inc + "d.toml error: "));
}

TEST_F(FilesTest, LegacyFiles) {
  // Any name: the common section decides, before templates are rendered.
  std::string path =
      write("conf.yaml", "[common]\nserver_addr = {{ .Envs.HOST }}\n[ssh]\nlocal_port = 22\n");
  auto r = LoadClientConfigResult(path, true, Values{{{"HOST", "h"}}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->IsLegacyFormat);
  EXPECT_EQ(r->Common.ServerAddr, "h");
  ASSERT_EQ(r->Proxies.size(), 1u);

  auto ranges = load(testdata("ranges.ini"), true);
  ASSERT_TRUE(ranges.has_value()) << ranges.error().Message();
  ASSERT_EQ(ranges->Proxies.size(), 3u);
  // The cast gives null for any other proxy type, so the assertion has to come before the fields
  // are read.
  auto* web1 = dynamic_cast<v1::TCPProxyConfig*>(ranges->Proxies[1].get());
  ASSERT_NE(web1, nullptr);
  EXPECT_EQ(web1->Name, "web_1");
  EXPECT_EQ(web1->LocalPort, 6001);
  EXPECT_EQ(web1->RemotePort, 7001);

  std::ostringstream warnings;
  auto warned = LoadClientConfigResult(
      write("w.ini", "[common]\ntls_enable = false\ntls_key_file = k\n"), true, Values{}, warnings);
  ASSERT_TRUE(warned.has_value());
  // An exact comparison: the warning appears once, in the caller's stream, and loading still
  // succeeds.
  EXPECT_EQ(warnings.str(), "WARNING! tls_key_file is invalid when tls_enable is false\n");

  EXPECT_TRUE(DetectLegacyINIFormat("[common]\n"));
  // The section name is case-sensitive, and the unclosed header on the next line fails to parse,
  // which counts as not legacy.
  EXPECT_FALSE(DetectLegacyINIFormat("[Common]\n"));
  EXPECT_FALSE(DetectLegacyINIFormat("[common\n"));
  EXPECT_FALSE(DetectLegacyINIFormatFromFile(dir_.Join("absent.ini")));
}

TEST(LoadConfigureTest, AnyRecordAndFormatByName) {
  v1::WebServerConfig web;
  web.User = "kept";
  // LoadConfigure returns an error that tests true on failure, hence ASSERT_FALSE for success.
  // User is absent from the content and survives, since decoding starts from a copy of the target.
  ASSERT_FALSE(LoadConfigure("port: 80\n", &web, true));
  EXPECT_EQ(web.Port, 80);
  EXPECT_EQ(web.User, "kept");
  base::Error err = LoadConfigure("{\"port\": \"x\"}", &web, true);
  ASSERT_TRUE(err);
  // JSON input gets the reworded text without a line number, and the check below confirms that the
  // failed load left Port at 80.
  EXPECT_EQ(err.Message(), "field \"port\": cannot unmarshal string into int64");
  EXPECT_EQ(web.Port, 80);

  // TOML dates and times become RFC 3339 texts.
  v1::ClientCommonConfig common;
  ASSERT_FALSE(
      LoadConfigure("user = 1979-05-27T07:32:00.5-07:00\nclientID = 07:32:00\n"
                    "start = [1979-05-27, 1979-05-27T00:00:00Z]\n",
                    &common, true, "toml"));
  // Covers the fraction with its trailing zeros cut and a negative offset; the array below covers
  // a bare date and a zero offset written as "Z".
  EXPECT_EQ(common.User, "1979-05-27T07:32:00.5-07:00");
  EXPECT_EQ(common.ClientID, "07:32:00");
  EXPECT_EQ(common.Start, (std::vector<std::string>{"1979-05-27", "1979-05-27T00:00:00Z"}));

  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"a/b.TOML", "toml"}, {"b.json", "json"}, {"b.yml", "yaml"},
               {"b.yaml", "yaml"},   {"b.ini", ""},      {"dir.toml/b", ""}};
  for (const Case& tc : cases) EXPECT_EQ(detail::detectFormatFromPath(tc.path), tc.want) << tc.path;
}

}  // namespace
}  // namespace tunnel::config
