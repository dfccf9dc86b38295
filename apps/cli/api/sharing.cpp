/*
 * Reads, sets and restarts the sharing state of a resource over REST, and refuses answers that are
 * malformed, contradict themselves or belong to another resource. The three public methods go
 * through doSharing, which builds the path, sends the request and hands the "data" member to
 * readSharingRow. The row is then checked by validateSharingRow and by validateSharingIdentity, in
 * that order, before it is copied into the public type. SetSharing adds a last check that the
 * answer shows the state it asked for. Failed checks of an answer wrap ErrInvalidAPIResponse,
 * while bad arguments wrap ErrInvalidResourceRequest and send nothing.
 */
#include "apps/cli/api/sharing.h"

#include <string>

#include "apps/cli/api/client_internal.h"
#include "apps/cli/resourceidentity/resourceidentity.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// Names outside this list are skipped by readSharingRow. decodeSharingField treats whatever it has
// no branch for as serving_epoch, so a name added here needs its own branch there.
constexpr std::string_view kSharingFields[] = {"resource_id",      "crid",       "desired_state", "serving_epoch",
                                               "connection_state", "created_at", "publisher"};

bool knownSharingField(std::string_view name) {
  for (std::string_view f : kSharingFields) {
    if (f == name) return true;
  }
  return false;
}

// A JSON null is accepted and leaves *out as it was. For a required field the empty text is then
// caught by validateSharingRow.
base::Error decodeText(std::string_view raw, std::string* out) {
  auto v = base::json::Parse(raw);
  if (!v) return v.error();
  if (v->IsNull()) return {};
  if (!v->IsString()) return base::json::detail::WrongType("string", *v, "");
  *out = std::string(v->Text());
  return {};
}

// An empty text is not a number here, so it returns false.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Texts and the epoch are strict and report errors. created_at and publisher do not fail the row,
// whatever JSON value they hold.
base::Error decodeSharingField(std::string_view name, std::string_view raw, sharingRow* row) {
  if (name == "resource_id") return decodeText(raw, &row->resourceID);
  if (name == "crid") return decodeText(raw, &row->crid);
  if (name == "desired_state") return decodeText(raw, &row->desiredState);
  if (name == "connection_state") return decodeText(raw, &row->connectionState);
  // An unreadable time such as "yesterday" leaves createdAt empty instead of refusing the whole
  // row.
  if (name == "created_at") {
    auto v = base::json::Parse(raw);
    if (v && v->IsString()) {
      if (auto t = base::ParseRFC3339(v->Text())) row->createdAt = *t;
    }
    return {};
  }
  if (name == "publisher") {
    row->publisher = parsePublisherWire(raw);
    return {};
  }
  // serving_epoch
  const std::string_view digits = base::TrimSpace(raw);
  // The check is on the raw JSON text, so "5" in quotes, 5.0, 1e3, -1 and null are all refused
  // before any number parsing could accept one of them.
  if (!allDigits(digits)) return base::NewError("serving_epoch must be an unsigned decimal integer");
  auto v = base::json::Parse(digits);
  if (!v) return v.error();
  // Digits alone do not bound the size: 18446744073709551615 fits, and one more fails here.
  auto n = v->Uint64();
  if (!n) return n.error();
  row->servingEpoch = *n;
  return {};
}

}  // namespace

