/*
 * Builds the REST calls for access requests and for removing approved people, and turns each
 * answer into a typed result or a specific error. Input is checked first, so a bad code or device
 * id is refused before anything is sent. A 404, or a 400 to the setting change, can mean that the
 * service lacks the feature, so the client helpers send further GETs to decide which error to
 * return. A removal sends one DELETE per person, then reads the resource again; once the first
 * DELETE has succeeded, every failure comes back as a PasskeyRemovalError that says who lost
 * access and who did not.
 */
#include "apps/cli/api/access_requests.h"

#include <algorithm>

#include "apps/cli/api/client_internal.h"
#include "apps/cli/resourceidentity/resourceidentity.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// Compares bytes with '0' to '9', so the result does not depend on the locale and a full-width
// digit, which takes several bytes in UTF-8, does not count. Callers put an accepted code straight
// into a URL path, so this check is also what keeps other characters out of it.
bool sixDigits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The code appears split, 123456 as "123 456". The text names several possible reasons because a
// 404 alone does not tell an expired code from one already used or mistyped.
std::string codeMessage(std::string_view code) {
  return base::Sprintf(
      "no pending request has the code %s for this resource. It may have expired, or been approved or denied "
      "already. Ask the person for the code on their screen; `zarn requests <CRID>` shows who is waiting",
      splitRequestCode(code));
}

// The reply's problem as RequestCodeLimitError when it is a service Error.
base::Error codeLimit(const restReply& reply) {
  base::Error p = problem(reply);
  // Only a problem that carries a service Error gets the code-limit type, which callers look up
  // with base::As. The original stays inside it, so its status and text can still be reached
  // through the chain.
  if (base::As<Error>(p) != nullptr) return base::MakeError<RequestCodeLimitError>(p);
  return p;
}

}  // namespace

