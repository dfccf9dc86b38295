/*
 * Checks how a provider name is chosen and turned into a provider, how sealed records are stored
 * and read back, and how the state directory is resolved and given its mode. Tests swap the
 * environment, the clock and the system directory probe through ScopedOps, so that these come from
 * the test and not from the host, until the scope ends. The directory tests work on a real
 * temporary tree, and what they expect can depend on whether they run as root. One of them runs
 * itself again in a child under another user.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "connector/agentstate/internal.h"
#include "testsupport/as_nobody.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

// Runs the package with this environment.
class WithEnv {
 public:
  // The lambda reaches env_ through this. env_ is declared before ops_, so it is built first and
  // destroyed last, and the table is restored while the environment still exists.
  explicit WithEnv(base::env::MapEnv env)
      : env_(std::move(env)), ops_(Ops{.env = [this]() -> const base::env::Env& { return env_; }}) {}

 private:
  base::env::MapEnv env_;
  ScopedOps ops_;
};

TEST(KeyProviderNames, ExplicitChoice) {
  // A missing value leaves the variable unset, unlike a blank one. An empty err means that the
  // call must succeed with want.
  struct Case {
    std::optional<std::string> value;
    std::string want;
    std::string err;
  };
  // The inner tab of the last case survives trimming and shows up escaped in the quoted value.
  const std::vector<Case> cases = {
      {std::nullopt, "", ""},
      {"   ", "", ""},
      {" TPM ", "tpm", ""},
      {"Local-Key", "local-key", ""},
      {"file", "file", ""},
      {"vault", "",
       "OMBRIX_KEY_PROVIDER must be one of file, aws-kms, gcp-kms, aws-nitro, "
       "gcp-confidential-space, local-key, tpm; got \"vault\""},
      {"tpm\t2", "", "OMBRIX_KEY_PROVIDER must be one of file, aws-kms, gcp-kms, aws-nitro, "
                     "gcp-confidential-space, local-key, tpm; got \"tpm\\t2\""},
  };
  for (const Case& c : cases) {
    base::env::MapEnv env;
    if (c.value) env.Set("OMBRIX_KEY_PROVIDER", *c.value);
    WithEnv scoped(env);
    auto name = explicitKeyProviderName();
    if (c.err.empty()) {
      ASSERT_TRUE(name) << name.error().Message();
      EXPECT_EQ(*name, c.want);
    } else {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().Message(), c.err);
    }
  }
}

TEST(KeyProviderNames, ProviderConstructor) {
  // With an empty environment, a provider that needs a variable must name it in its error.
  WithEnv scoped({});
  for (std::string_view name : {"file", "nope"}) {
    auto p = defaultKeyProviderForName(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().Message(), "unsupported envelope key provider \"" + std::string(name) + "\"");
  }
  EXPECT_EQ((*defaultKeyProviderForName("tpm"))->Name(), "tpm");
  auto local = defaultKeyProviderForName("local-key");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "OMBRIX_KEY_PROVIDER=local-key requires OMBRIX_LOCAL_KEY_FD");
  // The cloud providers are built from their own variables.
  for (auto [name, variable] : {std::pair{"aws-kms", "OMBRIX_AWS_KMS_KEY_ID"},
                                {"gcp-kms", "OMBRIX_GCP_KMS_KEY_NAME"},
                                {"aws-nitro", "OMBRIX_AWS_KMS_KEY_ID"},
                                {"gcp-confidential-space", "OMBRIX_GCP_KMS_KEY_NAME"}}) {
    auto p = defaultKeyProviderForName(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().Message(),
              "OMBRIX_KEY_PROVIDER=" + std::string(name) + " requires " + std::string(variable));
  }
}

TEST(KeyProviderRecords, AssociatedData) {
  EXPECT_EQ(*encryptionContextAAD({}), "");
  // Keys come out sorted, whatever order they were given in.
  EXPECT_EQ(*encryptionContextAAD({{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
  // The characters <, > and & and the line separator U+2028 are escaped, and the invalid byte 0xff
  // becomes U+FFFD. The exact bytes matter because they serve as associated data.
  EXPECT_EQ(*encryptionContextAAD({{"k", "<a&b>\u2028\xff\"\n"}}),
            R"({"k":"\u003ca\u0026b\u003e\u2028\ufffd\"\n"})");
}

TEST(KeyProviderRecords, RecordAndStoredForm) {
  // 1700000000 s is 2023-11-14T22:13:20Z, and 120000000 ns prints as .12 because trailing zeros
  // are dropped.
  testsupport::FakeClock clock(base::Time::FromUnix(1700000000, 120000000));
  ScopedOps scoped(Ops{.clock = [&]() -> base::Clock& { return clock; }});
  const uint8_t blob[] = {1, 2, 3};
  SealedPrivateKey record = sealedCiphertextRecord("local-key", "local-key:v1", blob,
                                                   {{"purpose", "a<b"}, {"agent_id", "x"}});
  EXPECT_EQ(record.CiphertextBase64, "AQID");
  EXPECT_EQ(*sealedCiphertextBytes(record), std::vector<uint8_t>(std::begin(blob), std::end(blob)));
  const std::string stored =
      R"({"version":1,"provider":"local-key","key_id":"local-key:v1","ciphertext_b64":"AQID",)"
      R"("encryption_context":{"agent_id":"x","purpose":"a\u003cb"},)"
      R"("created_at":"2023-11-14T22:13:20.12Z"})";
  EXPECT_EQ(*EncodeSealedPrivateKey(record), stored);
  EXPECT_EQ(*DecodeSealedPrivateKey(stored + " \n"), record);

  record.Region = "eu-west-1";
  record.EncryptionContext.clear();
  std::string with_region = *EncodeSealedPrivateKey(record);
  EXPECT_THAT(with_region, ::testing::HasSubstr(R"("key_id":"local-key:v1","region":"eu-west-1",)"));
  EXPECT_THAT(with_region, ::testing::Not(::testing::HasSubstr("encryption_context")));
  EXPECT_EQ(*DecodeSealedPrivateKey(with_region), record);

  // The last of a repeated member counts.
  auto repeated = DecodeSealedPrivateKey(R"({"provider":"tpm","provider":"local-key"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->Provider, "local-key");

  EXPECT_FALSE(DecodeSealedPrivateKey(R"({"version":1,"extra":true})"));
  EXPECT_EQ(DecodeSealedPrivateKey(R"({"version":1} {})").error().Message(), "trailing JSON value");
  // The second value is broken, so the parser's own error comes back and its text is not pinned.
  EXPECT_FALSE(DecodeSealedPrivateKey(R"({"version":1} {)"));
  EXPECT_FALSE(DecodeSealedPrivateKey(R"([])"));

  // Three characters with no padding do not decode. The decoder's own wording follows the prefix
  // and is not pinned.
  record.CiphertextBase64 = "AQI";
  EXPECT_THAT(sealedCiphertextBytes(record).error().Message(),
              ::testing::StartsWith("decode sealed ciphertext: "));
  record.CiphertextBase64 = "";
  EXPECT_EQ(sealedCiphertextBytes(record).error().Message(),
            "decode sealed ciphertext: ciphertext is empty");
}

// ---- the state directory

TEST(StateDirectory, Resolution) {
  testsupport::TempDir tmp;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string given;
    base::env::MapEnv env;
    bool system_creatable;
    std::string want;
  };
  // The cases follow the order of choice: the given path, ZARN_CONNECTOR_STATE_DIR, the system
  // directory if it can be created, an absolute XDG_STATE_HOME, HOME, and at last the system
  // directory after all. Blank values count as unset. A relative path in the first two is taken
  // from the working directory, while a relative XDG_STATE_HOME is skipped.
  const std::vector<Case> cases = {
      {" state ", {}, true, std::string(cwd) + "/state"},
      {"/a//b/../c/", {}, true, "/a/c"},
      {"", {{"ZARN_CONNECTOR_STATE_DIR", "rel"}}, true, std::string(cwd) + "/rel"},
      {"", {{"ZARN_CONNECTOR_STATE_DIR", " "}}, true, "/var/lib/ombrix/agent"},
      {"", {{"XDG_STATE_HOME", "/xdg"}, {"HOME", "/home/u"}}, false, "/xdg/zarn-connector"},
      {"", {{"XDG_STATE_HOME", "xdg"}, {"HOME", "/home/u"}}, false,
       "/home/u/.local/state/zarn-connector"},
      {"", {{"HOME", " "}}, false, "/var/lib/ombrix/agent"},
  };
  for (const Case& c : cases) {
    base::env::MapEnv env = c.env;
    bool creatable = c.system_creatable;
    // Both lambdas refer to locals of this turn of the loop. Declared last, scoped restores the
    // table before they go.
    ScopedOps scoped(Ops{.env = [&]() -> const base::env::Env& { return env; },
                         .systemStateDirCreatable = [&] { return creatable; }});
    EXPECT_EQ(ResolveDir(c.given), c.want) << c.given;
  }

  // A missing directory is creatable when its nearest existing ancestor is writable.
  EXPECT_TRUE(dirCreatableOrWritable(tmp.Join("x/y/z")));
  tmp.WriteFile("file", "");
  EXPECT_FALSE(dirCreatableOrWritable(tmp.Join("file/y")));
}

TEST(StateDirectory, EnsureDirMode) {
  testsupport::TempDir tmp;
  EXPECT_EQ(EnsureDirMode("  ").Message(), "state directory path is empty");

  // This mask would cut 0700 down to 0500, so the check below shows that the mode is set
  // explicitly, for the parent directory too. The mask is process-wide and is put back before an
  // assertion can leave the test.
  mode_t old = ::umask(0277);
  base::Error err = EnsureDirMode(tmp.Join("a/b"));
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  for (const char* p : {"a", "a/b"}) {
    ASSERT_EQ(::stat(tmp.Join(p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }

  tmp.WriteFile("file", "");
  EXPECT_THAT(EnsureDirMode(tmp.Join("file/x")).Message(),
              ::testing::StartsWith("create state directory " + tmp.Join("file/x") + ": "));

  // A link is never followed to re-mode its target, and a shared directory is left alone.
  ASSERT_EQ(::mkdir(tmp.Join("shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.Join("shared").c_str(), 01777), 0);
  ASSERT_EQ(::symlink(tmp.Join("shared").c_str(), tmp.Join("link").c_str()), 0);
  // A false Error means success: both calls must leave the shared directory's mode alone and still
  // report no failure.
  EXPECT_FALSE(EnsureDirMode(tmp.Join("link")));
  EXPECT_FALSE(EnsureDirMode(tmp.Join("shared")));
  ASSERT_EQ(::stat(tmp.Join("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  // An existing directory of this user is tightened, except for root, whose directories may be
  // the system's own.
  ASSERT_EQ(::mkdir(tmp.Join("mine").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.Join("mine").c_str(), 0755), 0);
  EXPECT_FALSE(EnsureDirMode(tmp.Join("mine")));
  ASSERT_EQ(::stat(tmp.Join("mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, ::geteuid() == 0 ? 0755u : 0700u);
}

// Another user's own directory is tightened to 0700 through its descriptor.
TEST(StateDirectory, EnsureDirModeTightensTheUsersOwnDirectory) {
  // The parent, as root, builds the tree and checks the result. The child runs the same body as
  // uid 65534 and skips this block.
  if (!testsupport::InNobodyChild()) {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to run a child at uid 65534";
    testsupport::TempDir tmp("zarn-ensure");
    // Lets the child pass through the directory, which stays owned by root.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.Join("mine").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmp.Join("mine").c_str(), 0755), 0);
    ASSERT_EQ(::chown(tmp.Join("mine").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(testsupport::RunCurrentTestAsNobody({{"TREE", tmp.path()}}));
    struct stat st {};
    ASSERT_EQ(::stat(tmp.Join("mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    return;
  }
  std::string tree = *testsupport::NobodyEnv("TREE");
  EXPECT_FALSE(EnsureDirMode(tree + "/mine"));
  // A directory of root on the way is neither re-moded nor a failure here.
  EXPECT_FALSE(EnsureDirMode(tree));
}

}  // namespace
}  // namespace connector::agentstate
