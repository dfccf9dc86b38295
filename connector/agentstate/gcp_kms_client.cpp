// The Cloud KMS client: an access token from the default credentials (a credentials file of a
// service account, an authorized user or an external account with a file source, else the
// metadata server), then encrypt and decrypt over REST.
#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/http/url.h"
#include "connector/agentstate/cloud_kms_internal.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/kms_answers.h"
#include "connector/agentstate/kms_clients.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;
namespace json = base::json;

namespace {

constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";
// 1 << 20 is 1,048,576 bytes. The cap applies both to the credentials file and to an external
// account's subject token file.
constexpr size_t kMaxCredentialFileBytes = 1 << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Names and values are both escaped, so an '&' or '=' inside a secret cannot start a new pair. Two
// pairs give the shape "a=1&b=2", in the order listed.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += base::http::QueryEscape(k) + "=" + base::http::QueryEscape(v);
  }
  return out;
}

// Tokens and credentials travel only over HTTPS.
Error requireHTTPS(std::string_view what, std::string_view url) {
  auto u = base::http::Parse(url);
  if (!u || u->Scheme != "https" || u->Host.empty()) return Errorf("%s %q is not an https URL", what, std::string(url));
  return {};
}

// The "error" of a Google answer, or the status alone.
Error answerError(std::string_view what, const CloudAnswer& a) {
  // Google answers come in two shapes: the token endpoints send "error" as a string such as
  // "invalid_grant", while the APIs send an object with a "message". Either ends up as "what:
  // status 400: text". A body that is not a JSON object, or has neither shape, leaves the text
  // empty and yields the status alone.
  std::string message;
  if (auto tree = json::Parse(a.body); tree && tree->IsObject()) {
    if (const auto* e = tree->Find("error"); e != nullptr) {
      if (e->IsString()) message = std::string(e->Text());
      if (const auto* m = e->IsObject() ? e->Find("message") : nullptr; m != nullptr && m->IsString()) {
        message = std::string(m->Text());
      }
    }
  }
  if (message.empty()) return Errorf("%s: status %d", what, static_cast<int64_t>(a.status));
  return Errorf("%s: status %d: %s", what, static_cast<int64_t>(a.status), message);
}

// A member of a token answer (access_token, or accessToken for impersonation).
base::Result<std::string> tokenFrom(std::string_view what, CloudAnswer a, std::string_view member) {
  if (a.status != 200) {
    // The error has to be built before the wipe, as its text comes from the body.
    Error err = answerError(what, a);
    base::WipeString(a.body);
    return std::unexpected(err);
  }
  auto tree = json::Parse(a.body);
  // The token is read from the tree after this point, so the tree must not borrow its text from
  // the body.
  base::WipeString(a.body);
  if (!tree) return std::unexpected(Errorf("%s: %w", what, tree.error()));
  std::string token;
  json::ObjectReader r(*tree, json::Mode::kLenient);
  r.Required(member, &token);
  if (Error err = r.Finish()) return std::unexpected(Errorf("%s: %w", what, err));
  // The client takes an empty stored token to mean "not fetched yet", so an empty one must not
  // pass as a success.
  if (token.empty()) return std::unexpected(Errorf("%s: empty access token", what));
  return token;
}

