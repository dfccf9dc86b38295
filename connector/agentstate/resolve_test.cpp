/*
 * Checks how the key provider for a state directory is picked from the OMBRIX_KEY_PROVIDER
 * setting, the envelope files found there and, for an empty directory, a TPM probe. ResolveTest
 * swaps in a fake environment, a counting probe and a counting default choice, then runs the
 * resolver through a pinned view and a path view of one directory and compares the answers.
 * ProbeTest fakes just the probe and drives the real cache and default choice in front of it. The
 * cached outcome outlives a fixture, so both reset it before and after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/log_capture_testing.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

using ::testing::HasSubstr;

// The provider goes in without JSON escaping, so pass plain names. The ciphertext is a dummy, as
// resolution needs no more than the provider name.
std::string Sealed(std::string_view provider) {
  return R"({"version":1,"provider_id":")" + std::string(provider) + R"(","ciphertext":"x"})";
}

// A state directory with its environment, resolved through either view.
class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest()
      : ops_(Ops{.env = [this]() -> const base::env::Env& { return env_; },
                 .probeTPMOnce =
                     [this] {
                       ++probes_;
                       return probe_;
                     },
                 .chooseDefaultKeyProvider =
                     [this]() -> base::Result<std::string> {
                   ++defaults_;
                   return std::string("chosen");
                 }}) {
    resetTPMProbeCache();
    EXPECT_EQ(mkdir(Dir().c_str(), 0700), 0);
  }
  ~ResolveTest() override { resetTPMProbeCache(); }

  std::string Dir() const { return tmp_.Join("state"); }
  // The default mode matters: the pinned view refuses an envelope with mode 0644.
  void Put(std::string_view name, std::string_view content, mode_t mode = 0600) {
    tmp_.WriteFile("state/" + std::string(name), content, mode);
  }
  // The outcome through the pinned and the path view: the name, or "error: " and the message.
  std::pair<std::string, std::string> Both(bool allow_probe = true) {
    // Folding value and failure into one string lets EXPECT_EQ compare whole outcomes; the prefix
    // keeps an error from passing for a provider name.
    auto text = [](const base::Result<std::string>& r) {
      return r ? *r : "error: " + r.error().Message();
    };
    auto pinned = pinnedfs::OpenPrivate(Dir(), 0700);
    EXPECT_TRUE(pinned);
    std::string a = text(resolveKeyProvider(pinnedEnvelopeView(**pinned), allow_probe));
    std::string b = text(resolveKeyProvider(pathEnvelopeView(Dir()), allow_probe));
    return {a, b};
  }
  std::string One(bool allow_probe = true) {
    auto [a, b] = Both(allow_probe);
    EXPECT_EQ(a, b);
    return a;
  }

  testsupport::TempDir tmp_;
  base::env::MapEnv env_;
  ScopedOps ops_;
  int probes_ = 0;
  int defaults_ = 0;
  // An empty Error stands for a successful probe.
  base::Error probe_;
};

TEST_F(ResolveTest, DecidesByTheSettingAndTheEnvelope) {
  const std::string both = "error: agent state directory contains both agent_state.json and "
                           "agent_state.sealed.json; exactly one native state envelope is allowed";
  struct Case {
    std::string setting;  // "" for unset
    std::string plain;    // content of agent_state.json, "" for none
    std::string sealed;   // content of agent_state.sealed.json, "" for none
    std::string want;
  };
  // The first two rows differ in the setting alone and give the same error, so two envelopes are
  // refused whatever the setting says. " FILE " resolves to "file", so the setting is trimmed and
  // its case ignored. With no setting, an envelope sealed by tpm opens by its own name, while one
  // sealed by gcp-kms still needs the variable.
  const Case cases[] = {
      {"", "{}", Sealed("tpm"), both},
      {"file", "{}", Sealed("tpm"), both},
      {"file", "", Sealed("tpm"),
       "error: OMBRIX_KEY_PROVIDER=file conflicts with existing agent_state.sealed.json; provider "
       "changes are not an in-place migration"},
      {" FILE ", "{}", "", "file"},
      {"file", "", "", "file"},
      {"aws-kms", "{}", "",
       "error: OMBRIX_KEY_PROVIDER=aws-kms conflicts with existing agent_state.json; provider "
       "changes are not an in-place migration"},
      {"aws-kms", "", Sealed("tpm"),
       "error: OMBRIX_KEY_PROVIDER=aws-kms conflicts with agent_state.sealed.json sealed by "
       "\"tpm\"; provider changes are not an in-place migration"},
      {"aws-kms", "", Sealed("aws-kms"), "aws-kms"},
      {"local-key", "", "", "local-key"},
      {"aws-kms", "", R"({"provider_id":""})",
       "error: agent_state.sealed.json has no provider_id; the envelope is corrupt"},
      {"bogus", "", "",
       "error: OMBRIX_KEY_PROVIDER must be one of file, aws-kms, gcp-kms, aws-nitro, "
       "gcp-confidential-space, local-key, tpm; got \"bogus\""},
      {"", "{}", "", "file"},
      {"", "", "", "chosen"},
      {"", "", Sealed("tpm"), "tpm"},
      {"", "", Sealed("gcp-kms"),
       "error: agent_state.sealed.json is sealed by the \"gcp-kms\" key provider; set "
       "OMBRIX_KEY_PROVIDER=gcp-kms and its companion variables to open it"},
      {"", "", Sealed("file"),
       "error: agent_state.sealed.json names the \"file\" provider, which never seals state; the "
       "envelope is corrupt"},
      {"", "", Sealed("kms-9"),
       "error: agent_state.sealed.json names unknown key provider \"kms-9\"; the envelope is "
       "corrupt or was written by a newer release"},
      {"", "", R"({"other":1})",
       "error: agent_state.sealed.json does not name its key provider; set OMBRIX_KEY_PROVIDER "
       "to the provider that sealed it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " | " + c.plain + " | " + c.sealed);
    // A file left by the previous row could turn this one into the two-envelope error. The file
    // may not exist, so the result is ignored.
    unlink((Dir() + "/agent_state.json").c_str());
    unlink((Dir() + "/agent_state.sealed.json").c_str());
    if (!c.plain.empty()) Put("agent_state.json", c.plain);
    if (!c.sealed.empty()) Put("agent_state.sealed.json", c.sealed);
    if (c.setting.empty()) {
      env_.Unset("OMBRIX_KEY_PROVIDER");
    } else {
      env_.Set("OMBRIX_KEY_PROVIDER", c.setting);
    }
    EXPECT_EQ(One(), c.want);
  }
  EXPECT_EQ(defaults_, 2);  // once per view, only for the empty directory
  EXPECT_EQ(probes_, 0);
}

TEST_F(ResolveTest, RefusesEnvelopesThatAreNotJSONOrTooLarge) {
  const std::string big_head = R"({"provider_id":"tpm","pad":")";
  const size_t limit = 2097152;
  struct Case {
    std::string content;
    std::string want;
  };
  // The last two rows straddle the limit. The closing quote and brace take 2 bytes, so head +
  // (limit - head - 2) + 2 is exactly 2097152 and is accepted, while one more x gives 2097153 and
  // is refused. An empty want means the envelope resolves to tpm.
  const Case cases[] = {
      {"not json", "agent_state.sealed.json is not valid JSON; the envelope is corrupt: "},
      {R"({"provider_id":7})", "agent_state.sealed.json is not valid JSON; the envelope is corrupt"},
      {"[]", "agent_state.sealed.json is not valid JSON; the envelope is corrupt"},
      {big_head + std::string(limit - big_head.size() - 2, 'x') + "\"}", ""},
      {big_head + std::string(limit - big_head.size() - 1, 'x') + "\"}",
       "agent_state.sealed.json exceeds 2097152 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    Put("agent_state.sealed.json", c.content);
    auto [pinned, path] = Both();
    EXPECT_EQ(pinned, path);
    if (c.want.empty()) {
      EXPECT_EQ(pinned, "tpm");
    } else {
      EXPECT_THAT(pinned, HasSubstr(c.want));
    }
  }
}

TEST_F(ResolveTest, OnlyThePinnedViewRequiresAPrivateSingleLinkEnvelope) {
  Put("agent_state.sealed.json", Sealed("tpm"), 0644);
  auto [pinned, path] = Both();
  EXPECT_THAT(pinned, HasSubstr("error: "));
  EXPECT_EQ(path, "tpm");

  // The mode is put right first, so that the second hard link, which raises the link count to 2,
  // is what the pinned view refuses next.
  chmod((Dir() + "/agent_state.sealed.json").c_str(), 0600);
  ASSERT_EQ(link((Dir() + "/agent_state.sealed.json").c_str(), tmp_.Join("second").c_str()), 0);
  std::tie(pinned, path) = Both();
  EXPECT_THAT(pinned, HasSubstr("error: "));
  EXPECT_EQ(path, "tpm");

  // A link under the envelope's name is an envelope, for both views.
  unlink((Dir() + "/agent_state.sealed.json").c_str());
  // The target does not exist, so following the link would make the directory look empty and give
  // "chosen". The answer "file" shows that the entry itself is what counts.
  ASSERT_EQ(symlink("/nonexistent", (Dir() + "/agent_state.json").c_str()), 0);
  EXPECT_EQ(One(), "file");
}

TEST_F(ResolveTest, ProbesOnlyWhereAllowedAndOnlyForAnExplicitTPMOnAnEmptyDirectory) {
  // Without leave to probe, an empty directory resolves to "file" directly and the default choice
  // is not consulted.
  EXPECT_EQ(One(false), "file");
  EXPECT_EQ(defaults_, 0);

  env_.Set("OMBRIX_KEY_PROVIDER", "tpm");
  EXPECT_EQ(One(false), "tpm");
  EXPECT_EQ(probes_, 0);
  probe_ = base::Errorf("%w: no device", ErrTPMUnavailable);
  EXPECT_EQ(One(), "error: OMBRIX_KEY_PROVIDER=tpm: TPM 2.0 is unavailable: no device");
  EXPECT_EQ(probes_, 1);  // the outcome is kept

  // An existing sealed envelope never touches the TPM.
  resetTPMProbeCache();
  Put("agent_state.sealed.json", Sealed("tpm"));
  EXPECT_EQ(One(), "tpm");
  // The cache was just cleared and probe_ still holds a failure, so a probe here would raise the
  // count to 2 and turn the result into an error.
  EXPECT_EQ(probes_, 1);
}

TEST_F(ResolveTest, ResolveKeyProviderUsesTheResolvedPathAndCreatesNothing) {
  EXPECT_EQ(*ResolveKeyProvider(Dir() + "/./"), "chosen");
  // A directory that does not exist resolves like an empty one.
  auto missing = ResolveKeyProvider(tmp_.Join("absent"));
  EXPECT_EQ(*missing, "chosen");
  EXPECT_NE(access(tmp_.Join("absent").c_str(), F_OK), 0);
}

// ---- the probe and the default choice

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest()
      : ops_(Ops{.probeTPMOnce = [this] {
          // The count goes up before the gate, so a blocked probe is already counted. entered_
          // tells the test that a probe is inside, and release_ lets it finish.
          ++probes_;
          if (gate_) {
            entered_ = true;
            while (!release_) std::this_thread::yield();
          }
          return outcome_;
        }}) {
    resetTPMProbeCache();
  }
  ~ProbeTest() override { resetTPMProbeCache(); }

  ScopedOps ops_;
  // The counter and the flags are atomic because probes also run on other threads. outcome_ is a
  // plain field, so set it only while no such thread is running.
  std::atomic<int> probes_ = 0;
  std::atomic<bool> gate_ = false, entered_ = false, release_ = false;
  base::Error outcome_;
};

TEST_F(ProbeTest, KeepsEveryOutcomeButNotResponding) {
  outcome_ = base::Errorf("%w: busy", ErrTPMNotResponding);
  EXPECT_TRUE(base::Is(ProbeTPM(), ErrTPMNotResponding));
  EXPECT_TRUE(base::Is(ProbeTPM(), ErrTPMNotResponding));
  EXPECT_EQ(probes_, 2);

  // Anything that is not one of the two kinds is taken as not responding.
  outcome_ = base::NewError("library failure");
  EXPECT_TRUE(base::Is(ProbeTPM(), ErrTPMNotResponding));
  EXPECT_EQ(probes_, 3);

  outcome_ = {};
  EXPECT_FALSE(ProbeTPM());
  // The success from the previous call is kept, so this new outcome is not asked for: the probe
  // count stays at 4 and the call still succeeds.
  outcome_ = base::Errorf("%w: gone", ErrTPMUnavailable);
  EXPECT_FALSE(ProbeTPM());
  EXPECT_EQ(probes_, 4);
}

TEST_F(ProbeTest, TwoConcurrentProbesRunOne) {
  gate_ = true;
  base::Error first, second;
  std::thread a([&] { first = ProbeTPM(); });
  while (!entered_) std::this_thread::yield();
  // The first probe is known to be running here. Nothing waits for b to reach it, so b may join
  // the running probe or find its kept success; the count is 1 either way.
  std::thread b([&] { second = ProbeTPM(); });
  release_ = true;
  a.join();
  b.join();
  EXPECT_EQ(probes_, 1);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
}

TEST_F(ProbeTest, DefaultChoiceFollowsTheProbe) {
  LogCapture log;

  EXPECT_EQ(*chooseDefaultKeyProvider(), "tpm");

  resetTPMProbeCache();
  outcome_ = base::Errorf("%w: no device", ErrTPMUnavailable);
  EXPECT_EQ(*chooseDefaultKeyProvider(), "file");
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::kDebug);
  EXPECT_EQ(records[0].message, "no usable TPM; new agent state will be plaintext");

  resetTPMProbeCache();
  // A TPM that is merely busy gives an error and not "file": falling back here would write
  // plaintext on a machine that may well have a TPM, so that choice is left to the setting.
  outcome_ = base::Errorf("%w: busy", ErrTPMNotResponding);
  auto refused = chooseDefaultKeyProvider();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTPMNotResponding));
  EXPECT_EQ(refused.error().Message(),
            "TPM 2.0 is not responding: busy; retry, or set OMBRIX_KEY_PROVIDER=file to create "
            "plaintext state");
}

}  // namespace
}  // namespace connector::agentstate
