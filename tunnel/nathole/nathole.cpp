/*
 * Opens a direct UDP path between two peers behind NATs. Prepare asks STUN servers how one local
 * socket looks from outside, classifies the NAT from the answers and listens again on the same
 * local port. ExchangeInfo trades a request for the peer's candidate addresses and a behavior to
 * follow. MakeHole then sends session-ID datagrams from one or more sockets and polls them all
 * until the peer's datagram arrives on one, which becomes the result. The sending helpers share a
 * sidSender, and EncodeMessage and DecodeMessageInto give the datagrams their form under the key.
 */
#include "tunnel/nathole/nathole.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/net/conn.h"
#include "base/net/deadline.h"
#include "base/net/io.h"
#include "base/strings.h"
#include "base/sync.h"
#include "tunnel/msg/read_writer.h"
#include "tunnel/nathole/stun.h"
#include "tunnel/util/crypto/crypto.h"
#include "tunnel/util/util.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::nathole {
namespace {

// Bounds one request. A server that names a second address is asked twice, so it can take about
// six seconds, name lookups aside.
constexpr base::Duration kStunReadTimeout = base::kSecond * 3;
constexpr base::Duration kDefaultWaitTimeout = base::kSecond * 5;
constexpr base::Duration kRangePortPause = base::kMillisecond * 2;
constexpr base::Duration kRandomPortPause = base::kMillisecond * 15;
// What one attempt takes of a server's answer at most: extra listening sockets, and ports of
// the candidate ranges (about two seconds per host and socket at the range pause).
constexpr int64_t kMaxListenRandomPorts = 64;
constexpr int64_t kMaxRangePorts = 1024;
// How often a wait looks at its context while no datagram comes.
constexpr int kPollSliceMs = 50;

// One generator per thread, since a shared std::mt19937_64 would need a lock. It is seeded on the
// thread's first draw.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// Both ends are included.
int64_t randBetween(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng()); }

// An address of another kind gives an empty AddrPort.
base::net::AddrPort localAddrOf(const base::net::UDPConn& c) {
  if (const auto* u = dynamic_cast<const base::net::UDPAddr*>(&c.LocalAddr())) return u->AddrPort();
  return {};
}

// "host:port" resolved to an IPv4 UDP address.
base::Result<base::net::AddrPort> resolveUDP4Addr(std::string_view address) {
  auto hp = base::net::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto port = base::net::ParsePort("udp", hp->second);
  if (!port) return std::unexpected(port.error());
  if (hp->first.empty()) return base::net::AddrPort(base::net::IP::IPv4Unspecified(), *port);
  auto ips = base::net::DefaultResolver().LookupIP(base::Background(), "ip4", hp->first);
  if (!ips) return std::unexpected(ips.error());
  for (const auto& ip : *ips)
    if (ip.Unmap().Is4()) return base::net::AddrPort(ip.Unmap(), *port);
  return std::unexpected(base::MakeError<base::net::AddrError>("no suitable address found", std::string(address)));
}