// Walks the object token by token, which lets it see repeated names and text after the closing
// brace. The result is built in a local row and moved to *out at the very end, so a failed read
// leaves the caller's row unchanged.
base::Error readSharingRow(std::string_view raw, sharingRow* out) {
  base::json::Options opts;
  // Lets the tokenizer go on after the closing brace, so that the check at the end can report a
  // second value in this function's own words.
  opts.allow_trailing_data = true;
  base::json::Tokenizer tok(raw, opts);
  auto first = tok.Next();
  if (!first) return first.error();
  if (first->kind != base::json::TokenKind::kBeginObject) return base::NewError("sharing row must be an object");

  sharingRow row;
  std::vector<std::string> seen;
  bool epochSeen = false;
  for (;;) {
    // Peeking leaves the brace unread for the Next call after the loop. At the end of a cut-off
    // input there is no brace to see, and the Next call below returns the error.
    std::optional<char> next = tok.PeekByte();
    if (next == '}') break;
    auto name = tok.Next();
    if (!name) return name.error();
    if (name->kind != base::json::TokenKind::kString || !name->key) {
      return base::NewError("sharing row field name is invalid");
    }
    std::string key(name->text);
    auto value = tok.NextRaw();
    if (!value) return value.error();
    // The value has already been read, so the tokenizer stands at the next name. Skipping before
    // the duplicate check is what lets {"x":1,"x":2} pass, while a repeated known name fails.
    if (!knownSharingField(key)) continue;
    for (const std::string& s : seen) {
      if (s == key) return base::Errorf("duplicate sharing field %q", key);
    }
    seen.push_back(key);
    if (base::Error err = decodeSharingField(key, *value, &row)) {
      return base::Errorf("decode sharing field %q: %w", key, err);
    }
    // A separate flag is needed because 0 is a valid epoch and also the field's default.
    if (key == "serving_epoch") epochSeen = true;
  }
  auto close = tok.Next();
  if (!close || close->kind != base::json::TokenKind::kEndObject) return base::NewError("sharing row object is incomplete");
  auto after = tok.Next();
  if (!after) return base::Errorf("sharing row trailing JSON: %w", after.error());
  if (after->kind != base::json::TokenKind::kEnd) return base::NewError("sharing row has trailing JSON");
  if (!epochSeen) return base::NewError("sharing row is missing serving_epoch");
  *out = std::move(row);
  return {};
}

// The first failing check decides the error: resource_id, desired_state, crid, then the connection
// state. For example, on/connecting with epoch 1 passes, on/connecting with epoch 0 fails, and
// off/stopped passes with any epoch.
base::Error validateSharingRow(const sharingRow& row) {
  if (base::TrimSpace(row.resourceID).empty()) {
    return base::Errorf("%w: sharing response missing resource_id", ErrInvalidAPIResponse);
  }
  if (row.desiredState != "on" && row.desiredState != "off") {
    return base::Errorf("%w: sharing response has invalid desired_state %q", ErrInvalidAPIResponse, row.desiredState);
  }
  if (base::TrimSpace(row.crid).empty()) return base::Errorf("%w: sharing response missing crid", ErrInvalidAPIResponse);
  if (row.connectionState == "serving" || row.connectionState == "connecting") {
    if (row.desiredState != "on" || row.servingEpoch == 0) {
      return base::Errorf("%w: active sharing response must be desired on with a nonzero serving_epoch",
                          ErrInvalidAPIResponse);
    }
  } else if (row.connectionState == "stopped") {
    if (row.desiredState != "off") {
      return base::Errorf("%w: stopped sharing response must be desired off", ErrInvalidAPIResponse);
    }
  } else {
    return base::Errorf("%w: sharing response has invalid connection_state %q", ErrInvalidAPIResponse,
                        row.connectionState);
  }
  return {};
}

// The resource id yields the key, and both CRIDs are compared with that key rather than with each
// other as text. The answer is checked against itself first, so the last error means a consistent
// answer for a different resource.
base::Error validateSharingIdentity(std::string_view requested, std::string_view resourceID, std::string_view crid) {
  auto key = resourceidentity::ValidateResourceID(resourceID);
  if (!key) return base::Errorf("%w: sharing response resource identity: %w", ErrInvalidAPIResponse, key.error());
  auto matches = sdk::crid::KeyMatches(crid, *key);
  if (!matches || !*matches) {
    return base::Errorf("%w: sharing response CRID does not match resource identity", ErrInvalidAPIResponse);
  }
  // The caller may ask by resource id or by CRID; equality with the id needs no key comparison.
  if (requested == resourceID) return {};
  auto requestedMatches = sdk::crid::KeyMatches(requested, *key);
  if (requestedMatches && *requestedMatches) return {};
  return base::Errorf("%w: sharing response identity does not match requested resource", ErrInvalidAPIResponse);
}

