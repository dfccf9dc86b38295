// Fault switches of the stand-in: for the next N requests that match a method and path, answer
// with something a real service might send on a bad day instead of the route's own answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace standin {

struct Fault {
  // Which requests: the method ("" for any) and the exact path without query.
  std::string method;
  std::string path;
  // How many of them (at least 1).
  int count = 1;

  // The answer's status (a 3xx for a redirect, with a "Location" among the headers).
  int status = 500;
  // The body as given, or, when body_size is not negative, a JSON object {"data":"xx..."} of
  // exactly body_size bytes (at least 11) for size tests.
  std::string body;
  int64_t body_size = -1;
  // Extra header fields, in order ("Retry-After", "Location", "Content-Type", ...).
  std::vector<std::pair<std::string, std::string>> headers;

  // The Content-Length fields to send in place of the true one, verbatim; several values make
  // several fields. The connection is closed after such an answer.
  std::vector<std::string> content_lengths;
  // Send the body with chunked framing and no length.
  bool chunked = false;
  // Send the body gzip-compressed with "Content-Encoding: gzip" and the compressed length.
  bool gzip = false;
  // Send only this many bytes of the body (under the full declared length), then close.
  int64_t truncate_at = -1;
  // Wait this long (or until the client goes away or the server stops) before the answer's head,
  // or after the head and before the body.
  base::Duration stall;
  bool stall_after_headers = false;

  // When set (a JSON object): the route answers as usual and this is merged into its answer's
  // "data" (or "data.resource") as a JSON merge patch, null removing a member; status, body and
  // framing switches above are not used.
  std::string data_patch;
  // When set: the route runs first, changing what it changes, and then its answer is dropped for
  // the one above (a request the service committed but whose answer was lost or failed).
  bool apply_first = false;
};

// Parses the admin route's JSON form of a fault:
//   {"method":"GET","path":"/v1/me","count":1,"status":503,"body":"...","body_size":1048577,
//    "headers":{"Retry-After":"30"},"content_length":["2000000"],"chunked":false,"gzip":false,
//    "truncate_at":10,"stall_ms":5000,"stall_after_headers":true,"data_patch":{"crid":null},
//    "apply_first":true}
base::Result<Fault> ParseFault(std::string_view json);

// The body a fault sends (before gzip and truncation).
std::string FaultBody(const Fault& f);

// The JSON merge patch of RFC 7396 (null removes a member) applied to an answer's "data", or to
// "data.resource" when data holds a resource object (a data_patch fault). The body comes back
// unchanged when it is not such an answer.
std::string PatchAnswerData(std::string_view body, std::string_view patch);

// The armed faults; thread-safe.
class FaultSet {
 public:
  void Add(Fault f);
  void Clear();
  // The first armed fault for this request, used up once.
  std::optional<Fault> Take(std::string_view method, std::string_view path);

 private:
  std::mutex mu_;
  std::vector<Fault> faults_;
};

}  // namespace standin
