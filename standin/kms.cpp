/*
 * Plays the AWS and Google key services and the token services in front of them, as handlers that
 * Install binds to paths on a test server. AWS calls are authenticated by recomputing their
 * request signature; Google calls carry bearer tokens that the token handlers issued earlier into
 * one of two sets. Both clouds seal under the same per-object random key, so a ciphertext opens
 * only with the KMS object that made it. The mutex guards the token sets and the strings tests can
 * set, while the fault switches are atomics read without it. Install also records the base URL
 * that the JWT check compares against.
 */
#include "standin/kms.h"

#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "connector/agentstate/kms_clients.h"

namespace standin {
namespace {

namespace json = base::json;
using KAnswer = Server::RouteAnswer;

KAnswer jsonAnswer(int status, std::string body, std::string_view type = "application/json") {
  return KAnswer{status, std::string(type), std::move(body), {}};
}

// Callers pass the bare error name and the prefix is added here: "ValidationException" goes out as
// "com.amazonaws.kms#ValidationException". The status is 400 for each of these errors, so clients
// have to tell them apart by "__type".
KAnswer awsError(std::string_view type, std::string_view message) {
  json::Writer w;
  w.BeginObject().Member("__type", "com.amazonaws.kms#" + std::string(type)).Member("message", message).EndObject();
  return jsonAnswer(400, w.Finish().value_or("{}"), "application/x-amz-json-1.1");
}

// The HTTP status is repeated as "code" inside the "error" object.
KAnswer gcpError(int status, std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject().Member("code", static_cast<int64_t>(status)).Member("message", message).EndObject().EndObject();
  return jsonAnswer(status, w.Finish().value_or("{}"));
}

// n counts random bytes, not characters: randomText(16) gives 32 hex digits.
std::string randomText(size_t n) {
  std::vector<uint8_t> b(n);
  (void)base::RandomBytes(std::span<uint8_t>(b));
  return base::EncodeHex(b);
}

std::string bytesText(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// nonce || AES-256-GCM(plaintext) under key, bound to aad.
std::vector<uint8_t> seal(const std::vector<uint8_t>& key, base::ByteSpan plaintext, std::string_view aad) {
  // GCM needs a new nonce for each message under one key, since a repeat would break its secrecy
  // and integrity. It travels in front of the ciphertext so that open can find it.
  std::vector<uint8_t> nonce(12);
  (void)base::RandomBytes(std::span<uint8_t>(nonce));
  auto sealed = base::Aes256GcmSeal(key, nonce, plaintext, base::BytesOf(aad));
  std::vector<uint8_t> out = nonce;
  // If sealing fails, the result is the bare 12-byte nonce, which open refuses as too short.
  if (sealed) out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

base::Result<std::vector<uint8_t>> open(const std::vector<uint8_t>& key, base::ByteSpan blob, std::string_view aad) {
  // 12 nonce bytes and a 16-byte tag are the least a sealed value can have, and exactly 28 bytes
  // means an empty plaintext. The check also keeps the subspan calls below within range.
  if (blob.size() < 12 + 16) return std::unexpected(base::NewError("short ciphertext"));
  return base::Aes256GcmOpen(key, blob.subspan(0, 12), blob.subspan(12), base::BytesOf(aad));
}

std::string pathOf(std::string_view target) { return std::string(base::Cut(target, "?").before); }

// The members of Authorization: AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...
struct sigV4Auth {
  std::vector<std::string> scope;  // key id, day, region, service, "aws4_request"
  std::vector<std::string> signedHeaders;
  std::string signature;
};

// The members may come in any order and unknown ones are skipped, but a part without "=" makes the
// whole header malformed.
std::optional<sigV4Auth> parseAuthorization(std::string_view value) {
  auto [algo, rest, found] = base::Cut(value, " ");
  if (!found || algo != "AWS4-HMAC-SHA256") return std::nullopt;
  sigV4Auth out;
  for (std::string_view part : base::Split(rest, ",")) {
    auto [k, v, ok] = base::Cut(base::TrimSpace(part), "=");
    if (!ok) return std::nullopt;
    if (k == "Credential") {
      for (auto s : base::Split(v, "/")) out.scope.emplace_back(s);
    } else if (k == "SignedHeaders") {
      for (auto s : base::Split(v, ";")) out.signedHeaders.emplace_back(s);
    } else if (k == "Signature") {
      out.signature = std::string(v);
    }
  }
  // Exactly five scope parts are required here, which lets awsKMS index scope[0] to scope[4]
  // without checking again.
  if (out.scope.size() != 5 || out.signature.empty() || out.signedHeaders.empty()) return std::nullopt;
  return out;
}

// The members of a JSON body, or nothing.
std::optional<json::Value> parseBody(std::string_view body) {
  auto tree = json::Parse(body);
  if (!tree || !tree->IsObject()) return std::nullopt;
  return std::move(*tree);
}

// Missing and non-string members both read as "", so callers treat them alike.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->IsString() ? std::string(m->Text()) : std::string();
}

// Gives nothing when the member is missing, is not a string or does not decode. Callers that need
// content test for emptiness themselves.
std::optional<std::vector<uint8_t>> b64Member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (m == nullptr || !m->IsString()) return std::nullopt;
  auto b = base::DecodeBase64(m->Text());
  if (!b) return std::nullopt;
  return std::move(*b);
}

// The encryption context as sorted compact JSON, the associated data of AWS ciphertexts.
std::string contextAAD(const json::Value& body) {
  // The map sorts the keys, so a decrypt may list the same context in another order and still
  // produce identical associated data. A missing context and an empty one also give the same text.
  std::map<std::string, std::string> ctx;
  if (const json::Value* c = body.Find("EncryptionContext"); c != nullptr && c->IsObject()) {
    for (const auto& m : c->Members()) ctx[std::string(m.key)] = std::string(m.value.Text());
  }
  json::Writer w;
  w.Write(ctx);
  return w.Finish().value_or("{}");
}

// A CRC-32C member of Cloud KMS: absent, or a decimal string equal to the checksum.
bool crcOK(const json::Value& body, std::string_view key, base::ByteSpan bytes) {
  const json::Value* m = body.Find(key);
  if (m == nullptr) return true;
  return m->IsString() && m->Text() == std::to_string(base::Crc32c(bytes));
}

}  // namespace

// The key is 32 bytes, as AES-256 requires, and is zero until the constructor body fills it.
KMS::KMS(base::Clock& clock) : clock_(clock), key_(32), imdsToken_(randomText(16)) { (void)base::RandomBytes(std::span<uint8_t>(key_)); }

void KMS::SetServiceAccountKey(std::string publicPEM) {
  std::lock_guard<std::mutex> lock(mu_);
  serviceAccountPEM_ = std::move(publicPEM);
}

void KMS::AcceptSubjectToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  // There is one slot, so a second call replaces the token accepted before.
  extraSubjectToken_ = std::move(token);
}

