// The commands that tie this device to an account: login, account setup and recover, whoami.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "apps/cli/api/client.h"
#include "apps/cli/api/signin.h"
#include "apps/cli/auth/auth.h"
#include "apps/cli/cmd/client_open.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

namespace state = cli::local::state;

// Shown by login --help. Its statements about which flags and keys may be combined are enforced in
// runAccountKeyLogin, runExternalLogin and runAnonymousExternalLogin, so a change to those checks
// needs a matching change here.
constexpr std::string_view kLoginLong =
    "Enroll this machine so that future Zarn commands act as its device identity.\n"
    "\n"
    "The account API key is read from standard input when it is piped, or typed at a hidden prompt; it\n"
    "is never passed as an argument, so it stays out of your shell history. Keys begin with om_live_\n"
    "(production) or om_test_ (test). The key is checked against the service, then used once to enroll\n"
    "a device identity. zarn stores the device identity and its restricted credential in the owner-only\n"
    "native state directory and does not store the account API key.\n"
    "\n"
    "In scripts and CI, ZARN_API_KEY gives the same bootstrap; after enrollment, ordinary commands use\n"
    "the stored device identity and do not read the account key.\n"
    "\n"
    "A supervising app that already holds a signed-in session can mint a one-time enrollment token\n"
    "itself and pass it with --enrollment-token-file under --supervision external. zarn reads it once,\n"
    "only while enrolling, and reads no account key from the environment or standard input. The state\n"
    "directory must be sealed with OMBRIX_KEY_PROVIDER=local-key and the wrapping key on the inherited\n"
    "OMBRIX_LOCAL_KEY_FD descriptor. That descriptor must be a pipe or a connected local socket that\n"
    "carries exactly 32 bytes and is then closed (a key file is refused), for example:\n"
    "\n"
    "  OMBRIX_KEY_PROVIDER=local-key OMBRIX_LOCAL_KEY_FD=9 zarn login --anonymous --supervision external 9< <(cat key)\n"
    "\n"
    "Every later command against that state directory, zarn daemon run included, is run the same way.\n"
    "\n"
    "A supervising app without a signed-in account can pass --anonymous under --supervision external\n"
    "with the same sealed key provider: zarn enrolls an account-free device and refuses account key\n"
    "configuration. An existing external identity is reopened, never replaced.";

constexpr std::string_view kLoginExample =
    "  zarn login\n"
    "  op read op://private/zarn/api-key | zarn login\n"
    "  zarn login --supervision external --enrollment-token-file /run/app/zarn-enrollment-token\n"
    "  zarn login --supervision external --anonymous -o json";

constexpr std::string_view kAccountLong =
    "Publish without an account. Link this device for account recovery, access from other devices, or paid "
    "CRID contracts.";
constexpr std::string_view kSetupLong =
    "Sign in with a verified account to recover access and use other devices. Existing resources and links stay "
    "unchanged.";
// The advice to pick an unused state directory matches a real failure: runAccountRecover turns an
// account mismatch in existing state into ErrRecoveryNeedsNewState.
constexpr std::string_view kRecoverLong =
    "Sign in to restore management access on a new device. Use ZARN_CONNECTOR_STATE_DIR to choose an unused "
    "directory and keep existing state intact. This does not restore files or running apps from another host.";
constexpr std::string_view kRecoverExample =
    "  ZARN_CONNECTOR_STATE_DIR=$HOME/.local/state/zarn/recovered zarn account recover\n"
    "  zarn account recover --owner device:3f2a9c";

constexpr std::string_view kWhoamiLong =
    "Show the Zarn account and registered device identity this machine uses.\n"
    "\n"
    "whoami opens the same durable device identity as publish, list, share and the lifecycle commands,\n"
    "then checks it against the service. It does not read an account API key on a warm start. A new\n"
    "device enrolls automatically without an account; \"zarn account setup\" enables account recovery.\n"
    "\n"
    "With registered device state the output includes the device public key and which key storage\n"
    "protects it: the TPM (sealed to this machine) or a plaintext owner-only file. Plain --quiet prints\n"
    "only the owner identifier. The private key and the device API key never leave local state.\n"
    "\n"
    "Useful for checking which account a script will act as before it publishes anything.";
constexpr std::string_view kWhoamiExample =
    "  zarn whoami\n"
    "  zarn whoami -o json\n"
    "  zarn whoami -q";

