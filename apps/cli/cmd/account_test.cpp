#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/native_fakes_testing.h"
#include "apps/cli/exitcode/exitcode.h"

namespace cli::cmd {
namespace {

using testing::NativeFixture;

// Compared for equality with the whole of standard error, plus a newline, so a change of wording
// in the command has to be made here too.
constexpr std::string_view kAnonymousExternalNote =
    "Using a new device identity. Keep its local state; the supervising app can link an account to enable recovery.";

// Adds a fake sign-in and a fake browser to the native fixture, and records what the command asked
// of each.
class AccountCmdTest : public NativeFixture {
 protected:
  // Clears this class's records as well as the base's, so an expectation such as signIns == 1
  // holds for each table case instead of adding up. tokenDir is left alone, so a token file
  // outlives a reset.
  void reset() override {
    NativeFixture::reset();
    signIns = 0;
    signInKey.clear();
    opened.clear();
  }

  // Runs zarn with args; stdin is what a pipe would give.
  int zarn(std::vector<std::string> args, std::string stdinData = "") {
    // str() replaces the whole buffer, so input left unread by an earlier run in the same test
    // cannot leak into this one.
    h().in.str(stdinData);
    h().extra.push_back([this](globalOpts& o) {
      // Stands in for the browser sign-in. It calls open, which the command supplies, so the
      // choice between starting a browser and printing the address is still the command's own
      // code. An error from open ends the sign-in with that error.
      o.signInAccount = [this](const base::Context& ctx, const api::Config& c,
                               std::function<base::Error(const base::Context&, const std::string&)> open)
          -> base::Result<std::string> {
        ++signIns;
        signInKey = c.APIKey;
        if (base::Error err = open(ctx, "https://idp.test/authorize?state=s1")) return std::unexpected(err);
        return srv_->AccountToken();
      };
      // Records the address and reports success without starting anything. An empty list after a
      // sign-in therefore means the address was not sent to a browser.
      o.openBrowser = [this](const base::Context&, const std::string& address) {
        opened.push_back(address);
        return base::Error();
      };
    });
    return h().exec(std::move(args));
  }

  // The external supervision a supervising app gives, with the sealed local-key provider.
  void external() {
    // A valid starting point for the external logins. Call it after reset() and before a case's
    // own settings, which replace single values; descriptor 3 is the lowest number the command
    // accepts.
    h().env.Set("ZARN_DAEMON_SUPERVISION", "external");
    h().env.Set("OMBRIX_KEY_PROVIDER", "local-key");
    h().env.Set("OMBRIX_LOCAL_KEY_FD", "3");
  }

  // A private enrolment token file in the state directory's parent.
  std::string tokenFile(const std::string& token) {
    // Mode 0600 keeps the token readable by its owner only, and O_TRUNC drops any earlier content
    // so that a shorter token leaves no old tail behind.
    std::string path = tokenDir.path() + "/enrollment-token";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, token.data(), token.size()), static_cast<ssize_t>(token.size()));
    close(fd);
    return path;
  }

  // Kept apart from h().tmp, which the tests use as the state directory, so writing a token puts
  // no extra file among the device's state.
  testsupport::TempDir tokenDir{"zarn-token"};
  int signIns = 0;
  std::string signInKey;
  std::vector<std::string> opened;
};

