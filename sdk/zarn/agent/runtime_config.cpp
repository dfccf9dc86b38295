/*
 * Turns a list of runtime options into one checked settings record, and answers the questions a
 * runtime call later asks of it. Each option is a stored function, so a bad argument is reported
 * when the record is built and not when the option is made. The build applies the options in list
 * order, then looks for contradictions between them and fills in the hub and the HTTP client. A
 * missing hub is remembered rather than refused, and comes out when requireHub is called. The
 * record's other methods apply the key-kind policy and prepare the exchanges with the hub or cell.
 */
#include "sdk/zarn/agent/runtime_config.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agent/registration.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/pinned_state_dir.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace {

// The option that sets the policy and the check of the kind the hub reports both use this list.
// Matching is exact, so "Account" is unknown.
const std::array<std::string_view, 4> kKnownKeyKinds = {"agent", "account", "bootstrap", "connector_bootstrap"};

// Wrapping with %w keeps ErrInvalidRegisterConfig matchable by base::Is. The detail is an argument
// and not the format, so a percent sign in it stays literal.
base::Error invalid(std::string_view detail) { return base::Errorf("%w: %s", ErrInvalidRegisterConfig, detail); }

// An option is shared and const, and may be applied to more than one record. The functions passed
// in therefore copy their captures into the record and do not move them out.
AgentRuntimeRegistrationOptionPtr registrationOption(std::function<base::Error(nativeAgentRuntimeConfig&)> fn) {
  return std::make_shared<const nativeRuntimeOptionFunc>(std::move(fn));
}

// The one object implements the registration, refresh and recovery kinds, so the same UDP option
// fits all three option lists.
std::shared_ptr<const AgentRuntimeUDPOption> udpOption(std::function<base::Error(nativeAgentRuntimeConfig&)> fn) {
  return std::make_shared<const AgentRuntimeUDPOption>(std::move(fn));
}

// Steps 3 to 7 of the build, after the options.
base::Error finishRuntimeConfig(nativeAgentRuntimeConfig& cfg, const base::env::Env& env) {
  // Contradictions are looked for after all options have run, so the outcome does not depend on
  // which of the two was passed first.
  if (cfg.enrollCredentialProvider) {
    if (cfg.enrollCredentialSet) {
      return invalid(
          "WithAgentRuntimeEnrollmentCredentialProvider contradicts WithAgentRuntimeEnrollmentCredential; pass one "
          "enrollment credential source");
    }
    if (cfg.otpProvider) {
      return invalid(
          "WithAgentRuntimeEnrollmentCredentialProvider contradicts WithAgentRuntimeOTPProvider; a lazy one-shot "
          "credential provider cannot use the account OTP path");
    }
  }
  // For example, headless enrolment leaves only "connector_bootstrap" and "bootstrap" in the set.
  // Adding an OTP provider to that is refused here, because no accepted kind would ever ask for a
  // code.
  if (cfg.otpProvider && !cfg.allowedKeyKinds.contains("account")) {
    return invalid(
        "WithAgentRuntimeOTPProvider contradicts an enrollment policy that rejects the account kind; "
        "WithAgentRuntimeHeadlessEnrollment declares this runtime cannot receive a code, so pass one or the other");
  }
  // An offline open conflicts with all three ways of enrolling. When two of those also conflict
  // with each other, the checks above report that pair first.
  if (cfg.offlineOpen) {
    if (cfg.enrollCredentialSet) {
      return invalid(
          "WithAgentRuntimeOfflineOpen contradicts WithAgentRuntimeEnrollmentCredential; enrollment needs the network "
          "an offline open forbids, so pass one or the other");
    }
    if (cfg.enrollCredentialProvider) {
      return invalid(
          "WithAgentRuntimeOfflineOpen contradicts WithAgentRuntimeEnrollmentCredentialProvider; enrollment needs the "
          "network an offline open forbids, so pass one or the other");
    }
    if (cfg.otpProvider) {
      return invalid(
          "WithAgentRuntimeOfflineOpen contradicts WithAgentRuntimeOTPProvider; OTP enrollment needs the network an "
          "offline open forbids, so pass one or the other");
    }
  }
  // An explicit hub wins and the deployment is then not consulted. Otherwise there are three
  // outcomes: a deployed hub is adopted, the absence of one is kept for later, and any other error
  // ends the build.
  if (!cfg.hub) {
    base::Result<HubBootstrap> deployed = deploymentHub(env);
    if (deployed) {
      cfg.hub = std::move(*deployed);
    } else if (base::Is(deployed.error(), errNoHubTrustRoot())) {
      // Kept in the record and not returned, so that a call which never needs the hub can still go
      // ahead. requireHub returns it.
      cfg.hubErr = base::Errorf("%w: %w", ErrInvalidRegisterConfig, deployed.error());
    } else {
      return base::Errorf("%w: %w", ErrInvalidRegisterConfig, deployed.error());
    }
  }
  // Checks the hub from either source, so a malformed one is refused at build time. The converted
  // endpoint is dropped here, and requireHub converts again.
  if (cfg.hub) {
    auto ep = nativeEndpoint(*cfg.hub);
    if (!ep) return base::Errorf("%w: Hub trust root: %w", ErrInvalidRegisterConfig, ep.error());
  }
  if (!cfg.httpClient) cfg.httpClient = defaultHTTPClient();
  return {};
}

