// The AWS KMS client: the configuration loaded from the environment and the shared files, the
// credential chain (environment, shared files, instance metadata v2), and Encrypt and Decrypt
// as JSON 1.1 requests signed with Signature Version 4.
#include <map>

#include "base/encoding.h"
#include "base/fs.h"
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

namespace {

using iniFile = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The shared files' INI form: "[section]" lines and "key = value" lines; "#" and ";" start
// comments; keys are compared in lower case.
iniFile parseINI(std::string_view text) {
  iniFile out;
  std::string section;
  for (std::string_view line : base::Split(text, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(base::TrimSpace(line.substr(1, line.size() - 2)));
      out[section];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || section.empty()) continue;
    std::string key(base::TrimSpace(line.substr(0, eq)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The split is at the first "=", so "credential_process = tool --a=b" keeps the whole value
    // "tool --a=b". A repeated key takes its last value.
    out[section][key] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// A shared file: absent is empty; other failures are errors.
base::Result<iniFile> readINI(const std::string& path) {
  auto text = base::fs::ReadFileAt(base::fs::kCwd, path, 1 << 20, base::fs::Follow::kYes);
  if (!text) {
    // Both shared files are optional, so a missing one must not stop the load. One that exists but
    // cannot be read does, rather than passing for a file with no settings.
    if (base::ErrnoOf(text.error()) == ENOENT) return iniFile{};
    return std::unexpected(Errorf("read %s: %w", path, text.error()));
  }
  iniFile out = parseINI(*text);
  // parseINI has made its own strings, so the text, which may hold secret keys, can be wiped here.
  base::WipeString(*text);
  return out;
}

std::string envValue(std::string_view name) { return envTrimmed(name); }

// Without HOME the path is empty rather than rooted at "/", and loadAWSProfile skips that file.
std::string homePath(std::string_view rel) {
  std::string home = envValue("HOME");
  return home.empty() ? std::string() : home + "/" + std::string(rel);
}

// What the shared files say of one profile.
struct awsProfile {
  std::string name;
  std::string region;
  std::optional<AWSCredentials> credentials;
  std::string unsupported;  // the first setting of a credential source this program lacks
};

// Merges the two shared files into one view of the selected profile. A profile found in neither
// file is not an error: it comes back with its name alone, and credentials() goes on to instance
// metadata.
base::Result<awsProfile> loadAWSProfile() {
  awsProfile p;
  p.name = envValue("AWS_PROFILE");
  if (p.name.empty()) p.name = "default";
  std::string credPath = envValue("AWS_SHARED_CREDENTIALS_FILE");
  if (credPath.empty()) credPath = homePath(".aws/credentials");
  std::string confPath = envValue("AWS_CONFIG_FILE");
  if (confPath.empty()) confPath = homePath(".aws/config");
  iniFile creds, conf;
  if (!credPath.empty()) {
    auto f = readINI(credPath);
    if (!f) return std::unexpected(f.error());
    creds = std::move(*f);
  }
  if (!confPath.empty()) {
    auto f = readINI(confPath);
    if (!f) return std::unexpected(f.error());
    conf = std::move(*f);
  }
  std::map<std::string, std::string> settings;
  // The config file calls the section of a profile "dev" "profile dev", while its default section
  // is plain "default". The credentials file, searched below, uses the bare name for both.
  auto confSection = conf.find(p.name == "default" ? "default" : "profile " + p.name);
  if (confSection == conf.end() && p.name == "default") confSection = conf.find("profile default");
  if (confSection != conf.end()) settings = confSection->second;
  if (auto c = creds.find(p.name); c != creds.end()) {
    // The merge goes key by key, so a region given only in the config file survives beside an
    // access key from the credentials file.
    for (const auto& [k, v] : c->second) settings[k] = v;  // the credentials file wins
  }
  if (auto r = settings.find("region"); r != settings.end()) p.region = r->second;
  auto key = settings.find("aws_access_key_id");
  auto secret = settings.find("aws_secret_access_key");
  if (key != settings.end() && secret != settings.end() && !key->second.empty() && !secret->second.empty()) {
    AWSCredentials c{key->second, secret->second, ""};
    if (auto t = settings.find("aws_session_token"); t != settings.end()) c.SessionToken = t->second;
    p.credentials = std::move(c);
  } else {
    // Searched only when there is no complete static key pair, so a profile that has both uses its
    // keys. Recording the setting lets credentials() refuse by name instead of falling through to
    // the instance role, which may be a different identity. The first match in this order is the
    // one reported.
    for (std::string_view s : {"sso_session", "sso_start_url", "credential_process", "web_identity_token_file",
                               "role_arn", "source_profile", "credential_source"}) {
      if (settings.contains(std::string(s))) {
        p.unsupported = std::string(s);
        break;
      }
    }
  }
  // p holds its own copies by now. Wiping any earlier would blank values still to be read through
  // the iterators above.
  for (auto& [k, v] : settings) base::WipeString(v);
  return p;
}

// An endpoint in the options goes before the environment's, and EC2's link-local address is the
// fallback. A trailing slash is allowed, because instanceCredentials strips it before appending
// paths.
std::string metadataEndpoint(const KMSClientOptions& o) {
  if (!o.awsMetadataEndpoint.empty()) return o.awsMetadataEndpoint;
  std::string env = envValue("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  return env.empty() ? "http://169.254.169.254" : env;
}

// Instance metadata v2: a session token, the instance role's name, then its credentials.
base::Result<AWSCredentials> instanceCredentials(const base::Context& ctx, const KMSClientOptions& o) {
  std::string base = metadataEndpoint(o);
  while (base.ends_with('/')) base.pop_back();
  // The reads below must carry this token. It is requested for 21600 seconds, six hours, but
  // serves just the two GETs of this call.
  auto token = cloudExchange(ctx, "PUT", base + "/latest/api/token", {{"X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600"}},
                             "", o);
  if (!token) return std::unexpected(Errorf("instance metadata token: %w", token.error()));
  if (token->status != 200 || token->body.empty()) {
    return std::unexpected(Errorf("instance metadata token: status %d", static_cast<int64_t>(token->status)));
  }
  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Aws-Ec2-Metadata-Token", token->body}};
  const std::string credsURL = base + "/latest/meta-data/iam/security-credentials/";
  auto role = cloudExchange(ctx, "GET", credsURL, auth, "", o);
  if (!role) return std::unexpected(Errorf("instance metadata role: %w", role.error()));
  // The role listing is text, and the first line is taken: "app-role\nother" gives "app-role".
  // With no newline, find returns npos and substr keeps the whole body.
  std::string name(base::TrimSpace(role->body.substr(0, role->body.find('\n'))));
  // The name is appended to the URL below, so a slash in it would change which path is read.
  if (role->status != 200 || name.empty() || name.find('/') != std::string::npos) {
    return std::unexpected(Errorf("instance metadata role: status %d", static_cast<int64_t>(role->status)));
  }
  auto creds = cloudExchange(ctx, "GET", credsURL + name, auth, "", o);
  if (!creds) return std::unexpected(Errorf("instance metadata credentials: %w", creds.error()));
  if (creds->status != 200) {
    return std::unexpected(Errorf("instance metadata credentials: status %d", static_cast<int64_t>(creds->status)));
  }
  auto tree = base::json::Parse(creds->body);
  // Wiped before the parse result is checked, so a malformed answer is wiped too.
  base::WipeString(creds->body);
  if (!tree) return std::unexpected(Errorf("instance metadata credentials: %w", tree.error()));
  AWSCredentials out;
  base::json::ObjectReader r(*tree, base::json::Mode::kLenient);
  r.Required("AccessKeyId", &out.AccessKeyID);
  r.Required("SecretAccessKey", &out.SecretAccessKey);
  r.Optional("Token", &out.SessionToken);
  if (Error err = r.Finish()) {
    // A failed read can leave some fields already filled, so the partial credentials are wiped.
    out.wipe();
    return std::unexpected(Errorf("instance metadata credentials: %w", err));
  }
  return out;
}

// The error JSON of the service: "__type" (possibly prefixed by a namespace and "#") and a message.
Error serviceError(std::string_view operation, const CloudAnswer& a) {
  std::string type, message;
  // A body that is not a JSON object, such as a proxy's HTML page, leaves both strings empty, and
  // the error then carries the status alone.
  if (auto tree = base::json::Parse(a.body); tree && tree->IsObject()) {
    if (const auto* t = tree->Find("__type"); t != nullptr && t->IsString()) type = std::string(t->Text());
    for (std::string_view k : {"message", "Message"}) {
      if (const auto* m = tree->Find(k); m != nullptr && m->IsString()) message = std::string(m->Text());
    }
  }
  // Keeps what follows the last "#": "ns#DisabledException" becomes "DisabledException", and a
  // type without a prefix is unchanged.
  if (size_t hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
  if (type.empty()) return Errorf("KMS %s: status %d", operation, static_cast<int64_t>(a.status));
  return Errorf("KMS %s: status %d: %s: %s", operation, static_cast<int64_t>(a.status), type, message);
}

// Encrypt and Decrypt share this so that the context goes out in the same form both ways: KMS
// binds it to the ciphertext and refuses to decrypt under a different one. The caller must have an
// object open in w.
void writeContext(base::json::Writer& w, const ContextMap& context) {
  if (context.empty()) return;
  w.Key("EncryptionContext").BeginObject();
  for (const auto& [k, v] : context) w.Member(k, v);
  w.EndObject();
}

// Keeps the profile read when it was built, but picks credentials afresh for each operation. New
// keys in the environment or a rotated instance role therefore take effect on the next call, while
// edits to the shared files need a new client.
class awsKMSHTTPClient final : public awsKMSClient {
 public:
  awsKMSHTTPClient(std::string region, std::string endpoint, awsProfile profile, KMSClientOptions options)
      : region_(std::move(region)), endpoint_(std::move(endpoint)), profile_(std::move(profile)),
        options_(std::move(options)) {}
  ~awsKMSHTTPClient() override {
    if (profile_.credentials) profile_.credentials->wipe();
  }

  base::Result<std::unique_ptr<AWSKMSEncryptResponse>> Encrypt(const base::Context& ctx,
                                                               const AWSKMSEncryptRequest& req) override {
    base::json::Writer w;
    w.BeginObject().Member("KeyId", req.KeyId).Member("Plaintext", base::EncodeBase64(req.Plaintext));
    writeContext(w, req.EncryptionContext);
    w.EndObject();
    auto answer = call(ctx, "Encrypt", w);
    if (!answer) return std::unexpected(answer.error());
    auto out = readAWSKMSEncryptAnswer(*answer);
    if (!out) return std::unexpected(Errorf("KMS Encrypt: %w", out.error()));
    return std::make_unique<AWSKMSEncryptResponse>(std::move(*out));
  }

  base::Result<std::unique_ptr<AWSKMSDecryptResponse>> Decrypt(const base::Context& ctx,
                                                               const AWSKMSDecryptRequest& req) override {
    base::json::Writer w;
    w.BeginObject().Member("CiphertextBlob", base::EncodeBase64(req.CiphertextBlob));
    writeContext(w, req.EncryptionContext);
    // KMS can find a symmetric key from the ciphertext itself, so an empty KeyId is left out.
    // Naming the key makes KMS refuse a ciphertext made under another one.
    if (!req.KeyId.empty()) w.Member("KeyId", req.KeyId);
    // With a recipient, KMS encrypts the data key to the public key in the attestation document
    // and answers with CiphertextForRecipient in place of a readable plaintext.
    if (req.Recipient) {
      w.Key("Recipient")
          .BeginObject()
          .Member("AttestationDocument", base::EncodeBase64(req.Recipient->AttestationDocument))
          .Member("KeyEncryptionAlgorithm", req.Recipient->KeyEncryptionAlgorithm)
          .EndObject();
    }
    w.EndObject();
    auto answer = call(ctx, "Decrypt", w);
    if (!answer) return std::unexpected(answer.error());
    auto out = readAWSKMSDecryptAnswer(*answer);
    // The answer can hold the plaintext in Base64, so it is wiped before the parse result is
    // checked, which covers both ways out. Encrypt needs no such step, as its answer holds
    // ciphertext.
    base::WipeString(*answer);
    if (!out) return std::unexpected(Errorf("KMS Decrypt: %w", out.error()));
    return std::make_unique<AWSKMSDecryptResponse>(std::move(*out));
  }

 private:
  // Tries the environment, the profile and then instance metadata, and stops at the first that
  // gives a key pair. The caller gets its own copy and has to wipe it, as call() does after
  // signing.
  base::Result<AWSCredentials> credentials(const base::Context& ctx) const {
    AWSCredentials env{envValue("AWS_ACCESS_KEY_ID"), envValue("AWS_SECRET_ACCESS_KEY"), envValue("AWS_SESSION_TOKEN")};
    // Both halves are required. With a key ID but no secret the environment is passed over whole,
    // so its session token is not mixed with the profile's keys.
    if (!env.AccessKeyID.empty() && !env.SecretAccessKey.empty()) return env;
    env.wipe();
    if (profile_.credentials) return *profile_.credentials;
    if (!profile_.unsupported.empty()) {
      return std::unexpected(Errorf("aws profile %q uses %s, a credential source this program does not support",
                                    profile_.name, profile_.unsupported));
    }
    if (base::EqualFold(envValue("AWS_EC2_METADATA_DISABLED"), "true")) {
      return std::unexpected(base::NewError("no aws credentials in the environment or the shared files, and "
                                            "instance metadata is disabled"));
    }
    auto imds = instanceCredentials(ctx, options_);
    if (!imds) return std::unexpected(Errorf("no aws credentials found: %w", imds.error()));
    return imds;
  }

  // Sends one signed operation; the body (which may hold key material) is wiped once sent.
  base::Result<std::string> call(const base::Context& ctx, std::string_view operation, base::json::Writer& w) {
    auto text = w.Finish();
    if (!text) return std::unexpected(text.error());
    base::SecretBytes body = base::SecretBytes::Take(*text);
    auto creds = credentials(ctx);
    if (!creds) return std::unexpected(Errorf("KMS %s: %w", operation, creds.error()));
    auto url = base::http::Parse(endpoint_);
    if (!url) return std::unexpected(Errorf("KMS endpoint %q: %w", endpoint_, url.error()));
    // This view serves both the signature's hash and the request, so the bytes signed are the
    // bytes sent. body must stay alive until cloudExchange returns.
    const std::string_view payload(reinterpret_cast<const char*>(body.data()), body.size());
    SigV4Request sig{"POST", url->EscapedPath().empty() ? "/" : url->EscapedPath(), url->RawQuery,
                     {{"Content-Type", "application/x-amz-json-1.1"},
                      {"Host", url->Host},
                      {"X-Amz-Date", sigV4Date(ops().clock().Now())},
                      {"X-Amz-Target", "TrentService." + std::string(operation)}},
                     payload};
    // Temporary credentials are accepted only together with their token. It is added before
    // signing so that the signature covers it, and at the end so that X-Amz-Date keeps its index.
    if (!creds->SessionToken.empty()) sig.headers.emplace_back("X-Amz-Security-Token", creds->SessionToken);
    std::vector<std::pair<std::string, std::string>> headers = sig.headers;
    // Index 2 is X-Amz-Date: the signature must use the very timestamp that is sent, so reordering
    // the list above would break it. Authorization goes into the copy because it cannot be part of
    // what it signs.
    headers.emplace_back("Authorization", sigV4Authorization(sig, *creds, sig.headers[2].second, region_, "kms"));
    creds->wipe();
    auto answer = cloudExchange(ctx, "POST", endpoint_, headers, payload, options_);
    if (!answer) return std::unexpected(Errorf("KMS %s: %w", operation, answer.error()));
    // cloudExchange returns a refusal as an ordinary answer, so the status has to be checked here.
    if (answer->status != 200) return std::unexpected(serviceError(operation, *answer));
    return std::move(answer->body);
  }

  std::string region_;
  std::string endpoint_;
  awsProfile profile_;
  KMSClientOptions options_;
};

}  // namespace

// Settles the region and the endpoint and builds the client without contacting KMS. An unresolved
// region is returned empty rather than as an error, and awsKMSKeyProvider::Seal rejects it before
// encrypting.
base::Result<AWSKMSClientAndRegion> newAWSKMSClientWith(const base::Context&, std::string_view region,
                                                        const KMSClientOptions& options) {
  auto profile = loadAWSProfile();
  if (!profile) return std::unexpected(Errorf("load aws config: %w", profile.error()));
  std::string resolved(base::TrimSpace(region));
  // The caller's region goes first, then these variables in order, then the profile's. Unseal
  // depends on this: the region stored in a record must not be overridden by the environment.
  for (std::string_view var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (resolved.empty()) resolved = envValue(var);
  }
  if (resolved.empty()) resolved = profile->region;
  std::string endpoint = envValue("AWS_ENDPOINT_URL_KMS");
  if (endpoint.empty()) endpoint = envValue("AWS_ENDPOINT_URL");
  // Derived from the region only when no endpoint variable is set, so an override works even where
  // no region is known.
  if (endpoint.empty() && !resolved.empty()) endpoint = "https://kms." + resolved + ".amazonaws.com/";
  AWSKMSClientAndRegion out;
  out.region = resolved;
  out.client = std::make_unique<awsKMSHTTPClient>(resolved, endpoint, std::move(*profile), options);
  return out;
}

base::Result<AWSKMSClientAndRegion> newAWSKMSClient(const base::Context& ctx, std::string_view region) {
  return newAWSKMSClientWith(ctx, region, {});
}

}  // namespace connector::agentstate
