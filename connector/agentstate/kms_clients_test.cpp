// The key providers through our own cloud clients, against the stand-in's key services.
#include "connector/agentstate/kms_clients.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/env.h"
#include "connector/agentstate/internal.h"
#include "standin/kms.h"
#include "standin/server.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

// Signing is checked against fixed answers, with no server involved, so an error in the canonical
// form shows up here and not as a refused request.
TEST(SigV4, MatchesThePublishedExamples) {
  // AWS's signing examples: the GET of the test suite and IAM's ListUsers.
  SigV4Request vanilla{"GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""};
  EXPECT_EQ(sigV4Signature(vanilla, "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830T123600Z", "us-east-1", "service"),
            "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  // The query puts Version before Action, whereas Signature Version 4 signs parameters sorted by
  // name, so the match also depends on the signer sorting them.
  SigV4Request iam{"GET",
                   "/",
                   "Version=2010-05-08&Action=ListUsers",
                   {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                    {"Host", "iam.amazonaws.com"},
                    {"X-Amz-Date", "20150830T123600Z"}},
                   ""};
  // With an empty session token no token header is signed: the expected list holds just the three
  // headers given, in lower case and sorted. The scope's day, 20150830, is the date part of the
  // timestamp.
  AWSCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  EXPECT_EQ(sigV4Authorization(iam, creds, "20150830T123600Z", "us-east-1", "iam"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(sigV4Date(*base::ParseRFC3339("2015-08-30T12:36:00Z")), "20150830T123600Z");
}

// The context RoundTrip and Attempt seal under. Tests that expect a refusal change an entry of the
// sealed record's copy of it.
const ContextMap kContext = {{"purpose", "agent-state"}, {"agent_id", "agt_1"}};

// Runs the real providers and clients against a local server. The program's environment, clock and
// client factories are replaced through ops_, so a test steers a provider by editing env_, clock_
// or the server's switches.
class KMSClientsTest : public ::testing::Test {
 protected:
  // The factories call options() whenever a client is made. HOME leads into the temporary
  // directory, so a lookup beneath it does not reach the home of whoever runs the tests. The AWS
  // KMS address goes in through the environment because KMSClientOptions has no field for it.
  KMSClientsTest()
      : srv_(standin::Server::Start({.dir = tmp_.Join("")}).value()),
        ops_(Ops{.env = [this]() -> const base::env::Env& { return env_; },
                 .clock = [this]() -> base::Clock& { return clock_ ? *clock_ : base::RealClock(); },
                 .newAWSKMSClient = [this](const base::Context& ctx, std::string_view region) {
                   return newAWSKMSClientWith(ctx, region, options());
                 },
                 .newGCPKMSClient = [this](const base::Context& ctx) { return newGCPKMSClientWith(ctx, options()); }}) {
    env_.Set("HOME", tmp_.Join("home"));
    env_.Set("PATH", "/usr/bin:/bin");
    env_.Set("AWS_ENDPOINT_URL_KMS", srv_->BaseURL() + "/aws-kms");
  }

  // The values follow the field order of KMSClientOptions. All four are strings, so a swapped pair
  // would still compile.
  KMSClientOptions options() const {
    return {srv_->CAFile(), srv_->BaseURL() + "/aws-imds", srv_->BaseURL() + "/gcp-kms",
            srv_->BaseURL() + "/gcp-metadata"};
  }
  // The default secret is the one the server knows; passing another keeps the key ID valid and
  // spoils the signature alone.
  void awsEnvKeys(std::string_view secret = standin::kAWSSecretAccessKey) {
    env_.Set("AWS_ACCESS_KEY_ID", std::string(standin::kAWSAccessKeyID));
    env_.Set("AWS_SECRET_ACCESS_KEY", std::string(secret));
  }
  // Sets the key names of both services first, so that one helper serves every provider. A failure
  // is recorded and comes back as null.
  std::shared_ptr<KeyProvider> provider(std::string_view name) {
    env_.Set(std::string(kEnvAWSKMSKeyID), "alias/agent-state");
    env_.Set(std::string(kEnvGCPKMSKeyName), "projects/p/locations/global/keyRings/r/cryptoKeys/k");
    auto p = defaultKeyProviderForName(name);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
  // Seal then unseal a key; the first failure's text, or "" with the record.
  std::string RoundTrip(std::string_view name, SealedPrivateKey* record = nullptr) {
    // Every call builds a new provider, so changes made to the environment since the last call
    // take effect.
    auto p = provider(name);
    if (!p) return "no provider";
    const std::string key(32, 'D');
    auto ctx = base::Background();
    auto sealed = p->Seal(ctx, base::BytesOf(key), kContext);
    if (!sealed) return sealed.error().Message();
    // Copied before the unseal, so the caller has the record even when unsealing fails.
    if (record != nullptr) *record = *sealed;
    auto back = p->Unseal(ctx, *sealed);
    if (!back) return back.error().Message();
    return std::string(reinterpret_cast<const char*>(back->data()), back->size()) == key ? "" : "different key";
  }

  // Unseals the record, or seals a key with kContext: the failure's text, or "".
  static std::string Attempt(const KeyProvider& p, bool unseal, const SealedPrivateKey& record) {
    // Unsealing uses the context stored in the record; kContext matters only on the sealing path.
    if (unseal) {
      auto r = p.Unseal(base::Background(), record);
      return r ? "" : r.error().Message();
    }
    auto r = p.Seal(base::Background(), base::BytesOf(std::string(32, 'D')), kContext);
    return r ? "" : r.error().Message();
  }

  // The order of these members matters. The server is started in a directory taken from tmp_, so
  // tmp_ comes first; ops_ comes last and is destroyed first, while the environment and clock its
  // functions refer to still exist.
  testsupport::TempDir tmp_;
  std::unique_ptr<standin::Server> srv_;
  base::env::MapEnv env_;
  // Null means the real clock. It is looked up on each call, so a test can set or reset it midway.
  std::unique_ptr<testsupport::FakeClock> clock_;
  ScopedOps ops_;
};

TEST_F(KMSClientsTest, AWSCredentialSourcesAndRegions) {
  const std::string files = tmp_.Join("aws");
  ASSERT_EQ(::mkdir(files.c_str(), 0700), 0);
  // The default profile holds credentials that do not work, so the case passes only if AWS_PROFILE
  // picks the other section.
  tmp_.WriteFile("aws/credentials",
                 "[default]\naws_access_key_id = nobody\naws_secret_access_key = nothing\n\n[agent]\n"
                 "aws_access_key_id = " + std::string(standin::kAWSAccessKeyID) +
                     "\naws_secret_access_key = " + std::string(standin::kAWSSecretAccessKey) + "\n");
  // The config file names its section "profile agent" where the credentials file says just
  // "agent", as the AWS file formats have it. The second profile is for the unsupported source
  // tested after the loop.
  tmp_.WriteFile("aws/config", "[profile agent]\nregion = " + std::string(standin::kAWSRegion) +
                                   "\n[profile process]\ncredential_process = /bin/true\n");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"environment keys, AWS_REGION",
       [&] {
         awsEnvKeys();
         env_.Set("AWS_REGION", std::string(standin::kAWSRegion));
       }},
      {"shared files of AWS_PROFILE",
       [&] {
         env_.Set("AWS_SHARED_CREDENTIALS_FILE", files + "/credentials");
         env_.Set("AWS_CONFIG_FILE", files + "/config");
         env_.Set("AWS_PROFILE", "agent");
       }},
      {"instance metadata, OMBRIX_AWS_KMS_REGION",
       [&] { env_.Set(std::string(kEnvAWSKMSRegion), std::string(standin::kAWSRegion)); }},
  };
  for (const Case& c : cases) {
    // Clears what earlier cases set, so that each rests on its own source. The metadata case in
    // particular needs no keys and no profile to be present.
    for (auto v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_PROFILE", "AWS_CONFIG_FILE",
                   "AWS_SHARED_CREDENTIALS_FILE", "OMBRIX_AWS_KMS_REGION"}) {
      env_.Unset(v);
    }
    c.arrange();
    SealedPrivateKey record;
    EXPECT_EQ(RoundTrip(kProviderAWSKMS, &record), "") << c.name;
    // The record carries the region it was sealed in, which a later unseal can use when none is
    // configured.
    EXPECT_EQ(record.Region, standin::kAWSRegion) << c.name;
    EXPECT_EQ(record.Provider, kProviderAWSKMS);
  }
  // A profile whose credentials come from a source this program lacks says so.
  env_.Set("AWS_PROFILE", "process");
  env_.Set("AWS_CONFIG_FILE", files + "/config");
  // The region now comes from AWS_REGION, since the "process" profile names none; the failure is
  // then about credentials and not about a missing region. The last case left no access keys that
  // could take precedence.
  env_.Unset("OMBRIX_AWS_KMS_REGION");
  env_.Set("AWS_REGION", std::string(standin::kAWSRegion));
  auto sealed = provider(kProviderAWSKMS)->Seal(base::Background(), base::BytesOf(std::string(32, 'D')), kContext);
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().Message().find("uses credential_process, a credential source this program does not support"),
            std::string::npos)
      << sealed.error().Message();
}

// Disturbs one thing per case and expects the matching error text, then puts everything back. The
// last part covers a region taken from the record and a service that does not answer.
TEST_F(KMSClientsTest, AWSRefusalsAndSwitches) {
  awsEnvKeys();
  env_.Set("AWS_REGION", std::string(standin::kAWSRegion));
  SealedPrivateKey good;
  ASSERT_EQ(RoundTrip(kProviderAWSKMS, &good), "");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    // Selects the direction: false seals a new key, true unseals the good record.
    bool unseal = false;
  } cases[] = {
      {"bad signature", [&] { awsEnvKeys("wrong"); }, "InvalidSignatureException: The request signature"},
      {"stale date", [&] { clock_ = std::make_unique<testsupport::FakeClock>(*base::ParseRFC3339("2020-01-01T00:00:00Z")); },
       "InvalidSignatureException: Signature expired"},
      {"other region", [&] { env_.Set("AWS_REGION", "eu-other-1"); }, "InvalidSignatureException: credential scope"},
      {"error type", [&] { srv_->Kms().SetAWSErrorType("KMSInvalidStateException"); }, "KMSInvalidStateException"},
      {"empty blob", [&] { srv_->Kms().Switches().emptyBlob = true; }, "aws kms encrypt returned empty ciphertext"},
      {"other context", [&] { good.EncryptionContext["agent_id"] = "agt_2"; }, "InvalidCiphertextException", true},
      {"no region at all", [&] { env_.Unset("AWS_REGION"); },
       "aws kms region could not be resolved; set OMBRIX_AWS_KMS_REGION or AWS_REGION before sealing the native state DEK"},
  };
  for (const Case& c : cases) {
    // This copy is a backup. The "other context" case edits good itself, which is what Attempt
    // receives, and good is restored from the copy afterwards.
    SealedPrivateKey record = good;
    c.arrange();
    // Built after the arrangement, so that it sees the changed environment and clock.
    auto p = provider(kProviderAWSKMS);
    const std::string got = Attempt(*p, c.unseal, good);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    good = record;
    // From here on each line undoes one possible arrangement, whichever case ran. A new case that
    // touches something else needs its own line here.
    awsEnvKeys();
    env_.Set("AWS_REGION", std::string(standin::kAWSRegion));
    clock_.reset();
    srv_->Kms().SetAWSErrorType("");
    srv_->Kms().Switches().emptyBlob = false;
  }
  // A stored region serves an unseal without any configured one.
  env_.Unset("AWS_REGION");
  // The unseal has to take its region from the record, because the environment no longer gives
  // one.
  auto back = provider(kProviderAWSKMS)->Unseal(base::Background(), good);
  EXPECT_TRUE(back) << back.error().Message();
  // A stalled service ends with the caller's context.
  env_.Set("AWS_REGION", std::string(standin::kAWSRegion));
  srv_->Kms().Switches().stall = true;
  // The deadline of 200 milliseconds is the only thing that ends this call, as the server holds
  // its answer back.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 200);
  auto stalled = provider(kProviderAWSKMS)->Unseal(ctx, good);
  ASSERT_FALSE(stalled);
  // Either kind is accepted, since the test does not fix whether the expiry surfaces as a deadline
  // or as a cancellation.
  EXPECT_TRUE(base::Is(stalled.error(), base::ErrDeadlineExceeded) || base::Is(stalled.error(), base::ErrCanceled))
      << stalled.error().Message();
  srv_->Kms().Switches().stall = false;
}

