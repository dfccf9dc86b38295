// zarn publish: the flag, target and name checks made before any request, and the remote publish
// against the stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli/api/client.h"
#include "apps/cli/api/standin_fixture_test.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/harness_test.h"
#include "apps/cli/cmd/publish.h"
#include "apps/cli/config/config.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "standin/managed_resources.h"
#include "standin/server.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string key(uint8_t b) { return base::EncodeBase64(std::vector<uint8_t>(32, b)); }

class PublishTest : public api::testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    standin::SetNamesRequired(srv_->backend(), true);
  }
  struct Ran {
    int code;
    std::string out, err;
    std::vector<standin::SeenRequest> sent;
  };
  // zarn with the account client on the stand-in as the device client.
  Ran zarn(std::vector<std::string> args, const std::string& input = "", bool terminals = false,
           const std::string& endpoint = "") {
    markSeen();
    Harness h;
    h.env.Set("ZARN_ENDPOINT", endpoint.empty() ? srv_->BaseURL() : endpoint);
    h.in.str(input);
    h.inTTY = h.errTTY = terminals;
    h.extra.push_back([](globalOpts& o) {
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::shared_ptr<ServiceClient>(accountClient());
      };
      o.linkSite = [] { return std::string("https://open.example.test"); };
    });
    Ran r;
    r.code = h.exec(std::move(args));
    r.out = h.out.str();
    r.err = h.err.str();
    r.sent = seen();
    return r;
  }
  static int published() {
    static int n = 0;
    return ++n;
  }
  // A remote target nobody has published in this run.
  static std::string freshTarget() { return base::Sprintf("https://app%d.example.test", published()); }
};