void KMS::SetAWSErrorType(std::string type) {
  std::lock_guard<std::mutex> lock(mu_);
  awsErrorType_ = std::move(type);
}

// Which set the token goes into decides where it is accepted later. This takes the mutex itself,
// so callers must not hold it: std::mutex is not recursive, and gcpSTS therefore closes its locked
// block before calling. Tokens stay in their set for the life of the object.
std::string KMS::issue(std::set<std::string>& into) {
  std::string token = "ya29.standin-" + randomText(16);
  std::lock_guard<std::mutex> lock(mu_);
  into.insert(token);
  return token;
}

// Takes the set by reference but reads it under the lock. The scheme must be spelled "Bearer"
// exactly.
bool KMS::holds(const std::set<std::string>& tokens, std::string_view authorization) {
  auto [scheme, token, ok] = base::Cut(authorization, " ");
  std::lock_guard<std::mutex> lock(mu_);
  return ok && scheme == "Bearer" && tokens.contains(std::string(token));
}

// The handlers capture this, so the object must outlive their use by the server. The base URL has
// to be recorded before gcpOAuth runs, as it forms the audience an assertion must name.
void KMS::Install(Server& srv) {
  baseURL_ = srv.BaseURL();
  srv.Route("/aws-kms", [this](const SeenRequest& r, std::string_view p) { return awsKMS(r, p); });
  srv.Route("/aws-imds", [this](const SeenRequest& r, std::string_view p) { return awsIMDS(r, p); });
  srv.Route("/gcp-kms", [this](const SeenRequest& r, std::string_view p) { return gcpKMS(r, p); });
  srv.Route("/gcp-oauth2/token", [this](const SeenRequest& r, std::string_view) { return gcpOAuth(r); });
  srv.Route("/gcp-sts/v1/token", [this](const SeenRequest& r, std::string_view) { return gcpSTS(r); });
  srv.Route("/gcp-iam", [this](const SeenRequest& r, std::string_view p) { return gcpIAM(r, p); });
  srv.Route("/gcp-metadata", [this](const SeenRequest& r, std::string_view p) { return gcpMetadata(r, p); });
}

