// Ours against the Go yamux peer, both ways round.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/transport/yamux/go_peer_testing.h"
#include "tunnel/transport/yamux/yamux.h"

namespace tunnel::transport::yamux {
namespace {

using base::kSecond;
using Bytes = std::vector<uint8_t>;
using peer::GoPeer;

// Equals 6291456, the value the cases below pass to the peer as -max-window, so both ends use the
// same limit.
constexpr uint32_t k6MiB = 6 << 20;

using peer::Pattern;
using peer::Sha;

// A failed start is recorded as a test failure and gives null, so callers must check the pointer
// before using it.
std::unique_ptr<GoPeer> StartPeer(std::vector<std::string> args) {
  auto p = GoPeer::Start(args);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// The connection to a peer server, and our client session over it. pace: bytes a second the
// kernel lets our side send, a slow uplink; 0 for no limit.
std::shared_ptr<Session> Dial(GoPeer& server, uint32_t window, unsigned pace = 0) {
  // The peer's own event supplies the address, so we dial only once it has reported that it is
  // listening.
  auto listening = server.Wait("listening");
  EXPECT_TRUE(listening.has_value());
  if (!listening) return nullptr;
  auto conn = base::net::Dial("tcp", listening->Get("addr"));
  EXPECT_TRUE(conn.has_value());
  if (!conn) return nullptr;
  const int fd = dynamic_cast<base::net::StreamConn&>(**conn).Fd();
  // Set before the session is created, so that the limit already holds for its first frames.
  if (pace > 0 && ::setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &pace, sizeof pace) != 0) {
    ADD_FAILURE() << "SO_MAX_PACING_RATE: " << std::strerror(errno);
    return nullptr;
  }
  Config cfg;
  cfg.MaxStreamWindowSize = window;
  auto s = Client(*conn, cfg);
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

// Writes data (then FIN) while reading the echo to its end; the echo must equal data.
base::Error EchoStream(Stream& s, const Bytes& data, bool writeFirst) {
  // Room for one result lets the writer finish before anyone receives. With writeFirst the send
  // and the receive happen on this same thread, and an unbuffered channel would block forever.
  base::Chan<base::Error> wrote(1);
  auto write = [&s, &data, wrote] {
    base::Error err = s.Write(data);
    // Our FIN tells the peer that the data is complete; ReadAll below in turn needs the end of the
    // peer's side to return.
    if (!err) err = s.CloseWrite();
    wrote.Send(err);
  };
  if (writeFirst) {
    // Nothing is read until all is written, so this way suits small data only. A large echo would
    // fill the flow-control windows and leave both sides waiting.
    write();
  } else {
    base::Go("write", write);
  }
  auto echo = base::net::ReadAll(s);
  auto werr = wrote.RecvTimeout(kSecond * 120);
  // A read error is reported ahead of a write error, so a stream that the peer reset shows up as
  // the error seen by the reader.
  if (!echo) return echo.error();
  if (!werr) return werr.error();
  if (*werr) return *werr;
  if (*echo != std::string(data.begin(), data.end())) return base::NewError("the echo differs");
  return s.Close();
}

// The hashes of the peer's stream lines, by stream ID.
std::map<std::string, peer::Event> StreamLines(GoPeer& p) {
  std::map<std::string, peer::Event> out;
  // The key is the ID as decimal text; a later line for the same ID replaces an earlier one.
  for (auto& e : p.Events("stream")) out[e.Get("stream")] = e;
  return out;
}

void ExpectCleanExit(GoPeer& p, int want = 0) {
  // Stop comes first: it waits for the end of the peer's output, so the check for protocol errors
  // then sees the events up to its exit.
  EXPECT_EQ(p.Stop(), want);
  EXPECT_TRUE(p.Events("protocol_error").empty()) << p.Events("protocol_error").front().line;
}

// One run against a fresh peer server: the extra arguments for the peer, our receive window, and
// the traffic to send.
struct ClientCase {
  std::string name;
  std::vector<std::string> peerArgs;
  uint32_t window;
  // Runs our side; returns what each stream sent, by stream ID, for the peer's hashes.
  std::function<std::map<uint32_t, Bytes>(Session&, GoPeer&)> run;
  // Bytes a second our side sends at most (see Dial).
  unsigned pace = 0;
};

// Parallel streams carrying 64 MiB together.
std::map<uint32_t, Bytes> Bulk(Session& s, GoPeer&) {
  // Each stream carries 64 MiB / 8 = 8388608 bytes, more than a 6 MiB window, so the transfer
  // cannot finish without window updates in both directions.
  constexpr int kStreams = 8;
  std::map<uint32_t, Bytes> sent;
  std::mutex mu;
  base::WaitGroup wg;
  for (int i = 0; i < kStreams; ++i) {
    wg.Go("bulk", [&, i] {
      auto st = s.OpenStream();
      // A failed ASSERT leaves this lambda only; the stream is then missing from sent and the
      // other workers carry on.
      ASSERT_TRUE(st.has_value());
      Bytes data = Pattern((64 << 20) / kStreams, i);
      base::Error err = EchoStream(**st, data, false);
      EXPECT_TRUE(err.ok()) << err.Message();
      std::lock_guard<std::mutex> lock(mu);
      sent[(*st)->StreamID()] = std::move(data);
    });
  }
  wg.Wait();
  return sent;
}

// Bulk streams that write without pause beside short-lived ones (opened, written in a few pieces
// of varied sizes, closed, the next opened), to a peer that only reads; returns once the peer has
// read every stream to its end.
std::map<uint32_t, Bytes> BulkAndShortLived(Session& s, GoPeer& p) {
  constexpr int kBulk = 2, kShortWriters = 3, kShortStreams = 5;
  // 4 MiB is exactly 64 chunks of 64 KiB, so subspan(off, kChunk) stays inside the data for every
  // offset the loop reaches.
  constexpr size_t kBulkMost = 4 << 20, kChunk = 64 * 1024;
  constexpr size_t kPieces[] = {300, 150 * 1024, 1500, 40000, 9000, 64 * 1024 + 5, 700, 20000};
  std::mutex mu;
  std::map<uint32_t, Bytes> sent;
  std::atomic<bool> stop{false};
  base::WaitGroup bulk, shortLived;
  for (int i = 0; i < kBulk; ++i) {
    auto st = s.OpenStream();
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      break;
    }
    Bytes data = Pattern(kBulkMost, static_cast<int>((*st)->StreamID()));
    // The task owns its stream and data, while stop, mu and sent are borrowed from this function,
    // which must therefore wait for the group before it returns.
    bulk.Go("bulk", [&, st = *st, data = std::move(data)]() mutable {
      size_t off = 0;
      // Runs until the short-lived writers are done or the 4 MiB are used up, whichever comes
      // first.
      for (; !stop.load() && off < data.size(); off += kChunk) {
        base::Error err = st->Write(std::span<const uint8_t>(data).subspan(off, kChunk));
        if (err) {
          ADD_FAILURE() << err.Message();
          break;
        }
      }
      EXPECT_TRUE(st->Close().ok());
      // A failed write breaks out before off advances, so off counts the bytes of successful
      // writes and the kept data is what the peer should hash.
      data.resize(off);
      std::lock_guard<std::mutex> lock(mu);
      sent[st->StreamID()] = std::move(data);
    });
  }
  for (int w = 0; w < kShortWriters; ++w) {
    shortLived.Go("short-lived", [&, w] {
      for (int n = 0; n < kShortStreams; ++n) {
        auto st = s.OpenStream();
        if (!st) {
          ADD_FAILURE() << st.error().Message();
          return;
        }
        size_t sizes[3], total = 0;
        for (size_t k = 0; k < 3; ++k) {
          // Steps through the table so that writers and rounds get different mixes. For w = 1 and
          // n = 0 the indexes are 5, 6 and 7: 65541 + 700 + 20000 = 86241 bytes.
          total += sizes[k] = kPieces[(w * 5 + n * 3 + k) % std::size(kPieces)];
        }
        const Bytes data = Pattern(total, static_cast<int>((*st)->StreamID()));
        size_t off = 0;
        for (size_t size : sizes) {
          EXPECT_TRUE((*st)->Write(std::span<const uint8_t>(data).subspan(off, size)).ok());
          off += size;
        }
        EXPECT_TRUE((*st)->Close().ok());
        std::lock_guard<std::mutex> lock(mu);
        sent[(*st)->StreamID()] = data;
      }
    });
  }
  // The order matters: the bulk streams have to keep writing while the short-lived ones come and
  // go, so stop is set only after the latter have finished.
  shortLived.Wait();
  stop = true;
  bulk.Wait();
  // Both groups are done, so sent no longer changes. One event is taken for each stream in it, 2 +
  // 15 = 17 when every open succeeded.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(p.Wait("stream").has_value());
  return sent;
}

// Each case starts its own peer server, runs our client against it, and compares the peer's byte
// count and hash for each stream with what we sent.
TEST(YamuxInteropTest, OursAgainstItsServer) {
  const std::vector<ClientCase> cases = {
      {"64 MiB, 6 MiB windows", {"-max-window", "6291456"}, k6MiB, Bulk},
      {"bulk and short-lived streams over a slow uplink, to a sink",
       {"-sink", "-max-window", "6291456"},
       k6MiB,
       BulkAndShortLived,
       2 << 20},
      {"64 MiB, default windows", {}, kInitialStreamWindow, Bulk},
      {"half-close: the echo follows our FIN",
       {},
       kInitialStreamWindow,
       [](Session& s, GoPeer&) {
         auto st = s.OpenStream();
         EXPECT_TRUE(st.has_value());
         Bytes data = Pattern(100000, 1);
         // Passing true sends the data and the FIN before the first read, so the echo has to
         // arrive on a stream whose write side we have already closed.
         base::Error err = EchoStream(**st, data, true);
         EXPECT_TRUE(err.ok()) << err.Message();
         return std::map<uint32_t, Bytes>{{(*st)->StreamID(), data}};
       }},
      {"reset",
       {},
       kInitialStreamWindow,
       [](Session& s, GoPeer& p) {
         auto st = s.OpenStream();
         EXPECT_TRUE(st.has_value());
         Bytes data = Pattern(5000, 2);
         EXPECT_TRUE((*st)->Write(data).ok());
         Bytes echo(data.size());
         // Reading the whole echo first proves that the peer has taken in all 5000 bytes. A reset
         // sent earlier could overtake them, and the hash check would fail.
         EXPECT_TRUE(base::net::ReadFull(**st, echo).ok());
         EXPECT_EQ(echo, data);
         EXPECT_TRUE((*st)->Reset().ok());
         auto line = p.Wait("stream");
         EXPECT_TRUE(line.has_value());
         if (line) EXPECT_EQ(line->Get("clean"), "false") << line->line;
         return std::map<uint32_t, Bytes>{{(*st)->StreamID(), data}};
       }},
      {"its keep-alive every 200 ms",
       {"-keepalive-interval", "200ms"},
       kInitialStreamWindow,
       [](Session& s, GoPeer&) {
         auto st = s.OpenStream();
         EXPECT_TRUE(st.has_value());
         // The stream is already open and stays idle for about six intervals of 200 ms; the echo
         // afterwards shows that the session survived them.
         std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // several pings answered
         Bytes data = Pattern(1000, 3);
         base::Error err = EchoStream(**st, data, false);
         EXPECT_TRUE(err.ok()) << err.Message();
         EXPECT_FALSE(s.IsClosed());
         return std::map<uint32_t, Bytes>{{(*st)->StreamID(), data}};
       }},
      {"go-away after 3",
       {"-goaway-after", "3"},
       kInitialStreamWindow,
       [](Session& s, GoPeer& p) {
         std::map<uint32_t, Bytes> sent;
         std::vector<std::shared_ptr<Stream>> open;
         for (int i = 0; i < 3; ++i) {
           auto st = s.OpenStream();
           EXPECT_TRUE(st.has_value());
           Bytes head = Pattern(10, 10 + i);
           // The ten bytes and their echo make sure that each of the three streams is being served
           // before the test waits for the go-away.
           EXPECT_TRUE((*st)->Write(head).ok());
           Bytes echo(head.size());
           EXPECT_TRUE(base::net::ReadFull(**st, echo).ok());  // accepted by now
           open.push_back(*st);
         }
         EXPECT_TRUE(p.Wait("goaway_sent").has_value());
         // A SYN that crossed the go-away on the wire is reset; the next open is refused here.
         base::Error refused;
         // The go-away may not have reached our session yet, so opens are retried for about two
         // seconds, 200 times 10 ms. These trial streams are left out of sent and their hashes are
         // not checked.
         for (int i = 0; i < 200 && !refused; ++i) {
           auto st = s.OpenStream();
           if (!st) {
             refused = st.error();
           } else {
             (void)(*st)->Reset();
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           }
         }
         EXPECT_EQ(refused.Message(), "remote end is not accepting connections");
         for (int i = 0; i < 3; ++i) {
           Bytes rest = Pattern(200000, 20 + i);
           base::Error err = EchoStream(*open[i], rest, false);
           EXPECT_TRUE(err.ok()) << err.Message();
           // The peer hashes a stream from its first byte, so the expected data is the ten-byte
           // head plus the 200000 bytes that followed, 200010 in all.
           Bytes all = Pattern(10, 10 + i);
           all.insert(all.end(), rest.begin(), rest.end());
           sent[open[i]->StreamID()] = all;
         }
         return sent;
       }},
      {"backlog overflow answered with RST",
       {"-backlog", "1"},
       kInitialStreamWindow,
       [](Session& s, GoPeer&) {
         // SYNs in a burst: those beyond its backlog are reset, the others echo.
         std::map<uint32_t, Bytes> sent;
         int resets = 0;
         // Whether a burst overflows the backlog depends on how fast the peer accepts, so up to
         // ten bursts are tried, ending with the first that sees a reset.
         for (int round = 0; round < 10 && resets == 0; ++round) {
           std::vector<std::shared_ptr<Stream>> burst;
           for (int i = 0; i < 200; ++i) burst.push_back(*s.OpenStream());
           for (auto& st : burst) {
             Bytes data = Pattern(100, static_cast<int>(st->StreamID()));
             base::Error err = EchoStream(*st, data, true);
             // A reset is the expected answer to an overflow. Such a stream is counted but kept
             // out of sent, because the peer never served it.
             if (base::Is(err, ErrConnectionReset)) {
               ++resets;
               continue;
             }
             EXPECT_TRUE(err.ok()) << err.Message();
             sent[st->StreamID()] = data;
           }
         }
         EXPECT_GT(resets, 0);
         EXPECT_FALSE(s.IsClosed());
         return sent;
       }},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-mode", "server"};
    args.insert(args.end(), c.peerArgs.begin(), c.peerArgs.end());
    auto p = StartPeer(args);
    ASSERT_TRUE(p);
    auto session = Dial(*p, c.window, c.pace);
    ASSERT_TRUE(session);
    std::map<uint32_t, Bytes> sent = c.run(*session, *p);
    // Every stream the peer served hashes what we sent on it.
    for (int i = 0; i < 100 && StreamLines(*p).size() < sent.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto lines = StreamLines(*p);
    for (const auto& [id, data] : sent) {
      auto it = lines.find(std::to_string(id));
      ASSERT_NE(it, lines.end()) << "no stream line for " << id;
      EXPECT_EQ(it->second.Get("sha256"), Sha(data)) << it->second.line;
      EXPECT_EQ(it->second.Get("bytes_in"), std::to_string(data.size()));
    }
    // The session ends before the peer is stopped, so the peer sees our close while it is still
    // running.
    EXPECT_TRUE(session->Close().ok());
    ExpectCleanExit(*p);
  }
}

// One run of the peer as client: its arguments, the configuration of our server, how our server
// behaves, and whether the client should report success.
struct ServerCase {
  std::string name;
  std::vector<std::string> clientArgs;
  Config config;
  // What our server does with stream number n (0-based) of the session.
  enum class Mode { kEcho, kReset, kGoAwayAfter3, kAcceptLate } mode = Mode::kEcho;
  bool clientOK = true;
};

// Serves one session with our server until it ends.
void Serve(std::shared_ptr<Session> s, ServerCase::Mode mode) {
  // While nothing is accepted, the client's streams pile up in the backlog. With AcceptBacklog at
  // 2 and four streams, two find no room.
  if (mode == ServerCase::Mode::kAcceptLate)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int n = 0;; ++n) {
    auto st = s->AcceptStream();
    // AcceptStream fails once the session has ended, and that is the way out of this loop.
    if (!st) return;
    // n counts from 0, so this runs just after the third stream is accepted; the streams already
    // open are still served to their end.
    if (mode == ServerCase::Mode::kGoAwayAfter3 && n == 2) EXPECT_TRUE(s->GoAway().ok());
    base::Go("echo", [st = *st, mode] {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto r = st->Read(buf);
        if (!r) break;
        // Reset comes after the first successful read, so the client has a stream that was
        // accepted and in use when it fails.
        if (mode == ServerCase::Mode::kReset) {
          (void)st->Reset();
          return;
        }
        if (st->Write(std::span<const uint8_t>(buf.data(), *r))) return;
      }
      (void)st->Close();
    });
  }
}

// Here the peer dials us. Each case checks the client's own verdict, its exit status, and that our
// session ends as well.
TEST(YamuxInteropTest, ItsClientAgainstOurServer) {
  Config big;
  big.MaxStreamWindowSize = k6MiB;
  Config small;
  small.AcceptBacklog = 2;
  auto log = std::make_shared<base::net::StringWriter>();
  // Only the backlog case uses this configuration, so the warnings counted at the end come from
  // that case alone.
  small.LogOutput = log;
  const std::vector<ServerCase> cases = {
      {"64 MiB, 6 MiB windows",
       {"-streams", "8", "-bytes", "8388608", "-max-window", "6291456"},
       big},
      {"64 MiB, default windows", {"-streams", "8", "-bytes", "8388608"}, Config{}},
      {"its keep-alive every 200 ms",
       {"-streams", "2", "-bytes", "1048576", "-keepalive-interval", "200ms"},
       Config{}},
      {"reset", {"-streams", "2", "-bytes", "100000"}, Config{}, ServerCase::Mode::kReset, false},
      {"go-away after 3: open streams finish",
       {"-streams", "3"},
       Config{},
       ServerCase::Mode::kGoAwayAfter3},
      {"backlog overflow answered with RST",
       {"-streams", "4"},
       small,
       ServerCase::Mode::kAcceptLate,
       false},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free port. Listening starts before the peer does, so its
    // connection attempt finds an open port.
    auto ln = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.has_value());
    std::vector<std::string> args = {"-mode", "client", "-connect", (*ln)->Addr().String()};
    args.insert(args.end(), c.clientArgs.begin(), c.clientArgs.end());
    auto p = StartPeer(args);
    ASSERT_TRUE(p);
    auto conn = (*ln)->Accept();
    ASSERT_TRUE(conn.has_value());
    auto session = Server(*conn, c.config);
    ASSERT_TRUE(session.has_value());
    base::Go("serve", [s = *session, mode = c.mode] { Serve(s, mode); });
    auto result = p->Wait("result");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Get("ok"), c.clientOK ? "true" : "false") << result->line;
    if (!c.clientOK)
      EXPECT_NE(result->line.find("connection reset"), std::string::npos) << result->line;
    // A client exits 1 for failed streams, 2 only for protocol errors.
    EXPECT_EQ(p->Wait(), c.clientOK ? 0 : 1);
    EXPECT_TRUE(p->Events("protocol_error").empty());
    // The client has exited by now; this checks that our side notices and ends the session too.
    EXPECT_TRUE((*session)->Done().WaitFor(kSecond * 30));
    (void)(*ln)->Close();
  }
  // The two streams beyond the backlog were refused by our server.
  size_t refused = 0;
  // Each search resumes one character past the last match, so the same warning is not counted
  // twice.
  for (size_t at = 0;
       (at = log->text.find("[WARN] yamux: backlog exceeded, forcing connection reset\n", at)) !=
       std::string::npos;
       ++at) {
    ++refused;
  }
  EXPECT_EQ(refused, 2u);
}

}  // namespace
}  // namespace tunnel::transport::yamux