std::string splitRequestCode(std::string_view code) {
  // Other lengths come back unchanged, so the function can be called on unchecked text. For
  // "654321" the two parts are "654" and "321".
  if (code.size() != 6) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

// The order runs from the text written for users to the most technical one. An Error whose Detail
// and Title are both empty falls through to the full message, so a non-null error is not reduced
// to an empty reason by missing fields.
std::string serviceReason(const base::Error& err) {
  if (!err) return "";
  if (const auto* m = base::As<exitcode::UserMessenger>(err)) return m->UserMessage();
  if (const auto* p = base::As<Error>(err)) {
    if (!p->Detail.empty()) return p->Detail;
    if (!p->Title.empty()) return p->Title;
  }
  return err.Message();
}

// The detail is appended without a separator, so a caller that passes one must begin it with its
// own punctuation, as SetAccessRequests does with ": its answer to this change...".
std::string accessRequestsUnsupportedError::Message() const {
  return "this service does not offer access requests yet" + detail;
}
// Exposes the sentinel, so callers can test with base::Is and need not know this class or compare
// message text.
std::vector<base::Error> accessRequestsUnsupportedError::Unwrap() const {
  return {base::Error(ErrAccessRequestsUnsupported)};
}

std::string accessRequestsNotPrivateError::Message() const {
  // True means the answer said outright that the resource is not private; false means that it did
  // not say. Both texts state that the setting is now on, because this error is built only after
  // the service has confirmed it.
  if (isPublic) {
    return "access requests are for a private resource, and the service's answer says this one is public: anyone who "
           "has the CRID can open it, whether you approve them or not. The service turned the setting on all the "
           "same. To turn it off again, run `zarn requests <CRID> --off`";
  }
  return "the service turned access requests on, but its answer does not say that this resource is private. Until "
         "you know that it is, treat it as a resource that anyone who has the CRID can open. Run `zarn grants <CRID>` "
         "to see the resource as it is";
}
std::vector<base::Error> accessRequestsNotPrivateError::Unwrap() const {
  return {base::Error(ErrInvalidAPIResponse)};
}

// The branches are ordered, and the first match wins. A key change comes first because it runs
// after a removal and leaves stop at kAtID. Then come the explicit stops, and last the kAtID
// cases, told apart by whether failed, then Removed, is filled. Setting failed together with
// another stop would therefore not show in the text.
std::string PasskeyRemovalError::Headline() const {
  std::string h;
  const std::string removed = wordList(Removed);
  if (KeyChange) {
    h = base::Sprintf("access was taken away from %s. Then the change to the public keys failed", removed);
  } else if (stop == removalStop::kRereadFailed) {
    h = base::Sprintf("access was taken away from %s. Then the list of who has access could not be read", removed);
  } else if (stop == removalStop::kListVanished) {
    h = base::Sprintf(
        "the service answered that access was taken away from %s. Its answer afterwards did not include the list of "
        "approved people, so the removal is not confirmed yet",
        removed);
  } else if (stop == removalStop::kNoList) {
    h = base::Sprintf(
        "the service answered that access was taken away from %s. This service does not show who has access, so the "
        "removal cannot be confirmed from here",
        removed);
  } else if (stop == removalStop::kStillListed) {
    const std::string still = wordList(NotRemoved);
    // If nobody was really removed, the first text names the same people twice: the service
    // answered for them, yet still lists them. Otherwise the confirmed removals are named first
    // and the doubtful ones after them.
    h = Removed.empty()
            ? base::Sprintf("the service answered that access was taken away from %s, but its list still shows %s",
                            still, still)
            : base::Sprintf("access was taken away from %s. The service answered the same for %s, but its list still "
                            "shows %s",
                            removed, still, still);
  } else if (stop == removalStop::kUnexplained404) {
    h = base::Sprintf(
        "access was taken away from %s. Then the service found nothing to remove for %s, and the command stopped "
        "before it could find out why",
        removed, wordList(NotFound));
  } else if (!failed.empty()) {
    h = base::Sprintf("access was taken away from %s. Then taking it away from %s failed, and the command stopped",
                      removed, failed);
  } else if (!Removed.empty()) {
    // Removed is filled and failed is empty here, so the stop was a later 404 that could be
    // explained. With A removed and B not found, A is reported as done and B as unknown to the
    // resource.
    h = base::Sprintf(
        "access was taken away from %s. Then no approved person had the device id %s on this resource, and the "
        "command stopped",
        removed, wordList(NotFound));
  } else if (NotFound.size() == 1) {
    h = base::Sprintf("no approved person has the device id %s on this resource, so nothing was removed",
                      NotFound[0]);
  } else {
    h = base::Sprintf("no approved person has the device ids %s on this resource, so nothing was removed",
                      wordList(NotFound));
  }
  // Added to whichever sentence was chosen. Those sentences end without a full stop, so this can
  // join with ". " and Message can still append a reason. With {B, C} left over it adds ". B and C
  // still have access".
  if (!NotRemoved.empty()) {
    h += ". " + wordList(NotRemoved) + (NotRemoved.size() == 1 ? " still has access" : " still have access");
  }
  return h;
}

std::string PasskeyRemovalError::Reason() const {
  // A failed key change is the newest event and the one the headline describes, so its reason wins
  // over any cause.
  if (KeyChange) return serviceReason(KeyChange);
  if (!cause) return "";
  // In these three stops the cause is text made by this client that says the same as the headline.
  // Returning nothing keeps Message from saying it twice; the cause is still reachable through
  // Unwrap.
  if (stop == removalStop::kStillListed || stop == removalStop::kListVanished || stop == removalStop::kNoList) {
    return "";
  }
  return serviceReason(cause);
}

std::string PasskeyRemovalError::NextStep() const {
  const std::string id = ID.empty() ? "<CRID>" : ID;
  // Neither read showed a list in this case, so sending the user to `zarn grants` for confirmation
  // would lead nowhere.
  if (stop == removalStop::kNoList) {
    return base::Sprintf(
        "Nothing more can be learned with this command against this service: `zarn grants %s` does not show who has "
        "access either",
        id);
  }
  return base::Sprintf("Run `zarn grants %s` to see who has access now", id);
}

// Joins the parts as "headline: reason. next step", leaving out the colon when there is no reason.
// The parts carry no closing full stop, so adding one to any of them would double the punctuation.
std::string PasskeyRemovalError::Message() const {
  std::string s = Headline();
  if (std::string reason = Reason(); !reason.empty()) s += ": " + reason;
  return s + ". " + NextStep();
}

std::vector<base::Error> PasskeyRemovalError::Unwrap() const {
  std::vector<base::Error> out;
  // An unexplained 404 fills NotFound too, but it does not prove that the person was absent.
  // Leaving the sentinel out keeps callers from treating it as a plain wrong device id.
  if (!NotFound.empty() && stop != removalStop::kUnexplained404) out.emplace_back(ErrNoApprovedPerson);
  if (problem) out.push_back(problem);
  if (cause) out.push_back(cause);
  if (KeyChange) out.push_back(KeyChange);
  return out;
}

// Both outputs are written only on success. Rows are collected in a local vector first, so a
// failure halfway leaves the caller's values as they were.
base::Error readAccessRequestListing(std::string_view body, std::vector<accessRequestRow>* rows, bool* hasMore) {
  auto doc = base::json::Parse(body);
  if (!doc) return doc.error();
  if (!doc->IsObject()) return base::json::detail::WrongType("object", *doc, "");
  base::json::ObjectReader r(*doc, base::json::Mode::kLenient);
  std::vector<accessRequestRow> got;
  r.Optional("data", &got, [](base::json::ObjectReader& row, accessRequestRow& item) {
    row.Optional("name", &item.name);
    row.Optional("device_id", &item.deviceID);
    row.Optional("requested_at", &item.requestedAt);
    row.Optional("expires_at", &item.expiresAt);
    row.Optional("resource_id", &item.resourceID);
    row.Optional("crid", &item.crid);
  });
  // Stays false when "meta" or "has_more" is absent, so an answer without paging data counts as
  // complete.
  bool more = false;
  r.Optional("meta", [&](base::json::ObjectReader& m) { m.Optional("has_more", &more); });
  if (base::Error err = r.Finish()) return err;
  *rows = std::move(got);
  *hasMore = more;
  return {};
}

// Decodes the resource row that the service returns after a change. The row starts out empty,
// which lets a missing or null "data" be told apart from a row whose fields are merely unset.
base::Result<resourceRow> decodeChangeRow(std::string_view id, const std::string& body, std::string_view what) {
  std::optional<resourceRow> row;
  base::Error err = decodeAnswer(body, [&](base::json::ObjectReader& r) {
    const base::json::Value* data = r.Find("data");
    if (data == nullptr || data->IsNull()) return;
    resourceRow got;
    if (base::Error e = readResourceRow(*data, &got)) {
      // The callback has no return value, so the row's error is handed to the reader, which passes
      // it on as the result of decodeAnswer.
      r.Fail(e);
      return;
    }
    row = std::move(got);
  });
  // Set only when decoding itself succeeded, so that a more precise parse error is not replaced by
  // this general one.
  if (!err && !row) err = base::NewError("answer has no data");
  if (err) return std::unexpected(base::Errorf("%w: decode %s: %w", ErrInvalidAPIResponse, what, err));
  // The identifier asked for is checked against both ids in the answer before the row is used, so
  // an answer about another resource is not taken as confirmation of this change.
  if (base::Error e = validateSharingIdentity(id, row->resourceID, row->crid)) return std::unexpected(e);
  return std::move(*row);
}

// A 400 may be a real refusal or a service that does not know the setting, so the account-wide
// listing is asked for as a test. Only a 404 there means that the feature is missing. If the probe
// itself fails, the result is false and the caller reports the original 400.
bool client::refusedForNoAccessRequests(const base::Context& ctx, const restReply& reply) {
  if (reply.status != 400) return false;
  auto probe = doREST(rest_, ctx, "GET", "/v1/access-requests");
  return probe && probe->status == 404;
}

// Reads the resource first, since a shown setting already answers the question. The second request
// is sent only when probe is true; a caller that has just received a 404 from that same listing
// passes false, because asking again would tell it nothing new.
base::Result<bool> client::accessRequestsOffered(const base::Context& ctx, const std::string& path, bool probe) {
  auto reply = doREST(rest_, ctx, "GET", path);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(problem(*reply));
  std::optional<bool> offered;
  base::Error err = decodeAnswer(reply->body, [&](base::json::ObjectReader& r) {
    r.Optional("data", [&](base::json::ObjectReader& d) {
      const base::json::Value* v = d.Find("resource");
      if (v == nullptr || v->IsNull()) return;
      resourceRow row;
      if (base::Error e = readResourceRow(*v, &row)) {
        d.Fail(e);
        return;
      }
      offered = row.accessRequests;
    });
  });
  if (err) return std::unexpected(base::Errorf("%w: decode resource detail: %w", ErrInvalidAPIResponse, err));
  // Tests whether the setting is present, not whether it is on. A resource with access_requests
  // set to false still proves that the service knows the feature.
  if (offered) return true;
  if (!probe) return false;
  auto listing = doREST(rest_, ctx, "GET", path + "/access-requests");
  if (!listing) return std::unexpected(listing.error());
  // Any status but 404 shows that the route exists, even an error such as 500, so it counts as
  // offered.
  return listing->status != 404;
}

// The two levels of the result mean different things. A value is the service's own 404 problem, to
// be reported as "not found"; the unexpected side means that the 404 could not be explained or
// that the feature is missing.
base::Result<base::Error> client::classifyAccessNotFound(const base::Context& ctx, const std::string& path,
                                                         const restReply& reply) {
  auto offered = accessRequestsOffered(ctx, path, true);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return std::unexpected(base::MakeError<accessRequestsUnsupportedError>());
  return problem(reply);
}

// The caller's message is what the user reads, while the 404 problem stays in the chain for
// callers that need the status. The message is dropped when the 404 has another explanation.
base::Error client::accessNotFound(const base::Context& ctx, const std::string& path, const restReply& reply,
                                   std::string message) {
  auto found = classifyAccessNotFound(ctx, path, reply);
  if (!found) return found.error();
  return base::MakeError<accessNotFoundError>(std::move(message), *found);
}

base::Error client::accessListingProblem(const base::Context& ctx, const std::string& path, bool account,
                                         const restReply& reply) {
  if (reply.status != 404) return problem(reply);
  // The account listing has no resource that could be missing, so its 404 is read as a missing
  // route without a further request.
  if (account) return base::MakeError<accessRequestsUnsupportedError>();
  auto offered = accessRequestsOffered(ctx, path, false);
  if (!offered) return offered.error();
  // The resource shows the setting although its listing gave 404, so the feature exists and the
  // original problem is the accurate one.
  if (*offered) return problem(reply);
  return base::MakeError<accessRequestsUnsupportedError>();
}

// Success needs more than a 200: the answer must show the setting, with the requested value, and
// for a resource being opened to requests it must also say that it is private. An error from these
// later checks does not mean that nothing changed, and no request is sent to undo the change.
base::Result<ResourceSummary> client::SetAccessRequests(const base::Context& ctx, std::string_view identifier,
                                                        bool on) {
  auto target = deviceGrantsPath(identifier);
  if (!target) return std::unexpected(target.error());
  const auto& [id, path] = *target;
  base::json::Writer w;
  w.BeginObject().Member("access_requests", on).EndObject();
  auto reply = doRESTRequest(rest_, ctx, "PATCH", path, restBody::Raw(*w.Finish()), nullptr, false);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    if (refusedForNoAccessRequests(ctx, *reply)) return std::unexpected(base::MakeError<accessRequestsUnsupportedError>());
    return std::unexpected(problem(*reply));
  }
  auto row = decodeChangeRow(id, reply->body, "access-request setting");
  if (!row) return std::unexpected(row.error());
  if (!row->accessRequests) {
    return std::unexpected(
        base::MakeError<accessRequestsUnsupportedError>(": its answer to this change does not show the setting"));
  }
  if (*row->accessRequests != on) {
    return std::unexpected(base::MakeError<answerError>(
        "the service did not confirm the change to access requests. Run `zarn grants <CRID>` to see the setting as it "
        "is now"));
  }
  // isPrivate is optional, and an empty optional also differs from true, so both "public" and "not
  // stated" stop here. Since true is excluded, has_value() in the next call is true exactly when
  // the answer said false. Switching the setting off skips this check.
  if (on && row->isPrivate != true) {
    return std::unexpected(base::MakeError<accessRequestsNotPrivateError>(row->isPrivate.has_value()));
  }
  return summarizeResourceRow(&*row, "access-request setting");
}