// Authentication comes first, then the injected faults, then the body. A badly signed request thus
// gets its signature error even while a fault is switched on.
KAnswer KMS::awsKMS(const SeenRequest& req, std::string_view path) {
  if (req.method != "POST") return awsError("UnsupportedOperationException", "POST only");
  // The signature: the test credentials, this region, the kms service, a date within 5 minutes.
  auto auth = parseAuthorization(req.Header("Authorization"));
  if (!auth) return awsError("IncompleteSignatureException", "missing or malformed Authorization");
  if (auth->scope[0] != kAWSAccessKeyID) return awsError("UnrecognizedClientException", "unknown access key");
  if (auth->scope[2] != kAWSRegion || auth->scope[3] != "kms" || auth->scope[4] != "aws4_request") {
    return awsError("InvalidSignatureException", "credential scope names another region or service");
  }
  const std::string amzDate = req.Header("X-Amz-Date");
  // Turns the compact form YYYYMMDDTHHMMSSZ, 16 characters, into YYYY-MM-DDTHH:MM:SSZ for the
  // parser. The piece of five characters from position 6 is "DDTHH", which already holds the "T".
  // Any other length becomes an empty string and is refused below.
  auto when = base::ParseRFC3339(amzDate.size() == 16 ? amzDate.substr(0, 4) + "-" + amzDate.substr(4, 2) + "-" +
                                                           amzDate.substr(6, 5) + ":" + amzDate.substr(11, 2) + ":" +
                                                           amzDate.substr(13)
                                                     : std::string());
  // The day in the credential scope must be the day of the timestamp, since the signing key is
  // derived from that day.
  if (!when || auth->scope[1] != amzDate.substr(0, 8)) return awsError("IncompleteSignatureException", "bad X-Amz-Date");
  base::Duration skew = clock_.Now().Sub(*when);
  // The window applies in both directions, so a client clock that runs ahead is refused just like
  // an old request.
  if (skew > base::kMinute * 5 || skew < -base::kMinute * 5) {
    return awsError("InvalidSignatureException", "Signature expired");
  }
  // The signature covers the request as it was sent, so path and query are taken from the raw
  // target and not from the path argument.
  connector::agentstate::SigV4Request sig{req.method, pathOf(req.target), std::string(base::Cut(req.target, "?").after),
                                          {}, req.body};
  // The headers the client listed as signed go in, in its order; one that is listed but absent
  // takes part with whatever Header returns for it.
  for (const std::string& h : auth->signedHeaders) sig.headers.emplace_back(h, req.Header(h));
  const std::string want = connector::agentstate::sigV4Signature(sig, kAWSSecretAccessKey, amzDate, kAWSRegion, "kms");
  if (!base::ConstantTimeEqual(base::BytesOf(want), base::BytesOf(auth->signature))) {
    return awsError("InvalidSignatureException", "The request signature we calculated does not match");
  }
  const std::string token = req.Header("X-Amz-Security-Token");
  // A request without a session token passes; one that carries a token must carry the expected
  // one.
  if (!token.empty() && token != kAWSSessionToken) return awsError("UnrecognizedClientException", "bad session token");
  if (path != "/aws-kms" && path != "/aws-kms/") return awsError("UnknownOperationException", "no such path");

  // Sleeps before taking the mutex, so a stalled call does not hold up the others.
  if (switches_.stall.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!awsErrorType_.empty()) return awsError(awsErrorType_, "switched on");
  }
  auto body = parseBody(req.body);
  if (!body) return awsError("SerializationException", "body is not a JSON object");
  const std::string target = req.Header("X-Amz-Target");
  json::Writer w;
  if (target == "TrentService.Encrypt") {
    const std::string keyID = member(*body, "KeyId");
    auto plaintext = b64Member(*body, "Plaintext");
    if (keyID.empty() || !plaintext || plaintext->empty()) return awsError("ValidationException", "KeyId and Plaintext");
    // key id length, key id, then the sealed key bound to the key id and the context.
    std::vector<uint8_t> blob{static_cast<uint8_t>(keyID.size())};
    blob.insert(blob.end(), keyID.begin(), keyID.end());
    auto sealed = seal(key_, *plaintext, keyID + contextAAD(*body));
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    // Cleared after sealing, so the answer is still a well-formed 200 whose blob is empty.
    if (switches_.emptyBlob.load()) blob.clear();
    w.BeginObject().Member("CiphertextBlob", base::EncodeBase64(blob)).Member("KeyId", keyID).EndObject();
    return jsonAnswer(200, w.Finish().value_or("{}"), "application/x-amz-json-1.1");
  }
  if (target != "TrentService.Decrypt") return awsError("UnknownOperationException", target);
  auto blob = b64Member(*body, "CiphertextBlob");
  // The first byte is the id length, so the blob must have at least that many bytes after it
  // before the iterators below may be used. A first byte of 5 needs six bytes or more.
  if (!blob || blob->empty() || blob->size() < 1u + (*blob)[0]) return awsError("InvalidCiphertextException", "malformed");
  const std::string keyID(blob->begin() + 1, blob->begin() + 1 + (*blob)[0]);
  const std::string asked = member(*body, "KeyId");
  // KeyId is optional on decrypt, but when given it must match the id stored in the blob.
  if (!asked.empty() && asked != keyID) return awsError("IncorrectKeyException", "the ciphertext was sealed under another key");
  // The associated data is rebuilt from the blob's id and this request's context, so a changed id
  // prefix or another context makes the tag check fail.
  auto plaintext = open(key_, base::ByteSpan(*blob).subspan(1 + keyID.size()), keyID + contextAAD(*body));
  if (!plaintext) return awsError("InvalidCiphertextException", "");
  w.BeginObject().Member("KeyId", keyID);
  const json::Value* recipient = body->Find("Recipient");
  if (recipient != nullptr && recipient->IsObject()) {
    auto document = b64Member(*recipient, "AttestationDocument");
    // The document has to decode and be non-empty, and the algorithm name has to match; its
    // content is not interpreted.
    if (!document || document->empty() || member(*recipient, "KeyEncryptionAlgorithm") != "RSAES_OAEP_SHA_256") {
      return awsError("ValidationException", "Recipient");
    }
    // The header is 30 characters, so a 32-byte key gives an envelope of 62 bytes with the key at
    // its end.
    std::string envelope = std::string(kRecipientHeader) + bytesText(*plaintext);
    w.Member("CiphertextForRecipient", base::EncodeBase64(envelope));
    // With a recipient the plaintext is normally left out of the answer; the switch adds it so
    // that tests can see how a client reacts.
    if (switches_.hostPlaintextBesideRecipient.load()) w.Member("Plaintext", base::EncodeBase64(*plaintext));
  } else {
    w.Member("Plaintext", base::EncodeBase64(*plaintext));
  }
  w.EndObject();
  return jsonAnswer(200, w.Finish().value_or("{}"), "application/x-amz-json-1.1");
}