base::Result<std::string> postToken(const base::Context& ctx, std::string_view what, std::string_view url,
                                    std::string body, const KMSClientOptions& o) {
  // The URL usually comes from the credentials file, so it is checked before the body with its
  // secret leaves the process.
  if (Error err = requireHTTPS(what, url)) return std::unexpected(err);
  auto a = cloudExchange(ctx, "POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, body, o);
  // The body was taken by value so that it can be wiped here, before the outcome is examined; both
  // success and failure are thereby covered.
  base::WipeString(body);
  if (!a) return std::unexpected(Errorf("%s: %w", what, a.error()));
  return tokenFrom(what, std::move(*a), "access_token");
}

// JWT segments use the URL alphabet without '=' padding.
std::string b64url(std::string_view s) { return base::EncodeBase64(s, base::Base64::kRawURL); }

// A service account's key: a JWT signed with it, exchanged at its token URI.
base::Result<std::string> serviceAccountToken(const base::Context& ctx, const json::Value& file,
                                              const KMSClientOptions& o) {
  std::string email, key, keyID, tokenURI;
  json::ObjectReader r(file, json::Mode::kLenient);
  r.Required("client_email", &email);
  r.Required("private_key", &key);
  r.Optional("private_key_id", &keyID);
  r.Optional("token_uri", &tokenURI);
  if (Error err = r.Finish()) {
    // The private key may already have been read when another member turns out to be missing or
    // malformed.
    base::WipeString(key);
    return std::unexpected(Errorf("service account credentials: %w", err));
  }
  // Settled before the claims are written, because the same URI serves as the audience and as the
  // address of the request; the token endpoint expects the two to agree.
  if (tokenURI.empty()) tokenURI = kDefaultTokenURI;
  // One reading of the clock feeds both times, so the assertion is valid for exactly an hour: an
  // iat of 1800000000 gives an exp of 1800003600.
  const int64_t now = ops().clock().Now().Unix();
  json::Writer header, claims;
  header.BeginObject().Member("alg", std::string_view("RS256")).Member("typ", std::string_view("JWT"));
  if (!keyID.empty()) header.Member("kid", keyID);
  header.EndObject();
  claims.BeginObject()
      .Member("iss", email)
      .Member("scope", kCloudPlatformScope)
      .Member("aud", tokenURI)
      .Member("iat", now)
      .Member("exp", now + 3600)
      .EndObject();
  // The signature covers precisely these bytes, so the same string is reused in the finished JWT;
  // encoding header or claims a second time could change them and void it.
  const std::string signingInput = b64url(header.Finish().value_or("")) + "." + b64url(claims.Finish().value_or(""));
  auto sig = base::RsaSha256Sign(key, base::BytesOf(signingInput));
  // The key has done its work once the signature exists, and wiping it before the check covers a
  // failed signature too.
  base::WipeString(key);
  if (!sig) return std::unexpected(Errorf("service account credentials: %w", sig.error()));
  const std::string jwt =
      signingInput + "." + base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()),
                                              base::Base64::kRawURL);
  return postToken(ctx, "service account token", tokenURI,
                   form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}}), o);
}

base::Result<std::string> authorizedUserToken(const base::Context& ctx, const json::Value& file,
                                              const KMSClientOptions& o) {
  std::string id, secret, refresh, tokenURI;
  json::ObjectReader r(file, json::Mode::kLenient);
  r.Required("client_id", &id);
  r.Required("client_secret", &secret);
  r.Required("refresh_token", &refresh);
  r.Optional("token_uri", &tokenURI);
  // The error is held back instead of returned at once, so that the wipes below run on both paths.
  // The body is built first because it needs the secrets, and on failure it is wiped in turn.
  Error err = r.Finish();
  std::string body = form({{"grant_type", "refresh_token"}, {"client_id", id}, {"client_secret", secret},
                           {"refresh_token", refresh}});
  base::WipeString(secret);
  base::WipeString(refresh);
  if (err) {
    base::WipeString(body);
    return std::unexpected(Errorf("authorized user credentials: %w", err));
  }
  return postToken(ctx, "authorized user token", tokenURI.empty() ? kDefaultTokenURI : tokenURI, std::move(body), o);
}

