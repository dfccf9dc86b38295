/*
 * Drives the store and the read-only reader against real directories, with a fake environment, a
 * fake TPM probe and a fixed local key in place of each key provider. Most tests open a store,
 * save a record through the handed-off SDK state, then change the directory, the setting or the
 * provider and look at errors, log messages and the files left behind. The probe cache and the
 * file fault hook are shared beyond one test, so the fixture clears both when it ends.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/log_capture_testing.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every entry below dir, recursively, with its mode.
std::vector<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  // The marker keeps a directory that cannot be opened distinct from an empty one.
  if (d == nullptr) return {"<missing>"};
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat describes a symlink itself, so a link to a directory is listed but not entered.
    lstat((dir + "/" + name).c_str(), &st);
    // to_string prints the mode in decimal: 0600 shows as 384, 0700 as 448 and 0777 as 511.
    out.push_back(prefix + name + " " + std::to_string(st.st_mode & 07777));
    if (S_ISDIR(st.st_mode)) {
      for (auto& sub : Tree(dir + "/" + name, prefix + name + "/")) out.push_back(sub);
    }
  }
  closedir(d);
  // readdir promises no order, so the list is sorted before it is compared.
  std::sort(out.begin(), out.end());
  return out;
}

const char kNotOpen[] =
    "zarn: agent state namespace continuity lost: Connector SDK state store is not open";

class SDKStoreTest : public ::testing::Test {
 protected:
  SDKStoreTest()
      : ops_(Ops{
            .env = [this]() -> const base::env::Env& { return env_; },
            .newKeyProvider = [](std::string_view) -> base::Result<std::shared_ptr<KeyProvider>> {
              // The requested name is ignored, so "tpm" can seal without a device. The key is the
              // same on each call, which lets a reopened store work with an envelope sealed
              // before.
              return newLocalKeyProviderOwned(
                  base::SecretBytes(base::BytesOf(std::string(32, 'k'))));
            },
            .probeTPMOnce =
                [this] {
                  ++probes_;
                  return probe_;
                }}),
        log_() {
    resetTPMProbeCache();
  }
  ~SDKStoreTest() override {
    resetTPMProbeCache();
    // The hook may hold references to a test's locals, so it must not outlive the test.
    base::fs::SetFaultHook(nullptr);
  }

  std::string Dir() const { return tmp_.Join("state"); }
  void MakeDir() { ASSERT_EQ(mkdir(Dir().c_str(), 0700), 0); }
  // Returns null after recording a failure, so callers assert the result before using it.
  std::unique_ptr<SDKStore> Open(std::string_view agent_id = "") {
    auto store = NewSDKStore(Dir(), agent_id);
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  // Saves through Handoff, so a closed or replaced store comes back as an error here. The fixed
  // identifier replaces the one in the new record.
  base::Error Save(SDKStore& store) {
    auto state = store.Handoff();
    if (!state) return state.error();
    auto record = sdk::zarn::newAgentState();
    if (!record) return record.error();
    record->AgentID = "agt_0123456789abcdef";
    return (*state)->SaveAgentState(base::Background(), *record);
  }

  testsupport::TempDir tmp_;
  base::env::MapEnv env_;
  ScopedOps ops_;
  int probes_ = 0;
  // By default there is no usable TPM, so a fresh directory without a setting gets a plaintext
  // store.
  base::Error probe_ = base::Errorf("%w: none here", ErrTPMUnavailable);
  LogCapture log_;
};

TEST_F(SDKStoreTest, RefusesALegacyOrAmbiguousLayoutWithoutTouchingIt) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  const std::string legacy = "legacy pre-native agent state found in " + tmp_.Join("state");
  // Files are given out of table order in the second row: public_key before agent_id still reports
  // "agent_id, public_key". The agent_state.json beside them is not listed, as it is not a legacy
  // name.
  const Case cases[] = {
      {{"etc/server.toml"}, legacy + " (etc/server.toml); this greenfield cutover"},
      {{"public_key", "agent_id", "agent_state.json"}, legacy + " (agent_id, public_key);"},
      {{"tunnel_identities.json", "etc/config.toml", "etc/server.toml"},
       legacy + " (tunnel_identities.json, etc/config.toml, etc/server.toml);"},
      {{"agent_state.json", "agent_state.sealed.json"},
       "agent state directory contains both agent_state.json and agent_state.sealed.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files[0]);
    std::filesystem::remove_all(Dir());
    MakeDir();
    for (const auto& f : c.files) {
      // The result is ignored because a second etc/ file finds the directory already made.
      if (f.starts_with("etc/")) mkdir((Dir() + "/etc").c_str(), 0700);
      tmp_.WriteFile("state/" + f, "{}");
    }
    auto before = Tree(Dir());
    auto store = NewSDKStore(Dir(), "");
    ASSERT_FALSE(store);
    EXPECT_THAT(store.error().Message(), HasSubstr(c.want));
    auto reader = OpenSDKStateReader(Dir(), "");
    ASSERT_FALSE(reader);
    EXPECT_THAT(reader.error().Message(), HasSubstr(c.want));
    // Names and modes must match the snapshot after both refusals, so neither open may leave a
    // lock or temporary file behind.
    EXPECT_EQ(Tree(Dir()), before);
  }
}

TEST_F(SDKStoreTest, PlaintextStoreLivesUntilClose) {
  auto store = Open();
  ASSERT_TRUE(store);
  {
    base::Error err = Save(*store);
    ASSERT_FALSE(err) << err.Message();
  }
  auto state = store->Handoff();
  ASSERT_TRUE(state);
  auto loaded = (*state)->LoadAgentState(base::Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(access((Dir() + "/agent_state.json").c_str(), F_OK), 0);

  ASSERT_FALSE(store->RequestRegistrationRefresh("key rotated"));
  auto marker = store->LoadRegistrationRefreshMarker();
  ASSERT_TRUE(marker) << marker.error().Message();
  EXPECT_TRUE(marker->second);
  EXPECT_EQ(marker->first.Reason, "key rotated");
  ASSERT_FALSE(store->ClearRegistrationRefreshMarker());
  // After the clear the load still succeeds; the false flag is what says there is no marker.
  EXPECT_FALSE(store->LoadRegistrationRefreshMarker()->second);

  // The handed-off pointer in state is still held here, so this also closes a store whose SDK
  // object has another owner.
  base::Error first = store->Close();
  EXPECT_FALSE(first);
  EXPECT_EQ(store->Close().Message(), first.Message());
  for (const base::Error& err : {store->Handoff().error(), store->ValidateContinuity(),
                                 store->RequestRegistrationRefresh("x")}) {
    EXPECT_EQ(err.Message(), kNotOpen);
    EXPECT_TRUE(base::Is(err, sdk::zarn::ErrAgentStateNamespaceLost));
  }
  EXPECT_EQ(probes_, 1);  // the fresh directory's default choice
}

TEST_F(SDKStoreTest, LeftoversOfKilledWritesGoWhenTheirWriterOpens) {
  auto store = Open();
  ASSERT_TRUE(store);
  {
    base::Error err = Save(*store);
    ASSERT_FALSE(err) << err.Message();
  }
  ASSERT_FALSE(store->Close());

  // What killed saves leave: temporary files of the marker and of the state record.
  auto digest = base::Sha256(base::BytesOf("agent_state.json"));
  // The name carries the first 4 bytes of the SHA-256 of "agent_state.json" as 8 hex digits, which
  // ties the temporary file to that one target, followed by 32 more characters.
  const std::string state_temp = ".zarn-agent-state-" +
                                 base::EncodeHex(std::span<const uint8_t>(digest).first(4)) + "-" +
                                 std::string(32, 'a');
  const std::string marker_temp = ".registration_refresh.json.tmp-0123456789abcdef";
  tmp_.WriteFile("state/" + state_temp, "{\"private_key\":\"...\"}", 0600);
  tmp_.WriteFile("state/" + marker_temp, "{}", 0600);
  // Names of that shape that are not regular files, or that other writers use, stay.
  ASSERT_EQ(
      symlink("/etc/passwd", (Dir() + "/.registration_refresh.json.tmp-1111111111111111").c_str()),
      0);
  ASSERT_EQ(mkdir((Dir() + "/.registration_refresh.json.tmp-2222222222222222").c_str(), 0700), 0);
  tmp_.WriteFile("state/.zarn-sealed-agent-state-00000000-" + std::string(32, 'b'), "", 0600);

  // The marker's leftover goes during this open. The tree is compared only after the save below,
  // so the test does not fix whether the open or the save removes the state record's leftover.
  store = Open();
  ASSERT_TRUE(store);
  {
    base::Error err = Save(*store);
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{
                             ".registration_refresh.json.tmp-1111111111111111 511",
                             ".registration_refresh.json.tmp-2222222222222222 448",
                             ".zarn-sealed-agent-state-00000000-" + std::string(32, 'b') + " 384",
                             "agent_state.json 384", "agent_state.json.lock 384"}));
  ASSERT_FALSE(store->Close());
}

TEST_F(SDKStoreTest, ReportsAReplacedDirectory) {
  auto store = Open();
  ASSERT_TRUE(store);
  // The pinned directory lives on under its new name, and the new one has the same path and mode.
  // What differs is which directory the path leads to.
  ASSERT_EQ(rename(Dir().c_str(), tmp_.Join("moved").c_str()), 0);
  MakeDir();
  base::Error err = store->ValidateContinuity();
  EXPECT_TRUE(base::Is(err, sdk::zarn::ErrAgentStateNamespaceLost));
  EXPECT_THAT(err.Message(), StartsWith("zarn: agent state namespace continuity lost: validate "
                                        "Connector state namespace: "));
  // The first check already fails, so the marker operation is not run on either directory.
  EXPECT_TRUE(
      base::Is(store->MarkRegistrationRefreshAttempted(), sdk::zarn::ErrAgentStateNamespaceLost));
  base::Error closed = store->Close();
  // Both checks fail and both are reported, which shows that the first failure did not cut the
  // close short.
  EXPECT_THAT(closed.Message(), HasSubstr("validate Connector state namespace before SDK close"));
  EXPECT_THAT(closed.Message(), HasSubstr("validate Connector state namespace after SDK close"));
}

TEST_F(SDKStoreTest, SealsForEveryOtherProviderAndAnnouncesANewTPMStateOnce) {
  env_.Set("OMBRIX_KEY_PROVIDER", "tpm");
  probe_ = {};
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string notice =
      "new agent state in this directory will be sealed to the local TPM; it will not be "
      "readable on other hardware or after a TPM clear";
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{notice});
  // An explicit tpm on an empty directory is probed once before it is accepted.
  EXPECT_EQ(probes_, 1);
  ASSERT_EQ(log_.Records()[0].attrs.size(), 1u);
  EXPECT_EQ(log_.Records()[0].attrs[0].key, "key_provider");
  {
    base::Error err = Save(*store);
    ASSERT_FALSE(err) << err.Message();
  }
  ASSERT_FALSE(store->Close());
  EXPECT_EQ(access((Dir() + "/agent_state.sealed.json").c_str(), F_OK), 0);
  EXPECT_NE(access((Dir() + "/agent_state.json").c_str(), F_OK), 0);

  log_.Clear();
  // The provider now comes from the envelope, which names tpm. No notice follows, since the sealed
  // file was there before the open.
  env_.Unset("OMBRIX_KEY_PROVIDER");
  store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(log_.Messages().empty());
  EXPECT_FALSE(store->Close());

  // Another provider opens the same kind of store without the notice.
  std::filesystem::remove_all(Dir());
  // The directory has to go first: the envelope left there is sealed by tpm and would conflict
  // with this setting.
  env_.Set("OMBRIX_KEY_PROVIDER", "local-key");
  store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(log_.Messages().empty());
  {
    base::Error err = Save(*store);
    ASSERT_FALSE(err) << err.Message();
  }
  auto loaded = (*store->Handoff())->LoadAgentState(base::Background());
  EXPECT_TRUE(loaded) << loaded.error().Message();
  EXPECT_FALSE(store->Close());
}

TEST_F(SDKStoreTest, ProviderAndIdentifierFailuresCloseThePin) {
  env_.Set("OMBRIX_KEY_PROVIDER", "local-key");
  // The leading space makes the identifier invalid. The directory did not exist, so this failed
  // open also creates it for the calls below.
  auto bad_id = NewSDKStore(Dir(), " padded-id");
  ASSERT_FALSE(bad_id);
  EXPECT_THAT(bad_id.error().Message(),
              StartsWith("initialize sealed agent state: zarn: invalid bootstrap config: "
                         "expected sealed agent id: "));

  // Only newKeyProvider is replaced. The setting in env_ still applies, as the local-key in the
  // messages below shows.
  ScopedOps no_provider(Ops{
      .newKeyProvider = [](std::string_view name) -> base::Result<std::shared_ptr<KeyProvider>> {
        return std::unexpected(base::Errorf("no %s here", name));
      }});
  auto refused = NewSDKStore(Dir(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "initialize local-key state key wrapper: no local-key here");
  // The same failure says "unwrapper" in the reader and "wrapper" in the store, so the message
  // tells which side was opening.
  auto reader = OpenSDKStateReader(Dir(), "");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().Message(),
            "initialize local-key state key unwrapper: no local-key here");
}

// ---- the reader

TEST_F(SDKStoreTest, ReaderCreatesNothingAndNeverProbes) {
  auto missing = OpenSDKStateReader(Dir(), "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(),
              StartsWith("open native agent state directory read-only: "));
  EXPECT_NE(access(Dir().c_str(), F_OK), 0);

  MakeDir();
  auto reader = OpenSDKStateReader(Dir(), "");
  ASSERT_TRUE(reader) << reader.error().Message();
  // Opening a reader on an empty directory succeeds; the missing record shows up at the load.
  EXPECT_FALSE((*reader)->LoadAgentState(base::Background()));
  EXPECT_EQ(probes_, 0);
  // Neither the open nor the failed load may leave a file, not even a lock.
  EXPECT_TRUE(Tree(Dir()).empty());
  base::Error first = (*reader)->Close();
  EXPECT_EQ((*reader)->Close().Message(), first.Message());
  EXPECT_EQ((*reader)->LoadAgentState(base::Background()).error().Message(),
            "zarn: agent state namespace continuity lost: Connector SDK state reader is not open");

  // The provider name is all this envelope needs: with no setting the reader refuses aws-kms
  // before a key provider is built.
  tmp_.WriteFile("state/agent_state.sealed.json", R"({"provider_id":"aws-kms"})");
  auto sealed = OpenSDKStateReader(Dir(), "");
  ASSERT_FALSE(sealed);
  EXPECT_THAT(sealed.error().Message(),
              StartsWith("agent_state.sealed.json is sealed by the \"aws-kms\" key provider"));
}

TEST_F(SDKStoreTest, ReaderReturnsNoRecordWhenTheDirectoryChangesDuringALoad) {
  auto store = Open();
  ASSERT_TRUE(store);
  {
    base::Error err = Save(*store);
    ASSERT_FALSE(err) << err.Message();
  }
  ASSERT_FALSE(store->Close());

  auto reader = OpenSDKStateReader(Dir(), "");
  ASSERT_TRUE(reader) << reader.error().Message();
  // This load shows that the record is readable, so the failure below comes from the change made
  // during the load.
  ASSERT_TRUE((*reader)->LoadAgentState(base::Background()));

  const std::string dir = Dir();
  bool changed = false;
  // The first "read" comes after the reader's opening check, so the change lands between its two
  // checks. Returning 0 lets the read go on as usual, and the flag limits the change to one.
  base::fs::SetFaultHook([&](std::string_view op) {
    if (op == "read" && !changed) {
      changed = true;
      // The file's content is untouched; the wider directory mode alone breaks what the pin
      // requires, and the closing check reports it.
      chmod(dir.c_str(), 0750);
    }
    return 0;
  });
  auto raced = (*reader)->LoadAgentState(base::Background());
  // Cleared before the assertions, since a failed one returns at once and the hook refers to
  // locals of this test.
  base::fs::SetFaultHook(nullptr);
  ASSERT_TRUE(changed);
  ASSERT_FALSE(raced);
  EXPECT_TRUE(base::Is(raced.error(), sdk::zarn::ErrAgentStateNamespaceLost));
  EXPECT_THAT(raced.error().Message(), HasSubstr("validate Connector state namespace: "));
  chmod(dir.c_str(), 0700);
}

}  // namespace
}  // namespace connector::agentstate
