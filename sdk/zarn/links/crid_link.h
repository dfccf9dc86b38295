// CRID-link requests: a user who knows only a CRID asks the service for a fresh zv2 link with one
// knock through the HTTPS relay, sealed to the deployment's single cell. The reply carries an
// issued link, which is handed out only after it was checked against the link origin, the issuer
// keys and the CRID, or an outcome code that becomes an error the caller can classify.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/relayknock/message.h"
#include "sdk/zarn/client/publisher.h"
#include "sdk/zarn/links/opener_config.h"

namespace sdk::zarn {

// A freshly issued link and what the service says about it.
struct CRIDLink {
  std::string Link;  // as received
  std::string ZARNID;
  base::Time ExpiresAt;  // zero when absent or unparsable
  std::optional<base::Time> ResourceCreatedAt;
  zarn::Publisher Publisher;
};

// The check an issued link failed.
using CRIDLinkRejectClass = std::string;

// An issued link failed a check. Matches ErrIssuedCRIDLinkRejected and the sentinels that
// describe the failure; the detailed cause is not kept.
class CRIDLinkRejectedError : public base::ErrorValue {
 public:
  CRIDLinkRejectedError(CRIDLinkRejectClass cls, std::vector<base::Error> sentinels)
      : Class(std::move(cls)), sentinels(std::move(sentinels)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  CRIDLinkRejectClass Class;

 private:
  std::vector<base::Error> sentinels;
};

// Supplies the device's 32-byte X25519 static private key, on a task of its own, at most once
// per request. The request owns (and wipes) what it returns. The context it is given is the
// request's: the request stops waiting for the key when it ends, so a source reads under it (not
// a longer-lived one of its caller's) and holds nothing that may go when the request returns.
using DeviceKeySource = std::function<base::Result<base::SecretBytes>(const base::Context&)>;

// The device key source gave no usable key, so the second attempt was not sent. FirstAnswer is
// the anonymous attempt's answer.
class DeviceKeySourceError : public base::ErrorValue {
 public:
  DeviceKeySourceError(base::Error err, base::Error firstAnswer)
      : Err(std::move(err)), FirstAnswer(std::move(firstAnswer)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {Err}; }

  base::Error Err;
  base::Error FirstAnswer;
};

// Whether a link belongs to the CRID, under the default opener configuration.
base::Error VerifyPortalLink(const base::Context& ctx, std::string_view link, std::string_view crid);
// The link origin of the default configuration's CRID-link endpoint.
base::Result<std::string> CRIDLinkOrigin();
base::Error CheckCRIDLinkConfig();
base::Error CheckCRIDLinkConfigWith(const Config& config);

// Anonymous requests.
base::Result<CRIDLink> RequestCRIDLink(const base::Context& ctx, std::string_view crid);
base::Result<CRIDLink> RequestCRIDLinkWith(const base::Context& ctx, std::string_view crid, const Config& config);
// Requests that, when the service does not find the CRID for an anonymous caller, ask once more
// as this device with the key the source gives.
base::Result<CRIDLink> RequestCRIDLinkAsDeviceFromKeySource(const base::Context& ctx, DeviceKeySource source,
                                                            std::string_view crid);
base::Result<CRIDLink> RequestCRIDLinkAsDeviceFromKeySourceWith(const base::Context& ctx,
                                                                DeviceKeySource source,
                                                                std::string_view crid, const Config& config);

// ---- used inside the package and by its tests ----

struct cridLinkEndpoint {
  std::string relayURL;
  std::string linkOrigin;
  std::string userAgent;
  std::array<uint8_t, 32> serverPublicKey{};
};

base::Result<cridLinkEndpoint> resolveCRIDLinkEndpoint(const Config& config);
base::Error validateCRIDLinkRelayURL(std::string_view url, const RelayAllowlist* allowlist);
base::Error validateCRIDLinkOrigin(std::string_view origin);
// The user agent as it is sent: empty when it holds a control character, U+2028 or U+2029;
// invalid UTF-8 replaced; cut at 256 bytes on a character boundary.
std::string sentCRIDLinkUserAgent(std::string_view userAgent);
base::Result<std::string> buildCRIDLinkKnockBody(std::string_view crid, std::string_view userAgent);

// The reply's members as raw JSON texts; the values are wiped when the map goes.
class cridLinkMembers {
 public:
  cridLinkMembers() = default;
  cridLinkMembers(cridLinkMembers&&) = default;
  cridLinkMembers& operator=(cridLinkMembers&&) = default;
  ~cridLinkMembers();
  const std::string* find(std::string_view key) const;
  std::map<std::string, std::string, std::less<>> values;
};

base::Result<CRIDLink> interpretCRIDLinkReply(const relayknock::Reply* reply, std::string_view crid,
                                              std::string_view linkOrigin, const TrustStore* trust);
std::optional<cridLinkMembers> decodeCRIDLinkACK(std::string_view body);
std::optional<cridLinkMembers> cridLinkJSONObject(std::string_view raw);
std::optional<std::string> cridLinkJSONString(std::string_view raw);
base::Error verifyIssuedCRIDLink(std::string_view link, std::string_view crid, std::string_view linkOrigin,
                                 const TrustStore* trust);
// The fragment text, or the class of the failed check.
std::pair<std::string, CRIDLinkRejectClass> splitIssuedCRIDLink(std::string_view link,
                                                                std::string_view linkOrigin);
base::Time parseCRIDLinkTime(std::string_view text);

}  // namespace sdk::zarn