// An external account whose subject token is a file (the way a confidential-space workload
// reaches KMS): exchanged at the security token service, then optionally impersonated.
base::Result<std::string> externalAccountToken(const base::Context& ctx, const json::Value& file,
                                               const KMSClientOptions& o) {
  // format starts as "text" and keeps that value when the file names no format. field matters for
  // the "json" format alone.
  std::string audience, subjectType, tokenURL, impersonation, source, format = "text", field;
  json::ObjectReader r(file, json::Mode::kLenient);
  r.Required("audience", &audience);
  r.Required("subject_token_type", &subjectType);
  r.Required("token_url", &tokenURL);
  r.Optional("service_account_impersonation_url", &impersonation);
  // "file" is read as optional although it is needed, so that a source of another kind gets the
  // specific message below instead of a missing-member error.
  r.Required("credential_source", [&](json::ObjectReader& s) {
    s.Optional("file", &source);
    s.Optional("format", [&](json::ObjectReader& f) {
      f.Optional("type", &format);
      f.Optional("subject_token_field_name", &field);
    });
  });
  if (Error err = r.Finish()) return std::unexpected(Errorf("external account credentials: %w", err));
  if (source.empty()) {
    return std::unexpected(base::NewError("external account credentials: only a file credential source is supported"));
  }
  auto text = base::fs::ReadFileAt(base::fs::kCwd, source, kMaxCredentialFileBytes, base::fs::Follow::kYes);
  if (!text) return std::unexpected(Errorf("external account subject token: %w", text.error()));
  std::string subject;
  if (format == "json") {
    auto tree = json::Parse(*text);
    // A parse failure, a document that is not an object and an absent member all lead to a null
    // pointer here and share one error.
    const json::Value* v = tree && tree->IsObject() ? tree->Find(field) : nullptr;
    if (v == nullptr || !v->IsString()) {
      base::WipeString(*text);
      return std::unexpected(Errorf("external account subject token: no string member %q", field));
    }
    subject = std::string(v->Text());
  } else if (format == "text") {
    // A token file often ends in a newline, which would otherwise be sent as part of the token.
    subject = std::string(base::TrimSpace(*text));
  } else {
    base::WipeString(*text);
    return std::unexpected(Errorf("external account subject token: unknown format %q", format));
  }
  base::WipeString(*text);
  if (subject.empty()) return std::unexpected(base::NewError("external account subject token is empty"));
  std::string body = form({{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                           {"audience", audience},
                           {"scope", kCloudPlatformScope},
                           {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                           {"subject_token", subject},
                           {"subject_token_type", subjectType}});
  base::WipeString(subject);
  auto federated = postToken(ctx, "token exchange", tokenURL, std::move(body), o);
  // Covers two outcomes: a failed exchange passes on its error, and without an impersonation URL
  // the federated token is itself the result.
  if (!federated || impersonation.empty()) return federated;
  // This URL is the next to receive a bearer token and does not pass through postToken, so it
  // needs its own check.
  if (Error err = requireHTTPS("impersonation", impersonation)) return std::unexpected(err);
  json::Writer req;
  req.BeginObject().Key("scope").BeginArray().String(kCloudPlatformScope).EndArray().Member("lifetime", std::string_view("3600s")).EndObject();
  auto a = cloudExchange(ctx, "POST", impersonation,
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *federated}},
                         req.Finish().value_or("{}"), o);
  base::WipeString(*federated);
  if (!a) return std::unexpected(Errorf("impersonation: %w", a.error()));
  // The impersonation service spells the member accessToken, unlike the access_token of the token
  // endpoints.
  return tokenFrom("impersonation", std::move(*a), "accessToken");
}

base::Result<std::string> metadataToken(const base::Context& ctx, const KMSClientOptions& o) {
  std::string base = o.gcpMetadataEndpoint;
  if (base.empty()) {
    std::string host = envTrimmed("GCE_METADATA_HOST");
    base = "http://" + (host.empty() ? std::string("metadata.google.internal") : host);
  }
  while (base.ends_with('/')) base.pop_back();
  // The metadata server refuses requests that lack the Metadata-Flavor header.
  auto a = cloudExchange(ctx, "GET", base + "/computeMetadata/v1/instance/service-accounts/default/token",
                         {{"Metadata-Flavor", "Google"}}, "", o);
  if (!a) return std::unexpected(Errorf("metadata server token: %w", a.error()));
  return tokenFrom("metadata server token", std::move(*a), "access_token");
}

