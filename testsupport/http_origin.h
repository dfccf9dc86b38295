// A loopback HTTP origin for tests and benchmarks: answers every request, on a connection of its
// own, with 200 and a fixed body, then closes the connection.
#pragma once

#include <memory>
#include <string>

#include "base/net/socket.h"

namespace testsupport {

class HTTPOrigin {
 public:
  explicit HTTPOrigin(std::string body = "ok");
  ~HTTPOrigin();
  HTTPOrigin(const HTTPOrigin&) = delete;
  HTTPOrigin& operator=(const HTTPOrigin&) = delete;

  // host:port of the listener, and its port.
  const std::string& Addr() const { return addr_; }
  int Port() const;

 private:
  std::string addr_;
  std::shared_ptr<base::net::Listener> listener_;
};

}  // namespace testsupport