// A client makes three calls: PUT for the session token, a read of the bare prefix for the role
// name, then a read of prefix plus role for the credentials. The token is created once with the
// object, so repeated PUTs return the same value.
KAnswer KMS::awsIMDS(const SeenRequest& req, std::string_view path) {
  if (path == "/aws-imds/latest/api/token") {
    if (req.method != "PUT" || req.Header("X-Aws-Ec2-Metadata-Token-Ttl-Seconds").empty()) return jsonAnswer(400, "");
    return jsonAnswer(200, imdsToken_, "text/plain");
  }
  // Checked before the path, so without the token even an unknown path answers 401 and not 404.
  if (req.Header("X-Aws-Ec2-Metadata-Token") != imdsToken_) return jsonAnswer(401, "", "text/plain");
  const std::string prefix = "/aws-imds/latest/meta-data/iam/security-credentials/";
  if (path == prefix) return jsonAnswer(200, std::string(kAWSRoleName), "text/plain");
  if (path != prefix + std::string(kAWSRoleName)) return jsonAnswer(404, "", "text/plain");
  json::Writer w;
  w.BeginObject()
      .Member("Code", std::string_view("Success"))
      .Member("AccessKeyId", kAWSAccessKeyID)
      .Member("SecretAccessKey", kAWSSecretAccessKey)
      .Member("Token", kAWSSessionToken)
      .EndObject();
  return jsonAnswer(200, w.Finish().value_or("{}"));
}