// The service returns the key for an attested recipient, and a configured command turns that into
// the plain key. The cases vary the command and whether the service also sends the plaintext.
TEST_F(KMSClientsTest, AWSNitroUnwrapsTheRecipientCiphertext) {
  awsEnvKeys();
  env_.Set("AWS_REGION", std::string(standin::kAWSRegion));
  env_.Set(std::string(kEnvNitroDocumentFile), tmp_.WriteFile("attestation.cbor", "\xa1\x01\x02"));
  env_.Set(std::string(kEnvNitroDocumentEncoding), "raw");
  // Writes 4097 bytes, one more than the 4096 the program accepts from the command.
  const std::string big = tmp_.WriteFile("big.sh", "#!/bin/sh\nhead -c 4097 /dev/zero\n", 0700);
  // Keeps 31 bytes, one short of a key, to reach the length check after a command that succeeded.
  const std::string shortKey = tmp_.WriteFile("short.sh", "#!/bin/sh\ntail -c 31\n", 0700);
  // Writes 2000 bytes to standard error and then fails, so that the message shows whether the
  // error output is shortened.
  const std::string fails = tmp_.WriteFile("fails.sh", "#!/bin/sh\nhead -c 2000 /dev/zero | tr '\\0' e >&2\nexit 1\n", 0700);
  struct Case {
    std::string command;
    std::string want;  // "" for success
    bool hostPlaintext = false;
  } cases[] = {
      {"tail -c 32", ""},
      {"tail -c 32", "aws nitro kms decrypt returned host plaintext; expected attested CiphertextForRecipient", true},
      {big, "stdout exceeded 4096 bytes"},
      {shortKey, "aws nitro recipient unwrap returned state DEK size 31, want 32"},
      {fails, "failed: exit status 1: eeee"},
  };
  for (const Case& c : cases) {
    env_.Set(std::string(kEnvNitroUnwrapCommand), c.command);
    // Assigned on every pass, so the switch does not stay on for the cases after the one that sets
    // it.
    srv_->Kms().Switches().hostPlaintextBesideRecipient = c.hostPlaintext;
    std::string got = RoundTrip(kProviderAWSNitro);
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.command;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.command << ": " << got;
      // The failing command alone writes 2000 bytes, so a length below 1200 is possible only if
      // its output was cut.
      EXPECT_LT(got.size(), 1200u) << "standard error is cut";
    }
  }
}

