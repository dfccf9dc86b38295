/*
 * Checks the lookup of unsafe features and the behaviour of the feature gate: defaults, printing,
 * refused calls that change nothing, and reads during writes. An error object tests true when it
 * holds a failure, so EXPECT_FALSE around Add or SetFromMap means that the call succeeded. Each
 * gate test makes its own gate, so settings do not pass from one test to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "tunnel/policy/featuregate.h"
#include "tunnel/policy/security.h"

namespace tunnel::policy {
namespace {

TEST(UnsafeFeatures, OnlyNamesSetTrueAreEnabled) {
  const UnsafeFeatures features{.Features = {{"TokenSourceExec", true}, {"Other", false}}};
  EXPECT_TRUE(features.IsEnabled(TokenSourceExec));
  EXPECT_FALSE(features.IsEnabled("Other"));
  // Names are compared with their case.
  EXPECT_FALSE(features.IsEnabled("tokensourceexec"));
  EXPECT_TRUE(IsEnabled(&features, TokenSourceExec));
  // A missing set allows nothing.
  EXPECT_FALSE(IsEnabled(nullptr, TokenSourceExec));
  EXPECT_FALSE(UnsafeFeatures{}.IsEnabled(TokenSourceExec));
}

TEST(FeatureGate, DefaultsAndPrinting) {
  auto gate = NewFeatureGate();
  EXPECT_FALSE(gate->Enabled(VirtualNet));
  EXPECT_FALSE(gate->Enabled("Unknown"));
  EXPECT_EQ(gate->KnownFeatures(),
            std::vector<std::string>{"VirtualNet=true|false (ALPHA - default=false)"});
  EXPECT_EQ(gate->String(), "");
  EXPECT_EQ(base::Sprintf("%v", DefaultFeatures().at("VirtualNet")), "{false false ALPHA}");

  ASSERT_FALSE(gate->Add({{"Zeta", {.Default = true, .Stage = "BETA"}},
                          {"Stable", {.Default = true, .LockToDefault = true}}}));
  EXPECT_TRUE(gate->Enabled("Zeta"));
  // A feature without a stage is not listed.
  EXPECT_EQ(gate->KnownFeatures(),
            (std::vector<std::string>{"VirtualNet=true|false (ALPHA - default=false)",
                                      "Zeta=true|false (BETA - default=true)"}));
  ASSERT_FALSE(gate->SetFromMap({{"Zeta", false}, {"VirtualNet", true}}));
  // Stable is missing because String prints explicit settings, not defaults.
  EXPECT_EQ(gate->String(), "VirtualNet=true,Zeta=false");
  EXPECT_TRUE(gate->Enabled(VirtualNet));
  EXPECT_FALSE(gate->Enabled("Zeta"));
  // A fresh gate does not see another gate's settings or additions.
  EXPECT_FALSE(NewFeatureGate()->Enabled(VirtualNet));
  EXPECT_FALSE(NewFeatureGate()->Enabled("Zeta"));
}

TEST(FeatureGate, Add) {
  auto gate = NewFeatureGate();
  // The same spec again is accepted; a different one is refused and nothing of the call is
  // added.
  EXPECT_FALSE(gate->Add({{"VirtualNet", {.Stage = "ALPHA"}}}));
  // New sorts before VirtualNet, so it is already in the working copy when the conflict is found;
  // dropping the copy is what keeps it out of the gate.
  base::Error err = gate->Add({{"New", {.Default = true}}, {"VirtualNet", {.Default = true}}});
  EXPECT_EQ(err.Message(),
            "feature gate \"VirtualNet\" with different spec already exists: {false false ALPHA}");
  // New would be on by default, so false here means it was not added.
  EXPECT_FALSE(gate->Enabled("New"));
  // The expected error confirms that the name is unknown, not just switched off.
  EXPECT_TRUE(gate->SetFromMap({{"New", true}}));
}

TEST(FeatureGate, FailedSetFromMapChangesNothing) {
  auto gate = NewFeatureGate();
  ASSERT_FALSE(gate->Add(
      {{"Locked", {.Default = true, .LockToDefault = true}}, {"Other", {.Default = false}}}));
  struct Case {
    std::map<std::string, bool> settings;
    std::string error;
  };
  // In the second case Other sorts before Zed and has been set in the working copy by the time Zed
  // fails. The checks in the loop show that it does not reach the gate.
  const Case cases[] = {
      {{{"Foo", true}, {"VirtualNet", true}}, "unrecognized feature gate: Foo"},
      {{{"Other", true}, {"Zed", true}}, "unrecognized feature gate: Zed"},
      {{{"Locked", false}, {"VirtualNet", true}},
       "cannot set feature gate Locked to false, feature is locked to true"},
      // Several wrong names: the first in sorted order is reported.
      {{{"Zed", true}, {"Abc", true}, {"Locked", false}}, "unrecognized feature gate: Abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gate->SetFromMap(c.settings).Message(), c.error);
    EXPECT_FALSE(gate->Enabled(VirtualNet));
    EXPECT_FALSE(gate->Enabled("Other"));
    EXPECT_TRUE(gate->Enabled("Locked"));
    // The cases share one gate, so this also shows that nothing builds up from one failed call to
    // the next.
    EXPECT_EQ(gate->String(), "");
  }
  // Setting a locked feature to its default is allowed.
  EXPECT_FALSE(gate->SetFromMap({{"Locked", true}}));
}

TEST(FeatureGate, ReadersRunWhileWritersPublish) {
  auto gate = NewFeatureGate();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The two settings are always published together: never one without the other.
        const std::string s = gate->String();
        // String loads the settings pointer once, so its text comes from a single table. It is
        // empty until the first SetFromMap has published.
        EXPECT_TRUE(s.empty() || s == "A=true,VirtualNet=true" || s == "A=false,VirtualNet=false")
            << s;
        (void)gate->Enabled(VirtualNet);
        (void)gate->KnownFeatures();
        reads++;
      }
    });
  }
  // SetFromMap refuses unknown names, so A has to be added before the loop; the readers are
  // already running.
  ASSERT_FALSE(gate->Add({{"A", {}}}));
  for (int i = 0; i < 500; ++i) {
    // Flipping both values each round makes a mix of two rounds visible as unequal values.
    const bool on = i % 2 == 0;
    ASSERT_FALSE(gate->SetFromMap({{"A", on}, {"VirtualNet", on}}));
    // The names repeat after F15; from then on Add meets an equal spec and accepts it without a
    // change.
    ASSERT_FALSE(gate->Add({{"F" + std::to_string(i % 16), {.Stage = "ALPHA"}}}));
  }
  stop = true;
  for (auto& t : readers) t.join();
  // With no completed pass the readers' checks would have shown nothing.
  EXPECT_GT(reads.load(), 0);
  // F0 to F15 and VirtualNet make 17; A has no stage and is not listed.
  EXPECT_EQ(gate->KnownFeatures().size(), 17u);
}

}  // namespace
}  // namespace tunnel::policy
