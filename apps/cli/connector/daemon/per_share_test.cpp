/*
 * Drives the per-share manager with a fake registry, group factory and clock, and checks what
 * reaches each share's runner. Tests put shares into the registry, start the manager and cause
 * later passes with Trigger or SetOverlay; the runners kept by the factory then show which groups
 * were built, pushed to or restarted. The epoch and overlay tests must prove that some groups got
 * nothing, so they run on the test thread and let RunUntilIdle finish the pass first. The others
 * that start a manager poll with Eventually and move the clock where time matters. Mode choice,
 * cancellation check and share view are tested without a running manager.
 */
#include "apps/cli/connector/daemon/per_share.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apps/cli/connector/daemon/manager_fakes_testing.h"
#include "testsupport/temp_dir.h"

namespace cli::local::daemon {
namespace {

using namespace testing;  // NOLINT
using H = Harness<PerShareManager>;

// The defer flag is true for one mode and false for the other, so a constructor that ignored the
// argument would fail one of the two checks.
TEST(PerShareManagerTest, NewShareManagerPicksTheManagerOfTheMode) {
  testsupport::FakeClock clock;
  auto registry = std::make_shared<FakeRegistry>();
  auto factory = std::make_shared<FakeFactory>();
  auto single = NewShareManager(registry, factory, "single", true, clock);
  ASSERT_TRUE(single.has_value());
  auto* m = dynamic_cast<Manager*>(single->get());
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->DeferFirstReconcile);
  auto perShare = NewShareManager(registry, factory, "per-share", false, clock);
  ASSERT_TRUE(perShare.has_value());
  auto* p = dynamic_cast<PerShareManager*>(perShare->get());
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->DeferFirstReconcile);

  // The mode is matched with its case: "Single" is refused, and the message quotes it as given.
  struct Case {
    std::shared_ptr<Registry> registry;
    std::shared_ptr<GroupFactory> factory;
    std::string mode, want;
  } bad[] = {
      {nullptr, factory, "single", "share daemon requires a registry and group factory"},
      {registry, nullptr, "per-share", "share daemon requires a registry and group factory"},
      {registry, factory, "Single",
       R"(invalid share group mode "Single": must be single or per-share)"},
  };
  for (const Case& c : bad) {
    auto got = NewShareManager(c.registry, c.factory, c.mode, false, clock);
    ASSERT_FALSE(got.has_value()) << c.mode;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// A joined error counts as cancellation only when each of its parts does: canceled with a wrapped
// canceled passes, canceled with a deadline does not. No error at all is not a cancellation
// either.
TEST(PerShareManagerTest, OnlyCancellation) {
  const base::Error canceled(base::ErrCanceled);
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {canceled, true},
      {base::Errorf("run: %w", canceled), true},
      {base::Join({canceled, base::Errorf("stop: %w", canceled)}), true},
      {base::Join({canceled, base::Error(base::ErrDeadlineExceeded)}), false},
      {base::Error(base::ErrDeadlineExceeded), false},
      {base::Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(onlyCancellation(c.err), c.want) << c.err.Message();
}

TEST(PerShareManagerTest, ShareViewWritesThroughTheRegistry) {
  auto registry = std::make_shared<FakeRegistry>();
  testsupport::FakeClock clock;
  auto parent = std::make_shared<PerShareManager>(registry, std::make_shared<FakeFactory>(), clock);
  registry->put(testShare(1, 4));
  base::Context ctx;

  // The registry holds this share at epoch 4, so the write succeeds and the view's own copy turns
  // off with it.
  shareView written(parent, testShare(1, 4));
  auto got = written.DisableAtCurrentEpoch(ctx, "res-01", 4);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(written.List(ctx)->at(0).DesiredState, "off");

  // This share was never put into the registry. The caller gets ErrNotExist, yet the view still
  // reads "off", so its group does not go on seeing a share that has gone.
  shareView gone(parent, testShare(2, 4));
  got = gone.DisableAtCurrentEpoch(ctx, "res-02", 4);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
  EXPECT_EQ(gone.List(ctx)->at(0).DesiredState, "off");

  registry->put(testShare(3, 4));
  shareView failing(parent, testShare(3, 4));
  // The registry fails the next disable. The view must stay "on", or it would show a state that
  // was never stored.
  registry->disableErrs.push_back(base::NewError("disk full"));
  got = failing.DisableAtCurrentEpoch(ctx, "res-03", 4);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "disk full");
  EXPECT_EQ(failing.List(ctx)->at(0).DesiredState, "on");

  // UpdatedAt alone is no change to the view, while a step from epoch 4 to 5 is.
  state::LocalShare touched = testShare(3, 4);
  touched.UpdatedAt = touched.UpdatedAt.Add(base::kSecond);
  EXPECT_FALSE(failing.set(touched));
  EXPECT_TRUE(failing.set(testShare(3, 5)));
}

TEST(PerShareManagerTest, EveryShareGetsItsOwnGroupBeyondTheSoftCap) {
  LogCapture log;
  H h;
  // Indexes 0 to 300 give 301 shares, one more than the soft cap of 300. The cap only warns, so a
  // group is still built for each of them.
  for (int i = 0; i < 301; ++i) h.registry->put(testShare(i));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 301; }));
  ASSERT_TRUE(Eventually([&] { return h.m->Running().size() == 301; }));
  EXPECT_EQ(h.m->Diagnostics().size(), 301u);
  // First, middle and last share. The format pads to at least two digits, giving res-00, res-150
  // and res-300.
  for (int i : {0, 150, 300}) {
    auto r = h.factory->runnerFor(base::Sprintf("res-%02d", i));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->cfg.Routes.size(), 1u);
    EXPECT_EQ(r->cfg.Routes[0].RouteID, base::Sprintf("conn-%02d", i));
  }
  EXPECT_EQ(log.Count("exceeds its soft cap"), 1u);
  EXPECT_NE(log.Text().find("shares=301 soft_cap=300"), std::string::npos);
  // A second pass logs the warning again but builds no further group.
  h.m->Trigger();
  ASSERT_TRUE(Eventually([&] { return log.Count("exceeds its soft cap") == 2; }));
  EXPECT_EQ(h.factory->built(), 301u);
}

