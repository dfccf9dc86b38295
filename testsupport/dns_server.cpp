/*
 * A small DNS server on loopback that answers A and AAAA queries from a table of names filled by
 * the test. Start binds UDP and TCP to one port and launches a background loop for each; both pass
 * raw messages to State::answer, which parses the question and builds the reply. Add and
 * SetTruncateUDP may be called while the loops run, since the table is behind a mutex and the flag
 * and counters are atomic. The destructor closes both sockets, and a loop returns when its next
 * receive or accept reports an error.
 */
#include "testsupport/dns_server.h"

#include <map>
#include <mutex>

#include "base/net/socket.h"
#include "base/sync.h"

namespace testsupport {

// Held by shared_ptr in the server object and in each loop, so a loop that is still finishing
// after the destructor keeps valid state.
struct DNSServer::State {
  std::mutex mu;
  std::map<std::string, std::vector<base::net::IP>> names;
  std::atomic<bool> truncate{false};
  std::atomic<size_t> udp_queries{0}, tcp_queries{0};
  std::shared_ptr<base::net::UDPConn> udp;
  std::shared_ptr<base::net::TCPListener> tcp;
  base::net::AddrPort addr;

  // Gives lookups and Add one spelling, as DNS names ignore case: "Example.Test." and
  // "example.test" both become "example.test".
  static std::string canonical(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  // The answer to one query message; empty when the query cannot be read.
  std::string answer(std::string_view q, bool udp_transport) {
    // A DNS header is 12 bytes, and the question starts right after it.
    if (q.size() < 12) return {};
    // The question: labels, then type and class.
    size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      size_t len = static_cast<uint8_t>(q[pos]);
      // A label holds at most 63 bytes. The limit also rejects compression pointers, whose first
      // byte is 192 or more. For "a.bc" the bytes are 1 'a' 2 'b' 'c' 0, and pos moves from 12 to
      // 14 to 17, where the zero ends the loop.
      if (len > 63 || pos + 1 + len > q.size()) return {};
      if (!name.empty()) name += '.';
      name.append(q.substr(pos + 1, len));
      pos += 1 + len;
    }
    // Five bytes must remain: the zero that ends the name, two for the type and two for the class.
    if (pos + 5 > q.size()) return {};
    pos += 1;
    uint16_t qtype =
        static_cast<uint16_t>(static_cast<uint8_t>(q[pos]) << 8 | static_cast<uint8_t>(q[pos + 1]));
    size_t question_end = pos + 4;

    std::vector<base::net::IP> ips;
    bool known = false;
    {
      std::lock_guard lock(mu);
      auto it = names.find(canonical(name));
      if (it != names.end()) {
        known = true;
        // Copied under the lock, so the reply is built without holding it.
        ips = it->second;
      }
    }
    std::vector<std::string> records;
    bool truncated = udp_transport && truncate.load();
    if (known && !truncated) {
      for (const auto& ip : ips) {
        bool v4 = ip.Is4();
        // Type 1 is A and 28 is AAAA. A known name with no address of the asked type gives zero
        // records but still a success code, which differs from an unknown name.
        if ((qtype == 1 && !v4) || (qtype == 28 && v4) || (qtype != 1 && qtype != 28)) continue;
        // A compression pointer to offset 12, where the question's name begins.
        std::string rr("\xc0\x0c", 2);  // the question's name
        // Type, class IN and a TTL of 60 seconds. The braces build the string byte by byte,
        // because a plain literal would end at its first zero.
        rr += std::string{0, static_cast<char>(qtype), 0, 1, 0, 0, 0, 60};
        if (v4) {
          auto b = ip.As4();
          rr += std::string{0, 4};
          rr.append(reinterpret_cast<const char*>(b.data()), 4);
        } else {
          auto b = ip.As16();
          rr += std::string{0, 16};
          rr.append(reinterpret_cast<const char*>(b.data()), 16);
        }
        records.push_back(std::move(rr));
      }
    }
    std::string out(q.substr(0, 2));        // ID
    // A query with recursion desired set gives 0x85, and the truncation bit below makes that 0x87.
    uint8_t flags1 = 0x84 | (q[2] & 0x01);  // response, authoritative, recursion as asked
    if (truncated) flags1 |= 0x02;
    // A truncated reply reports success even for an unknown name, so the client retries over TCP
    // and learns the real result there.
    uint8_t flags2 = 0x80 | (known || truncated ? 0 : 3);  // recursion available; NXDOMAIN
    out.push_back(static_cast<char>(flags1));
    out.push_back(static_cast<char>(flags2));
    out += std::string{0, 1, 0, static_cast<char>(records.size()), 0, 0, 0, 0};
    out.append(q.substr(12, question_end - 12));
    for (const auto& rr : records) out += rr;
    return out;
  }
};

base::Result<std::unique_ptr<DNSServer>> DNSServer::Start() {
  auto s = std::make_shared<State>();
  // UDP and TCP on the same port: take a free UDP port and try for TCP on it.
  for (int attempt = 0;; ++attempt) {
    // Port 0 asks the system for a free port on every pass. If TCP can't have the same number, the
    // UDP socket is closed and another port is tried, up to 21 times in all.
    auto udp = base::net::ListenUDP("udp4", "127.0.0.1:0");
    if (!udp) return std::unexpected(udp.error());
    auto port = static_cast<const base::net::UDPAddr&>((*udp)->LocalAddr()).AddrPort().Port();
    auto tcp = base::net::ListenTCP("tcp4", "127.0.0.1:" + std::to_string(port));
    if (tcp) {
      s->udp = *udp;
      s->tcp = *tcp;
      s->addr = base::net::AddrPort(base::net::IP::IPv4Loopback(), port);
      break;
    }
    (void)(*udp)->Close();
    if (attempt == 20) return std::unexpected(tcp.error());
  }
  base::Go("dns-udp", [s] {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto got = s->udp->ReadFrom(buf);
      if (!got) return;
      // Counted before parsing, so a datagram that can't be read still adds to the total even
      // though it gets no reply.
      ++s->udp_queries;
      std::string reply =
          s->answer(std::string_view(reinterpret_cast<char*>(buf.data()), got->first), true);
      if (!reply.empty()) {
        (void)s->udp->WriteTo(
            std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), got->second);
      }
    }
  });
  base::Go("dns-tcp", [s] {
    for (;;) {
      auto c = s->tcp->Accept();
      if (!c) return;
      base::Go("dns-tcp-conn", [s, conn = *c] {
        for (;;) {
          // Over TCP each message follows a two-byte length, high byte first: 1 and 44 mean 300
          // bytes. The loop serves several queries on one connection and ends on a failed read or
          // write or an unreadable query.
          uint8_t len[2];
          if (base::net::ReadFull(*conn, len)) break;
          std::string q(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
          if (base::net::ReadFull(*conn, std::span(reinterpret_cast<uint8_t*>(q.data()), q.size())))
            break;
          ++s->tcp_queries;
          std::string reply = s->answer(q, false);
          if (reply.empty()) break;
          std::string framed{static_cast<char>(reply.size() >> 8),
                             static_cast<char>(reply.size() & 0xff)};
          if (conn->Write(framed + reply)) break;
        }
        (void)conn->Close();
      });
    }
  });
  return std::unique_ptr<DNSServer>(new DNSServer(s));
}

DNSServer::~DNSServer() {
  (void)s_->udp->Close();
  (void)s_->tcp->Close();
}

void DNSServer::Add(std::string name, std::vector<base::net::IP> ips) {
  std::lock_guard lock(s_->mu);
  // Replaces any earlier addresses for the name. An empty list still makes the name known, so
  // queries for it get no records instead of NXDOMAIN.
  s_->names[State::canonical(std::move(name))] = std::move(ips);
}

void DNSServer::SetTruncateUDP(bool on) { s_->truncate = on; }
base::net::AddrPort DNSServer::Addr() const { return s_->addr; }
size_t DNSServer::UDPQueries() const { return s_->udp_queries; }
size_t DNSServer::TCPQueries() const { return s_->tcp_queries; }

}  // namespace testsupport
