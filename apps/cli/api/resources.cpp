/*
 * Fetches, checks and deletes resources over the service's REST interface. For reads, a JSON body
 * is parsed into a tree, each row is copied into a resourceRow, and only rows that pass the checks
 * become a ResourceSummary. Decoding and checking are separate steps, so a row of the right types
 * can still be refused for its content. Bodies that cannot be decoded and rows that fail a check
 * are reported as invalid API responses, while an unexpected HTTP status is turned into an error
 * by problem. Deleting looks at the status alone.
 */
#include "apps/cli/api/resources.h"

#include "apps/cli/api/client_internal.h"
#include "apps/cli/api/raw_request.h"
#include "apps/cli/resourceidentity/resourceidentity.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// An empty identifier has to stop here: joined to "/v1/resources/" it would address no single
// resource. Callers go on with the trimmed copy, so " c1 " is requested and compared as "c1".
base::Result<std::string> trimmedIdentifier(std::string_view identifier) {
  std::string id(base::TrimSpace(identifier));
  if (id.empty()) return std::unexpected(base::Errorf("%w: resource identifier must not be empty", ErrInvalidResourceRequest));
  return id;
}

// Reads a lenient answer and hands its parsed tree to fn (which may fail the read).
base::Error readEnvelope(const std::string& body, const std::function<base::Error(const base::json::Value&)>& fn) {
  auto doc = base::json::Parse(body);
  if (!doc) return doc.error();
  // Valid JSON need not be an object: a body of [] parses, and must be refused before fn reads
  // members from it.
  if (!doc->IsObject()) return base::json::detail::WrongType("object", *doc, "");
  return fn(*doc);
}

}  // namespace

// A zero time counts as absent, so callers have a single case to test for instead of showing a
// meaningless date.
std::optional<base::Time> presentTime(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return t;
}

// Message holds only the sentence for the user; this is what lets base::Is still recognise the
// error as an invalid API response.
std::vector<base::Error> answerError::Unwrap() const { return {base::Error(ErrInvalidAPIResponse)}; }
std::vector<base::Error> resourceSettingUnconfirmedError::Unwrap() const { return {base::Error(ErrInvalidAPIResponse)}; }

// Fills a local row and moves it to *out as the last step, so a failed read leaves *out as it was.
// The reads are not checked one by one; r.Finish reports a failure among them.
base::Error readResourceRow(const base::json::Value& v, resourceRow* out) {
  if (!v.IsObject()) return base::json::detail::WrongType("object", v, "");
  resourceRow row;
  base::json::ObjectReader r(v, base::json::Mode::kLenient);
  r.Optional("signed_identity", &row.signedIdentity);
  // The policy is set only when the object is present, which keeps "no policy" apart from a policy
  // with default values. The credit price sits inside the same object but is kept in a field of
  // the row.
  r.Optional("consumer_access", [&](base::json::ObjectReader& c) {
    sdk::zarn::ConsumerAccessPolicy policy;
    sdk::zarn::ReadConsumerAccessPolicy(c, &policy);
    c.Optional("credits", &row.credits);
    row.consumerAccess = std::move(policy);
  });
  r.Optional("consumer_access_version", &row.consumerAccessVersion);
  r.Optional("allowed_device_keys", &row.allowedDeviceKeys);
  r.Optional("private", &row.isPrivate);
  r.Optional("resource_id", &row.resourceID);
  r.Optional("crid", &row.crid);
  r.Optional("target_url", &row.targetURL);
  r.Optional("name", &row.name);
  r.Optional("type", &row.type);
  r.Optional("status", &row.status);
  r.Optional("desired_state", &row.desiredState);
  r.Optional("serving_epoch", &row.servingEpoch);
  r.Optional("description", &row.description);
  r.Optional("tags", &row.tags);
  r.Optional("created_at", &row.createdAt);
  r.Optional("expires_at", &row.expiresAt);
  r.Optional("access_requests", &row.accessRequests);
  // Read into a local list first, so that row.allowedPasskeys is set only if the member was there;
  // an empty array then stays distinct from no list.
  std::vector<passkeyRow> passkeys;
  if (r.Optional("allowed_passkeys", &passkeys, [](base::json::ObjectReader& p, passkeyRow& item) {
        p.Optional("device_id", &item.deviceID);
        p.Optional("name", &item.name);
        p.Optional("approved_at", &item.approvedAt);
      })) {
    row.allowedPasskeys = std::move(passkeys);
  }
  r.Optional("origin_header_name", &row.originHeaderName);
  if (base::Error err = r.Finish()) return err;
  row.publisher = publisherMember(v.Raw());
  *out = std::move(row);
  return {};
}

