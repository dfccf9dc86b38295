/*
 * Changes who may consume a resource: it replaces the access policy and creates, decides and lists
 * invitations and grants over HTTP. Each public method ends in consumerManagement, which checks
 * the crid, builds the path and requires a 200. Invitation and grant methods prepare a suffix and
 * a body, then pass them to decision or list with the reader for their record type. The policy
 * update decodes its own answer, because it compares what came back with what was sent. No state
 * is kept between calls, so the caller carries the version from one answer into the next request.
 */
#include "sdk/zarn/client/consumer_access.h"

#include <functional>

#include "base/format.h"
#include "base/http/url.h"
#include "base/json.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/client/answer.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/consumer_policy.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

// Each field is optional to the reader, so a record lacking one still decodes. The demand for an
// id and a positive version is made later, in decision; list hands its items on without it.
void readInvitation(json::ObjectReader& r, ConsumerInvitation* inv) {
  r.Optional("id", &inv->ID);
  r.Optional("email", &inv->Email);
  r.Optional("status", &inv->Status);
  r.Optional("delivery", &inv->Delivery);
  r.Optional("version", &inv->Version);
  r.Optional("expires_at", &inv->ExpiresAt);
  r.Optional("session_cleanup", &inv->SessionCleanup);
}

// The two times land in std::optional fields, so a grant without an expiry stays distinct from one
// that has a time set.
void readGrant(json::ObjectReader& r, ConsumerGrant* g) {
  r.Optional("id", &g->ID);
  r.Optional("status", &g->Status);
  r.Optional("version", &g->Version);
  r.Optional("credential_kind", &g->CredentialKind);
  r.Optional("credential_id", &g->CredentialID);
  r.Optional("credential_public_key_b64", &g->CredentialPublicKey);
  r.Optional("email", &g->Email);
  r.Optional("email_verified_at", &g->EmailVerifiedAt);
  r.Optional("expires_at", &g->ExpiresAt);
  r.Optional("entitlement_id", &g->EntitlementID);
  r.Optional("session_cleanup", &g->SessionCleanup);
}

// One consumer-management request on the resource crid: path is the resource path followed by
// suffix; the answer must be a 200.
base::Error consumerManagement(const Client& client, const base::Context& ctx, std::string_view crid,
                               std::string_view method, std::string_view suffix, requestBodyEncoder body,
                               resultDecoder result) {
  // Checked before the path is built, so a malformed crid returns an error and nothing is sent.
  if (base::Error err = validateConnectorCRID(crid)) return err;
  const std::string path = "/v1/resources/" + base::http::PathEscape(crid) + std::string(suffix);
  return doJSONStatus(client, ctx, method, path, std::move(body), std::move(result), 200);
}

// The version is captured by value because the encoder runs after this function has returned; a
// reference would dangle. For version 1 the body is {"expected_version":1}.
requestBodyEncoder versionBody(int64_t expectedVersion) {
  return [expectedVersion]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject().Member("expected_version", expectedVersion).EndObject();
    return w.Finish();
  };
}

// A decision on an invitation or a grant: the answer's "data" record with an id and a version.
template <class T, class Read>
base::Result<T> decision(const Client& client, const base::Context& ctx, std::string_view crid,
                         std::string_view method, std::string_view suffix, requestBodyEncoder body, Read read) {
  // The decoder fills record and present by reference, so it must have run by the time
  // consumerManagement returns: both are read straight after.
  T record;
  bool present = false;
  base::Error err = consumerManagement(client, ctx, crid, method, suffix, std::move(body), envelopeDecoder([&](json::ObjectReader& r) {
    // present stays false when "data" is absent or null, which separates an answer with no record
    // from one with an incomplete record.
    present = r.Optional("data", [&](json::ObjectReader& d) { read(d, &record); });
  }));
  if (err) return std::unexpected(err);
  // A 200 alone does not count as a decision. {"id":"inv_1","version":0} is refused, since the
  // caller needs both values to name the record and its version in a later call.
  if (!present || record.ID.empty() || record.Version <= 0) {
    return std::unexpected(base::Errorf("%w: missing consumer decision", ErrInvalidAPIResponse));
  }
  return record;
}

// A page of the list at suffix ("/invitations" or "/consumer-grants").
template <class T, class Read>
base::Result<ConsumerPage<T>> list(const Client& client, const base::Context& ctx, std::string_view crid,
                                   std::string_view suffix, std::string_view cursor, Read read) {
  ConsumerPage<T> page;
  // The cursor is sent even when empty, so the first page asks for "?cursor=". Escaping keeps a
  // cursor such as "a&b=c" one value, "a%26b%3Dc". The joined string is a temporary that the
  // string_view parameter borrows; it lives until this full expression ends.
  base::Error err = consumerManagement(
      client, ctx, crid, "GET", std::string(suffix) + "?cursor=" + base::http::QueryEscape(cursor), nullptr,
      envelopeDecoder([&](json::ObjectReader& r) {
        r.Optional("data", &page.Data, [&](json::ObjectReader& e, T& item) { read(e, &item); });
        r.Optional("meta", [&](json::ObjectReader& m) { m.Optional("next_cursor", &page.Meta.NextCursor); });
      }));
  if (err) return std::unexpected(err);
  // Missing "data" or "meta" is no error here: the page then has no items or an empty next cursor,
  // which reads as the end of the list.
  return page;
}

