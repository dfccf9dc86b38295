#include "apps/cli/cmd/client_open.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "apps/cli/auth/auth.h"
#include "apps/cli/cmd/native_fakes_testing.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/state/share_fixture_testing.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/strings.h"

namespace cli::cmd {
namespace {

using testing::fakeShareRegistry;
using testing::memoryAgentStateStore;
using testing::NativeFixture;

class ClientOpenTest : public NativeFixture {
 protected:
  // The account client and identity a login with the stand-in's API key brings.
  struct login {
    std::shared_ptr<api::AccountClient> client;
    std::shared_ptr<AccountIdentity> identity;
  };
  login accountLogin() {
    auto client = opts().apiClient(srv_->APIKey());
    EXPECT_TRUE(client.has_value());
    auto me = (*client)->Me(base::Background());
    EXPECT_TRUE(me.has_value());
    return {*client, std::make_shared<AccountIdentity>(*me)};
  }
};

TEST_F(ClientOpenTest, NewClientOpensOneRuntimeAndCachesTheClient) {
  globalOpts& o = opts();
  auto first = o.newClient(base::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = o.newClient(base::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(opens, 1);
  ASSERT_NE(o.registeredIdentity, nullptr);
  EXPECT_EQ(o.registeredIdentity->OwnerID, standin::kAccountOwnerID);
  EXPECT_EQ(o.nativeStateDir, h().tmp.path());
  EXPECT_EQ(registry->owner.id, standin::kAccountOwnerID);
  EXPECT_EQ(seen("/v1/me").size(), 1u);
  EXPECT_EQ(seen("/v1/me")[0].Header("Authorization"), "Bearer " + sdk::zarn::fixture::kDeviceKey);

  // What the runtime was opened with.
  EXPECT_EQ(config.StateDir, h().tmp.path());
  EXPECT_EQ(config.Hub.Host, "hub.zarn.test");
  EXPECT_EQ(config.Version, "4.8.0+cli");
  EXPECT_EQ(config.ClientBaseURL, srv_->BaseURL());
  EXPECT_EQ(config.RefreshMode, "auto");
  EXPECT_FALSE(config.Hostname.empty());
  EXPECT_TRUE(config.RecoveryCredentialProvider);

  // A second open in the same process is refused; closing forgets everything once.
  auto again = o.openNativeRegisteredClient(base::Background(), nullptr, "", nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "registered-device runtime is already open");
  EXPECT_FALSE(o.closeAPIClient());
  EXPECT_FALSE(o.closeAPIClient());
  EXPECT_EQ(runtime->closes, 1);
  EXPECT_EQ(o.registeredClient, nullptr);
  EXPECT_EQ(o.nativeStateStore, nullptr);
}

// Nothing is cached after a failure; once the runtime is open, a failure closes it and its close
// error is joined to the failure.
TEST_F(ClientOpenTest, FailuresLeaveNothingOpen) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // the failure's text, before any close error
    int exit;
    bool runtimeOpened;
  };
  const Case cases[] = {
      {"state dir", [&] { stateDirErr = base::NewError("no home"); }, "no home", 1, false},
      {"supervision", [&] { supervisionErr = base::NewError("runtime supervision: refused"); },
       "runtime supervision: refused", 1, false},
      {"hub", [&] { h().extra.push_back([](globalOpts& o) {
         o.resolveHubBootstrap = [] { return base::Result<std::shared_ptr<HubBootstrap>>(std::unexpected(base::NewError("hub off"))); };
       }); }, "hub off", 1, false},
      {"origin", [&] { h().env.Set("ZARN_ENDPOINT", "https://user@api.test/v1"); },
       "Zarn resource API URL must not contain userinfo, query, or fragment", 1, false},
      {"opener", [&] { openErr = base::NewError("runtime refused"); }, "runtime refused", 1, false},
      {"handoff", [&] { runtime->handoffErr = base::NewError("native runtime is closed"); }, "native runtime is closed", 1, true},
      {"me", [&] { arm("GET", "/v1/me", 401, "api_key_invalid"); }, "", 4, true},
      {"empty identity", [&] {
         standin::Fault f;
         f.method = "GET";
         f.path = "/v1/me";
         f.status = 200;
         f.body = R"({"data":{"owner_id":" "}})";
         f.headers = {{"Content-Type", "application/json"}};
         srv_->Faults().Add(f);
       }, "zarn: invalid API response", 10, true},
      {"registry", [&] { registryErr = base::NewError("registry damaged"); }, "registry damaged", 1, true},
      {"owner bound elsewhere", [&] { registry->owner = {"device:other", true}; }, "", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    runtime->closeErr = base::NewError("unlock state: busy");
    c.arrange();
    auto got = opts().newClient(base::Background());
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().Message();
    if (!c.want.empty()) {
      EXPECT_TRUE(text.starts_with(c.want)) << text;
    }
    EXPECT_EQ(text.ends_with("\nunlock state: busy"), c.runtimeOpened) << text;
    EXPECT_EQ(exitcode::FromError(got.error()), c.exit) << text;
    EXPECT_EQ(runtime->closes, c.runtimeOpened ? 1 : 0);
    EXPECT_EQ(runtime->recoveries, 0);
    EXPECT_EQ(opts().registeredClient, nullptr);
    EXPECT_EQ(opts().nativeRuntime, nullptr);
  }
}

TEST_F(ClientOpenTest, ARejectedDeviceCredentialIsRepairedOnlyWithExplicitAuthority) {
  struct Case {
    std::string name;
    bool authority;
    int status;
    std::string code;
    int recoveries;
    bool ok;
  };
  const Case cases[] = {
      {"login with a key", true, 401, "api_key_invalid", 1, true},
      {"ordinary command", false, 401, "api_key_invalid", 0, false},
      {"other code", true, 401, "api_key_revoked", 0, false},
      {"other status", true, 403, "api_key_invalid", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    opts();
    login l = c.authority ? accountLogin() : login{};
    arm("GET", "/v1/me", c.status, c.code);
    auto got = opts().openNativeRegisteredClient(base::Background(), l.client, c.authority ? srv_->APIKey() : "",
                                                 l.identity);
    EXPECT_EQ(runtime->recoveries, c.recoveries);
    EXPECT_EQ(got.has_value(), c.ok);
    if (c.recoveries == 1) {
      EXPECT_EQ(runtime->recoveredWith, (std::pair<int, std::string>{401, "api_key_invalid"}));
      EXPECT_EQ(runtime->recoveryCredential, srv_->APIKey());
      EXPECT_EQ(runtime->handoffs, 2);  // the store is taken again after the recovery
    }
    if (!c.ok) {
      EXPECT_EQ(exitcode::FromError(got.error()), c.status == 401 ? 4 : 6) << got.error().Message();
      EXPECT_EQ(runtime->closes, 1);
    }
  }

  // A recovery the runtime refuses ends the open and closes the runtime.
  reset();
  runtime->recoverErr = base::NewError("native device authorization recovery is not allowed");
  opts();
  login l = accountLogin();
  arm("GET", "/v1/me", 401, "api_key_invalid");
  auto got = opts().openNativeRegisteredClient(base::Background(), l.client, srv_->APIKey(), l.identity);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "native device authorization recovery is not allowed");
  EXPECT_EQ(runtime->closes, 1);
}

TEST_F(ClientOpenTest, StateOfAnotherAccountIsAConflict) {
  srv_->SetDeviceOwner("own_other");
  globalOpts& o = opts();
  login l = accountLogin();
  auto got = o.openNativeRegisteredClient(base::Background(), l.client, srv_->APIKey(), l.identity);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            base::Sprintf("registered device key %q in %q belongs to account %q, not %q; to switch accounts, first "
                          "revoke that device key in the Zarn dashboard, then move or remove the complete state "
                          "directory and run `zarn login` again; do not edit individual state files",
                          standin::kDeviceKeyID, h().tmp.path(), "own_other", standin::kAccountOwnerID));
  EXPECT_EQ(exitcode::FromError(got.error()), 7);
  EXPECT_EQ(registry->binds, 0);
  EXPECT_EQ(runtime->closes, 1);
}

// A command that opens the device client and then lists the local shares (zarn list) reads the
// registry file once: the listing takes the shares that the owner check read. A later listing
// reads the file again.
TEST_F(ClientOpenTest, TheOwnerCheckReadServesTheListing) {
  const base::Context ctx = base::Background();
  const std::string dir = h().tmp.path();
  auto real = local::state::OpenLocalShareRegistry(dir, base::RealClock());
  ASSERT_TRUE(real.has_value());
  ASSERT_FALSE(real->BindOwner(ctx, standin::kAccountOwnerID));
  local::state::LocalShare share = local::state::testing::ShareFor("listed-app", 1);
  ASSERT_FALSE(real->Put(ctx, share));
  h().extra.push_back([](globalOpts& o) { o.openShareRegistry = nullptr; });  // the real registry
  globalOpts& o = opts();

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes are watched too: the queue folds an event into an unread one just like it.
  ASSERT_GE(::inotify_add_watch(watch, (dir + "/local_shares.json").c_str(), IN_OPEN | IN_CLOSE), 0);
  auto opens = [&] {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event) +
                                                                 reinterpret_cast<inotify_event*>(buf + at)->len)) {
        if ((reinterpret_cast<inotify_event*>(buf + at)->mask & IN_OPEN) != 0) ++n;
      }
    }
    return n;
  };

  auto client = o.newClient(ctx);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto listed = o.loadLocalShares(ctx);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ((*listed)->Shares.size(), 1u);
  EXPECT_EQ((*listed)->Shares[0].ResourceID, share.ResourceID);
  EXPECT_EQ((*listed)->Shares[0].TargetURL, share.TargetURL);
  EXPECT_EQ(opens(), 1);

  auto again = o.loadLocalShares(ctx);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)->Shares.size(), 1u);
  EXPECT_EQ(opens(), 1);
  ::close(watch);
}

