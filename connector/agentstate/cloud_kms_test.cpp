/*
 * Drives the cloud key providers through their environment-based constructors, with the KMS
 * services replaced by in-memory fakes. Env ties a test together: it holds the variables, a fake
 * clock and both fakes, and its Install routes the package's hooks to them, which must happen
 * before a provider is built. A key then travels through Seal to a fake client, which packs key
 * name, context and plaintext into one readable blob, and Unseal succeeds if the same bindings
 * come back. Switches on the fakes stage bad answers, and the tests compare the resulting error
 * text. The aws-nitro cases also run real child programs, and the Confidential Space cases read
 * token files.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "base/env.h"
#include "connector/agentstate/cloud_kms.h"
#include "connector/agentstate/internal.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

// The failure of a result, "" for a success.
template <class T>
std::string Fail(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// The default length of 32 matches the state DEK size that the aws-nitro provider insists on, as
// its "want 32" message shows. The fill byte lets a test tell one key from another.
base::SecretBytes Key(uint8_t fill = 7) {
  base::SecretBytes k(32);
  for (auto& b : k.mutable_span()) b = fill;
  return k;
}

// An in-memory AWS KMS: the "ciphertext" is the key id, the context and the plaintext, so that
// Decrypt can check both bindings; switches stage the answers a real service could give.
struct FakeAWS {
  std::string region = "eu-west-1";  // what the configuration chain resolves
  // Holds the override exactly as the provider passed it, so an empty entry means the provider
  // asked for the configured region.
  std::vector<std::string> regionsAsked;
  int encrypts = 0;
  std::optional<AWSKMSDecryptRequest> lastDecrypt;
  // nilResponse yields a success that carries a null pointer, while emptyAnswer yields a response
  // whose fields are empty; the provider has to tell the two apart. hostPlaintext adds the bare
  // key next to the recipient ciphertext.
  bool nilResponse = false, emptyAnswer = false, hostPlaintext = false;
  std::string failWith;

  // Key "k" with the single context entry purpose=other gives "k|purpose=other;|" followed by the
  // plaintext. Called with an empty plaintext it gives just the prefix, which is how Decrypt
  // checks the key id and the context in one comparison.
  static std::string Seal(const std::string& key, const ContextMap& ctx, base::ByteSpan pt) {
    std::string blob = key + "|";
    for (auto& [k, v] : ctx) blob += k + "=" + v + ";";
    return blob + "|" + std::string(reinterpret_cast<const char*>(pt.data()), pt.size());
  }

  // Holds a reference to the fake, not a copy, so counters and recorded requests outlast the
  // client and are shared by the clients a test opens. The fake must outlive them.
  class Client : public awsKMSClient {
   public:
    explicit Client(FakeAWS& f) : f_(f) {}
    base::Result<std::unique_ptr<AWSKMSEncryptResponse>> Encrypt(const base::Context&,
                                                                 const AWSKMSEncryptRequest& req) override {
      // Counted before the staged failures, so a refused attempt counts too. A test can therefore
      // conclude from an unchanged number that the provider never reached the service.
      ++f_.encrypts;
      if (!f_.failWith.empty()) return std::unexpected(base::NewError(f_.failWith));
      if (f_.nilResponse) return nullptr;
      auto out = std::make_unique<AWSKMSEncryptResponse>();
      if (!f_.emptyAnswer) {
        std::string blob = Seal(req.KeyId, req.EncryptionContext, req.Plaintext);
        out->CiphertextBlob.assign(blob.begin(), blob.end());
      }
      return out;
    }
    base::Result<std::unique_ptr<AWSKMSDecryptResponse>> Decrypt(const base::Context&,
                                                                 const AWSKMSDecryptRequest& req) override {
      f_.lastDecrypt = req;
      if (!f_.failWith.empty()) return std::unexpected(base::NewError(f_.failWith));
      if (f_.nilResponse) return nullptr;
      auto out = std::make_unique<AWSKMSDecryptResponse>();
      // Returns before the prefix check, so a staged empty answer looks like a successful decrypt
      // without a key.
      if (f_.emptyAnswer) return out;
      std::string blob(req.CiphertextBlob.begin(), req.CiphertextBlob.end());
      // A blob sealed under another key id or context does not begin with this prefix and is
      // rejected, much as the real service rejects a wrong encryption context. What follows the
      // prefix is the key.
      std::string prefix = Seal(req.KeyId, req.EncryptionContext, {});
      if (!blob.starts_with(prefix)) return std::unexpected(base::NewError("InvalidCiphertextException"));
      std::string key = blob.substr(prefix.size());
      if (req.Recipient) {
        // Stands in for the envelope encrypted to the recipient: 16 header bytes, then the key.
        // For a 32-byte key that makes 48 bytes, from which "tail -c 32" recovers the key.
        std::string forRecipient = "RECIPIENT-HEADER" + key;
        out->CiphertextForRecipient.assign(forRecipient.begin(), forRecipient.end());
        if (f_.hostPlaintext) out->Plaintext = base::SecretBytes(base::BytesOf(key));
      } else {
        out->Plaintext = base::SecretBytes(base::BytesOf(key));
      }
      return out;
    }

   private:
    FakeAWS& f_;
  };

  Ops Install() {
    Ops o;
    // The lambda captures this, so the fake has to stay at its address while the hook is
    // installed. An empty override resolves to the fake's region, which a test may clear to
    // imitate a configuration without one.
    o.newAWSKMSClient = [this](const base::Context&, std::string_view override) -> base::Result<AWSKMSClientAndRegion> {
      regionsAsked.emplace_back(override);
      return AWSKMSClientAndRegion{std::make_unique<Client>(*this), override.empty() ? region : std::string(override)};
    };
    return o;
  }
};

struct FakeGCP {
  // Equal counts at the end of a test show that each client opened was also closed.
  int clients = 0, closes = 0;
  std::optional<GCPEncryptRequest> lastEncrypt;
  std::optional<GCPDecryptRequest> lastDecrypt;
  std::string stored;  // key name + AAD + plaintext
  // The unverified switches affect Encrypt alone. The other three act on both directions, where
  // emptyCiphertext makes Decrypt answer with an empty plaintext, and missingCRC leaves the
  // checksum unset instead of wrong.
  bool unverifiedPlaintext = false, unverifiedAAD = false, emptyCiphertext = false, missingCRC = false,
       wrongCRC = false;

  class Client : public gcpKMSClient {
   public:
    explicit Client(FakeGCP& f) : f_(f) {}
    base::Error Close() override {
      ++f_.closes;
      return {};
    }
    base::Result<std::unique_ptr<GCPEncryptResponse>> Encrypt(const base::Context&, const GCPEncryptRequest& req) override {
      f_.lastEncrypt = req;
      // The kept copy is for later assertions about name and associated data, so the plaintext is
      // taken out of it.
      f_.lastEncrypt->plaintext = {};
      auto out = std::make_unique<GCPEncryptResponse>();
      // The plaintext checksum is recomputed here, so a provider that sent none, or a wrong one,
      // gets an unverified answer even without a switch. For the associated data below, the mere
      // presence of a checksum is enough.
      out->verified_plaintext_crc32c = !f_.unverifiedPlaintext && req.plaintext_crc32c == base::Crc32c(req.plaintext);
      out->verified_additional_authenticated_data_crc32c =
          !f_.unverifiedAAD && req.additional_authenticated_data_crc32c.has_value();
      if (!f_.emptyCiphertext) {
        std::string ct = req.name + "|" + req.additional_authenticated_data + "|" +
                         std::string(reinterpret_cast<const char*>(req.plaintext.data()), req.plaintext.size());
        out->ciphertext.assign(ct.begin(), ct.end());
      }
      // Adding one is enough to make the checksum disagree with the bytes beside it.
      if (!f_.missingCRC) out->ciphertext_crc32c = base::Crc32c(out->ciphertext) + (f_.wrongCRC ? 1 : 0);
      return out;
    }
    base::Result<std::unique_ptr<GCPDecryptResponse>> Decrypt(const base::Context&, const GCPDecryptRequest& req) override {
      f_.lastDecrypt = req;
      std::string ct(req.ciphertext.begin(), req.ciphertext.end());
      std::string prefix = req.name + "|" + req.additional_authenticated_data + "|";
      // The name and associated data in the request must repeat those of the encrypt call, as both
      // are part of the prefix.
      if (!ct.starts_with(prefix)) return std::unexpected(base::NewError("FAILED_PRECONDITION"));
      auto out = std::make_unique<GCPDecryptResponse>();
      if (f_.emptyCiphertext) return out;
      out->plaintext = base::SecretBytes(base::BytesOf(std::string_view(ct).substr(prefix.size())));
      if (!f_.missingCRC) out->plaintext_crc32c = base::Crc32c(out->plaintext) + (f_.wrongCRC ? 1 : 0);
      return out;
    }

   private:
    FakeGCP& f_;
  };

  Ops Install() {
    Ops o;
    o.newGCPKMSClient = [this](const base::Context&) -> base::Result<std::unique_ptr<gcpKMSClient>> {
      ++clients;
      return std::unique_ptr<gcpKMSClient>(std::make_unique<Client>(*this));
    };
    return o;
  }
};

// The environment and the fakes for one test.
struct Env {
  base::env::MapEnv env;
  testsupport::FakeClock clock{base::Time::FromUnix(1'800'000'000, 0)};
  FakeAWS aws;
  FakeGCP gcp;
  // Declared last, so it is destroyed first, while the environment, clock and fakes its hooks
  // refer to still exist. Keep new members that hooks use above it.
  std::optional<ScopedOps> scoped;

  // The hooks capture this, so an Env must not be copied or moved afterwards. Later changes to
  // env, clock or the fakes take effect at once because the hooks hand out references to the
  // members.
  void Install() {
    Ops o = aws.Install();
    // Each fake's Install fills in just its own factory, so the GCP one is lifted into the AWS
    // set.
    o.newGCPKMSClient = gcp.Install().newGCPKMSClient;
    o.env = [this]() -> const base::env::Env& { return env; };
    o.clock = [this]() -> base::Clock& { return clock; };
    scoped.emplace(std::move(o));
  }
};

// The agent id contains characters that some encoders escape, so the round trips also cover a
// context that is not plain letters.
const ContextMap kContext = {{"purpose", "agent-state"}, {"agent_id", "a<1>&"}};

TEST(AWSKMSProvider, SealAndUnseal) {
  Env e;
  // The padding must be gone by the time the id reaches the record, which expects "alias/one".
  e.env = {{"OMBRIX_AWS_KMS_KEY_ID", "  alias/one \n"}};
  e.Install();
  auto p = newAWSKMSKeyProviderFromEnv();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "aws-kms");
  auto record = (*p)->Seal({}, Key(), kContext);
  ASSERT_TRUE(record) << Fail(record);
  EXPECT_EQ(record->Provider, "aws-kms");
  EXPECT_EQ(record->KeyID, "alias/one");
  EXPECT_EQ(record->Region, "eu-west-1");
  EXPECT_EQ(record->EncryptionContext, kContext);

  // The stored key id and region are used, whatever is configured now.
  e.env.Set("OMBRIX_AWS_KMS_KEY_ID", "alias/two");
  // With no configured region left, the unseal has to take the region from the record. The padded
  // copy below also requires it to be trimmed, since the factory must be asked for exactly
  // "eu-west-1".
  e.aws.region.clear();
  auto p2 = newAWSKMSKeyProviderFromEnv();
  ASSERT_TRUE(p2);
  SealedPrivateKey stored = *record;
  stored.Region = " eu-west-1 ";
  auto key = (*p2)->Unseal({}, stored);
  ASSERT_TRUE(key) << Fail(key);
  EXPECT_TRUE(std::ranges::equal(key->span(), Key().span()));
  EXPECT_EQ(e.aws.lastDecrypt->KeyId, "alias/one");
  EXPECT_EQ(e.aws.regionsAsked.back(), "eu-west-1");

  // Another context does not open it.
  stored.EncryptionContext["purpose"] = "other";
  // The changed purpose alters the prefix that the fake expects, so Decrypt refuses the blob
  // although key id and region are still right.
  EXPECT_FALSE((*p2)->Unseal({}, stored));
}

TEST(AWSKMSProvider, Failures) {
  Env e;
  e.env = {{"OMBRIX_AWS_KMS_KEY_ID", "k"}};
  e.Install();
  auto p = newAWSKMSKeyProviderFromEnv();
  ASSERT_TRUE(p);
  auto record = (*p)->Seal({}, Key(), kContext);
  ASSERT_TRUE(record);

  // The provider already exists here, so the failure shows that the region is resolved again on
  // each Seal and not fixed at construction.
  e.aws.region.clear();
  auto noRegion = (*p)->Seal({}, Key(), kContext);
  EXPECT_EQ(Fail(noRegion),
            "aws kms region could not be resolved; set OMBRIX_AWS_KMS_REGION or AWS_REGION before sealing the "
            "native state DEK");
  // The one encrypt is the successful Seal above; the seal without a region stopped before calling
  // the service.
  EXPECT_EQ(e.aws.encrypts, 1);
  e.aws.region = "eu-west-1";

  SealedPrivateKey foreign = *record;
  foreign.Provider = "gcp-kms";
  EXPECT_EQ(Fail((*p)->Unseal({}, foreign)),
            "sealed key provider \"gcp-kms\" does not match selected provider \"aws-kms\"");

  struct Case {
    std::function<void(FakeAWS&)> set;
    std::string seal, unseal;
  } cases[] = {
      {[](FakeAWS& f) { f.failWith = "AccessDeniedException"; }, "aws kms encrypt: AccessDeniedException",
       "aws kms decrypt: AccessDeniedException"},
      {[](FakeAWS& f) { f.nilResponse = true; }, "aws kms encrypt returned nil response",
       "aws kms decrypt returned nil response"},
      {[](FakeAWS& f) { f.emptyAnswer = true; }, "aws kms encrypt returned empty ciphertext",
       "aws kms decrypt returned empty plaintext"},
  };
  for (const auto& c : cases) {
    // Assigning a new value resets switches, counters and region but keeps the object's address,
    // so the installed hooks remain valid.
    e.aws = FakeAWS();
    c.set(e.aws);
    EXPECT_EQ(Fail((*p)->Seal({}, Key(), kContext)), c.seal);
    // The record comes from the healthy fake at the top of the test, so an error here is due to
    // the staged answer and not to a bad blob.
    EXPECT_EQ(Fail((*p)->Unseal({}, *record)), c.unseal);
  }
}

TEST(GCPKMSProvider, SealAndUnseal) {
  Env e;
  e.env = {{"OMBRIX_GCP_KMS_KEY_NAME", "projects/p/locations/l/keyRings/r/cryptoKeys/k"}};
  e.Install();
  auto p = newGCPKMSKeyProviderFromEnv();
  ASSERT_TRUE(p);
  // The empty context covers the branch where the request must carry no checksum for associated
  // data.
  for (const ContextMap& ctx : {kContext, ContextMap{}}) {
    auto record = (*p)->Seal({}, Key(), ctx);
    ASSERT_TRUE(record) << Fail(record);
    EXPECT_EQ(record->Provider, "gcp-kms");
    EXPECT_EQ(record->Region, "");
    auto aad = encryptionContextAAD(ctx);
    EXPECT_EQ(e.gcp.lastEncrypt->additional_authenticated_data, *aad);
    EXPECT_EQ(e.gcp.lastEncrypt->additional_authenticated_data_crc32c.has_value(), !ctx.empty());

    // A blank key id falls back to the configured name; a padded one is trimmed.
    for (std::string keyID : {std::string(""), "  " + record->KeyID + " "}) {
      SealedPrivateKey stored = *record;
      stored.KeyID = keyID;
      auto key = (*p)->Unseal({}, stored);
      ASSERT_TRUE(key) << Fail(key);
      EXPECT_TRUE(std::ranges::equal(key->span(), Key().span()));
      // Both spellings of the stored id have to end as the same full name. The fake would refuse
      // any other, because the name is part of its ciphertext prefix.
      EXPECT_EQ(e.gcp.lastDecrypt->name, record->KeyID);
      // Shows that the provider sends a checksum computed over the very ciphertext it submits,
      // which lets the service detect damage on the way.
      EXPECT_EQ(e.gcp.lastDecrypt->ciphertext_crc32c, base::Crc32c(e.gcp.lastDecrypt->ciphertext));
    }
  }
  EXPECT_EQ(e.gcp.clients, e.gcp.closes);
}

TEST(GCPKMSProvider, AnswerChecks) {
  Env e;
  e.env = {{"OMBRIX_GCP_KMS_KEY_NAME", "k"}};
  e.Install();
  auto p = newGCPKMSKeyProviderFromEnv();
  ASSERT_TRUE(p);
  auto record = (*p)->Seal({}, Key(), kContext);
  ASSERT_TRUE(record);
  // An empty expected string means success, because Fail gives "" for a good result; the two
  // unverified switches do not touch Decrypt. A missing checksum must be reported as a mismatch,
  // not skipped.
  struct Case {
    std::function<void(FakeGCP&)> set;
    std::string seal, unseal;
  } cases[] = {
      {[](FakeGCP& f) { f.unverifiedPlaintext = true; }, "gcp kms encrypt did not verify plaintext crc32c", ""},
      {[](FakeGCP& f) { f.unverifiedAAD = true; }, "gcp kms encrypt did not verify AAD crc32c", ""},
      {[](FakeGCP& f) { f.emptyCiphertext = true; }, "gcp kms encrypt returned empty ciphertext",
       "gcp kms decrypt returned empty plaintext"},
      {[](FakeGCP& f) { f.missingCRC = true; }, "gcp kms encrypt ciphertext crc32c mismatch",
       "gcp kms decrypt plaintext crc32c mismatch"},
      {[](FakeGCP& f) { f.wrongCRC = true; }, "gcp kms encrypt ciphertext crc32c mismatch",
       "gcp kms decrypt plaintext crc32c mismatch"},
  };
  for (const auto& c : cases) {
    e.gcp = FakeGCP();
    c.set(e.gcp);
    EXPECT_EQ(Fail((*p)->Seal({}, Key(), kContext)), c.seal);
    EXPECT_EQ(Fail((*p)->Unseal({}, *record)), c.unseal);
    // Resetting the fake also zeroed both counters, so this checks the current row alone: clients
    // must be closed on the error paths as well.
    EXPECT_EQ(e.gcp.clients, e.gcp.closes);
  }
  // Without a context the AAD flag is not required.
  e.gcp = FakeGCP();
  e.gcp.unverifiedAAD = true;
  EXPECT_TRUE((*p)->Seal({}, Key(), {}));
}

// ---- aws-nitro

TEST(AWSNitroProvider, AttestationDocument) {
  testsupport::TempDir dir;
  // The encoded literal appears again as the expected value in the rows below, which therefore
  // test decoding and not a particular base64 text.
  const std::string b64 = base::EncodeBase64(std::string_view("\x01\x02doc"));
  // Raw content keeps its surrounding whitespace, whereas whitespace around base64 is dropped. In
  // auto mode " raw doc \n" does not decode and is passed through as it is. The encoding name is
  // trimmed and matched without regard to case ("BASE64 "), and a file of whitespace alone counts
  // as empty even when raw.
  struct Case {
    std::string content, encoding, want, err;
  } cases[] = {
      {" raw doc \n", "", " raw doc \n", ""},
      {" raw doc \n", "raw", " raw doc \n", ""},
      {" raw doc \n", "auto", " raw doc \n", ""},
      {"\n" + b64 + "\n", "auto", "\x01\x02doc", ""},
      {b64, "BASE64 ", "\x01\x02doc", ""},
      {"not base64!", "base64", "", "decode OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_FILE as base64: "},
      {b64, "hex", "", "OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_ENCODING must be one of auto, raw, or base64"},
      {" \n\t", "raw", "", "OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_FILE is empty"},
  };
  for (const auto& c : cases) {
    std::string path = dir.WriteFile("doc", c.content);
    auto doc = readAWSNitroAttestationDocument(path, c.encoding);
    if (c.err.empty()) {
      ASSERT_TRUE(doc) << c.content << ": " << Fail(doc);
      EXPECT_EQ(std::string(doc->begin(), doc->end()), c.want);
    } else {
      ASSERT_FALSE(doc) << c.content;
      // A prefix is compared because the text after it comes from the decoder or the operating
      // system.
      EXPECT_TRUE(Fail(doc).starts_with(c.err)) << Fail(doc);
    }
  }
  auto missing = readAWSNitroAttestationDocument(dir.Join("none"), "");
  EXPECT_TRUE(Fail(missing).starts_with("read OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_FILE: "));
}

TEST(AWSNitroProvider, Construction) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("doc", "document");
  // Each row adds one variable to the row before, so the errors also fix the order of the checks:
  // key id, document file, then unwrap command. The last row shows that the program is looked up
  // at construction and that the message quotes its first word without the arguments.
  struct Case {
    base::env::MapEnv env;
    std::string err;
  } cases[] = {
      {{}, "OMBRIX_KEY_PROVIDER=aws-nitro requires OMBRIX_AWS_KMS_KEY_ID"},
      {{{"OMBRIX_AWS_KMS_KEY_ID", "k"}},
       "OMBRIX_KEY_PROVIDER=aws-nitro requires OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_FILE"},
      {{{"OMBRIX_AWS_KMS_KEY_ID", "k"}, {"OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_FILE", doc}},
       "OMBRIX_KEY_PROVIDER=aws-nitro requires OMBRIX_AWS_NITRO_RECIPIENT_UNWRAP_COMMAND"},
      {{{"OMBRIX_AWS_KMS_KEY_ID", "k"},
        {"OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_FILE", doc},
        {"OMBRIX_AWS_NITRO_RECIPIENT_UNWRAP_COMMAND", "no-such-unwrap-program-x -d"}},
       "OMBRIX_AWS_NITRO_RECIPIENT_UNWRAP_COMMAND executable \"no-such-unwrap-program-x\": "},
  };
  for (const auto& c : cases) {
    Env e;
    e.env = c.env;
    e.Install();
    auto p = newAWSNitroKeyProviderFromEnv();
    ASSERT_FALSE(p) << c.err;
    EXPECT_TRUE(Fail(p).starts_with(c.err)) << Fail(p);
  }
}

TEST(AWSNitroProvider, UnsealThroughTheUnwrapProgram) {
  testsupport::TempDir dir;
  std::string doc = dir.WriteFile("doc", "document");
  // Far longer than the 512 bytes of stderr that an error message keeps, so the failing script's
  // message must end in the truncation mark.
  std::string longErr(2000, 'e');
  // The command gets the recipient ciphertext on stdin and answers with the key on stdout. The
  // second row has a working command, yet must fail because the host saw the plaintext. The
  // scripts probe the limits: 4097 bytes is one over the output cap, 31 is one short of a key, and
  // none.sh exits at once without output. Mode 0700 makes them executable.
  struct Case {
    std::string command;
    bool hostPlaintext;
    std::string err;  // prefix; empty: the key comes back
  } cases[] = {
      {"tail -c 32", false, ""},
      {"tail -c 32", true, "aws nitro kms decrypt returned host plaintext; expected attested CiphertextForRecipient"},
      {dir.WriteFile("fail.sh", "#!/bin/sh\ncat >/dev/null\nprintf '" + longErr + "' >&2\nexit 1\n", 0700), false,
       "aws nitro recipient unwrap: OMBRIX_AWS_NITRO_RECIPIENT_UNWRAP_COMMAND failed: exit status 1: " +
           std::string(512, 'e') + "...(truncated)"},
      {dir.WriteFile("big.sh", "#!/bin/sh\nhead -c 4097 /dev/zero\n", 0700), false,
       "aws nitro recipient unwrap: OMBRIX_AWS_NITRO_RECIPIENT_UNWRAP_COMMAND stdout exceeded 4096 bytes"},
      {dir.WriteFile("short.sh", "#!/bin/sh\ncat >/dev/null\nhead -c 31 /dev/zero\n", 0700), false,
       "aws nitro recipient unwrap returned state DEK size 31, want 32"},
      {dir.WriteFile("none.sh", "#!/bin/sh\nexit 0\n", 0700), false,
       "aws nitro recipient unwrap returned empty plaintext"},
  };
  for (const auto& c : cases) {
    Env e;
    e.env = {{"OMBRIX_AWS_KMS_KEY_ID", "k"},
             {"OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_FILE", doc},
             {"OMBRIX_AWS_NITRO_RECIPIENT_UNWRAP_COMMAND", c.command}};
    e.aws.hostPlaintext = c.hostPlaintext;
    e.Install();
    auto p = newAWSNitroKeyProviderFromEnv();
    ASSERT_TRUE(p) << Fail(p);
    // Sealing needs no unwrap program, so this succeeds in the failing rows too, and the error can
    // be pinned on Unseal.
    auto record = (*p)->Seal({}, Key(9), kContext);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Provider, "aws-nitro");
    auto key = (*p)->Unseal({}, *record);
    if (c.err.empty()) {
      ASSERT_TRUE(key) << Fail(key);
      EXPECT_TRUE(std::ranges::equal(key->span(), Key(9).span()));
      // An unseal that forgot the recipient would get the bare key from the fake, so the request
      // itself is checked for the attestation document and algorithm.
      ASSERT_TRUE(e.aws.lastDecrypt->Recipient);
      EXPECT_EQ(e.aws.lastDecrypt->Recipient->KeyEncryptionAlgorithm, "RSAES_OAEP_SHA_256");
      EXPECT_EQ(std::string(e.aws.lastDecrypt->Recipient->AttestationDocument.begin(),
                            e.aws.lastDecrypt->Recipient->AttestationDocument.end()),
                "document");
    } else {
      ASSERT_FALSE(key) << c.command;
      EXPECT_TRUE(Fail(key).starts_with(c.err)) << Fail(key);
    }
  }
}

TEST(AWSNitroProvider, StderrSuffix) {
  EXPECT_EQ(commandStderrSuffix(" \n"), "");
  // The invalid byte FF becomes the replacement character, three bytes in UTF-8, so that the error
  // text stays valid UTF-8.
  EXPECT_EQ(commandStderrSuffix(" bad\xff \n"), ": bad\xEF\xBF\xBD");
  // A cut never splits a character: 511 ASCII bytes and a two-byte one leave 511.
  std::string s = std::string(511, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(commandStderrSuffix(s), ": " + std::string(511, 'a') + "...(truncated)");
}

// ---- gcp-confidential-space

std::string Token(std::string_view payload, bool padded = false) {
  // Only the middle segment varies; the first and last are the same fixed text in each token. The
  // padded form appends "=", which the unpadded base64url of a JWT does not allow.
  std::string mid = base::EncodeBase64(payload, base::Base64::kRawURL);
  if (padded) mid += "=";
  return "eyJhbGciOiJSUzI1NiJ9." + mid + ".c2ln";
}

std::string Claims(int64_t exp, std::string_view account = "sa@p.iam.gserviceaccount.com",
                   std::string_view swname = "CONFIDENTIAL_SPACE", std::string_view dbg = "disabled-since-boot",
                   std::string_view support = "STABLE", std::string_view digest = "sha256:abc") {
  // The defaults describe a token that passes, so a row needs to spell out just the claim it
  // breaks. LATEST is present in each token, which shows that it cannot replace STABLE, and
  // "extra" is a claim the reader has to tolerate.
  return base::Sprintf(
      R"({"exp":%d,"swname":%q,"dbgstat":%q,"google_service_accounts":[%q],"extra":{"x":1},)"
      R"("submods":{"confidential_space":{"support_attributes":["LATEST",%q]},"container":{"image_digest":%q}}})",
      exp, swname, dbg, account, support, digest);
}

TEST(GCPConfidentialSpaceProvider, Attestation) {
  testsupport::TempDir dir;
  // Must equal the start time of the clock in Env, since the expiry rows are computed from it.
  const int64_t now = 1'800'000'000;
  // The first two rows fix the leeway: a token 29 seconds past exp still passes, one 30 seconds
  // past does not. Later rows break one claim each, and "SA@" against "sa@" shows that account
  // names are compared with case. Two or four segments are refused before any decoding.
  struct Case {
    std::string token;
    std::string err;
  } cases[] = {
      {Token(Claims(now - 29)), ""},
      {Token(Claims(now - 30)), base::Sprintf("gcp confidential space attestation expired at %d", now - 30)},
      {Token(R"({"swname":"CONFIDENTIAL_SPACE"})"), "gcp confidential space attestation missing exp claim"},
      {Token(Claims(now + 60, "sa@p.iam.gserviceaccount.com", "GCE")),
       "gcp confidential space attestation swname = \"GCE\", want CONFIDENTIAL_SPACE"},
      {Token(Claims(now + 60, "sa@p.iam.gserviceaccount.com", "CONFIDENTIAL_SPACE", "enabled")),
       "gcp confidential space debug status dbgstat = \"enabled\", want disabled-since-boot"},
      {Token(Claims(now + 60, "sa@p.iam.gserviceaccount.com", "CONFIDENTIAL_SPACE", "disabled-since-boot", "USABLE")),
       "gcp confidential space attestation missing STABLE support attribute"},
      {Token(Claims(now + 60, "sa@p.iam.gserviceaccount.com", "CONFIDENTIAL_SPACE", "disabled-since-boot", "STABLE",
                    "sha256:other")),
       "gcp confidential space image_digest = \"sha256:other\", want \"sha256:abc\""},
      {Token(Claims(now + 60, "SA@p.iam.gserviceaccount.com")),
       "gcp confidential space service account \"sa@p.iam.gserviceaccount.com\" missing from attestation"},
      {"a.b", "OMBRIX_GCP_CONFIDENTIAL_SPACE_TOKEN_FILE must contain a JWT attestation token"},
      {"a.b.c.d", "OMBRIX_GCP_CONFIDENTIAL_SPACE_TOKEN_FILE must contain a JWT attestation token"},
      {Token(Claims(now + 60) + " ", true), "decode gcp confidential space attestation token payload: "},
      {Token("[1]"), "parse gcp confidential space attestation token claims: "},
  };
  for (const auto& c : cases) {
    Env e;
    e.env = {{"OMBRIX_GCP_KMS_KEY_NAME", "k"},
             {"OMBRIX_GCP_CONFIDENTIAL_SPACE_TOKEN_FILE", dir.WriteFile("token", "\n" + c.token + "\n")},
             {"OMBRIX_GCP_CONFIDENTIAL_SPACE_IMAGE_DIGEST", " sha256:abc "},
             {"OMBRIX_GCP_CONFIDENTIAL_SPACE_SERVICE_ACCOUNT", "sa@p.iam.gserviceaccount.com"}};
    e.Install();
    auto p = newGCPConfidentialSpaceKeyProviderFromEnv();
    if (c.err.empty()) {
      ASSERT_TRUE(p) << Fail(p);
      auto record = (*p)->Seal({}, Key(), kContext);
      ASSERT_TRUE(record) << Fail(record);
      EXPECT_EQ(record->Provider, "gcp-confidential-space");
      // A token that expires meanwhile stops the provider before any service call.
      e.clock.Advance(base::kSecond);
      auto key = (*p)->Unseal({}, *record);
      EXPECT_EQ(Fail(key), base::Sprintf("gcp confidential space attestation expired at %d", now - 29));
      // The single client belongs to the Seal. The attestation is checked again before Unseal
      // opens one of its own.
      EXPECT_EQ(e.gcp.clients, 1);
    } else {
      ASSERT_FALSE(p) << c.token;
      EXPECT_TRUE(Fail(p).starts_with(c.err)) << Fail(p);
      // A bad attestation is found at construction, before a KMS client is opened.
      EXPECT_EQ(e.gcp.clients, 0);
    }
  }
}

TEST(GCPConfidentialSpaceProvider, RequiresExpectations) {
  Env e;
  // The token file variable stays unset throughout, yet the errors name the digest and then the
  // account, so these two expectations are demanded ahead of any complaint about the token.
  e.env = {{"OMBRIX_GCP_KMS_KEY_NAME", "k"}};
  e.Install();
  EXPECT_EQ(Fail(newGCPConfidentialSpaceKeyProviderFromEnv()),
            "OMBRIX_KEY_PROVIDER=gcp-confidential-space requires OMBRIX_GCP_CONFIDENTIAL_SPACE_IMAGE_DIGEST");
  e.env.Set("OMBRIX_GCP_CONFIDENTIAL_SPACE_IMAGE_DIGEST", "d");
  EXPECT_EQ(Fail(newGCPConfidentialSpaceKeyProviderFromEnv()),
            "OMBRIX_KEY_PROVIDER=gcp-confidential-space requires OMBRIX_GCP_CONFIDENTIAL_SPACE_SERVICE_ACCOUNT");
}

}  // namespace
}  // namespace connector::agentstate
