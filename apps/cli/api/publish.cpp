/*
 * Publishes a target with one POST and returns a result only when the 201 answer shows each
 * requested setting. client::Publish drives it: option checks, newPublishRequest, the POST,
 * publishedFromReply, then one confirm step per setting. A status other than 201 goes to
 * publishRefusal, which turns certain 400 answers into conflict errors. A privacy conflict may
 * lead on to keepExistingPublic, which posts again without "private". The time taken before the
 * first POST is handed to that fallback, where madeDuring helps to decide whether a new public
 * resource came from this run and has to be deleted.
 */
#include "apps/cli/api/publish.h"

#include <algorithm>
#include <chrono>

#include "apps/cli/api/access_requests.h"
#include "apps/cli/api/client_internal.h"
#include "apps/cli/resourceidentity/resourceidentity.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// Widens both ends of the window in madeDuring, because created_at comes from the service while
// start and end come from the client's clock.
constexpr base::Duration kCreationSlack = std::chrono::seconds(60);

// Carries the answered device keys beside the result: Published has no field for them, yet Publish
// must compare them with the requested ones.
struct publishedAnswer {
  Published published;
  std::vector<std::string> allowedDeviceKeys;
};

// Decodes the row and the meta object, then insists on a resource_id and a crid that belong
// together. Settings the answer leaves out stay empty, so that the confirm steps can tell "absent"
// from "false".
base::Result<publishedAnswer> publishedFromReply(const std::string& body) {
  std::optional<resourceRow> row;
  std::optional<bool> foundExisting;
  base::Error err = decodeAnswer(body, [&](base::json::ObjectReader& r) {
    const base::json::Value* data = r.Find("data");
    // A missing or null "data" is not an error at this point; it leaves row empty, and the
    // resource_id check below reports it.
    if (data != nullptr && !data->IsNull()) {
      resourceRow got;
      if (base::Error e = readResourceRow(*data, &got)) {
        r.Fail(e);
        return;
      }
      row = std::move(got);
    }
    // Without found_existing the value stays nullopt, which equals neither true nor false in the
    // later comparisons.
    r.Optional("meta", [&](base::json::ObjectReader& m) { m.Optional("found_existing", &foundExisting); });
  });
  if (err) return std::unexpected(base::Errorf("%w: decode publish response: %w", ErrInvalidAPIResponse, err));
  // An empty row makes the dereferences below valid and ends in the "missing resource_id" error.
  if (!row) row.emplace();
  if (base::TrimSpace(row->resourceID).empty()) {
    return std::unexpected(base::Errorf("%w: publish response missing resource_id", ErrInvalidAPIResponse));
  }
  if (base::TrimSpace(row->crid).empty()) {
    return std::unexpected(base::Errorf("%w: publish response missing crid", ErrInvalidAPIResponse));
  }
  if (base::Error e = resourceidentity::ValidatePair(row->crid, row->resourceID)) {
    return std::unexpected(base::Errorf("%w: publish response identity: %w", ErrInvalidAPIResponse, e));
  }
  publishedAnswer out;
  Published& p = out.published;
  // Credits count only together with a policy: a row with credits 3 and no consumer_access gives a
  // price of 0.
  p.CreditPrice = row->consumerAccess ? row->credits : 0;
  p.ConsumerAccess = row->consumerAccess;
  p.Private = row->isPrivate;
  p.CRID = row->crid;
  p.ResourceID = row->resourceID;
  p.TargetURL = row->targetURL;
  p.Name = row->name;
  p.Status = row->status;
  p.CreatedAt = presentTime(row->createdAt);
  p.ExpiresAt = presentTime(row->expiresAt);
  p.FoundExisting = foundExisting;
  p.Publisher = {row->publisher.name, row->publisher.verified};
  p.AccessRequests = row->accessRequests;
  p.OriginHeaderName = row->originHeaderName;
  out.allowedDeviceKeys = std::move(row->allowedDeviceKeys);
  return out;
}