// A registry that is there is read while the runtime opens, not after the service has answered.
TEST_F(ClientOpenTest, AnExistingRegistryIsReadWhileTheRuntimeOpens) {
  const base::Context ctx = base::Background();
  auto real = local::state::OpenLocalShareRegistry(h().tmp.path(), base::RealClock());
  ASSERT_TRUE(real.has_value());
  ASSERT_FALSE(real->BindOwner(ctx, standin::kAccountOwnerID));
  registry->owner = {std::string(standin::kAccountOwnerID), true, nullptr};
  base::Chan<int> opened(1);
  bool readMeanwhile = false;
  h().extra.push_back([&](globalOpts& o) {
    o.openShareRegistry = [open = o.openShareRegistry, opened](const std::string& dir) {
      (void)opened.TrySend(1);
      return open(dir);
    };
    o.openNativeRuntime = [open = o.openNativeRuntime, opened, &readMeanwhile](const base::Context& c,
                                                                               const NativeRuntimeConfig& config) {
      readMeanwhile = opened.RecvTimeout(base::kSecond * 5).has_value();
      return open(c, config);
    };
  });
  auto client = opts().newClient(ctx);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE(readMeanwhile);
  EXPECT_EQ(registryDir, h().tmp.path());
  EXPECT_EQ(registry->binds, 0);
}

