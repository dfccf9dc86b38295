/*
 * Checks resource settings before they are sent and confirms them from the service's answer. The
 * setters share one path: validate the input, resolve the identifier to an id and path, write a
 * JSON body, send it with patchResource, then compare the returned row with the request. A 200
 * alone is not taken as success; a row that does not show the change becomes an error. The
 * functions at the end do the same for publishing, with validation before the call and
 * confirmation after it.
 */
#include "apps/cli/api/resource_settings.h"

#include <algorithm>
#include <array>

#include "apps/cli/api/client_internal.h"
#include "apps/cli/api/publish.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// Entries must be lower case, because the name is lowered before the lookup. The array size has to
// grow with the list.
constexpr std::array<std::string_view, 16> kReservedOriginHeaders = {
    "host",           "connection",       "keep-alive", "te",     "trailer", "transfer-encoding",
    "upgrade",        "content-length",   "content-type", "content-encoding", "cookie", "forwarded",
    "via",            "expect",           "x-real-ip",  "x-request-id"};

// Plain ASCII ranges keep the result independent of the locale, and bytes above 127 are refused.
// The punctuation is the set that HTTP allows in a header name.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "email_domain": a lower-case host name of at least two labels whose last label begins with
// a letter.
bool validEmailDomain(std::string_view d) {
  // 253 for the name and 63 for a label are the usual DNS length limits.
  if (d.empty() || d.size() > 253) return false;
  std::vector<std::string_view> labels;
  for (auto l : base::Split(d, ".")) labels.push_back(l);
  if (labels.size() < 2) return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string_view l = labels[i];
    // Refusing an empty label here covers doubled dots, as in "a..b", and makes the l[0] read
    // further down valid.
    if (l.empty() || l.size() > 63) return false;
    for (size_t j = 0; j < l.size(); ++j) {
      const char c = l[j];
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      // A hyphen may stand only inside a label: "a-b" passes, "-a" and "a-" do not. Upper-case
      // letters fail too, so the caller has to lower the name first.
      if (!alnum && !(c == '-' && j > 0 && j + 1 < l.size())) return false;
    }
    if (i + 1 == labels.size() && !(l[0] >= 'a' && l[0] <= 'z')) return false;
  }
  return true;
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

// Shares its type with the errors SetOriginHeader and SetSignedIdentity return for an unconfirmed
// change, so a caller that tests for the type catches this value as well.
const base::Error ErrSignedIdentityUnsupported =
    base::MakeError<resourceSettingUnconfirmedError>("this service does not report signed identity support");

// Returned by EditDeviceGrants after a 200 answer, when the request has already reached the
// service. The text therefore sends the user to look at the list and does not claim that nothing
// changed.
std::string grantEditError::Message() const {
  return "the service's answer does not show the change that was asked for. The service may not support adding or "
         "removing single device grants yet. Run `zarn grants <CRID>` to see the list as it is now";
}

// Returns an empty error when the name is usable. The tests run from length to characters to
// reserved names, so the lowering below sees ASCII only.
base::Error ValidateOriginHeaderName(std::string_view name) {
  if (name.empty() || name.size() > 256) return base::NewError("the origin header name must be 1 to 256 bytes");
  if (!std::all_of(name.begin(), name.end(), tokenChar)) {
    return base::NewError("the origin header name may contain only letters, digits and !#$%&'*+-.^_`|~");
  }
  // Header names ignore case, so the comparison must too: "X-Forwarded-For" becomes
  // "x-forwarded-for" and is caught by its prefix.
  const std::string lower = base::ToLower(name);
  const bool reserved = std::find(kReservedOriginHeaders.begin(), kReservedOriginHeaders.end(), lower) !=
                            kReservedOriginHeaders.end() ||
                        lower.starts_with("x-forwarded-") || lower.starts_with("x-zarn-") || lower.starts_with("proxy-");
  if (reserved) {
    return base::NewError("Zarn sets that header itself, so it cannot be the origin header; choose another name");
  }
  return {};
}

base::Error ValidateOriginHeaderValue(std::string_view value) {
  // The empty check must stay ahead of front() and back(), which are undefined on an empty view.
  if (value.empty() || value.size() > 4096) return base::NewError("the origin header value must be 1 to 4096 bytes");
  if (!base::unicode::ValidString(value)) return base::NewError("the origin header value must be valid UTF-8 text");
  // HTTP parsers strip blanks around a header value, so one with blanks at its ends would not
  // arrive as it was given.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(value.front()) || blank(value.back())) {
    return base::NewError("the origin header value must not start or end with a space or tab");
  }
  // Reading the bytes as unsigned matters: as signed chars, UTF-8 bytes above 127 would be
  // negative and count as control characters. Tab (9) passes, while line feed (10), carriage
  // return (13) and DEL (127) are refused; a line break would end the header early.
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) {
      return base::NewError("the origin header value must be one line, with no control characters other than tab");
    }
  }
  return {};
}

