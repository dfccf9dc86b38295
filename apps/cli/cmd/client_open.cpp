// Opening the one device-signed service client of an invocation: the native runtime of the
// state directory, the account bootstrap that gives it enrolment and recovery credentials, the
// one repair of a rejected device credential, the owner binding, and the close at the end.
#include "apps/cli/cmd/client_open.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "apps/cli/api/client.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/auth/auth.h"
#include "apps/cli/connector/agent/agent.h"
#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/platform.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

namespace state = cli::local::state;

constexpr std::string_view kIdentityEmpty = "Zarn account identity response is empty";
constexpr size_t kMaxRegistrationVersion = 64;

base::Error alreadyOpen() { return base::NewError("registered-device runtime is already open"); }

}  // namespace

base::Result<std::string> localHostname() {
  base::Result<std::string> host = base::Hostname();
  if (!host) return std::unexpected(base::Errorf("read local hostname: %w", host.error()));
  return host;
}

base::Result<nativeRuntimeInputs> resolveNativeRuntimeInputs(globalOpts& opts) {
  base::Result<std::shared_ptr<HubBootstrap>> hub = opts.resolveHubBootstrap();
  if (!hub) return std::unexpected(hub.error());
  base::Result<std::string> origin = cli::local::agent::ResourceSDKOrigin(opts.resolvedEndpoint);
  if (!origin) return std::unexpected(origin.error());
  base::Result<std::string> host = localHostname();
  if (!host) return std::unexpected(host.error());
  nativeRuntimeInputs in;
  if (*hub) in.hub = **hub;
  in.sdkOrigin = std::move(*origin);
  in.hostname = std::move(*host);
  return in;
}

NativeRuntimeConfig runtimeConfig(const globalOpts& opts, const std::string& stateDir, const nativeRuntimeInputs& in) {
  NativeRuntimeConfig c;
  c.StateDir = stateDir;
  c.AgentID = state::ConfiguredAgentID(opts.lookupEnv != nullptr ? *opts.lookupEnv : base::env::Process());
  c.Hub = in.hub;
  c.Hostname = in.hostname;
  c.Version = agentRegistrationVersion(opts.version, opts.resolvedClientProduct);
  c.ClientBaseURL = in.sdkOrigin;
  c.RefreshMode = "auto";
  return c;
}

namespace {

// Closes the runtime after a failure that followed its opening; both errors are kept.
base::Error closeAfter(registeredNativeRuntime& runtime, base::Error err) {
  return base::Join({std::move(err), runtime.Close()});
}

std::string keyIDOf(const AccountIdentity& id) { return id.Key ? id.Key->KeyID : std::string(); }

// Supplies the runtime with enrolment and recovery credentials for one open attempt, from the
// account client and identity the caller brought, else from the configured account key.
struct registeredAccountBootstrap {
  globalOpts* opts = nullptr;
  std::shared_ptr<api::AccountClient> client;
  std::string key;
  std::shared_ptr<AccountIdentity> identity;
  bool explicitValidatedAccountAuthority = false;

  std::mutex mu;  // the runtime may ask from its own task
  std::string enrollmentIdempotencyKey;
  bool warnedAnonymousDevice = false;

  ~registeredAccountBootstrap() { base::WipeString(key); }

  base::Error load(const base::Context& ctx) {
    if (!client) {
      base::Result<std::string> k = opts->apiCredential();
      if (!k) return k.error();
      base::WipeString(key);
      key = std::move(*k);
      base::Result<std::shared_ptr<api::AccountClient>> c = opts->apiClient(key);
      if (!c) return c.error();
      client = *c;
    }
    if (!identity) {
      base::Result<api::Identity> me = client->Me(ctx);
      if (!me) return me.error();
      identity = std::make_shared<AccountIdentity>(std::move(*me));
    }
    return {};
  }

  bool anonymous() const {
    if (client || opts->resolvedSupervision != state::kSupervisionNative) return false;
    base::Result<auth::ResolvedKey> k = auth::Resolve(opts->lookupEnv);
    if (k) {
      base::WipeString(k->Key);
      return false;
    }
    return base::Is(k.error(), auth::ErrNoAPIKey);
  }