// Returned by the account key login and by recovery when opening succeeds but the client or the
// identity in the result is null.
constexpr std::string_view kNoClientIdentity = "registered-device enrollment returned no client identity";
// Used for the user's end of the SSH tunnel that signInAccount prints in headless mode. The far
// end comes from api::kSignInListenAddress, so the two must be kept in step by hand.
constexpr std::string_view kSignInPort = "8765";

// A string that held a secret, wiped when it goes.
struct wipedString {
  // Moving a secret in here right after it is obtained means each later return, including the
  // error returns, wipes this copy through the destructor. Copies made from value are not covered
  // and need their own wipe, as runAccountRecover does for its configs.
  std::string value;
  ~wipedString() { base::WipeString(value); }
};

// Keeps the opened client and identity and reconciles saved access rules with the account.
void keepRegistered(const base::Context& ctx, globalOpts& opts, const globalOpts::RegisteredClient& opened,
                    bool reconcile) {
  // Both pointers are stored before the reconcile call, which is handed the same opts. runWhoami
  // and runAccountSetup look at registeredIdentity first and ask the service with Me only when it
  // is unset. Call this only once opening has succeeded, because it overwrites whatever opts held.
  opts.registeredClient = opened.client;
  opts.registeredIdentity = opened.identity;
  if (reconcile) opts.neighbours.reconcileRulesAfterLink(ctx, opts, opened.client);
}

// Logs in with an account key in an order that fails early: the supervision check, then reading
// the key, then a shape check, then Me to prove the key to the service, and only then enrollment.
// A mistyped key is therefore turned down before any request is made, and a key the service
// refuses never reaches openRegisteredClient.
base::Error runAccountKeyLogin(const base::Context& ctx, globalOpts& opts) {
  // A base::Error tests true when it holds a failure, while a base::Result tests true when it
  // holds a value. That is why the checks in this function read in opposite senses.
  if (base::Error err = opts.requireRuntimeSupervisionIfNamespace()) return err;
  base::Result<std::string> read =
      readSecret(ctx, opts, "Zarn API key (input hidden): ", "no API key provided", false);
  if (!read) return read.error();
  wipedString key{std::move(*read)};
  if (base::Error err = auth::ValidateKeyShape(key.value)) return err;
  base::Result<std::shared_ptr<api::AccountClient>> account = opts.apiClient(key.value);
  if (!account) return account.error();
  base::Result<api::Identity> me = (*account)->Me(ctx);
  if (!me) return me.error();
  // The identity that Me returned is passed along with the client and the key, so the open step
  // has the account details that were just confirmed.
  base::Result<globalOpts::RegisteredClient> opened =
      opts.openRegisteredClient(ctx, *account, key.value, std::make_shared<AccountIdentity>(std::move(*me)));
  if (!opened) return opened.error();
  // A successful result can still carry null pointers, and the lines below dereference the
  // identity, so this check has to come before keepRegistered and the printer.
  if (!opened->client || !opened->identity) return base::NewError(std::string(kNoClientIdentity));
  keepRegistered(ctx, opts, *opened, true);
  return opts.printer().Login(*opened->identity);
}

// Guards the flags that only make sense under an outside supervisor. An empty Error means the
// check passed. It compares resolvedSupervision, so the supervision mode must have been resolved
// before a login command runs. The flag argument only names the culprit in the message, as in
// "--anonymous requires --supervision external".
base::Error requireExternalSupervision(const globalOpts& opts, std::string_view flag) {
  if (opts.resolvedSupervision == state::kSupervisionExternal) return {};
  return exitcode::UsageError(
      base::Errorf("%s requires --supervision external (or ZARN_DAEMON_SUPERVISION=external)", flag));
}