// A blank identifier, after trimming, selects all requests of the account; otherwise those of one
// resource. A single bad row fails the whole call, so the caller does not get a list that silently
// lacks someone.
base::Result<AccessRequestList> client::AccessRequests(const base::Context& ctx, std::string_view identifier) {
  std::string id(base::TrimSpace(identifier));
  const bool account = id.empty();
  std::string resourcePath;
  if (!account) {
    auto target = deviceGrantsPath(id);
    if (!target) return std::unexpected(target.error());
    resourcePath = target->second;
  }
  auto reply = doREST(rest_, ctx, "GET", account ? "/v1/access-requests" : resourcePath + "/access-requests");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(accessListingProblem(ctx, resourcePath, account, *reply));

  std::vector<accessRequestRow> rows;
  AccessRequestList list;
  if (base::Error err = readAccessRequestListing(reply->body, &rows, &list.HasMore)) {
    return std::unexpected(base::Errorf("%w: decode access requests: %w", ErrInvalidAPIResponse, err));
  }
  for (accessRequestRow& row : rows) {
    if (!validDeviceID(row.deviceID)) {
      return std::unexpected(base::Errorf("%w: access request has an invalid device_id", ErrInvalidAPIResponse));
    }
    // For one resource, CRID holds the identifier as the caller gave it, trimmed, even if that was
    // a resource id, and ResourceID stays empty. For the account listing both are replaced below
    // with the row's own ids.
    AccessRequest req{row.name, row.deviceID, presentTime(row.requestedAt), presentTime(row.expiresAt), id, ""};
    if (account) {
      // Account rows name their own resource, and the pair is checked before use so that a request
      // is not shown under a resource it does not belong to.
      if (base::Error err = resourceidentity::ValidatePair(row.crid, row.resourceID)) {
        return std::unexpected(base::Errorf("%w: access request resource identity: %w", ErrInvalidAPIResponse, err));
      }
      req.CRID = row.crid;
      req.ResourceID = row.resourceID;
    }
    list.Requests.push_back(std::move(req));
  }
  return list;
}

