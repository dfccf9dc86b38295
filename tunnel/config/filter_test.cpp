/*
 * Checks FilterClientConfigurers on a fixed set of proxies and visitors under several start lists,
 * then with a null common. The entries are built with the enabled flag absent, false or true. Each
 * result is flattened to a string of names, so a single comparison covers both membership and
 * order.
 */
#include "tunnel/config/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::config {
namespace {

using namespace v1;

// Leaving out enabled gives an absent flag, which the filter has to treat differently from false.
std::shared_ptr<ProxyConfigurer> proxy(std::string name, std::optional<bool> enabled = {}) {
  auto p = std::make_shared<TCPProxyConfig>();
  p->Name = std::move(name);
  p->Enabled = enabled;
  return p;
}

std::shared_ptr<VisitorConfigurer> visitor(std::string name, std::optional<bool> enabled = {}) {
  auto v = std::make_shared<STCPVisitorConfig>();
  v->Name = std::move(name);
  v->Enabled = enabled;
  return v;
}

// Each name is followed by a semicolon, so two entries a and c give "a;c;" and an empty result
// gives "".
template <class Ptr>
std::string names(const std::vector<Ptr>& entries) {
  std::string out;
  for (const Ptr& e : entries) out += e->GetBaseConfig().Name + ";";
  return out;
}

TEST(FilterClientConfigurers, StartListThenEnabled) {
  const std::vector<std::shared_ptr<ProxyConfigurer>> proxies = {proxy("a"), proxy("b", false),
                                                                 proxy("c", true)};
  const std::vector<std::shared_ptr<VisitorConfigurer>> visitors = {visitor("v"),
                                                                    visitor("w", false)};
  struct Case {
    std::vector<std::string> start;
    std::string proxies, visitors;
  };
  // The disabled entries b and w are missing from every expected result, whatever start says.
  const Case cases[] = {
      {{}, "a;c;", "v;"},
      {{"c", "a"}, "a;c;", ""},      // the order given, not the list's
      {{"b"}, "", ""},               // named but disabled
      {{"v", "nothing"}, "", "v;"},  // one list for both kinds
      {{"w", "a"}, "a;", ""},
  };
  for (const Case& c : cases) {
    ClientCommonConfig common;
    common.Start = c.start;
    auto [p, v] = FilterClientConfigurers(&common, proxies, visitors);
    EXPECT_EQ(names(p), c.proxies);
    EXPECT_EQ(names(v), c.visitors);
  }
  auto [p, v] = FilterClientConfigurers(nullptr, proxies, visitors);
  EXPECT_EQ(names(p), "a;c;");
  EXPECT_EQ(names(v), "v;");
  // The entries are shared, not copied.
  EXPECT_EQ(p[0].get(), proxies[0].get());
}

}  // namespace
}  // namespace tunnel::config