TEST(BindRegisteredDeviceOwnerTest, Cases) {
  const std::string noKey = base::Sprintf(
      "the registered device in %q belongs to account %q, not %q; to switch accounts, first revoke that device key in "
      "the Zarn dashboard, then move or remove the complete state directory and run `zarn login` again; do not edit "
      "individual state files",
      "/s", "device:other", "own_a");
  struct Case {
    std::string name;
    std::function<void(fakeShareRegistry&)> arrange;
    std::string want;  // "" for success
    int binds;
  };
  const Case cases[] = {
      {"unbound binds", [](fakeShareRegistry&) {}, "", 1},
      {"same owner", [](fakeShareRegistry& r) { r.owner = {"own_a", true}; }, "", 0},
      {"other owner", [](fakeShareRegistry& r) { r.owner = {"device:other", true}; }, noKey, 0},
      {"bound meanwhile", [](fakeShareRegistry& r) { r.race = true; }, noKey, 1},
      {"bind fails", [](fakeShareRegistry& r) { r.bindErr = base::NewError("disk full"); }, "disk full", 1},
      {"owner unreadable", [](fakeShareRegistry& r) { r.ownerErr = base::NewError("registry damaged"); },
       "registry damaged", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeShareRegistry r;
    c.arrange(r);
    base::Error err = bindRegisteredDeviceOwner(base::Background(), r, "/s", "", "own_a");
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_EQ(r.binds, c.binds);
    if (c.want == noKey) {
      EXPECT_EQ(exitcode::FromError(err), 7);
    }
  }
  // The race keeps the owner read before when the second read fails.
  fakeShareRegistry r;
  r.race = true;
  r.raceOwner = "";
  base::Error err = bindRegisteredDeviceOwner(base::Background(), r, "/s", "key_1", "own_a");
  EXPECT_TRUE(base::Is(err, auth::ErrRegisteredStateAccountMismatch));
  EXPECT_NE(err.Message().find(R"(registered device key "key_1")"), std::string::npos);
}

TEST_F(ClientOpenTest, AnonymousEnrolmentNotesOncePerBootstrap) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    reset();
    enrolCalls = 2;
    credentials.clear();
    opts().quiet = quiet;
    auto got = opts().newClient(base::Background());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(credentials, (std::vector<std::string>{"anonymous:" + sdk::zarn::fixture::kAgentID,
                                                     "anonymous:" + sdk::zarn::fixture::kAgentID}));
    EXPECT_EQ(h().err.str(), quiet ? "" : std::string(kAnonymousDeviceNote) + "\n");
    EXPECT_TRUE(seen("/v1/api-keys").empty());
  }
}

