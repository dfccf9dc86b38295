// A bandwidth written as text ("1.5MB", "512KB") with its value in bytes per second.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::types {

inline constexpr int64_t MB = 1024 * 1024;
inline constexpr int64_t KB = 1024;

// The empty quantity (no limit) has empty text and 0 bytes.
class BandwidthQuantity {
 public:
  BandwidthQuantity() = default;

  // Reads text: a decimal number followed directly by "MB" or "KB" (letter case exact),
  // surrounding white space dropped. Empty text changes nothing. On failure the quantity is
  // unchanged: another ending is "unit not support", a number that does not parse is
  // `parsing "N": invalid syntax`, and a byte count that is not finite or not within a signed
  // 64-bit integer is "bandwidth quantity %q out of range".
  base::Error UnmarshalString(std::string_view text);

  // The text as read (trimmed).
  const std::string& String() const { return s_; }
  // Bytes: the number times its unit, cut toward zero.
  int64_t Bytes() const { return i_; }
  // Compares byte values: 1MB equals 1024KB.
  bool Equal(const BandwidthQuantity& other) const { return i_ == other.i_; }
  // Compares both the text and the value (a record's deep equality).
  bool operator==(const BandwidthQuantity&) const = default;

  // Always a JSON string: the kept text, "" when empty.
  void WriteJSON(base::json::Writer& w) const;
  // A null changes nothing; otherwise the value must be a string, read by UnmarshalString.
  base::Error ReadJSON(const base::json::Value& v, const util::jsonx::Options& options,
                       const std::string& path);

 private:
  std::string s_;
  int64_t i_ = 0;
};

// Two quantities that may be absent: equal when both are absent, or both present and Equal.
bool Equal(const BandwidthQuantity* a, const BandwidthQuantity* b);

}  // namespace tunnel::config::types
