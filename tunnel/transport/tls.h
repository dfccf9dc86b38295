// The engine's TLS configurations: the client side toward the tunnel server or a peer, and the
// server side of plugins and listeners, which present a fresh self-signed certificate when none
// is configured. Every call reads the named files again.
//
//   auto cfg = transport::NewClientTLSConfig("", "", "/etc/kiv/ca.pem", "tunnel.example");
//   if (verify_server_certificate) cfg->InsecureSkipVerify = false;  // system roots without a file
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/tls.h"

namespace tunnel::transport {

// A client configuration. With both certFile and keyFile it presents that pair (with only one of
// them, none); with trustedCaFile it verifies the server's chain and name against the
// certificates of that file only; without one it does not verify the server at all.
base::Result<base::net::TLSConfig> NewClientTLSConfig(std::string_view cert_file,
                                                      std::string_view key_file,
                                                      std::string_view trusted_ca_file,
                                                      std::string_view server_name);
// A server configuration presenting the pair of files, or a new self-signed certificate unless
// both are named. With caFile it requires a client certificate that chains to that file's
// certificates; without one it asks for none.
base::Result<base::net::TLSConfig> NewServerTLSConfig(std::string_view cert_file,
                                                      std::string_view key_file,
                                                      std::string_view ca_file);

// A certificate (PEM) and its private key (PEM, wiped with the pair).
struct TLSKeyPair {
  std::string CertPEM;
  std::string KeyPEM;
  TLSKeyPair() = default;
  TLSKeyPair(TLSKeyPair&&) noexcept = default;
  TLSKeyPair& operator=(TLSKeyPair&&) noexcept = default;
  ~TLSKeyPair();
};

// A 2048-bit RSA key and a certificate for it, self-signed, with a random 128-bit serial, no
// names or extensions, valid from one hour ago for 87,600 hours. The key is PKCS #1 PEM.
base::Result<TLSKeyPair> newRandomTLSKeyPair();
// Loads a PEM certificate chain and its matching private key.
base::Result<TLSKeyPair> newCustomTLSKeyPair(std::string_view cert_file, std::string_view key_file);
// The PEM certificates of a file (the system roots are never added): "failed to parse CA
// certificate from file %q: no valid PEM certificates found" when there are none. A read error
// is returned as it is.
base::Result<std::string> newCertPool(std::string_view path);

}  // namespace tunnel::transport