// Enrolls with a token file supplied by a supervising app. The supervision mode, path, account key
// and key provider checks all come before the state directory is resolved, and they return usage
// errors without the token having been read. The path is validated here, but the file is opened
// only inside the provider callback, so a run in which the runtime asks for no credential leaves
// the token untouched.
base::Error runExternalLogin(const base::Context& ctx, globalOpts& opts, const std::string& tokenPath) {
  constexpr std::string_view kFlag = "--enrollment-token-file";
  if (base::Error err = requireExternalSupervision(opts, kFlag)) return err;
  if (base::Error err = auth::ValidateExternalEnrollmentTokenPath(tokenPath)) {
    return exitcode::UsageError(base::Errorf("%s: %w", kFlag, err));
  }
  // An account key and an enrollment token are two competing ways to enroll, so having both is
  // refused instead of one silently winning.
  if (accountKeyConfigured(opts)) {
    return exitcode::UsageError(
        base::Errorf("%s cannot be combined with %s or %s", kFlag, auth::kAPIKeyEnv, auth::kAPIKeyFileEnv));
  }
  if (base::Error err = requireLocalKeyProvider(opts, kFlag)) return exitcode::UsageError(err);
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) return dir.error();

  // The token file is read at most once, and only when the runtime asks for a credential.
  struct tokenOnce {
    std::mutex mu;
    bool read = false;
    // Starts as a successful empty string, but no caller sees that value: the provider fills it in
    // on its first call, before returning it.
    base::Result<std::string> result = std::string();
    ~tokenOnce() {
      if (result) base::WipeString(*result);
    }
  };
  // Shared between this function and the provider lambda, so the cached token lives as long as the
  // last copy of the provider and is wiped when that copy goes.
  auto once = std::make_shared<tokenOnce>();
  EnrollmentCredentialProvider provider = [once, tokenPath](const base::Context&,
                                                            const sdk::zarn::AgentEnrollmentCredentialRequest&) {
    // Held across the file read as well as the flag test. If two callers arrive together, the
    // second waits and then gets the first one's result instead of opening the file again.
    std::lock_guard lock(once->mu);
    if (!once->read) {
      // Set before the read is attempted, so a failed read counts as the one attempt. Later calls
      // get the same stored error and do not retry.
      once->read = true;
      base::Result<std::string> token = auth::ReadExternalEnrollmentTokenFile(tokenPath);
      if (token) {
        once->result = std::move(*token);
      } else {
        // Wraps two errors: the sentinel lets callers recognize an unusable token, and the second
        // keeps the underlying cause in the message.
        once->result = std::unexpected(base::Errorf("%w: %w", auth::ErrExternalEnrollmentTokenUnusable, token.error()));
      }
    }
    // Returns a copy, so the cached result stays in place for further calls.
    return once->result;
  };
  // The last argument is the recovery provider. None is given here, whereas the anonymous login
  // passes one that always refuses.
  base::Result<globalOpts::RegisteredClient> opened =
      opts.openNativeExternalRegisteredClient(ctx, *dir, std::move(provider), nullptr);
  if (!opened) return opened.error();
  keepRegistered(ctx, opts, *opened, true);
  return opts.printer().Login(*opened->identity);
}

// Enrolls or reopens a device without an account. It makes the same supervision, account key and
// key provider checks as the token login, but the credential comes from
// AnonymousEnrollmentCredential instead of a file.
base::Error runAnonymousExternalLogin(const base::Context& ctx, globalOpts& opts) {
  constexpr std::string_view kFlag = "--anonymous";
  if (base::Error err = requireExternalSupervision(opts, kFlag)) return err;
  if (accountKeyConfigured(opts)) {
    return exitcode::UsageError(base::NewError("--anonymous cannot be combined with account API key configuration"));
  }
  if (base::Error err = requireLocalKeyProvider(opts, kFlag)) return exitcode::UsageError(err);
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) return dir.error();

  // Records whether the enrollment callback ran. It is shared so that the flag stays valid for as
  // long as the lambda is kept, and atomic so that it can be set from another thread.
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  // Holds opts by reference, so opts must outlive every use of this provider.
  EnrollmentCredentialProvider enroll = [fresh, &opts](const base::Context& c,
                                                       const sdk::zarn::AgentEnrollmentCredentialRequest& req) {
    fresh->store(true);
    return opts.neighbours.AnonymousEnrollmentCredential(c, req);
  };
  // Any request for a recovery credential fails with the externally supervised error, so this
  // login cannot turn into an account recovery.
  RecoveryCredentialProvider recover = [](const base::Context&) -> base::Result<std::string> {
    return std::unexpected(auth::ErrExternallySupervisedRecovery());
  };
  base::Result<globalOpts::RegisteredClient> opened =
      opts.openNativeExternalRegisteredClient(ctx, *dir, std::move(enroll), std::move(recover));
  if (!opened) return opened.error();
  // Passes false, so saved access rules are not reconciled here, unlike in the logins that use an
  // account key or a token.
  keepRegistered(ctx, opts, *opened, false);
  // The note appears only if the enrollment callback was called. Reopening a stored identity
  // without asking for a credential leaves fresh false and prints just the login result.
  if (fresh->load() && !opts.quiet) {
    opts.printer().note(
        "Using a new device identity. Keep its local state; the supervising app can link an account to enable "
        "recovery.");
  }
  return opts.printer().Login(*opened->identity);
}