  base::Result<std::string> enrollmentCredential(const base::Context& ctx,
                                                 const sdk::zarn::AgentEnrollmentCredentialRequest& req) {
    std::lock_guard lock(mu);
    if (base::TrimSpace(req.AgentID).empty()) {
      return std::unexpected(base::NewError("registered-device enrollment has no durable agent ID"));
    }
    if (anonymous()) {
      if (!opts->quiet && !warnedAnonymousDevice) opts->printer().note(std::string(kAnonymousDeviceNote));
      warnedAnonymousDevice = true;
      return opts->neighbours.AnonymousEnrollmentCredential(ctx, req);
    }
    if (base::Error err = load(ctx)) return std::unexpected(err);
    if (enrollmentIdempotencyKey.empty()) {
      std::vector<uint8_t> b(32);
      if (base::Error err = base::RandomBytes(std::span<uint8_t>(b))) {
        return std::unexpected(base::Errorf("create device enrollment request identity: %w", err));
      }
      enrollmentIdempotencyKey = base::EncodeHex(std::span<const uint8_t>(b));
    }
    base::Result<api::AgentEnrollmentToken> minted =
        client->MintAgentEnrollmentToken(ctx, api::MintAgentEnrollmentTokenOptions{enrollmentIdempotencyKey});
    if (!minted) return std::unexpected(minted.error());
    std::string token = std::move(minted->Token);
    base::WipeString(minted->Token);
    if (base::TrimSpace(token).empty()) {
      return std::unexpected(base::NewError("Zarn service returned an empty device enrollment credential"));
    }
    return token;
  }

  base::Result<std::string> recoveryCredential(const base::Context& ctx) {
    std::lock_guard lock(mu);
    if (base::Error err = load(ctx)) {
      if (base::Is(err, auth::ErrNoAPIKey) && !client) return std::unexpected(auth::ErrAnonymousRecoveryNeedsAccount());
      return std::unexpected(err);
    }
    if (key.empty()) return std::unexpected(auth::ErrRecoveryNeedsNewState());
    return key;
  }
};

std::shared_ptr<registeredAccountBootstrap> newRegisteredAccountBootstrap(globalOpts& opts,
                                                                          std::shared_ptr<api::AccountClient> client,
                                                                          const std::string& key,
                                                                          std::shared_ptr<AccountIdentity> identity) {
  auto b = std::make_shared<registeredAccountBootstrap>();
  b->opts = &opts;
  b->explicitValidatedAccountAuthority = client && identity && !base::TrimSpace(key).empty();
  b->client = std::move(client);
  b->key = key;
  b->identity = std::move(identity);
  return b;
}

}  // namespace

// --- errors -------------------------------------------------------------------------------------

std::string deviceAccountConflictError::Message() const {
  std::string device =
      deviceKeyID.empty() ? std::string("the registered device") : base::Sprintf("registered device key %q", deviceKeyID);
  return base::Sprintf(
      "%s in %q belongs to account %q, not %q; to switch accounts, first revoke that device key in the Zarn "
      "dashboard, then move or remove the complete state directory and run `zarn login` again; do not edit "
      "individual state files",
      device, stateDir, currentOwner, requestedOwner);
}

std::vector<base::Error> deviceAccountConflictError::Unwrap() const {
  return {base::Error(auth::ErrRegisteredStateAccountMismatch)};
}

// --- small readers ------------------------------------------------------------------------------

std::string agentRegistrationVersion(std::string_view version, std::string_view clientProduct) {
  std::string_view name = base::Cut(clientProduct, "/").before;
  std::string_view word = name.empty() ? "cli" : name == "zarn-desktop" ? "desktop" : "other";
  std::string out = std::string(version) + (version.find('+') == std::string_view::npos ? "+" : ".") + std::string(word);
  if (base::unicode::RuneCount(out) > kMaxRegistrationVersion) return std::string(version);
  return out;
}

