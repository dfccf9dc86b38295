// Browser sign-in: gets an account access token through the system browser with the OAuth 2.0
// authorization-code flow and PKCE (S256), against the identity provider the service names,
// with a loopback redirect on 127.0.0.1:8765. The program serves two small pages on that port
// while the sign-in runs: a start page with the sign-in choices and the callback.
//
//   auto token = cli::api::SignInAccount(ctx, config, openInBrowser);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "apps/cli/api/config.h"
#include "base/context.h"
#include "base/error.h"

namespace cli::api {

// The whole report of a failed sign-in; details from the service and the identity provider are
// never shown.
inline constexpr base::Kind ErrSignInUntrustedEndpoint{"account sign-in requires a trusted HTTPS endpoint"};
inline constexpr base::Kind ErrSignInSettingsUnreachable{"cannot load account sign-in settings"};
inline constexpr base::Kind ErrSignInUnavailable{"account sign-in is temporarily unavailable"};
inline constexpr base::Kind ErrSignInPortBusy{
    "account sign-in needs local port 8765; close the other sign-in and retry"};
inline constexpr base::Kind ErrSignInCanceled{"account sign-in was canceled"};
inline constexpr base::Kind ErrSignInIncomplete{"account sign-in could not complete; run the command again"};

// The loopback address the sign-in pages are served on.
inline constexpr std::string_view kSignInListenAddress = "127.0.0.1:8765";
// The longest a whole sign-in may take.
inline constexpr base::Duration kSignInTimeout = base::kMinute * 15;

// Shows url to the person (normally by starting the browser).
using SignInOpener = std::function<base::Error(const base::Context& ctx, const std::string& url)>;

// Signs the person in and returns the account access token. Uses config's BaseURL and transport
// settings; APIKey and OwnerID are ignored (no owner header is sent). When ctx is cancelled the
// plain cancellation error is returned.
base::Result<std::string> SignInAccount(const base::Context& ctx, const Config& config, const SignInOpener& open);

// Whether baseURL may be asked for sign-in settings: https, or http to "localhost" (lower case)
// or a loopback IP literal; else ErrSignInUntrustedEndpoint.
base::Error validateAccountEndpoint(std::string_view baseURL);
// The PKCE S256 code challenge of a verifier: unpadded base64url of its SHA-256.
std::string pkceChallenge(std::string_view verifier);

// Whether domain names a host the code may be sent to: a DNS name or an IP literal (IPv6 in
// brackets), optionally with ":" and a port 1-65535.
bool validSignInDomain(std::string_view domain);

}  // namespace cli::api