// Shared path of the three calls. retry is passed on to doRESTRequest; a status other than 200
// becomes the service's own error and its body is not read as a sharing row.
base::Result<api::Sharing> client::doSharing(const base::Context& ctx, std::string_view method, std::string_view identifier,
                                        restBody body, bool retry) {
  const std::string id(base::TrimSpace(identifier));
  if (id.empty()) return std::unexpected(base::Errorf("%w: resource identifier must not be empty", ErrInvalidResourceRequest));
  // Escaping keeps the identifier within one path segment: "a/b" becomes "a%2Fb".
  std::string path = "/v1/resources/" + base::http::PathEscape(id) + "/sharing";
  if (method == "POST") path += "/restart";
  auto reply = doRESTRequest(rest_, ctx, method, path, std::move(body), nullptr, retry);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(problem(*reply));

  sharingRow row;
  base::Error err = decodeAnswer(reply->body, [&](base::json::ObjectReader& r) {
    const base::json::Value* data = r.Find("data");
    // A missing "data" leaves the row empty without an error here; validateSharingRow then refuses
    // it for its missing resource_id.
    if (data == nullptr) return;
    if (base::Error e = readSharingRow(data->Raw(), &row)) r.Fail(e);
  });
  if (err) return std::unexpected(base::Errorf("%w: decode sharing response: %w", ErrInvalidAPIResponse, err));
  if (base::Error e = validateSharingRow(row)) return std::unexpected(e);
  if (base::Error e = validateSharingIdentity(id, row.resourceID, row.crid)) return std::unexpected(e);

  api::Sharing out;
  out.ResourceID = row.resourceID;
  out.CRID = row.crid;
  out.DesiredState = row.desiredState;
  out.ServingEpoch = row.servingEpoch;
  out.ConnectionState = row.connectionState;
  // The zero time is reported as no time at all.
  if (row.createdAt && !row.createdAt->IsZero()) out.CreatedAt = row.createdAt;
  out.Publisher = {row.publisher.name, row.publisher.verified};
  return out;
}

// A read changes nothing at the service, so it is the one call here that passes true for retry.
base::Result<api::Sharing> client::Sharing(const base::Context& ctx, std::string_view identifier) {
  return doSharing(ctx, "GET", identifier, {}, true);
}

// Sends the wanted state once, with retry off, and returns the answer only if it reports that same
// state.
base::Result<api::Sharing> client::SetSharing(const base::Context& ctx, std::string_view identifier,
                                              const DesiredState& state) {
  // Matched exactly, with no trimming or case folding, so "ON" is refused before a request is
  // made.
  if (state != "on" && state != "off") {
    return std::unexpected(base::Errorf("%w: desired_state must be on or off", ErrInvalidResourceRequest));
  }
  base::json::Writer w;
  w.BeginObject().Member("desired_state", state).EndObject();
  auto body = w.Finish();
  if (!body) return std::unexpected(base::Errorf("encode Zarn API request: %w", body.error()));
  auto got = doSharing(ctx, "PUT", identifier, restBody::Raw(std::move(*body)), false);
  if (!got) return got;
  // An answer can be well formed and about the right resource and still show the other state.
  // Returning it as a success would tell the caller that the change took effect.
  if (got->DesiredState != state) {
    return std::unexpected(base::Errorf("%w: sharing response desired_state %q does not match requested state %q",
                                        ErrInvalidAPIResponse, got->DesiredState, state));
  }
  return got;
}

// The POST method is what makes doSharing add "/restart" to the path. Retry is off, since each
// restart moves the epoch on.
base::Result<api::Sharing> client::RestartSharing(const base::Context& ctx, std::string_view identifier) {
  return doSharing(ctx, "POST", identifier, {}, false);
}

}  // namespace cli::api