base::Result<AllowedPasskey> client::ApproveAccessRequest(const base::Context& ctx, std::string_view identifier,
                                                          std::string_view code) {
  // The code is checked before the identifier, so with both wrong the error is about the code. It
  // also has to come before the path is built, because the code is inserted there as it stands.
  if (!sixDigits(code)) return std::unexpected(base::Errorf("%w: a request code is six digits", ErrInvalidResourceRequest));
  auto target = deviceGrantsPath(identifier);
  if (!target) return std::unexpected(target.error());
  const std::string& path = target->second;
  auto reply = doRESTRequest(rest_, ctx, "POST", path + "/access-requests/" + std::string(code) + "/approve",
                             restBody::Raw("{}"), nullptr, false);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200 || reply->status == 201) {
    passkeyRow row;
    base::Error err = decodeAnswer(reply->body, [&](base::json::ObjectReader& r) {
      r.Optional("data", [&](base::json::ObjectReader& d) {
        d.Optional("device_id", &row.deviceID);
        d.Optional("name", &row.name);
        d.Optional("approved_at", &row.approvedAt);
      });
    });
    if (err) return std::unexpected(base::Errorf("%w: decode approval: %w", ErrInvalidAPIResponse, err));
    // An answer without "data" leaves the device id empty and ends up here as well. The status
    // already reported success, so the text sends the user to look at who has access instead of
    // calling the approval failed.
    if (!validDeviceID(row.deviceID)) {
      return std::unexpected(base::MakeError<answerError>(
          "the service's answer to the approval does not say who got access. Run `zarn grants <CRID>` to see who has "
          "access now"));
    }
    return AllowedPasskey{row.deviceID, row.name, presentTime(row.approvedAt)};
  }
  if (reply->status == 404) return std::unexpected(accessNotFound(ctx, path, *reply, codeMessage(code)));
  if (reply->status == 429) return std::unexpected(codeLimit(*reply));
  return std::unexpected(problem(*reply));
}

