// The HTTP seam of the SDK: the request and answer records the executor builds and reads, and
// `HTTPDoer`, the one operation that sends a request. The default doer (client.h) speaks
// HTTP/1.1 over TLS; tests and the command line hand in their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/io.h"

namespace sdk::zarn {

// Header fields in arrival order. Names are compared without regard to letter case and stored in
// their canonical form ("content-length" becomes "Content-Length").
class HTTPHeader {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Overwrites every value with zeros and removes the fields (for headers that held credentials).
  void WipeValues();
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

  static std::string CanonicalName(std::string_view name);

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HTTPRequest {
  base::Context ctx;
  std::string method;
  std::string url;  // absolute
  HTTPHeader header;
  std::string body;
  bool has_body = false;
};

struct HTTPResponse {
  int64_t status = 0;
  HTTPHeader header;
  // The body as it arrives; never absent in a response a doer returns.
  std::unique_ptr<base::net::ReadCloser> body;
  // The transport removed a content coding it had asked for; the declared length then describes
  // the coded bytes, not what body yields.
  bool uncompressed = false;
};

class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  // Sends req and returns the answer with its body unread, or the transport's error (the
  // context's error when req.ctx ends first).
  virtual base::Result<std::unique_ptr<HTTPResponse>> Do(HTTPRequest& req) = 0;
};

// Builds a request as the platform's request constructor does: the method must be an HTTP token
// ("" means GET) and the URL must parse as an absolute http or https URL with a host.
base::Result<HTTPRequest> newHTTPRequest(const base::Context& ctx, std::string_view method,
                                         std::string_view url);

}  // namespace sdk::zarn