// The default credentials' access token.
base::Result<std::string> defaultToken(const base::Context& ctx, const KMSClientOptions& o) {
  std::string path = envTrimmed("GOOGLE_APPLICATION_CREDENTIALS");
  // Remembers whether the user named the file. A named file that is missing is an error, whereas a
  // missing file at the gcloud default location just means that the metadata server is asked.
  bool explicitFile = !path.empty();
  if (!explicitFile) {
    std::string dir = envTrimmed("CLOUDSDK_CONFIG");
    std::string home = envTrimmed("HOME");
    // CLOUDSDK_CONFIG replaces the whole directory, so HOME matters only without it. With neither
    // set, path stays empty and the metadata server is the one source left.
    if (dir.empty() && !home.empty()) dir = home + "/.config/gcloud";
    if (!dir.empty()) path = dir + "/application_default_credentials.json";
  }
  if (path.empty()) return metadataToken(ctx, o);
  auto text = base::fs::ReadFileAt(base::fs::kCwd, path, kMaxCredentialFileBytes, base::fs::Follow::kYes);
  if (!text) {
    // ENOENT alone allows the fallback. A default file that exists but cannot be read, or is too
    // large, is reported, so that another identity is not picked up silently.
    if (!explicitFile && base::ErrnoOf(text.error()) == ENOENT) return metadataToken(ctx, o);
    return std::unexpected(Errorf("read credentials %s: %w", path, text.error()));
  }
  auto tree = json::Parse(*text);
  base::WipeString(*text);
  if (!tree || !tree->IsObject()) return std::unexpected(Errorf("credentials %s are not a JSON object", path));
  const json::Value* type = tree->Find("type");
  // A missing type, or one that is not a string, becomes "" and ends in the unsupported-type error
  // below.
  std::string kind = type != nullptr && type->IsString() ? std::string(type->Text()) : "";
  if (kind == "service_account") return serviceAccountToken(ctx, *tree, o);
  if (kind == "authorized_user") return authorizedUserToken(ctx, *tree, o);
  if (kind == "external_account") return externalAccountToken(ctx, *tree, o);
  return std::unexpected(Errorf("credentials %s have unsupported type %q", path, kind));
}