TEST(PerShareManagerTest, EpochChangeReachesItsGroupAndUpdatedAtAloneDoesNot) {
  H h(kOnTestThread);
  h.registry->put(testShare(1, 3));
  h.registry->put(testShare(2, 3));
  h.run();
  ASSERT_TRUE(h.idle->RunUntilIdle());
  ASSERT_EQ(h.factory->built(), 2u);
  auto r1 = h.factory->runnerFor("res-01");
  auto r2 = h.factory->runnerFor("res-02");

  // Only the timestamp moves, by 60 seconds; the epoch stays at 3.
  state::LocalShare touched = testShare(1, 3);
  touched.UpdatedAt = touched.UpdatedAt.Add(base::kSecond * 60);
  h.registry->put(touched);
  h.m->Trigger();
  ASSERT_TRUE(h.idle->RunUntilIdle());
  // Two listings prove that the second pass did read the registry, so the missing pushes and
  // restarts below are a decision and not a pass that never ran.
  EXPECT_EQ(h.registry->lists, 2);
  EXPECT_EQ(r1->pushCount(), 0u);
  EXPECT_TRUE(r1->restartIDs().empty());

  // Going from epoch 3 to 4 restarts the route of the first share and leaves the second group
  // alone.
  h.registry->put(testShare(1, 4));
  h.m->Trigger();
  ASSERT_TRUE(h.idle->RunUntilIdle());
  ASSERT_EQ(r1->restartIDs().size(), 1u);
  EXPECT_EQ(r1->restartIDs()[0], "conn-01");
  EXPECT_TRUE(r2->restartIDs().empty());
  EXPECT_EQ(r2->pushCount(), 0u);
}

TEST(PerShareManagerTest, OverlayUpdateReachesOnlyTheGroupsOfItsConnector) {
  H h(kOnTestThread);
  h.registry->put(testShare(1));
  h.registry->put(testShare(2));
  h.run();
  ASSERT_TRUE(h.idle->RunUntilIdle());
  ASSERT_EQ(h.factory->built(), 2u);
  auto r1 = h.factory->runnerFor("res-01");
  auto r2 = h.factory->runnerFor("res-02");
  h.m->SetOverlay({{"conn-01", {{"X-Tenant", "a"}}}});
  ASSERT_TRUE(h.idle->RunUntilIdle());
  ASSERT_EQ(r1->pushCount(), 1u);
  EXPECT_EQ(r1->lastPush()[0].RequestHeaders.at("X-Tenant"), "a");
  EXPECT_EQ(r2->pushCount(), 0u);
  // SetOverlay causes a pass by itself: the second listing came without a Trigger.
  EXPECT_EQ(h.registry->lists, 2);
  // The same headers again change nothing for the groups.
  h.m->SetOverlay({{"conn-01", {{"X-Tenant", "a"}}}, {"conn-07", {}}});
  ASSERT_TRUE(h.idle->RunUntilIdle());
  // The pass ran, but conn-01 has the headers it already had and conn-07 belongs to no share here,
  // so the push count stays at 1.
  EXPECT_EQ(h.registry->lists, 3);
  EXPECT_EQ(r1->pushCount(), 1u);
  EXPECT_EQ(r2->pushCount(), 0u);
}

