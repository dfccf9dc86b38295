// The strict reader of a cookie challenge: the body a cell or the hub sends (reply type 7)
// when it wants the sender to prove its source address before it answers.
//
// The body is exactly {"trxId":<counter of the request>,"cookie":"<padded standard Base64 of
// 32 bytes>"} in either order, nothing more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace sdk::relayknock::sessioncookie {

inline constexpr size_t kCookieSize = 32;

// A challenge that cannot be used. Its text is "malformed cookie challenge (CLASS): DETAIL";
// it wraps the malformed-reply sentinel of the knock codec. Classes: "body_parse", "counter",
// "cookie_encoding", "cookie_canonical", "cookie_length".
class Error : public base::ErrorValue {
 public:
  Error(std::string cls, std::string detail) : Class(std::move(cls)), Detail(std::move(detail)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  std::string Class;
  std::string Detail;
};

// Reads the challenge body and returns its 32-byte cookie, which the caller owns (it is wiped
// when dropped). expectedTrxID is the counter of the request being answered.
base::Result<base::SecretBytes> Parse(std::string_view body, uint64_t expectedTrxID);
inline base::Result<base::SecretBytes> Parse(base::ByteSpan body, uint64_t expectedTrxID) {
  return Parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
               expectedTrxID);
}

}  // namespace sdk::relayknock::sessioncookie
