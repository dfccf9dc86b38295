/*
 * Checks that the link hooks of globalOpts, once applyDefaults has set them, work from the
 * environment in lookupEnv. They are first called with a deployment path that does not exist, then
 * the file is written to show that the next call reads it, and last a small script stands in for
 * the browser to show which address it receives.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "apps/cli/cmd/options.h"
#include "apps/cli/consume/errors.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/strings.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {
namespace {

// The link hooks reach the access opener and the browser launcher, through the record's
// environment, and read the deployment again on every call.
TEST(LinkHooksTest, BoundToTheOpenerAndTheLauncher) {
  testsupport::TempDir dir;
  base::env::MapEnv env{{"ZARN_DEPLOYMENT", dir.Join("absent.json")}};
  globalOpts o;
  o.lookupEnv = &env;
  o.applyDefaults();

  base::Result<bool> offered = o.cridLinkOffered();
  ASSERT_FALSE(offered);
  EXPECT_TRUE(base::Is(offered.error(), consume::ErrNotSetUp));
  EXPECT_EQ(exitcode::FromError(offered.error()), 3);
  base::Error verify = o.verifyLink(base::Background(), "https://open.test/l#zv2t1.x", "crid");
  EXPECT_TRUE(base::Is(verify, consume::ErrNotSetUp));
  base::Result<std::shared_ptr<AccessGrant>> grant = o.enterPortalGrant(base::Background(), "https://open.test/l");
  ASSERT_FALSE(grant);
  EXPECT_TRUE(base::Is(grant.error(), consume::ErrNotSetUp));
  base::Result<std::shared_ptr<CRIDLink>> link = o.requestCRIDLink(base::Background(), "crid");
  ASSERT_FALSE(link);
  EXPECT_TRUE(base::Is(link.error(), consume::ErrNotSetUp));
  // linkSite has no error to return, so a missing deployment gives an empty string.
  EXPECT_EQ(o.linkSite(), "");

  // A file written later is read by the next call.
  dir.WriteFile("absent.json", R"({"issuers":[],"cells":[],"relay_allowlist":[]})");
  base::Result<bool> again = o.cridLinkOffered();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::HasSuffix(again.error().Message(), "(the deployment settings file is missing required entries)"))
      << again.error().Message();

  // The script writes its first argument, without a newline, to a file beside itself; mode 0700
  // makes it executable.
  std::string recorder = dir.WriteFile("browser", "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n", 0700);
  env.Set("ZARN_BROWSER", recorder);
  ASSERT_FALSE(o.openBrowser(base::Background(), "https://open.test/page"));
  std::ifstream in(dir.Join("opened"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "https://open.test/page");
  // An address with a script scheme is refused as an unusable link.
  EXPECT_TRUE(base::Is(o.openBrowser(base::Background(), "javascript:alert(1)"), consume::ErrUnusableLink));
}

}  // namespace
}  // namespace cli::cmd