// "/SUFFIX/ID" with the item id checked and escaped, then rest.
base::Result<std::string> itemSuffix(std::string_view collection, std::string_view id, std::string_view rest) {
  // Ids such as "", "." and ".." are refused here, before they can alter the path.
  if (base::Error err = validateResourceItemID(id, ErrInvalidResourceRequest)) return std::unexpected(err);
  // Only the id is escaped: "a/b c" becomes "a%2Fb%20c" and stays one segment. rest is appended as
  // it is, so it must already be in its final form, such as "/deny" or a query.
  return std::string(collection) + "/" + base::http::PathEscape(id) + std::string(rest);
}

// Used by the DELETE calls, which send no body and so carry the version in the query, as in
// "?expected_version=2".
std::string versionQuery(int64_t expectedVersion) { return base::Sprintf("?expected_version=%d", expectedVersion); }

// The resource in a policy update's answer, as far as the confirmation needs it.
struct updatedResource {
  // Empty when the answer holds no policy, so that case cannot be mistaken for a default-built
  // policy.
  std::optional<ConsumerAccessPolicy> ConsumerAccess;
  std::string ResourcePublicKey;
  std::string CRID;
  // Three states matter: a paid policy needs an explicit true, and an absent value fails just as
  // false does.
  std::optional<bool> Private;
};

}  // namespace

// Checks the input locally, PATCHes the resource itself (hence the empty suffix), then reports
// success only if the answer shows this policy on this resource. With expectedVersion 4 the policy
// must carry version 5.
base::Error Client::UpdateConsumerAccess(const base::Context& ctx, std::string_view crid, int64_t expectedVersion,
                                         ConsumerAccessPolicy policy) const {
  // consumerManagement repeats this check; doing it first here reports a bad crid ahead of a
  // policy or version error.
  if (base::Error err = validateConnectorCRID(crid)) return err;
  if (base::Error err = policy.Validate()) return err;
  // Validate keeps Version from 1 up, so Version - 1 cannot overflow.
  if (expectedVersion < 0 || policy.Version - 1 != expectedVersion) {
    return base::Errorf("%w: policy version must follow expected version", ErrInvalidResourceRequest);
  }
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject().Key("consumer_access");
    WriteConsumerAccessPolicy(w, policy);
    // The expected version is a sibling of the policy object, not part of it, and is written even
    // when it is 0, the value for a first policy.
    w.Member("expected_consumer_access_version", expectedVersion).EndObject();
    return w.Finish();
  };
  updatedResource resource;
  bool present = false;
  base::Error err = consumerManagement(*this, ctx, crid, "PATCH", "", body, envelopeDecoder([&](json::ObjectReader& r) {
    present = r.Optional("data", [&](json::ObjectReader& d) {
      // Runs only if the policy is present, and builds it in a local first, so
      // resource.ConsumerAccess is set only after reading.
      d.Optional("consumer_access", [&](json::ObjectReader& p) {
        ConsumerAccessPolicy returned;
        ReadConsumerAccessPolicy(p, &returned);
        resource.ConsumerAccess = std::move(returned);
      });
      d.Optional("resource_id", &resource.ResourcePublicKey);
      d.Optional("crid", &resource.CRID);
      d.Optional("private", &resource.Private);
    });
  }));
  if (err) return err;
  if (!present) return base::Errorf("%w: missing resource", ErrInvalidAPIResponse);
  // The key is checked before the CRID because the CRID is matched against it. Errors from these
  // two checks also match ErrAPIRequestOutcomeUnknown, while the missing resource and mismatch
  // errors do not.
  if (!isValidConnectorResourceID(resource.ResourcePublicKey)) {
    return invalidAPIResponseOutcome("missing or invalid resource public key");
  }
  if (!nativeConnectorCRIDMatches(resource.CRID, resource.ResourcePublicKey)) {
    return invalidAPIResponseOutcome("missing or invalid key-bound CRID");
  }
  // The version and the definition are compared separately: an answer at version 4 fails a request
  // for 5, and so does version 5 with other terms. Payment adds the demand that the resource be
  // private. ConsumerAccess is tested before it is dereferenced, so that order must stay.
  const bool confirmed = resource.CRID == crid && (!policy.Payment || resource.Private == std::optional<bool>(true)) &&
                         resource.ConsumerAccess && resource.ConsumerAccess->Version == policy.Version &&
                         resource.ConsumerAccess->SameDefinition(policy);
  if (!confirmed) return base::Errorf("%w: consumer policy response mismatch", ErrInvalidAPIResponse);
  return {};
}