std::pair<std::string, std::string> localKeyStorage(const globalOpts& opts) {
  if (opts.nativeStateDir.empty() || !state::EnvelopePresent(opts.nativeStateDir)) return {};
  base::Result<std::string> name = opts.neighbours.ResolveKeyProvider(opts.nativeStateDir);
  if (!name) return {};
  if (*name == "tpm") return {*name, "TPM (sealed to this machine)"};
  if (*name == "file") return {*name, "file (owner-only, not encrypted)"};
  for (std::string_view same : {"aws-kms", "gcp-kms", "aws-nitro", "local-key", "gcp-confidential-space"}) {
    if (*name == same) return {*name, *name};
  }
  return {"", "unrecognized provider"};
}

base::Result<std::string> devicePublicKey(const base::Context& ctx, AgentStateStore& store) {
  base::Result<sdk::zarn::AgentState> st = store.LoadAgentState(ctx);
  if (!st) {
    if (base::Is(st.error(), sdk::zarn::ErrAgentStateNotFound)) return std::string();
    return std::unexpected(st.error());
  }
  const std::string& text = st->PublicKeyB64;
  auto invalid = [](std::string reason) {
    return std::unexpected(base::MakeError<invalidDevicePublicKeyError>(std::move(reason)));
  };
  if (text.empty()) return invalid("the key is empty");
  base::Result<std::vector<uint8_t>> raw = base::DecodeBase64Lenient(text, base::Base64::kStd);
  if (!raw) raw = base::DecodeBase64Lenient(text, base::Base64::kRawStd);
  if (!raw) return invalid("the stored value is not a valid key");
  if (raw->size() != 32) return invalid("the stored key is the wrong size");
  return base::EncodeBase64(std::span<const uint8_t>(*raw));
}

base::Error bindRegisteredDeviceOwner(const base::Context& ctx, localShareRegistry& registry,
                                      const std::string& stateDir, const std::string& deviceKeyID,
                                      const std::string& requestedOwner, localShareRegistry::Owner* seen,
                                      std::optional<base::Result<localShareRegistry::Owner>> read) {
  base::Result<localShareRegistry::Owner> bound = read ? std::move(*read) : registry.OwnerID(ctx);
  if (!bound) return bound.error();
  if (bound->bound) {
    if (bound->id == requestedOwner) {
      if (seen != nullptr) *seen = std::move(*bound);
      return {};
    }
    return base::MakeError<deviceAccountConflictError>(stateDir, deviceKeyID, bound->id, requestedOwner);
  }
  base::Error err = registry.BindOwner(ctx, requestedOwner);
  if (!err) return {};
  if (!base::Is(err, state::ErrLocalShareOwnerConflict)) return err;
  // Another process bound an owner first: name the one it bound.
  std::string current = bound->id;
  if (base::Result<localShareRegistry::Owner> again = registry.OwnerID(ctx); again && again->bound) current = again->id;
  return base::MakeError<deviceAccountConflictError>(stateDir, deviceKeyID, current, requestedOwner);
}

base::Error requireExternalOwnerScopedAgentState(const base::Context& ctx, AgentStateStore& store) {
  base::Result<sdk::zarn::AgentState> st = store.LoadAgentState(ctx);
  if (!st) {
    if (base::Is(st.error(), sdk::zarn::ErrAgentStateNotFound)) {
      return base::Errorf("%w: device registration is incomplete",
                          auth::ErrRegisteredEnrollmentNotOwnerScoped);
    }
    return st.error();
  }
  if (!st->RegisteredAt || base::TrimSpace(st->DeviceAPIKey).empty()) {
    return base::Errorf("%w: device registration is incomplete",
                        auth::ErrRegisteredEnrollmentNotOwnerScoped);
  }
  std::string kind(base::TrimSpace(st->EnrollmentCredentialKind));
  if (kind != "account" && kind != "bootstrap") {
    return base::Errorf(
        "%w: enrolled with credential kind %q, want the owner-scoped %q or %q; move the state "
        "directory aside and enroll again with a token minted for target agent",
        auth::ErrRegisteredEnrollmentNotOwnerScoped, kind, "account", "bootstrap");
  }
  return {};
}

