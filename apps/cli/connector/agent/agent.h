// The connector's view of the service's resource API.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cli::local::agent {

// The origin the service client is given for the resource API address text: an absolute http
// or https URL with a host and without user information, query or fragment, with its trailing
// slashes and one final "/v1" removed ("https://h/api/v1/" gives "https://h/api").
base::Result<std::string> ResourceSDKOrigin(std::string_view resourceAPIURL);

}  // namespace cli::local::agent