// Takes no expected version, as there is no earlier record to name; the returned Version is the
// one to pass to a resend or revoke.
base::Result<ConsumerInvitation> Client::InviteConsumer(const base::Context& ctx, std::string_view crid,
                                                        std::string_view email) const {
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject().Member("email", email).EndObject();
    return w.Finish();
  };
  return decision<ConsumerInvitation>(*this, ctx, crid, "POST", "/invitations", body, readInvitation);
}

// A resend changes the version, so use the one returned: after resending version 1, a second
// resend naming 1 is refused as stale.
base::Result<ConsumerInvitation> Client::ResendConsumerInvitation(const base::Context& ctx, std::string_view crid,
                                                                  std::string_view invitationID,
                                                                  int64_t expectedVersion) const {
  auto suffix = itemSuffix("/invitations", invitationID, "/resend");
  if (!suffix) return std::unexpected(suffix.error());
  return decision<ConsumerInvitation>(*this, ctx, crid, "POST", *suffix, versionBody(expectedVersion), readInvitation);
}

// The version travels in the query and the body encoder is null, unlike the resend, which posts it
// as JSON.
base::Result<ConsumerInvitation> Client::RevokeConsumerInvitation(const base::Context& ctx, std::string_view crid,
                                                                  std::string_view invitationID,
                                                                  int64_t expectedVersion) const {
  auto suffix = itemSuffix("/invitations", invitationID, versionQuery(expectedVersion));
  if (!suffix) return std::unexpected(suffix.error());
  return decision<ConsumerInvitation>(*this, ctx, crid, "DELETE", *suffix, nullptr, readInvitation);
}

// Start with an empty cursor and pass each page's Meta.NextCursor to the next call until it comes
// back empty.
base::Result<ConsumerPage<ConsumerInvitation>> Client::ListConsumerInvitations(const base::Context& ctx,
                                                                               std::string_view crid,
                                                                               std::string_view cursor) const {
  return list<ConsumerInvitation>(*this, ctx, crid, "/invitations", cursor, readInvitation);
}

base::Result<ConsumerGrant> Client::ApproveConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                         std::string_view grantID,
                                                         const ConsumerGrantApproval& approval) const {
  auto suffix = itemSuffix("/consumer-grants", grantID, "/approve");
  if (!suffix) return std::unexpected(suffix.error());
  // expected_version is always written, because 0 is a real value when approving the id "new". The
  // other members are dropped when empty, so a default approval sends just {"expected_version":0}.
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject()
        .Member("expected_version", approval.ExpectedVersion)
        .MemberOmitEmpty("credential_kind", approval.CredentialKind)
        .MemberOmitEmpty("credential_id", approval.CredentialID)
        .MemberOmitEmpty("credential_public_key_b64", approval.CredentialPublicKey)
        .MemberOmitEmpty("entitlement_id", approval.EntitlementID)
        .MemberOmitEmpty("expires_at", approval.ExpiresAt)
        .EndObject();
    return w.Finish();
  };
  return decision<ConsumerGrant>(*this, ctx, crid, "POST", *suffix, body, readGrant);
}

// Shares the decision path with approval, but its body holds nothing besides the expected version.
base::Result<ConsumerGrant> Client::DenyConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                      std::string_view grantID, int64_t expectedVersion) const {
  auto suffix = itemSuffix("/consumer-grants", grantID, "/deny");
  if (!suffix) return std::unexpected(suffix.error());
  return decision<ConsumerGrant>(*this, ctx, crid, "POST", *suffix, versionBody(expectedVersion), readGrant);
}

// Follows the same DELETE form as revoking an invitation, with readGrant decoding the updated
// grant.
base::Result<ConsumerGrant> Client::RevokeConsumerGrant(const base::Context& ctx, std::string_view crid,
                                                        std::string_view grantID, int64_t expectedVersion) const {
  auto suffix = itemSuffix("/consumer-grants", grantID, versionQuery(expectedVersion));
  if (!suffix) return std::unexpected(suffix.error());
  return decision<ConsumerGrant>(*this, ctx, crid, "DELETE", *suffix, nullptr, readGrant);
}

base::Result<ConsumerPage<ConsumerGrant>> Client::ListConsumerGrants(const base::Context& ctx, std::string_view crid,
                                                                     std::string_view cursor) const {
  return list<ConsumerGrant>(*this, ctx, crid, "/consumer-grants", cursor, readGrant);
}

}  // namespace sdk::zarn
