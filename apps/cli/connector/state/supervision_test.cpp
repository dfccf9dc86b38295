/*
 * Pins how a state directory records who supervises the runtime: a JSON policy file that is read
 * strictly, a check of the recorded mode against the one a command asks for, the one-time creation
 * of that file, and a separate marker naming the daemon's runtime directory. The tests build their
 * state in temporary directories and often write the files directly, so that a reader meets
 * content its writer would refuse. A directory without a policy file counts as "native", and
 * several expectations rest on that. Many error texts are compared in full, so rewording a message
 * means changing it here too.
 */
#include "apps/cli/connector/state/supervision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/cli/connector/state/state.h"
#include "base/context.h"
#include "base/fs.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

// Also the exact bytes that EstablishExternalRuntimeMode must write: its test compares the whole
// file with this string, so key order and spacing count there, although the reader accepts other
// spacing.
constexpr std::string_view kPolicy = R"({"schema_version":1,"supervision":"external"})";

TEST(SupervisionTest, PolicyFileIsReadStrictly) {
  struct Case {
    std::string name;
    std::string content;
    unsigned mode;
    std::string want;  // error text; empty: external
  } cases[] = {
      {"valid", std::string(kPolicy), 0600, ""},
      {"valid with white space", "{ \"schema_version\": 1, \"supervision\": \"external\" }\n", 0600, ""},
      {"names native", R"({"schema_version":1,"supervision":"native"})", 0600,
       "invalid runtime supervision policy: requires schema 1 with external supervision"},
      {"schema 2", R"({"schema_version":2,"supervision":"external"})", 0600,
       "invalid runtime supervision policy: requires schema 1 with external supervision"},
      {"empty", "", 0600, "runtime supervision policy: must hold between 1 and 4096 bytes"},
      {"oversized", std::string(4097, ' '), 0600, "runtime supervision policy: must hold between 1 and 4096 bytes"},
      {"repeated key", R"({"schema_version":1,"supervision":"external","supervision":"external"})", 0600,
       R"(invalid runtime supervision policy: duplicate JSON field "supervision")"},
      {"wrong mode", std::string(kPolicy), 0644,
       "runtime supervision policy: connector state file has mode 0644, want 0600"},
  };
  // A new directory for each case keeps one case's file and mode from reaching the next. The 4097
  // spaces are one byte over the limit and report the size, not bad JSON, so the size is judged
  // before the content.
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    tmp.WriteFile("runtime_mode.json", c.content, c.mode);
    base::Result<RuntimeSupervision> got = ReadRuntimeSupervision(tmp.path());
    if (c.want.empty()) {
      // A failed read is turned into a string as well, so that the test prints its message instead
      // of dereferencing a result that holds no value.
      EXPECT_EQ(got ? *got : "error: " + got.error().Message(), "external") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }

  // Kept out of the table because an unknown member is recognised by its error kind, while the
  // table compares message texts.
  testsupport::TempDir tmp;
  // The comma operator finishes writing the file before the read starts; the outer parentheses
  // keep the comma from being taken as the start of another declarator.
  base::Result<RuntimeSupervision> extra =
      (tmp.WriteFile("runtime_mode.json", R"({"schema_version":1,"supervision":"external","x":1})"),
       ReadRuntimeSupervision(tmp.path()));
  ASSERT_FALSE(extra);
  EXPECT_TRUE(base::Is(extra.error(), base::json::ErrUnknownMember)) << extra.error().Message();

  // The link will point at a valid policy, so only the link itself can be the reason for the
  // refusal.
  std::string real = tmp.WriteFile("real.json", std::string(kPolicy));
  // The name still holds the file from the unknown-member check, and symlink fails on a name that
  // exists.
  unlink(tmp.Join("runtime_mode.json").c_str());
  ASSERT_EQ(symlink(real.c_str(), tmp.Join("runtime_mode.json").c_str()), 0);
  base::Result<RuntimeSupervision> linked = ReadRuntimeSupervision(tmp.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "runtime supervision policy: must be a non-symlink regular file");
}

