/*
 * Reads and writes HTTP/1.1 messages directly on a connection. ReadRequest gathers bytes in the
 * caller's buffer, cuts one request off its front and leaves the rest, so the same buffer must be
 * passed for the whole life of a connection. WriteAnswer builds head and body, lets an optional
 * Fault bend lengths, coding and timing, and tells by its result whether the connection can be
 * used again. An answer's shared content is written as it is, unless a fault has it pulled into a
 * string first.
 */
#include "standin/framing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "standin/content.h"
#include "testsupport/gzip.h"

namespace standin {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
// Compared with the declared length before waiting for the body; exactly 8 MiB still passes.
constexpr size_t kMaxRequestBody = 8 * 1024 * 1024;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// HTTP gives 1xx, 204 and 304 answers no body, so WriteAnswer leaves out Content-Length for them
// when there is nothing to send.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Appends one read of at most 16 KiB. The callers loop until they have enough, and ReadRequest
// looks for ErrEOF among the errors passed on here.
base::Error readMore(base::net::Conn& conn, std::string& buf) {
  std::array<uint8_t, 16384> chunk;
  auto n = conn.Read(std::span<uint8_t>(chunk));
  if (!n) return n.error();
  buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  return {};
}

base::Error parseHead(std::string_view head, RestRequest& req) {
  auto lines = base::Split(head, "\r\n");
  auto parts = base::Split(lines[0], " ");
  // Exactly three parts are wanted, so an extra space in the line is refused. Both HTTP/1.0 and
  // HTTP/1.1 pass.
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1."))
    return base::NewError("bad request line");
  req.method = std::string(parts[0]);
  req.target = std::string(parts[1]);
  // "/a?b=1" gives path "/a" and query "b=1", while target keeps the whole text.
  auto pq = base::Cut(req.target, "?");
  req.path = std::string(pq.before);
  req.query = std::string(pq.after);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto kv = base::Cut(lines[i], ":");
    if (!kv.found) return base::NewError("bad header line");
    // Repeated fields stay separate entries, in the order received.
    req.headers.emplace_back(std::string(base::TrimSpace(kv.before)),
                             std::string(base::TrimSpace(kv.after)));
  }
  return {};
}

// Writes the body plainly or in chunks; false on a write error.
bool writeBody(base::net::Conn& conn, std::string_view body, bool chunked) {
  // Write returns an error that tests true on failure, hence the negation. An empty body counts as
  // written.
  if (!chunked) return body.empty() || !conn.Write(body);
  // The size line is hexadecimal: 20000 bytes go out as chunks of 4000 (16384) and e20 (3616). An
  // empty body sends only the closing zero chunk.
  for (size_t off = 0; off < body.size(); off += 16384) {
    const std::string_view piece = body.substr(off, 16384);
    if (conn.Write(base::Sprintf("%x\r\n", piece.size())) || conn.Write(piece) ||
        conn.Write(std::string_view("\r\n"))) {
      return false;
    }
  }
  return !conn.Write(std::string_view("0\r\n\r\n"));
}

// Writes shared content as it is: in-memory bytes in one call, a file in large pieces.
bool writeContent(base::net::Conn& conn, const Content& content) {
  if (const std::string* bytes = content.Memory())
    return bytes->empty() || !conn.Write(std::string_view(*bytes));
  constexpr size_t kFilePiece = 1 << 20;
  // Small files get a buffer of their own size instead of a full 1 MiB.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kFilePiece, content.Size())));
  for (uint64_t off = 0; off < content.Size();) {
    base::Result<size_t> n = content.ReadAt(off, piece);
    // Reading nothing before Size() is reached means the promised length cannot be met, so the
    // connection must not be reused. Short reads are fine, since off advances by what was read.
    if (!n || *n == 0) return false;
    if (conn.Write(std::span<const uint8_t>(piece.data(), *n))) return false;
    off += *n;
  }
  return true;
}

}  // namespace

// On success the bytes live only in body, and the reset makes WriteAnswer take its plain body
// path. On a read error the answer is left as it was.
base::Error InlineContent(Answer& answer) {
  if (!answer.content) return {};
  base::Result<std::string> bytes = answer.content->ReadAll();
  if (!bytes) return bytes.error();
  answer.body = std::move(*bytes);
  answer.content.reset();
  return {};
}

