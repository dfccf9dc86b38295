/*
 * Sends one knock through an HTTP relay and opens the answer. Knock checks the keys, draws the
 * random values for the exchange and has BuildMessage make the packet. RelayPost then carries the
 * packet as opaque bytes, checking only its framing and type. The answer goes to DecryptReply
 * under the same device key, and an acknowledgement is matched to its request by counter. Failures
 * of the HTTP exchange are RelayError values with a status; rejected packets, unusable keys and
 * bad replies are other errors, so a caller can tell them apart by type.
 */
#include "sdk/relayknock/relay_post.h"

#include <array>
#include <memory>

#include "base/http/client.h"
#include "base/strings.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/x25519key/x25519key.h"

namespace sdk::relayknock {

// Trimming decides only whether Msg is blank; a Msg with text in it is returned with its outer
// white space intact.
std::string RelayError::Message() const {
  if (base::TrimSpace(Msg).empty()) return "relay error";
  return Msg;
}

namespace {

base::Error relayError(int status, std::string msg) {
  return base::MakeError<RelayError>(status, std::move(msg));
}

// The static is initialised once even when threads race to it. Holding the shared_ptr through a
// raw pointer means its reference is not released at exit, so the client stays usable from static
// destructors.
HTTPDoer& defaultDoer() {
  // Shared, never destroyed.
  static auto* const client = new std::shared_ptr<base::http::Client>(base::http::Client::Shared());
  return **client;
}

// BuildMessage can also make other types, such as the list request (type 5), and this check stops
// them before a request is built.
bool browserRelayTypeAllowed(int type) {
  return type == TypeKnock || type == TypeReknock || type == TypeExit;
}

}  // namespace

base::Result<std::vector<uint8_t>> RelayPost(const base::Context& ctx, HTTPDoer* doer,
                                             std::string_view relayBase,
                                             std::string_view fingerprint, base::ByteSpan packet) {
  base::Result<int> type = nhpwire::PacketType(packet);
  if (!type) {
    return std::unexpected(base::Errorf("relay POST rejected malformed NHP packet: %w", type.error()));
  }
  if (!browserRelayTypeAllowed(*type)) {
    return std::unexpected(base::Errorf(
        "relay POST rejected NHP header type %d: browser relay accepts only NHP_KNK, NHP_RKN, or "
        "NHP_EXT",
        *type));
  }

  while (relayBase.ends_with('/')) relayBase.remove_suffix(1);
  const std::string url = std::string(relayBase) + "/relay/" + std::string(fingerprint);
  base::Result<base::http::Request> req = base::http::NewRequest(
      ctx, "POST", url, std::string(reinterpret_cast<const char*>(packet.data()), packet.size()));
  if (!req) {
    return std::unexpected(relayError(0, base::Sprintf("relay POST %s: build request: %v", url, req.error())));
  }
  req->Header.Set("Content-Type", "application/octet-stream");

  base::Result<base::http::Response> resp = (doer != nullptr ? *doer : defaultDoer()).Do(*req);
  if (!resp) {
    return std::unexpected(relayError(0, base::Sprintf("relay POST %s failed: %v", url, resp.error())));
  }
  // The body is closed with the response on every way out.
  std::vector<uint8_t> body(kMaxRelayReply);
  // Counts the bytes held and is also the offset of the next read, since one Read may return less
  // than was asked for. A body of 5000 bytes stops the loop at 4096 without an error.
  size_t got = 0;
  while (got < body.size() && resp->Body) {
    base::Result<size_t> n = resp->Body->Read(std::span<uint8_t>(body).subspan(got));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      // An answer had begun, so its status is kept: a RelayError from here can carry 200.
      return std::unexpected(relayError(
          resp->StatusCode, base::Sprintf("relay POST %s: read reply: %v", url, n.error())));
    }
    got += *n;
  }
  // Cuts off the unused zero-filled tail, which would otherwise be taken for part of the reply
  // packet.
  body.resize(got);
  // Other 2xx codes count as failures too. The body was read before this test because the error
  // text below quotes it.
  if (resp->StatusCode == base::http::kStatusOK) return body;