// --- globalOpts -----------------------------------------------------------------------------------

base::Result<std::shared_ptr<ServiceClient>> globalOpts::newClient(const base::Context& ctx) {
  warnInsecureEndpoint();
  if (registeredClient) return registeredClient;
  if (openAPIClient) {
    base::Result<std::shared_ptr<ServiceClient>> c = openAPIClient(ctx);
    if (!c) return std::unexpected(c.error());
    registeredClient = *c;
    return registeredClient;
  }
  base::Result<RegisteredClient> opened = openRegisteredClient(ctx, nullptr, "", nullptr);
  if (!opened) return std::unexpected(opened.error());
  registeredClient = opened->client;
  registeredIdentity = opened->identity;
  return registeredClient;
}

base::Result<std::string> globalOpts::apiCredential() const {
  base::Result<auth::ResolvedKey> k = auth::Resolve(lookupEnv);
  if (!k) return std::unexpected(k.error());
  if (base::Error err = auth::ValidateKeyShape(k->Key)) {
    base::WipeString(k->Key);
    return std::unexpected(err);
  }
  return std::move(k->Key);
}

api::Config globalOpts::clientConfig() const {
  api::Config c;
  c.BaseURL = resolvedEndpoint;
  c.Version = version;
  c.ClientProduct = resolvedClientProduct;
  c.Verbose = verboseLogger();
  c.Clock = &timeSource();
  c.NewRequestID = newRequestID;
  c.HTTPClient = httpClient;
  return c;
}

base::Result<std::shared_ptr<api::AccountClient>> globalOpts::apiClient(const std::string& key) {
  warnInsecureEndpoint();
  api::Config c = clientConfig();
  c.APIKey = key;
  base::Result<std::shared_ptr<api::AccountClient>> client = api::New(c);
  base::WipeString(c.APIKey);
  return client;
}

base::Result<std::shared_ptr<ServiceClient>> globalOpts::openRegisteredDeviceClient(
    const base::Context& ctx, const std::string& baseURL, std::shared_ptr<AgentStateStore> store) {
  api::Config c = clientConfig();
  c.BaseURL = baseURL;
  return api::NewRegistered(ctx, c, std::move(store));
}

base::Error globalOpts::requireRuntimeSupervisionIfNamespace() {
  base::Result<std::string> dir = resolveShareStateDir("");
  if (!dir) {
    if (base::Is(dir.error(), state::ErrNoDefaultStateDir)) return {};
    return dir.error();
  }
  return neighbours.RequireRuntimeSupervision(*dir, resolvedSupervision);
}

void globalOpts::noteTPMSealing(const std::string& stateDir) {
  if (quiet || streams.Err == nullptr || resolvedSupervision != state::kSupervisionNative ||
      keyStorageNoticeGOOS.empty() || state::EnvelopePresent(stateDir)) {
    return;
  }
  base::Result<std::string> provider = neighbours.ResolveKeyProvider(stateDir);
  if (!provider || *provider != "tpm") return;
  std::string text = "Local device state will be sealed to this machine's TPM, so it will open only on this machine.";
  if (keyStorageNoticeGOOS == "linux") {
    text += " The background job needs the tss group as well: if you joined it this session, log out fully first.";
  }
  text +=
      " To keep it unencrypted instead, move the state directory aside afterwards and run the command again with "
      "OMBRIX_KEY_PROVIDER=file; that creates a new device identity.";
  printer().note(text);
}

registryReadAhead::registryReadAhead(const base::Context& ctx, Opener open, const std::string& dir)
    : registry_(std::unexpected(base::NewError("local share registry not opened"))),
      owner_(std::unexpected(base::NewError("local share registry owner not read"))) {
  read_.Go("registry-read", [this, ctx, open = std::move(open), dir] {
    registry_ = open(dir);
    if (registry_) owner_ = (*registry_)->OwnerID(ctx);
  });
}