// A base::Error tests true when it holds an error, so EXPECT_FALSE here means that the requested
// mode was accepted.
TEST(SupervisionTest, RequireRuntimeSupervision) {
  testsupport::TempDir native;
  testsupport::TempDir external;
  external.WriteFile("runtime_mode.json", std::string(kPolicy));
  base::env::MapEnv none;
  EXPECT_FALSE(RequireRuntimeSupervision(native.path(), "native", none));
  EXPECT_FALSE(RequireRuntimeSupervision(external.path(), "external", none));

  // The two mismatches give different advice: a native directory cannot simply be switched, so the
  // user is sent to enroll an empty one, while for an external directory adding the flag is
  // enough.
  base::Error want_external = RequireRuntimeSupervision(native.path(), "external", none);
  EXPECT_TRUE(base::Is(want_external, ErrRuntimeSupervision));
  EXPECT_EQ(want_external.Message(),
            "runtime supervision is \"native\", not \"external\"; enroll a dedicated empty state directory first with "
            "zarn login --anonymous --supervision external or zarn login --enrollment-token-file <path> "
            "--supervision external");
  base::Error want_native = RequireRuntimeSupervision(external.path(), "native", none);
  EXPECT_TRUE(base::Is(want_native, ErrRuntimeSupervision));
  EXPECT_EQ(want_native.Message(),
            "runtime supervision is \"external\", not \"native\"; run this command with --supervision external");

  // Mode names are matched with their case, unlike the provider names below.
  EXPECT_EQ(RequireRuntimeSupervision(native.path(), "Native", none).Message(),
            "invalid daemon supervision \"Native\": must be native or external");

  // The file and TPM providers leave the decision to the recorded policy, whatever their case.
  for (std::string_view provider : {"TPM", "File"}) {
    base::env::MapEnv env{{"OMBRIX_KEY_PROVIDER", std::string(provider)}};
    EXPECT_FALSE(RequireRuntimeSupervision(native.path(), "native", env)) << provider;
    EXPECT_TRUE(base::Is(RequireRuntimeSupervision(external.path(), "native", env), ErrRuntimeSupervision));
  }
  // Another provider is refused before the directory is read (even one that cannot be read).
  base::env::MapEnv kms{{"OMBRIX_KEY_PROVIDER", " aws-kms "}};
  // The provider was set with spaces around it, and the expected message shows it without them, so
  // the value is trimmed before it is used.
  base::Error sealed = RequireRuntimeSupervision("/nonexistent/state", "native", kms);
  EXPECT_TRUE(base::Is(sealed, ErrAgentStateEnvelope));
  EXPECT_TRUE(sealed.Message().starts_with(
      "agent state envelope: OMBRIX_KEY_PROVIDER=\"aws-kms\" selects a sealed agent state envelope, which only an "
      "external supervisor can serve; run every command with --supervision external; or, if this state directory "
      "holds plaintext state or none yet, set OMBRIX_KEY_PROVIDER=file for the plaintext envelope"))
      << sealed.Message();
  // The same provider is accepted once external supervision is both recorded and requested; it
  // rules out native only.
  EXPECT_FALSE(RequireRuntimeSupervision(external.path(), "external", kms));
}

