// HTTP header fields with canonical names (Go's http.Header).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base::http {

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type". A name with a byte
// that is not a token character (a space, for instance) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);
// Whether name is a valid header field name (a non-empty token).
bool ValidHeaderName(std::string_view name);
// Whether value may be sent as a field value (no CR, LF or NUL).
bool ValidHeaderValue(std::string_view value);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value for key, or "".
  std::string Get(std::string_view key) const;
  // Every value for key (empty when absent).
  std::vector<std::string> Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  void clear() { m_.clear(); }
  // Fields in canonical-name order.
  const Map& map() const { return m_; }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  bool operator==(const Header&) const = default;

 private:
  Map m_;
};

}  // namespace base::http