// A refusal of the publish request, classified as a conflict where the service says which.
base::Error publishProblem(const restReply& reply, const PublishOptions& options) {
  base::Error p = problem(reply);
  const auto* svc = base::As<Error>(p);
  // Only a service error with status 400 is classified. A 409 that carries the code
  // privacy_mismatch is returned as it came.
  if (svc == nullptr || svc->StatusCode != 400) return p;
  const std::string code = base::ToLower(svc->Code);
  // Has no initial value; each branch that reaches the final return sets it, and a new branch must
  // do the same.
  ExistingAccess existing;
  if (code == "origin_header_mismatch") return base::MakeError<OriginHeaderMismatchError>(p);
  if (code == "privacy_mismatch") {
    // The existing privacy is inferred as the opposite of the request: a refused private request
    // means that the target is public.
    existing = options.Public ? ExistingAccess::kPrivate : ExistingAccess::kPublic;
  } else if (code == "device_keys_mismatch") {
    existing = ExistingAccess::kDeviceKeys;
  } else if (base::ToLower(svc->Detail).find("existing resource access settings differ") != std::string::npos) {
    // This refusal is recognised by its detail text, which does not tell whether privacy or device
    // keys differ.
    existing = ExistingAccess::kUnknown;
  } else {
    return p;
  }
  return base::MakeError<PublishAccessConflictError>(existing, options.NamedAccessFlags, p);
}

// The fallback is only for a request that is private and nothing more. A policy, device keys or
// access requests rule it out, since the second answer is not checked for them.
bool mayKeepExistingPublic(const PublishOptions& options, const base::Error& refusal) {
  if (!options.KeepExistingPublic || options.ConsumerAccess || options.Public || !options.AllowedDeviceKeys.empty() ||
      options.AllowRequests) {
    return false;
  }
  // An unknown conflict is let through too, because the existing resource may be the public one;
  // keepExistingPublic then reads the privacy from the second answer. A device key conflict is
  // not.
  const auto* conflict = base::As<PublishAccessConflictError>(refusal);
  return conflict != nullptr &&
         (conflict->Existing == ExistingAccess::kUnknown || conflict->Existing == ExistingAccess::kPublic);
}

}  // namespace

std::string PublishAccessConflictError::Message() const {
  switch (Existing) {
    case ExistingAccess::kPublic:
      return "this target is already published as public, and privacy is fixed when a resource is first published";
    case ExistingAccess::kPrivate:
      return "this target is already published as private, and privacy is fixed when a resource is first published";
    case ExistingAccess::kDeviceKeys:
      return "this target is already published, and its allowed devices differ from the ones this command named";
    // Leaves the switch for the general wording, which a value outside the enum would reach as
    // well.
    case ExistingAccess::kUnknown:
      break;
  }
  return "this target is already published, and its privacy or its allowed devices differ from what this command "
         "asked for";
}
std::vector<base::Error> PublishAccessConflictError::Unwrap() const {
  // The sentinel and the service's error are both listed, so base::Is finds the conflict and
  // base::As still finds the status. The problem is empty when Publish detects the conflict in a
  // 201 answer.
  std::vector<base::Error> out{base::Error(ErrPublishedWithOtherAccess)};
  if (problem) out.push_back(problem);
  return out;
}

std::string OriginHeaderMismatchError::Message() const { return std::string(ErrOriginHeaderMismatch.Text()); }
std::vector<base::Error> OriginHeaderMismatchError::Unwrap() const {
  std::vector<base::Error> out{base::Error(ErrOriginHeaderMismatch)};
  if (problem) out.push_back(problem);
  return out;
}

std::string publishPrivacyError::Message() const {
  // The flag holds what was asked for, so the text warns of the opposite; only the private case
  // suggests deleting the resource.
  if (wantPublic) {
    return "the service did not confirm that this resource is public, so no CRID was printed. A resource may now "
           "exist for this target and may be private: run `zarn list` to check";
  }
  return "the service did not confirm that this resource is private, so no CRID was printed. A resource may now exist "
         "for this target and may be public: run `zarn list` to check, and delete it if you did not mean to publish it";
}
std::vector<base::Error> publishPrivacyError::Unwrap() const { return {base::Error(ErrInvalidAPIResponse)}; }

