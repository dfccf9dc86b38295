// The attested providers. aws-nitro seals like aws-kms but unseals by having the service encrypt
// the data key to the enclave's attested public key and an operator's program decrypt it inside
// the enclave. gcp-confidential-space is gcp-kms behind local checks of the launcher's
// attestation claims; the key's release itself is enforced by workload identity and IAM.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/encoding.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "connector/agentstate/cloud_kms.h"
#include "connector/agentstate/cloud_kms_internal.h"
#include "connector/agentstate/internal.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;

namespace {

// Builds two key providers from environment variables and wraps an existing cloud KMS provider in
// each. The nitro path loads an attestation document once, sends it with each decrypt request,
// pipes the returned ciphertext through a child process and accepts only a 32-byte key from it.
// The confidential-space path re-reads the launcher's token and checks its claims before each seal
// and unseal, then hands the work to the inner provider. Both factories refuse incomplete
// configuration, so a provider they return has had its settings checked.
constexpr size_t kMaxAttestationFile = 1 << 20;
// Stderr is kept only for error messages; what comes after the first 65536 bytes is read and
// dropped.
constexpr size_t kMaxStderrKept = 64 << 10;
// Counts bytes of the trimmed text; the leading ": " and the truncation mark come on top.
constexpr size_t kStderrSuffixMax = 512;
constexpr size_t kDataKeySize = 32;
// Tolerates a clock that runs somewhat ahead of the token issuer's.
constexpr int64_t kTokenExpiryGraceSeconds = 30;

// A relative path is taken from the working directory and links are followed, with at most 1 MiB
// accepted.
base::Result<std::string> readWholeFile(std::string_view path) {
  return base::fs::ReadFileAt(AT_FDCWD, path, kMaxAttestationFile, base::fs::Follow::kYes);
}

}  // namespace

// ---- aws-nitro

base::Result<std::vector<uint8_t>> readAWSNitroAttestationDocument(std::string_view path,
                                                                  std::string_view encoding) {
  // The file is read and checked for content before the encoding is looked at, so a missing or
  // blank file is reported ahead of a misspelt encoding.
  auto content = readWholeFile(path);
  if (!content) return std::unexpected(Errorf("read %s: %w", kEnvNitroDocumentFile, content.error()));
  std::string_view trimmed = base::TrimSpace(*content);
  if (trimmed.empty()) return std::unexpected(Errorf("%s is empty", kEnvNitroDocumentFile));
  // Raw keeps the untrimmed content, because a binary document may begin or end with bytes that
  // look like white space. Only the base64 attempts use the trimmed view.
  std::vector<uint8_t> raw(content->begin(), content->end());
  std::string enc = base::ToLower(base::TrimSpace(encoding));
  if (enc.empty() || enc == "raw") return raw;
  // Auto never fails on the encoding: content that does not decode, or decodes to nothing, is
  // passed on as raw bytes. A file holding "aGVsbG8=" and a newline gives the 5 bytes "hello" here
  // but all 9 bytes under raw.
  if (enc == "auto") {
    auto decoded = base::DecodeBase64(trimmed);
    if (!decoded || decoded->empty()) return raw;
    return std::move(*decoded);
  }
  // Unlike auto, an explicit base64 turns a decoding failure into an error instead of falling back
  // to the raw bytes.
  if (enc == "base64") {
    auto decoded = base::DecodeBase64(trimmed);
    if (!decoded) return std::unexpected(Errorf("decode %s as base64: %w", kEnvNitroDocumentFile, decoded.error()));
    if (decoded->empty()) {
      return std::unexpected(Errorf("%s decoded to empty attestation document", kEnvNitroDocumentFile));
    }
    return std::move(*decoded);
  }
  return std::unexpected(Errorf("%s must be one of auto, raw, or base64", kEnvNitroDocumentEncoding));
}