// Only the null case carries ErrInvalidResourceRequest here. An error from Validate is passed on
// as it is; SetOriginHeader and the publish check add that kind themselves.
base::Error validateOriginHeader(const OriginHeader* header) {
  if (header == nullptr) return base::Errorf("%w: origin header is nil", ErrInvalidResourceRequest);
  return header->Validate();
}

// The name is checked first, so when both parts are bad the caller hears about the name.
base::Error OriginHeader::Validate() const {
  if (base::Error err = ValidateOriginHeaderName(Name)) return err;
  return ValidateOriginHeaderValue(Value);
}

// Keeps the name for diagnosis and masks the value, which is a secret, so the result can go into
// messages.
std::string OriginHeader::String() const { return "OriginHeader{Name:" + Name + ", Value:[redacted]}"; }

// Leaves the value out altogether, so serialising a header for output does not reveal it. Request
// bodies must use originHeaderWire instead.
void OriginHeader::MarshalJSON(base::json::Writer& w) const { w.BeginObject().Member("name", Name).EndObject(); }

// Writes the secret value in the clear. It is meant for the request body, so its output must not
// be logged.
void originHeaderWire(base::json::Writer& w, const OriginHeader& header) {
  w.BeginObject().Member("name", header.Name).Member("value", header.Value).EndObject();
}

// Mode, contract ID and email domain have to agree, and a field that the mode does not use must be
// empty. For example, "keys" with contract ID "c1" is refused. The failures share one error
// without saying which field was wrong.
base::Error ValidateConsumerPolicyFields(std::string_view mode, std::string_view contractID,
                                         std::string_view emailDomain) {
  // In email_domain mode the domain must be valid; in any other mode, even an unknown one, it must
  // be empty.
  if (mode == "email_domain" ? !validEmailDomain(emailDomain) : !emailDomain.empty()) return ErrInvalidResourceRequest;
  static constexpr std::array<std::string_view, 6> kModes = {"keys",         "review",        "invite_only",
                                                             "email_domain", "email_capture", "contract"};
  if (std::find(kModes.begin(), kModes.end(), mode) == kModes.end()) return ErrInvalidResourceRequest;
  if (mode == "contract") {
    // Comparing with the trimmed text refuses surrounding white space and does not silently remove
    // it, so the ID that passes is the ID that is sent.
    if (contractID.empty() || contractID.size() > 128 || base::TrimSpace(contractID) != contractID) {
      return ErrInvalidResourceRequest;
    }
  } else if (!contractID.empty()) {
    return ErrInvalidResourceRequest;
  }
  return {};
}