TEST(PerShareManagerTest, ReaddedShareWaitsForItsRetiringGroup) {
  LogCapture log;
  H h;
  // Shorter than the inner manager's 10 s wait, so the per-share manager gives up first while the
  // old runner is still there.
  h.m->groupStopTimeout = base::kSecond * 5;
  h.factory->stubborn = {"res-01"};
  h.registry->put(testShare(1));
  h.registry->put(testShare(2));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 2; }));
  {
    std::lock_guard lock(h.factory->mu);
    // Cleared once both runners exist, so that the replacement for res-01 built later is an
    // ordinary runner.
    h.factory->stubborn.clear();
  }

  // Turned off: its group is cancelled but its runner does not stop; the inner manager waits 10 s
  // for it, the per-share manager 5 s.
  state::LocalShare off = testShare(1);
  off.DesiredState = "off";
  h.registry->put(off);
  h.m->Trigger();
  // Five seconds reach the per-share limit but not the inner 10 s one.
  h.advance(base::kSecond * 5, 2);
  ASSERT_TRUE(
      Eventually([&] { return log.Count("could not cleanly retire a removed share group") == 1; }));
  EXPECT_NE(log.Text().find("share group for resource res-01 did not stop within 5s"),
            std::string::npos);

  // Turned on again: not started while the old group may hold its admission; checked every second.
  h.registry->put(testShare(1));
  h.m->Trigger();
  // Second 6: one check later the old group is still retiring, so the wait is logged a second time
  // and nothing is built.
  h.advance(base::kSecond, 2);
  ASSERT_TRUE(Eventually(
      [&] { return log.Count("waiting for a resource's prior share group to retire") == 2; }));
  EXPECT_EQ(h.factory->built(), 2u);
  EXPECT_FALSE(h.m->Running().contains("res-01"));
  EXPECT_TRUE(h.m->Running().contains("res-02"));

  // The old inner manager gives up on its runner at 10 s; the next check starts a new group.
  h.advance(base::kSecond * 4, 2);
  // The next check may not have its timer set yet. Each round waits for either the third build or
  // a pending timer, and moves the clock one second only in the latter case.
  for (int i = 0; i < 5 && h.factory->built() < 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return h.factory->built() == 3 || h.clock.Timers() > 0; }));
    if (h.factory->built() < 3) h.clock.Advance(base::kSecond);
  }
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 3; }));
  // Runners are indexed from 0 in build order, so 2 is the replacement.
  EXPECT_EQ(h.factory->runner(2)->cfg.ResourceID, "res-01");
  // A group ended by the manager's own shutdown is no failure.
  EXPECT_EQ(h.stop().Message(), "context canceled");
}

TEST(PerShareManagerTest, FailingGroupsEndTheManagerWithTheFirstFailure) {
  testsupport::TempDir dir;
  const std::string sockets = dir.Join("sockets");
  ASSERT_EQ(mkdir(sockets.c_str(), 0700), 0);
  H h;
  // Runners ignore cancellation, which makes each inner manager run into its stop timeout.
  h.factory->ignoreCancel = true;
  for (int i = 1; i <= 2; ++i) {
    state::LocalShare s = testShare(i);
    // The origin becomes a Unix socket inside the test directory, in place of an address and port,
    // so one chmod can affect both shares.
    s.LocalIP.clear();
    s.LocalPort = 0;
    s.LocalSocketPath = base::Sprintf("%s/app%d.sock", sockets, i);
    h.registry->put(s);
  }
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 2; }));

  // Both origins withheld at once: each inner manager has no route left and its runner does
  // not stop, in the pass (10 s) and again on the way out of its Run (10 s).
  ASSERT_EQ(chmod(sockets.c_str(), 0750), 0);
  for (int i = 1; i <= 2; ++i) {
    state::LocalShare s = h.registry->get(base::Sprintf("res-%02d", i));
    // The directory's mode is no part of the share record; the new epoch is what makes the pass
    // reach both groups.
    s.ServingEpoch = 2;
    h.registry->put(s);
  }
  h.m->Trigger();
  h.advance(base::kSecond * 10, 4);
  h.advance(base::kSecond * 10, 2);
  base::Error err = h.wait();
  const std::string text = err.Message();
  // Either group may fail first, so the last digit of the resource is left open.
  EXPECT_EQ(text.rfind("share group for resource res-0", 0), 0u) << text;
  // "share group for resource " has 25 characters and "res-01" six, so the marker starts at 31. No
  // second marker after it means that one failure is reported, not a join of both.
  EXPECT_EQ(text.find(" failed: "), 31u) << text;
  EXPECT_EQ(text.find(" failed: ", 32), std::string::npos) << text;
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace cli::local::daemon
