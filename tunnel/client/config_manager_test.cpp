// The admin API over a real Service: the configuration manager on a service that never starts
// (sources, store and file), and the whole admin server on one logged in to the stand-in's
// tunnel server (status, reload, store edits, stop).
#include "tunnel/client/config_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "standin/tunnelserver/server.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/service.h"
#include "tunnel/util/log/log.h"

namespace tunnel::client {
namespace {

namespace v1 = config::v1;
namespace ts = standin::tunnelserver;
using configmgmt::ProxyPtr;

// The longest wait for Run to return, so that a service that hangs fails the test instead of
// blocking it.
constexpr base::Duration kWait = base::kSecond * 10;

// A proxy that passes validation as long as it has a name. LocalIP is left empty on purpose: the
// tests tell a stored record from a completed one by that field. With enabled left out, the field
// stays unset, which is a third state beside true and false.
ProxyPtr TCP(std::string name, std::optional<bool> enabled = std::nullopt) {
  auto p = std::make_shared<v1::TCPProxyConfig>();
  p->Name = std::move(name);
  p->Type = "tcp";
  p->LocalPort = 8080;
  p->Enabled = enabled;
  return p;
}

// A failed read comes back as its message in angle brackets, so that a comparison with the
// expected contents fails and shows the reason.
std::string fileOf(const std::string& path) {
  auto got = base::fs::ReadFileAt(base::fs::kCwd, path, 1 << 20, base::fs::Follow::kYes);
  return got ? *got : "<" + got.error().Message() + ">";
}

// A loopback port nobody listens on now.
int64_t freePort() {
  // Port 0 lets the system pick a free port; the listener is closed again so that the service can
  // bind it.
  auto l = base::net::ListenTCP("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  std::string addr = (*l)->Addr().String();
  (void)(*l)->Close();
  return std::stoll(addr.substr(addr.rfind(':') + 1));
}

// A service over a config source and, when asked, a store in a temporary directory.
struct Fixture {
  // Builds the service and a manager on it but does not call Run. The sources are filled first and
  // the service is built from them; LiveAdmin passes its own common settings and starts the
  // service itself.
  explicit Fixture(bool withStore, std::string configFile = "client.toml",
                   std::shared_ptr<v1::ClientCommonConfig> common = nullptr, std::vector<ProxyPtr> proxies = {}) {
    agg = config::source::NewAggregator(config::source::NewConfigSource());
    EXPECT_FALSE(agg->ConfigSource()->ReplaceAll(proxies, {}));
    if (withStore) {
      auto s = config::source::NewStoreSource({.Path = dir.Join("store.json")});
      EXPECT_TRUE(s.has_value());
      store = *s;
      // The service is given the aggregator alone, so this is how the store reaches it, and it has
      // to be attached before NewService.
      agg->SetStoreSource(store);
    }
    if (!common) {
      common = std::make_shared<v1::ClientCommonConfig>();
      common->ServerAddr = "127.0.0.1";
      // A placeholder: the tests that use these default settings do not run the service, so the
      // port is not dialled.
      common->ServerPort = 1;
    }
    // An empty name stays an empty path instead of becoming the directory, which is how a test
    // gets a service with no configuration file. The file itself is not created here.
    path = configFile.empty() ? "" : dir.Join(configFile);
    auto s = NewService({.Common = common, .ConfigSourceAggregator = agg, .ConfigFilePath = path});
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    svc = *s;
    mgr = std::make_unique<serviceConfigManager>(*svc);
  }

  // The names the config source holds now.
  std::set<std::string> sourceNames() {
    // Looks at the config source alone, without the store, so it shows whether a reload replaced
    // the proxies that come from the file. A set makes the order irrelevant.
    std::set<std::string> out;
    auto loaded = agg->ConfigSource()->Load();
    for (const auto& p : loaded->Proxies) out.insert(p->GetBaseConfig().Name);
    return out;
  }

  // Members are destroyed in reverse order: the manager goes before the service handle it was
  // built from, and the directory with the store's file goes last.
  testsupport::TempDir dir{"tunnel-admin"};
  std::shared_ptr<config::source::Aggregator> agg;
  std::shared_ptr<config::source::StoreSource> store;
  std::string path;
  std::shared_ptr<Service> svc;
  std::unique_ptr<serviceConfigManager> mgr;
};

// With neither a path nor a store, the calls must fail with the right kind, and the plain lookups
// must answer false, null or empty instead of an error.
TEST(ServiceConfigManager, FileWithoutPathAndWithoutStore) {
  Fixture f(false, "");
  EXPECT_EQ(f.mgr->ReloadFromFile(false).Message(), "invalid argument: kivc has no config file path");
  EXPECT_TRUE(base::Is(f.mgr->ReloadFromFile(true), configmgmt::InvalidArgument));
  // The configmgmt kind is separate from base::ErrInvalid, though both speak of invalid input.
  EXPECT_FALSE(base::Is(f.mgr->ReloadFromFile(true), base::ErrInvalid));
  EXPECT_EQ(f.mgr->ReadConfigFile().error().Message(), "invalid argument: kivc has no config file path");
  // The empty body is refused before the path is looked at, so the message is about the body even
  // though there is no path here.
  EXPECT_EQ(f.mgr->WriteConfigFile("").Message(), "invalid argument: body can't be empty");

  EXPECT_FALSE(f.mgr->StoreEnabled());
  EXPECT_FALSE(f.mgr->IsStoreProxyEnabled("a"));
  EXPECT_EQ(f.mgr->ListStoreProxies().error().Message(), "store disabled: store API is disabled");
  EXPECT_TRUE(base::Is(f.mgr->ListStoreVisitors().error(), configmgmt::StoreDisabled));
  EXPECT_TRUE(base::Is(f.mgr->GetStoreProxy("a").error(), configmgmt::StoreDisabled));
  // The record has to be a valid one: create validates before it asks for the store, and a bad
  // record would give InvalidArgument instead.
  EXPECT_TRUE(base::Is(f.mgr->CreateStoreProxy(TCP("a")).error(), configmgmt::StoreDisabled));
  EXPECT_TRUE(base::Is(f.mgr->DeleteStoreVisitor("a"), configmgmt::StoreDisabled));
  EXPECT_EQ(f.mgr->GetProxyConfig("a"), nullptr);
  EXPECT_TRUE(f.mgr->GetProxyStatus().empty());
}

// Covers lookups, refused edits with their exact kind and text, successful edits, and last an edit
// that the store accepts but the client does not.
TEST(ServiceConfigManager, StoreEdits) {
  Fixture f(true);
  // Put straight into the store, past the manager, so these three cause no reload. They cover
  // Enabled unset, false and true.
  ASSERT_FALSE(f.store->AddProxy(TCP("plain")));
  ASSERT_FALSE(f.store->AddProxy(TCP("off", false)));
  ASSERT_FALSE(f.store->AddProxy(TCP("on", true)));
  EXPECT_TRUE(f.mgr->StoreEnabled());
  EXPECT_TRUE(f.mgr->IsStoreProxyEnabled("plain"));
  EXPECT_TRUE(f.mgr->IsStoreProxyEnabled("on"));
  EXPECT_FALSE(f.mgr->IsStoreProxyEnabled("off"));
  EXPECT_FALSE(f.mgr->IsStoreProxyEnabled(""));
  EXPECT_FALSE(f.mgr->IsStoreProxyEnabled("absent"));
  EXPECT_EQ(f.mgr->GetProxyConfig("plain"), f.store->GetProxy("plain"));  // no control: the stored entry

  // The calls are made while the array is initialised, in the order written, and the loop then
  // looks at the errors. Update mismatch and update none need no entry named a, as they are
  // refused before the store is reached. In "not found: not found: ..." the first part is the
  // manager's kind and the second is the store's own error.
  struct Case {
    std::string what;
    base::Error err;
    const base::Kind* kind;
    std::string text;
  } cases[] = {
      {"create taken", f.mgr->CreateStoreProxy(TCP("plain")).error(), &configmgmt::Conflict,
       "conflict: already exists: proxy \"plain\""},
      {"create invalid", f.mgr->CreateStoreProxy(TCP("")).error(), &configmgmt::InvalidArgument,
       "invalid argument: validation error: name should not be empty"},
      {"create none", f.mgr->CreateStoreVisitor(nullptr).error(), &configmgmt::InvalidArgument,
       "invalid argument: validation error: invalid visitor config"},
      {"update mismatch", f.mgr->UpdateStoreProxy("a", TCP("b")).error(), &configmgmt::InvalidArgument,
       "invalid argument: proxy name in URL must match name in body"},
      {"update none", f.mgr->UpdateStoreProxy("a", nullptr).error(), &configmgmt::InvalidArgument,
       "invalid argument: invalid proxy config: type is required"},
      {"update absent", f.mgr->UpdateStoreProxy("absent", TCP("absent")).error(), &configmgmt::NotFound,
       "not found: not found: proxy \"absent\""},
      {"delete absent", f.mgr->DeleteStoreProxy("absent"), &configmgmt::NotFound,
       "not found: not found: proxy \"absent\""},
      {"delete unnamed", f.mgr->DeleteStoreVisitor(""), &configmgmt::InvalidArgument,
       "invalid argument: visitor name is required"},
      {"get absent", f.mgr->GetStoreVisitor("v").error(), &configmgmt::NotFound, "not found: visitor \"v\""},
      {"get unnamed", f.mgr->GetStoreProxy("").error(), &configmgmt::InvalidArgument,
       "invalid argument: proxy name is required"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(base::Is(c.err, *c.kind)) << c.what;
    EXPECT_EQ(c.err.Message(), c.text) << c.what;
  }
  // Still plain, off and on: none of the refused calls added or removed an entry.
  EXPECT_EQ(f.store->GetAllProxies().size(), 3u);

  // What is stored is the record as received, without the defaults validation filled in; the
  // answer is a copy.
  auto made = TCP("new");
  auto created = f.mgr->CreateStoreProxy(made);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // The same pointer and not just an equal record, so the store holds what the caller passed in.
  EXPECT_EQ(f.store->GetProxy("new"), made);
  EXPECT_EQ(made->GetBaseConfig().LocalIP, "");
  // A different object with equal contents: the answer is the clone taken during the read-back.
  EXPECT_NE(*created, made);
  EXPECT_TRUE((*created)->Equals(*made));
  EXPECT_EQ(f.mgr->ListStoreProxies()->size(), 4u);
  // A base::Error is true when it holds an error, so EXPECT_FALSE on one means that the call
  // succeeded.
  EXPECT_FALSE(f.mgr->DeleteStoreProxy("plain"));
  EXPECT_EQ(f.store->GetProxy("plain"), nullptr);

  // A change the client cannot take stays in the store and its file.
  auto vnet = TCP("vnet");
  // This record passes validation, so the edit gets as far as the store; it is the reload that
  // refuses it. Hence the kind is ApplyConfigFailed and not InvalidArgument.
  vnet->GetBaseConfig().Plugin.Type = "virtual_net";
  vnet->GetBaseConfig().Plugin.Options = v1::NewClientPluginOptionsByType("virtual_net");
  auto refused = f.mgr->CreateStoreProxy(vnet);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), configmgmt::ApplyConfigFailed));
  EXPECT_TRUE(refused.error().Message().starts_with("apply config failed: failed to apply config: VirtualNet-dependent"))
      << refused.error().Message();
  // Checked both in memory and on disk, since a failed reload does not undo the mutation.
  EXPECT_NE(f.store->GetProxy("vnet"), nullptr);
  EXPECT_NE(fileOf(f.dir.Join("store.json")).find("\"vnet\""), std::string::npos);
}

// A good file first sets a baseline of one proxy, a; then each bad file has to leave that baseline
// alone, and a last good one has to replace it.
TEST(ServiceConfigManager, ReloadFromFile) {
  Fixture f(false);
  f.dir.WriteFile("client.toml", "serverAddr = \"127.0.0.1\"\n[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalPort = 1\n");
  ASSERT_FALSE(f.mgr->ReloadFromFile(false));
  EXPECT_EQ(f.sourceNames(), (std::set<std::string>{"a"}));

  // A port above 65535, an undeclared key read strictly, and an unknown proxy type. The reloads
  // end in an error before the service is updated.
  struct Case {
    std::string file;
    bool strict;
    // Only the start is compared, so the tests do not depend on the loader's wording beyond it.
    std::string want;  // the start of the error
  } cases[] = {
      {"[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nlocalPort = 99999\n", false, "invalid argument: proxy b: localPort: "},
      {"unknownKey = 1\n[[proxies]]\nname = \"b\"\ntype = \"tcp\"\n", true, "invalid argument: "},
      {"[[proxies]]\nname = \"b\"\ntype = \"nope\"\n", false, "invalid argument: "},
  };
  for (const Case& c : cases) {
    f.dir.WriteFile("client.toml", c.file);
    base::Error err = f.mgr->ReloadFromFile(c.strict);
    EXPECT_TRUE(base::Is(err, configmgmt::InvalidArgument)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_EQ(f.sourceNames(), (std::set<std::string>{"a"}));  // unchanged
  }
  // Lenient reading passes the undeclared key.
  f.dir.WriteFile("client.toml", "unknownKey = 1\n[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nlocalPort = 2\n");
  EXPECT_FALSE(f.mgr->ReloadFromFile(false));
  // The set is exactly b: a reload replaces the proxies of the config source and does not add to
  // them.
  EXPECT_EQ(f.sourceNames(), (std::set<std::string>{"b"}));
}

// Follows one file through a write, a reload and an edit by hand, then checks modes, links and
// interrupted writes.
TEST(ServiceConfigManager, WrittenFilesAreReplacedWholeAndRenderWithoutTheEnvironment) {
  Fixture f(false);
  const char* home = std::getenv("HOME");
  // The value is compared with the rendered one further down, so the test cannot go on without it.
  ASSERT_NE(home, nullptr);
  // The template in the metadata makes the rendering visible: the value of home in the loaded
  // proxy tells whether environment values were supplied.
  const std::string file =
      "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\nlocalPort = 1\nmetadatas.home = \"{{ .Envs.HOME }}\"\n";
  auto homeSeen = [&] {
    auto loaded = f.agg->ConfigSource()->Load();
    return loaded->Proxies.empty() ? std::string("<none>") : loaded->Proxies[0]->GetBaseConfig().Metadatas["home"];
  };

  // A new file is private; written bytes are not rendered with the environment.
  ASSERT_FALSE(f.mgr->WriteConfigFile(file));
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  // The mask removes the file type that st_mode also carries, leaving the bits that chmod sets.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fileOf(f.path), file);
  EXPECT_EQ(f.mgr->ReadConfigFile().value_or(""), file);
  ASSERT_FALSE(f.mgr->ReloadFromFile(false));
  // The file holds the very bytes that were written, so the hash matches, the values are empty and
  // the template finds no HOME to fill in.
  EXPECT_EQ(homeSeen(), "<no value>");

  // The operator's own file is.
  f.dir.WriteFile("client.toml", file + "\n");
  ASSERT_FALSE(f.mgr->ReloadFromFile(false));
  EXPECT_EQ(homeSeen(), home);

  // An existing file keeps its mode; a link is followed and its target replaced.
  ASSERT_EQ(chmod(f.path.c_str(), 0640), 0);
  ASSERT_FALSE(f.mgr->WriteConfigFile("a = 1\n"));
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A second fixture, because its configuration path itself has to be the link.
  Fixture linked(false, "link.toml");
  linked.dir.WriteFile("real.toml", "old\n");
  // The target is relative, so the write also has to resolve it against the link's directory and
  // not the working directory.
  ASSERT_EQ(symlink("real.toml", linked.path.c_str()), 0);
  ASSERT_FALSE(linked.mgr->WriteConfigFile("new\n"));
  EXPECT_EQ(fileOf(linked.dir.Join("real.toml")), "new\n");
  struct stat lst {};
  // Uses lstat, since stat would follow the link and report on real.toml.
  ASSERT_EQ(lstat(linked.path.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));

  // A write that fails at any point leaves the old file or the new one, whole, and its error
  // carries no kind (a 500).
  testsupport::SweepCrashPoints(
      [&] { f.dir.WriteFile("client.toml", "old contents\n"); },
      [&] {
        base::Error err = f.mgr->WriteConfigFile("new contents\n");
        // The write is not required to fail here; what is checked is that a failure does not pass
        // for bad input.
        if (err) {
          EXPECT_FALSE(base::Is(err, configmgmt::InvalidArgument)) << err.Message();
        }
      },
      [&](size_t point, std::string_view op) {
        // If the file were gone or unreadable, fileOf would give its bracketed message, which
        // matches neither text, so a lost file fails the check as well.
        std::string now = fileOf(f.path);
        EXPECT_TRUE(now == "old contents\n" || now == "new contents\n") << point << " " << op << ": " << now;
      });
}

// ---------------------------------------------------------------------------------------------
// The admin server of a service logged in to the stand-in.

struct Answer {
  // Do sets this to -1 when no response came back; the body then holds the error's text.
  int status = 0;
  std::string body;
};

class LiveAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ts::Server::Start({});
    ASSERT_TRUE(s.has_value());
    stand_ = *s;
    auto a = stand_->Listen({.tls = ts::TLSMode::kTLS});
    ASSERT_TRUE(a.has_value());
    auto split = base::net::SplitHostPort(*a);
    auto common = std::make_shared<v1::ClientCommonConfig>();
    common->ServerAddr = split->first;
    common->ServerPort = std::stoi(split->second);
    common->Transport.TLS.TrustedCaFile = dir_.WriteFile("ca.pem", stand_->CACertPEM());
    common->Transport.TLS.VerifyServerCertificate = true;
    common->WebServer.Port = freePort();
    stand_->SetNewProxyResp("web", msg::NewProxyResp{.ProxyName = "web", .RemoteAddr = ":6000"});
    fixture_ = std::make_unique<Fixture>(true, "client.toml", common, std::vector<ProxyPtr>{TCP("web")});
    ASSERT_TRUE(fixture_->svc);
    admin_ = "http://127.0.0.1:" + std::to_string(common->WebServer.Port);
    // The function holds its own copies of the service handle and the channel, so it does not
    // depend on fixture_ staying as it is. Run's result arrives on runDone_, which is how the
    // tests learn that the service has ended.
    base::Go("service", [svc = fixture_->svc, done = runDone_] { done.Send(svc->Run(base::Background())); });
  }
  void TearDown() override {
    // Either pointer can be null: the fixture when SetUp stopped early, the service when a test
    // has already seen it end and reset it.
    if (fixture_ && fixture_->svc) {
      fixture_->svc->Close();
      EXPECT_TRUE(runDone_.RecvTimeout(kWait).has_value());
    }
    stand_->Stop();
  }