registryReadAhead::~registryReadAhead() { read_.Wait(); }

base::Result<std::shared_ptr<localShareRegistry>> registryReadAhead::Registry() {
  read_.Wait();
  return registry_;
}

base::Result<localShareRegistry::Owner> registryReadAhead::TakeOwner() {
  read_.Wait();
  return std::move(owner_);
}

base::Error globalOpts::bindDeviceOwner(const base::Context& ctx, const std::string& stateDir,
                                        const AccountIdentity& identity, registryReadAhead* ahead) {
  base::Result<std::shared_ptr<localShareRegistry>> registry =
      ahead != nullptr ? ahead->Registry() : openShareRegistry(stateDir);
  if (!registry) return registry.error();
  localShareRegistry::Owner seen;
  std::optional<base::Result<localShareRegistry::Owner>> read;
  if (ahead != nullptr) read.emplace(ahead->TakeOwner());
  if (base::Error err = bindRegisteredDeviceOwner(ctx, **registry, stateDir, keyIDOf(identity), identity.OwnerID,
                                                  &seen, std::move(read))) {
    return err;
  }
  if (seen.shares) {
    sharesAtOpenDir = stateDir;
    sharesAtOpen = std::move(seen.shares);
  }
  return {};
}

base::Result<globalOpts::RegisteredClient> globalOpts::openNativeRegisteredClient(
    const base::Context& ctx, std::shared_ptr<api::AccountClient> account, const std::string& key,
    std::shared_ptr<AccountIdentity> identity) {
  if (nativeRuntime) return std::unexpected(alreadyOpen());
  base::Result<std::string> dir = resolveShareStateDir("");
  if (!dir) return std::unexpected(dir.error());
  if (base::Error err = neighbours.RequireRuntimeSupervision(*dir, resolvedSupervision)) return std::unexpected(err);
  base::Result<nativeRuntimeInputs> in = resolveNativeRuntimeInputs(*this);
  if (!in) return std::unexpected(in.error());
  // A registry that is there is read while the runtime opens and the service answers.
  std::optional<registryReadAhead> ahead;
  if (local::state::LocalSharesPresent(*dir)) ahead.emplace(ctx, openShareRegistry, *dir);

  std::shared_ptr<registeredAccountBootstrap> bootstrap =
      newRegisteredAccountBootstrap(*this, std::move(account), key, std::move(identity));
  noteTPMSealing(*dir);

  NativeRuntimeConfig config = runtimeConfig(*this, *dir, *in);
  config.EnrollmentCredentialProvider = [bootstrap](const base::Context& c,
                                                    const sdk::zarn::AgentEnrollmentCredentialRequest& req) {
    return bootstrap->enrollmentCredential(c, req);
  };
  config.RecoveryCredentialProvider = [bootstrap](const base::Context& c) { return bootstrap->recoveryCredential(c); };
  base::Result<std::shared_ptr<registeredNativeRuntime>> opened = openNativeRuntime(ctx, config);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<registeredNativeRuntime> runtime = *opened;
  auto fail = [&](base::Error err) { return std::unexpected(closeAfter(*runtime, std::move(err))); };

  base::Result<std::shared_ptr<AgentStateStore>> store = runtime->Handoff();
  if (!store) return fail(store.error());
  base::Result<std::shared_ptr<ServiceClient>> client = openRegisteredDeviceClient(ctx, in->sdkOrigin, *store);
  if (!client) return fail(client.error());
  base::Result<api::Identity> me = (*client)->Me(ctx);

  // A device credential the service rejected is recovered once, and only for a caller who just
  // proved account authority.
  const api::Error* rejected = me ? nullptr : base::As<api::Error>(me.error());
  if (rejected != nullptr && bootstrap->explicitValidatedAccountAuthority && rejected->StatusCode == 401 &&
      rejected->Code == "api_key_invalid") {
    if (base::Error err = runtime->RecoverCredentialAfterDeviceAuthorizationFailure(
            ctx, 401, rejected->Code, config.RecoveryCredentialProvider)) {
      return fail(err);
    }
    store = runtime->Handoff();
    if (!store) return fail(store.error());
    client = openRegisteredDeviceClient(ctx, in->sdkOrigin, *store);
    if (!client) return fail(client.error());
    me = (*client)->Me(ctx);
  }
  if (!me) return fail(me.error());
  if (me->OwnerID.empty()) return fail(base::NewError(std::string(kIdentityEmpty)));
  if (bootstrap->identity && bootstrap->identity->OwnerID != me->OwnerID) {
    return fail(base::MakeError<deviceAccountConflictError>(*dir, keyIDOf(*me), me->OwnerID,
                                                            bootstrap->identity->OwnerID));
  }
  if (base::Error err = bindDeviceOwner(ctx, *dir, *me, ahead ? &*ahead : nullptr)) return fail(err);

  nativeRuntime = runtime;
  nativeStateStore = *store;
  nativeStateDir = *dir;
  return RegisteredClient{*client, std::make_shared<AccountIdentity>(std::move(*me))};
}