TEST_F(PublishTest, FlagsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<std::string> keys257;
  for (int i = 0; i < 257; ++i) {
    std::vector<uint8_t> raw(32, 0);
    raw[0] = static_cast<uint8_t>(i);
    raw[1] = static_cast<uint8_t>(i >> 8);
    keys257.push_back(base::EncodeBase64(raw));
  }
  const std::string unpadded = key(1).substr(0, key(1).size() - 1);
  const std::string short31 = base::EncodeBase64(std::vector<uint8_t>(31, 1));
  std::vector<std::string> many = {"publish", "https://a.example.test", "--name", "A"};
  for (const std::string& k : keys257) {
    many.push_back("--allow-device-key");
    many.push_back(k);
  }
  const std::string badKey = "--allow-device-key requires unique canonical base64 X25519 public keys";
  const std::vector<Case> cases = {
      {{"publish", "https://a.example.test", "--rule-file", "-", "--origin-header", "X-Token"},
       "--rule-file - and --origin-header both read standard input; use --rule <id-or-name>"},
      {{"publish", "https://a.example.test", "--access", " "}, "--access requires a non-empty value"},
      {{"publish", "https://a.example.test", "--contract", ""}, "--contract requires a non-empty value"},
      {{"publish", "https://a.example.test", "--private", "--public"}, "--private and --public cannot be used together"},
      {{"publish", "https://a.example.test", "--private=false"},
       "--private=false is not accepted: a resource is private unless you publish it with --public"},
      {{"publish", "https://a.example.test", "--public", "--allow-device-key", key(1)},
       "--allow-device-key cannot be used with --public"},
      {{"publish", "https://a.example.test", "--public", "--allow-requests"},
       "--allow-requests cannot be used with --public"},
      {many, "--allow-device-key accepts at most 256 keys"},
      {{"publish", "https://a.example.test", "--allow-device-key", key(1), "--allow-device-key", key(1)}, badKey},
      {{"publish", "https://a.example.test", "--allow-device-key", unpadded}, badKey},
      {{"publish", "https://a.example.test", "--allow-device-key", short31}, badKey},
      {{"publish", "https://a.example.test", "--credit-price", "2", "--require-passkey"},
       "--credit-price cannot be combined with --require-passkey"},
      {{"publish", "https://a.example.test", "--contract", "c1"},
       "--contract or --email-domain requires a matching --access mode"},
      {{"publish", "https://a.example.test", "--access", "review", "--allow-requests"},
       "--access cannot be combined with --public, --allow-requests or --allow-device-key"},
      {{"publish", "https://a.example.test", "--access", "nope"}, "--access must be keys, invite_only"},
      {{"publish", "https://a.example.test", "--id", "x"}, "--id applies only when publishing a local origin"},
      {{"publish", "https://a.example.test", "--foreground"}, "--foreground applies only when publishing a local origin"},
      {{"publish", "http://127.0.0.1:3000", "--origin-header", "X-Token"},
       "--origin-header applies only when publishing a remote URL"},
      {{"publish", "http://localhost:3000", "--tag", "a"}, "--tag is not supported for a local Connector publish"},
      {{"publish", "http://127.0.0.1:3000", "--description", "d"},
       "--description is not supported for a local Connector publish"},
      {{"publish", "https://a.example.test", "--name", "a\tb"},
       "--name must be one line of 1 to 100 characters with no control or invisible formatting characters"},
      {{"publish", "https://a.example.test", "--name", "a\u200bb"}, "--name must be one line"},
      {{"publish", "https://a.example.test", "https://b.example.test"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    Ran r = zarn(c.args);
    const std::string what = base::Join(std::vector<std::string>(c.args.begin(), c.args.begin() + std::min<size_t>(c.args.size(), 6)), " ");
    EXPECT_EQ(r.code, 2) << what << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
    EXPECT_TRUE(r.sent.empty()) << what;
  }
  // 256 distinct keys pass the check (the request is then made).
  many.resize(many.size() - 2);
  Ran accepted = zarn(many);
  EXPECT_EQ(accepted.code, 0) << accepted.err;
}

TEST_F(PublishTest, AccessSettingsFromFlags) {
  auto opts = std::make_unique<globalOpts>();
  std::unique_ptr<base::cli::Command> built = publishCmd(*opts);
  base::cli::Command& cmd = *built;
  ASSERT_FALSE(cmd.Flags().Parse({"--private=false", "--public", "--credit-price", "2", "--tag", "x"}));
  EXPECT_EQ(publishAccessFlags(cmd), (std::vector<std::string>{"--public", "--private=false", "--credit-price"}));

  api::PublishOptions credits;
  credits.CreditPrice = 2;
  ASSERT_FALSE(setPublishConsumerPolicy(credits, "review", "other", "", false));
  ASSERT_TRUE(credits.ConsumerAccess.has_value());
  EXPECT_EQ(credits.ConsumerAccess->Mode, "contract");
  EXPECT_EQ(credits.ConsumerAccess->ContractID, "crid-credits");
  EXPECT_EQ(credits.ConsumerAccess->Version, 1);
  api::PublishOptions creditsPasskey;
  creditsPasskey.CreditPrice = 2;
  base::Error passkey = setPublishConsumerPolicy(creditsPasskey, "", "", "", true);
  ASSERT_TRUE(passkey);
  EXPECT_EQ(passkey.Message(), "--require-passkey needs --access with an email access mode");

  api::PublishOptions email;
  ASSERT_FALSE(setPublishConsumerPolicy(email, "email_domain", "", "example.com", true));
  EXPECT_TRUE(email.ConsumerAccess->RequirePasskey);
  EXPECT_EQ(email.ConsumerAccess->EmailDomain, "example.com");

  api::PublishOptions none;
  ASSERT_FALSE(setPublishConsumerPolicy(none, "", "", "", false));
  EXPECT_FALSE(none.ConsumerAccess.has_value());
}

TEST_F(PublishTest, NamesFromDirectoriesAndSandbox) {
  auto dir = [](std::string d) { return [d]() -> base::Result<std::string> { return d; }; };
  EXPECT_EQ(directoryPublishName(dir("/home/ada/projects/shop/"), dir("/home/ada")), "shop");
  EXPECT_EQ(directoryPublishName(dir("/home/ada/"), dir("/home/ada")), "");
  EXPECT_EQ(directoryPublishName(dir("/HOME/Ada"), dir("/home/ada")), "");
  EXPECT_EQ(directoryPublishName(dir("/"), nullptr), "");
  EXPECT_EQ(directoryPublishName(dir(""), nullptr), "");

  const publishTarget https = *classifyPublishTarget("HTTPS://app.example.test");
  const publishTarget http = *classifyPublishTarget("http://app.example.test");
  const publishTarget local = *classifyPublishTarget("http://127.0.0.1:3000");
  const std::string staging = std::string(config::kStagingEndpoint);
  EXPECT_TRUE(sandboxHomepageName(staging + "//", https, false));
  EXPECT_TRUE(sandboxHomepageName(base::ToUpperASCII(staging), https, false));
  EXPECT_FALSE(sandboxHomepageName(staging, https, true));
  EXPECT_FALSE(sandboxHomepageName(staging, http, false));
  EXPECT_FALSE(sandboxHomepageName(staging, local, false));
  EXPECT_FALSE(sandboxHomepageName(std::string(productionEndpoint()), https, false));
}

TEST_F(PublishTest, RemotePublishAgainstTheService) {
  // Private by default, with the name and the settings on the wire.
  const std::string target = freshTarget();
  Ran priv = zarn({"publish", target, "--name", "Shop", "--allow-requests", "--allow-device-key", key(7)});
  ASSERT_EQ(priv.code, 0) << priv.err;
  ASSERT_EQ(priv.sent.size(), 1u);
  EXPECT_EQ(priv.sent[0].method + " " + priv.sent[0].target, "POST /v1/resources");
  EXPECT_THAT(priv.sent[0].body, HasSubstr(R"("name":"Shop")"));
  EXPECT_THAT(priv.sent[0].body, HasSubstr(R"("private":true)"));
  EXPECT_THAT(priv.sent[0].body, HasSubstr(key(7)));
  EXPECT_THAT(priv.out, HasSubstr("CRID: "));

  Ran pub = zarn({"publish", freshTarget(), "--name", "Open", "--public", "-q"});
  ASSERT_EQ(pub.code, 0) << pub.err;
  EXPECT_THAT(pub.sent[0].body, HasSubstr(R"("private":false)"));
  EXPECT_EQ(base::TrimSpace(pub.out).find('\n'), std::string::npos) << pub.out;

  // The same target with other settings is refused and names the flag.
  Ran other = zarn({"publish", target, "--public"});
  EXPECT_NE(other.code, 0);
  EXPECT_THAT(other.err, HasSubstr("privacy"));
}

TEST_F(PublishTest, OriginHeaderComesFromStandardInputAndIsNeverLogged) {
  Ran r = zarn({"publish", freshTarget(), "--name", "Hdr", "--origin-header", "X-Origin-Token", "--verbose"},
               "s3cret-value-42\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.sent[0].body, HasSubstr("s3cret-value-42"));
  EXPECT_THAT(r.err, Not(HasSubstr("s3cret-value-42")));
  EXPECT_THAT(r.out, Not(HasSubstr("s3cret-value-42")));
}

TEST_F(PublishTest, PublicNameWhenNoneIsGiven) {
  const std::string needed =
      "a public name is required: pass --name \"<name>\" with the name recipients will see (up to 100 characters)";
  // A script: no prompt, the service's name_required becomes the usage error.
  Ran script = zarn({"publish", freshTarget()});
  EXPECT_EQ(script.code, 2);
  EXPECT_THAT(script.err, HasSubstr(needed));
  EXPECT_EQ(script.sent.size(), 1u);

  // A terminal: the prompt, then the line read.
  Ran typed = zarn({"publish", freshTarget()}, "  Typed Name \n", true);
  ASSERT_EQ(typed.code, 0) << typed.err;
  EXPECT_THAT(typed.err, HasSubstr("Public name recipients will see (a target already published keeps its name): "));
  EXPECT_THAT(typed.sent[0].body, HasSubstr(R"("name":"Typed Name")"));

  for (const std::string input : {"\n", ""}) {
    Ran blank = zarn({"publish", freshTarget()}, input, true);
    EXPECT_EQ(blank.code, 2);
    EXPECT_THAT(blank.err, HasSubstr(needed));
    EXPECT_TRUE(blank.sent.empty());
  }

  // A target published again keeps its name without asking.
  const std::string target = freshTarget();
  ASSERT_EQ(zarn({"publish", target, "--name", "Kept"}).code, 0);
  Ran again = zarn({"publish", target});
  EXPECT_EQ(again.code, 0) << again.err;
}

TEST_F(PublishTest, LocalTargetIsNotAvailableYet) {
  Ran r = zarn({"publish", "http://127.0.0.1:3000", "--id", "dash"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("not available in this build"));
  EXPECT_TRUE(r.sent.empty());
}

}  // namespace
}  // namespace cli::cmd
