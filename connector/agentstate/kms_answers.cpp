// Readers of the two key services' JSON answers. Answers are read leniently (members the
// program does not use are ignored) but every member it uses must have its documented type.
#include <algorithm>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/kms_answers.h"

namespace connector::agentstate {

using base::Errorf;
namespace json = base::json;

namespace {

base::Result<json::Value> parseAnswer(std::string_view body) {
  if (body.size() > kMaxKMSAnswerBytes) return std::unexpected(base::NewError("answer exceeds 1 MiB"));
  return json::Parse(body);
}

// A Base64 member into bytes; absent or null leaves them empty.
bool readBytes(json::ObjectReader& r, std::string_view key, std::vector<uint8_t>* out) {
  std::optional<std::string> text;
  if (!r.Optional(key, &text) || !text) return r.ok();
  auto bytes = base::DecodeBase64(*text);
  if (!bytes) {
    r.Invalid(key, "not standard Base64");
    return false;
  }
  *out = std::move(*bytes);
  return true;
}

// A Base64 member holding key material: the decoded copy is wiped once it is moved into out.
void readSecret(json::ObjectReader& r, std::string_view key, base::SecretBytes* out) {
  std::vector<uint8_t> bytes;
  readBytes(r, key, &bytes);
  *out = base::SecretBytes(bytes);
  scrubBytes(bytes);
}

// A CRC-32C in the int64 wrapper: a decimal string (or number) from 0 to 2^32 - 1.
void readCRC(json::ObjectReader& r, std::string_view key, std::optional<uint32_t>* out) {
  const json::Value* v = r.Find(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString() && !v->IsNumber()) return r.Invalid(key, "checksum must be a decimal string");
  std::string_view text = v->Text();
  bool digits = !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  std::optional<int64_t> n = digits ? base::ParseInt(text) : std::nullopt;
  if (!n || *n > 0xFFFFFFFFLL) return r.Invalid(key, "checksum out of range");
  *out = static_cast<uint32_t>(*n);
}

}  // namespace

base::Result<AWSKMSEncryptResponse> readAWSKMSEncryptAnswer(std::string_view body) {
  auto tree = parseAnswer(body);
  if (!tree) return std::unexpected(tree.error());
  AWSKMSEncryptResponse out;
  json::ObjectReader r(*tree, json::Mode::kLenient);
  readBytes(r, "CiphertextBlob", &out.CiphertextBlob);
  if (auto err = r.Finish()) return std::unexpected(err);
  return out;
}

base::Result<AWSKMSDecryptResponse> readAWSKMSDecryptAnswer(std::string_view body) {
  auto tree = parseAnswer(body);
  if (!tree) return std::unexpected(tree.error());
  AWSKMSDecryptResponse out;
  json::ObjectReader r(*tree, json::Mode::kLenient);
  readSecret(r, "Plaintext", &out.Plaintext);
  readBytes(r, "CiphertextForRecipient", &out.CiphertextForRecipient);
  if (auto err = r.Finish()) {
    out.Plaintext.Wipe();
    return std::unexpected(err);
  }
  return out;
}

base::Result<GCPEncryptResponse> readGCPKMSEncryptAnswer(std::string_view body) {
  auto tree = parseAnswer(body);
  if (!tree) return std::unexpected(tree.error());
  GCPEncryptResponse out;
  json::ObjectReader r(*tree, json::Mode::kLenient);
  readBytes(r, "ciphertext", &out.ciphertext);
  readCRC(r, "ciphertextCrc32c", &out.ciphertext_crc32c);
  r.Optional("verifiedPlaintextCrc32c", &out.verified_plaintext_crc32c);
  r.Optional("verifiedAdditionalAuthenticatedDataCrc32c", &out.verified_additional_authenticated_data_crc32c);
  if (auto err = r.Finish()) return std::unexpected(err);
  return out;
}

base::Result<GCPDecryptResponse> readGCPKMSDecryptAnswer(std::string_view body) {
  auto tree = parseAnswer(body);
  if (!tree) return std::unexpected(tree.error());
  GCPDecryptResponse out;
  json::ObjectReader r(*tree, json::Mode::kLenient);
  readSecret(r, "plaintext", &out.plaintext);
  readCRC(r, "plaintextCrc32c", &out.plaintext_crc32c);
  if (auto err = r.Finish()) {
    out.plaintext.Wipe();
    return std::unexpected(err);
  }
  return out;
}

}  // namespace connector::agentstate
