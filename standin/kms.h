// The stand-in's cloud key services and the token services their clients use, served on the
// stand-in's own HTTPS origin:
//
//   POST /aws-kms                 AWS KMS JSON 1.1 (TrentService.Encrypt / Decrypt) signed with
//                                 Signature Version 4 by the test credentials for kAWSRegion
//   PUT  /aws-imds/latest/api/token, GET /aws-imds/latest/meta-data/iam/security-credentials/[role]
//                                 instance metadata v2 handing out the test credentials
//   POST /gcp-kms/v1/{key}:encrypt|decrypt   Cloud KMS with bearer tokens and CRC-32C checks
//   POST /gcp-oauth2/token        JWT bearer (signed by the test service account) and refresh token
//   POST /gcp-sts/v1/token        token exchange of the test subject token
//   POST /gcp-iam/v1/projects/-/serviceAccounts/{sa}:generateAccessToken   impersonation
//   GET  /gcp-metadata/computeMetadata/v1/instance/service-accounts/default/token
//
// Ciphertexts are sealed under the stand-in's own random key with the encryption context (AWS)
// or associated data (Google) bound, so a decrypt with another context fails. A Recipient's
// CiphertextForRecipient is kRecipientHeader followed by the key, so "tail -c 32" unwraps it.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "standin/server.h"

namespace standin {

inline constexpr std::string_view kAWSAccessKeyID = "AKIDSTANDINEXAMPLE";
inline constexpr std::string_view kAWSSecretAccessKey = "standin/secret/access/key/EXAMPLE";
inline constexpr std::string_view kAWSSessionToken = "standin-session-token";
inline constexpr std::string_view kAWSRegion = "us-standin-1";
inline constexpr std::string_view kAWSRoleName = "standin-role";
inline constexpr std::string_view kRecipientHeader = "STANDIN-RECIPIENT-ENVELOPE-v1:";
inline constexpr std::string_view kGCPClientID = "standin-client.apps.example";
inline constexpr std::string_view kGCPClientSecret = "standin-client-secret";
inline constexpr std::string_view kGCPRefreshToken = "standin-refresh-token";
inline constexpr std::string_view kGCPSubjectToken = "standin-subject-token";

// Fault switches, set by tests in process.
struct KMSSwitches {
  // AWS
  std::atomic<bool> hostPlaintextBesideRecipient{false};
  std::atomic<bool> emptyBlob{false};
  std::atomic<bool> stall{false};  // answer after one second
  // Cloud KMS
  std::atomic<bool> verifiedFalse{false};
  std::atomic<bool> checksumMissing{false};
  std::atomic<bool> checksumWrong{false};
  std::atomic<bool> emptyCiphertext{false};
  std::atomic<bool> emptyPlaintext{false};
};

class KMS {
 public:
  // clock stamps and checks the requests' times and the tokens' expiry.
  explicit KMS(base::Clock& clock);
  // Registers the routes on srv.
  void Install(Server& srv);

  // The public key (PEM) whose JWTs the token route accepts.
  void SetServiceAccountKey(std::string publicPEM);
  // Another subject token the token exchange accepts besides kGCPSubjectToken (a workload's
  // attestation token).
  void AcceptSubjectToken(std::string token);
  // An AWS error "__type" every KMS call answers with (status 400); "" for none.
  void SetAWSErrorType(std::string type);
  KMSSwitches& Switches() { return switches_; }

 private:
  Server::RouteAnswer awsKMS(const SeenRequest& req, std::string_view path);
  Server::RouteAnswer awsIMDS(const SeenRequest& req, std::string_view path);
  Server::RouteAnswer gcpKMS(const SeenRequest& req, std::string_view path);
  Server::RouteAnswer gcpOAuth(const SeenRequest& req);
  Server::RouteAnswer gcpSTS(const SeenRequest& req);
  Server::RouteAnswer gcpIAM(const SeenRequest& req, std::string_view path);
  Server::RouteAnswer gcpMetadata(const SeenRequest& req, std::string_view path);
  std::string issue(std::set<std::string>& into);
  bool holds(const std::set<std::string>& tokens, std::string_view authorization);

  base::Clock& clock_;
  std::vector<uint8_t> key_;
  std::string imdsToken_;
  std::string baseURL_;
  KMSSwitches switches_;
  std::mutex mu_;
  std::string serviceAccountPEM_;
  std::string awsErrorType_;
  std::string extraSubjectToken_;
  std::set<std::string> accessTokens_;     // accepted by Cloud KMS
  std::set<std::string> federatedTokens_;  // accepted by impersonation (and Cloud KMS)
};

}  // namespace standin