base::Error client::DenyAccessRequest(const base::Context& ctx, std::string_view identifier, std::string_view request) {
  // A device id is 19 characters long and a code is six, so one string cannot be both. The choice
  // also decides the wording for a 404 and the error type for a 429.
  const bool byCode = sixDigits(request);
  if (!byCode && !validDeviceID(request)) {
    return base::Errorf(
        "%w: a request is named by a device id of the form xxxx-xxxx-xxxx-xxxx or by a six-digit code",
        ErrInvalidResourceRequest);
  }
  auto target = deviceGrantsPath(identifier);
  if (!target) return target.error();
  const std::string& path = target->second;
  auto reply = doRESTRequest(rest_, ctx, "DELETE", path + "/access-requests/" + std::string(request), {}, nullptr, false);
  if (!reply) return reply.error();
  if (reply->status == 200 || reply->status == 204) return {};
  if (reply->status == 404) {
    std::string message =
        byCode ? codeMessage(request)
               : base::Sprintf("no pending request is from the device id %s for this resource. It may have expired, or "
                               "been approved or denied already. Run `zarn requests <CRID>` to see who is waiting",
                               request);
    return accessNotFound(ctx, path, *reply, std::move(message));
  }
  // A limit hit while naming a device id has nothing to do with guessing codes, so it remains an
  // ordinary service problem.
  if (reply->status == 429 && byCode) return codeLimit(*reply);
  return problem(*reply);
}