TEST(SupervisionTest, EstablishExternalRuntimeMode) {
  base::Context ctx = base::Background();
  testsupport::TempDir tmp;
  std::string dir = tmp.Join("fresh");
  // The test does not make the directory "fresh", so the call has to create it along with the
  // policy file.
  ASSERT_FALSE(EstablishExternalRuntimeMode(ctx, dir, base::RealClock()));
  struct stat first {};
  ASSERT_EQ(stat((dir + "/runtime_mode.json").c_str(), &first), 0);
  EXPECT_EQ(base::fs::ReadFileAt(base::fs::kCwd, dir + "/runtime_mode.json", 4096).value_or(""), kPolicy);
  // A second call changes nothing.
  ASSERT_FALSE(EstablishExternalRuntimeMode(ctx, dir, base::RealClock()));
  struct stat second {};
  ASSERT_EQ(stat((dir + "/runtime_mode.json").c_str(), &second), 0);
  // Equal content would not tell an untouched file from one replaced through a rename; the same
  // inode number shows that no new file took the name.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(ReadRuntimeSupervision(dir).value_or(""), "external");

  testsupport::TempDir used;
  used.WriteFile("local_shares.json", "{}");
  used.WriteFile("terms-notice-version", "2.0");
  base::Error err = EstablishExternalRuntimeMode(ctx, used.path(), base::RealClock());
  EXPECT_TRUE(base::Is(err, ErrRuntimeSupervision));
  EXPECT_EQ(err.Message(),
            "runtime supervision: state directory is not a fresh external namespace: local_shares.json already "
            "exists; use a dedicated empty state directory");
  // The refused call must not leave a policy file behind, so the directory still reads as native.
  EXPECT_EQ(ReadRuntimeSupervision(used.path()).value_or(""), "native");
}

TEST(SupervisionTest, DaemonRuntimeMarker) {
  testsupport::TempDir tmp;
  // A missing marker is a success with an empty path. The fallback "?" appears only on an error,
  // which keeps the two outcomes apart.
  EXPECT_EQ(ReadDaemonRuntimeDir(tmp.path()).value_or("?"), "");
  ASSERT_FALSE(WriteDaemonRuntimeDir(tmp.path(), "/run/user/1000/zarn"));
  // The marker is a bare JSON string, quotes included, with no newline after it.
  EXPECT_EQ(base::fs::ReadFileAt(base::fs::kCwd, tmp.Join("daemon-runtime-dir.json"), 4096).value_or(""),
            "\"/run/user/1000/zarn\"");
  EXPECT_EQ(ReadDaemonRuntimeDir(tmp.path()).value_or("?"), "/run/user/1000/zarn");

  for (std::string_view bad : {"/run/zarn/", "/run/../zarn", "run/zarn", "/"}) {
    EXPECT_EQ(WriteDaemonRuntimeDir(tmp.path(), bad).Message(), "daemon runtime directory must be clean and absolute")
        << bad;
  }
  // These markers bypass the writer, so the reader has to repeat the path checks itself. The
  // number 7 is valid JSON but no string, so it fails earlier, while decoding, with another
  // message.
  for (std::string_view marker : {R"("/")", R"("/run/../etc")", R"("relative")", R"(7)"}) {
    tmp.WriteFile("daemon-runtime-dir.json", marker);
    base::Result<std::string> got = ReadDaemonRuntimeDir(tmp.path());
    ASSERT_FALSE(got) << marker;
    if (marker != "7") {
      EXPECT_EQ(got.error().Message(), "daemon runtime marker must name a clean absolute directory") << marker;
    } else {
      EXPECT_TRUE(got.error().Message().starts_with("decode daemon runtime marker: ")) << got.error().Message();
    }
  }
  // "//" names the root just as "/" does, and both functions refuse it as a state directory.
  for (std::string_view state : {"/", "//", "relative"}) {
    std::string want = "daemon state directory must be absolute and below the filesystem root";
    EXPECT_EQ(ReadDaemonRuntimeDir(state).error().Message(), want);
    EXPECT_EQ(WriteDaemonRuntimeDir(state, "/run/zarn").Message(), want);
  }

  // The marker file left by the loop above has to go first, since mkdir fails on an existing name.
  unlink(tmp.Join("daemon-runtime-dir.json").c_str());
  ASSERT_EQ(mkdir(tmp.Join("daemon-runtime-dir.json").c_str(), 0700), 0);
  EXPECT_EQ(WriteDaemonRuntimeDir(tmp.path(), "/run/zarn").Message(),
            "daemon runtime marker " + tmp.Join("daemon-runtime-dir.json") +
                " must be a regular file; remove it before restarting");
  EXPECT_EQ(ReadDaemonRuntimeDir(tmp.path()).error().Message(), "daemon runtime marker must be a bounded regular file");
}

}  // namespace
}  // namespace cli::local::state