std::string unaskedPublicError::UserMessage() const {
  // An empty notDeleted means that the deletion was confirmed. Any error in it selects the text
  // that tells the user to delete the resource by hand.
  if (!notDeleted) {
    return "this target was no longer published when the command went to keep using its public resource, and the "
           "service made a new public resource for it. Nobody asked for a public one, so the command deleted it and "
           "printed no CRID. Run the command again to publish the target as private";
  }
  return "this target was no longer published when the command went to keep using its public resource, and the "
         "service made a new public resource for it. Nobody asked for a public one, and the command could not delete "
         "it, so no CRID was printed. Run `zarn list` to find it, delete it with `zarn delete <CRID>`, and publish "
         "again";
}
std::string unaskedPublicError::Message() const {
  if (!notDeleted) return UserMessage();
  // The cause of the failed deletion appears only here, not in UserMessage.
  return UserMessage() + ": " + notDeleted.Message();
}
std::vector<base::Error> unaskedPublicError::Unwrap() const { return {base::Error(ErrInvalidAPIResponse)}; }

std::string AccessRequestsNotTurnedOnError::Headline() const {
  return "this target is already published as a private resource, but access requests could not be turned on for it";
}
std::string AccessRequestsNotTurnedOnError::Reason() const { return serviceReason(cause); }
std::string AccessRequestsNotTurnedOnError::Message() const { return Headline() + ": " + Reason(); }

base::Error validateTargetURL(std::string_view target) {
  if (base::TrimSpace(target).empty()) return base::Errorf("%w: target URL must not be empty", ErrInvalidResourceRequest);
  auto u = base::http::Parse(target);
  if (!u) return base::Errorf("%w: target URL: %w", ErrInvalidResourceRequest, u.error());
  const std::string scheme = base::ToLower(u->Scheme);
  if (scheme != "http" && scheme != "https") {
    return base::Errorf("%w: target URL must use http or https", ErrInvalidResourceRequest);
  }
  if (u->Host.empty()) return base::Errorf("%w: target URL must include a host", ErrInvalidResourceRequest);
  if (u->User.has_value()) return base::Errorf("%w: target URL must not include credentials", ErrInvalidResourceRequest);
  return {};
}

// Both bounds are inclusive and a missing time gives false. With start 1700000000 and end
// 1700000005, times from 1699999940 to 1700000065 are accepted.
bool madeDuring(const std::optional<base::Time>& createdAt, base::Time start, base::Time end) {
  if (!createdAt) return false;
  return !createdAt->Before(start.Add(-kCreationSlack)) && !createdAt->After(end.Add(kCreationSlack));
}

base::Result<std::string> newPublishRequest(std::string_view target, const PublishOptions& options, bool withPrivate) {
  const bool tunnel = !options.ConnectorID.empty();
  base::json::Writer w;
  w.BeginObject();
  if (options.ConsumerAccess) {
    // The price travels inside the policy object, so without a policy it is not sent;
    // validatePublishConsumerPolicy refuses that combination beforehand.
    w.Key("consumer_access");
    writeConsumerPolicyWire(w, *options.ConsumerAccess, options.CreditPrice);
  }
  // Written even when false, so the service gets an explicit choice. The fallback leaves the key
  // out, so that it states no privacy an existing resource could contradict.
  if (withPrivate) w.Member("private", !options.Public);
  w.MemberOmitEmpty("allowed_device_keys", options.AllowedDeviceKeys);
  if (options.AllowRequests) w.Member("access_requests", true);
  if (tunnel) w.Member("slug", options.ConnectorID).Member("find_or_create", true);
  w.Member("type", tunnel ? "tunnel" : "url");
  w.MemberOmitEmpty("target_url", target);
  w.MemberOmitEmpty("name", options.Name);
  // An explicit name wins over the homepage title, and a tunnel never asks for the title.
  if (!tunnel && options.UseHomepageTitle && options.Name.empty()) w.Member("use_homepage_title", true);
  w.MemberOmitEmpty("description", options.Description);
  w.MemberOmitEmpty("tags", options.Tags);
  w.MemberOmitEmpty("alias", options.Alias);
  if (options.OriginHeader) {
    w.Key("origin_header");
    originHeaderWire(w, *options.OriginHeader);
  }
  w.EndObject();
  return w.Finish();
}

