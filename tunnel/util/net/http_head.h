// Reading an HTTP/1.1 head (a CONNECT reply, a WebSocket upgrade) straight off a connection,
// before the connection becomes a tunnel: the bytes read past the head are handed back, so that
// a PrefixConn can serve them first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/http/header.h"
#include "base/net/conn.h"

namespace tunnel::util::net {

struct ResponseHead {
  int StatusCode = 0;
  std::string Reason;
  base::http::Header Header;
  // The body, when it was asked for.
  std::string Body;
  // Bytes read past the head (and the body, when it was read).
  std::string Rest;
};

struct RequestHead {
  std::string Method;
  std::string Target;  // the request-target as sent
  int Version = 11;    // 10 or 11
  base::http::Header Header;
  std::string Rest;
};

struct HeadOptions {
  // Each read from the connection asks for at most this many bytes.
  size_t BufferSize = 4096;
  // The longest head accepted ("http head too large" beyond).
  size_t HeadLimit = 16 * 1024;
  // Responses: also read the body (bounded by BodyLimit) when this returns true for the status,
  // as before a second request on the same connection. A body that runs to the end of the
  // connection is read to its end.
  std::function<bool(int status)> ReadBody;
  size_t BodyLimit = 64 * 1024;
};

// A malformed or oversized head: "malformed HTTP response: <reason>" and the like.
inline constexpr base::Kind ErrMalformedHead{"malformed HTTP head"};

base::Result<ResponseHead> ReadResponseHead(base::net::Conn& conn, const HeadOptions& opts = {});
base::Result<RequestHead> ReadRequestHead(base::net::Conn& conn, const HeadOptions& opts = {});

}  // namespace tunnel::util::net