KAnswer KMS::gcpKMS(const SeenRequest& req, std::string_view path) {
  if (req.method != "POST") return gcpError(405, "POST only");
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string authorization = req.Header("Authorization");
    auto [scheme, token, ok] = base::Cut(authorization, " ");
    // Tests both sets under one lock: a federated token works here directly as well as after
    // impersonation.
    if (!ok || scheme != "Bearer" || (!accessTokens_.contains(std::string(token)) && !federatedTokens_.contains(std::string(token)))) {
      return gcpError(401, "Request had invalid authentication credentials.");
    }
  }
  constexpr std::string_view prefix = "/gcp-kms/v1/";
  if (!path.starts_with(prefix)) return gcpError(404, "not found");
  // The text before the first ":" is the key name and the rest is the verb, so
  // "projects/p/k:encrypt" gives "projects/p/k" and "encrypt".
  auto [name, verb, found] = base::Cut(path.substr(prefix.size()), ":");
  if (!found || !name.starts_with("projects/")) return gcpError(404, "not found");
  auto body = parseBody(req.body);
  if (!body) return gcpError(400, "Invalid JSON payload");
  // Absent associated data counts as empty, and a checksum sent with it is then compared with that
  // of zero bytes.
  std::vector<uint8_t> aadBytes = b64Member(*body, "additionalAuthenticatedData").value_or(std::vector<uint8_t>{});
  if (!crcOK(*body, "additionalAuthenticatedDataCrc32c", aadBytes)) return gcpError(400, "aad checksum mismatch");
  // The key name is part of the associated data, so a ciphertext made under one name does not open
  // under another although both use the same sealing key.
  const std::string aad = std::string(name) + "|" + bytesText(aadBytes);
  json::Writer w;
  w.BeginObject().Member("name", name);
  if (verb == "encrypt") {
    auto plaintext = b64Member(*body, "plaintext");
    if (!plaintext || plaintext->empty()) return gcpError(400, "plaintext is required");
    if (!crcOK(*body, "plaintextCrc32c", *plaintext)) return gcpError(400, "plaintext checksum mismatch");
    std::vector<uint8_t> ct = seal(key_, *plaintext, aad);
    if (switches_.emptyCiphertext.load()) ct.clear();
    // Computed after the possible clear, so an emptied ciphertext still has a matching checksum
    // and each fault can be tested by itself. Adding 1 is enough to make the value wrong.
    uint32_t crc = base::Crc32c(ct) + (switches_.checksumWrong.load() ? 1 : 0);
    w.Member("ciphertext", base::EncodeBase64(ct));
    if (!switches_.checksumMissing.load()) w.Member("ciphertextCrc32c", std::to_string(crc));
    const bool verified = !switches_.verifiedFalse.load();
    // A mismatch was already answered with 400, so a checksum that is present at this point is a
    // verified one. Without one the flag is false, as it is when the switch is on.
    w.Member("verifiedPlaintextCrc32c", verified && body->Find("plaintextCrc32c") != nullptr);
    w.Member("verifiedAdditionalAuthenticatedDataCrc32c",
             verified && body->Find("additionalAuthenticatedDataCrc32c") != nullptr);
  } else if (verb == "decrypt") {
    auto ct = b64Member(*body, "ciphertext");
    if (!ct || ct->empty()) return gcpError(400, "ciphertext is required");
    if (!crcOK(*body, "ciphertextCrc32c", *ct)) return gcpError(400, "ciphertext checksum mismatch");
    auto plaintext = open(key_, *ct, aad);
    if (!plaintext) return gcpError(400, "Decryption failed: the ciphertext is invalid.");
    // As in encryption, the emptying comes before the checksum, so the two faults stay
    // independent.
    if (switches_.emptyPlaintext.load()) plaintext->clear();
    uint32_t crc = base::Crc32c(*plaintext) + (switches_.checksumWrong.load() ? 1 : 0);
    w.Member("plaintext", base::EncodeBase64(*plaintext));
    if (!switches_.checksumMissing.load()) w.Member("plaintextCrc32c", std::to_string(crc));
  } else {
    return gcpError(404, "not found");
  }
  w.EndObject();
  return jsonAnswer(200, w.Finish().value_or("{}"));
}