// Links the current device's owner to an account. The owner is settled before the browser opens,
// so a device whose identity cannot be read fails before the user is asked to sign in. That same
// owner is then sent with the sign-in token to LinkAccount and shown in the result.
base::Error runAccountSetup(const base::Context& ctx, globalOpts& opts, bool headless) {
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  std::string owner;
  // Read after newClient, and preferred over a request to the service. Me is called only when no
  // registered identity is held.
  if (opts.registeredIdentity) {
    owner = opts.registeredIdentity->OwnerID;
  } else {
    base::Result<api::Identity> me = (*client)->Me(ctx);
    if (!me) return me.error();
    owner = me->OwnerID;
  }
  // Stops before sign-in, because LinkAccount needs to be told which owner to link.
  if (owner.empty()) return base::Errorf("%w: Zarn account identity response is empty", sdk::zarn::ErrInvalidAPIResponse);
  if (!opts.quiet) {
    opts.printer().note(
        "This device controls your Zarn resources.\n\n"
        "Link an account to recover access and manage resources from other devices.\n"
        "Your existing links will keep working.\n"
        "Linking is permanent. Check the account you choose in the browser.\n\n"
        "Continue in your browser.");
  }
  // Comes before sign-in so that the warning is raised before a token is obtained. Unlike the note
  // above, the call does not depend on quiet here.
  opts.warnInsecureEndpoint();
  base::Result<std::string> signedIn = signInAccount(ctx, opts, headless);
  if (!signedIn) return signedIn.error();
  wipedString token{std::move(*signedIn)};
  base::Result<std::string> accountID = (*client)->LinkAccount(ctx, token.value, owner);
  if (!accountID) return accountID.error();
  // Runs only after LinkAccount has succeeded; a failed link returns above and leaves the rules
  // alone.
  opts.neighbours.reconcileRulesAfterLink(ctx, opts, *client);
  return opts.printer().Account(owner, *accountID, "linked", "Account linked. Your existing links are unchanged.");
}

// Recovers in two stages with one sign-in token. The first lists the owners the account holds and
// picks one; the second builds a client limited to that owner, confirms it with Me and enrolls
// this device through it. An empty owner argument leaves the choice to selectAccountOwner.
base::Error runAccountRecover(const base::Context& ctx, globalOpts& opts, bool headless, const std::string& owner) {
  if (base::Error err = opts.requireRuntimeSupervisionIfNamespace()) return err;
  if (!opts.quiet) opts.printer().note("Continue in your browser to recover resource access.");
  opts.warnInsecureEndpoint();
  base::Result<std::string> signedIn = signInAccount(ctx, opts, headless);
  if (!signedIn) return signedIn.error();
  wipedString token{std::move(*signedIn)};

  // This config carries the token but no chosen owner, since the owner is not known until the list
  // comes back.
  api::Config listing = opts.clientConfig();
  listing.APIKey = token.value;
  base::Result<std::vector<std::string>> owners = api::AccountOwners(ctx, listing);
  // Wiped before the result is checked, so the copy of the token is cleared on both the success
  // and the failure path. The token itself stays in its wrapper for the scoped config below.
  base::WipeString(listing.APIKey);
  if (!owners) return owners.error();
  base::Result<std::string> selected = selectAccountOwner(*owners, owner);
  if (!selected) return selected.error();

  // Built afresh from clientConfig instead of reusing listing, whose key has just been wiped.
  api::Config scoped = opts.clientConfig();
  scoped.APIKey = token.value;
  scoped.OwnerID = *selected;
  base::Result<std::shared_ptr<api::AccountClient>> account = api::New(scoped);
  base::WipeString(scoped.APIKey);
  if (!account) return account.error();
  base::Result<api::Identity> me = (*account)->Me(ctx);
  if (!me) return me.error();

  // The key argument is empty here, whereas the account key login passes its key. The authority to
  // enroll comes from the scoped account client.
  base::Result<globalOpts::RegisteredClient> opened =
      opts.openRegisteredClient(ctx, *account, "", std::make_shared<AccountIdentity>(std::move(*me)));
  if (!opened) {
    // Recovery enrols a new device; state already registered to another owner cannot take it.
    if (base::Is(opened.error(), auth::ErrRegisteredStateAccountMismatch)) return auth::ErrRecoveryNeedsNewState();
    return opened.error();
  }
  if (!opened->client || !opened->identity) return base::NewError(std::string(kNoClientIdentity));
  keepRegistered(ctx, opts, *opened, true);
  return opts.printer().Account(opened->identity->OwnerID, opened->identity->AccountID, "recovered",
                                "Resource access recovered on this device. Existing links are unchanged.");
}

