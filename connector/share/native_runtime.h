// What the share engine's native-runtime opener is given: the state directory, the agent's
// identity and metadata, the hub to register with, the resource API origin, and the sources
// of enrolment and recovery credentials it asks while it enrols, registers or recovers.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {
struct AgentEnrollmentCredentialRequest;
}

namespace connector::share {

// Returns the credential to enrol the agent described by the request with.
using EnrollmentCredentialProvider =
    std::function<base::Result<std::string>(const base::Context&, const sdk::zarn::AgentEnrollmentCredentialRequest&)>;
// Returns the credential that recovers a rejected device credential.
using RecoveryCredentialProvider = std::function<base::Result<std::string>(const base::Context&)>;

struct NativeRuntimeConfig {
  std::string StateDir;
  // The configured agent identifier; empty when none is configured.
  std::string AgentID;
  sdk::zarn::HubBootstrap Hub;
  std::string Hostname;
  // The registration version reported to the hub.
  std::string Version;
  // The resource API origin of the service client.
  std::string ClientBaseURL;
  ::connector::share::EnrollmentCredentialProvider EnrollmentCredentialProvider;
  // None when the caller can offer no recovery.
  ::connector::share::RecoveryCredentialProvider RecoveryCredentialProvider;
  // "auto": the runtime refreshes the registration when it needs to.
  std::string RefreshMode;
};

}  // namespace connector::share