// Errors before the POST mean that nothing was sent. Errors after a 201 mean that a resource
// exists although no result is returned, which is why several messages tell the user how to find
// it.
base::Result<Published> client::Publish(const base::Context& ctx, std::string_view target,
                                        const PublishOptions& options) {
  // A tunnel may have no target of its own, but one that is given must still be a valid URL.
  if (options.ConnectorID.empty() || !target.empty()) {
    if (base::Error err = validateTargetURL(target)) return std::unexpected(err);
  }
  if (base::Error err = validatePublishConsumerPolicy(options)) return std::unexpected(err);
  if (base::Error err = validatePublishOriginHeader(options)) return std::unexpected(err);
  auto body = newPublishRequest(target, options, true);
  if (!body) return std::unexpected(base::Errorf("encode Zarn API request: %w", body.error()));
  // Taken before the first POST so that the window in madeDuring covers both requests of the
  // fallback.
  const base::Time start = now();
  auto reply = doRESTRequest(rest_, ctx, "POST", "/v1/resources", restBody::Raw(std::move(*body)), nullptr, false);
  if (!reply) return std::unexpected(reply.error());
  // Only 201 is success, also for a resource that already existed; found_existing tells the two
  // apart.
  if (reply->status != 201) {
    base::Error refusal = publishRefusal(ctx, *reply, options);
    if (!mayKeepExistingPublic(options, refusal)) return std::unexpected(refusal);
    auto kept = keepExistingPublic(ctx, target, options, refusal, start);
    if (!kept) return std::unexpected(kept.error());
    // The header is the one setting left to confirm here, since mayKeepExistingPublic has ruled
    // out a policy, device keys and access requests.
    if (base::Error err = confirmOriginHeader(options.OriginHeader, *kept)) return std::unexpected(err);
    return kept;
  }
  auto answer = publishedFromReply(reply->body);
  if (!answer) return std::unexpected(answer.error());
  Published& published = answer->published;
  if (base::Error err = confirmPublishConsumerPolicy(options.ConsumerAccess, options.CreditPrice, published)) {
    return std::unexpected(err);
  }
  // Private is optional, and an empty value differs from both true and false, so an answer without
  // "private" fails just like a wrong one.
  if (published.Private != !options.Public) {
    return std::unexpected(base::MakeError<publishPrivacyError>(options.Public));
  }
  // Keys are compared as sets, and only when some were asked for; keys in the answer that nobody
  // requested do not fail the publish.
  if (!options.AllowedDeviceKeys.empty() && !sameKeySet(options.AllowedDeviceKeys, answer->allowedDeviceKeys)) {
    // On an existing resource other keys are a conflict the user can resolve, with no service
    // error to attach. On a new one, or when the answer does not say, the answer itself is
    // invalid.
    if (published.FoundExisting == true) {
      return std::unexpected(base::MakeError<PublishAccessConflictError>(ExistingAccess::kDeviceKeys,
                                                                         options.NamedAccessFlags, base::Error()));
    }
    return std::unexpected(base::Errorf("%w: API did not confirm the requested device grants", ErrInvalidAPIResponse));
  }
  if (base::Error err = confirmOriginHeader(options.OriginHeader, published)) return std::unexpected(err);
  // Comes last because confirmAccessRequests may change an existing resource, which must not
  // happen before the other settings are confirmed.
  if (options.AllowRequests) {
    if (base::Error err = confirmAccessRequests(ctx, &published)) return std::unexpected(err);
  }
  // published is a reference into answer, so it would be copied without the explicit move.
  return std::move(published);
}

