// Private to base's JSON files: small helpers that the tokenizer, the tree, the record readers
// and the writer share. Not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_tokenizer.h"

namespace base::json::internal {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline Error decodeError(const Kind& kind, std::string detail, std::string path = {},
                         size_t offset = DecodeError::kNoOffset) {
  return MakeError<DecodeError>(kind, std::move(detail), std::move(path), offset);
}

// Where the JSON number grammar stops scanning s at i.
enum class NumberScan : uint8_t { kOk, kBadChar, kEnd };
struct NumberResult {
  NumberScan status;
  size_t pos;              // the end of the number, or the offending position
  std::string_view where;  // for kBadChar
};

NumberResult scanNumber(std::string_view s, size_t i);

inline bool isIntegerLiteral(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace base::json::internal
