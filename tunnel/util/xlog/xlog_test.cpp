/*
 * Checks prefix order and replacement, the logger's passage through a context, and the final text
 * of a line. The last test swaps the process-wide logger for one that writes to a string, so it
 * must put the saved one back.
 */
#include "tunnel/util/xlog/xlog.h"

#include <gtest/gtest.h>

#include "testsupport/fake_clock.h"

namespace tunnel::util::xlog {
namespace {

TEST(Xlog, PrefixesSortByPriorityThenInsertion) {
  auto l = New();
  l->AddPrefix({.Name = "b", .Value = "twenty", .Priority = 20});
  // Priorities 0 and -3 both become 10, so these two keep their insertion order instead of sorting
  // by the numbers given.
  l->AddPrefix({.Name = "x", .Value = "first ten", .Priority = 0});
  l->AddPrefix({.Name = "y", .Value = "second ten", .Priority = -3});
  EXPECT_EQ(l->PrefixString(), "[first ten] [second ten] [twenty] ");
  EXPECT_EQ(l->Prefixes()[0].Priority, 10);
  EXPECT_EQ(l->Prefixes()[1].Priority, 10);

  // The same name replaces value and priority in place, and sorts again.
  l->AddPrefix({.Name = "b", .Value = "five", .Priority = 5});
  EXPECT_EQ(l->PrefixString(), "[five] [first ten] [second ten] ");
  l->AppendPrefix("web");
  // The second call finds the name "web" already present and replaces it, so one "[web]" is
  // printed.
  l->AppendPrefix("web");
  EXPECT_EQ(l->PrefixString(), "[five] [first ten] [second ten] [web] ");

  // A spawned logger has its own copy.
  auto child = l->Spawn();
  // The parent must still hold four prefixes after this.
  child->AppendPrefix("child");
  EXPECT_EQ(child->PrefixString(), "[five] [first ten] [second ten] [web] [child] ");
  EXPECT_EQ(l->Prefixes().size(), 4u);

  auto old = l->ResetPrefixes();
  EXPECT_EQ(old.size(), 4u);
  EXPECT_EQ(old[0], (LogPrefix{.Name = "b", .Value = "five", .Priority = 5}));
  EXPECT_EQ(l->PrefixString(), "");
}

TEST(Xlog, TravelsInTheContext) {
  auto ctx = base::Background();
  auto unstored = FromContextSafe(ctx);
  // The fallback logger is not put into the context, so the next lookup returns another, empty
  // one.
  unstored->AppendPrefix("lost");
  EXPECT_EQ(FromContextSafe(ctx)->PrefixString(), "");

  auto l = New();
  auto with = NewContext(ctx, l);
  // Added after the logger was stored: the context shares the same object, so the prefix shows up
  // below.
  l->AddPrefix({.Name = "runID", .Value = "abc"});
  EXPECT_EQ(FromContextSafe(with).get(), l.get());
  EXPECT_EQ(FromContextSafe(with)->PrefixString(), "[abc] ");
}

TEST(Xlog, LinesCarryPrefixesAndTheCaller) {
  auto saved = log::Current();
  auto out = std::make_shared<base::net::StringWriter>();
  testsupport::FakeClock clock;
  log::SetLogger(std::make_shared<log::Logger>(
      log::Options{.output = out, .level = log::Level::kDebug, .caller = true, .clock = &clock}));
  auto l = New();
  l->AddPrefix({.Name = "runID", .Value = "abc"});
  l->AppendPrefix("web");
  // The Infof call must stay on the very next line, as the expected caller position is computed
  // from here.
  int line = __LINE__ + 1;
  l->Infof("start proxy %s", "success");
  // Trace lies below the configured debug level; the exact comparison below would fail if this
  // line were written.
  l->Tracef("below the level");
  // Restored before the assertions, since a failed ASSERT leaves the test at once.
  log::SetLogger(saved);
  // Only the part after the local time is fixed here; the log module checks the time.
  ASSERT_GT(out->text.size(), 24u);
  EXPECT_EQ(out->text.substr(23), " [I] [xlog/xlog_test.cpp:" + std::to_string(line) +
                                      "] [abc] [web] start proxy success\n");
}

}  // namespace
}  // namespace tunnel::util::xlog