TEST_F(ClientOpenTest, EnrolmentWithTheAccountKeyMintsWithOneIdempotencyKey) {
  h().env.Set("ZARN_API_KEY", srv_->APIKey());
  enrolCalls = 2;
  auto got = opts().newClient(base::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials[0], credentials[1]);  // the stand-in replays the first answer
  EXPECT_TRUE(credentials[0].starts_with("om_test_")) << credentials[0];
  auto mints = seen("/v1/api-keys");
  ASSERT_EQ(mints.size(), 2u);
  const std::string key = mints[0].Header("Idempotency-Key");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(mints[1].Header("Idempotency-Key"), key);
  EXPECT_EQ(mints[0].Header("Authorization"), "Bearer " + srv_->APIKey());
  EXPECT_EQ(h().err.str(), "");
}

TEST_F(ClientOpenTest, EnrolmentCredentialRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    int exit;
  };
  const Case cases[] = {
      {"blank agent id", [&] { enrolAgentID = " \t"; }, "registered-device enrollment has no durable agent ID", 1},
      {"key of the wrong shape", [&] { h().env.Set("ZARN_API_KEY", "om_live_short"); },
       "cli: the configured value does not look like a Zarn API key: a full key is at least 51 characters, this value "
       "is 13",
       4},
      {"external without a key", [&] { h().env.Set("ZARN_DAEMON_SUPERVISION", "external"); }, "cli: no Zarn API key configured", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    enrolCalls = 1;
    enrolAgentID = sdk::zarn::fixture::kAgentID;
    c.arrange();
    auto got = opts().newClient(base::Background());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(exitcode::FromError(got.error()), c.exit);
  }
}

TEST_F(ClientOpenTest, RecoveryCredentialComesOnlyFromAnAccountKey) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool account;  // an account client reached through a sign-in token, no key
    std::string want;
  };
  const Case cases[] = {
      {"no key", [] {}, false, "error: cli: no Zarn API key configured: anonymous device recovery needs linked account or saved state"},
      {"configured key", [&] { h().env.Set("ZARN_API_KEY", srv_->APIKey()); }, false, ""},
      {"sign-in token", [] {}, true, "error: cli: no Zarn API key configured: account recovery needs new state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange();
    opts();
    login l = c.account ? accountLogin() : login{};
    auto got = opts().openNativeRegisteredClient(base::Background(), l.client, "", l.identity);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(config.RecoveryCredentialProvider);
    auto cred = config.RecoveryCredentialProvider(base::Background());
    EXPECT_EQ(cred ? std::string() : "error: " + cred.error().Message(), c.want);
    if (cred) {
      EXPECT_EQ(*cred, srv_->APIKey());
    }
    if (!cred) {
      EXPECT_EQ(exitcode::FromError(cred.error()), 4);
    }
  }
}