base::Result<globalOpts::RegisteredClient> globalOpts::openNativeExternalRegisteredClient(
    const base::Context& ctx, const std::string& stateDir, EnrollmentCredentialProvider enrollment,
    RecoveryCredentialProvider recovery) {
  warnInsecureEndpoint();
  if (nativeRuntime) return std::unexpected(alreadyOpen());
  base::Result<nativeRuntimeInputs> in = resolveNativeRuntimeInputs(*this);
  if (!in) return std::unexpected(in.error());
  if (base::Error err = neighbours.EstablishExternalRuntimeMode(ctx, stateDir)) return std::unexpected(err);

  NativeRuntimeConfig config = runtimeConfig(*this, stateDir, *in);
  config.EnrollmentCredentialProvider = std::move(enrollment);
  config.RecoveryCredentialProvider = std::move(recovery);
  base::Result<std::shared_ptr<registeredNativeRuntime>> opened = openNativeRuntime(ctx, config);
  if (!opened) {
    // Whatever the table does not recognise is a state envelope this process cannot open.
    if (exitcode::FromError(opened.error()) == 1) {
      return std::unexpected(base::Errorf("%w: %w", state::ErrAgentStateEnvelope, opened.error()));
    }
    return std::unexpected(opened.error());
  }
  std::shared_ptr<registeredNativeRuntime> runtime = *opened;
  auto fail = [&](base::Error err) { return std::unexpected(closeAfter(*runtime, std::move(err))); };

  base::Result<std::shared_ptr<AgentStateStore>> store = runtime->Handoff();
  if (!store) return fail(store.error());
  if (base::Error err = requireExternalOwnerScopedAgentState(ctx, **store)) return fail(err);
  base::Result<std::shared_ptr<ServiceClient>> client = openRegisteredDeviceClient(ctx, in->sdkOrigin, *store);
  if (!client) return fail(client.error());
  base::Result<api::Identity> me = (*client)->Me(ctx);
  if (!me) return fail(me.error());
  if (me->OwnerID.empty()) return fail(base::NewError(std::string(kIdentityEmpty)));
  if (base::Error err = bindDeviceOwner(ctx, stateDir, *me, nullptr)) return fail(err);

  nativeRuntime = runtime;
  nativeStateStore = *store;
  nativeStateDir = stateDir;
  return RegisteredClient{*client, std::make_shared<AccountIdentity>(std::move(*me))};
}

base::Error globalOpts::closeAPIClient() {
  std::shared_ptr<registeredNativeRuntime> runtime = std::move(nativeRuntime);
  nativeRuntime.reset();
  registeredClient.reset();
  registeredIdentity.reset();
  nativeStateStore.reset();
  nativeStateDir.clear();
  sharesAtOpenDir.clear();
  sharesAtOpen.reset();
  if (!runtime) return {};
  return runtime->Close();
}

}  // namespace cli::cmd
