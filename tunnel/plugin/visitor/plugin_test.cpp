#include "tunnel/plugin/visitor/plugin.h"

#include <gtest/gtest.h>

namespace tunnel::plugin::visitor {
namespace {

class nopPlugin : public Plugin {
 public:
  base::Error Close() override { return {}; }
  std::string Name() const override { return "nop"; }
  void Start() override {}
};

TEST(VisitorPluginRegistryTest, RegisterCreateAndRefuse) {
  config::v1::VirtualNetVisitorPluginOptions opts;
  auto missing = Create("nop", PluginContext{}, opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "plugin [nop] is not registered");
  std::string seen;
  Register("nop", [&](const PluginContext& pctx, const config::v1::VisitorPluginOptions&)
                      -> base::Result<std::shared_ptr<Plugin>> {
    seen = pctx.Name;
    return std::make_shared<nopPlugin>();
  });
  auto p = Create("nop", PluginContext{.Name = "v"}, opts);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "nop");
  EXPECT_EQ(seen, "v");
  EXPECT_DEATH(Register("nop", nullptr), "plugin \\[nop\\] is already registered");
}

}  // namespace
}  // namespace tunnel::plugin::visitor