  std::string msg = base::Sprintf("relay POST %s -> %d", url, resp->StatusCode);
  std::string_view text = base::TrimSpace(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!text.empty()) msg += ": " + std::string(text);
  return std::unexpected(relayError(resp->StatusCode, std::move(msg)));
}

base::Result<Reply> Knock(const base::Context& ctx, std::string_view relayBase,
                          base::ByteSpan serverStaticPub, base::ByteSpan body, HTTPDoer* doer,
                          base::ByteSpan deviceStaticPriv) {
  if (base::Error err = x25519key::ValidatePublic(serverStaticPub)) {
    return std::unexpected(base::Errorf("server static pub is unusable: %w", err));
  }
  base::SecretBytes drawnDevice;  // wiped on every way out; the caller's key stays the caller's
  // Views either the caller's key or drawnDevice. It is needed again for DecryptReply, so
  // drawnDevice is declared at function scope.
  base::ByteSpan device = deviceStaticPriv;
  if (!device.empty()) {
    if (device.size() != nhpwire::KeySize) {
      return std::unexpected(base::Errorf("device static priv must be %d bytes, got %d",
                                          nhpwire::KeySize, device.size()));
    }
  } else {
    base::Result<base::SecretBytes> key = cryptoutil::RandomBytes(nhpwire::KeySize);
    if (!key) return std::unexpected(base::Errorf("device key: %w", key.error()));
    // The move comes before the span is taken, because key itself is gone at the end of this
    // block.
    drawnDevice = std::move(*key);
    device = drawnDevice.span();
  }
  // The ephemeral key, counter and preamble are drawn anew for each knock, even when the caller
  // supplies a lasting device key.
  base::Result<base::SecretBytes> ephemeral = cryptoutil::RandomBytes(nhpwire::KeySize);
  if (!ephemeral) return std::unexpected(base::Errorf("ephemeral key: %w", ephemeral.error()));
  base::Result<uint64_t> counter = cryptoutil::RandomUint64();
  if (!counter) return std::unexpected(base::Errorf("counter: %w", counter.error()));
  base::Result<uint32_t> preamble = cryptoutil::RandomUint32();
  if (!preamble) return std::unexpected(base::Errorf("preamble: %w", preamble.error()));

  KnockInputs in;
  in.DeviceStaticPriv = device;
  in.ServerStaticPub = serverStaticPub;
  in.EphemeralPriv = ephemeral->span();
  in.TimestampNanos = static_cast<uint64_t>(base::RealClock().Now().UnixNano());
  in.Counter = *counter;
  in.Preamble = *preamble;
  in.Body = body;
  base::Result<std::vector<uint8_t>> packet = BuildMessage(TypeKnock, in);
  if (!packet) return std::unexpected(base::Errorf("build message: %w", packet.error()));

  base::Result<std::vector<uint8_t>> answer =
      RelayPost(ctx, doer, relayBase, PubKeyFingerprint(serverStaticPub), *packet);
  // Passed on without a prefix, so the caller sees the RelayError and its message unchanged.
  if (!answer) return std::unexpected(answer.error());

  base::Result<Reply> reply = DecryptReply(device, serverStaticPub, *answer);
  if (!reply) return std::unexpected(base::Errorf("decrypt reply: %w", reply.error()));
  // Must precede the counter check, since a challenge is returned whatever its counter. The
  // transaction number inside its body is left for sessioncookie::Parse to compare.
  if (reply->IsCookieChallenge()) return reply;
  // Decrypting is not enough: a request with counter 7 answered with counter 8 fails as
  // ErrMalformedReply.
  if (reply->Counter != *counter) {
    return std::unexpected(base::Errorf("%w: reply counter %d does not echo request counter %d",
                                        ErrMalformedReply, reply->Counter, *counter));
  }
  if (!reply->IsACK()) {
    return std::unexpected(base::Errorf("%w: reply type %d is not a valid reply to an NHP_KNK request",
                                        ErrMalformedReply, reply->Type));
  }
  return reply;
}

}  // namespace sdk::relayknock
