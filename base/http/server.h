// An HTTP/1.1 server over any net::Listener (TCP, Unix socket, in-process).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"

namespace base::http {

// What Serve returns once Shutdown or Close has been called.
inline constexpr Kind ErrServerClosed{"http: Server closed"};

class Server {
 public:
  explicit Server(std::shared_ptr<http::Handler> handler = nullptr);
  // Closes, then waits for the connections' tasks to end (handlers must return once their
  // request's context ends).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings, read when Serve starts.
  std::shared_ptr<http::Handler> Handler;
  // Reading a whole request, header and body, from its first byte; zero for no limit.
  Duration ReadTimeout;
  // Reading a request's header; zero means ReadTimeout.
  Duration ReadHeaderTimeout;
  // Writing a response, from the end of the request header.
  Duration WriteTimeout;
  // Waiting for the next request on a kept-alive connection; zero means ReadTimeout.
  Duration IdleTimeout;
  // The largest request header; a larger one is answered with 431 and the connection closed.
  size_t MaxHeaderBytes = 1 << 20;
  // The parent of every request's context.
  base::Context BaseContext;
  // Where connection-level errors are reported (nothing when empty).
  std::function<void(std::string_view)> ErrorLog;

  // Accepts connections from l and serves each on its own task until Shutdown or Close (then
  // returns ErrServerClosed) or until Accept fails for good. Takes over closing l.
  Error Serve(std::shared_ptr<net::Listener> l);
  // Stops accepting, closes idle connections and waits for active ones to finish their current
  // exchange. When ctx ends first, the remaining connections are closed and ctx.Err() returned.
  Error Shutdown(const base::Context& ctx);
  // Closes the listeners and every connection at once (without waiting for their tasks).
  Error Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Serves a listener on a task of its own for as long as it lives. Every way out shuts the server
// down (grace for requests in flight), closes it and waits for the serving task: for one-shot
// local pages, such as the address a browser returns to.
class ServeScope {
 public:
  ServeScope(std::shared_ptr<Server> server, std::shared_ptr<net::Listener> l,
             std::string_view name, Duration grace = kSecond);
  ~ServeScope();
  ServeScope(const ServeScope&) = delete;
  ServeScope& operator=(const ServeScope&) = delete;

 private:
  std::shared_ptr<Server> server_;
  Duration grace_;
  WaitGroup serving_;
};

}  // namespace base::http