  // A request without an origin carries no Origin header at all, which differs from sending an
  // empty one.
  Answer Do(std::string method, std::string path, std::string body = "", std::string origin = "") {
    auto req = base::http::NewRequest(base::Background(), std::move(method), admin_ + path, std::move(body));
    EXPECT_TRUE(req.has_value());
    if (!origin.empty()) req->Header.Set("Origin", origin);
    auto resp = client_.Do(*req);
    if (!resp) return Answer{-1, resp.error().Message()};
    return Answer{resp->StatusCode, base::net::ReadAll(*resp->Body).value_or("")};
  }

  // Polls the status until every name is running.
  std::string WaitRunning(const std::set<std::string>& names) {
    std::string body;
    // 400 rounds with a pause of 25 ms make about 10 seconds, plus the time of the requests.
    for (int i = 0; i < 400; ++i) {
      body = Do("GET", "/api/status").body;
      size_t running = 0;
      for (const auto& n : names) {
        // Matches the raw text, so it relies on name, type and status following each other in this
        // order in the JSON, and on the type being tcp.
        if (body.find("\"name\":\"" + n + "\",\"type\":\"tcp\",\"status\":\"running\"") != std::string::npos) running++;
      }
      if (running == names.size()) return body;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Records the failure without ending the test; the last body is returned so that later checks
    // can still print it.
    ADD_FAILURE() << "not all running: " << body;
    return body;
  }

  testsupport::TempDir dir_{"tunnel-live-admin"};
  std::shared_ptr<ts::Server> stand_;
  std::unique_ptr<Fixture> fixture_;
  std::string admin_;
  base::http::Client client_;
  base::Chan<base::Error> runDone_{1};
};

// One run through the life of a service: the initial proxy, a new file with store edits at the
// same time, a refused update, refused stops, and finally a real one.
TEST_F(LiveAdmin, StatusReloadStoreAndStop) {
  EXPECT_EQ(Do("GET", "/healthz").status, 200);
  std::string status = WaitRunning({"web"});
  // The local address joins the default IP, which TCP left empty, with its port 8080.
  EXPECT_NE(status.find(R"("local_addr":"127.0.0.1:8080","plugin":"","remote_addr":"127.0.0.1:6000"})"), std::string::npos)
      << status;
  Answer web = Do("GET", "/api/proxy/web/config");
  EXPECT_EQ(web.status, 200);
  EXPECT_TRUE(web.body.starts_with(R"({"name":"web","type":"tcp","tcp":{)")) << web.body;

  // A file put and reloaded replaces the config source's proxies; store entries run beside them,
  // and edits and reloads at once all land.
  Answer put = Do("PUT", "/api/config",
                  "[[proxies]]\nname = \"f1\"\ntype = \"tcp\"\nlocalPort = 81\n"
                  "[[proxies]]\nname = \"f2\"\ntype = \"tcp\"\nlocalPort = 82\n");
  EXPECT_EQ(put.status, 200) << put.body;
  std::vector<std::thread> workers;
  // Four workers each create one entry, s0 to s3, and then reload the file, so that store edits
  // and reloads overlap. A lost update would leave one of the names out of the status below.
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      std::string name = "s" + std::to_string(i);
      Answer created = Do("POST", "/api/store/proxies",
                          R"({"name":")" + name + R"(","type":"tcp","tcp":{"localPort":90}})");
      EXPECT_EQ(created.status, 200) << created.body;
      // Strict reading passes because the file that was put has no undeclared keys.
      Answer reloaded = Do("GET", "/api/reload?strictConfig=true");
      EXPECT_EQ(reloaded.status, 200) << reloaded.body;
    });
  }
  // All edits have to be finished before the status is judged.
  for (auto& w : workers) w.join();
  status = WaitRunning({"f1", "f2", "s0", "s1", "s2", "s3"});
  // web came from the config source the service started with, and the reload replaced that
  // source's proxies with f1 and f2.
  EXPECT_EQ(status.find("\"web\""), std::string::npos) << status;
  EXPECT_NE(status.find(R"("name":"s0","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:90")"),
            std::string::npos);
  EXPECT_NE(status.find(R"("source":"store")"), std::string::npos);
  // A running proxy's record is the one its status holds (completed), not the stored entry.
  auto running = fixture_->mgr->GetProxyConfig("s0");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->GetBaseConfig().LocalIP, "127.0.0.1");
  EXPECT_EQ(fixture_->store->GetProxy("s0")->GetBaseConfig().LocalIP, "");

  // 70000 is above the highest port, 65535, so validation refuses it, and the InvalidArgument kind
  // reaches the caller as a 400.
  Answer invalid = Do("PUT", "/api/store/proxies/s0", R"({"name":"s0","type":"tcp","tcp":{"localPort":70000}})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_TRUE(invalid.body.starts_with("{\"Code\":400,\"Msg\":\"invalid argument: validation error: localPort: "))
      << invalid.body;

  // A cross-site stop is refused and stops nothing; a same-site one stops the service and its
  // admin server.
  EXPECT_EQ(Do("POST", "/api/stop", "", "https://evil.example").status, 403);
  // Each pass sends one header that marks the request as foreign. They go through curl because Do
  // can set no header but Origin.
  for (std::vector<std::string> args : {std::vector<std::string>{"-X", "POST", "-H", "Sec-Fetch-Site: cross-site"},
                                        std::vector<std::string>{"-X", "POST", "-H", "Host: evil.example"}}) {
    // The body is thrown away and the status code printed, so the program's output is just the
    // three digits compared below.
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(admin_ + "/api/stop");
    testsupport::RunResult r = testsupport::RunProgram(argv);
    EXPECT_EQ(r.out, "403") << args[3] << " " << r.err;
  }
  // No result within 200 ms means that Run has not returned, so the refused requests did not stop
  // the service.
  EXPECT_FALSE(runDone_.RecvTimeout(base::kMillisecond * 200).has_value());
  EXPECT_EQ(Do("POST", "/api/stop").status, 200);
  auto ran = runDone_.RecvTimeout(kWait);
  ASSERT_TRUE(ran.has_value());
  // Run is expected to return without an error when it is ended by a stop request.
  EXPECT_FALSE(*ran) << ran->Message();
  // Run's single result has been taken from the channel above, so TearDown must skip its wait,
  // which would time out; the null handle makes it do so.
  fixture_->svc.reset();  // nothing left to close
  Answer after = Do("GET", "/healthz");
  // The request gets no response at all, which shows that the admin server has gone along with the
  // service.
  EXPECT_EQ(after.status, -1) << after.body;
}

// The fault in the settings must come out of NewService itself, with the admin server's message
// intact, and not later from Run.
TEST(ServiceAdminServer, NewServiceFailsWithTheServersError) {
  auto common = std::make_shared<v1::ClientCommonConfig>();
  // This address listens on all interfaces, and no user or password is set; it is the two together
  // that are refused.
  common->WebServer.Addr = "0.0.0.0";
  common->WebServer.Port = freePort();
  auto agg = config::source::NewAggregator(config::source::NewConfigSource());
  auto s = NewService({.Common = common, .ConfigSourceAggregator = agg});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "webServer: an admin server without user and password must listen on a loopback address, not \"0.0.0.0\"");
}

}  // namespace
}  // namespace tunnel::client
