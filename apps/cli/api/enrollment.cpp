// Enrolment keys minted through the account's API-key endpoint. The answer must grant exactly
// what was asked: a key that carries more or less authority is refused rather than used.
#include <vector>

#include "apps/cli/api/client_internal.h"
#include "apps/cli/api/retry.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/auth/auth.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// Both bounds are inclusive and count bytes: 32 and 256 pass, 31 and 257 are refused.
constexpr size_t kMinIdempotencyKey = 32;
constexpr size_t kMaxIdempotencyKey = 256;

struct connectorEnrollmentClaim {
  std::string type;
  std::string id;
};

// What the service says it minted.
struct connectorEnrollmentData {
  // This is the secret. It is wiped when the object goes out of scope, on refusals as well as on
  // success.
  std::string apiKey;
  std::string keyID;
  std::string kind;
  std::string target;
  std::vector<connectorEnrollmentClaim> claims;
  std::string status;
  // Stays unset when the answer leaves it out; noExpiry treats that the same as a zero time.
  std::optional<base::Time> expiresAt;

  connectorEnrollmentData() = default;
  // Without copies there is no second, unwiped holder of the secret. Deleting them also suppresses
  // moves, which is why mint fills an object owned by its caller.
  connectorEnrollmentData(const connectorEnrollmentData&) = delete;
  connectorEnrollmentData& operator=(const connectorEnrollmentData&) = delete;
  ~connectorEnrollmentData() { base::WipeString(apiKey); }
};

// Selects the request body, the wording of a decode error and the scope flag set on a refusal.
enum class enrollmentTarget { kAgent, kConnector };

base::Error validateEnrollmentIdempotencyKey(std::string_view key) {
  if (key.size() < kMinIdempotencyKey || key.size() > kMaxIdempotencyKey) {
    return base::Errorf("%w: idempotency key must be between %d and %d characters", ErrInvalidResourceRequest,
                        kMinIdempotencyKey, kMaxIdempotencyKey);
  }
  // The key is sent as a header value. Whitespace around such a value is not part of it, so the
  // service would see a different key, and a line break inside would end the header early.
  // Trimming finds breaks at the ends, the search those in the middle.
  if (base::TrimSpace(key) != key || key.find_first_of("\r\n") != std::string_view::npos) {
    return base::Errorf("%w: idempotency key must be a valid single-line HTTP header value", ErrInvalidResourceRequest);
  }
  return {};
}

// The ID is trimmed for the emptiness test only. It is sent as given, and the answer's claim is
// later compared with that same text.
base::Error validateConnectorEnrollmentOptions(std::string_view connectorID, std::string_view key) {
  if (base::TrimSpace(connectorID).empty()) {
    return base::Errorf("%w: connector ID must not be empty", ErrInvalidResourceRequest);
  }
  return validateEnrollmentIdempotencyKey(key);
}

// An empty ID equals its own trimmed form, so it needs the first test; the second catches padding
// such as "k1 ".
bool badKeyID(std::string_view keyID) { return base::TrimSpace(keyID).empty() || base::TrimSpace(keyID) != keyID; }

// A false result guarantees that expiresAt holds a value, which the mint methods rely on when they
// dereference it.
bool noExpiry(const connectorEnrollmentData& d) { return !d.expiresAt || d.expiresAt->IsZero(); }

// An agent token must be bound to nothing, so even one claim is refused. The messages are fixed
// text and never include the token or key ID received.
base::Error validateAgentEnrollmentResponse(const connectorEnrollmentData& d) {
  auto fail = [](std::string_view what) {
    return base::Errorf("%w: agent enrollment response %s", ErrInvalidAPIResponse, what);
  };
  if (auth::ValidateKeyShape(d.apiKey)) return fail("has a missing or malformed token");
  if (badKeyID(d.keyID)) return fail("has a missing or malformed key ID");
  if (d.kind != "enrollment_token" || d.target != "agent" || !d.claims.empty()) {
    return fail("does not carry the exact unbound agent authority");
  }
  if (d.status != "active") return fail("is not active");
  if (noExpiry(d)) return fail("has no expiry");
  return {};
}

base::Error validateConnectorEnrollmentResponse(const connectorEnrollmentData& d, std::string_view connectorID) {
  auto fail = [](std::string_view what) {
    return base::Errorf("%w: connector enrollment response %s", ErrInvalidAPIResponse, what);
  };
  if (auth::ValidateKeyShape(d.apiKey)) return fail("has a missing or malformed token");
  if (badKeyID(d.keyID)) return fail("has a missing or malformed key ID");
  if (d.kind != "enrollment_token") return fail("has an unexpected kind");
  if (d.target != "connector") return fail("has an unexpected target");
  // The size is tested first, so claims[0] is read only when it exists. Two claims are refused
  // even if one of them is right, since the key would then carry more than was asked for.
  if (d.claims.size() != 1 || d.claims[0].type != "connector" || d.claims[0].id != connectorID) {
    return fail("does not carry the exact Connector claim");
  }
  if (d.status != "active") return fail("is not active");
  if (noExpiry(d)) return fail("missing expiry");
  return {};
}