// Both grants end in the same answer, a new token in the set that Cloud KMS accepts. A failed
// check returns before any token is issued.
KAnswer KMS::gcpOAuth(const SeenRequest& req) {
  auto form = base::http::ParseQuery(req.body);
  if (req.method != "POST" || !form) return gcpError(400, "invalid_request");
  const std::string grant = form->Get("grant_type");
  if (grant == "refresh_token") {
    if (form->Get("client_id") != kGCPClientID || form->Get("client_secret") != kGCPClientSecret ||
        form->Get("refresh_token") != kGCPRefreshToken) {
      return gcpError(400, "invalid_grant");
    }
  } else if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    // header.claims.signature, signed by the test service account, for this token URI, unexpired.
    const std::string assertion = form->Get("assertion");
    std::vector<std::string_view> parts = base::Split(assertion, ".");
    std::string pem;
    {
      // The key is copied so that the signature is verified without holding the mutex.
      std::lock_guard<std::mutex> lock(mu_);
      pem = serviceAccountPEM_;
    }
    // Must come before parts[1] and parts[2] are used.
    if (parts.size() != 3) return gcpError(400, "invalid_grant: malformed assertion");
    auto sig = base::DecodeBase64(parts[2], base::Base64::kRawURL);
    // The signature covers the encoded text of the first two parts joined by a dot, not their
    // decoded JSON.
    const std::string signingInput = std::string(parts[0]) + "." + std::string(parts[1]);
    if (!sig || !base::RsaSha256Verify(pem, base::BytesOf(signingInput), *sig)) {
      return gcpError(400, "invalid_grant: Invalid JWT Signature.");
    }
    // The claims are decoded after the signature has been verified, so unsigned content never
    // reaches the JSON parser.
    auto claimsText = base::DecodeBase64(parts[1], base::Base64::kRawURL);
    const std::string claimsJSON = claimsText ? bytesText(*claimsText) : std::string();
    auto claims = parseBody(claimsJSON);
    const json::Value* exp = claims ? claims->Find("exp") : nullptr;
    const int64_t now = clock_.Now().Unix();
    // The audience must be this server's own token URL. An exp that does not parse as an integer
    // counts as 0 and so as expired. With now at 1000, an exp of 1000 passes and 999 fails.
    if (!claims || member(*claims, "aud") != baseURL_ + "/gcp-oauth2/token" || exp == nullptr || !exp->IsNumber() ||
        base::ParseInt(exp->Text()).value_or(0) < now) {
      return gcpError(400, "invalid_grant: bad claims");
    }
  } else {
    return gcpError(400, "unsupported_grant_type");
  }
  json::Writer w;
  w.BeginObject()
      .Member("access_token", issue(accessTokens_))
      .Member("token_type", std::string_view("Bearer"))
      .Member("expires_in", int64_t{3599})
      .EndObject();
  return jsonAnswer(200, w.Finish().value_or("{}"));
}