// Ptr is one of the three option pointer kinds. Options run in order on one record, so for a
// repeated setting the last wins: UDP timeouts of 2s and then 5s leave 5s. A null entry or the
// first error ends the build and the partly filled record is discarded.
template <class Ptr>
base::Result<nativeAgentRuntimeConfig> buildRuntimeConfig(const std::vector<Ptr>& options, const base::env::Env& env) {
  nativeAgentRuntimeConfig cfg;
  for (const Ptr& opt : options) {
    if (!opt) return std::unexpected(invalid("nil runtime option"));
    if (base::Error err = opt->applyAgentRuntimeOption(cfg)) return std::unexpected(err);
  }
  if (base::Error err = finishRuntimeConfig(cfg, env)) return std::unexpected(err);
  return cfg;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

AgentRuntimeRegistrationOptionPtr WithAgentRuntimeHub(HubBootstrap hub) {
  return registrationOption([hub = std::move(hub)](nativeAgentRuntimeConfig& cfg) {
    // Stored unchecked; finishRuntimeConfig validates whichever hub is left after the last option.
    cfg.hub = hub;
    return base::Error();
  });
}

AgentRuntimeRegistrationOptionPtr WithAgentRuntimeIdentity(std::string agentID) {
  return registrationOption([agentID = std::move(agentID)](nativeAgentRuntimeConfig& cfg) -> base::Error {
    if (base::Error err = validateAssignmentAgentID(agentID)) {
      return base::Errorf("%w: runtime agent identity: %w", ErrInvalidRegisterConfig, err);
    }
    cfg.agentID = agentID;
    return {};
  });
}

AgentRuntimeRegistrationOptionPtr WithAgentRuntimeMetadata(std::string hostname, std::string version) {
  return registrationOption([hostname = std::move(hostname), version = std::move(version)](
                                nativeAgentRuntimeConfig& cfg) -> base::Error {
    // Both values are checked before either is stored, so a bad version does not leave a new
    // hostname behind.
    if (base::Error err = validateRuntimeMetadata("hostname", hostname)) return err;
    if (base::Error err = validateRuntimeMetadata("version", version)) return err;
    cfg.hostname = hostname;
    cfg.version = version;
    return {};
  });
}

AgentRuntimeRegistrationOptionPtr WithAgentRuntimeEnrollmentCredential(std::string credential) {
  return registrationOption([credential = std::move(credential)](nativeAgentRuntimeConfig& cfg) {
    cfg.enrollCredential = credential;
    // The flag is separate from the text so that an empty credential still counts as given in the
    // contradiction checks.
    cfg.enrollCredentialSet = true;
    return base::Error();
  });
}

AgentRuntimeRegistrationOptionPtr WithAgentRuntimeEnrollmentCredentialProvider(AgentEnrollmentCredentialProvider provider) {
  return registrationOption([provider = std::move(provider)](nativeAgentRuntimeConfig& cfg) -> base::Error {
    // An empty std::function throws when called, so it is refused here, before an enrolment could
    // reach it.
    if (!provider) return invalid("enrollment credential provider must not be nil");
    cfg.enrollCredentialProvider = provider;
    return {};
  });
}

AgentRuntimeRegistrationOptionPtr WithAgentRuntimeOTPProvider(AgentOTPProvider provider) {
  return registrationOption([provider = std::move(provider)](nativeAgentRuntimeConfig& cfg) -> base::Error {
    if (!provider) return invalid("OTP provider must not be nil");
    cfg.otpProvider = provider;
    return {};
  });
}

// "account" is left out, so requireOTPProviderForPolicy is satisfied without a provider. "agent"
// is left out too.
std::set<RegistrationKeyKind> headlessRegistrationKeyKinds() { return {"connector_bootstrap", "bootstrap"}; }

AgentRuntimeRegistrationOptionPtr WithAgentRuntimeHeadlessEnrollment() {
  return registrationOption([](nativeAgentRuntimeConfig& cfg) {
    // Replaces the whole set, as the explicit list below does. If both options are passed, the
    // later one decides.
    cfg.allowedKeyKinds = headlessRegistrationKeyKinds();
    return base::Error();
  });
}

AgentRuntimeRegistrationOptionPtr WithAgentRuntimeAllowedRegistrationKeyKinds(std::vector<RegistrationKeyKind> kinds) {
  return registrationOption([kinds = std::move(kinds)](nativeAgentRuntimeConfig& cfg) -> base::Error {
    if (kinds.empty()) return invalid("at least one native registration key kind is required");
    // One unknown kind refuses the whole list and leaves the policy as it was. Duplicates are
    // harmless because the set merges them: account, account, bootstrap gives two kinds.
    for (const RegistrationKeyKind& kind : kinds) {
      if (std::find(kKnownKeyKinds.begin(), kKnownKeyKinds.end(), kind) == kKnownKeyKinds.end()) {
        return base::Errorf("%w: unknown native registration key kind %q", ErrInvalidRegisterConfig, kind);
      }
    }
    cfg.allowedKeyKinds = std::set<RegistrationKeyKind>(kinds.begin(), kinds.end());
    return {};
  });
}

AgentRuntimeRegistrationOptionPtr WithAgentRuntimeOfflineOpen() {
  return registrationOption([](nativeAgentRuntimeConfig& cfg) {
    cfg.offlineOpen = true;
    return base::Error();
  });
}

std::shared_ptr<const AgentRuntimeUDPOption> WithAgentRuntimeUDPTransport(base::net::Resolver* resolver,
                                                                          base::net::Dialer* dialer) {
  // The pointers are borrowed, not owned. Resolver and dialer must outlive the option and the
  // records and exchanges built from it.
  return udpOption([resolver, dialer](nativeAgentRuntimeConfig& cfg) {
    cfg.resolver = resolver;
    cfg.dialer = dialer;
    return base::Error();
  });
}

std::shared_ptr<const AgentRuntimeUDPOption> WithAgentRuntimeUDPTimeout(base::Duration timeout) {
  return udpOption([timeout](nativeAgentRuntimeConfig& cfg) -> base::Error {
    // Zero is refused as well; it does not mean "no limit" or "use the default".
    if (timeout <= base::Duration()) return invalid("UDP timeout must be positive");
    cfg.timeout = timeout;
    return {};
  });
}

std::shared_ptr<const AgentRuntimeUDPOption> WithAgentRuntimeUDPMaxAddresses(int n) {
  return udpOption([n](nativeAgentRuntimeConfig& cfg) -> base::Error {
    if (n <= 0) return invalid("UDP max addresses must be positive");
    cfg.maxAddresses = n;
    return {};
  });
}

// The two client options' effect on a runtime call: no exclusion check here, that is the
// Client opener's.
base::Error agentClientBaseURLOption::applyAgentRuntimeOption(nativeAgentRuntimeConfig& cfg) const {
  // Passing the runtime's own error kind makes a refused URL match the same error as the other
  // options. The record takes the string the check returns, not the raw url_.
  base::Result<std::string> url = validateAgentClientBaseURL(url_, ErrInvalidRegisterConfig);
  if (!url) return url.error();
  cfg.baseURL = std::move(*url);
  return {};
}

base::Error agentClientHTTPClientOption::applyAgentRuntimeOption(nativeAgentRuntimeConfig& cfg) const {
  // Refusing null here keeps an explicit mistake apart from an unset client, which
  // finishRuntimeConfig quietly replaces with the default one.
  if (!client_) return invalid("agent Client HTTP client must not be nil");
  cfg.httpClient = client_;
  return {};
}

// ---------------------------------------------------------------------------------------------
// The record

base::Result<nativeAgentRuntimeConfig> newNativeAgentRuntimeConfig(
    const std::vector<AgentRuntimeRegistrationOptionPtr>& options, const base::env::Env& env) {
  return buildRuntimeConfig(options, env);
}
// The overloads differ only in the pointer kind they accept. That lets the compiler keep a
// registration-only option out of a refresh or recovery list, while the checks stay the same for
// all.
base::Result<nativeAgentRuntimeConfig> newNativeAgentRuntimeConfig(const std::vector<AgentRuntimeRefreshOptionPtr>& options,
                                                                   const base::env::Env& env) {
  return buildRuntimeConfig(options, env);
}
base::Result<nativeAgentRuntimeConfig> newNativeAgentRuntimeConfig(
    const std::vector<AgentRuntimeRecoveryOptionPtr>& options, const base::env::Env& env) {
  return buildRuntimeConfig(options, env);
}

base::Result<hubTrustRoot> nativeAgentRuntimeConfig::requireHub() const {
  if (hub) {
    auto ep = nativeEndpoint(*hub);
    if (!ep) return std::unexpected(base::Errorf("%w: Hub trust root: %w", ErrInvalidRegisterConfig, ep.error()));
    hubTrustRoot root;
    root.host = ep->Host;
    root.port = ep->Port;
    // std::copy does not check the destination, so serverPublicKey must have room for all of
    // ServerStaticPub.
    std::copy(ep->ServerStaticPub.begin(), ep->ServerStaticPub.end(), root.serverPublicKey.begin());
    return root;
  }
  // The reason saved by the build comes first. The general error below serves a record that has
  // neither a hub nor a saved reason, such as one not made by the build.
  if (hubErr) return std::unexpected(hubErr);
  return std::unexpected(base::Errorf("%w: %w", ErrInvalidRegisterConfig, errNoHubTrustRoot()));
}

base::Error nativeAgentRuntimeConfig::requireOTPProviderForPolicy() const {
  // The build does not call this, so a policy that accepts "account" without a provider still
  // yields a record. It is refused only when this check is made.
  if (allowedKeyKinds.contains("account") && !otpProvider) {
    return base::Errorf(
        "%w: install WithAgentRuntimeOTPProvider, or pass WithAgentRuntimeHeadlessEnrollment if this runtime cannot "
        "receive a code",
        ErrOTPProviderRequired);
  }
  return {};
}

// Separates two failures. After trimming, " bootstrap " is known and passes if the policy lists
// it, or else gives RegistrationKeyKindDisallowedError. A kind outside the known list is reported
// as an invalid assignment response, whatever the policy says.
base::Error nativeAgentRuntimeConfig::requireAllowedRegistrationKeyKind(std::string_view raw) const {
  std::string kind(base::TrimSpace(raw));
  if (std::find(kKnownKeyKinds.begin(), kKnownKeyKinds.end(), kind) == kKnownKeyKinds.end()) {
    return base::Errorf("%w: unsupported registration key kind", ErrAssignmentResponseInvalid);
  }
  if (allowedKeyKinds.contains(kind)) return {};
  auto e = std::make_shared<RegistrationKeyKindDisallowedError>();
  e->Kind = kind;
  e->Allowed.assign(allowedKeyKinds.begin(), allowedKeyKinds.end());  // a std::set is sorted by bytes
  return base::Error(std::move(e));
}

base::Result<assignmentConfig> nativeAgentRuntimeConfig::newExchangeConfig() const {
  // This is the same clock that udpOptions passes on, so assignment limits and UDP waits are
  // measured against one source of time.
  return newAssignmentConfig(assignmentOptions, clock);
}

relayknock::nativeudp::Options nativeAgentRuntimeConfig::udpOptions(base::ByteSpan deviceStaticPriv) const {
  relayknock::nativeudp::Options o;
  o.DeviceStaticPriv = deviceStaticPriv;
  o.Resolver = resolver;
  o.Dialer = dialer;
  o.Timeout = timeout;
  o.MaxAddresses = maxAddresses;
  o.Clock = clock;
  return o;
}

nativeExchange nativeAgentRuntimeConfig::exchangeWith(relayknock::nativeudp::Endpoint endpoint, base::ByteSpan body,
                                                      base::ByteSpan deviceStaticPriv) const {
  nativeExchange ex;
  ex.endpoint = std::move(endpoint);
  ex.body = body;
  // The continuity check holds a bare pointer to this record, so the record must stay alive and in
  // place for as long as the exchange may run it. In return, it reads the continuityStore of that
  // moment, not a copy taken here.
  const nativeAgentRuntimeConfig* settings = this;
  ex.continuity = [settings] { return validateStateContinuity(settings); };
  ex.udp = udpOptions(deviceStaticPriv);
  return ex;
}

base::Error validateStateContinuity(const nativeAgentRuntimeConfig* cfg) {
  // A null record counts as lost state and not as a passed check, so an exchange cannot go on
  // without its continuity being confirmed.
  if (cfg == nullptr) return base::Errorf("%w: native runtime config is nil", ErrAgentStateNamespaceLost);
  return validateAgentStateStoreContinuity(cfg->continuityStore);
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string RegistrationKeyKindDisallowedError::Message() const {
  std::string text = base::Sprintf("zarn: registration key kind %q is disallowed; accepted kinds: %s", Kind,
                                   base::Join(Allowed, ", "));
  // Whether "account" is accepted stands in for the policy in use: with it the one-time-code path
  // is open, without it the runtime is treated as headless.
  const bool accountAllowed = std::find(Allowed.begin(), Allowed.end(), "account") != Allowed.end();
  // Stays empty when no advice fits. "bootstrap" refused by a policy of just "account" gets the
  // headless hint, but refused by one of just "connector_bootstrap" it gets none, and the message
  // ends after the accepted kinds.
  std::string_view hint;
  if (Kind == "agent") {
    hint = "durable agent-scoped keys no longer enroll; mint a one-shot enrollment token and pass "
           "WithAgentRuntimeHeadlessEnrollment";
  } else if ((Kind == "bootstrap" || Kind == "connector_bootstrap") && accountAllowed) {
    hint = "this is a one-shot enrollment token that carries its own proof, so it does not use the OTP path; pass "
           "WithAgentRuntimeHeadlessEnrollment";
  } else if (Kind == "account" && !accountAllowed) {
    hint = "an account key enrolls with an emailed one-time code on the default path; drop "
           "WithAgentRuntimeHeadlessEnrollment and install WithAgentRuntimeOTPProvider";
  }
  if (!hint.empty()) text += base::Sprintf(" (%s)", hint);
  return text;
}

std::vector<base::Error> RegistrationKeyKindDisallowedError::Unwrap() const {
  // Lets callers match the general kind with base::Is, while Kind and Allowed remain on the error
  // itself for details.
  return {base::Error(ErrRegistrationKeyKindDisallowed)};
}

}  // namespace sdk::zarn