// Reads fd to its end but keeps at most limit + 1 bytes. The caller must look at err and exceeded
// before using bytes, since both cases still return what was read.
BoundedOutput readBoundedCommandOutput(int fd, size_t limit) {
  BoundedOutput out;
  // The one extra byte tells output of exactly limit bytes from longer output. With a limit of 4,
  // four bytes leave n at 4 and end by end of file, while a fifth makes n 5 and sets exceeded.
  base::SecretBytes buf(limit + 1);
  size_t n = 0;
  while (n < buf.size()) {
    auto got = base::fs::Read(fd, buf.mutable_span().subspan(n));
    if (!got) {
      out.err = got.error();
      break;
    }
    if (*got == 0) break;
    n += *got;
  }
  if (!out.err && n > limit) {
    out.exceeded = true;
    // The rest is read and thrown away so that the writing program does not block on a full pipe;
    // otherwise the caller's wait for its exit could hang.
    uint8_t sink[4096];
    for (;;) {
      auto got = base::fs::Read(fd, sink);
      if (!got) {
        out.err = got.error();
        break;
      }
      if (*got == 0) break;
    }
  }
  out.bytes = base::SecretBytes(buf.span().first(std::min(n, limit + 1)));
  return out;
}

// Turns captured stderr into a tail for an error message, or into nothing when it is blank, so
// callers can append it unconditionally.
std::string commandStderrSuffix(std::string_view stderrBytes) {
  std::string text(base::TrimSpace(base::unicode::ReplaceInvalid(stderrBytes)));
  if (text.empty()) return "";
  if (text.size() > kStderrSuffixMax) {
    // Steps back over UTF-8 continuation bytes so the cut never splits a character. If a
    // three-byte character fills offsets 511 to 513, the byte at 512 is a continuation, cut
    // becomes 511 and the whole character is dropped.
    size_t cut = kStderrSuffixMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = kStderrSuffixMax;
    text = text.substr(0, cut) + "...(truncated)";
  }
  return ": " + text;
}

