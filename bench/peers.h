// The Go peers (../shared/peers) the tunnel benchmarks run beside ours in the same run, with the
// same driver and origin. gochain is a published app's data path (an edge, a tunnel client and the
// origin) built from Go's crypto/tls and yamux; with "plain" it is that layout's floor: no TLS, no
// multiplexer, a fresh work connection from the client for each public connection.
//
//   bench::GoChain go = bench::StartGoChain("yamux", {sinkPort, httpPort}, scratch.Join("go-ca.pem"));
//   ... dial 127.0.0.1:go.ports[0] as the origin's sink through the Go chain ...
//
// Any failure ends the benchmark.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/exec.h"
#include "tests/e2e/harness.h"

extern char** environ;

namespace bench {

// The folder holding the built peers: $ZARN_PEERS_BIN (scripts/bench builds them there through the
// peers' build.sh), else ZARN_PEERS_BIN_DEFAULT of this build tree, built there through
// ZARN_PEERS_DIR's build.sh when gochain is missing.
#ifdef ZARN_PEERS_DIR
// Builds the peers into bin through ZARN_PEERS_DIR's build.sh; false when that fails.
inline bool BuildPeers(const std::string& bin) {
  base::exec::Cmd cmd{.path = std::string(ZARN_PEERS_DIR) + "/build.sh"};
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
  all.push_back("PEERS_BIN=" + bin);
  cmd.env = all;
  cmd.std_err = base::exec::Stdio::Inherit();
  auto out = base::exec::Output(base::Background(), cmd);
  return out && out->status.Success();
}
#endif

inline std::string PeersBin() {
  const char* env = std::getenv("ZARN_PEERS_BIN");
  if (env != nullptr && *env != '\0') return env;
#if defined(ZARN_PEERS_BIN_DEFAULT) && defined(ZARN_PEERS_DIR)
  const std::string bin = ZARN_PEERS_BIN_DEFAULT;
  if (::access((bin + "/gochain").c_str(), X_OK) == 0 || BuildPeers(bin)) return bin;
#endif
  std::fprintf(stderr, "the Go peers are not built: set ZARN_PEERS_BIN (scripts/bench does)\n");
  std::exit(2);
}

// A gochain edge and client, the edge forwarding a public port on 127.0.0.1 to each origin port.
struct GoChain {
  std::unique_ptr<e2e::LineProgram> edge, client;
  // The public ports, in the order of the origin ports.
  std::vector<uint16_t> ports;
};

// mux is "yamux" (yamux over TLS 1.3, the edge writing its CA to caFile; over plain TCP when tls
// is false) or "plain" (the floor).
inline GoChain StartGoChain(const std::string& mux, const std::vector<uint16_t>& originPorts,
                            const std::string& caFile, bool tls = true) {
  tls = tls && mux == "yamux";
  const std::string prog = PeersBin() + "/gochain";
  std::string maps;
  for (uint16_t p : originPorts) maps += (maps.empty() ? "" : ",") + std::string("127.0.0.1:0=") + std::to_string(p);
  auto die = [&](const std::string& why) {
    std::fprintf(stderr, "gochain -mux %s: %s\n", mux.c_str(), why.c_str());
    std::exit(2);
  };
  GoChain c;
  auto edge = e2e::LineProgram::Start({prog, "-mode", "edge", "-mux", mux, "-tls=" + std::string(tls ? "true" : "false"),
                                       "-tunnel", "127.0.0.1:0", "-map", maps, "-ca", caFile});
  if (!edge) die(edge.error().Message());
  c.edge = std::move(*edge);
  auto line = c.edge->ReadLine();
  if (!line) die("edge: " + line.error().Message());
  std::istringstream in(*line);
  std::string word, tunnel;
  in >> word >> tunnel;
  if (word != "ready" || tunnel.empty()) die("edge said " + *line);
  while (in >> word) c.ports.push_back(static_cast<uint16_t>(std::stoi(word.substr(word.rfind(':') + 1))));
  if (c.ports.size() != originPorts.size()) die("edge said " + *line);
  auto client = e2e::LineProgram::Start({prog, "-mode", "client", "-mux", mux,
                                         "-tls=" + std::string(tls ? "true" : "false"), "-tunnel",
                                         tunnel, "-ca", caFile});
  if (!client) die(client.error().Message());
  c.client = std::move(*client);
  return c;
}

}  // namespace bench
