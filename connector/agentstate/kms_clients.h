// Our own clients of the two cloud key services over base::http: AWS KMS (JSON 1.1 signed with
// Signature Version 4) and Cloud KMS (REST with OAuth 2 bearer tokens), with the credential
// sources each service's standard chain offers that this program supports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "connector/agentstate/cloud_kms.h"

namespace connector::agentstate {

// Where the clients send their requests. Empty fields take the services' own defaults (or the
// variables the services document for them); tests point every one at a stand-in.
struct KMSClientOptions {
  // Extra trusted roots (a PEM file); the system's roots when empty.
  std::string caFile;
  // AWS instance metadata (AWS_EC2_METADATA_SERVICE_ENDPOINT, else http://169.254.169.254).
  std::string awsMetadataEndpoint;
  // Cloud KMS (https://cloudkms.googleapis.com).
  std::string gcpKMSEndpoint;
  // The metadata server ("http://" + GCE_METADATA_HOST, else http://metadata.google.internal).
  std::string gcpMetadataEndpoint;
};

inline constexpr size_t kMaxCloudAnswerBytes = 1 << 20;

base::Result<AWSKMSClientAndRegion> newAWSKMSClientWith(const base::Context& ctx, std::string_view region,
                                                        const KMSClientOptions& options);
base::Result<std::unique_ptr<gcpKMSClient>> newGCPKMSClientWith(const base::Context& ctx,
                                                                const KMSClientOptions& options);

// ---- Signature Version 4

struct AWSCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  void wipe();
};

struct SigV4Request {
  std::string method;
  std::string path;   // as sent, already escaped
  std::string query;  // as sent, without "?"
  // The headers to sign (names in any case; values are trimmed and their inner runs of blanks
  // folded).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload;
};

// "20150830T123600Z" of a time.
std::string sigV4Date(base::Time t);
// The hexadecimal signature of the request for a scope of the date's day, the region and the
// service.
std::string sigV4Signature(const SigV4Request& req, std::string_view secretAccessKey, std::string_view amzDate,
                           std::string_view region, std::string_view service);
// The Authorization header's value.
std::string sigV4Authorization(const SigV4Request& req, const AWSCredentials& creds, std::string_view amzDate,
                               std::string_view region, std::string_view service);

// ---- what the clients share

struct CloudAnswer {
  int status = 0;
  std::string body;
};
// One exchange with a fresh client: the answer's body is capped at kMaxCloudAnswerBytes.
base::Result<CloudAnswer> cloudExchange(const base::Context& ctx, std::string_view method, std::string_view url,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view body, const KMSClientOptions& options);

}  // namespace connector::agentstate
