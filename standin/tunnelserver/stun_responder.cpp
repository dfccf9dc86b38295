/*
 * Answers STUN Binding requests from two UDP sockets, each served by a thread of its own. Start
 * binds both sockets and then runs serve on each; serve filters the datagrams, builds the answer
 * the current mode asks for and sends it back to the sender. The mode and the request counter are
 * atomics shared by both threads.
 */
#include "standin/tunnelserver/stun_responder.h"

#include <array>
#include <cstdint>
#include <vector>

namespace standin::tunnelserver {
namespace {

constexpr uint32_t kCookie = 0x2112A442;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// An address attribute; XOR-ed as RFC 5389 says when xored.
void putAddress(std::vector<uint8_t>& b, uint16_t type, const base::net::AddrPort& ap, bool xored,
                const uint8_t* txid) {
  // An IPv4 address mapped into IPv6 is written as plain IPv4.
  const base::net::IP ip = ap.Addr().Unmap();
  const bool v4 = ip.Is4();
  put16(b, type);
  // The length counts a zero byte, the family, two port bytes and the address: 4 + 4 or 4 + 16.
  put16(b, v4 ? 8 : 20);
  b.push_back(0);
  b.push_back(v4 ? 1 : 2);
  // Port 40000 (0x9C40) becomes 0xBD52 when XOR-ed with 0x2112.
  put16(b, xored ? static_cast<uint16_t>(ap.Port() ^ (kCookie >> 16)) : ap.Port());
  std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) mask[4 + i] = txid[i];
  if (v4) {
    const auto a = ip.As4();
    for (int i = 0; i < 4; ++i) b.push_back(a[i] ^ (xored ? mask[i] : 0));
  } else {
    const auto a = ip.As16();
    for (int i = 0; i < 16; ++i) b.push_back(a[i] ^ (xored ? mask[i] : 0));
  }
}

base::net::AddrPort addrOf(const base::net::UDPConn& c) {
  return dynamic_cast<const base::net::UDPAddr&>(c.LocalAddr()).AddrPort();
}

}  // namespace

base::Result<std::unique_ptr<StunResponder>> StunResponder::Start(const Options& opts) {
  auto p = base::net::ListenUDP("udp", opts.Primary);
  if (!p) return std::unexpected(p.error());
  auto a = base::net::ListenUDP("udp", opts.Alternate);
  if (!a) return std::unexpected(a.error());
  std::unique_ptr<StunResponder> r(new StunResponder());
  // Both sockets are in place before either thread starts, because the primary's thread reads
  // alternate_ too.
  r->primary_ = std::move(*p);
  r->alternate_ = std::move(*a);
  StunResponder* self = r.get();
  r->wg_.Go("stun-primary", [self] { self->serve(self->primary_, true); });
  r->wg_.Go("stun-alternate", [self] { self->serve(self->alternate_, false); });
  return r;
}

StunResponder::~StunResponder() {
  (void)primary_->Close();
  (void)alternate_->Close();
  // Waits after the closes, whose failed reads end the serve loops; the threads use this object
  // until then.
  wg_.Wait();
}

std::string StunResponder::Addr() const { return addrOf(*primary_).String(); }
std::string StunResponder::AltAddr() const { return addrOf(*alternate_).String(); }

void StunResponder::serve(const std::shared_ptr<base::net::UDPConn>& conn, bool primary) {
  std::array<uint8_t, 2048> buf{};
  for (;;) {
    auto r = conn->ReadFrom(buf);
    if (!r) return;
    const size_t n = r->first;
    if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
    if (buf[4] != 0x21 || buf[5] != 0x12 || buf[6] != 0xA4 || buf[7] != 0x42) continue;
    // Counted before the mode is looked at, so silently dropped requests show in Requests as well.
    requests_.fetch_add(1);
    const Mode mode = mode_.load();
    if (mode == Mode::kSilent) continue;
    const uint8_t* txid = buf.data() + 8;
    std::vector<uint8_t> out;
    put16(out, mode == Mode::kError ? 0x0111 : 0x0101);
    put16(out, 0);
    // Echoes the cookie and transaction ID, by which the client matches the answer to its request.
    out.insert(out.end(), buf.begin() + 4, buf.begin() + 20);
    if (mode == Mode::kError) {
      const std::string reason = "Bad Request";
      put16(out, 0x0009);
      // Leaves out the padding: 4 + 11 gives 15, and one zero byte then fills the attribute up to
      // a multiple of four.
      put16(out, static_cast<uint16_t>(4 + reason.size()));
      out.insert(out.end(), {0, 0, 4, 0});
      out.insert(out.end(), reason.begin(), reason.end());
      while (out.size() % 4 != 0) out.push_back(0);
    } else {
      putAddress(out, 0x0020, r->second, true, txid);
      if (primary && mode == Mode::kAnswer) putAddress(out, 0x802C, addrOf(*alternate_), false, txid);
    }
    // Fills in the length left at 0 above, without the 20-byte header: two IPv4 address attributes
    // make 24.
    const size_t len = out.size() - 20;
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    (void)conn->WriteTo(out, r->second);
  }
}

}  // namespace standin::tunnelserver
