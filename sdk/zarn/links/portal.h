// Opening a zv2 link: the link is verified, the cell it names is knocked (over UDP when the cell
// catalog lists it, else through the link's HTTPS relay), and the acknowledgement becomes a
// ResourceHandle whose token is stamped as the "zarn_vsession" cookie on content requests to the
// granted origin, and to no other.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "sdk/relayknock/message.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/relayknock/relay_post.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/knock.h"
#include "sdk/zarn/links/opener_config.h"

namespace sdk::zarn {

// The session cookie a granted origin expects.
inline constexpr std::string_view kSessionCookieName = "zarn_vsession";

// The native cleanup receipt of an opening. Built and checked here; nothing reads it later.
struct portalRetirement {
  std::mutex mu;
  NativeSessionReceipt receipt;
  base::SecretBytes key;  // the link's X25519 private key (own copy, wiped with the record)
  std::array<uint8_t, 32> server{};
  std::string relay;
  std::shared_ptr<relayknock::HTTPDoer> client;
  std::optional<relayknock::nativeudp::Endpoint> endpoint;
  // A copy of the configured options without DeviceStaticPriv, which named the caller's key.
  std::optional<relayknock::nativeudp::Options> nativeOptions;
  std::optional<NativeSessionRetirement> terminal;
};

// Time-limited access to the resource behind a link. Immutable; copies share the token, which
// is wiped when the last copy goes. The token is never shown.
class ResourceHandle {
 public:
  std::string ResourceURL;   // its origin is https
  uint32_t OpenSeconds = 0;  // never 0
  uint64_t SessionID = 0;    // never 0

  // Sets the "zarn_vsession" cookie of a request to the granted origin (keeping the request's
  // other cookies); refuses, leaving the request untouched, every other request.
  base::Error AuthorizeContentRequest(base::http::Request* req) const;

 private:
  friend base::Result<ResourceHandle> interpretReply(const relayknock::Reply* reply);
  friend base::Result<ResourceHandle> EnterPortalWith(const base::Context& ctx, std::string_view link,
                                                      const Config& config);
  friend const portalRetirement* retirementOf(const ResourceHandle& handle);
  std::shared_ptr<const base::SecretBytes> authProviderToken;
  std::shared_ptr<portalRetirement> retirement;
};

// Opens a link under the default opener configuration.
base::Result<ResourceHandle> EnterPortal(const base::Context& ctx, std::string_view link);
// Opens a link under an explicit configuration.
base::Result<ResourceHandle> EnterPortalWith(const base::Context& ctx, std::string_view link,
                                             const Config& config);

// A relay HTTP failure as this package shows it. Callers find it with base::As<RelayError>.
class RelayError : public base::ErrorValue {
 public:
  RelayError(int status, std::string msg) : Status(status), Msg(std::move(msg)) {}
  std::string Message() const override;

  int Status = 0;
  std::string Msg;
};

// Wraps a relay transport failure so that it shows as this package's RelayError (listed before
// the wrapped error, so base::As finds it first) and reads "zarn: ...".
class relayErrorView : public base::ErrorValue {
 public:
  relayErrorView(base::Error err, std::shared_ptr<const RelayError> relay)
      : err(std::move(err)), relay(std::move(relay)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  base::Error err;
  std::shared_ptr<const RelayError> relay;
};

// A relay HTTP failure becomes a relayErrorView; a malformed relay reply also matches kind;
// anything else (an empty error too) passes unchanged.
base::Error normalizeRelayError(base::Error err, const base::Kind& kind);

// The origin of an https URL: the lower-cased host (IPv6 without brackets) and the port in
// canonical decimal ("443" when none is written). ok is false for anything that is not a
// plain https origin.
struct httpsOrigin {
  std::string host;
  std::string port;
  bool ok = false;
};
httpsOrigin normalizedHTTPSOrigin(const base::http::URL* url);

// Why a reply is not an acknowledgement: none at all, a cookie challenge (the platform is
// busy), or another type.
base::Error checkAckReply(const relayknock::Reply* reply);
// The handle an acknowledgement gives, or why it gives none.
base::Result<ResourceHandle> interpretReply(const relayknock::Reply* reply);
base::Result<std::shared_ptr<portalRetirement>> newPortalRetirement(
    const serverKnockAckMsg& ack, base::ByteSpan linkKey, base::ByteSpan cellKey, std::string relayURL,
    std::shared_ptr<relayknock::HTTPDoer> client);
// The cleanup receipt attached to a handle, or null.
const portalRetirement* retirementOf(const ResourceHandle& handle);

}  // namespace sdk::zarn
