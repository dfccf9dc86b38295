// The stand-in's cells and hub: an NHP service that answers initiator packets the way the
// service's cells and hub do, and a UDP responder that serves it on a loopback port. The HTTPS
// relay (relay.h) forwards packets to the same services.
//
// Answers by request type: a knock (KNK) gets an acknowledgement, or first a cookie challenge
// when knocks are challenged; a re-knock (RKN) that proves its cookie gets an
// acknowledgement; an exit (EXT) an acknowledgement; a list query (LST) a list result, except
// that the hub first challenges every LST that does not prove its cookie; a registration (REG)
// a registration acknowledgement; a one-time-code packet (OTP) nothing. Every reply echoes the
// request's counter and, unless an answer hook says otherwise, its body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"
#include "standin/nhp_responder.h"

namespace standin {

// Ways to misbehave, for the clients' failure paths.
enum class NHPFault {
  kNone,
  kSilent,          // drop every packet
  kWrongCounter,    // reply, or name in a challenge, the request's counter plus one
  kOtherSource,     // (UDP) reply from another socket than the one asked
  kOversize,        // (UDP) reply with a 4,097-byte datagram
  kChallengeFlags,  // cookie challenges carry header flag 0x0002
  kListResult,      // (hub) answer an unproven LST with a list result at once
  kForeignSeal,     // seal replies with another server's key
  kSilentReknock,   // drop re-knocks (RKN) only
};

struct NHPServiceOptions {
  NHPResponderOptions responder;
  bool hub = false;               // LSTs must prove their source first
  bool challenge_knocks = false;  // KNKs are answered by a cookie challenge
};

// A request the service opened.
struct NHPSeen {
  int type = 0;
  uint16_t flags = 0;
  uint64_t counter = 0;
  std::string body;
  bool cookie_proven = false;
  std::string source;
};

class NHPService {
 public:
  static base::Result<std::shared_ptr<NHPService>> New(NHPServiceOptions options);

  const NHPKey& StaticPub() const { return responder_->StaticPub(); }

  // The reply to a packet that arrived from source; nothing for a refused packet, an OTP or a
  // silent fault.
  // sourceAddrPort, when given, is the source with its port: what an answer may show the peer.
  std::optional<std::vector<uint8_t>> Handle(base::ByteSpan packet, std::string_view source,
                                             std::string_view sourceAddrPort = {});

  void SetChallengeKnocks(bool on) { challenge_knocks_ = on; }
  void SetFault(NHPFault f) { fault_ = f; }
  NHPFault Fault() const { return fault_; }
  // Chooses the reply body for a request the service answers with an ACK, LRT or RAK (the
  // request's own body when unset); no body drops the request unanswered. An OTP packet is shown
  // to it too, and its answer ignored.
  using AnswerBodyFunc = std::function<std::optional<std::string>(const NHPRequest&)>;
  void SetAnswerBody(AnswerBodyFunc fn);

  std::vector<NHPSeen> Seen() const;
  // Packets refused as unauthenticated, stale, replayed or without a valid cookie.
  size_t Refused() const { return refused_; }

 private:
  NHPService(std::unique_ptr<NHPResponder> r, NHPServiceOptions o)
      : responder_(std::move(r)), hub_(o.hub), challenge_knocks_(o.challenge_knocks) {}

  std::unique_ptr<NHPResponder> responder_;
  std::unique_ptr<NHPResponder> foreign_;  // another server, for kForeignSeal
  const bool hub_;
  std::atomic<bool> challenge_knocks_;
  std::atomic<NHPFault> fault_{NHPFault::kNone};
  std::atomic<size_t> refused_{0};
  mutable std::mutex mu_;
  AnswerBodyFunc answer_body_;
  std::vector<NHPSeen> seen_;
};

// Serves an NHPService over UDP. Cookies are bound to the sender's IP address alone, because
// every flight of a client comes from a fresh socket.
class UDPResponder {
 public:
  static base::Result<std::unique_ptr<UDPResponder>> Start(std::shared_ptr<NHPService> service,
                                                           std::string_view address = "127.0.0.1:0");
  ~UDPResponder();
  UDPResponder(const UDPResponder&) = delete;
  UDPResponder& operator=(const UDPResponder&) = delete;

  // Closes the socket and waits for the serving task; idempotent.
  void Stop();
  const base::net::AddrPort& Addr() const { return addr_; }
  NHPService& Service() { return *service_; }
  // Datagrams received.
  size_t Received() const { return received_; }
  // Leaves every n-th datagram received from now on unread, as a lossy path would; 0 stops it.
  void DropEvery(size_t n);
  // Datagrams dropped so far.
  size_t Dropped() const { return dropped_; }

  struct Impl;

 private:
  UDPResponder() = default;
  std::shared_ptr<NHPService> service_;
  base::net::AddrPort addr_;
  std::shared_ptr<Impl> impl_;
  std::atomic<size_t> received_{0};
  struct Loss {
    std::atomic<size_t> every{0}, seen{0};
  };
  std::shared_ptr<Loss> loss_ = std::make_shared<Loss>();
  std::atomic<size_t> dropped_{0};
};

}  // namespace standin
