// A STUN server for tests: answers Binding requests on two UDP sockets with the sender's address
// (XOR-MAPPED-ADDRESS), and on the first socket also names the second as the alternate address
// (OTHER-ADDRESS), so that a client sees its mapping from two server addresses.
//
//   auto stun = StunResponder::Start({});           // two ports of 127.0.0.1
//   cfg.NatHoleSTUNServer = (*stun)->Addr();
//   (*stun)->SetMode(StunResponder::Mode::kSilent);  // stop answering
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net/socket.h"
#include "base/sync.h"

namespace standin::tunnelserver {

class StunResponder {
 public:
  enum class Mode {
    kAnswer,       // answers, with the alternate address on the first socket
    kSilent,       // reads and drops every request
    kError,        // answers with a Binding error 400 "Bad Request"
    kNoAlternate,  // answers without an alternate address
  };
  struct Options {
    std::string Primary = "127.0.0.1:0";
    std::string Alternate = "127.0.0.1:0";
  };

  static base::Result<std::unique_ptr<StunResponder>> Start(const Options& opts);
  ~StunResponder();

  // "ip:port" of the two sockets.
  std::string Addr() const;
  std::string AltAddr() const;
  void SetMode(Mode m) { mode_.store(m); }
  // Binding requests seen so far, on both sockets.
  int Requests() const { return requests_.load(); }

 private:
  StunResponder() = default;
  void serve(const std::shared_ptr<base::net::UDPConn>& conn, bool primary);

  std::shared_ptr<base::net::UDPConn> primary_, alternate_;
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<int> requests_{0};
  base::WaitGroup wg_;
};

}  // namespace standin::tunnelserver