// Compares neighbours only and keeps the order: a, a, b, a becomes a, b, a.
std::vector<std::string> dropAdjacentRepeats(std::vector<std::string> v) {
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The hosts of the addresses that split into host and port, adjacent repeats dropped.
std::vector<std::string> parseIPs(const std::vector<std::string>& addrs) {
  std::vector<std::string> hosts;
  for (const auto& a : addrs)
    if (auto hp = base::net::SplitHostPort(a)) hosts.push_back(hp->first);
  return dropAdjacentRepeats(std::move(hosts));
}

// An empty text means the server's answer lacked that address. otherAddr is a further address of
// the server, to which a second request can go.
struct stunResponse {
  std::string externalAddr;
  std::string otherAddr;
};

base::Result<stunResponse> doSTUNRequest(base::net::UDPConn& conn, std::string_view addr) {
  auto server = resolveUDP4Addr(addr);
  if (!server) return std::unexpected(server.error());
  // The read deadline is cleared before the result is looked at, so neither the success nor the
  // failure path leaves one on the socket.
  auto r = stun::Binding(conn, *server, base::net::DeadlineIn(kStunReadTimeout));
  (void)conn.SetReadDeadline(base::Time());
  if (!r) {
    if (base::net::IsTimeout(r.error())) return std::unexpected(base::Errorf("wait response from stun server timeout"));
    return std::unexpected(r.error());
  }
  stunResponse out;
  if (r->Mapped) out.externalAddr = r->Mapped->String();
  if (r->Other) out.otherAddr = r->Other->String();
  return out;
}

// Asks the server, then the other address it names, over the same socket: if the two external
// addresses differ, the NAT maps by destination. Gives one or two addresses. A failed second
// request fails the whole call, while a second answer without a mapped address is just left out.
base::Result<std::vector<std::string>> discoverFromStunServer(base::net::UDPConn& conn, std::string_view addr) {
  auto first = doSTUNRequest(conn, addr);
  if (!first) return std::unexpected(first.error());
  if (first->externalAddr.empty()) return std::unexpected(base::Errorf("no external address found"));
  std::vector<std::string> out{first->externalAddr};
  if (!first->otherAddr.empty()) {
    auto second = doSTUNRequest(conn, first->otherAddr);
    if (!second) return std::unexpected(second.error());
    if (!second->externalAddr.empty()) out.push_back(second->externalAddr);
  }
  return out;
}

// What the sending side of one hole-punching call shares.
struct sidSender {
  std::shared_ptr<util::xlog::Logger> xl;
  std::string sid;
  std::string transactionID;
  // A view of the caller's bytes, which must stay alive until the last send of the call.
  base::ByteSpan key;
  // Zero or less leaves the socket's own TTL in place.
  int64_t ttl = 0;
};

// Resolves addr, builds a fresh request and sends it once. An error concerns this one target; the
// callers log it and go on to the next.
base::Error sendSidMessage(const sidSender& s, base::net::UDPConn& conn, const std::string& addr) {
  const std::string local = conn.LocalAddr().String();
  s.xl->Tracef("send sid message from %s to %s%s", local, addr,
               s.ttl > 0 ? base::Sprintf(" with ttl %d", s.ttl) : std::string());
  auto raddr = resolveUDP4Addr(addr);
  if (!raddr) return raddr.error();
  msg::NatHoleSid m;
  m.TransactionID = s.transactionID;
  m.Sid = s.sid;
  // A run of 0 to 19 zeros varies the datagram's length. The receiver's replay check includes the
  // nonce, so two requests of one call with equally long nonces count as a repeat there.
  m.Nonce = std::string(static_cast<size_t>(randBetween(0, 19)), '0');
  auto buf = EncodeMessage(m, s.key);
  if (!buf) return buf.error();
  // With a low TTL a datagram can pass the near NAT, opening a mapping there, and expire before it
  // reaches the peer. The old value is read first because it has to be restored; if that read
  // fails, nothing is sent.
  if (s.ttl > 0) {
    auto ttl = conn.TTL();
    if (!ttl) {
      s.xl->Tracef("get ttl error %v", ttl.error());
      return ttl.error();
    }
    s.xl->Tracef("original ttl %d", *ttl);
    // If the TTL cannot be set, the datagram still goes out below with the usual one.
    if (base::Error err = conn.SetTTL(static_cast<int>(s.ttl))) {
      s.xl->Tracef("set ttl error %v", err);
    } else {
      // The write's result is held back until the old TTL is restored, so a failed write does not
      // leave the low one behind.
      base::Error werr = conn.WriteTo(*buf, *raddr);
      (void)conn.SetTTL(*ttl);
      return werr;
    }
  }
  return conn.WriteTo(*buf, *raddr);
}

// The ports of the ranges in order, at most kMaxRangePorts of them; a longer list is logged.
std::vector<int64_t> rangePorts(const std::shared_ptr<util::xlog::Logger>& xl, const std::vector<msg::PortsRange>& ranges) {
  std::vector<int64_t> ports;
  int64_t named = 0;
  for (const auto& r : ranges) {
    // Ranges are cut to valid ports: 0 to 70000 becomes 1 to 65535. One that is reversed or wholly
    // outside is skipped.
    const int64_t from = std::max<int64_t>(r.From, 1), to = std::min<int64_t>(r.To, 65535);
    if (from > to) continue;
    // Counts ports beyond the cap as well, so the warning shows the full size asked for. Ranges of
    // 1000 and 500 ports name 1500, of which the first 1024 are kept.
    named += to - from + 1;
    for (int64_t port = from; port <= to && static_cast<int64_t>(ports.size()) < kMaxRangePorts; ++port)
      ports.push_back(port);
  }
  if (named > kMaxRangePorts) xl->Warnf("candidate_ports %d capped at %d", named, kMaxRangePorts);
  return ports;
}

void sendSidMessageToRangePorts(const base::Context& ctx, const sidSender& s, base::net::UDPConn& conn,
                                const std::vector<std::string>& addrs, const std::vector<int64_t>& ports,
                                base::Clock& clock) {
  for (const auto& host : parseIPs(addrs)) {
    for (const int64_t port : ports) {
      // This check ends the loops; the result of the sleep below can be dropped because a
      // cancelled context is noticed here before the next send.
      if (ctx.Err()) return;
      const std::string target = base::net::JoinHostPort(host, std::to_string(port));
      if (base::Error err = sendSidMessage(s, conn, target))
        s.xl->Tracef("send sid message from %s to %s error: %v", conn.LocalAddr().String(), target, err);
      (void)clock.Sleep(ctx, kRangePortPause);
    }
  }
}

// Sends to count random ports of every candidate host from each socket, one socket's round
// after the other, until ctx ends.
void sendSidMessageToRandomPorts(const base::Context& ctx, const sidSender& s,
                                 const std::vector<std::shared_ptr<base::net::UDPConn>>& conns,
                                 const std::vector<std::string>& addrs, int64_t count, base::Clock& clock) {
  const auto hosts = parseIPs(addrs);
  // One set per socket: a socket does not try a port twice, though two sockets may draw the same
  // one.
  std::vector<std::set<int64_t>> used(conns.size());
  for (int64_t i = 0; i < count; ++i) {
    for (size_t c = 0; c < conns.size(); ++c) {
      if (ctx.Err()) return;
      int64_t port = 0;
      // Zero lies outside the drawn range and so can mean "none yet". After ten draws that were
      // all used before, the socket sits out this round.
      for (int draw = 0; draw < 10 && port == 0; ++draw) {
        const int64_t p = randBetween(1024, 65534);
        if (used[c].insert(p).second) port = p;
      }
      if (port == 0) continue;
      for (const auto& host : hosts) {
        const std::string target = base::net::JoinHostPort(host, std::to_string(port));
        if (base::Error err = sendSidMessage(s, *conns[c], target))
          s.xl->Tracef("send sid message from %s to %s error: %v", conns[c]->LocalAddr().String(), target, err);
        // The pause follows each datagram, so a round over three sockets and two hosts takes at
        // least 90 ms. A failed sleep ends the whole job.
        if (clock.Sleep(ctx, kRandomPortPause)) return;
      }
    }
  }
}

// Waits on every socket at once for the session's datagram until timeout has passed since the
// start or ctx ends: a response to this call's transaction ID, or (unless sender) a request,
// which is answered. Returns the index of the socket and the sender's address. The timeout bounds
// the polls of the sockets, so it is measured on the real clock.
base::Result<std::pair<size_t, base::net::AddrPort>> waitDetectMessage(
    const base::Context& ctx, const sidSender& s, const std::vector<std::shared_ptr<base::net::UDPConn>>& conns,
    base::Duration timeout, bool sender) {
  const base::Duration deadline = base::RealClock().Steady() + timeout;
  // Shared by the sockets of this wait, so a datagram repeated on another socket is also caught.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<pollfd> fds(conns.size());
  // fds and conns keep the same order; the index returned below relies on it.
  for (size_t i = 0; i < conns.size(); ++i) fds[i] = {conns[i]->Fd(), POLLIN, 0};
  std::array<uint8_t, kMaxSidDatagram> buf{};
  for (;;) {
    if (base::Error err = ctx.Err()) return std::unexpected(base::Errorf("wait detect message canceled: %w", err));
    const base::Duration left = deadline - base::RealClock().Steady();
    if (left <= base::Duration()) return std::unexpected(base::Errorf("wait detect message timeout"));
    // The extra millisecond keeps the slice at 1 or more when less than a millisecond is left;
    // poll with 0 would return at once and the loop would spin. With 30 ms left the slice is 31,
    // with 3 s it is 50.
    const int slice = static_cast<int>(std::min<int64_t>(kPollSliceMs, left.Milliseconds() + 1));
    for (auto& f : fds) f.revents = 0;
    const int n = ::poll(fds.data(), fds.size(), slice);
    if (n < 0) {
      // A signal cut the poll short; the context and the deadline are checked again before the
      // next one.
      if (errno == EINTR) continue;
      return std::unexpected(base::Errorf("wait detect message: poll: %s", std::strerror(errno)));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
      auto& conn = *conns[i];
      // A datagram is waiting (or an error, which the read clears); never block on it.
      (void)conn.SetReadDeadline(base::net::DeadlineIn(base::kMillisecond * 10));
      auto r = conn.ReadFrom(buf);
      (void)conn.SetReadDeadline(base::Time());
      // A failed read costs this socket its turn, not the wait.
      if (!r) continue;
      const auto& from = r->second;
      s.xl->Debugf("get udp message local %s, from %s", conn.LocalAddr().String(), from.String());
      msg::NatHoleSid m;
      // Only the bytes received are decoded, as buf may still hold the tail of a longer datagram.
      // One that does not decode is logged and skipped, so stray traffic cannot end the wait.
      if (base::Error err = DecodeMessageInto(std::span(buf).first(r->first), s.key, m)) {
        s.xl->Warnf("decode sid message error: %v", err);
        continue;
      }
      if (m.Sid != s.sid) {
        s.xl->Warnf("get sid message with wrong sid: %s, expect: %s", m.Sid, s.sid);
        continue;
      }
      // Recorded before the transaction ID is compared, so a repeated foreign response is logged
      // as a replay the second time.
      if (!seen.emplace(m.Sid, m.TransactionID, m.Nonce).second) {
        s.xl->Warnf("skip replayed sid message from %s", from.String());
        continue;
      }
      if (m.Response) {
        // A response carries the ID of the request it answers, so another ID means it answers some
        // other call.
        if (m.TransactionID != s.transactionID) {
          s.xl->Warnf("skip sid response from %s for another transaction: %s", from.String(), m.TransactionID);
          continue;
        }
        return std::pair{i, from};
      }
      // The sender holds out for the answer to its own request, while the receiver is done once it
      // has answered one.
      if (sender) continue;
      // The request itself is turned round, which keeps the peer's transaction ID; the peer
      // accepts a response only with that ID.
      m.Response = true;
      auto out = EncodeMessage(m, s.key);
      if (!out) {
        s.xl->Warnf("encode sid message error: %v", out.error());
        continue;
      }
      (void)conn.WriteTo(*out, from);
      return std::pair{i, from};
    }
  }
}

}  // namespace

