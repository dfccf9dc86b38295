/*
 * Reads the head of an HTTP message from a connection, and for responses optionally the body,
 * without losing bytes that arrive behind it. Both readers drive a Beast parser through feed(),
 * which moves data from the connection into a buffer and from there into the parser. Whatever the
 * parser leaves in the buffer is returned as Rest, which the caller must use before reading the
 * connection again.
 */
#include "tunnel/util/net/http_head.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string_view>
#include <vector>

#include "base/format.h"

namespace tunnel::util::net {

namespace bhttp = boost::beast::http;

namespace {

// Feeds the parser from buf and then from conn until done() holds; buf keeps what the parser did
// not take.
template <class Parser, class Done>
base::Error feed(base::net::Conn& conn, Parser& parser, std::string& buf, const HeadOptions& opts,
                 const char* what, Done done) {
  std::vector<uint8_t> chunk(opts.BufferSize == 0 ? 4096 : opts.BufferSize);
  for (;;) {
    // Uses up buffered bytes before reading, so body bytes that came along with the head are
    // parsed in the second call.
    while (!buf.empty() && !done()) {
      boost::system::error_code ec;
      size_t used = parser.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
      buf.erase(0, used);
      // The unfinished piece stays in buf and is offered again with the next chunk joined to it,
      // as when a header line is split between two reads.
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::header_limit) {
        return base::Errorf("%w: %s head too large", ErrMalformedHead, what);
      }
      if (ec == bhttp::error::body_limit) {
        return base::Errorf("%w: %s body too large", ErrMalformedHead, what);
      }
      if (ec) return base::Errorf("%w: %s: %s", ErrMalformedHead, what, ec.message());
      // Without progress another put would repeat forever, so more input is read first.
      if (used == 0) break;
    }
    // Checked before the read, which could block waiting for bytes the peer has no reason to send.
    if (done()) return {};
    auto n = conn.Read(chunk);
    if (!n) {
      // A response with neither a length nor chunked coding ends when the peer closes, so here EOF
      // completes the message. Elsewhere it means a cut-off message.
      if (base::Is(n.error(), base::ErrEOF) && parser.is_header_done() && parser.need_eof()) {
        boost::system::error_code ec;
        parser.put_eof(ec);
        if (!ec) return {};
      }
      if (base::Is(n.error(), base::ErrEOF)) return base::ErrUnexpectedEOF;
      return n.error();
    }
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

template <class Fields>
base::http::Header headerOf(const Fields& fields) {
  base::http::Header h;
  for (const auto& f : fields) {
    h.Add(std::string_view(f.name_string().data(), f.name_string().size()),
          std::string(f.value().data(), f.value().size()));
  }
  return h;
}

}  // namespace

base::Result<ResponseHead> ReadResponseHead(base::net::Conn& conn, const HeadOptions& opts) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(opts.HeadLimit));
  parser.body_limit(opts.BodyLimit);
  // Until eager is set, the parser stops behind the head, so the start of the body stays in buf.
  std::string buf;
  if (base::Error err = feed(conn, parser, buf, opts, "HTTP response", [&] { return parser.is_header_done(); }); err) {
    return std::unexpected(err);
  }
  // The callback can decide by status code, because the head is already parsed. An unset callback
  // means no body is read.
  const bool readBody = opts.ReadBody && opts.ReadBody(static_cast<int>(parser.get().result_int()));
  if (readBody) {
    parser.eager(true);
    if (base::Error err = feed(conn, parser, buf, opts, "HTTP response", [&] { return parser.is_done(); }); err) {
      return std::unexpected(err);
    }
  }
  const auto& msg = parser.get();
  ResponseHead head;
  head.StatusCode = static_cast<int>(msg.result_int());
  head.Reason = std::string(msg.reason());
  head.Header = headerOf(msg);
  if (readBody) head.Body = msg.body();
  // Without a body read this can hold the body's first bytes; after one, what followed the
  // message.
  head.Rest = std::move(buf);
  return head;
}

base::Result<RequestHead> ReadRequestHead(base::net::Conn& conn, const HeadOptions& opts) {
  // The body is never parsed here; its bytes go to the caller in Rest.
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(opts.HeadLimit));
  std::string buf;
  if (base::Error err = feed(conn, parser, buf, opts, "HTTP request", [&] { return parser.is_header_done(); }); err) {
    return std::unexpected(err);
  }
  const auto& msg = parser.get();
  RequestHead head;
  head.Method = std::string(msg.method_string());
  head.Target = std::string(msg.target());
  // Beast gives the version as one number: 11 for HTTP/1.1.
  head.Version = static_cast<int>(msg.version());
  head.Header = headerOf(msg);
  head.Rest = std::move(buf);
  return head;
}

}  // namespace tunnel::util::net