// Takes both lists by value because it sorts them. Order does not matter but repeats do: {b, a}
// equals {a, b}, while {a, a} does not equal {a}.
bool sameKeySet(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The common step of the setters: sends the body and decodes the answered row. Any status other
// than 200, even another 2xx, becomes a problem error. The caller still has to compare the row
// with what it asked for.
base::Result<resourceRow> client::patchResource(const base::Context& ctx, const std::string& id,
                                                const std::string& path, std::string body, std::string_view what) {
  auto reply = doRESTRequest(rest_, ctx, "PATCH", path, restBody::Raw(std::move(body)), nullptr, false);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(problem(*reply));
  return decodeChangeRow(id, reply->body, what);
}

// An absent header removes the one that is set. The input is checked before the path is built or
// anything is sent.
base::Result<ResourceSummary> client::SetOriginHeader(const base::Context& ctx, std::string_view identifier,
                                                      const std::optional<OriginHeader>& header) {
  if (header) {
    if (base::Error err = header->Validate()) {
      return std::unexpected(base::Errorf("%w: %w", ErrInvalidResourceRequest, err));
    }
  }
  auto target = deviceGrantsPath(identifier);
  if (!target) return std::unexpected(target.error());
  const auto& [id, path] = *target;
  base::json::Writer w;
  // Removal is written as an explicit null, since leaving the member out would give a body that
  // asks for no change.
  w.BeginObject().Key("origin_header");
  if (header) {
    originHeaderWire(w, *header);
  } else {
    w.Null();
  }
  w.EndObject();
  auto body = w.Finish();
  if (!body) return std::unexpected(base::Errorf("encode Zarn API request: %w", body.error()));
  // The body holds the secret value; the REST call wipes it once sent.
  auto row = patchResource(ctx, id, path, std::move(*body), "origin header change");
  if (!row) return std::unexpected(row.error());
  // The row is expected to hold the canonical spelling, so "x-api-key" is compared as "X-Api-Key".
  // For a removal the expected name is empty.
  const std::string want = header ? base::http::CanonicalHeaderKey(header->Name) : std::string();
  // The comparison covers the name only; the answer is not used to confirm the secret value.
  if (row->originHeaderName != want) {
    return std::unexpected(base::MakeError<resourceSettingUnconfirmedError>(
        "the service did not confirm the change to the origin header. Run `zarn status <CRID>` to see the header it "
        "has now"));
  }
  return summarizeResourceRow(&*row, "origin header change");
}

base::Result<ResourceSummary> client::SetSignedIdentity(const base::Context& ctx, std::string_view identifier,
                                                        bool enabled) {
  auto target = deviceGrantsPath(identifier);
  if (!target) return std::unexpected(target.error());
  const auto& [id, path] = *target;
  base::json::Writer w;
  w.BeginObject().Member("signed_identity", enabled).EndObject();
  auto row = patchResource(ctx, id, path, *w.Finish(), "signed identity change");
  if (!row) return std::unexpected(row.error());
  if (row->signedIdentity != enabled) {
    return std::unexpected(base::MakeError<resourceSettingUnconfirmedError>(
        "the service did not confirm the signed identity setting; run zarn identity status " + id));
  }
  return summarizeResourceRow(&*row, "signed identity change");
}

// Replaces the whole list, so keys must hold every grant that is to remain; an empty list is sent
// as an empty array. Use EditDeviceGrants to change single keys without knowing the others.
base::Result<ResourceSummary> client::SetDeviceGrants(const base::Context& ctx, std::string_view identifier,
                                                      const std::vector<std::string>& keys) {
  auto target = deviceGrantsPath(identifier);
  if (!target) return std::unexpected(target.error());
  const auto& [id, path] = *target;
  base::json::Writer w;
  w.BeginObject().Key("allowed_device_keys").BeginArray();
  for (const std::string& k : keys) w.String(k);
  w.EndArray().EndObject();
  auto row = patchResource(ctx, id, path, *w.Finish(), "device grants");
  if (!row) return std::unexpected(row.error());
  // The full list must match: an extra key in the answer fails just as a missing one does.
  if (!sameKeySet(keys, row->allowedDeviceKeys)) {
    return std::unexpected(base::Errorf("%w: API did not confirm the device grants", ErrInvalidAPIResponse));
  }
  return summarizeResourceRow(&*row, "device grants");
}

// Sends only the keys to add and to remove, so grants that the caller does not name need not be
// known here and are not compared afterwards.
base::Result<ResourceSummary> client::EditDeviceGrants(const base::Context& ctx, std::string_view identifier,
                                                       const std::vector<std::string>& add,
                                                       const std::vector<std::string>& remove) {
  // With both lists empty, the two confirming loops below would have nothing to check and would
  // report success.
  if (add.empty() && remove.empty()) {
    return std::unexpected(base::Errorf("%w: no device key to add or remove", ErrInvalidResourceRequest));
  }
  // A key in both lists could never be confirmed, because one loop below needs it present and the
  // other needs it absent.
  for (const std::string& k : add) {
    if (contains(remove, k)) {
      return std::unexpected(base::Errorf("%w: a device key cannot be both added and removed", ErrInvalidResourceRequest));
    }
  }
  auto target = deviceGrantsPath(identifier);
  if (!target) return std::unexpected(target.error());
  const auto& [id, path] = *target;
  base::json::Writer w;
  w.BeginObject();
  w.MemberOmitEmpty("allowed_device_keys_add", add).MemberOmitEmpty("allowed_device_keys_remove", remove);
  w.EndObject();
  auto row = patchResource(ctx, id, path, *w.Finish(), "device grants");
  if (!row) return std::unexpected(row.error());
  // With k1 added and k2 removed, an answer of {k1, k3} is accepted and k3 is ignored. An answer
  // of {k1, k2} passes this loop and fails the next.
  for (const std::string& k : add) {
    if (!contains(row->allowedDeviceKeys, k)) return std::unexpected(base::MakeError<grantEditError>());
  }
  for (const std::string& k : remove) {
    if (contains(row->allowedDeviceKeys, k)) return std::unexpected(base::MakeError<grantEditError>());
  }
  return summarizeResourceRow(&*row, "device grants");
}

// The checks Publish makes of its options and of the answer.

base::Error validatePublishOriginHeader(const PublishOptions& options) {
  if (!options.OriginHeader) return {};
  if (!options.ConnectorID.empty()) {
    return base::Errorf("%w: an origin header applies only to a URL resource", ErrInvalidResourceRequest);
  }
  if (base::Error err = options.OriginHeader->Validate()) return base::Errorf("%w: %w", ErrInvalidResourceRequest, err);
  return {};
}

// Runs after publishing, when the resource already exists. The error therefore names the resource
// and the command that sets the header, and does not suggest publishing again.
base::Error confirmOriginHeader(const std::optional<OriginHeader>& requested, const Published& published) {
  if (!requested) return {};
  if (published.OriginHeaderName == base::http::CanonicalHeaderKey(requested->Name)) return {};
  return base::MakeError<resourceSettingUnconfirmedError>(base::Sprintf(
      "the service did not confirm the origin header for %s. The resource exists, and requests to the target may not "
      "carry the header. Set it with `zarn origin-header set %s <name>`, or check that this service offers origin "
      "headers",
      published.CRID, published.CRID));
}

base::Error validatePublishConsumerPolicy(const PublishOptions& options) {
  // Zero means no price. Any other value needs contract access without Payment on a resource that
  // has no connector, and must lie from 1 to kMaxCreditPrice, so a negative price fails. This
  // stands before the early return below so that a price without a policy is refused.
  if (options.CreditPrice != 0) {
    const bool ok = options.CreditPrice >= 1 && options.CreditPrice <= kMaxCreditPrice && options.ConnectorID.empty() &&
                    options.ConsumerAccess && options.ConsumerAccess->Mode == "contract" &&
                    !options.ConsumerAccess->Payment;
    if (!ok) return base::Errorf("%w: credit pricing requires private URL contract access", ErrInvalidResourceRequest);
  }
  if (!options.ConsumerAccess) return {};
  // Validate yields an error when the policy is bad, so a true value here means invalid. A private
  // policy excludes public access, access requests and device keys, and a requested one must have
  // version 1.
  if (options.Public || options.AllowRequests || !options.AllowedDeviceKeys.empty() ||
      options.ConsumerAccess->Version != 1 || options.ConsumerAccess->Validate()) {
    return base::Errorf("%w: invalid private access policy", ErrInvalidResourceRequest);
  }
  return {};
}

// Decides whether the answered policy is the requested one. A new resource must match in
// definition and version; one that was found already existing is given some room, because it may
// have been changed since it was made.
bool consumerPolicyConfirmed(const std::optional<sdk::zarn::ConsumerAccessPolicy>& requested,
                             const std::optional<sdk::zarn::ConsumerAccessPolicy>& answered,
                             std::optional<bool> foundExisting) {
  if (!requested) return true;
  sdk::zarn::ConsumerAccessPolicy want = *requested;
  const bool existing = foundExisting == true;
  // For an existing resource the answered expiry is copied into the wanted policy, so a difference
  // in that field alone does not count. This changes the local copy, not the caller's request.
  if (existing && answered) want.ApprovalExpiresIn = answered->ApprovalExpiresIn;
  if (!answered || answered->Validate() || !answered->SameDefinition(want)) return false;
  if (answered->Version == want.Version) return true;
  constexpr int64_t kTwoTo53 = int64_t{1} << 53;
  // With version 1 requested, an answer of 3 is accepted for an existing resource and refused for
  // a new one. The bound stays below 2^53, up to which a double holds every integer exactly.
  return existing && answered->Version > want.Version && answered->Version < kTwoTo53;
}

base::Error confirmPublishConsumerPolicy(const std::optional<sdk::zarn::ConsumerAccessPolicy>& requested,
                                         int64_t requestedCreditPrice, const Published& published) {
  // Skips no price check, because validatePublishConsumerPolicy refuses a price that comes without
  // a policy.
  if (!requested) return {};
  if (published.CreditPrice == requestedCreditPrice &&
      consumerPolicyConfirmed(requested, published.ConsumerAccess, published.FoundExisting)) {
    return {};
  }
  // Splits the failure by what the user can do: an existing resource keeps its own policy and
  // needs a reconfigure, whereas otherwise the outcome is unknown and the list should be checked
  // before a retry.
  if (published.FoundExisting == true) {
    return base::Errorf(
        "%w: the existing resource has a different private access policy; check `zarn status <CRID>` and use `zarn "
        "access configure` to change it",
        ErrPublishedWithOtherAccess);
  }
  return base::Errorf(
      "%w: API did not confirm the requested private access policy; the resource may exist; check `zarn list` before "
      "you retry",
      ErrInvalidAPIResponse);
}

}  // namespace cli::api