namespace {

// Callers rely on this for a list that is not empty, as the first id is read by index afterwards,
// and for ids that can go into a URL path unchanged.
base::Error validateDeviceIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Errorf("%w: no device id to remove", ErrInvalidResourceRequest);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!validDeviceID(ids[i])) {
      return base::Errorf("%w: a device id has the form xxxx-xxxx-xxxx-xxxx", ErrInvalidResourceRequest);
    }
    // Looks only at the ids before position i. For {A, B, A} the match is found at i = 2. Without
    // this check the same person would be sent for removal twice, and the second answer could be
    // mistaken for an unknown id.
    if (std::find(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(i), ids[i]) != ids.begin() + static_cast<ptrdiff_t>(i)) {
      return base::Errorf("%w: a device id was given twice", ErrInvalidResourceRequest);
    }
  }
  return {};
}

bool listed(const std::vector<AllowedPasskey>& people, const std::string& id) {
  return std::any_of(people.begin(), people.end(), [&](const AllowedPasskey& p) { return p.DeviceID == id; });
}

// The range is half open: from {A, B, C}, 1 to 3 gives {B, C}, and equal bounds give an empty
// list. Bounds must not exceed the size, since they are not checked.
std::vector<std::string> slice(const std::vector<std::string>& ids, size_t from, size_t to) {
  return std::vector<std::string>(ids.begin() + static_cast<ptrdiff_t>(from), ids.begin() + static_cast<ptrdiff_t>(to));
}

base::Error removalReport(PasskeyRemovalError e) { return base::Error(std::make_shared<const PasskeyRemovalError>(std::move(e))); }

}  // namespace

// The first DELETE is handled here and the others in finishRemoval, because until it succeeds
// nothing has changed and an ordinary error tells the whole story. After it, every exit has to
// account for people already removed.
base::Result<ResourceSummary> client::RemoveAllowedPasskeys(const base::Context& ctx, std::string_view identifier,
                                                            const std::vector<std::string>& deviceIDs) {
  if (base::Error err = validateDeviceIDs(deviceIDs)) return std::unexpected(err);
  auto target = deviceGrantsPath(identifier);
  if (!target) return std::unexpected(target.error());
  const auto& [id, path] = *target;
  auto first = Resource(ctx, id);
  if (!first) return std::unexpected(first.error());
  // A missing list is different from an empty one. Without a list the ids cannot be checked
  // beforehand; with an empty one every id is reported as not found.
  const bool hadList = first->AllowedPasskeys.has_value();
  if (hadList) {
    PasskeyRemovalError e;
    e.ID = id;
    // Sorts every id before deciding, so the report can name all unknown ids at once. One unknown
    // id is enough to stop before the first DELETE, and the listed ones then appear as people who
    // still have access.
    for (const std::string& d : deviceIDs) (listed(*first->AllowedPasskeys, d) ? e.NotRemoved : e.NotFound).push_back(d);
    if (!e.NotFound.empty()) return std::unexpected(removalReport(std::move(e)));
  }
  auto reply = doRESTRequest(rest_, ctx, "DELETE", path + "/allowed-passkeys/" + deviceIDs[0], {}, nullptr, false);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) {
    auto found = classifyAccessNotFound(ctx, path, *reply);
    // If the feature is missing or the probe fails, the plain error is enough, because nobody has
    // been removed yet. The same case in finishRemoval has to be wrapped in a report.
    if (!found) return std::unexpected(found.error());
    PasskeyRemovalError e;
    e.ID = id;
    e.NotFound = {deviceIDs[0]};
    e.NotRemoved = slice(deviceIDs, 1, deviceIDs.size());
    e.problem = *found;
    return std::unexpected(removalReport(std::move(e)));
  }
  if (reply->status != 200 && reply->status != 204) return std::unexpected(problem(*reply));
  return finishRemoval(ctx, id, path, deviceIDs, 1, hadList);
}