// Reports the owner and, where local state and the output format allow, the device key and how it
// is stored. A missing identity fails the command, but trouble with the local key details only
// produces warnings, and the identity is still printed with those fields empty.
base::Error runWhoami(const base::Context& ctx, globalOpts& opts) {
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  api::Identity identity;
  if (opts.registeredIdentity) {
    identity = *opts.registeredIdentity;
  } else {
    base::Result<api::Identity> me = (*client)->Me(ctx);
    if (!me) return me.error();
    identity = std::move(*me);
  }
  if (identity.OwnerID.empty()) return base::NewError("Zarn account identity response is empty");

  output::Printer p = opts.printer();
  std::string publicKey, providerName, storageLabel;
  // The local key is looked up only if a state store is open and the chosen output shows it, so
  // other output modes skip both the read and its possible warnings.
  if (opts.nativeStateStore && p.WhoAmIRendersDeviceKey()) {
    std::tie(providerName, storageLabel) = localKeyStorage(opts);
    // A label without a provider name marks storage this build cannot name. When both are empty
    // there is nothing to report, so no warning is given.
    if (providerName.empty() && !storageLabel.empty()) {
      opts.warnf("the local device state uses a key storage this version does not recognize");
    }
    base::Result<std::string> key = devicePublicKey(ctx, *opts.nativeStateStore);
    if (key) {
      // The key error is split into two cases: a stored key that is invalid, which reports its
      // reason, and any other failure to read it. In both, publicKey stays empty.
      publicKey = std::move(*key);
    } else if (const auto* invalid = base::As<invalidDevicePublicKeyError>(key.error())) {
      opts.warnf(base::Sprintf("the local device state has no valid public key: %v", invalid->reason));
    } else {
      opts.warnf(base::Sprintf("could not read the local device public key: %v", key.error()));
    }
  }
  return p.WhoAmI(identity, publicKey, providerName, storageLabel);
}

}  // namespace

// Runs the browser sign-in and returns the token. Headless mode changes only how the address
// reaches the user: the opener prints it with instructions instead of launching a browser, and the
// rest of the flow is the same.
base::Result<std::string> signInAccount(const base::Context& ctx, globalOpts& opts, bool headless) {
  std::function<base::Error(const base::Context&, const std::string&)> opener = opts.openBrowser;
  if (headless) {
    opener = [&opts](const base::Context&, const std::string& address) -> base::Error {
      // Without standard error the user could never see the URL, so this fails instead of leaving
      // the sign-in waiting for someone who was told nothing.
      if (opts.streams.Err == nullptr) return base::NewError("write: no standard error");
      // The printed command begins "ssh -o ExitOnForwardFailure=yes -L 8765:", followed by the
      // listen address. The option makes ssh quit if it cannot set up the forward, for example
      // because the local port is taken, instead of connecting without a tunnel. A failed write is
      // returned as the opener's error.
      return opts.streams.Err->Write(base::Sprintf(
          "On your computer, run: ssh -o ExitOnForwardFailure=yes -L %s:%s <this-server>\nThen open this URL on "
          "your computer:\n%s\n",
          kSignInPort, api::kSignInListenAddress, address));
    };
  }
  return opts.signInAccount(ctx, opts.clientConfig(), opener);
}

// Picks the owner to recover. An explicit request wins, then a sole owner of any kind, then the
// sole owner starting with "device:". For example, with no request, {"device:a", "team:b"} gives
// "device:a", while {"device:a", "device:b"} is a usage error listing both. An empty list also
// fails.
base::Result<std::string> selectAccountOwner(const std::vector<std::string>& owners, const std::string& requested) {
  std::string chosen = requested;
  if (chosen.empty() && owners.size() == 1) chosen = owners.front();
  if (chosen.empty()) {
    std::vector<std::string> devices;
    std::copy_if(owners.begin(), owners.end(), std::back_inserter(devices),
                 [](const std::string& o) { return o.starts_with("device:"); });
    if (devices.size() != 1) {
      return std::unexpected(exitcode::UsageError(base::Errorf(
          "choose resources to recover with --owner; available owners: %s", base::Join(std::span(owners), ", "))));
    }
    chosen = devices.front();
  }
  // Matters for an explicit request, which has not been compared with the list until now. The
  // match is exact, so "3f2a9c" does not select "device:3f2a9c".
  if (std::find(owners.begin(), owners.end(), chosen) == owners.end()) {
    return std::unexpected(exitcode::UsageError(base::NewError("this account does not own the selected resources")));
  }
  return chosen;
}