bool validDeviceID(std::string_view id) {
  // 19 is four groups of four plus three hyphens, which puts the hyphens at 4, 9 and 14.
  // "abcd-2345-efgh-6723" passes; an upper-case letter or a 0, 1, 8 or 9 fails.
  if (id.size() != 19) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 4 || i == 9 || i == 14) {
      if (c != '-') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) {
      return false;
    }
  }
  return true;
}

std::string wordList(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  // Joins all but the last item with commas. For a, b, c the loop builds "a, b" and the return
  // adds " and c".
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + " and " + items.back();
}

base::Result<std::optional<std::vector<AllowedPasskey>>> allowedPasskeys(
    const std::optional<std::vector<passkeyRow>>& rows, std::string_view label) {
  if (!rows) return std::optional<std::vector<AllowedPasskey>>();
  std::vector<AllowedPasskey> out;
  out.reserve(rows->size());
  for (const passkeyRow& p : *rows) {
    // One malformed id fails the whole row rather than being dropped, so the list never silently
    // omits an approved person.
    if (!validDeviceID(p.deviceID)) {
      return std::unexpected(
          base::Errorf("%w: %s lists an approved person with an invalid device_id", ErrInvalidAPIResponse, label));
    }
    out.push_back({p.deviceID, p.name, presentTime(p.approvedAt)});
  }
  return std::optional<std::vector<AllowedPasskey>>(std::move(out));
}

base::Result<ResourceSummary> summarizeResourceRow(const resourceRow* row, std::string_view label) {
  // The null test must come first, since the other conditions dereference row. Fields of blanks
  // alone count as missing.
  if (row == nullptr || base::TrimSpace(row->resourceID).empty() || base::TrimSpace(row->type).empty() ||
      base::TrimSpace(row->status).empty()) {
    return std::unexpected(base::Errorf("%w: %s has missing resource_id, type, or status", ErrInvalidAPIResponse, label));
  }
  // Checks that the two identifiers belong together; the cause is wrapped as well, so both errors
  // can be matched.
  if (base::Error err = resourceidentity::ValidatePair(row->crid, row->resourceID)) {
    return std::unexpected(base::Errorf("%w: %s identity: %w", ErrInvalidAPIResponse, label, err));
  }
  // Only tunnels have their desired state checked; for other types the text is passed on as sent.
  if (row->type == "tunnel") {
    if (row->desiredState != "on" && row->desiredState != "off") {
      return std::unexpected(
          base::Errorf("%w: tunnel %s has invalid desired_state %q", ErrInvalidAPIResponse, label, row->desiredState));
    }
    // A tunnel that is off may have epoch 0, but one that should be on may not.
    if (row->desiredState == "on" && row->servingEpoch == 0) {
      return std::unexpected(base::Errorf("%w: desired-on tunnel %s has zero serving_epoch", ErrInvalidAPIResponse, label));
    }
  }
  auto passkeys = allowedPasskeys(row->allowedPasskeys, label);
  if (!passkeys) return std::unexpected(passkeys.error());

  ResourceSummary s;
  s.SignedIdentity = row->signedIdentity;
  s.CreditPrice = row->consumerAccess ? row->credits : 0;
  s.ConsumerAccess = row->consumerAccess;
  s.ConsumerAccessVersion = row->consumerAccessVersion;
  s.AllowedDeviceKeys = row->allowedDeviceKeys;
  s.Private = row->isPrivate;
  s.CRID = row->crid;
  s.ResourceID = row->resourceID;
  s.TargetURL = row->targetURL;
  s.Type = row->type;
  s.Status = row->status;
  s.DesiredState = row->desiredState;
  s.ServingEpoch = row->servingEpoch;
  s.Description = row->description;
  s.Tags = row->tags;
  s.CreatedAt = presentTime(row->createdAt);
  s.ExpiresAt = presentTime(row->expiresAt);
  s.Publisher = {row->publisher.name, row->publisher.verified};
  s.AccessRequests = row->accessRequests;
  s.AllowedPasskeys = std::move(*passkeys);
  s.OriginHeaderName = row->originHeaderName;
  return s;
}

// Returns the trimmed identifier along with the path, so a caller can use the same text that was
// escaped into it. The route check runs before anything is sent.
base::Result<std::pair<std::string, std::string>> deviceGrantsPath(std::string_view identifier) {
  auto id = trimmedIdentifier(identifier);
  if (!id) return std::unexpected(id.error());
  std::string path = "/v1/resources/" + base::http::PathEscape(*id);
  if (base::Error err = ValidateRequestTarget("PATCH", path)) return std::unexpected(err);
  return std::pair{std::move(*id), std::move(path)};
}