// The request body, keys in the service's order; claims left out when there are none.
std::string connectorEnrollmentRequest(enrollmentTarget target, std::string_view connectorID) {
  // For an agent the connector ID is ignored and the body is
  // {"kind":"enrollment_token","name":"Zarn CLI registered
  // device","target":"agent","expires_in":"24h"}.
  const bool agent = target == enrollmentTarget::kAgent;
  base::json::Writer w;
  w.BeginObject().Member("kind", "enrollment_token");
  w.Member("name", agent ? std::string("Zarn CLI registered device") : "Zarn CLI Connector " + std::string(connectorID));
  w.Member("target", agent ? "agent" : "connector");
  if (!agent) {
    w.Key("claims").BeginArray().BeginObject().Member("type", "connector").Member("id", connectorID).EndObject().EndArray();
  }
  w.Member("expires_in", "24h").EndObject();
  return w.Finish().value_or("{}");
}

// Sends the mint and reads the answer into out; a refusal marks the scope flag of target.
base::Error mint(const restClient& rest, const base::Context& ctx, enrollmentTarget target,
                 std::string_view connectorID, std::string_view idempotencyKey, connectorEnrollmentData& out) {
  base::http::Header headers;
  // Sending the caller's key lets the service recognise a repeat of the same mint.
  headers.Set(std::string(kIdempotencyKeyHeader), std::string(idempotencyKey));
  auto reply = doRESTRequest(rest, ctx, "POST", "/v1/api-keys",
                             restBody::Raw(connectorEnrollmentRequest(target, connectorID)), &headers, true);
  if (!reply) return reply.error();
  // Only 201 counts as minted, so even another 2xx status ends up as a service error.
  if (reply->status != 201) {
    Error e = problemError(reply->status, reply->header.Get("Retry-After"), reply->body);
    // The code is matched without regard to case. The flag set depends on the target, so the
    // caller can tell which permission is lacking.
    if (base::EqualFold(e.Code, "insufficient_scope")) {
      if (target == enrollmentTarget::kAgent) {
        e.SetAgentEnrollmentScopeRequired(true);
      } else {
        e.SetConnectorEnrollmentScopeRequired(true);
      }
    }
    return base::MakeError<Error>(std::move(e));
  }
  // Members are read as optional, so a missing one keeps its default and is refused later by the
  // response check, with a message naming the problem. Only an answer that cannot be decoded fails
  // here.
  base::Error err = decodeAnswer(reply->body, [&](base::json::ObjectReader& r) {
    r.Optional("data", [&](base::json::ObjectReader& d) {
      d.Optional("api_key", &out.apiKey);
      d.Optional("key_id", &out.keyID);
      d.Optional("kind", &out.kind);
      d.Optional("target", &out.target);
      d.Optional("claims", &out.claims, [](base::json::ObjectReader& c, connectorEnrollmentClaim& claim) {
        c.Optional("type", &claim.type);
        c.Optional("id", &claim.id);
      });
      d.Optional("status", &out.status);
      d.Optional("expires_at", &out.expiresAt);
    });
  });
  if (err) {
    const char* format = target == enrollmentTarget::kAgent ? "%w: decode agent enrollment response: %w"
                                                            : "%w: decode connector enrollment response: %w";
    // Both errors are wrapped, so callers can match the general invalid-answer error as well as
    // the decoder's cause.
    return base::Errorf(format, ErrInvalidAPIResponse, err);
  }
  return {};
}

}  // namespace

base::Result<AgentEnrollmentToken> client::MintAgentEnrollmentToken(const base::Context& ctx,
                                                                    MintAgentEnrollmentTokenOptions options) {
  // The key is checked before anything is sent, so a bad one cannot leave a minted token behind.
  if (base::Error err = validateEnrollmentIdempotencyKey(options.IdempotencyKey)) return std::unexpected(err);
  connectorEnrollmentData d;
  if (base::Error err = mint(rest_, ctx, enrollmentTarget::kAgent, "", options.IdempotencyKey, d)) {
    return std::unexpected(err);
  }
  // This has to come before the return below, which dereferences expiresAt without a test of its
  // own.
  if (base::Error err = validateAgentEnrollmentResponse(d)) return std::unexpected(err);
  return AgentEnrollmentToken{d.apiKey, d.keyID, *d.expiresAt};
}

base::Result<ConnectorEnrollmentToken> client::MintConnectorEnrollmentToken(
    const base::Context& ctx, MintConnectorEnrollmentTokenOptions options) {
  if (base::Error err = validateConnectorEnrollmentOptions(options.ConnectorID, options.IdempotencyKey)) {
    return std::unexpected(err);
  }
  connectorEnrollmentData d;
  if (base::Error err =
          mint(rest_, ctx, enrollmentTarget::kConnector, options.ConnectorID, options.IdempotencyKey, d)) {
    return std::unexpected(err);
  }
  // The requested ID is passed in again so that a token bound to another connector is refused.
  if (base::Error err = validateConnectorEnrollmentResponse(d, options.ConnectorID)) return std::unexpected(err);
  // The result is built before d is destroyed and its key wiped.
  return ConnectorEnrollmentToken{d.apiKey, d.keyID, *d.expiresAt};
}

}  // namespace cli::api
