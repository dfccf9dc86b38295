// Signature Version 4 and the one HTTP exchange both cloud clients make.
#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/net/io.h"
#include "base/strings.h"
#include "connector/agentstate/kms_clients.h"

namespace connector::agentstate {

using base::Errorf;

// AccessKeyID is left as it is: it is an identifier, not a secret, and travels readable in the
// Authorization header.
void AWSCredentials::wipe() {
  base::WipeString(SecretAccessKey);
  base::WipeString(SessionToken);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trimmed, with every inner run of blanks folded into one space.
std::string foldBlanks(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : base::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A pending blank is written only once another character follows, so "a \t b" becomes "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The query's pairs sorted by name, then value (both already escaped as sent).
std::string canonicalQuery(std::string_view query) {
  std::vector<std::string> pairs;
  for (std::string_view part : base::Split(query, "&")) {
    if (part.empty()) continue;
    // The canonical form wants an "=" even when the value is empty: "prefix=x&acl" becomes
    // "acl=&prefix=x".
    pairs.emplace_back(part.find('=') == std::string_view::npos ? std::string(part) + "=" : std::string(part));
  }
  std::ranges::sort(pairs);
  return base::Join(std::span<const std::string>(pairs), "&");
}

std::string hexSha256(std::string_view data) { return base::EncodeHex(base::Sha256(base::BytesOf(data))); }

}  // namespace

std::string sigV4Date(base::Time t) {
  std::string rfc = t.FormatRFC3339();  // 2015-08-30T12:36:00Z
  std::string out;
  // The first 19 characters end at the seconds, so a fraction or zone suffix is cut, and the
  // example above becomes 20150830T123600Z. The fixed layout is what lets the signing code take
  // the day from the first 8 characters.
  for (char c : rfc.substr(0, 19)) {
    if (c != '-' && c != ':') out += c;
  }
  return out + "Z";
}

// Builds the canonical form of the request, hashes it into the string to sign, and signs that with
// a key derived for one day, region and service. KMS repeats the same steps on what it receives,
// so a signed header, path or payload changed after this call makes the signature fail.
std::string sigV4Signature(const SigV4Request& req, std::string_view secretAccessKey, std::string_view amzDate,
                           std::string_view region, std::string_view service) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : req.headers) headers.emplace_back(lower(k), foldBlanks(v));
  std::ranges::sort(headers);
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [k, v] : headers) {
    canonicalHeaders += k + ":" + v + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + k;
  }
  // canonicalHeaders already ends with a newline, so the one added after it makes the blank line
  // that the format requires before the signed names.
  const std::string canonical = req.method + "\n" + (req.path.empty() ? "/" : req.path) + "\n" +
                                canonicalQuery(req.query) + "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" +
                                hexSha256(req.payload);
  const std::string day(amzDate.substr(0, 8));
  // For amzDate 20150830T123600Z, region us-east-1 and service kms this is
  // 20150830/us-east-1/kms/aws4_request. sigV4Authorization writes the same scope after the access
  // key ID, and the two must agree.
  const std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope + "\n" + hexSha256(canonical);
  std::string secret = "AWS4" + std::string(secretAccessKey);
  // Each result is the key of the next HMAC, in the fixed order day, region, service, terminator.
  // Another order gives a key the service will not arrive at.
  auto key = base::HmacSha256(base::BytesOf(secret), base::BytesOf(day));
  base::WipeString(secret);
  key = base::HmacSha256(key, base::BytesOf(region));
  key = base::HmacSha256(key, base::BytesOf(service));
  key = base::HmacSha256(key, base::BytesOf("aws4_request"));
  auto sig = base::HmacSha256(key, base::BytesOf(toSign));
  base::Wipe(key);
  return base::EncodeHex(sig);
}

std::string sigV4Authorization(const SigV4Request& req, const AWSCredentials& creds, std::string_view amzDate,
                               std::string_view region, std::string_view service) {
  std::vector<std::string> names;
  // Lower-cased and sorted as in sigV4Signature, because the SignedHeaders list sent must equal
  // the list that was signed. amzDate must likewise be the value of the request's X-Amz-Date
  // header.
  for (const auto& h : req.headers) names.push_back(lower(h.first));
  std::ranges::sort(names);
  return "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyID + "/" + std::string(amzDate.substr(0, 8)) + "/" +
         std::string(region) + "/" + std::string(service) + "/aws4_request, SignedHeaders=" +
         base::Join(std::span<const std::string>(names), ";") +
         ", Signature=" + sigV4Signature(req, creds.SecretAccessKey, amzDate, region, service);
}

base::Result<CloudAnswer> cloudExchange(const base::Context& ctx, std::string_view method, std::string_view url,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view body, const KMSClientOptions& options) {
  // A GET with nothing to send is made without a body, while an empty PUT, as for the metadata
  // token, still gets one of zero length.
  auto req = body.empty() && method == "GET" ? base::http::NewRequest(ctx, std::string(method), url)
                                             : base::http::NewRequest(ctx, std::string(method), url, std::string(body));
  if (!req) return std::unexpected(req.error());
  for (const auto& [k, v] : headers) req->Header.Set(k, v);
  base::http::Client client;
  client.CAFile = options.caFile;
  client.Timeout = base::kSecond * 30;
  auto resp = client.Do(*req);
  if (!resp) return std::unexpected(resp.error());
  auto text = base::net::ReadAll(*resp->Body, kMaxCloudAnswerBytes);
  if (!text && base::Is(text.error(), base::net::ErrTooLarge)) {
    return std::unexpected(Errorf("answer of %s exceeds %d bytes", std::string(url),
                                  static_cast<int64_t>(kMaxCloudAnswerBytes)));
  }
  if (!text) return std::unexpected(Errorf("read answer of %s: %w", std::string(url), text.error()));
  // A status other than 200 is not an error at this level. Callers check it themselves, since the
  // body may explain the refusal.
  return CloudAnswer{resp->StatusCode, std::move(*text)};
}

}  // namespace connector::agentstate
