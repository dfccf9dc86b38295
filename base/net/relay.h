// The relay pool: copies both ways between pairs of streams on a few threads, with no thread
// held per pair. Each stream must offer non-blocking access (Conn::AsPollable): sockets are
// watched with epoll (edge-triggered), in-memory streams tell of readiness by callback.
//
//   bool started = base::net::StartRelay(a, b, [](base::net::RelayResult r) { ... });
//   // false: a or b has no non-blocking access; copy with threads instead.
//
// A pair holds no buffer while neither side has bytes to move: a buffer is taken when a read
// has bytes and given back once they are written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/net/conn.h"

namespace base::net {

struct RelayResult {
  // Bytes copied from a to b, and from b to a.
  int64_t AToB = 0;
  int64_t BToA = 0;
  // What ended each direction: empty for the end of its source, else the read or write error.
  Error AToBErr;
  Error BToAErr;
};

// Copies both ways between a and b until either direction ends (its source ends, or a read or
// write fails); then both streams are closed, which ends the other direction, and done runs on
// a pool thread (it must not wait for other relays). Returns false, starting nothing and never
// calling done, when a or b has no non-blocking access.
bool StartRelay(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b,
                std::function<void(RelayResult)> done);

// Waits on the pool, holding no thread, until c has bytes to read or its reading ends (its end,
// a failure, a close or a passed deadline); then stops watching c, takes one byte from it and
// runs ready with that byte, or with the read's error, on a pool thread (ready must not wait).
// The byte is gone from c: whoever reads on puts it first. Returns false, starting nothing and
// never calling ready, when c has no non-blocking access.
bool AwaitByte(std::shared_ptr<Conn> c, std::function<void(Result<uint8_t>)> ready);

}  // namespace base::net
