// Small proxies for dialling tests: an HTTP CONNECT proxy (plain or behind TLS) that checks the
// User-Agent and Basic credentials, and an NTLM proxy that checks the NTLMv2 response of a known
// password. Both relay the tunnel to the target they dial.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"

namespace testsupport {

struct ProxyOptions {
  // HTTP proxy: Basic credentials required when User is set. NTLM proxy: the account, User in
  // the form "DOMAIN\name" or "name".
  std::string User;
  std::string Password;
  // Serve behind TLS with this certificate and key (PEM); plain when empty.
  std::string CertPEM;
  std::string KeyPEM;
  // Send the target's first bytes in the same write as the 200 answer (the target must speak
  // first).
  bool CoalesceFirstBytes = false;
  // Opens the connection to a CONNECT target; TCP by default.
  std::function<base::Result<std::shared_ptr<base::net::Conn>>(const std::string& target)> Dial;
};

class TestProxy {
 public:
  // An HTTP CONNECT proxy: 400 without User-Agent "Mozilla/5.0", 407 (with Basic challenge)
  // without the right credentials.
  static std::unique_ptr<TestProxy> StartHTTP(ProxyOptions opts);
  // An NTLM proxy: 407 with a challenge to "Negotiate <negotiate message>", 200 to an
  // authenticate message whose NTLMv2 response matches the password, 407 otherwise.
  static std::unique_ptr<TestProxy> StartNTLM(ProxyOptions opts);
  ~TestProxy();

  // "127.0.0.1:port".
  std::string Addr() const;
  // Every CONNECT target asked for, and the requests' heads as received.
  std::vector<std::string> Targets() const;
  std::vector<std::string> Requests() const;
  // How many tunnels were opened.
  int Tunnels() const;

  struct State;

 private:
  explicit TestProxy(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace testsupport