TEST_F(ClientOpenTest, ExternalOpener) {
  auto external = [&]() {
    return opts().openNativeExternalRegisteredClient(
        base::Background(), h().tmp.path(),
        [](const base::Context&, const sdk::zarn::AgentEnrollmentCredentialRequest&) { return base::Result<std::string>("t"); },
        nullptr);
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    int exit;
    int closes;
  };
  auto withState = [&](std::function<void(sdk::zarn::AgentState&)> change) {
    return [&, change] {
      sdk::zarn::AgentState s = sdk::zarn::fixture::Completed();
      change(s);
      runtime->store->state = s;
    };
  };
  const Case cases[] = {
      {"owner-scoped", [] {}, "", 0, 0},
      {"not fresh", [&] { establishErr = base::NewError("runtime supervision: not a fresh external namespace"); },
       "runtime supervision: not a fresh external namespace", 1, 0},
      {"opener unrecognised", [&] { openErr = base::NewError("wrapping key pipe closed"); },
       "agent state envelope: wrapping key pipe closed", 3, 0},
      {"opener recognised", [&] { openErr = base::Errorf("%w: x", auth::ErrNoAPIKey); }, "cli: no Zarn API key configured: x", 4, 0},
      {"no state", [&] { runtime->store->state.reset(); },
       "cli: registered device enrollment is not owner-scoped: device registration is incomplete", 4, 1},
      {"not registered", withState([](sdk::zarn::AgentState& s) { s.RegisteredAt.reset(); }),
       "cli: registered device enrollment is not owner-scoped: device registration is incomplete", 4, 1},
      {"no device key", withState([](sdk::zarn::AgentState& s) { s.DeviceAPIKey = " "; }),
       "cli: registered device enrollment is not owner-scoped: device registration is incomplete", 4, 1},
      {"agent kind", withState([](sdk::zarn::AgentState& s) { s.EnrollmentCredentialKind = "agent"; }),
       "cli: registered device enrollment is not owner-scoped: enrolled with credential kind \"agent\", want the "
       "owner-scoped \"account\" or \"bootstrap\"; move the state directory aside and enroll again with a token minted "
       "for target agent",
       4, 1},
      {"load fails", [&] { runtime->store->loadErr = base::NewError("envelope unreadable"); }, "envelope unreadable", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange();
    auto got = external();
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->identity->OwnerID, standin::kAccountOwnerID);
      EXPECT_EQ(opts().nativeStateDir, h().tmp.path());
      EXPECT_FALSE(config.RecoveryCredentialProvider);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_EQ(exitcode::FromError(got.error()), c.exit);
    }
    if (c.name == "opener unrecognised") {
      EXPECT_TRUE(base::Is(got.error(), local::state::ErrAgentStateEnvelope));
    }
    EXPECT_EQ(established, std::vector<std::string>{h().tmp.path()});
    EXPECT_EQ(runtime->closes, c.closes);
  }
}

