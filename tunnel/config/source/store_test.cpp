/*
 * These tests drive the store through NewStoreSource and check three things after each step: the
 * returned error, what the getters give, and the exact bytes on disk. The small helpers build
 * configurers and read the file with the standard library, so the checks do not go through the
 * store's own file code. The failure test first records the file operations of an edit, then
 * repeats the edit once for each of them with that one failing. The rest covers refused edits,
 * leftover temporary files, reading a saved file back, and files that must not load.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"
#include "tunnel/config/source/source.h"

namespace tunnel::config::source {
namespace {

using namespace v1;

// A file that cannot be opened reads as an empty string here, so a test that must tell absent from
// empty asks exists() as well.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::shared_ptr<TCPProxyConfig> tcp(std::string name, int64_t port) {
  auto p = std::make_shared<TCPProxyConfig>();
  p->Name = std::move(name);
  p->Type = "tcp";
  p->LocalPort = port;
  return p;
}

// A failed open is recorded as a test failure and comes back as nullptr, which callers check with
// ASSERT_TRUE before going on. gtest builds the streamed message only when the expectation fails,
// so error() is not called on a loaded store.
std::shared_ptr<StoreSource> newStore(const std::string& path) {
  auto store = NewStoreSource({.Path = path});
  EXPECT_TRUE(store) << store.error().Message();
  return store ? *store : nullptr;
}

const char kWebProxy[] = R"({
      "name": "web",
      "type": "tcp",
      "annotations": {
        "note": "\u003ca\u003e \u0026 b"
      },
      "transport": {
        "bandwidthLimit": ""
      },
      "loadBalancer": {
        "group": ""
      },
      "healthCheck": {
        "type": "",
        "intervalSeconds": 0
      },
      "localPort": 8080,
      "plugin": null
    })";

TEST(StoreSource, FileAfterEachEdit) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("conf/store.json");
  auto store = newStore(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(exists(path));  // nothing is written before the first edit

  auto web = tcp("web", 8080);
  web->Annotations = {{"note", "<a> & b"}};
  ASSERT_FALSE(store->AddProxy(web));
  // The comparison is byte for byte: two spaces per level, no newline at the end, and no
  // "visitors" key while there are no visitors.
  EXPECT_EQ(readFile(path), std::string("{\n  \"proxies\": [\n    ") + kWebProxy + "\n  ]\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("conf").c_str(), &st), 0);
  // The missing directory was made by the save, with wider permissions than the file, which only
  // its owner may read.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto off = std::make_shared<STCPVisitorConfig>();
  off->Name = "off";
  off->Type = "stcp";
  off->Enabled = false;
  ASSERT_FALSE(store->AddVisitor(off));
  const std::string with_visitor = std::string("{\n  \"proxies\": [\n    ") + kWebProxy +
                                   "\n  ],\n  \"visitors\": [\n    {\n"
                                   "      \"name\": \"off\",\n"
                                   "      \"type\": \"stcp\",\n"
                                   "      \"enabled\": false,\n"
                                   "      \"transport\": {},\n"
                                   "      \"plugin\": null\n"
                                   "    }\n  ]\n}";
  EXPECT_EQ(readFile(path), with_visitor);
  // Kept in the file and by the getters, but not loaded.
  EXPECT_EQ(store->GetVisitor("off"), off);
  EXPECT_EQ(store->GetAllVisitors().size(), 1u);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Visitors.empty());
  EXPECT_EQ(loaded->Proxies.size(), 1u);

  // An update puts a new configurer in place; the old one stays valid for its holders.
  auto web2 = tcp("web", 9090);
  ASSERT_FALSE(store->UpdateProxy(web2));
  EXPECT_EQ(store->GetProxy("web"), web2);
  // The test still holds the first configurer, so an update that wrote into the stored object
  // would show up here as 9090.
  EXPECT_EQ(web->LocalPort, 8080);
  EXPECT_NE(readFile(path).find("\"localPort\": 9090,"), std::string::npos);

  ASSERT_FALSE(store->AddProxy(tcp("api", 1)));
  const std::vector<ProxyPtr> all = store->GetAllProxies();
  ASSERT_EQ(all.size(), 2u);
  // "api" was added after "web" but is listed first, so the getter's order is not the order of
  // insertion.
  EXPECT_EQ(all[0]->GetBaseConfig().Name, "api");
  EXPECT_EQ(all[1], web2);  // the stored object itself

  ASSERT_FALSE(store->RemoveProxy("api"));
  ASSERT_FALSE(store->RemoveProxy("web"));
  // The first 15 characters are the opening brace, the newline, two spaces and "visitors" with its
  // colon. Once the last proxy is gone its key is gone too, not left as an empty list.
  EXPECT_EQ(readFile(path).substr(0, 15), "{\n  \"visitors\":");
  ASSERT_FALSE(store->RemoveVisitor("off"));
  EXPECT_EQ(readFile(path), "{}");
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(StoreSource, RefusedEditsWriteNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("store.json");
  auto store = newStore(path);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->AddProxy(tcp("web", 1)));
  auto v = std::make_shared<XTCPVisitorConfig>();
  v->Name = "vis";
  ASSERT_FALSE(store->AddVisitor(v));
  ASSERT_EQ(::unlink(path.c_str()), 0);  // a refused edit must not bring it back

  struct Case {
    base::Error err;
    std::string message;
    const base::Kind* kind;
  };
  auto nameless = tcp("", 1);
  auto nameless_visitor = std::make_shared<STCPVisitorConfig>();
  // The edits run here, in the order written, while the array is being filled; the loop below only
  // looks at their errors. The name ending in a quote shows that names are escaped inside
  // messages.
  const Case cases[] = {
      {store->AddProxy(tcp("web", 2)), "already exists: proxy \"web\"", &EntryAlreadyExists},
      {store->AddVisitor(v), "already exists: visitor \"vis\"", &EntryAlreadyExists},
      {store->UpdateProxy(tcp("gone", 2)), "not found: proxy \"gone\"", &EntryNotFound},
      {store->UpdateVisitor(nameless_visitor), "visitor name cannot be empty", nullptr},
      {store->RemoveProxy("gone\""), "not found: proxy \"gone\\\"\"", &EntryNotFound},
      {store->RemoveVisitor("x"), "not found: visitor \"x\"", &EntryNotFound},
      {store->RemoveProxy(""), "proxy name cannot be empty", nullptr},
      {store->RemoveVisitor(""), "visitor name cannot be empty", nullptr},
      {store->AddProxy(nullptr), "proxy cannot be nil", nullptr},
      {store->UpdateProxy(nameless), "proxy name cannot be empty", nullptr},
      {store->AddVisitor(nullptr), "visitor cannot be nil", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    if (c.kind != nullptr) EXPECT_TRUE(base::Is(c.err, *c.kind)) << c.message;
    // The error must not match the other kind either: a not-found error is tested against
    // EntryAlreadyExists, and the remaining cases, those without a kind included, against
    // EntryNotFound.
    EXPECT_FALSE(base::Is(c.err, c.kind == &EntryNotFound ? EntryAlreadyExists : EntryNotFound));
  }
  EXPECT_FALSE(exists(path));
  // The refused add carried port 2, so port 1 shows that the entry already there was not replaced.
  EXPECT_EQ(store->GetProxy("web")->GetBaseConfig().LocalPort, 1);
  EXPECT_EQ(store->GetProxy("gone"), nullptr);
}

// Fails the file operation numbered point (0 = the first) with EIO; the others run.
class FailOneOp {
 public:
  // The hook keeps a pointer to this object and counts on every call, so the object has to live as
  // long as the hook is set. With point 2, the calls counted 0 and 1 succeed, the third gets EIO
  // and later ones succeed again.
  explicit FailOneOp(size_t point) {
    base::fs::SetFaultHook([this, point](std::string_view) { return count_++ == point ? EIO : 0; });
  }
  ~FailOneOp() { base::fs::SetFaultHook({}); }

 private:
  size_t count_ = 0;
};

TEST(StoreSource, EachFailingSaveStepUndoesTheEdit) {
  testsupport::TempDir dir;
  struct Edit {
    const char* name;
    std::function<base::Error(StoreSource&)> run;
    std::function<void(StoreSource&)> check_unchanged;
  };
  auto old_web = [](StoreSource& s) {
    ASSERT_NE(s.GetProxy("web"), nullptr);
    EXPECT_EQ(s.GetProxy("web")->GetBaseConfig().LocalPort, 1);
  };
  const Edit edits[] = {
      {"add", [](StoreSource& s) { return s.AddProxy(tcp("new", 2)); },
       [&](StoreSource& s) {
         EXPECT_EQ(s.GetProxy("new"), nullptr);
         old_web(s);
       }},
      {"update", [](StoreSource& s) { return s.UpdateProxy(tcp("web", 2)); }, old_web},
      {"remove", [](StoreSource& s) { return s.RemoveProxy("web"); }, old_web},
  };
  // Removing an old temporary file and opening the new one share a message, since both belong to
  // creating it. "stat" has no entry because the loop deals with it before looking here.
  const std::map<std::string, std::string> step_message = {
      {"mkdir", "failed to create directory: "},  {"unlink", "failed to create temp file: "},
      {"open", "failed to create temp file: "},   {"write", "failed to write temp file: "},
      {"fsync", "failed to sync temp file: "},    {"close", "failed to close temp file: "},
      {"rename", "failed to rename temp file: "},
  };
  for (const Edit& edit : edits) {
    // The store's directory is made by the first save of each round.
    const std::string path = dir.Join(std::string(edit.name) + "/sub/store.json");
    // Each call starts from an empty directory and saves "web" with port 1, so a round cannot
    // inherit files or entries from the round before.
    auto setup = [&] {
      std::filesystem::remove_all(dir.Join(edit.name));
      auto store = newStore(path);
      EXPECT_FALSE(store->AddProxy(tcp("web", 1)));
      return store;
    };
    std::shared_ptr<StoreSource> store = setup();
    const std::string old_file = readFile(path);
    // Recording runs the edit for real and changes this store, which is why every round below
    // calls setup() again. Only the edit is recorded, not the save made by setup().
    std::vector<std::string> ops = testsupport::RecordFileOps([&] { (void)edit.run(*store); });
    ASSERT_FALSE(ops.empty());
    std::set<std::string> seen;
    for (size_t point = 0; point < ops.size(); ++point) {
      store = setup();
      base::Error err;
      {
        // The inner scope takes the hook away before the next setup() saves, so the edit alone
        // meets the fault.
        FailOneOp fail(point);
        err = edit.run(*store);
      }
      const std::string& op = ops[point];
      seen.insert(op);
      if (op == "stat") {
        // Looking for the directory fails; it is then made again and found.
        EXPECT_FALSE(err) << edit.name << " " << point << " " << err.Message();
        continue;
      }
      ASSERT_TRUE(step_message.contains(op)) << op;
      ASSERT_TRUE(err) << edit.name << " " << op;
      // rfind with position 0 can only match at the start, so this is a prefix test; the rest of
      // the message is left open.
      EXPECT_EQ(err.Message().rfind("failed to persist: " + step_message.at(op), 0), 0u)
          << edit.name << " " << op << ": " << err.Message();
      EXPECT_EQ(base::ErrnoOf(err), EIO) << err.Message();
      edit.check_unchanged(*store);
      // The edit has to be undone in all three places: the entries in memory, the store file, and
      // the temporary file beside it.
      EXPECT_EQ(readFile(path), old_file) << edit.name << " " << op;
      EXPECT_FALSE(exists(path + ".tmp")) << edit.name << " " << op;
    }
    // Without this check the sweep would still pass if an edit stopped using one of these steps.
    // "mkdir" is not required, because the save in setup() has already made the directory.
    for (const char* op : {"unlink", "open", "write", "fsync", "close", "rename"}) {
      EXPECT_TRUE(seen.contains(op)) << edit.name << " " << op;
    }
  }
}

TEST(StoreSource, MissingDirectoryThatCannotBeMade) {
  testsupport::TempDir dir;
  auto store = newStore(dir.Join("a/b/store.json"));
  base::Error err;
  {
    base::fs::SetFaultHook([](std::string_view op) { return op == "mkdir" ? EIO : 0; });
    err = store->AddProxy(tcp("web", 1));
    base::fs::SetFaultHook({});
  }
  // Both "a" and "a/b" are missing, and the message names "a": the failure comes at the topmost
  // missing directory.
  EXPECT_EQ(err.Message(), "failed to persist: failed to create directory: mkdir " + dir.Join("a") +
                               ": input/output error");
  EXPECT_EQ(store->GetProxy("web"), nullptr);
  EXPECT_FALSE(exists(dir.Join("a")));
}

TEST(StoreSource, LeftoverTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("store.json");
  auto store = newStore(path);
  ASSERT_TRUE(store);

  // A plain leftover is replaced and moved onto the store path.
  dir.WriteFile("store.json.tmp", "leftover from a crash, longer than what replaces it", 0644);
  ASSERT_FALSE(store->AddProxy(tcp("web", 1)));
  EXPECT_FALSE(exists(path + ".tmp"));
  const std::string saved = readFile(path);
  EXPECT_EQ(saved.substr(0, 14), "{\n  \"proxies\":");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The leftover had mode 0644, so 0600 shows that its permissions did not carry over to the store
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted there is removed, never written through.
  const std::string target = dir.WriteFile("target", "untouched", 0644);
  ASSERT_EQ(::symlink(target.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_FALSE(store->AddProxy(tcp("api", 2)));
  EXPECT_EQ(readFile(target), "untouched");
  EXPECT_FALSE(exists(path + ".tmp"));
  // lstat rather than stat, because a link moved onto the store path would otherwise be followed
  // and pass for a regular file.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(readFile(path).find("\"name\": \"api\""), std::string::npos);
}

TEST(NewStoreSource, ReadsBackWhatWasSaved) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("store.json");
  auto store = newStore(path);
  auto http = std::make_shared<HTTPProxyConfig>();
  http->Name = "site";
  http->Type = "http";
  http->CustomDomains = {"a.example"};
  http->Enabled = false;
  http->Plugin = TypedClientPluginOptions("unix_domain_socket", [] {
    auto o = std::make_unique<UnixDomainSocketPluginOptions>();
    o->Type = "unix_domain_socket";
    o->UnixPath = "/run/app.sock";
    return o;
  }());
  http->Transport.BandwidthLimitMode = "client";
  auto x = std::make_shared<XTCPVisitorConfig>();
  x->Name = "peer";
  x->Type = "xtcp";
  x->Protocol = "kcp";
  x->BindPort = 9000;
  ASSERT_FALSE(store->AddProxy(http));
  ASSERT_FALSE(store->AddProxy(tcp("db", 5432)));
  ASSERT_FALSE(store->AddVisitor(x));

  // The second store has nothing but the file to draw on. Its objects are its own, so the entries
  // are compared with Equals and not by pointer. "site" is disabled and must still be found by its
  // getter.
  auto again = NewStoreSource({.Path = path});
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ((*again)->GetAllProxies().size(), 2u);
  EXPECT_TRUE((*again)->GetProxy("site")->Equals(*http));
  EXPECT_TRUE((*again)->GetProxy("db")->Equals(*store->GetProxy("db")));
  EXPECT_TRUE((*again)->GetVisitor("peer")->Equals(*x));
  EXPECT_EQ((*again)->Config().Path, path);
}

TEST(NewStoreSource, RefusesBadFiles) {
  testsupport::TempDir dir;
  auto empty = NewStoreSource({.Path = dir.Join("absent.json")});
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->GetAllProxies().empty());

  struct Case {
    const char* content;
    std::string message;  // after "<kind> store file PATH"
  };
  const std::string tcp_entry = R"({"name":"a","type":"tcp"})";
  // An empty message means the file must load, so a null list and an unknown key are accepted.
  // Names must be unique across types: a tcp and a udp proxy may not both be "a". Text after the
  // closing brace is refused.
  const Case cases[] = {
      {"{}", ""},
      {R"({"proxies":null,"visitors":[],"other":1})", ""},
      {"", "decode store file"},
      {"[1]", "decode store file"},
      {R"({"proxies":[{"type":"tcp"}]})", "store file %s: proxies[0]: proxy name cannot be empty"},
      {R"({"proxies":[{"name":"a","type":"nope"}]})", "decode store file"},
      {R"({"visitors":[{"name":"v","type":"stcp"},{"name":"v","type":"xtcp"}]})",
       "store file %s: visitors[1]: already exists: visitor \"v\""},
      {R"({"proxies":[{"name":"a","type":"tcp"},{"name":"a","type":"udp"}]})",
       "store file %s: proxies[1]: already exists: proxy \"a\""},
      {R"({"proxies":[{"name":"a","type":"tcp"}]} x)", "decode store file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "s" + std::to_string(n++) + ".json";
    const std::string path = dir.WriteFile(name, c.content);
    auto store = NewStoreSource({.Path = path});
    if (c.message.empty()) {
      EXPECT_TRUE(store) << c.content << ": " << store.error().Message();
      continue;
    }
    ASSERT_FALSE(store) << c.content;
    std::string want = c.message;
    // A message with %s is the whole text once the path is put in. One without is only the start:
    // "decode store file" must be followed by a space, the path and a colon.
    if (auto at = want.find("%s"); at != std::string::npos) {
      want.replace(at, 2, path);
      EXPECT_EQ(store.error().Message(), want);
    } else {
      EXPECT_EQ(store.error().Message().rfind(want + " " + path + ": ", 0), 0u)
          << store.error().Message();
    }
    EXPECT_EQ(readFile(path), c.content);
  }

  // A final link is not followed.
  const std::string real = dir.WriteFile("real.json", "{\"proxies\":[" + tcp_entry + "]}");
  ASSERT_EQ(::symlink(real.c_str(), dir.Join("link.json").c_str()), 0);
  auto linked = NewStoreSource({.Path = dir.Join("link.json")});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message().rfind("read store file " + dir.Join("link.json") + ": ", 0),
            0u)
      << linked.error().Message();
  // The same content loads by its real path, so the link was the reason for the refusal above.
  ASSERT_TRUE(NewStoreSource({.Path = real}));
}

}  // namespace
}  // namespace tunnel::config::source
