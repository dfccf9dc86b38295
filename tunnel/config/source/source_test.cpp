/*
 * Checks the sources through their public calls: whole replacement, filtering and copying on load,
 * merging of the two sources, and loads racing with replacements. Small builders make configurers
 * with just the fields a test needs, and results are compared as one string of names, which checks
 * content and order together. The merge test also writes a real store file inside a temporary
 * directory.
 */
#include "tunnel/config/source/source.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace tunnel::config::source {
namespace {

using namespace v1;

// Leaving out enabled keeps the flag absent, which is a different case from an explicit true; the
// tests use both.
ProxyPtr proxy(std::string name, int64_t port = 0, std::optional<bool> enabled = {}) {
  auto p = std::make_shared<TCPProxyConfig>();
  p->Name = std::move(name);
  p->Type = "tcp";
  p->LocalPort = port;
  p->Enabled = enabled;
  return p;
}

VisitorPtr visitor(std::string name, std::optional<bool> enabled = {}) {
  auto v = std::make_shared<STCPVisitorConfig>();
  v->Name = std::move(name);
  v->Type = "stcp";
  v->Enabled = enabled;
  return v;
}

// Joins names in the order given, each followed by a semicolon: x and y give "x;y;", and an empty
// list gives an empty string.
template <class Ptr>
std::string names(const std::vector<Ptr>& entries) {
  std::string out;
  for (const Ptr& e : entries) out += e->GetBaseConfig().Name + ";";
  return out;
}

TEST(ConfigSource, ReplaceAllIsAllOrNothing) {
  auto src = NewConfigSource();
  // A new source loads successfully with nothing in it; emptiness is not an error.
  auto loaded = src->Load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Proxies.empty() && loaded->Visitors.empty());

  // Of several entries with one name the last is kept.
  ASSERT_FALSE(src->ReplaceAll({proxy("x", 1), proxy("y", 2), proxy("x", 3)}, {visitor("v")}));
  loaded = src->Load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(names(loaded->Proxies), "x;y;");
  // Index 0 is x. Port 3 shows that the third entry replaced the first, which had port 1.
  EXPECT_EQ(loaded->Proxies[0]->GetBaseConfig().LocalPort, 3);