base::Result<ResourcePage> client::List(const base::Context& ctx, const ListOptions& options) {
  base::http::Values q;
  // A negative limit is left out just like 0, so the service never receives one.
  if (options.Limit > 0) q.Set("limit", std::to_string(options.Limit));
  if (!options.Cursor.empty()) q.Set("cursor", options.Cursor);
  if (!options.Status.empty()) q.Set("status", options.Status);
  if (!options.Type.empty()) q.Set("type", options.Type);
  std::string path = "/v1/resources";
  if (!q.empty()) path += "?" + q.Encode();

  auto reply = doREST(rest_, ctx, "GET", path);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(problem(*reply));

  std::vector<resourceRow> rows;
  ResourcePage page;
  base::Error err = readEnvelope(reply->body, [&](const base::json::Value& doc) -> base::Error {
    base::json::ObjectReader r(doc, base::json::Mode::kLenient);
    // A missing or null "data" gives an empty page, while a value of another type fails the call.
    if (const base::json::Value* data = r.Find("data"); data != nullptr && !data->IsNull()) {
      if (!data->IsArray()) return base::json::detail::WrongType("array", *data, "data");
      for (const base::json::Value& e : data->Elements()) {
        resourceRow row;
        if (base::Error e2 = readResourceRow(e, &row)) return e2;
        rows.push_back(std::move(row));
      }
    }
    // Without "meta" the page keeps an empty cursor and HasMore false, which reads as the last
    // page.
    r.Optional("meta", [&](base::json::ObjectReader& m) {
      m.Optional("next_cursor", &page.NextCursor);
      m.Optional("has_more", &page.HasMore);
    });
    return r.Finish();
  });
  if (err) return std::unexpected(base::Errorf("%w: decode resource list: %w", ErrInvalidAPIResponse, err));
  page.Items.reserve(rows.size());
  // Rows are checked only after the whole body has been decoded. A single bad row fails the page,
  // so a caller never gets a shortened list that looks complete.
  for (const resourceRow& row : rows) {
    auto s = summarizeResourceRow(&row, "resource list row");
    if (!s) return std::unexpected(s.error());
    page.Items.push_back(std::move(*s));
  }
  return page;
}

base::Result<ResourceSummary> client::Resource(const base::Context& ctx, std::string_view identifier) {
  auto id = trimmedIdentifier(identifier);
  if (!id) return std::unexpected(id.error());
  auto reply = doREST(rest_, ctx, "GET", "/v1/resources/" + base::http::PathEscape(*id));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(problem(*reply));

  std::optional<resourceRow> row;
  base::Error err = readEnvelope(reply->body, [&](const base::json::Value& doc) -> base::Error {
    base::json::ObjectReader r(doc, base::json::Mode::kLenient);
    r.Optional("data", [&](base::json::ObjectReader& d) {
      const base::json::Value* v = d.Find("resource");
      if (v == nullptr || v->IsNull()) return;
      resourceRow got;
      if (base::Error e = readResourceRow(*v, &got)) {
        // This callback returns nothing, so the error is handed to the reader, and r.Finish brings
        // it out.
        d.Fail(e);
        return;
      }
      row = std::move(got);
    });
    return r.Finish();
  });
  if (err) return std::unexpected(base::Errorf("%w: decode resource detail: %w", ErrInvalidAPIResponse, err));
  if (!row) return std::unexpected(base::Errorf("%w: resource detail has no resource", ErrInvalidAPIResponse));
  // The caller may have asked by either identifier, so matching one is enough. The comparison is
  // exact and keeps another resource's details from being taken for the requested one.
  if (*id != row->crid && *id != row->resourceID) {
    return std::unexpected(base::Errorf("%w: resource detail identity does not match the request", ErrInvalidAPIResponse));
  }
  return summarizeResourceRow(&*row, "resource detail");
}

// A 404 is a success with AlreadyGone set, so repeating a delete whose answer was lost does not
// fail. Any status other than 204 and 404, even 200, is returned as an error.
base::Result<DeleteResult> client::Delete(const base::Context& ctx, std::string_view identifier) {
  auto id = trimmedIdentifier(identifier);
  if (!id) return std::unexpected(id.error());
  auto reply = doRESTRequest(rest_, ctx, "DELETE", "/v1/resources/" + base::http::PathEscape(*id), {}, nullptr, false);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 204) return DeleteResult{false};
  if (reply->status == 404) return DeleteResult{true};
  return std::unexpected(problem(*reply));
}

}  // namespace cli::api