// First step of the federated path: the subject token buys a federated token, which gcpIAM trades
// for an access token or gcpKMS takes directly.
KAnswer KMS::gcpSTS(const SeenRequest& req) {
  auto form = base::http::ParseQuery(req.body);
  if (req.method != "POST" || !form || form->Get("grant_type") != "urn:ietf:params:oauth:grant-type:token-exchange" ||
      form->Get("requested_token_type") != "urn:ietf:params:oauth:token-type:access_token" ||
      form->Get("audience").empty() || form->Get("subject_token_type").empty()) {
    return gcpError(400, "invalid_request");
  }
  const std::string subject = form->Get("subject_token");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The emptiness test matters: without it, a request with no subject token would match an extra
    // token that was never set.
    if (subject != kGCPSubjectToken && (extraSubjectToken_.empty() || subject != extraSubjectToken_)) {
      return gcpError(400, "invalid_grant");
    }
  }
  json::Writer w;
  w.BeginObject()
      .Member("access_token", issue(federatedTokens_))
      .Member("issued_token_type", std::string_view("urn:ietf:params:oauth:token-type:access_token"))
      .Member("token_type", std::string_view("Bearer"))
      .EndObject();
  return jsonAnswer(200, w.Finish().value_or("{}"));
}

// Needs a federated token; one from the access set is refused here. The service account named in
// the path plays no part in the answer.
KAnswer KMS::gcpIAM(const SeenRequest& req, std::string_view path) {
  if (req.method != "POST" || !path.ends_with(":generateAccessToken")) return gcpError(404, "not found");
  if (!holds(federatedTokens_, req.Header("Authorization"))) return gcpError(401, "unauthenticated");
  json::Writer w;
  w.BeginObject()
      .Member("accessToken", issue(accessTokens_))
      .Member("expireTime", clock_.Now().Add(base::kMinute * 60).FormatRFC3339())
      .EndObject();
  return jsonAnswer(200, w.Finish().value_or("{}"));
}

KAnswer KMS::gcpMetadata(const SeenRequest& req, std::string_view path) {
  // The header is required before the path is looked at, so a request without it gets 403 whatever
  // it asks for.
  if (req.Header("Metadata-Flavor") != "Google") return gcpError(403, "missing Metadata-Flavor");
  if (path != "/gcp-metadata/computeMetadata/v1/instance/service-accounts/default/token") return gcpError(404, "not found");
  json::Writer w;
  w.BeginObject()
      .Member("access_token", issue(accessTokens_))
      .Member("expires_in", int64_t{3599})
      .Member("token_type", std::string_view("Bearer"))
      .EndObject();
  return jsonAnswer(200, w.Finish().value_or("{}"));
}

}  // namespace standin