TEST(AgentRegistrationVersionTest, Cases) {
  struct Case {
    std::string version, product, want;
  };
  const std::string long60(60, '1');
  const Case cases[] = {
      {"4.8.0", "", "4.8.0+cli"},
      {"4.8.0", "zarn-desktop/2.1", "4.8.0+desktop"},
      {"4.8.0", "myapp/1.0", "4.8.0+other"},
      {"4.8.0+build7", "", "4.8.0+build7.cli"},
      {long60, "", long60 + "+cli"},
      {long60 + "1", "", long60 + "1"},  // 65 code points would be too long
      {std::string(58, '1') + "é", "", std::string(58, '1') + "é+cli"},  // code points, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(agentRegistrationVersion(c.version, c.product), c.want) << c.version;
}

TEST_F(ClientOpenTest, LocalKeyStorageAndDevicePublicKey) {
  globalOpts& o = opts();
  EXPECT_EQ(localKeyStorage(o), (std::pair<std::string, std::string>{}));  // nothing open
  o.nativeStateDir = h().tmp.path();
  EXPECT_EQ(localKeyStorage(o), (std::pair<std::string, std::string>{}));  // no envelope yet
  std::ofstream(h().tmp.path() + "/agent_state.json") << "{}";
  struct Storage {
    std::string provider, name, label;
  };
  for (const Storage& c : {Storage{"tpm", "tpm", "TPM (sealed to this machine)"},
                           Storage{"file", "file", "file (owner-only, not encrypted)"},
                           Storage{"aws-kms", "aws-kms", "aws-kms"}, Storage{"local-key", "local-key", "local-key"},
                           Storage{"gcp-confidential-space", "gcp-confidential-space", "gcp-confidential-space"},
                           Storage{"vault", "", "unrecognized provider"}}) {
    keyProvider = c.provider;
    EXPECT_EQ(localKeyStorage(o), (std::pair{c.name, c.label})) << c.provider;
  }
  keyProviderErr = base::NewError("tpm not responding");
  EXPECT_EQ(localKeyStorage(o), (std::pair<std::string, std::string>{}));

  const std::string good = sdk::zarn::fixture::PublicKeyOf(7);
  struct Key {
    std::string stored, want, reason;
  };
  const Key keys[] = {
      {good, good, ""},
      {good.substr(0, good.find('=')), good, ""},  // unpadded is read too
      {"", "", "the key is empty"},
      {"not base64!", "", "the stored value is not a valid key"},
      {"AAAA", "", "the stored key is the wrong size"},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.stored);
    sdk::zarn::AgentState s = sdk::zarn::fixture::Completed();
    s.PublicKeyB64 = k.stored;
    memoryAgentStateStore store(s);
    auto got = devicePublicKey(base::Background(), store);
    if (k.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, k.want);
    } else {
      ASSERT_FALSE(got.has_value());
      ASSERT_NE(base::As<invalidDevicePublicKeyError>(got.error()), nullptr);
      EXPECT_EQ(got.error().Message(), k.reason);
    }
  }
  memoryAgentStateStore none(std::nullopt);
  EXPECT_EQ(devicePublicKey(base::Background(), none).value_or("x"), "");
  none.loadErr = base::NewError("sealed envelope: key unavailable");
  EXPECT_EQ(devicePublicKey(base::Background(), none).error().Message(), "sealed envelope: key unavailable");
}

TEST_F(ClientOpenTest, TPMNoteOnlyBeforeTheFirstEnvelope) {
  const std::string base =
      "Local device state will be sealed to this machine's TPM, so it will open only on this machine.";
  const std::string tss =
      " The background job needs the tss group as well: if you joined it this session, log out fully first.";
  const std::string rest =
      " To keep it unencrypted instead, move the state directory aside afterwards and run the command again with "
      "OMBRIX_KEY_PROVIDER=file; that creates a new device identity.\n";
  struct Case {
    std::string name, provider, goos;
    bool quiet, external, envelope;
    std::string want;
  };
  const Case cases[] = {
      {"linux", "tpm", "linux", false, false, false, base + tss + rest},
      {"other system", "tpm", "darwin", false, false, false, base + rest},
      {"no notice system", "tpm", "", false, false, false, ""},
      {"file", "file", "linux", false, false, false, ""},
      {"quiet", "tpm", "linux", true, false, false, ""},
      {"external", "tpm", "linux", false, true, false, ""},
      {"envelope exists", "tpm", "linux", false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    keyProvider = c.provider;
    if (c.external) h().env.Set("ZARN_DAEMON_SUPERVISION", "external");
    if (c.envelope) std::ofstream(h().tmp.path() + "/agent_state.sealed.json") << "{}";
    globalOpts& o = opts();
    o.keyStorageNoticeGOOS = c.goos;
    o.quiet = c.quiet;
    o.noteTPMSealing(h().tmp.path());
    EXPECT_EQ(h().err.str(), c.want);
  }
}

TEST_F(ClientOpenTest, SupervisionIsCheckedOnlyWhereAStateDirectoryCanBeFormed) {
  globalOpts& o = opts();
  stateDirErr = base::Errorf("%w: set %s", local::state::ErrNoDefaultStateDir, "ZARN_CONNECTOR_STATE_DIR");
  EXPECT_FALSE(o.requireRuntimeSupervisionIfNamespace());
  EXPECT_TRUE(supervisionChecks.empty());
  stateDirErr = base::NewError("state dir is a file");
  EXPECT_EQ(o.requireRuntimeSupervisionIfNamespace().Message(), "state dir is a file");
  stateDirErr = {};
  supervisionErr = base::NewError("runtime supervision: mismatch");
  EXPECT_EQ(o.requireRuntimeSupervisionIfNamespace().Message(), "runtime supervision: mismatch");
  EXPECT_EQ(supervisionChecks, std::vector<std::string>{h().tmp.path() + " native"});
}

}  // namespace
}  // namespace cli::cmd