// Expects the ids before next to have been removed already. It stops at the first id that fails,
// so at every exit from the loop the ids before i are done and those after i were not attempted.
base::Result<ResourceSummary> client::finishRemoval(const base::Context& ctx, const std::string& id,
                                                    const std::string& path, const std::vector<std::string>& ids,
                                                    size_t next, bool firstHadList) {
  PasskeyRemovalError e;
  e.ID = id;
  for (size_t i = next; i < ids.size(); ++i) {
    auto reply = doRESTRequest(rest_, ctx, "DELETE", path + "/allowed-passkeys/" + ids[i], {}, nullptr, false);
    base::Error err;
    if (!reply) {
      err = reply.error();
    } else if (reply->status != 200 && reply->status != 204 && reply->status != 404) {
      err = problem(*reply);
    }
    if (err) {
      // For {A, B, C} failing at i = 1, Removed is {A} and NotRemoved is {B, C}. The failed id is
      // counted among those who still have access, since the service did not report its removal.
      e.Removed = slice(ids, 0, i);
      e.NotRemoved = slice(ids, i, ids.size());
      e.failed = ids[i];
      e.cause = err;
      return std::unexpected(removalReport(std::move(e)));
    }
    if (reply->status == 404) {
      e.Removed = slice(ids, 0, i);
      e.NotFound = {ids[i]};
      // Starts one past the current id, which belongs in NotFound instead. With {A, B, C} and a
      // 404 for B, only C is said to still have access.
      e.NotRemoved = slice(ids, i + 1, ids.size());
      auto found = classifyAccessNotFound(ctx, path, *reply);
      if (!found) {
        e.cause = found.error();
        e.stop = removalStop::kUnexplained404;
      } else {
        e.problem = *found;
      }
      return std::unexpected(removalReport(std::move(e)));
    }
  }
  // Success answers alone are not taken as proof; the list read afterwards decides. This same read
  // supplies the summary returned at the end, so the caller sees the resource as it is after the
  // removal.
  auto fresh = Resource(ctx, id);
  if (!fresh) {
    // All ids go into Removed because each DELETE was answered with success. The stop value is
    // what tells the reader that the list could not confirm it.
    e.Removed = ids;
    e.cause = fresh.error();
    e.stop = removalStop::kRereadFailed;
    return std::unexpected(removalReport(std::move(e)));
  }
  if (!fresh->AllowedPasskeys) {
    e.Removed = ids;
    e.cause = base::MakeError<answerError>(
        "the answer after the removal has no list of approved people, so the removal is not confirmed");
    // A list that was there before and is gone now may come back on a later look, while a service
    // that showed none either time gives the user no way to check. The two lead to different next
    // steps.
    e.stop = firstHadList ? removalStop::kListVanished : removalStop::kNoList;
    return std::unexpected(removalReport(std::move(e)));
  }
  // Here the fresh list overrules the earlier answers: an id that is still shown moves to
  // NotRemoved even though its DELETE succeeded.
  for (const std::string& d : ids) (listed(*fresh->AllowedPasskeys, d) ? e.NotRemoved : e.Removed).push_back(d);
  if (!e.NotRemoved.empty()) {
    e.cause = base::MakeError<answerError>(
        "the service still lists a person whose access was removed. Run `zarn grants <CRID>` to see who has access "
        "now");
    e.stop = removalStop::kStillListed;
    return std::unexpected(removalReport(std::move(e)));
  }
  return std::move(*fresh);
}

}  // namespace cli::api