// Runs a round trip for each kind of Google credential file and for the metadata server, then the
// refusals and the confidential-space provider. The files point their token addresses at the local
// server.
TEST_F(KMSClientsTest, GCPCredentialSources) {
  auto sa = base::RsaGenerateKeyPEM(2048);
  ASSERT_TRUE(sa);
  // The server gets the public half, while the private half goes into the credential file and
  // signs the assertion. The last step of this test replaces the server's half.
  srv_->Kms().SetServiceAccountKey(sa->PublicPEM);
  const std::string base = srv_->BaseURL();
  // Finishes the writer and stores its JSON, so each writer is good for one file.
  auto write = [&](const std::string& name, base::json::Writer& w) { return tmp_.WriteFile(name, *w.Finish()); };
  base::json::Writer serviceAccount, user, external, federatedOnly;
  serviceAccount.BeginObject()
      .Member("type", std::string_view("service_account"))
      .Member("client_email", std::string_view("agent@p.iam.example"))
      .Member("private_key_id", std::string_view("k1"))
      .Member("private_key", sa->PrivatePEM)
      .Member("token_uri", base + "/gcp-oauth2/token")
      .EndObject();
  user.BeginObject()
      .Member("type", std::string_view("authorized_user"))
      .Member("client_id", standin::kGCPClientID)
      .Member("client_secret", standin::kGCPClientSecret)
      .Member("refresh_token", standin::kGCPRefreshToken)
      .Member("token_uri", base + "/gcp-oauth2/token")
      .EndObject();
  // The trailing newline is not part of the token, and the exchange must succeed all the same.
  const std::string subject = tmp_.WriteFile("subject.jwt", std::string(standin::kGCPSubjectToken) + "\n");
  // Without impersonation the exchanged token is used directly; with it there is a second request
  // for a service account's token.
  auto externalAccount = [&](base::json::Writer& w, bool impersonate) {
    w.BeginObject()
        .Member("type", std::string_view("external_account"))
        .Member("audience", std::string_view("//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/q"))
        .Member("subject_token_type", std::string_view("urn:ietf:params:oauth:token-type:id_token"))
        .Member("token_url", base + "/gcp-sts/v1/token");
    if (impersonate) {
      w.Member("service_account_impersonation_url",
               base + "/gcp-iam/v1/projects/-/serviceAccounts/agent@p.iam.example:generateAccessToken");
    }
    // The first EndObject closes credential_source and the second closes the whole document.
    w.Key("credential_source").BeginObject().Member("file", subject).EndObject().EndObject();
  };
  externalAccount(external, true);
  externalAccount(federatedOnly, false);
  struct Case {
    const char* name;
    std::string file;  // GOOGLE_APPLICATION_CREDENTIALS, or "" for the metadata server
  } cases[] = {
      {"service account", write("sa.json", serviceAccount)},
      {"authorized user", write("user.json", user)},
      {"external account with impersonation", write("external.json", external)},
      {"external account", write("federated.json", federatedOnly)},
      {"metadata server", ""},
  };
  for (const Case& c : cases) {
    // With the variable unset and no credential file under the temporary HOME, the lookup falls
    // through to the metadata server.
    if (c.file.empty()) {
      env_.Unset("GOOGLE_APPLICATION_CREDENTIALS");
    } else {
      env_.Set("GOOGLE_APPLICATION_CREDENTIALS", c.file);
    }
    EXPECT_EQ(RoundTrip(kProviderGCPKMS), "") << c.name;
  }
  // A token endpoint that is not https is never sent the assertion.
  base::json::Writer plainHTTP;
  plainHTTP.BeginObject()
      .Member("type", std::string_view("service_account"))
      .Member("client_email", std::string_view("agent@p.iam.example"))
      .Member("private_key", sa->PrivatePEM)
      .Member("token_uri", "http" + base.substr(5) + "/gcp-oauth2/token")
      .EndObject();
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", write("http.json", plainHTTP));
  // Counted before the attempt. The same count afterwards shows that no request was made, neither
  // for a token nor to the key service.
  const size_t seen = srv_->Seen().size();
  EXPECT_NE(RoundTrip(kProviderGCPKMS).find("is not an https URL"), std::string::npos);
  EXPECT_EQ(srv_->Seen().size(), seen);

  // A confidential-space workload: its attestation token is both the checked claims and the
  // subject token that the external account exchanges.
  const int64_t exp = base::RealClock().Now().Unix() + 600;
  // The image digest and the service account in these claims have to match the two values set in
  // the environment below.
  const std::string claims = R"({"exp":)" + std::to_string(exp) +
                             R"(,"swname":"CONFIDENTIAL_SPACE","dbgstat":"disabled-since-boot",)"
                             R"("google_service_accounts":["agent@p.iam.example"],)"
                             R"("submods":{"confidential_space":{"support_attributes":["STABLE"]},)"
                             R"("container":{"image_digest":"sha256:abc"}}})";
  // Has the three dot-separated parts of a JWT, in unpadded URL-safe Base64. The last part is
  // fixed text and not a computed signature, which is why the server has to be told to accept this
  // very token.
  const std::string attestation = base::EncodeBase64(std::string_view(R"({"alg":"RS256"})"), base::Base64::kRawURL) +
                                  "." + base::EncodeBase64(claims, base::Base64::kRawURL) + ".c2ln";
  const std::string tokenFile = tmp_.WriteFile("attestation_verifier_claims_token", attestation);
  srv_->Kms().AcceptSubjectToken(attestation);
  base::json::Writer workload;
  workload.BeginObject()
      .Member("type", std::string_view("external_account"))
      .Member("audience", std::string_view("//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/cs"))
      .Member("subject_token_type", std::string_view("urn:ietf:params:oauth:token-type:id_token"))
      .Member("token_url", base + "/gcp-sts/v1/token")
      .Member("service_account_impersonation_url",
              base + "/gcp-iam/v1/projects/-/serviceAccounts/agent@p.iam.example:generateAccessToken")
      .Key("credential_source").BeginObject().Member("file", tokenFile).EndObject()
      .EndObject();
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", write("workload.json", workload));
  // The same file is named twice, here for the claims check and in the credential file as the
  // subject token, so both steps read one token.
  env_.Set(std::string(kEnvConfidentialSpaceTokenFile), tokenFile);
  env_.Set(std::string(kEnvConfidentialSpaceImageDigest), "sha256:abc");
  env_.Set(std::string(kEnvConfidentialSpaceServiceAccount), "agent@p.iam.example");
  SealedPrivateKey record;
  EXPECT_EQ(RoundTrip(kProviderGCPConfidentialSpace, &record), "");
  EXPECT_EQ(record.Provider, kProviderGCPConfidentialSpace);

  // A JWT signed by another key gets no token.
  auto other = base::RsaGenerateKeyPEM(2048);
  // The credential file still signs with the first private key, so its assertion no longer matches
  // the key the server holds.
  srv_->Kms().SetServiceAccountKey(other->PublicPEM);
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", cases[0].file);
  EXPECT_NE(RoundTrip(kProviderGCPKMS).find("Invalid JWT Signature"), std::string::npos);
}

