// The settings record of one connect, refresh or credential-recovery call, built afresh from the
// defaults and the caller's ordered options, with the checks made once every option is applied.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/net/socket.h"
#include "base/time.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/exchange.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {

class AgentStateStore;

// The hub trust root as the exchanges use it.
struct hubTrustRoot {
  std::string host;
  int port = 0;
  std::array<uint8_t, 32> serverPublicKey{};
};

struct nativeAgentRuntimeConfig {
  int64_t maxResponseBodyBytes = 0;
  std::optional<HubBootstrap> hub;
  base::Error hubErr;  // why there is no hub, for the steps that need one
  std::string agentID;
  std::string recoveryAgentID;
  std::string hostname;
  std::string version;
  bool pinAssignment = false;
  bool offlineOpen = false;
  std::string baseURL{kDefaultBaseURL};
  std::shared_ptr<HTTPDoer> httpClient;  // the default HTTP client when none is set
  base::net::Resolver* resolver = nullptr;
  base::net::Dialer* dialer = nullptr;
  base::Duration timeout = relayknock::nativeudp::kDefaultTimeout;
  int maxAddresses = relayknock::nativeudp::kDefaultMaxAddresses;
  std::vector<AssignmentOption> assignmentOptions;
  std::set<RegistrationKeyKind> allowedKeyKinds{"account"};
  AgentOTPProvider otpProvider;
  base::Clock* clock = &base::RealClock();
  cryptoutil::RandomSource random = cryptoutil::SystemRandom();
  std::string deviceCredential;
  std::string enrollCredential;
  bool enrollCredentialSet = false;
  AgentEnrollmentCredentialProvider enrollCredentialProvider;
  std::shared_ptr<AgentStateStore> continuityStore;

  // The hub trust root, or why there is none.
  base::Result<hubTrustRoot> requireHub() const;
  // The key-kind policy.
  base::Error requireOTPProviderForPolicy() const;
  base::Error requireAllowedRegistrationKeyKind(std::string_view kind) const;
  // The exchange tuning on this record's clock.
  base::Result<assignmentConfig> newExchangeConfig() const;
  // The UDP settings of one exchange with the device's static private key.
  relayknock::nativeudp::Options udpOptions(base::ByteSpan deviceStaticPriv) const;
  // One exchange with endpoint over these UDP settings, running validateStateContinuity before
  // every attempt; the caller adds the send, retry and phase-error parts.
  nativeExchange exchangeWith(relayknock::nativeudp::Endpoint endpoint, base::ByteSpan body,
                              base::ByteSpan deviceStaticPriv) const;
};

// Builds the record of one call from the defaults and the options in order; the deployment's hub
// comes from env.
base::Result<nativeAgentRuntimeConfig> newNativeAgentRuntimeConfig(
    const std::vector<AgentRuntimeRegistrationOptionPtr>& options, const base::env::Env& env = base::env::Process());
base::Result<nativeAgentRuntimeConfig> newNativeAgentRuntimeConfig(
    const std::vector<AgentRuntimeRefreshOptionPtr>& options, const base::env::Env& env = base::env::Process());
base::Result<nativeAgentRuntimeConfig> newNativeAgentRuntimeConfig(
    const std::vector<AgentRuntimeRecoveryOptionPtr>& options, const base::env::Env& env = base::env::Process());

// The kinds a headless runtime accepts: {"bootstrap", "connector_bootstrap"}.
std::set<RegistrationKeyKind> headlessRegistrationKeyKinds();

// The check every exchange of a locked step runs before each attempt: the state directory of
// the store that step holds is still the same one.
base::Error validateStateContinuity(const nativeAgentRuntimeConfig* cfg);

}  // namespace sdk::zarn