// Covers how login reads a key from a pipe: what is trimmed, which line counts and which exit code
// each bad input gives.
TEST_F(AccountCmdTest, LoginReadsTheKeyFromStandardInput) {
  struct Case {
    std::string name, stdinData;
    int exit;
    std::string err;  // a part of standard error
  };
  // KEY is a placeholder for the server's real key. Only the first line is read, so "\nKEY\n"
  // exits 2 although a key follows. The over-long line holds 65537 bytes before its newline, one
  // more than 64 KiB, and exits 1 as a read failure, not 4 as a bad key.
  const Case cases[] = {
      {"CRLF trimmed", "KEY\r\n", 0, "Enrolled this device for own_standin."},
      {"no line end", "  KEY", 0, "Enrolled this device for own_standin."},
      {"empty pipe", "", 2, "no API key provided"},
      {"blank first line", "\nKEY\n", 2, "no API key provided"},
      {"wrong shape", "om_live_short\n", 4, "does not look like a Zarn API key"},
      {"over-long line", std::string(64 * 1024 + 1, 'k') + "\n", 1, "token too long"},
      {"unknown key", "om_test_" + std::string(43, 'x') + "\n", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::string in = c.stdinData;
    // Swaps the three placeholder characters for the real key and leaves the blanks and line ends
    // around them. Rows without the placeholder go in unchanged.
    if (auto at = in.find("KEY"); at != std::string::npos) in.replace(at, 3, srv_->APIKey());
    EXPECT_EQ(zarn({"login"}, in), c.exit) << h().err.str();
    EXPECT_NE(h().err.str().find(c.err), std::string::npos) << h().err.str();
    // The key must not be echoed on standard error, whether the login succeeds or fails.
    EXPECT_EQ(h().err.str().find(srv_->APIKey()), std::string::npos);
    // A refused key has to stop the command before it opens a runtime or reconciles anything, so
    // both counters stay at 0 on failure.
    EXPECT_EQ(opens, c.exit == 0 ? 1 : 0);
    EXPECT_EQ(reconciles, c.exit == 0 ? 1 : 0);
    if (c.exit == 0) {
      EXPECT_EQ(h().out.str(), "");
      EXPECT_EQ(supervisionChecks.size(), 2u);  // before reading the key, and by the open
      EXPECT_EQ(runtime->closes, 1);            // at the end of the invocation
      auto me = seen("/v1/me");
      // Two identity requests are expected: the first checks the key that was piped in, the second
      // uses the device key gained by enrolment. The assertion also guards the two index reads
      // below.
      ASSERT_EQ(me.size(), 2u);
      EXPECT_EQ(me[0].Header("Authorization"), "Bearer " + srv_->APIKey());
      EXPECT_EQ(me[1].Header("Authorization"), "Bearer " + sdk::zarn::fixture::kDeviceKey);
    }
  }
}

TEST_F(AccountCmdTest, LoginWithAKeyRepairsARejectedDeviceCredentialOnce) {
  // The first /v1/me is the account key's own check: let it through, then reject the device once.
  h().extra.push_back([this](globalOpts& o) {
    // The original opener is saved before it is replaced and captured by value, because this local
    // is gone by the time the command opens the runtime.
    auto inner = o.openNativeRuntime;
    o.openNativeRuntime = [this, inner](const base::Context& ctx, const NativeRuntimeConfig& c) {
      arm("GET", "/v1/me", 401, "api_key_invalid");
      return inner(ctx, c);
    };
  });
  EXPECT_EQ(zarn({"login", "-o", "json"}, srv_->APIKey() + "\n"), 0) << h().err.str();
  // One rejection must lead to exactly one repair, made with the key from standard input, without
  // its newline.
  EXPECT_EQ(runtime->recoveries, 1);
  EXPECT_EQ(runtime->recoveryCredential, srv_->APIKey());
  EXPECT_EQ(h().out.str(), "{\n  \"owner_id\": \"own_standin\",\n  \"auth_type\": \"api_key\",\n"
                           "  \"device_key_id\": \"key_standin\",\n  \"device_enrolled\": true\n}\n");
}

// Checks which login flags, key settings and provider settings may be combined. Refusals exit 2.
TEST_F(AccountCmdTest, LoginFlagsAndTheSealedProvider) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // on top of external()
    bool externalSupervision;
    int exit;
    std::string err;
  };
  // Shared by the three refused --anonymous descriptor rows, so the stated range and the tested
  // limits sit side by side.
  const std::string fdRule =
      "--anonymous requires OMBRIX_LOCAL_KEY_FD to name an inherited descriptor in bare decimal form (3 through "
      "1048576, no leading zeros)";
  // Descriptor limits are tested on both sides: 2 is refused as below 3, 1048576 is accepted and
  // 1048577 refused. 007 and +3 fail on form, not on value. " Local-Key " passes, so blanks and
  // case are ignored in the provider name, and an API key of only blanks counts as not set.
  const Case cases[] = {
      {"both flags", {"--anonymous", "--enrollment-token-file", "/t"}, {}, true, 2,
       "--anonymous cannot be combined with --enrollment-token-file"},
      {"anonymous native", {"--anonymous"}, {}, false, 2,
       "--anonymous requires --supervision external (or ZARN_DAEMON_SUPERVISION=external)"},
      {"token file native", {"--enrollment-token-file", ""}, {}, false, 2,
       "--enrollment-token-file requires --supervision external (or ZARN_DAEMON_SUPERVISION=external)"},
      {"relative token path", {"--enrollment-token-file", "tok"}, {}, true, 2, "--enrollment-token-file: "},
      {"token file and key file", {"--enrollment-token-file", "/t"}, {{"ZARN_API_KEY_FILE", "/k"}}, true, 2,
       "--enrollment-token-file cannot be combined with ZARN_API_KEY or ZARN_API_KEY_FILE"},
      {"anonymous and key", {"--anonymous"}, {{"ZARN_API_KEY", "om_live_x"}}, true, 2,
       "--anonymous cannot be combined with account API key configuration"},
      {"anonymous and blank key", {"--anonymous"}, {{"ZARN_API_KEY", " \t"}}, true, 0, ""},
      {"file provider", {"--anonymous"}, {{"OMBRIX_KEY_PROVIDER", "file"}}, true, 2,
       "--anonymous requires OMBRIX_KEY_PROVIDER=local-key"},
      {"provider case and blanks", {"--anonymous"}, {{"OMBRIX_KEY_PROVIDER", " Local-Key "}}, true, 0, ""},
      {"fd 007", {"--anonymous"}, {{"OMBRIX_LOCAL_KEY_FD", "007"}}, true, 2, fdRule},
      {"fd 2", {"--anonymous"}, {{"OMBRIX_LOCAL_KEY_FD", "2"}}, true, 2, fdRule},
      {"fd 1048577", {"--anonymous"}, {{"OMBRIX_LOCAL_KEY_FD", "1048577"}}, true, 2, fdRule},
      {"fd 1048576", {"--anonymous"}, {{"OMBRIX_LOCAL_KEY_FD", "1048576"}}, true, 0, ""},
      {"token file fd", {"--enrollment-token-file", "/t"}, {{"OMBRIX_LOCAL_KEY_FD", "+3"}}, true, 2,
       "--enrollment-token-file requires OMBRIX_LOCAL_KEY_FD to name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.externalSupervision) external();
    // Applied after external() so that the row's value wins, for example descriptor 1048577 in
    // place of 3.
    for (const auto& [k, v] : c.env) h().env.Set(k, v);
    std::vector<std::string> args = {"login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(zarn(args), c.exit) << h().err.str();
    EXPECT_NE(h().err.str().find(c.err), std::string::npos) << h().err.str();
    // A bad combination must be found before the runtime is opened.
    EXPECT_EQ(opens, c.exit == 0 ? 1 : 0);
  }
}

// Runs the anonymous login twice, once where the runtime asks for an enrolment credential and once
// where it does not, as with a device already enrolled.
TEST_F(AccountCmdTest, AnonymousExternalLogin) {
  for (bool enrolNow : {true, false}) {
    SCOPED_TRACE(enrolNow);
    reset();
    external();
    // The number of times the fake runtime asks for an enrolment credential while it opens.
    enrolCalls = enrolNow ? 1 : 0;
    EXPECT_EQ(zarn({"login", "--anonymous", "-o", "json"}), 0) << h().err.str();
    // The state directory is established in both runs, even when no credential is then needed.
    EXPECT_EQ(established, std::vector<std::string>{h().tmp.path()});
    EXPECT_EQ(credentials, enrolNow ? std::vector<std::string>{"anonymous:" + sdk::zarn::fixture::kAgentID}
                                    : std::vector<std::string>{});
    // The note about a new identity appears only when one was made. Equality also rules out any
    // other message.
    EXPECT_EQ(h().err.str(), enrolNow ? std::string(kAnonymousExternalNote) + "\n" : "");
    EXPECT_NE(h().out.str().find(R"("device_enrolled": true)"), std::string::npos);
    EXPECT_EQ(reconciles, 0);
    // The login leaves this provider in the runtime's configuration; it must be set before the
    // test calls it directly. It has to fail, since an anonymous device has no account key to
    // recover with.
    ASSERT_TRUE(config.RecoveryCredentialProvider);
    auto recovery = config.RecoveryCredentialProvider(base::Background());
    ASSERT_FALSE(recovery.has_value());
    EXPECT_EQ(recovery.error().Message(),
              "cli: no Zarn API key configured: anonymous device recovery needs linked account or saved state: "
              "externally supervised");
  }
}

TEST_F(AccountCmdTest, TokenFileLoginReadsTheFileOnlyWhenEnrolling) {
  // Enrolling reads the token once for every request of the runtime.
  external();
  enrolCalls = 2;
  const std::string path = tokenFile("one-time-token\n");
  EXPECT_EQ(zarn({"login", "--enrollment-token-file", path}), 0) << h().err.str();
  // Both requests get the same token, with the file's trailing newline removed.
  EXPECT_EQ(credentials, (std::vector<std::string>{"one-time-token", "one-time-token"}));
  EXPECT_EQ(reconciles, 1);
  EXPECT_NE(h().err.str().find("Enrolled this device for own_standin."), std::string::npos);

  // An enrolled directory never asks for it: a file that is gone does not matter.
  reset();
  external();
  EXPECT_EQ(zarn({"login", "--enrollment-token-file", tokenDir.path() + "/gone"}), 0) << h().err.str();

  // A runtime that needs it and cannot read it.
  reset();
  external();
  enrolCalls = 1;
  // An unreadable file exits 4, because it is found only when the runtime asks for the token. A
  // relative path is refused earlier, as a usage error with exit 2.
  EXPECT_EQ(zarn({"login", "--enrollment-token-file", tokenDir.path() + "/gone"}), 4);
  EXPECT_NE(h().err.str().find("cli: external enrollment token file is unusable: "), std::string::npos) << h().err.str();
}

TEST(SelectAccountOwnerTest, Cases) {
  struct Case {
    std::vector<std::string> owners;
    std::string requested, want, err;
  };
  // With no request, a single owner is taken, and so is the only device owner beside an account
  // owner: device:a and account:b give device:a. Two devices, or two accounts with no device, are
  // ambiguous and list the choices. A requested owner must be in the list.
  const Case cases[] = {
      {{"account:b"}, "", "account:b", ""},
      {{"device:a", "account:b"}, "", "device:a", ""},
      {{"device:a", "device:b"}, "", "", "choose resources to recover with --owner; available owners: device:a, device:b"},
      {{"account:a", "account:b"}, "", "", "choose resources to recover with --owner; available owners: account:a, account:b"},
      {{"device:a", "device:b"}, "device:b", "device:b", ""},
      {{"device:a"}, "device:z", "", "this account does not own the selected resources"},
  };
  for (const Case& c : cases) {
    auto got = selectAccountOwner(c.owners, c.requested);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      // Both kinds of failure count as usage errors, since another --owner value can resolve them.
      EXPECT_EQ(exitcode::FromError(got.error()), 2);
    }
  }
}

