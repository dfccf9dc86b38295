// Publisher payments: the payment provider's consent flow (for a browser that returns to the
// service, or to a loopback port on the device), prices on the connected account, and which
// account is connected. The provider itself is never contacted here: the service starts and
// finishes the flow, and these calls check what it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/zarn/client/consumer_policy.h"

namespace sdk::zarn {

// The payment provider's consent host: a consent address must be https on exactly this host.
inline constexpr std::string_view kStripeConnectHost = "connect.stripe.com";
// The payment provider's dashboard host: an account's setup address must be https on exactly
// this host.
inline constexpr std::string_view kStripeDashboardHost = "dashboard.stripe.com";
// The path of the provider's consent page, as the device flow checks it.
inline constexpr std::string_view kStripeAuthorizePath = "/oauth/authorize";
// The maker's commission in percent, which an account answer must state.
inline constexpr int64_t kPublisherFeePercent = 3;
// Loopback return ports of the device flow.
inline constexpr int64_t kMinStripeReturnPort = 1024;
inline constexpr int64_t kMaxStripeReturnPort = 65535;
// Prices: the amount in cents of the service's currency, and the product name's length.
inline constexpr int64_t kMinStripePriceAmount = 50;
inline constexpr int64_t kMaxStripePriceAmount = 99999999;
inline constexpr size_t kMaxStripePriceNameRunes = 100;
inline constexpr size_t kMaxStripeConsentCodeBytes = 1024;

// The device flow's consent address and the state it carries (decoded).
struct PublisherStripeDeviceConsent {
  std::string URL;
  std::string State;
};

// A consent state: 43 characters of the unpadded base64url alphabet, optionally followed by "."
// and a loopback port in canonical decimal from kMinStripeReturnPort to kMaxStripeReturnPort.
struct publisherStripeState {
  bool valid = false;
  std::optional<int64_t> port;  // present only when the state names one
};
publisherStripeState publisherStripeReturnPort(std::string_view state);

}  // namespace sdk::zarn