// Unix seconds followed by a random ID; if RandID fails, the seconds stand alone.
std::string NewTransactionID(base::Clock& clock) {
  auto id = util::RandID();
  return std::to_string(clock.Now().Unix()) + id.value_or(std::string());
}

// Sends to every server from one socket, since only mappings of the same local port can be
// compared. The addresses come in server order, and one failing server fails the call.
base::Result<DiscoverResult> Discover(const std::vector<std::string>& stun_servers, std::string_view local_addr) {
  auto conn = base::net::ListenUDP("udp4", local_addr.empty() ? "0.0.0.0:0" : local_addr);
  if (!conn) return std::unexpected(conn.error());
  DiscoverResult out;
  // Read while the socket is open; Prepare needs the port to listen on it again.
  out.LocalAddr = localAddrOf(**conn);
  for (const auto& server : stun_servers) {
    auto addrs = discoverFromStunServer(**conn, server);
    if (!addrs) {
      (void)(*conn)->Close();
      return std::unexpected(addrs.error());
    }
    out.Addrs.insert(out.Addrs.end(), addrs->begin(), addrs->end());
  }
  (void)(*conn)->Close();
  return out;
}

base::Result<std::vector<base::net::IP>> ListAllLocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(base::Errorf("getifaddrs: %s", std::strerror(errno)));
  // Addresses are copied out, so the system's list can be freed before returning.
  std::vector<base::net::IP> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface entry may have no address at all.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> b{};
      // sin_addr is already in network byte order, so its bytes are taken as they lie.
      std::memcpy(b.data(), &in->sin_addr, 4);
      out.push_back(base::net::IP::From4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      out.push_back(base::net::IP::From16(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<std::vector<std::string>> FilterLocalIPsForNatHole(const std::vector<base::net::IP>& ips,
                                                                int max_items) {
  if (max_items <= 0) return std::unexpected(base::Errorf("maxItems must be greater than 0"));
  std::vector<std::string> out;
  for (const auto& raw : ips) {
    if (static_cast<int>(out.size()) >= max_items) break;
    const base::net::IP ip = raw.Unmap();
    if (!ip.Is4() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
    // Link-local multicast, 224.0.0.0/24.
    const auto b = ip.As4();
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) continue;
    out.push_back(ip.String());
  }
  return out;
}

base::Result<std::vector<std::string>> ListLocalIPsForNatHole(int max_items) {
  // Checked here as well, before the interfaces are listed.
  if (max_items <= 0) return std::unexpected(base::Errorf("maxItems must be greater than 0"));
  auto ips = ListAllLocalIPs();
  if (!ips) return std::unexpected(ips.error());
  return FilterLocalIPsForNatHole(*ips, max_items);
}

// Expects the external addresses of one local socket, and compares each with the first. One host
// and port throughout is an easy NAT; a change of either makes it a hard one, with the behavior
// telling which part moved. An address that does not parse fails the call.
base::Result<NatFeature> ClassifyNATFeature(const std::vector<std::string>& addrs,
                                            const std::vector<std::string>& local_ips) {
  if (addrs.size() < 2) return std::unexpected(base::Errorf("not enough addresses"));
  NatFeature f;
  std::string first_host, first_port;
  bool ip_changed = false, port_changed = false;
  int64_t lo = 0, hi = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto hp = base::net::SplitHostPort(addrs[i]);
    if (!hp) return std::unexpected(hp.error());
    auto port = base::ParseInt(hp->second);
    if (!port) return std::unexpected(base::Errorf("strconv.Atoi: parsing %q: invalid syntax", hp->second));
    // Stands before the first-address shortcut, so the first address counts too: an external host
    // that is also a local IP means no translation of the host.
    if (std::find(local_ips.begin(), local_ips.end(), hp->first) != local_ips.end()) f.PublicNetwork = true;
    if (i == 0) {
      first_host = hp->first;
      first_port = hp->second;
      lo = hi = *port;
      continue;
    }
    if (hp->first != first_host) ip_changed = true;
    if (hp->second != first_port) port_changed = true;
    lo = std::min(lo, *port);
    hi = std::max(hi, *port);
  }
  if (!ip_changed && !port_changed) {
    f.NatType = kEasyNAT;
    f.Behavior = kBehaviorNoChange;
  } else if (!ip_changed) {
    f.NatType = kHardNAT;
    f.Behavior = kBehaviorPortChanged;
    // The spread from lowest to highest port, taken only while the host stays the same. Ports 4000
    // and 4003 give 3, a regular change; 4000 and 4900 give 900, which is not.
    f.PortsDifference = hi - lo;
    f.RegularPortsChange = f.PortsDifference >= 1 && f.PortsDifference <= 5;
  } else {
    f.NatType = kHardNAT;
    f.Behavior = port_changed ? kBehaviorBothChanged : kBehaviorIPChanged;
  }
  return f;
}

base::Result<PrepareResult> Prepare(const std::vector<std::string>& stun_servers, bool disable_assisted_addrs) {
  auto d = Discover(stun_servers, "");
  if (!d) return std::unexpected(base::Errorf("discover error: %w", d.error()));
  // Classification would refuse this too, but here the error names the discovery step.
  if (d->Addrs.size() < 2) return std::unexpected(base::Errorf("discover error: not enough addresses"));
  auto local_ips = ListLocalIPsForNatHole(10);
  // Failing to list local IPs is not fatal: there are then no assisted addresses, and no external
  // host is matched against a local one.
  if (!local_ips) local_ips = std::vector<std::string>{};
  auto feature = ClassifyNATFeature(d->Addrs, *local_ips);
  if (!feature) return std::unexpected(base::Errorf("classify nat feature error: %w", feature.error()));
  auto laddr = resolveUDP4Addr(d->LocalAddr.String());
  if (!laddr) return std::unexpected(base::Errorf("resolve local udp addr error: %w", laddr.error()));
  // Discover has closed its socket, so its port can be bound again. It must be the same port,
  // because the external addresses found belong to that one.
  auto conn = base::net::ListenUDP("udp4", laddr->String());
  if (!conn) return std::unexpected(base::Errorf("listen local udp addr error: %w", conn.error()));
  PrepareResult out;
  out.Addrs = std::move(d->Addrs);
  // Pairs each local IP with the port of the new socket, for a peer that can reach those IPs
  // directly.
  if (!disable_assisted_addrs)
    for (const auto& ip : *local_ips)
      out.AssistedAddrs.push_back(base::net::JoinHostPort(ip, std::to_string(laddr->Port())));
  out.ListenConn = std::move(*conn);
  out.NatType = std::move(feature->NatType);
  out.Behavior = std::move(feature->Behavior);
  return out;
}

// Sends a visitor request marked as a check and waits for the answer; no socket is opened. An
// empty error means the other side raised no objection.
base::Error PreCheck(const base::Context& ctx, transport::MessageTransporter& transporter,
                     std::string_view proxy_name, base::Duration timeout, base::Clock& clock) {
  auto [tctx, cancel] = base::WithTimeout(ctx, timeout);
  msg::NatHoleVisitor req;
  req.TransactionID = NewTransactionID(clock);
  req.ProxyName = std::string(proxy_name);
  req.PreCheck = true;
  // Copied beforehand because req is moved in the same call, and the order in which arguments are
  // evaluated is not fixed.
  const std::string lane = req.TransactionID;
  auto answer = transporter.Do(tctx, std::move(req), lane, "NatHoleResp");
  // Releases the timeout before the answer is examined, so the early returns below need not.
  cancel();
  if (!answer) return base::Errorf("get natHoleRespMsg error: %w", answer.error());
  const auto* resp = std::get_if<msg::NatHoleResp>(&*answer);
  if (resp == nullptr) return base::Errorf("get natHoleRespMsg error: invalid message type");
  if (!resp->Error.empty()) return base::Errorf("%s", resp->Error);
  return {};
}

// The transaction ID comes separately because req may hold various message types and is not looked
// into here.
base::Result<msg::NatHoleResp> ExchangeInfo(const base::Context& ctx, transport::MessageTransporter& transporter,
                                            std::string_view transaction_id, msg::Message req,
                                            base::Duration timeout) {
  auto [tctx, cancel] = base::WithTimeout(ctx, timeout);
  auto answer = transporter.Do(tctx, std::move(req), transaction_id, "NatHoleResp");
  cancel();
  if (!answer) return std::unexpected(base::Errorf("get natHoleRespMsg error: %w", answer.error()));
  auto* resp = std::get_if<msg::NatHoleResp>(&*answer);
  if (resp == nullptr) return std::unexpected(base::Errorf("get natHoleRespMsg error: invalid message type"));
  if (!resp->Error.empty()) return std::unexpected(base::Errorf("natHoleRespMsg get error info: %s", resp->Error));
  // Refused even if the answer carries assisted addresses.
  if (resp->CandidateAddrs.empty())
    return std::unexpected(base::Errorf("natHoleRespMsg get empty candidate addresses"));
  return std::move(*resp);
}

// Sends to the fixed targets first, then to the port ranges, then to random ports while it waits.
// The socket returned may be an extra one rather than conn. The caller's socket is not closed
// here, whether the call succeeds or fails.
base::Result<HoleResult> MakeHole(const base::Context& ctx, std::shared_ptr<base::net::UDPConn> conn,
                                  const msg::NatHoleResp& resp, base::ByteSpan key, base::Clock& clock) {
  auto xl = util::xlog::FromContextSafe(ctx);
  const auto& b = resp.DetectBehavior;
  sidSender s{xl, resp.Sid, NewTransactionID(clock), key, b.TTL};
  const bool sender = b.Role == kSenderRole;

  std::vector<std::string> targets;
  std::vector<std::shared_ptr<base::net::UDPConn>> conns{conn};
  if (sender) {
    // The delay gives the receiver time to send first and open its own NAT.
    if (b.SendDelayMs > 0) {
      if (base::Error err = clock.Sleep(ctx, base::kMillisecond * b.SendDelayMs))
        return std::unexpected(base::Errorf("wait detect message canceled: %w", err));
    }
    targets = resp.AssistedAddrs;
    targets.insert(targets.end(), resp.CandidateAddrs.begin(), resp.CandidateAddrs.end());
  } else {
    // With port ranges given, the receiver leaves out the candidates' own ports; the range step
    // below reaches the same hosts.
    if (b.CandidatePorts.empty()) targets = resp.CandidateAddrs;
    int64_t listen_random = b.ListenRandomPorts;
    if (listen_random > kMaxListenRandomPorts) {
      xl->Warnf("listen_random_ports %d capped at %d", listen_random, kMaxListenRandomPorts);
      listen_random = kMaxListenRandomPorts;
    }
    // A socket that cannot be opened is skipped, so there may be fewer than asked for. Zero or a
    // negative number opens none.
    for (int64_t i = 0; i < listen_random; ++i) {
      auto extra = base::net::ListenUDP("udp4", "0.0.0.0:0");
      if (!extra) {
        xl->Warnf("listen random udp addr error: %v", extra.error());
        continue;
      }
      conns.push_back(std::move(*extra));
    }
  }
  // Catches, for example, a last assisted address equal to the first candidate.
  targets = dropAdjacentRepeats(std::move(targets));
  // Sockets other than the caller's are closed here unless one of them wins.
  auto closeExtras = [&conns](size_t keep) {
    for (size_t i = 1; i < conns.size(); ++i)
      if (i != keep) (void)conns[i]->Close();
  };

  for (const auto& t : targets)
    for (const auto& c : conns)
      if (base::Error err = sendSidMessage(s, *c, t))
        xl->Tracef("send sid message from %s to %s error: %v", c->LocalAddr().String(), t, err);

  // This step ends before the wait begins, so its time does not count against the read timeout.
  // Datagrams that arrive meanwhile wait in the sockets' receive buffers.
  if (!b.CandidatePorts.empty()) {
    const auto ports = rangePorts(xl, b.CandidatePorts);
    for (const auto& c : conns) sendSidMessageToRangePorts(ctx, s, *c, resp.CandidateAddrs, ports, clock);
  }

  // A context of its own lets the random sends be stopped without cancelling the caller's.
  auto [rctx, rcancel] = base::WithCancel(ctx);
  base::WaitGroup senders;
  if (b.SendRandomPorts > 0) {
    // The sockets and addresses are captured by value, but the clock by reference and the key as a
    // view; the Wait below keeps both valid for the task.
    senders.Go("nathole-random", [rctx, s, conns, addrs = resp.CandidateAddrs, n = b.SendRandomPorts, &clock] {
      sendSidMessageToRandomPorts(rctx, s, conns, addrs, n, clock);
    });
  }
  const base::Duration timeout = b.ReadTimeoutMs > 0 ? base::kMillisecond * b.ReadTimeoutMs : kDefaultWaitTimeout;
  auto won = waitDetectMessage(ctx, s, conns, timeout, sender);
  // Cancel, then wait, then close: without the cancel the task would work through its full count,
  // and without the wait it could send on sockets being closed.
  rcancel();
  senders.Wait();
  if (!won) {
    // The loop starts at 1, so passing 0 closes every extra socket and keeps the caller's.
    closeExtras(0);
    if (conns.size() > 1) return std::unexpected(won.error());
    return std::unexpected(base::Errorf("wait detect message error: %w", won.error()));
  }
  closeExtras(won->first);
  return HoleResult{conns[won->first], won->second};
}

// Frames the message first and encodes the whole frame under the key, so the type is covered as
// well. DecodeMessageInto undoes the steps in reverse.
base::Result<std::vector<uint8_t>> EncodeMessage(const msg::Message& m, base::ByteSpan key) {
  base::net::StringWriter w;
  if (base::Error err = msg::WriteMsg(w, m)) return std::unexpected(err);
  return util::crypto::Encode(base::BytesOf(w.text), key);
}

// The type held by m decides what is accepted. If the key step fails, m is left as it was.
base::Error DecodeMessageInto(base::ByteSpan data, base::ByteSpan key, msg::Message& m) {
  auto plain = util::crypto::Decode(data, key);
  if (!plain) return plain.error();
  base::net::StringReader r(std::string(plain->begin(), plain->end()));
  return msg::ReadMsgInto(r, m);
}

}  // namespace tunnel::nathole