// Follows recovery from sign-in through owner choice and enrolment to the check that the opened
// device belongs to the chosen owner.
TEST_F(AccountCmdTest, AccountRecover) {
  struct Case {
    std::string name;
    std::string deviceOwner;  // who the device the runtime opens turns out to belong to
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  // In the third row device:a is chosen but the opened device belongs to device:zzz, so the
  // command exits 4 after it has already enrolled.
  const Case cases[] = {
      {"device owner chosen", "device:a", {}, 0,
       "{\n  \"account_id\": \"acct_standin\",\n  \"owner_id\": \"device:a\",\n  \"status\": \"recovered\"\n}\n", ""},
      {"owner flag", "account:b", {"--owner", "account:b"}, 0, "", ""},
      {"state of another account", "device:zzz", {}, 4, "", "Account recovery needs a new device state directory."},
      {"owner not listed", "device:a", {"--owner", "device:q"}, 2, "", "this account does not own the selected resources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    srv_->SetAccountOwners({"device:a", "account:b"});
    srv_->SetDeviceOwner(c.deviceOwner);
    enrolCalls = 1;
    std::vector<std::string> args = {"account", "recover", "-o", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(zarn(args), c.exit) << h().err.str();
    if (!c.out.empty()) {
      EXPECT_EQ(h().out.str(), c.out);
    }
    EXPECT_NE(h().err.str().find(c.err), std::string::npos) << h().err.str();
    EXPECT_EQ(signIns, 1);
    EXPECT_EQ(signInKey, "");
    EXPECT_EQ(opened.size(), 1u);  // the browser, not the headless text
    // An unlisted owner is refused after the sign-in but before enrolment, so there is no minted
    // key or runtime to check.
    if (c.exit == 2) continue;
    // Enrolment minted a key through the sign-in token, scoped to the chosen owner.
    auto mints = seen("/v1/api-keys");
    ASSERT_EQ(mints.size(), 1u);
    EXPECT_EQ(mints[0].Header("Authorization"), "Bearer " + srv_->AccountToken());
    EXPECT_EQ(mints[0].Header("X-ZARN-Owner"), c.args.empty() ? "device:a" : "account:b");
    // On an owner mismatch the runtime is still closed once, but nothing is reconciled.
    EXPECT_EQ(reconciles, c.exit == 0 ? 1 : 0);
    EXPECT_EQ(runtime->closes, 1);
  }
}

// Links a device twice, first with the address printed for a headless machine, then quietly with
// the browser opener.
TEST_F(AccountCmdTest, AccountSetupLinksTheDevice) {
  srv_->SetDeviceOwner("device:self");
  EXPECT_EQ(zarn({"account", "setup", "--headless"}), 0) << h().err.str();
  EXPECT_EQ(signIns, 1);
  EXPECT_TRUE(opened.empty());
  const std::string err = h().err.str();
  EXPECT_NE(err.find("This device controls your Zarn resources.\n\nLink an account"), std::string::npos) << err;
  EXPECT_NE(err.find("On your computer, run: ssh -o ExitOnForwardFailure=yes -L 8765:127.0.0.1:8765 <this-server>\n"
                     "Then open this URL on your computer:\nhttps://idp.test/authorize?state=s1\n"),
            std::string::npos)
      << err;
  auto links = seen("/v1/account/link");
  ASSERT_EQ(links.size(), 1u);
  // The request is authorised by the device key while its body carries the account token, so it
  // names both sides of the link.
  EXPECT_EQ(links[0].Header("Authorization"), "Bearer " + sdk::zarn::fixture::kDeviceKey);
  EXPECT_EQ(reconciles, 1);
  EXPECT_EQ(links[0].body, R"({"account_token":")" + srv_->AccountToken() + R"("})");

  reset();
  srv_->SetDeviceOwner("device:self");
  EXPECT_EQ(zarn({"account", "setup", "-q", "-o", "json"}), 0) << h().err.str();
  // With -q the JSON result is still printed; only the guidance on standard error goes away.
  EXPECT_EQ(h().out.str(),
            "{\n  \"account_id\": \"acct_standin\",\n  \"owner_id\": \"device:self\",\n  \"status\": \"linked\"\n}\n");
  EXPECT_EQ(h().err.str(), "");
  EXPECT_EQ(opened, std::vector<std::string>{"https://idp.test/authorize?state=s1"});
}

TEST_F(AccountCmdTest, WhoAmI) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string publicKey, provider;
    std::string out, err;
  };
  const std::string key = sdk::zarn::fixture::PublicKeyOf(7);
  const std::string jsonKey = "\"device_public_key_b64\": \"" + key + "\"";
  // Expected output is matched as a suffix, so each row gives just the closing part. AAAA is valid
  // base64 for 3 bytes and so has the wrong size. The quiet row has both a bad key and an unknown
  // storage, yet prints no warning.
  const Case cases[] = {
      {"json", {"-o", "json"}, key, "file", jsonKey + ",\n  \"key_storage\": \"file\"\n}\n", ""},
      {"text", {}, key, "tpm", "Key storage:        TPM (sealed to this machine)\n", ""},
      {"quiet", {"-q"}, "AAAA", "vault", "own_standin\n", ""},
      {"bad key", {"-o", "json"}, "AAAA", "file", "\"key_storage\": \"file\"\n}\n",
       "Warning: the local device state has no valid public key: the stored key is the wrong size\n"},
      {"unknown storage", {"-o", "json"}, key, "vault", jsonKey + "\n}\n",
       "Warning: the local device state uses a key storage this version does not recognize\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the command runs.
    std::ofstream(h().tmp.path() + "/agent_state.json") << "{}";
    keyProvider = c.provider;
    // The key is changed once the device client is open (opening checks the key pair).
    h().extra.push_back([this, stored = c.publicKey](globalOpts& o) {
      // Wraps the opening step by calling a different option, openNativeRegisteredClient, so the
      // replacement does not call itself. The runtime's store is touched only after that call has
      // returned.
      o.openRegisteredClient = [this, &o, stored](const base::Context& ctx, std::shared_ptr<api::AccountClient> a,
                                                  const std::string& k, std::shared_ptr<AccountIdentity> id) {
        auto opened = o.openNativeRegisteredClient(ctx, std::move(a), k, std::move(id));
        runtime->store->state->PublicKeyB64 = stored;
        return opened;
      };
    });
    std::vector<std::string> args = {"whoami"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Damaged local state gives a warning at most; the command still exits 0.
    EXPECT_EQ(zarn(args), 0) << h().err.str();
    EXPECT_TRUE(h().out.str().ends_with(c.out)) << h().out.str();
    EXPECT_EQ(h().err.str(), c.err);
    EXPECT_EQ(seen("/v1/me").size(), 1u);  // the identity the open asked for, not asked again
  }
}

}  // namespace
}  // namespace cli::cmd
