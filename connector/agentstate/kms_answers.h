// Readers of the key services' JSON answers (AWS KMS JSON 1.1, Cloud KMS REST).
#pragma once

#include <string_view>

#include "connector/agentstate/cloud_kms.h"

namespace connector::agentstate {

inline constexpr size_t kMaxKMSAnswerBytes = 1 << 20;

base::Result<AWSKMSEncryptResponse> readAWSKMSEncryptAnswer(std::string_view body);
base::Result<AWSKMSDecryptResponse> readAWSKMSDecryptAnswer(std::string_view body);
base::Result<GCPEncryptResponse> readGCPKMSEncryptAnswer(std::string_view body);
base::Result<GCPDecryptResponse> readGCPKMSDecryptAnswer(std::string_view body);

}  // namespace connector::agentstate
