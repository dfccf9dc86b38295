/*
 * Keeps header fields under one canonical spelling, so lookups ignore the case of a token name.
 * Every method that takes a key runs it through CanonicalHeaderKey before touching the map; a key
 * that is not a token is matched byte for byte. Storing does not validate: the two Valid functions
 * are separate checks for the caller to make.
 */
#include "base/http/header.h"

namespace base::http {
namespace {

bool TokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!TokenByte(static_cast<unsigned char>(c))) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  // upper holds at the start and right after each '-', so "x-rEQUEST-id" becomes "X-Request-Id".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!TokenByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string Header::Get(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  // A field whose first value is empty reads the same as an absent one; Has tells them apart.
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}

void Header::Set(std::string_view key, std::string value) { m_[CanonicalHeaderKey(key)] = {std::move(value)}; }
void Header::Add(std::string_view key, std::string value) { m_[CanonicalHeaderKey(key)].push_back(std::move(value)); }

void Header::Del(std::string_view key) {
  auto it = m_.find(CanonicalHeaderKey(key));
  if (it != m_.end()) m_.erase(it);
}

bool Header::Has(std::string_view key) const { return m_.find(CanonicalHeaderKey(key)) != m_.end(); }

}  // namespace base::http