// A Cloud KMS resource name goes into the URL path: only plain segments are allowed.
bool validKeyName(std::string_view name) {
  // "projects/p/locations/l/keyRings/r/cryptoKeys/k" splits into exactly 8 parts. Longer names
  // pass too, such as one ending in "/cryptoKeyVersions/1" with 10 parts.
  std::vector<std::string_view> parts = base::Split(name, "/");
  if (parts.size() < 8 || parts[0] != "projects") return false;
  return std::ranges::all_of(parts, [](std::string_view p) {
    // Empty, "." and ".." segments could make the path resolve to another resource. The character
    // set keeps out '?', '#' and '%', which would change the meaning of the URL, and ':', which
    // separates the name from the verb.
    return !p.empty() && p != "." && p != ".." && std::ranges::all_of(p, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
  });
}

std::string b64(base::ByteSpan b) { return base::EncodeBase64(b); }

// The associated data and its checksum, each only when given.
void writeAAD(json::Writer& w, const std::string& aad, const std::optional<uint32_t>& crc) {
  if (!aad.empty()) w.Member("additionalAuthenticatedData", b64(base::BytesOf(aad)));
  // Google's JSON form writes 64-bit integers as decimal strings, hence to_string and not a
  // number.
  if (crc) w.Member("additionalAuthenticatedDataCrc32c", std::to_string(*crc));
}

// Carries requests and answers but does not judge the checksums in them. The token is fetched on
// the first call and reused for later ones, and it is wiped on Close and again on destruction,
// which covers a client dropped without Close.
class gcpKMSHTTPClient final : public gcpKMSClient {
 public:
  explicit gcpKMSHTTPClient(KMSClientOptions o) : options_(std::move(o)) {}
  ~gcpKMSHTTPClient() override { base::WipeString(token_); }

  base::Error Close() override {
    base::WipeString(token_);
    return {};
  }

  base::Result<std::unique_ptr<GCPEncryptResponse>> Encrypt(const base::Context& ctx,
                                                            const GCPEncryptRequest& req) override {
    json::Writer w;
    w.BeginObject().Member("plaintext", b64(req.plaintext));
    // The checksum is sent as the caller supplied it and is not recomputed, so it also covers what
    // happened to the bytes before they got here.
    if (req.plaintext_crc32c) w.Member("plaintextCrc32c", std::to_string(*req.plaintext_crc32c));
    writeAAD(w, req.additional_authenticated_data, req.additional_authenticated_data_crc32c);
    w.EndObject();
    auto answer = call(ctx, req.name, "encrypt", w);
    if (!answer) return std::unexpected(answer.error());
    auto out = readGCPKMSEncryptAnswer(*answer);
    if (!out) return std::unexpected(Errorf("encrypt answer: %w", out.error()));
    return std::make_unique<GCPEncryptResponse>(std::move(*out));
  }

  base::Result<std::unique_ptr<GCPDecryptResponse>> Decrypt(const base::Context& ctx,
                                                            const GCPDecryptRequest& req) override {
    json::Writer w;
    w.BeginObject().Member("ciphertext", b64(req.ciphertext));
    if (req.ciphertext_crc32c) w.Member("ciphertextCrc32c", std::to_string(*req.ciphertext_crc32c));
    writeAAD(w, req.additional_authenticated_data, req.additional_authenticated_data_crc32c);
    w.EndObject();
    auto answer = call(ctx, req.name, "decrypt", w);
    if (!answer) return std::unexpected(answer.error());
    auto out = readGCPKMSDecryptAnswer(*answer);
    // Unlike an encrypt answer, this one contains the plaintext in base64. It is wiped once it has
    // been read and before the error check, so a malformed answer is wiped too.
    base::WipeString(*answer);
    if (!out) return std::unexpected(Errorf("decrypt answer: %w", out.error()));
    return std::make_unique<GCPDecryptResponse>(std::move(*out));
  }

 private:
  base::Result<std::string> call(const base::Context& ctx, std::string_view name, std::string_view verb,
                                 json::Writer& w) {
    auto text = w.Finish();
    if (!text) return std::unexpected(text.error());
    // For encrypt, this text includes the plaintext key. It goes into a SecretBytes before the
    // name check or the token fetch can return early.
    base::SecretBytes body = base::SecretBytes::Take(*text);
    // Checked ahead of the token, so a bad name costs no credentials request.
    if (!validKeyName(name)) return std::unexpected(Errorf("invalid Cloud KMS key name %q", std::string(name)));
    if (token_.empty()) {
      auto token = defaultToken(ctx, options_);
      if (!token) return std::unexpected(Errorf("google default credentials: %w", token.error()));
      token_ = std::move(*token);
    }
    std::string endpoint = options_.gcpKMSEndpoint.empty() ? "https://cloudkms.googleapis.com" : options_.gcpKMSEndpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    auto a = cloudExchange(ctx, "POST", endpoint + "/v1/" + std::string(name) + ":" + std::string(verb),
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}},
                           std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), options_);
    if (!a) return std::unexpected(a.error());
    if (a->status != 200) {
      Error err = answerError("cloud kms " + std::string(verb), *a);
      base::WipeString(a->body);
      return std::unexpected(err);
    }
    // A member of a local is not moved implicitly on return; without std::move a copy of the body,
    // possibly with the plaintext, would be left behind.
    return std::move(a->body);
  }

  KMSClientOptions options_;
  std::string token_;
};

}  // namespace

// Creating a client touches neither credentials nor network, so the context is unused and a
// credentials problem shows up at the first Encrypt or Decrypt.
base::Result<std::unique_ptr<gcpKMSClient>> newGCPKMSClientWith(const base::Context&, const KMSClientOptions& options) {
  return std::make_unique<gcpKMSHTTPClient>(options);
}

base::Result<std::unique_ptr<gcpKMSClient>> newGCPKMSClient(const base::Context& ctx) {
  // Empty options select the public KMS endpoint and the usual metadata address.
  return newGCPKMSClientWith(ctx, {});
}

}  // namespace connector::agentstate