// Checks the command line once and returns a callable that starts a new process on each call. The
// words are split on white space and no shell is involved, so quotes, variables and redirections
// in the setting have no special meaning.
base::Result<RecipientUnwrap> awsNitroRecipientUnwrapCommand(std::string_view commandLine) {
  std::vector<std::string_view> words = base::Fields(commandLine);
  if (words.empty()) return std::unexpected(Errorf("%s is empty", kEnvNitroUnwrapCommand));
  auto path = base::exec::LookPath(words[0]);
  if (!path) {
    return std::unexpected(Errorf("%s executable %q: %w", kEnvNitroUnwrapCommand, words[0], path.error()));
  }
  base::exec::Cmd cmd;
  cmd.path = *path;
  // The first word goes in as well, since the argument list starts with the program's own name as
  // configured while cmd.path holds the resolved file.
  for (std::string_view w : words) cmd.args.emplace_back(w);
  cmd.std_in = base::exec::Stdio::Pipe();
  cmd.std_out = base::exec::Stdio::Pipe();
  cmd.std_err = base::exec::Stdio::Pipe();
  return RecipientUnwrap([cmd](const base::Context& ctx, base::ByteSpan ciphertext) -> base::Result<base::SecretBytes> {
    auto started = base::exec::Start(ctx, cmd);
    if (!started) return std::unexpected(Errorf("%s start: %w", kEnvNitroUnwrapCommand, started.error()));
    base::exec::Process& proc = *started;
    // Standard input and error move on their own threads so that no pipe fills up.
    std::string input(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size());
    // The thread owns its copy of the ciphertext but borrows proc, so it must be joined before
    // this call returns. Closing standard input at the end is what gives the program its end of
    // file; without it, a program that reads to the end would wait forever.
    std::thread writer([&proc, input = std::move(input)] {
      size_t done = 0;
      while (done < input.size()) {
        // A program that exits early must show up as a failed write here, not as a SIGPIPE that
        // would end the whole process.
        ssize_t n = base::exec::WriteNoSigpipe(proc.Stdin().Get(), input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program stopped reading: its exit status tells the rest
        done += static_cast<size_t>(n);
      }
      (void)proc.Stdin().Close();
    });
    std::string errText;
    // Keeps reading after the cap is reached, because a program blocked on a full stderr pipe
    // would never finish. With 65000 bytes held, only 536 of the next 4096 are appended.
    std::thread errReader([&proc, &errText] {
      char buf[4096];
      for (;;) {
        auto got = base::fs::Read(proc.Stderr().Get(), std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
        if (!got || *got == 0) break;
        if (errText.size() < kMaxStderrKept) errText.append(buf, std::min(*got, kMaxStderrKept - errText.size()));
      }
    });
    // Standard output is drained on the calling thread before the wait, as a program still writing
    // to a full pipe could not exit.
    BoundedOutput out = readBoundedCommandOutput(proc.Stdout().Get(), kUnwrapOutputLimit);
    (void)proc.Stdout().Close();
    auto status = proc.Wait();
    // Both threads use proc, and the reader fills errText, so the joins must come before errText
    // is read and before any return below.
    writer.join();
    errReader.join();
    std::string suffix = commandStderrSuffix(errText);
    // A read error is reported first, then excess output, then the exit status. Each failing
    // branch wipes the output, since even a failed program may have written key bytes.
    if (out.err) {
      out.bytes.Wipe();
      return std::unexpected(Errorf("%s read stdout: %w%s", kEnvNitroUnwrapCommand, out.err, suffix));
    }
    if (out.exceeded) {
      out.bytes.Wipe();
      return std::unexpected(Errorf("%s stdout exceeded %d bytes%s", kEnvNitroUnwrapCommand,
                                    static_cast<int64_t>(kUnwrapOutputLimit), suffix));
    }
    Error failed = status ? status->Err() : status.error();
    if (failed) {
      out.bytes.Wipe();
      return std::unexpected(Errorf("%s failed: %w%s", kEnvNitroUnwrapCommand, failed, suffix));
    }
    return std::move(out.bytes);
  });
}

namespace {

// The inner provider does the sealing and supplies the client; only Unseal differs, needing both
// document and unwrap, which the factory below fills in.
class awsNitroKeyProvider : public KeyProvider {
 public:
  awsKMSKeyProvider kms;
  std::vector<uint8_t> document;
  RecipientUnwrap unwrap;

  std::string Name() const override { return std::string(kProviderAWSNitro); }
  base::Result<SealedPrivateKey> Seal(const base::Context& ctx, base::ByteSpan plaintext,
                                      const ContextMap& context) const override {
    return kms.Seal(ctx, plaintext, context);
  }
  base::Result<base::SecretBytes> Unseal(const base::Context& ctx, const SealedPrivateKey& record) const override {
    // The checks that need no network come first, so a foreign record or an unconfigured provider
    // fails before a request is sent.
    if (Error err = providerMismatch(record, Name())) return std::unexpected(err);
    if (document.empty()) return std::unexpected(Errorf("%s attestation document is empty", kProviderAWSNitro));
    if (!unwrap) return std::unexpected(Errorf("%s recipient unwrap command is not configured", kProviderAWSNitro));
    auto blob = sealedCiphertextBytes(record);
    if (!blob) return std::unexpected(blob.error());
    // Region, key and encryption context come from the record and not from the current settings,
    // so state is opened with the values it was sealed under.
    auto c = kms.client(ctx, base::TrimSpace(record.Region));
    if (!c) return std::unexpected(c.error());
    AWSKMSDecryptRequest req{std::move(*blob), record.EncryptionContext, record.KeyID,
                             AWSKMSRecipient{document, "RSAES_OAEP_SHA_256"}};
    auto out = c->client->Decrypt(ctx, req);
    if (!out) return std::unexpected(Errorf("aws nitro kms decrypt: %w", out.error()));
    if (!*out) return std::unexpected(base::NewError("aws nitro kms decrypt returned nil response"));
    AWSKMSDecryptResponse& r = **out;
    // A request that names a recipient should be answered with ciphertext only. Plaintext here
    // means the attestation was not applied, so it is wiped and refused even if the recipient
    // ciphertext is present too.
    if (!r.Plaintext.empty()) {
      r.Plaintext.Wipe();
      return std::unexpected(base::NewError(
          "aws nitro kms decrypt returned host plaintext; expected attested CiphertextForRecipient"));
    }
    if (r.CiphertextForRecipient.empty()) {
      return std::unexpected(base::NewError("aws nitro kms decrypt returned empty CiphertextForRecipient"));
    }
    auto key = unwrap(ctx, r.CiphertextForRecipient);
    if (!key) return std::unexpected(Errorf("aws nitro recipient unwrap: %w", key.error()));
    if (key->empty()) return std::unexpected(base::NewError("aws nitro recipient unwrap returned empty plaintext"));
    // The program must print the raw key and nothing else: 32 bytes followed by a newline make 33
    // and are refused.
    if (key->size() != kDataKeySize) {
      // Taken before the wipe so that the message does not depend on what Wipe leaves behind.
      const auto size = static_cast<int64_t>(key->size());
      key->Wipe();
      return std::unexpected(Errorf("aws nitro recipient unwrap returned state DEK size %d, want %d", size,
                                    static_cast<int64_t>(kDataKeySize)));
    }
    return std::move(*key);
  }
};

}  // namespace

base::Result<std::shared_ptr<KeyProvider>> newAWSNitroKeyProviderFromEnv() {
  auto p = std::make_shared<awsNitroKeyProvider>();
  // Unseal compares records with this provider's name, so the inner provider is given the same
  // name.
  p->kms.name = std::string(kProviderAWSNitro);
  p->kms.keyID = envTrimmed(kEnvAWSKMSKeyID);
  if (p->kms.keyID.empty()) return std::unexpected(missingVariable(kProviderAWSNitro, kEnvAWSKMSKeyID));
  std::string file = envTrimmed(kEnvNitroDocumentFile);
  if (file.empty()) return std::unexpected(missingVariable(kProviderAWSNitro, kEnvNitroDocumentFile));
  // Read once here and held for the provider's life; a later change to the file has no effect on
  // this provider.
  auto doc = readAWSNitroAttestationDocument(file, envTrimmed(kEnvNitroDocumentEncoding));
  if (!doc) return std::unexpected(doc.error());
  p->document = std::move(*doc);
  std::string command = envTrimmed(kEnvNitroUnwrapCommand);
  if (command.empty()) return std::unexpected(missingVariable(kProviderAWSNitro, kEnvNitroUnwrapCommand));
  auto unwrap = awsNitroRecipientUnwrapCommand(command);
  if (!unwrap) return std::unexpected(unwrap.error());
  p->unwrap = std::move(*unwrap);
  // The region is optional, so unlike the other settings an empty one is not refused here.
  p->kms.region = envTrimmed(kEnvAWSKMSRegion);
  return p;
}

// ---- gcp-confidential-space

base::Result<gcpConfidentialSpaceClaims> parseGCPConfidentialSpaceClaims(std::string_view token) {
  // A JWT is header, payload and signature joined by dots. Only the payload is decoded; the other
  // two parts are merely counted.
  std::vector<std::string_view> parts = base::Split(token, ".");
  if (parts.size() != 3) {
    return std::unexpected(Errorf("%s must contain a JWT attestation token", kEnvConfidentialSpaceTokenFile));
  }
  auto payload = base::DecodeBase64String(parts[1], base::Base64::kRawURL);
  if (!payload) {
    return std::unexpected(Errorf("decode gcp confidential space attestation token payload: %w", payload.error()));
  }
  gcpConfidentialSpaceClaims claims;
  auto tree = base::json::Parse(*payload);
  Error err = tree ? Error() : tree.error();
  if (!err) {
    // Claims that are absent leave their fields as they were, so parsing succeeds without them. It
    // is Validate that refuses a zero exp or a string that differs from the expected one.
    base::json::ObjectReader r(*tree, base::json::Mode::kLenient);
    r.Optional("exp", &claims.exp);
    r.Optional("swname", &claims.swname);
    r.Optional("dbgstat", &claims.dbgstat);
    r.Optional("google_service_accounts", &claims.google_service_accounts);
    r.Optional("submods", [&](base::json::ObjectReader& s) {
      s.Optional("confidential_space",
                 [&](base::json::ObjectReader& c) { c.Optional("support_attributes", &claims.support_attributes); });
      s.Optional("container", [&](base::json::ObjectReader& c) { c.Optional("image_digest", &claims.image_digest); });
    });
    err = r.Finish();
  }
  if (err) return std::unexpected(Errorf("parse gcp confidential space attestation token claims: %w", err));
  return claims;
}

// Reads the token file afresh on each call, so a renewed token is picked up without rebuilding the
// provider. The first failed check is returned, and an empty error means that all passed.
Error gcpConfidentialSpaceAttestation::Validate() const {
  std::string digest(base::TrimSpace(ExpectedImageDigest));
  std::string account(base::TrimSpace(ExpectedServiceAccount));
  if (digest.empty()) return missingVariable(kProviderGCPConfidentialSpace, kEnvConfidentialSpaceImageDigest);
  if (account.empty()) return missingVariable(kProviderGCPConfidentialSpace, kEnvConfidentialSpaceServiceAccount);
  std::string path(base::TrimSpace(TokenFile));
  if (path.empty()) path = kDefaultConfidentialSpaceTokenFile;
  auto content = readWholeFile(path);
  if (!content) return Errorf("read %s: %w", kEnvConfidentialSpaceTokenFile, content.error());
  auto claims = parseGCPConfidentialSpaceClaims(base::TrimSpace(*content));
  if (!claims) return claims.error();
  if (claims->exp == 0) return base::NewError("gcp confidential space attestation missing exp claim");
  // With exp at 1000 the token is accepted through second 1029 and refused from 1030 on.
  if (ops().clock().Now().Unix() >= claims->exp + kTokenExpiryGraceSeconds) {
    return Errorf("gcp confidential space attestation expired at %d", claims->exp);
  }
  if (claims->swname != "CONFIDENTIAL_SPACE") {
    return Errorf("gcp confidential space attestation swname = %q, want CONFIDENTIAL_SPACE", claims->swname);
  }
  if (claims->dbgstat != "disabled-since-boot") {
    return Errorf("gcp confidential space debug status dbgstat = %q, want disabled-since-boot", claims->dbgstat);
  }
  // One matching entry is enough, and other attributes in the list are ignored.
  if (std::ranges::find(claims->support_attributes, "STABLE") == claims->support_attributes.end()) {
    return base::NewError("gcp confidential space attestation missing STABLE support attribute");
  }
  // An exact text comparison, so the configured digest must have the same prefix and letter case
  // as the claim.
  if (claims->image_digest != digest) {
    return Errorf("gcp confidential space image_digest = %q, want %q", claims->image_digest, digest);
  }
  if (std::ranges::find(claims->google_service_accounts, account) == claims->google_service_accounts.end()) {
    return Errorf("gcp confidential space service account %q missing from attestation", account);
  }
  return {};
}

namespace {

// Checks the claims before every operation and not just at creation, so a long-lived provider
// stops sealing and unsealing once its token has expired and not been renewed.
class gcpConfidentialSpaceKeyProvider : public KeyProvider {
 public:
  gcpKMSKeyProvider kms;
  gcpConfidentialSpaceAttestation attestation;

  std::string Name() const override { return std::string(kProviderGCPConfidentialSpace); }
  base::Result<SealedPrivateKey> Seal(const base::Context& ctx, base::ByteSpan plaintext,
                                      const ContextMap& context) const override {
    if (Error err = attestation.Validate()) return std::unexpected(err);
    return kms.Seal(ctx, plaintext, context);
  }
  base::Result<base::SecretBytes> Unseal(const base::Context& ctx, const SealedPrivateKey& record) const override {
    if (Error err = attestation.Validate()) return std::unexpected(err);
    return kms.Unseal(ctx, record);
  }
};

}  // namespace

base::Result<std::shared_ptr<KeyProvider>> newGCPConfidentialSpaceKeyProviderFromEnv() {
  auto p = std::make_shared<gcpConfidentialSpaceKeyProvider>();
  p->kms.name = std::string(kProviderGCPConfidentialSpace);
  p->kms.keyName = envTrimmed(kEnvGCPKMSKeyName);
  if (p->kms.keyName.empty()) return std::unexpected(missingVariable(kProviderGCPConfidentialSpace, kEnvGCPKMSKeyName));
  p->attestation.TokenFile = envTrimmed(kEnvConfidentialSpaceTokenFile);
  // Validate would fall back to the same default, but storing it here lets the log entry below
  // name the file that was read.
  if (p->attestation.TokenFile.empty()) p->attestation.TokenFile = kDefaultConfidentialSpaceTokenFile;
  p->attestation.ExpectedImageDigest = envTrimmed(kEnvConfidentialSpaceImageDigest);
  p->attestation.ExpectedServiceAccount = envTrimmed(kEnvConfidentialSpaceServiceAccount);
  // Running the checks now makes a wrong digest, account or token fail at creation instead of at
  // the first seal or unseal.
  if (Error err = p->attestation.Validate()) return std::unexpected(err);
  base::log::Info(
      "gcp confidential space attestation claims checked locally (token signature not verified here); "
      "Cloud KMS key release is enforced by Workload Identity/IAM policy",
      {{"provider", std::string(kProviderGCPConfidentialSpace)}, {"token_file", p->attestation.TokenFile}});
  return p;
}

}  // namespace connector::agentstate
