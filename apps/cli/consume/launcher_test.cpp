/*
 * Tests how the browser command is chosen and how an address reaches it. The table checks
 * BrowserCommand on its own, while the fixture points ZARN_BROWSER at small shell scripts in a
 * temporary directory and calls Open for real. One script writes its arguments to a file that the
 * test reads back, so what is checked is what the started program received. Refused addresses,
 * failing commands and a command outliving its context are covered as well.
 */
#include "apps/cli/consume/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "apps/cli/consume/errors.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/strings.h"
#include "testsupport/temp_dir.h"

namespace cli::consume {
namespace {

TEST(BrowserCommandTest, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> zarn, browser;
    std::string goos;
    std::vector<std::string> want;
  };
  // Two spaces in "firefox  --new-window" still give two words, and a blank ZARN_BROWSER counts as
  // unset, so BROWSER is tried next.
  for (const Case& c : std::vector<Case>{
           {"zarn browser with an option", "firefox  --new-window", "chrome", "linux", {"firefox", "--new-window"}},
           {"blank zarn browser", " \t ", std::nullopt, "linux", {"xdg-open"}},
           {"blank zarn browser, browser set", " ", "chrome --incognito", "linux", {"chrome", "--incognito"}},
           {"nothing on macOS", std::nullopt, std::nullopt, "darwin", {"open"}},
           {"nothing on Windows", std::nullopt, "", "windows", {"rundll32", "url.dll,FileProtocolHandler"}},
           {"nothing elsewhere", std::nullopt, std::nullopt, "freebsd", {"xdg-open"}},
       }) {
    SCOPED_TRACE(c.name);
    base::env::MapEnv env;
    if (c.zarn) env.Set("ZARN_BROWSER", *c.zarn);
    if (c.browser) env.Set("BROWSER", *c.browser);
    EXPECT_EQ(BrowserCommand(&env, c.goos), c.want);
  }
  EXPECT_EQ(BrowserCommand(nullptr, "darwin"), std::vector<std::string>{"open"});
}

// A browser that records its arguments (NUL-terminated) beside itself.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script truncates its args file first, so a second run does not add to the first. Mode
    // 0700 makes it startable as a program.
    recorder_ = dir_.WriteFile("recorder",
                               "#!/bin/sh\nout=\"$(dirname \"$0\")/args\"\n: > \"$out\"\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n",
                               0700);
  }
  std::vector<std::string> recorded() {
    std::ifstream in(dir_.Join("args"), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> args;
    // The explicit length 1 is needed: a view built from the bare literal would end at the NUL and
    // be empty. Two arguments give three pieces, the last one empty, which the next line drops.
    for (std::string_view a : base::Split(all, std::string_view("\0", 1))) args.emplace_back(a);
    if (!args.empty() && args.back().empty()) args.pop_back();
    return args;
  }
  // The launcher points at the fixture's env_, so a later call also changes the browser that
  // earlier launchers see.
  Launcher launcher(std::string browser) {
    env_.Set("ZARN_BROWSER", std::move(browser));
    Launcher l;
    l.LookupEnv = &env_;
    l.GOOS = "linux";
    return l;
  }

  testsupport::TempDir dir_;
  std::string recorder_;
  base::env::MapEnv env_;
};

TEST_F(LauncherTest, AddressArrivesAsOneArgument) {
  // Holds a space, quotes and shell operators. Were a shell to read it, the touch would create the
  // "pwned" file looked for below.
  const std::string address = "https://open.test/a b;$(touch " + dir_.Join("pwned") + ")&'\"|`x`#frag";
  Launcher l = launcher(recorder_ + " --new-window");
  ASSERT_FALSE(l.Open(base::Background(), address));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"--new-window", address}));
  struct stat st {};
  EXPECT_NE(stat(dir_.Join("pwned").c_str(), &st), 0);
}

TEST_F(LauncherTest, OnlyWebAddressesAreOpened) {
  for (std::string address : {"javascript:alert(1)", "file:///etc/passwd", "mailto:a@b.test", "%zz", "/relative"}) {
    SCOPED_TRACE(address);
    int runs = 0;
    Launcher l = launcher(recorder_);
    // Counts starts, to show that an address is refused before the command is run.
    l.Run = [&](const base::Context&, const std::vector<std::string>&) {
      ++runs;
      return base::Error();
    };
    base::Error err = l.Open(base::Background(), address);
    EXPECT_EQ(err.Message(), std::string(ErrUnusableLink.Text()) + ": the resolved link is not a web URL");
    EXPECT_EQ(exitcode::FromError(err), 10);
    EXPECT_EQ(runs, 0);
  }
  Launcher upper = launcher(recorder_);
  EXPECT_FALSE(upper.Open(base::Background(), "HTTPS://open.test/"));
}

TEST_F(LauncherTest, CommandFailures) {
  std::string failing = dir_.WriteFile("failing", "#!/bin/sh\nexit 3\n", 0700);
  EXPECT_EQ(launcher(failing).Open(base::Background(), "https://open.test/").Message(), failing + ": exit status 3");

  base::Error missing = launcher("no-such-browser-zarn").Open(base::Background(), "https://open.test/");
  // Only the prefix is compared, because the rest is the system's own wording.
  EXPECT_TRUE(base::HasPrefix(missing.Message(), "no-such-browser-zarn: ")) << missing.Message();

  // A browser that hangs is killed when the context ends.
  std::string hanging = dir_.WriteFile("hanging", "#!/bin/sh\nexec sleep 30\n", 0700);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 200);
  base::Error killed = launcher(hanging).Open(ctx, "https://open.test/");
  cancel();
  EXPECT_TRUE(base::HasPrefix(killed.Message(), hanging + ": ")) << killed.Message();
}

}  // namespace
}  // namespace cli::consume
