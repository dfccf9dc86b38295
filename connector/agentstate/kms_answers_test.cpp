/*
 * Checks the answer readers on literal JSON bodies: which members they pick out and decode, what
 * an absent member leaves behind, and which values they refuse. No network or key is involved.
 */
#include "connector/agentstate/kms_answers.h"

#include <gtest/gtest.h>

namespace connector::agentstate {
namespace {

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(KMSAnswers, AWS) {
  auto enc = readAWSKMSEncryptAnswer(R"({"CiphertextBlob":"YWJj","KeyId":"arn:k","EncryptionAlgorithm":"SYMMETRIC_DEFAULT"})");
  ASSERT_TRUE(enc);
  EXPECT_EQ(Str(enc->CiphertextBlob), "abc");
  auto dec = readAWSKMSDecryptAnswer(R"({"CiphertextForRecipient":"eHl6","KeyId":"k"})");
  ASSERT_TRUE(dec);
  // An absent member is no error: the plaintext stays empty, and it is left to the caller to
  // decide whether that is acceptable.
  EXPECT_TRUE(dec->Plaintext.empty());
  EXPECT_EQ(Str(dec->CiphertextForRecipient), "xyz");
  dec = readAWSKMSDecryptAnswer(R"({"Plaintext":"cHQ="})");
  ASSERT_TRUE(dec);
  EXPECT_EQ(Str(dec->Plaintext.span()), "pt");
  // In order: a wrong type, a blank inside the Base64, an array in place of an object, a truncated
  // object and an empty body.
  for (std::string_view bad : {R"({"CiphertextBlob":5})", R"({"CiphertextBlob":"YW Jj"})", "[]", "{", ""}) {
    EXPECT_FALSE(readAWSKMSEncryptAnswer(bad)) << bad;
  }
  EXPECT_FALSE(readAWSKMSDecryptAnswer(R"({"Plaintext":true})"));
  EXPECT_FALSE(readAWSKMSDecryptAnswer(std::string(kMaxKMSAnswerBytes + 1, ' ')));
}

TEST(KMSAnswers, GCPChecksums) {
  auto enc = readGCPKMSEncryptAnswer(
      R"({"name":"k","ciphertext":"YWJj","ciphertextCrc32c":"4294967295","verifiedPlaintextCrc32c":true})");
  ASSERT_TRUE(enc);
  EXPECT_EQ(Str(enc->ciphertext), "abc");
  // 4294967295 is 2^32 - 1, the largest checksum that fits.
  EXPECT_EQ(enc->ciphertext_crc32c, 0xFFFFFFFFu);
  EXPECT_TRUE(enc->verified_plaintext_crc32c);
  EXPECT_FALSE(enc->verified_additional_authenticated_data_crc32c);
  auto noCRC = readGCPKMSEncryptAnswer(R"({"ciphertext":"YWJj"})");
  ASSERT_TRUE(noCRC);
  EXPECT_FALSE(noCRC->ciphertext_crc32c);
  auto dec = readGCPKMSDecryptAnswer(R"({"plaintext":"cHQ=","plaintextCrc32c":12})");
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->plaintext_crc32c, 12u);
  // 4294967296 is one past the largest value. Signs and exponents fail the digits-only test,
  // although a bare number such as 12 is accepted above.
  for (std::string_view bad : {R"({"plaintextCrc32c":"4294967296"})", R"({"plaintextCrc32c":"-1"})",
                               R"({"plaintextCrc32c":"+1"})", R"({"plaintextCrc32c":"1e3"})",
                               R"({"plaintextCrc32c":true})", R"({"plaintext":[1]})"}) {
    EXPECT_FALSE(readGCPKMSDecryptAnswer(bad)) << bad;
  }
  EXPECT_FALSE(readGCPKMSEncryptAnswer(R"({"verifiedPlaintextCrc32c":"true"})"));
}

}  // namespace
}  // namespace connector::agentstate