// Turns on one server fault at a time and expects the exact error text, then checks how the
// context and the key name are bound to a record.
TEST_F(KMSClientsTest, GCPChecksumsAndAssociatedData) {
  // The metadata server's token serves every case.
  SealedPrivateKey good;
  ASSERT_EQ(RoundTrip(kProviderGCPKMS, &good), "");
  struct Case {
    const char* name;
    // Points at the server's own switch, which is turned on just before the attempt and off right
    // after it. The wrong-checksum switch appears in two cases, once for each direction.
    std::atomic<bool>* sw;
    std::string want;
    bool unseal = false;
  } cases[] = {
      {"verified flags false", &srv_->Kms().Switches().verifiedFalse, "gcp kms encrypt did not verify plaintext crc32c"},
      {"checksum missing", &srv_->Kms().Switches().checksumMissing, "gcp kms encrypt ciphertext crc32c mismatch"},
      {"checksum wrong", &srv_->Kms().Switches().checksumWrong, "gcp kms encrypt ciphertext crc32c mismatch"},
      {"empty ciphertext", &srv_->Kms().Switches().emptyCiphertext, "gcp kms encrypt returned empty ciphertext"},
      {"plaintext checksum wrong", &srv_->Kms().Switches().checksumWrong, "gcp kms decrypt plaintext crc32c mismatch", true},
      {"empty plaintext", &srv_->Kms().Switches().emptyPlaintext, "gcp kms decrypt returned empty plaintext", true},
  };
  // One provider serves all the cases, because the faults are in the server and the environment
  // does not change between them.
  auto p = provider(kProviderGCPKMS);
  for (const Case& c : cases) {
    *c.sw = true;
    const std::string got = Attempt(*p, c.unseal, good);
    EXPECT_EQ(got, c.want) << c.name;
    *c.sw = false;
  }
  // The context is bound: another one does not decrypt; an empty one seals without associated data.
  SealedPrivateKey moved = good;
  // The ciphertext is unchanged; only the context sent along with it differs, so the service
  // itself refuses with status 400.
  moved.EncryptionContext["agent_id"] = "agt_2";
  auto r = p->Unseal(base::Background(), moved);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("status 400: Decryption failed"), std::string::npos) << r.error().Message();
  // The record now has an empty context, and unsealing it must leave the associated data out in
  // the same way.
  auto plain = p->Seal(base::Background(), base::BytesOf(std::string(32, 'D')), {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_TRUE(p->Unseal(base::Background(), *plain));
  // A key name that would change the request's path is refused before any request.
  SealedPrivateKey escaping = good;
  // Unsealing uses the key name stored in the record and not the configured one. If the dots were
  // resolved, "projects/p/../../x" would become "x" and the request would go to another path.
  escaping.KeyID = "projects/p/../../x/locations/l/keyRings/r/cryptoKeys/k";
  r = p->Unseal(base::Background(), escaping);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid Cloud KMS key name"), std::string::npos);
}

}  // namespace
}  // namespace connector::agentstate
