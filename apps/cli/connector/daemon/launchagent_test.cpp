#include "apps/cli/connector/daemon/launchagent.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "connector/service/systemd_user.h"

namespace cli::connector::daemon {
namespace {

TEST(JobVersionText, Forms) {
  EXPECT_EQ(JobVersion(" 1.2.3 ", "single", "").value(), "6/1.2.3");
  EXPECT_EQ(JobVersion("1.2.3", "per-share", "").value(), "6/1.2.3/per-share");
  EXPECT_EQ(JobVersion("1.2.3", "single", "acme-app/2.0").value(),
            "6/1.2.3/client/" + base::EncodeBase64(std::string_view("acme-app/2.0"), base::Base64::kRawURL));
  EXPECT_EQ(JobVersion(" ", "single", "").error().Message(), "Zarn binary version is empty");
  EXPECT_FALSE(JobVersion("1", "both", ""));
  EXPECT_EQ(JobVersion("1", "single", "bad product\n").error().Message(), "invalid client product");
}

TEST(JobVersionText, Matches) {
  std::string product = "acme-app/2.0";
  std::string enc = base::EncodeBase64(std::string_view(product), base::Base64::kRawURL);
  struct Case {
    std::string running, mode, product;
    JobVersionMatch want;
  } cases[] = {
      {"6/1.0", "single", "", JobVersionMatch::kIdentical},
      {"6/0.9", "single", "", JobVersionMatch::kOtherProgramVersion},
      {"5/0.9", "single", "", JobVersionMatch::kOtherProgramVersion},
      {"5/0.9/per-share", "single", "", JobVersionMatch::kUnrelated},
      {"6/1.0/per-share", "single", "", JobVersionMatch::kUnrelated},
      {"6/1.0", "per-share", "", JobVersionMatch::kUnrelated},
      {"6/0.9/per-share", "per-share", "", JobVersionMatch::kOtherProgramVersion},
      {"6/0.9/client/" + enc, "single", product, JobVersionMatch::kOtherProgramVersion},
      {"6/0.9", "single", product, JobVersionMatch::kUnrelated},
      {"5/0.9/client/" + enc, "single", product, JobVersionMatch::kUnrelated},
      {"6/a/b", "single", "", JobVersionMatch::kUnrelated},
      {"6/ 0.9", "single", "", JobVersionMatch::kUnrelated},
      {"6/", "single", "", JobVersionMatch::kUnrelated},
      {"0/refused", "single", "", JobVersionMatch::kUnrelated},
  };
  for (const Case& c : cases) {
    JobVersionMatchResult r = MatchJobVersion(c.running, "1.0", c.mode, c.product);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.kind, c.want) << c.running << " " << c.mode;
    EXPECT_EQ(r.expected, JobVersion("1.0", c.mode, c.product).value());
  }
  EXPECT_TRUE(MatchJobVersion("6/1.0", "", "single", "").err);
}

TEST(JobVersionText, DecodeClientProduct) {
  EXPECT_EQ(DecodeClientProduct("").value(), std::nullopt);
  std::string enc = base::EncodeBase64(std::string_view("acme-app/2.0"), base::Base64::kRawURL);
  EXPECT_EQ(DecodeClientProduct(enc).value(), std::optional<std::string>("acme-app/2.0"));
  for (std::string bad : {std::string(87, 'A'), enc + "=", std::string("YWJj+"),
                          base::EncodeBase64(std::string_view("bad product\n"), base::Base64::kRawURL)}) {
    auto r = DecodeClientProduct(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid encoded client product");
  }
}

struct FailingManager final : ::connector::service::UserJobManager {
  base::Error Ensure(const ::connector::service::UserJob&) override { return base::NewError("bus unreachable"); }
  base::Error Remove(std::string_view) override { return {}; }
  base::Error Replace(const ::connector::service::UserJob&) override { return base::NewError("x"); }
  base::Result<::connector::service::ServiceStatus> Status(std::string_view) override {
    return std::unexpected(base::NewError("bus unreachable"));
  }
};

TEST(DiagnosedJobManager, ExplainsAnUnreachableManager) {
  auto inner = std::make_shared<FailingManager>();
  diagnosedJobManager reachable(inner, [] { return true; });
  EXPECT_EQ(reachable.Ensure({}).Message(), "bus unreachable");
  diagnosedJobManager unreachable(inner, [] { return false; });
  base::Error err = unreachable.Ensure({});
  EXPECT_EQ(err.Message(), "no systemd user manager is reachable from this session: bus unreachable");
  EXPECT_TRUE(base::Is(err, ::connector::service::ErrNoSystemdUserManager));
  EXPECT_TRUE(base::Is(unreachable.Status("x").error(), ::connector::service::ErrNoSystemdUserManager));
  EXPECT_FALSE(unreachable.Remove("x"));
}

}  // namespace
}  // namespace cli::connector::daemon
