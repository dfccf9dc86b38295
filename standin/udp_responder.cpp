/*
 * Opens NHP request packets, decides the reply by request type and configured fault, and serves
 * this over UDP from one thread. Each datagram passes the loss counter, then Handle, which
 * authenticates it, records it and returns a sealed reply or nothing; the loop then picks the
 * socket and size to send. Packet-level faults are applied in Handle, and those that concern the
 * datagram itself in the loop. Test threads change the settings while the loop runs, so these are
 * atomics or sit behind the service's mutex.
 */
#include "standin/udp_responder.h"

#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"

namespace standin {

namespace nw = sdk::relayknock::nhpwire;

base::Result<std::shared_ptr<NHPService>> NHPService::New(NHPServiceOptions options) {
  auto responder = NHPResponder::New(options.responder);
  if (!responder) return std::unexpected(responder.error());
  // The second responder shares the clock but has a random key of its own, so that kForeignSeal
  // can produce well-formed replies under the wrong server key.
  NHPResponderOptions foreignOpts;
  foreignOpts.Clock = options.responder.Clock;
  auto foreignKey = base::RandomBytes(32);
  if (!foreignKey) return std::unexpected(foreignKey.error());
  foreignOpts.StaticPriv = *foreignKey;
  auto foreign = NHPResponder::New(foreignOpts);
  if (!foreign) return std::unexpected(foreign.error());
  std::shared_ptr<NHPService> svc(new NHPService(std::move(*responder), std::move(options)));
  svc->foreign_ = std::move(*foreign);
  return svc;
}

void NHPService::SetAnswerBody(AnswerBodyFunc fn) {
  std::lock_guard lock(mu_);
  answer_body_ = std::move(fn);
}

std::vector<NHPSeen> NHPService::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::optional<std::vector<uint8_t>> NHPService::Handle(base::ByteSpan packet, std::string_view source,
                                                       std::string_view sourceAddrPort) {
  // Read once, so that a SetFault during the call cannot mix two faults in one reply. A silent
  // packet leaves before Open and is neither recorded nor counted as refused.
  const NHPFault fault = fault_;
  if (fault == NHPFault::kSilent) return std::nullopt;
  base::Result<NHPRequest> req = responder_->Open(packet, source);
  if (!req) {
    ++refused_;
    return std::nullopt;
  }
  req->Source = std::string(sourceAddrPort.empty() ? source : sourceAddrPort);
  AnswerBodyFunc answerBody;
  {
    std::lock_guard lock(mu_);
    // Recorded before the type is examined, so requests that are then challenged or dropped show
    // up in Seen() as well.
    seen_.push_back(NHPSeen{req->Type, req->Flags, req->Counter,
                            std::string(reinterpret_cast<const char*>(req->Body.data()), req->Body.size()),
                            req->CookieProven, std::string(source)});
    // The hook is copied out and run without the lock, so it may itself call Seen() or
    // SetAnswerBody().
    answerBody = answer_body_;
  }

  auto challenge = [&]() -> std::optional<std::vector<uint8_t>> {
    if (fault == NHPFault::kChallengeFlags || fault == NHPFault::kWrongCounter) {
      // A challenge under flags it may not carry, or naming another transaction.
      uint64_t trx = req->Counter + (fault == NHPFault::kWrongCounter ? 1 : 0);
      std::string body = base::Sprintf(R"({"trxId":%d,"cookie":"%s"})", trx,
                                       base::EncodeBase64(responder_->CookieFor(source).span()));
      NHPReplyOptions opts;
      if (fault == NHPFault::kChallengeFlags) opts.Compress = true;  // sets flag 0x0002
      auto sealed = responder_->Reply(*req, nw::TypeCookie, base::BytesOf(body), opts);
      return sealed ? std::optional(std::move(*sealed)) : std::nullopt;
    }
    auto sealed = responder_->Challenge(*req, source);
    return sealed ? std::optional(std::move(*sealed)) : std::nullopt;
  };

  int type = 0;
  switch (req->Type) {
    case nw::TypeKnock:
      if (challenge_knocks_) return challenge();
      type = nw::TypeAck;
      break;
    case nw::TypeReknock:
      if (fault == NHPFault::kSilentReknock) return std::nullopt;
      type = nw::TypeAck;
      break;
    case nw::TypeExit:
      type = nw::TypeAck;
      break;
    case nw::TypeListRequest:
      if (hub_ && !req->CookieProven && fault != NHPFault::kListResult) return challenge();
      type = nw::TypeListResult;
      break;
    case nw::TypeRegister:
      type = nw::TypeRegisterAck;
      break;
    case nw::TypeOTP:
      if (answerBody) (void)answerBody(*req);  // seen by the hook, never answered
      return std::nullopt;
    default:
      return std::nullopt;
  }
  std::string body;
  if (answerBody) {
    std::optional<std::string> chosen = answerBody(*req);
    if (!chosen) return std::nullopt;
    body = std::move(*chosen);
  } else {
    body.assign(reinterpret_cast<const char*>(req->Body.data()), req->Body.size());
  }
  uint64_t counter = req->Counter + (fault == NHPFault::kWrongCounter ? 1 : 0);
  // Only this final reply can be sealed by the foreign key; challenges come from responder_ under
  // every fault.
  NHPResponder& sealer = fault == NHPFault::kForeignSeal ? *foreign_ : *responder_;
  auto sealed = sealer.Seal(req->SenderStaticPub, counter, type, base::BytesOf(body));
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

struct UDPResponder::Impl {
  std::shared_ptr<base::net::UDPConn> conn;
  std::shared_ptr<base::net::UDPConn> other;  // for replies from an unexpected source
  // Joined on Stop, so that the task's per-thread crypto state is gone when Stop returns.
  std::thread task;
  std::once_flag stopped;
};

base::Result<std::unique_ptr<UDPResponder>> UDPResponder::Start(std::shared_ptr<NHPService> service,
                                                                std::string_view address) {
  auto conn = base::net::ListenUDP("udp", address);
  if (!conn) return std::unexpected(conn.error());
  auto other = base::net::ListenUDP("udp", "127.0.0.1:0");
  if (!other) return std::unexpected(other.error());
  std::unique_ptr<UDPResponder> r(new UDPResponder());
  r->service_ = std::move(service);
  r->impl_ = std::make_shared<Impl>();
  r->impl_->conn = std::move(*conn);
  r->impl_->other = std::move(*other);
  // Read back from the bound socket, because port 0 in the requested address lets the system
  // choose one.
  r->addr_ = static_cast<const base::net::UDPAddr&>(r->impl_->conn->LocalAddr()).AddrPort();

  std::shared_ptr<Impl> impl = r->impl_;
  std::shared_ptr<NHPService> svc = r->service_;
  // These point into the UDPResponder itself, which is sound only because its destructor joins the
  // thread before the counters go. The other captures are shared pointers.
  std::atomic<size_t>* received = &r->received_;
  std::atomic<size_t>* dropped = &r->dropped_;
  std::shared_ptr<Loss> loss = r->loss_;
  impl->task = std::thread([impl, svc, received, dropped, loss] {
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto got = impl->conn->ReadFrom(buf);
      if (!got) break;  // closed
      ++*received;
      // The interval is loaded once, so a concurrent DropEvery(0) cannot cause a division by zero.
      // With 3, datagrams 3, 6 and 9 are dropped; they still count as received.
      if (const size_t every = loss->every; every != 0 && ++loss->seen % every == 0) {
        ++*dropped;
        continue;
      }
      auto [n, from] = *got;
      // The bare IP goes to cookie checks, so a client may return from another port; the form with
      // the port is kept for answers.
      auto reply = svc->Handle(base::ByteSpan(buf.data(), n), from.Addr().String(), from.String());
      if (!reply) continue;
      switch (svc->Fault()) {
        case NHPFault::kOtherSource:
          (void)impl->other->WriteTo(*reply, from);
          break;
        case NHPFault::kOversize:
          // One byte beyond the packet buffer size, padded with zeros after the sealed reply.
          reply->resize(nw::PacketBufferSize + 1, 0);
          (void)impl->conn->WriteTo(*reply, from);
          break;
        default:
          (void)impl->conn->WriteTo(*reply, from);
      }
    }
  });
  return r;
}

void UDPResponder::Stop() {
  if (!impl_) return;
  // The order matters: closing conn ends the blocked ReadFrom, the join waits for a reply in
  // progress, and only then can other be closed, since the thread may still write to it.
  std::call_once(impl_->stopped, [&] {
    (void)impl_->conn->Close();
    impl_->task.join();
    (void)impl_->other->Close();
  });
}

UDPResponder::~UDPResponder() { Stop(); }

void UDPResponder::DropEvery(size_t n) {
  // Restarts the count, so the first drop falls on the n-th datagram from now.
  loss_->seen = 0;
  loss_->every = n;
}

}  // namespace standin
