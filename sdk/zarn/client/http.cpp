/*
 * Keeps header fields as an ordered list of name and value pairs, so repeated names survive, and
 * builds requests whose method and URL have been checked. Names are put into canonical form when
 * added, while lookup and removal ignore letter case, so a name that had to be stored as given is
 * still found.
 */
#include "sdk/zarn/client/http.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/http/url.h"
#include "base/strings.h"

namespace sdk::zarn {
namespace {

// The range check refuses controls, space, DEL and bytes from 0x80 up; what is left is printable
// ASCII, refused only when it is a separator.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

std::string HTTPHeader::CanonicalName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out) {
    if (!isTokenChar(c)) return out;  // not a valid field name: left as given
  }
  // A letter is raised at the start and after each hyphen and lowered elsewhere: "x-REQUEST-id"
  // becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string HTTPHeader::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HTTPHeader::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool HTTPHeader::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::EqualFold(f.first, name); });
}

void HTTPHeader::Set(std::string_view name, std::string value) {
  // Del drops every duplicate first, so the new value is the only one and sits at the end of the
  // order.
  Del(name);
  Add(name, std::move(value));
}

void HTTPHeader::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalName(name), std::move(value));
}

void HTTPHeader::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

void HTTPHeader::WipeValues() {
  // A plain memset just before clear() could be optimised away; OPENSSL_cleanse is not.
  for (auto& f : fields_) OPENSSL_cleanse(f.second.data(), f.second.size());
  fields_.clear();
}

base::Result<HTTPRequest> newHTTPRequest(const base::Context& ctx, std::string_view method,
                                         std::string_view url) {
  // The default comes before the token check because all_of is true for an empty range.
  if (method.empty()) method = "GET";
  if (!std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return std::unexpected(base::Errorf("net/http: invalid method %q", method));
  }
  auto parsed = base::http::Parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  HTTPRequest req;
  req.ctx = ctx;
  req.method = std::string(method);
  req.url = std::string(url);
  return req;
}

}  // namespace sdk::zarn