base::Error client::confirmAccessRequests(const base::Context& ctx, Published* published) {
  // An absent access_requests is taken to mean that the service does not offer them, while false
  // means that they are off.
  if (!published->AccessRequests) {
    return base::MakeError<accessRequestsUnsupportedError>(
        ". The resource was published as a private resource without them; run the command again without "
        "--allow-requests to see its CRID");
  }
  if (*published->AccessRequests) return {};
  // Only a resource known to have existed is changed by a second call. If found_existing is false
  // or absent, the missing setting is reported instead.
  if (published->FoundExisting != true) {
    return base::MakeError<answerError>(
        "the service did not turn on access requests for this resource, so no CRID was printed. The resource is "
        "private. Turn them on with `zarn requests <CRID> --on`; `zarn list` shows its CRID");
  }
  auto summary = SetAccessRequests(ctx, published->CRID, true);
  if (!summary) {
    // Learning that the resource is not private outweighs the access requests, so the privacy
    // error is returned.
    if (base::As<accessRequestsNotPrivateError>(summary.error()) != nullptr) {
      return base::MakeError<publishPrivacyError>(false);
    }
    return base::MakeError<AccessRequestsNotTurnedOnError>(published->CRID, summary.error());
  }
  // Takes the state the service reports rather than assuming that the call had its effect.
  published->AccessRequests = summary->AccessRequests;
  published->AccessRequestsTurnedOn = true;
  return {};
}

base::Error client::publishRefusal(const base::Context& ctx, const restReply& reply, const PublishOptions& options) {
  base::Error p = publishProblem(reply, options);
  // Conflicts are returned before refusedForNoAccessRequests is consulted, so an already published
  // target is not mistaken for a service without access requests.
  if (!options.AllowRequests || base::Is(p, ErrPublishedWithOtherAccess) || base::Is(p, ErrOriginHeaderMismatch)) {
    return p;
  }
  if (refusedForNoAccessRequests(ctx, reply)) {
    return base::MakeError<accessRequestsUnsupportedError>(
        ". Nothing was published; run the command again without --allow-requests to publish the resource as private");
  }
  return p;
}

// Posts again without a privacy and judges the answer: private or already existing is returned,
// new and public is deleted, and anything unclear becomes an error.
base::Result<Published> client::keepExistingPublic(const base::Context& ctx, std::string_view target,
                                                   const PublishOptions& options, const base::Error& refusal,
                                                   base::Time start) {
  auto body = newPublishRequest(target, options, false);
  if (!body) return std::unexpected(base::Errorf("encode Zarn API request: %w", body.error()));
  auto reply = doRESTRequest(rest_, ctx, "POST", "/v1/resources", restBody::Raw(std::move(*body)), nullptr, false);
  if (!reply) return std::unexpected(reply.error());
  const base::Time end = now();
  if (reply->status != 201) {
    // Default options will do, as a conflict found here is used only for its class and the first
    // refusal, with the user's flags, is returned in its place.
    base::Error again = publishProblem(*reply, PublishOptions{});
    if (base::Is(again, ErrPublishedWithOtherAccess)) return std::unexpected(refusal);
    return std::unexpected(again);
  }
  auto answer = publishedFromReply(reply->body);
  // An unreadable answer is reported as a privacy error too: the service said 201, so a resource
  // of unknown privacy may exist. Past this line Private has a value.
  if (!answer || !answer->published.Private) return std::unexpected(base::MakeError<publishPrivacyError>(false));
  Published& published = answer->published;
  // Private is what was first asked for, so it is accepted whether the resource is new or not.
  if (*published.Private) return std::move(published);
  if (published.FoundExisting == true) {
    published.KeptPublic = true;
    return std::move(published);
  }
  // Deletion needs both an explicit found_existing of false and a creation time within the window,
  // so a resource that may belong to someone else is left alone.
  if (published.FoundExisting == false && madeDuring(published.CreatedAt, start, end)) {
    // A public resource nobody asked for. A 404 to its deletion right after it was made does not
    // show that it is gone (routing or access can answer 404 too), so it is not taken as deleted.
    auto deleted = Delete(ctx, published.CRID);
    base::Error notDeleted;
    if (!deleted) {
      notDeleted = deleted.error();
    } else if (deleted->AlreadyGone) {
      notDeleted = base::Errorf("the service answered 404 to the deletion of %s, so it is not known to be gone",
                                published.CRID);
    }
    return std::unexpected(base::MakeError<unaskedPublicError>(notDeleted));
  }
  // A public resource of unclear origin is neither returned nor deleted; the message sends the
  // user to `zarn list`.
  return std::unexpected(base::MakeError<publishPrivacyError>(false));
}

}  // namespace cli::api