base::Result<RestRequest> ReadRequest(base::net::Conn& conn, std::string& buf) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked only while the blank line is missing, so body bytes behind a complete head do not
    // count against the limit.
    if (buf.size() > kMaxHead) return std::unexpected(base::NewError("request head too large"));
    if (base::Error err = readMore(conn, buf)) {
      // End of stream with nothing buffered is a normal close between requests; after part of a
      // head it is an error.
      if (buf.empty() && base::Is(err, base::ErrEOF)) return RestRequest{};
      return std::unexpected(err);
    }
  }
  RestRequest req;
  if (base::Error err = parseHead(std::string_view(buf).substr(0, end), req))
    return std::unexpected(err);
  // Must follow parseHead, whose view points into buf. The 4 covers the "\r\n\r\n" itself.
  buf.erase(0, end + 4);
  // Bodies are read by Content-Length alone; without this check chunk data would be parsed as the
  // next request.
  if (!req.Header("Transfer-Encoding").empty())
    return std::unexpected(base::NewError("chunked requests not supported"));
  size_t length = 0;
  if (auto cl = req.Header("Content-Length"); !cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    // The whole value must be digits that fit: "12abc", "-1" and an overflowing number all fail. A
    // missing header leaves the length at 0.
    if (ec != std::errc() || p != cl.data() + cl.size() || length > kMaxRequestBody) {
      return std::unexpected(base::NewError("bad Content-Length"));
    }
  }
  while (buf.size() < length) {
    if (base::Error err = readMore(conn, buf)) return std::unexpected(err);
  }
  req.body = buf.substr(0, length);
  // Bytes beyond the declared length belong to the next request and stay in buf.
  buf.erase(0, length);
  return req;
}

bool WriteAnswer(base::net::Conn& conn, const RestRequest& req, Answer answer, const Fault* f,
                 const base::Context& stop) {
  bool closeAfter = base::EqualFold(req.Header("Connection"), "close");
  // A fault reshapes the body's bytes: it gets them in one string.
  if (f != nullptr && InlineContent(answer)) return false;
  if (f != nullptr && f->stall > base::Duration() && !f->stall_after_headers)
    (void)stop.Done().WaitFor(f->stall);
  std::string body = std::move(answer.body);
  std::string head =
      base::Sprintf("HTTP/1.1 %d %s\r\n", answer.status, reasonPhrase(answer.status));
  head += "X-Request-Id: " + req.request_id + "\r\n";
  for (const auto& [k, v] : answer.headers) head += k + ": " + v + "\r\n";
  bool chunked = false;
  // Compression comes before the length lines, so Content-Length counts the compressed bytes.
  if (f != nullptr && f->gzip) {
    body = testsupport::Gzip(body);
    head += "Content-Encoding: gzip\r\n";
  }
  // Explicit lengths win over chunked framing. The client may then disagree about where the body
  // ends, so the connection cannot carry another answer.
  if (f != nullptr && !f->content_lengths.empty()) {
    for (const auto& cl : f->content_lengths) head += "Content-Length: " + cl + "\r\n";
    closeAfter = true;
  } else if (f != nullptr && f->chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    chunked = true;
  } else if (bodyAllowed(answer.status) || !body.empty() || answer.content) {
    head += base::Sprintf("Content-Length: %d\r\n",
                          answer.content ? answer.content->Size() : body.size());
  }
  // Cut after the length was put in the head: 100 bytes with truncate_at 10 declare 100, send 10
  // and close. A limit at or above the body size changes nothing.
  if (f != nullptr && f->truncate_at >= 0 && static_cast<size_t>(f->truncate_at) < body.size()) {
    body.resize(static_cast<size_t>(f->truncate_at));
    closeAfter = true;
  }
  if (closeAfter) head += "Connection: close\r\n";
  head += "\r\n";
  if (conn.Write(std::string_view(head))) return false;
  if (f != nullptr && f->stall > base::Duration() && f->stall_after_headers) {
    (void)stop.Done().WaitFor(f->stall);
    // The head is already out, so when stop has ended the only way to finish is to close without
    // the body.
    if (stop.Err()) return false;
  }
  // HEAD gets the same head, length included, but no body.
  if (req.method != "HEAD") {
    if (answer.content ? !writeContent(conn, *answer.content) : !writeBody(conn, body, chunked))
      return false;
  }
  return !closeAfter;
}

}  // namespace standin