  struct Case {
    std::vector<ProxyPtr> proxies;
    std::vector<VisitorPtr> visitors;
    std::string error;
  };
  // Each case puts at least one valid entry before the bad one, in the same list or in the proxy
  // list, so a replacement applied piece by piece would show up in the next load.
  const Case cases[] = {
      {{proxy("a"), proxy("b"), proxy("")}, {}, "proxy name cannot be empty"},
      {{proxy("a"), nullptr}, {}, "proxy cannot be nil"},
      {{proxy("a")}, {visitor("w"), visitor("")}, "visitor name cannot be empty"},
      {{proxy("a")}, {nullptr}, "visitor cannot be nil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(src->ReplaceAll(c.proxies, c.visitors).Message(), c.error);
    // The content from before the loop must survive each refused call.
    loaded = src->Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(names(loaded->Proxies), "x;y;");
    EXPECT_EQ(names(loaded->Visitors), "v;");
  }
  // Empty lists are valid input and clear the source.
  ASSERT_FALSE(src->ReplaceAll({}, {}));
  loaded = src->Load();
  EXPECT_TRUE(loaded->Proxies.empty() && loaded->Visitors.empty());
}

TEST(ConfigSource, LoadCopiesEnabledEntries) {
  auto src = NewConfigSource();
  ProxyPtr kept = proxy("on", 80, true);
  // Covers the three states of the flag: true, absent and false. Only the last is left out.
  ASSERT_FALSE(src->ReplaceAll({kept, proxy("plain", 81), proxy("off", 82, false)},
                               {visitor("von"), visitor("voff", false)}));
  auto first = src->Load();
  ASSERT_TRUE(first);
  EXPECT_EQ(names(first->Proxies), "on;plain;");
  EXPECT_EQ(names(first->Visitors), "von;");
  // Completing or changing a copy touches neither the stored entry nor the next load.
  EXPECT_NE(first->Proxies[0].get(), kept.get());
  first->Proxies[0]->Complete();
  first->Proxies[0]->GetBaseConfig().LocalPort = 1;
  first->Visitors[0]->GetBaseConfig().BindPort = 2;
  auto second = src->Load();
  ASSERT_TRUE(second);
  // Index 0 is "on", as it sorts before "plain". Its port is still 80 although the first copy was
  // set to 1.
  EXPECT_EQ(second->Proxies[0]->GetBaseConfig().LocalPort, 80);
  EXPECT_EQ(second->Proxies[0]->GetBaseConfig().LocalIP, "");
  EXPECT_EQ(second->Visitors[0]->GetBaseConfig().BindPort, 0);
  EXPECT_EQ(kept->GetBaseConfig().LocalPort, 80);
}

TEST(Aggregator, LaterSourceWinsAndNamesSortByBytes) {
  testsupport::TempDir dir;
  auto cfg = NewConfigSource();
  ASSERT_FALSE(cfg->ReplaceAll({proxy("web", 1), proxy("api", 2), proxy("b"), proxy("B")},
                               {visitor("v1"), visitor("v0")}));
  auto agg = NewAggregator(cfg);
  EXPECT_EQ(agg->ConfigSource(), cfg);
  EXPECT_EQ(agg->StoreSource(), nullptr);
  auto loaded = agg->Load();
  ASSERT_TRUE(loaded);
  // Uppercase B (0x42) sorts before lowercase a (0x61), so "B" comes ahead of "api", and "b" after
  // it.
  EXPECT_EQ(names(loaded->Proxies), "B;api;b;web;");
  EXPECT_EQ(names(loaded->Visitors), "v0;v1;");

  auto store = NewStoreSource({.Path = dir.Join("store.json")});
  ASSERT_TRUE(store);
  ASSERT_FALSE((*store)->AddProxy(proxy("web", 3)));
  ASSERT_FALSE((*store)->AddProxy(proxy("A", 4)));
  ASSERT_FALSE((*store)->AddVisitor(visitor("v1", false)));
  agg->SetStoreSource(*store);
  EXPECT_EQ(agg->StoreSource(), *store);
  loaded = agg->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(names(loaded->Proxies), "A;B;api;b;web;");
  // In the merged order index 4 is web, now with the store's port 3 in place of 1, and index 2 is
  // api, which the store does not have and so keeps port 2.
  EXPECT_EQ(loaded->Proxies[4]->GetBaseConfig().LocalPort, 3);
  EXPECT_EQ(loaded->Proxies[2]->GetBaseConfig().LocalPort, 2);
  // A disabled store entry is not loaded, so it does not hide the config source's.
  EXPECT_EQ(names(loaded->Visitors), "v0;v1;");

  // Clearing the slot brings back the config source's own entries, which the merge never altered.
  agg->SetStoreSource(nullptr);
  EXPECT_EQ(agg->StoreSource(), nullptr);
  loaded = agg->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(names(loaded->Proxies), "B;api;b;web;");
}

TEST(Aggregator, NoSources) {
  // No config source is given, so the factory supplies an empty one and the load succeeds.
  auto agg = NewAggregator(nullptr);
  ASSERT_NE(agg->ConfigSource(), nullptr);
  auto loaded = agg->Load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Proxies.empty() && loaded->Visitors.empty());

  // Direct construction keeps the null pointer, which is the way to reach the error for having no
  // sources.
  Aggregator empty(nullptr);
  EXPECT_EQ(empty.Load().error().Message(), "no sources configured");
}

TEST(ConfigSource, LoadsNeverSeeHalfAReplacement) {
  auto src = NewConfigSource();
  auto agg = NewAggregator(src);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto loaded = agg->Load();
      ASSERT_TRUE(loaded);
      const std::string got = names(loaded->Proxies) + names(loaded->Visitors);
      // The accepted results are the state before the first replacement and the two complete sets.
      // A mix such as "a;b;vc;" would mean that the two maps were swapped separately.
      ASSERT_TRUE(got.empty() || got == "a;b;va;" || got == "c;vc;") << got;
    }
  });
  // Even rounds install a, b and va, odd rounds c and vc, so each replacement changes both maps.
  for (int i = 0; i < 300; ++i) {
    if (i % 2 == 0) {
      ASSERT_FALSE(src->ReplaceAll({proxy("a"), proxy("b")}, {visitor("va")}));
    } else {
      ASSERT_FALSE(src->ReplaceAll({proxy("c")}, {visitor("vc")}));
    }
  }
  // The reader loops until this flag is set, so it has to come before the join.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace tunnel::config::source
