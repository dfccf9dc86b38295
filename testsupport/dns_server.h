// A DNS responder on 127.0.0.1 for tests: fixed A and AAAA answers over UDP and TCP on one
// port, with a switch that answers every UDP query truncated (so that clients ask again over
// TCP). Names it does not know get "no such name".
//
//   auto dns = testsupport::DNSServer::Start();
//   (*dns)->Add("svc.test", {*base::net::ParseIP("10.0.0.1")});
//   resolver pointed at (*dns)->Addr() ...
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"

namespace testsupport {

class DNSServer {
 public:
  static base::Result<std::unique_ptr<DNSServer>> Start();
  ~DNSServer();

  // The answers for name (any letter case, with or without a final dot).
  void Add(std::string name, std::vector<base::net::IP> ips);
  void SetTruncateUDP(bool on);
  // The UDP and TCP port's address.
  base::net::AddrPort Addr() const;
  size_t UDPQueries() const;
  size_t TCPQueries() const;

  struct State;

 private:
  explicit DNSServer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace testsupport