// Builds the login command and routes it to one of three flows: anonymous, token file or account
// key. The last is the default when neither flag is used.
std::unique_ptr<Command> loginCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("login", "Enroll this machine with a Zarn account key, enrollment token, or anonymously");
  cmd->long_help = std::string(kLoginLong);
  cmd->example = std::string(kLoginExample);
  cmd->args = noArgs();
  // The flag parser gets raw pointers to these values. The run lambda holds the shared pointers
  // that keep them alive after this function returns, so dropping them from its capture would
  // leave the flags pointing at freed memory.
  auto anonymous = std::make_shared<bool>(false);
  auto tokenFile = std::make_shared<std::string>();
  cmd->Flags().BoolVar(anonymous.get(), "anonymous", false,
                       "enroll without an account in a sealed externally supervised namespace");
  cmd->Flags().StringVar(tokenFile.get(), "enrollment-token-file", "",
                         "enroll from a one-time enrollment token file written by a supervising app (requires "
                         "--supervision external)");
  cmd->run = [&opts, anonymous, tokenFile](Command& c, const Args&) -> base::Error {
    // Tests whether the flag was given, not whether its value is empty. An empty path therefore
    // still goes to the token login and its path check, instead of falling back to reading an
    // account key.
    const bool tokenGiven = c.Flags().Changed("enrollment-token-file");
    if (*anonymous) {
      if (tokenGiven) {
        return exitcode::UsageError(base::NewError("--anonymous cannot be combined with --enrollment-token-file"));
      }
      return runAnonymousExternalLogin(c.Context(), opts);
    }
    if (tokenGiven) return runExternalLogin(c.Context(), opts, *tokenFile);
    return runAccountKeyLogin(c.Context(), opts);
  };
  return cmd;
}

// Takes the headless value from accountCmd because that flag is declared on the parent command.
// The owner flag belongs to recover alone and is kept alive by the run lambda.
std::unique_ptr<Command> accountRecoverCmd(globalOpts& opts, std::shared_ptr<bool> headless) {
  auto cmd = std::make_unique<Command>("recover", "Recover account resources on a new device");
  cmd->long_help = std::string(kRecoverLong);
  cmd->example = std::string(kRecoverExample);
  cmd->args = noArgs();
  auto owner = std::make_shared<std::string>();
  cmd->Flags().StringVar(owner.get(), "owner", "", "resource owner to recover when the account has several devices");
  cmd->run = [&opts, headless, owner](Command& c, const Args&) -> base::Error {
    return runAccountRecover(c.Context(), opts, *headless, *owner);
  };
  return cmd;
}

std::unique_ptr<Command> accountCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("account", "Manage optional account access");
  cmd->long_help = std::string(kAccountLong);
  cmd->args = noArgs();
  // Plain "zarn account" prints its help and counts as success.
  cmd->run = [](Command& c, const Args&) -> base::Error {
    c.Help();
    return {};
  };
  auto headless = std::make_shared<bool>(false);
  // Declared as persistent so that setup and recover both accept it. Both run lambdas share the
  // one bool, which also keeps it alive for the parser.
  cmd->PersistentFlags().BoolVar(
      headless.get(), "headless", false,
      base::Sprintf("print the sign-in URL; forward %s to this server with SSH", api::kSignInListenAddress));

  auto setup = std::make_unique<Command>("setup", "Link this device to an account in your browser");
  setup->long_help = std::string(kSetupLong);
  setup->args = noArgs();
  setup->run = [&opts, headless](Command& c, const Args&) -> base::Error {
    return runAccountSetup(c.Context(), opts, *headless);
  };
  cmd->AddCommand(std::move(setup));
  cmd->AddCommand(accountRecoverCmd(opts, headless));
  return cmd;
}

std::unique_ptr<Command> whoamiCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("whoami", "Show which Zarn account this device belongs to");
  cmd->long_help = std::string(kWhoamiLong);
  cmd->example = std::string(kWhoamiExample);
  cmd->args = noArgs();
  cmd->run = [&opts](Command& c, const Args&) -> base::Error { return runWhoami(c.Context(), opts); };
  return cmd;
}

}  // namespace cli::cmd
