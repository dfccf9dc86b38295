#include "tunnel/transport/yamux/yamux.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/net/relay.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/test_ca.h"
#include "testsupport/threads.h"
#include "tunnel/transport/yamux/frame.h"

namespace tunnel::transport::yamux {
namespace {

using base::kSecond;
using Bytes = std::vector<uint8_t>;

// How long a test waits for what it expects to happen: a guard against a hang, not a measure, so
// it leaves room for a sanitized build on a busy machine.
constexpr base::Duration kLimit = kSecond * 60;

class LogSink : public base::net::Writer {
 public:
  using Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) {
    for (const std::string& l : Lines()) {
      if (l == std::string(line) + "\n") return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using testsupport::Eventually;

// n bytes of a stream's pattern from offset `from` on: each byte a function of seed and of its
// offset that does not repeat within a stream, so that bytes out of place show wherever they went.
Bytes Pattern(size_t n, uint32_t seed, uint64_t from = 0) {
  Bytes b(n);
  // Eight bytes at a time, each word a mix of the seed and the word's place.
  for (size_t i = 0; i < n;) {
    const uint64_t at = from + i;
    uint64_t x = ((uint64_t{seed} << 40) ^ (at / 8)) + 0x9E3779B97F4A7C15u;
    x = (x ^ x >> 30) * 0xBF58476D1CE4E5B9u;
    x = (x ^ x >> 27) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    const size_t skip = at % 8, take = std::min(8 - skip, n - i);
    std::memcpy(b.data() + i, reinterpret_cast<const uint8_t*>(&x) + skip, take);
    i += take;
  }
  return b;
}

Bytes ReadN(base::net::Conn& c, size_t n) {
  Bytes b(n);
  base::Error err = base::net::ReadFull(c, b);
  EXPECT_TRUE(err.ok()) << err.Message();
  return b;
}

// The bytes of one frame.
Bytes FrameBytes(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, Bytes payload = {}) {
  Bytes b(kHeaderSize);
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, b.data());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Reads one frame from a raw peer's end, with its payload for data frames.
Header ReadFrame(base::net::Conn& c, Bytes* payload = nullptr) {
  Bytes h = ReadN(c, kHeaderSize);
  Header hdr = DecodeHeader(h.data());
  if (hdr.type == kTypeData && hdr.length > 0) {
    Bytes p = ReadN(c, hdr.length);
    if (payload) *payload = std::move(p);
  }
  return hdr;
}

// Reads data frames of one stream from a raw peer's end until `size` bytes came: their payloads
// joined, and each frame's length in `lengths`.
Bytes ReadData(base::net::Conn& c, uint32_t streamID, size_t size, std::vector<uint32_t>& lengths) {
  Bytes got;
  while (got.size() < size) {
    Bytes payload;
    Header h = ReadFrame(c, &payload);
    EXPECT_EQ(h.type, kTypeData);
    EXPECT_EQ(h.streamID, streamID);
    if (h.type != kTypeData || h.streamID != streamID) break;
    lengths.push_back(h.length);
    got.insert(got.end(), payload.begin(), payload.end());
  }
  return got;
}

void WriteBytes(base::net::Conn& c, const Bytes& b) {
  base::Error err = c.Write(b);
  ASSERT_TRUE(err.ok()) << err.Message();
}

struct Pair {
  std::shared_ptr<Session> client, server;
};

enum class Transport { kPipe, kTCP, kTLS };

using ConnPair = std::pair<std::shared_ptr<base::net::Conn>, std::shared_ptr<base::net::Conn>>;

// buffer: the size of both sockets' buffers; 0 for the system's over TCP and 32 KiB under TLS.
ConnPair Connect(Transport t, int buffer = 0) {
  if (t == Transport::kPipe) return base::net::Pipe();
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  auto dialed = base::net::Dial("tcp", (*ln)->Addr().String());
  EXPECT_TRUE(dialed.has_value());
  auto accepted = (*ln)->Accept();
  EXPECT_TRUE(accepted.has_value());
  (void)(*ln)->Close();
  // TLS over small socket buffers, so that writes that must not wait find the socket full.
  if (buffer == 0 && t == Transport::kTLS) buffer = 32 * 1024;
  for (const auto& c : {*dialed, *accepted}) {
    if (buffer == 0) break;
    int fd = dynamic_cast<base::net::StreamConn&>(*c).Fd();
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  if (t == Transport::kTCP) return {*dialed, *accepted};
  static const testsupport::TestCA ca;
  testsupport::TestCert leaf = ca.Issue({"yamux.test"});
  base::net::TLSConfig sc, cc;
  sc.CertPEM = leaf.CertPEM;
  sc.KeyPEM = leaf.KeyPEM;
  cc.ServerName = "yamux.test";
  cc.RootCAPEM = ca.CertPEM();
  auto client = base::net::TLSClient(*dialed, cc);
  auto server = base::net::TLSServer(*accepted, sc);
  EXPECT_TRUE(client.has_value() && server.has_value());
  std::thread hs([&] { EXPECT_TRUE((*server)->Handshake(base::Background()).ok()); });
  EXPECT_TRUE((*client)->Handshake(base::Background()).ok());
  hs.join();
  return {*client, *server};
}

Pair MakePair(Transport t, const Config& cc, const Config& sc, int buffer = 0) {
  auto [a, b] = Connect(t, buffer);
  auto client = Client(a, cc);
  auto server = Server(b, sc);
  EXPECT_TRUE(client.has_value() && server.has_value());
  return {*client, *server};
}

// Echoes every stream of server until it ends; each stream is half-closed after the echo.
void ServeEcho(std::shared_ptr<Session> server) {
  base::Go("echo-accept", [server] {
    for (;;) {
      auto s = server->AcceptStream();
      if (!s) return;
      base::Go("echo", [s = *s] {
        uint8_t buf[32 * 1024];
        for (;;) {
          auto n = s->Read(buf);
          if (!n) break;
          if (s->Write(std::span<const uint8_t>(buf, *n))) return;
        }
        (void)s->Close();
      });
    }
  });
}

// A client stream writes the pattern, half-closes, and reads back the echo up to EOF.
void ExpectEcho(Session& client, size_t n, uint8_t seed) {
  auto s = client.OpenStream();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Bytes want = Pattern(n, seed);
  base::Chan<base::Error> wrote(1);
  base::Go("writer", [s = *s, &want, wrote] {
    base::Error err = s->Write(want);
    if (!err) err = s->CloseWrite();
    wrote.Send(err);
  });
  auto got = base::net::ReadAll(**s);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got == std::string(want.begin(), want.end())) << "echo of " << n << " bytes differs";
  auto err = wrote.RecvTimeout(kLimit);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->ok()) << err->Message();
  EXPECT_TRUE((*s)->Close().ok());
}

Config Quiet(testsupport::FakeClock* clock = nullptr, std::shared_ptr<LogSink> log = nullptr) {
  Config c;
  c.EnableKeepAlive = false;
  if (clock) c.Clock = clock;
  c.LogOutput = std::move(log);
  return c;
}

TEST(YamuxTest, EchoOverPipeAndTCPWithEitherWindow) {
  struct Case {
    Transport transport;
    uint32_t window;
    int streams;
  };
  for (const Case& c :
       {Case{Transport::kPipe, kInitialStreamWindow, 1}, Case{Transport::kPipe, 6 << 20, 4},
        Case{Transport::kTCP, kInitialStreamWindow, 4}, Case{Transport::kTCP, 6 << 20, 1}}) {
    SCOPED_TRACE(testing::Message()
                 << (c.transport == Transport::kTCP ? "tcp" : "pipe") << " window " << c.window);
    Config cfg = Quiet();
    cfg.MaxStreamWindowSize = c.window;
    Pair p = MakePair(c.transport, cfg, cfg);
    ServeEcho(p.server);
    base::WaitGroup wg;
    for (int i = 0; i < c.streams; ++i) {
      // Several windows' worth, so the transfer stalls unless read bytes are credited back.
      wg.Go("client",
            [&, i] { ExpectEcho(*p.client, (3 << 20) + 1000 * i, static_cast<uint8_t>(i)); });
    }
    wg.Wait();
    EXPECT_TRUE(p.client->Close().ok());
    EXPECT_TRUE(p.server->Done().WaitFor(kLimit));
    EXPECT_TRUE(base::Is(p.server->Err(), base::ErrEOF)) << p.server->Err().Message();
  }
}

// A session of ours on one end of a pipe and the test speaking raw frames on the other.
struct Raw {
  explicit Raw(bool client, Config cfg) {
    auto [a, b] = base::net::Pipe();
    peer = b;
    auto s = client ? Client(a, std::move(cfg)) : Server(a, std::move(cfg));
    EXPECT_TRUE(s.has_value());
    session = *s;
  }
  std::shared_ptr<base::net::Conn> peer;
  std::shared_ptr<Session> session;
};

// Opens a stream of r's session that the raw peer acknowledges with a window of window bytes; the
// answer to a ping says the session has taken that in.
std::shared_ptr<Stream> OpenWithWindow(Raw& r, uint32_t window) {
  auto s = r.session->OpenStream();
  EXPECT_TRUE(s.has_value());
  if (!s) return nullptr;
  EXPECT_EQ(ReadFrame(*r.peer).flags, kFlagSYN);
  WriteBytes(*r.peer, FrameBytes(kTypeWindowUpdate, kFlagACK, (*s)->StreamID(), window));
  WriteBytes(*r.peer, FrameBytes(kTypePing, kFlagSYN, 0, 7));
  EXPECT_EQ(ReadFrame(*r.peer), (Header{kProtoVersion, kTypePing, kFlagACK, 0, 7}));
  return *s;
}

// The raw peer's reading of what a session writes over a pipe, frame by frame, with the data of
// each stream joined. Hold reads the rest of the frame in progress and the first byte of the next
// one: the session's writer then waits in that write (a pipe's write waits until all of it is
// read) while the test queues more behind it.
class FrameTap {
 public:
  explicit FrameTap(base::net::Conn& c) : c_(c) {}

  void Hold() {
    if (held_) Next();
    first_ = ReadN(c_, 1).at(0);
    held_ = true;
  }
  // The next whole frame (the rest of the one held, if any).
  Header Next() {
    Bytes head = ReadN(c_, kHeaderSize - (held_ ? 1 : 0));
    if (std::exchange(held_, false)) head.insert(head.begin(), first_);
    const Header h = DecodeHeader(head.data());
    if (h.type == kTypeData && h.length > 0) {
      const Bytes payload = ReadN(c_, h.length);
      Bytes& data = data_[h.streamID];
      data.insert(data.end(), payload.begin(), payload.end());
    }
    return h;
  }
  // The payloads of the stream's data frames read so far, joined.
  const Bytes& Data(uint32_t id) { return data_[id]; }

 private:
  base::net::Conn& c_;
  bool held_ = false;
  uint8_t first_ = 0;
  std::map<uint32_t, Bytes> data_;
};

// Close lets the frame being written and those queued behind it reach the peer before the
// connection closes: the peer reads whole frames and then the end, never a frame cut short. The
// timer that would close a connection whose peer reads nothing is stopped once the queue is out.
TEST(YamuxTest, CloseFlushesWhatWasQueued) {
  testsupport::FakeClock clock;
  Raw r(true, Quiet(&clock));
  auto first = r.session->OpenStream();
  ASSERT_TRUE(first.has_value());
  // The writer is in the middle of the first SYN (a synchronous pipe: it waits until the peer
  // has read all of it), and the second waits in the queue.
  EXPECT_EQ(ReadN(*r.peer, 1), Bytes{0});
  auto second = r.session->OpenStream();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(r.session->Close().ok());
  EXPECT_EQ(ReadN(*r.peer, kHeaderSize - 1), (Bytes{1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(ReadFrame(*r.peer), (Header{0, kTypeWindowUpdate, kFlagSYN, 3, 0}));
  std::vector<uint8_t> one(1);
  EXPECT_TRUE(base::Is(r.peer->Read(one).error(), base::ErrEOF));
  EXPECT_TRUE(Eventually([&] { return clock.Timers() == 0; })) << clock.Timers() << " timers";
}

// While a close flushes the queue the session still reads, and what the peer goes on sending for
// the streams the close let go of is dropped with one line, not a line a frame.
TEST(YamuxTest, FramesForTheStreamsOfAClosingSessionAreDroppedQuietly) {
  auto log = std::make_shared<LogSink>();
  Raw r(false, Quiet(nullptr, log));
  WriteBytes(*r.peer, FrameBytes(kTypeWindowUpdate, kFlagSYN, 1, 0));
  auto s = r.session->AcceptStream();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ReadFrame(*r.peer), (Header{0, kTypeWindowUpdate, kFlagACK, 1, 0}));
  // The stream's data is being written (a synchronous pipe: until the peer has read all of it)
  // when the session closes.
  const Bytes data = Pattern(1000, 3);
  base::Chan<base::Error> wrote(1);
  base::Go("writer", [s = *s, &data, wrote] { wrote.Send(s->Write(data)); });
  EXPECT_EQ(ReadN(*r.peer, 1), Bytes{0});
  EXPECT_TRUE(r.session->Close().ok());
  // One write a frame: the session asks for the next frame only once it has handled the one
  // before, so that once the last write is read the 100 frames before it have been handled.
  const Bytes frame = FrameBytes(kTypeData, 0, 1, 100, Bytes(100, 'x'));
  for (int i = 0; i <= 100; ++i) WriteBytes(*r.peer, frame);
  Bytes rest = ReadN(*r.peer, kHeaderSize - 1 + data.size());
  EXPECT_TRUE(Bytes(rest.end() - static_cast<ptrdiff_t>(data.size()), rest.end()) == data);
  std::vector<uint8_t> one(1);
  EXPECT_TRUE(base::Is(r.peer->Read(one).error(), base::ErrEOF));
  base::Result<base::Error> err = wrote.RecvTimeout(kLimit);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->ok()) << err->Message();
  EXPECT_EQ(log->Lines(),
            std::vector<std::string>{
                "[WARN] yamux: session shut down, dropping frames for its streams: "
                "Vsn:0 Type:0 Flags:0 StreamID:1 Length:100\n"});
}

TEST(YamuxTest, WireBytes) {
  // Header layout.
  uint8_t h[kHeaderSize];
  EncodeHeader(Header{0, kTypeWindowUpdate, kFlagSYN | kFlagFIN, 0x01020304, 0x0A0B0C0D}, h);
  EXPECT_EQ(Bytes(h, h + kHeaderSize), (Bytes{0, 1, 0, 5, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(DecodeHeader(h),
            (Header{0, kTypeWindowUpdate, kFlagSYN | kFlagFIN, 0x01020304, 0x0A0B0C0D}));

  // A client's first stream at a 6 MiB window, its data, and the server's first stream.
  Config cfg = Quiet();
  cfg.MaxStreamWindowSize = 6 << 20;
  Raw r(true, cfg);
  auto s = r.session->OpenStream();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ReadN(*r.peer, 12), (Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0x00, 0x5C, 0x00, 0x00}));
  base::Go("write", [s = *s] { (void)s->Write(std::string_view("hi")); });
  EXPECT_EQ(ReadN(*r.peer, 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 'h', 'i'}));

  Raw srv(false, Quiet());
  auto s2 = srv.session->OpenStream();
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(ReadN(*srv.peer, 12), (Bytes{0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}));

  // A ping and its answer.
  base::Chan<bool> pinged(1);
  base::Go("ping", [&r, pinged] { pinged.Send(r.session->Ping().has_value()); });
  EXPECT_EQ(ReadN(*r.peer, 12), (Bytes{0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  WriteBytes(*r.peer, FrameBytes(kTypePing, kFlagACK, 0, 0));
  EXPECT_EQ(pinged.RecvTimeout(kLimit).value_or(false), true);
  WriteBytes(*r.peer, FrameBytes(kTypePing, kFlagSYN, 0, 0xDEADBEEF));
  EXPECT_EQ(ReadN(*r.peer, 12), (Bytes{0, 2, 0, 2, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}));

  // A normal go-away.
  EXPECT_TRUE(r.session->GoAway().ok());
  EXPECT_EQ(ReadN(*r.peer, 12), (Bytes{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A stream that has nothing queued goes ahead of what a busy stream has queued: its frame waits
// only for the one being written, however much the busy stream's writers have put in the queue.
// An answer to a new request, or a message on a new stream, does not wait for seconds of a
// download on a slow link.
TEST(YamuxTest, AQuietStreamGoesAheadOfABusyStreamsBacklog) {
  Raw r(true, Quiet());
  // A gets a window as large as the session's largest queue.
  constexpr uint32_t kWindow = 4 << 20;
  auto a = OpenWithWindow(r, kWindow);
  ASSERT_TRUE(a);
  // Nothing reads the raw end now, so frames stay queued. A's writes that do not wait stop well
  // before its window or the session's queue would stop them.
  constexpr size_t kChunk = 16 * 1024;
  const Bytes chunk = Pattern(kChunk, 1);
  size_t taken = 0;
  for (;;) {
    auto n = a->AsPollable()->TryWrite(chunk);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::net::ErrWouldBlock)) << n.error().Message();
      break;
    }
    taken += *n;
  }
  EXPECT_GT(taken, 0u);
  EXPECT_LE(taken, kWindow / 2);
  // A blocking writer of A waits too, and B's frame goes ahead of what A has queued.
  constexpr size_t kMore = 256 * 1024;
  base::WaitGroup wg;
  wg.Go("busy", [&, s = a] { (void)s->Write(Pattern(kMore, 2)); });
  auto b = r.session->OpenStream();
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE((*b)->Write(std::string_view("b")).ok());
  size_t ahead = 0, seen = 0;
  bool gotB = false;
  while (!gotB || seen < taken + kMore) {
    Header h = ReadFrame(*r.peer);
    if (h.type != kTypeData) continue;
    if (h.streamID == (*b)->StreamID()) {
      gotB = true;
      ahead = seen;
    } else {
      seen += h.length;
    }
  }
  wg.Wait();
  EXPECT_LT(ahead, taken) << "bytes of the busy stream ahead of the other stream's frame";
  EXPECT_LE(ahead, kMaxFramePayload) << "bytes of the busy stream ahead of the other stream's frame";
}

// A stream whose writes that do not wait keep finding its lead used up is told once, when the
// writer has sent enough for it to write again, however often it tried: a relay that is told on
// every try spins on the stream (each try registers again and each batch written tells them all).
TEST(YamuxTest, AStreamOverItsLeadIsToldOnceWhenItMayWriteAgain) {
  Raw r(true, Quiet());
  auto a = OpenWithWindow(r, 4 << 20);
  ASSERT_TRUE(a);
  // Told until the end of the session, which outlives this frame.
  auto told = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(a->AsPollable()->Watch([told] { ++*told; }));
  const Bytes chunk = Pattern(16 * 1024, 1);
  size_t taken = 0;
  for (;;) {
    auto n = a->AsPollable()->TryWrite(chunk);
    if (!n) break;
    taken += *n;
  }
  for (int i = 0; i < 50; ++i) {
    auto n = a->AsPollable()->TryWrite(chunk);
    ASSERT_FALSE(n.has_value());
    ASSERT_TRUE(base::Is(n.error(), base::net::ErrWouldBlock)) << n.error().Message();
  }
  EXPECT_EQ(told->load(), 0);
  std::vector<uint32_t> lengths;
  (void)ReadData(*r.peer, a->StreamID(), taken, lengths);
  ASSERT_TRUE(Eventually([&] { return told->load() > 0; }));
  auto n = a->AsPollable()->TryWrite(chunk);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(told->load(), 1);
  (void)r.session->Close();
}

// Frames without stream data go ahead of the data queued before them, waiting only for the piece
// being written: the answer to the peer's ping, the acknowledgement of a stream it opened and
// the opening of a new stream. A stream's FIN still follows all of its data.
TEST(YamuxTest, ControlFramesGoAheadOfQueuedDataButNotAheadOfTheirStreamsData) {
  Raw r(true, Quiet());
  auto a = OpenWithWindow(r, 4 << 20);
  ASSERT_TRUE(a);
  // Nothing reads the raw end now: A queues all the session takes of it, then closes.
  const Bytes chunk = Pattern(16 * 1024, 1);
  size_t queued = 0;
  for (auto n = a->AsPollable()->TryWrite(chunk); n; n = a->AsPollable()->TryWrite(chunk)) {
    queued += *n;
  }
  ASSERT_GT(queued, 2 * chunk.size());
  ASSERT_TRUE(a->Close().ok());
  // The peer pings and opens a stream; the session has answered the ping once it has taken the
  // stream in, as it handles frames in order. Then this side opens one.
  WriteBytes(*r.peer, FrameBytes(kTypePing, kFlagSYN, 0, 9));
  WriteBytes(*r.peer, FrameBytes(kTypeWindowUpdate, kFlagSYN, 2, 0));
  // Held open: its FIN, which owes nothing to A's data, could go ahead of A's.
  auto accepted = r.session->AcceptStream();
  ASSERT_TRUE(accepted.has_value());
  auto b = r.session->OpenStream();
  ASSERT_TRUE(b.has_value());

  const std::vector<Header> control = {Header{kProtoVersion, kTypePing, kFlagACK, 0, 9},
                                       Header{kProtoVersion, kTypeWindowUpdate, kFlagACK, 2, 0},
                                       Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, 3, 0}};
  std::vector<Header> seen;
  std::vector<size_t> dataBefore;
  size_t data = 0;
  for (;;) {
    Header h = ReadFrame(*r.peer);
    if (h.type == kTypeData) {
      EXPECT_EQ(h.streamID, a->StreamID());
      data += h.length;
      continue;
    }
    if (h.flags & kFlagFIN) {
      EXPECT_EQ(h.streamID, a->StreamID());
      break;
    }
    seen.push_back(h);
    dataBefore.push_back(data);
  }
  EXPECT_EQ(data, queued) << "A's FIN overtook some of its data";
  EXPECT_EQ(seen, control);
  // Only what was being written when they came went ahead of them.
  for (size_t before : dataBefore) {
    EXPECT_LT(before, queued) << "bytes of data ahead of a control frame";
    EXPECT_LE(before, kMaxFramePayload) << "bytes of data ahead of a control frame";
  }
  (void)r.session->Close();
}

// A stream's writes reach the peer in the order they were made while other streams' frames go out
// between them. While Q's frame is being written, A1, A2 and B queue a frame each; once the writer
// has moved on, C's frame comes, and B's second write comes when 0 to 3 more frames have gone out.
// Each stream's bytes arrive in order.
TEST(YamuxTest, AStreamsWritesKeepTheirOrderWhileOtherStreamsGoBetween) {
  for (int moved = 0; moved <= 3; ++moved) {
    SCOPED_TRACE(testing::Message() << "B's second write after " << moved << " more frames");
    Raw r(true, Quiet());
    auto q = OpenWithWindow(r, 1 << 20), a1 = OpenWithWindow(r, 1 << 20),
         a2 = OpenWithWindow(r, 1 << 20), b = OpenWithWindow(r, 1 << 20),
         c = OpenWithWindow(r, 1 << 20);
    ASSERT_TRUE(q && a1 && a2 && b && c);
    FrameTap tap(*r.peer);
    std::map<uint32_t, Bytes> sent;
    // Writes the next n bytes of the stream's pattern; they are queued, not written, by the time
    // it returns.
    auto write = [&sent](Stream& st, size_t n) {
      Bytes& all = sent[st.StreamID()];
      const Bytes more = Pattern(n, st.StreamID(), all.size());
      all.insert(all.end(), more.begin(), more.end());
      base::Error err = st.Write(more);
      EXPECT_TRUE(err.ok()) << err.Message();
    };
    sent[q->StreamID()] = Pattern(kMaxFramePayload, q->StreamID());
    base::WaitGroup wg;
    wg.Go("q", [q, data = sent[q->StreamID()]] { EXPECT_TRUE(q->Write(data).ok()); });
    tap.Hold();
    write(*a1, 32 * 1024);
    write(*a2, 32 * 1024);
    write(*b, 1024);
    tap.Hold();
    write(*c, kMaxFramePayload);
    for (int i = 0; i < moved; ++i) tap.Hold();
    write(*b, 1024);
    wg.Wait();
    auto behind = [&] {
      return std::any_of(sent.begin(), sent.end(),
                         [&](const auto& s) { return tap.Data(s.first).size() < s.second.size(); });
    };
    while (behind()) tap.Next();
    for (const auto& [id, data] : sent) {
      EXPECT_TRUE(tap.Data(id) == data)
          << "stream " << id << " (B is " << b->StreamID() << ") arrived out of order";
    }
    (void)r.session->Close();
  }
}

// Frames without stream data go out in the order they were queued, and nothing of a new stream
// goes before its opening, however many control frames wait: thousands of answers to the peer's
// pings (more than one write carries) queue while the writer is held, then this side opens a
// stream and writes on it at once.
TEST(YamuxTest, ANewStreamsDataFollowsItsOpeningBehindThousandsOfAnswers) {
  Raw r(true, Quiet());
  auto q = OpenWithWindow(r, 1 << 20);
  ASSERT_TRUE(q);
  FrameTap tap(*r.peer);
  base::WaitGroup wg;
  wg.Go("q", [q] { EXPECT_TRUE(q->Write(Pattern(kMaxFramePayload, 1)).ok()); });
  tap.Hold();
  // The peer pings, fewer times than the cap of frames owed, and opens a stream: once this side
  // has taken the stream in, it has queued every answer, as it handles frames in order.
  constexpr uint32_t kPings = 8000;
  Bytes requests;
  for (uint32_t i = 0; i < kPings; ++i) {
    const Bytes ping = FrameBytes(kTypePing, kFlagSYN, 0, i);
    requests.insert(requests.end(), ping.begin(), ping.end());
  }
  const Bytes open = FrameBytes(kTypeWindowUpdate, kFlagSYN, 2, 0);
  requests.insert(requests.end(), open.begin(), open.end());
  WriteBytes(*r.peer, requests);
  auto in = r.session->AcceptStream();
  ASSERT_TRUE(in.has_value());
  auto x = r.session->OpenStream();
  ASSERT_TRUE(x.has_value());
  const uint32_t id = (*x)->StreamID();
  // Q's frame is out, the writer is in the first write of answers, and X writes.
  tap.Hold();
  const Bytes data = Pattern(1024, id);
  ASSERT_TRUE((*x)->Write(data).ok());
  uint32_t answers = 0;
  std::vector<Header> control;
  for (;;) {
    const Header h = tap.Next();
    if (h.type == kTypePing) {
      ASSERT_EQ(h, (Header{kProtoVersion, kTypePing, kFlagACK, 0, answers}));
      ++answers;
      continue;
    }
    if (h.type == kTypeData) {
      EXPECT_EQ(h.streamID, id);
      break;
    }
    control.push_back(h);
  }
  EXPECT_EQ(answers, kPings) << "X's data came after " << answers << " answers";
  const std::vector<Header> want = {Header{kProtoVersion, kTypeWindowUpdate, kFlagACK, 2, 0},
                                    Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, id, 0}};
  EXPECT_EQ(control, want) << "X's data came before its opening";
  EXPECT_TRUE(tap.Data(id) == data);
  wg.Wait();
  (void)r.session->Close();
}

// Small writes that queue while the connection is busy join their stream's last queued frame, up
// to the largest frame, whichever way they were written; the bytes keep their order.
TEST(YamuxTest, QueuedWritesJoinIntoLargeFrames) {
  Raw r(true, Quiet());
  auto a = r.session->OpenStream();
  auto b = r.session->OpenStream();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(ReadFrame(*r.peer).flags, kFlagSYN);
  EXPECT_EQ(ReadFrame(*r.peer).flags, kFlagSYN);
  // A's write waits in the pipe, which nothing reads for now; B's writes queue behind it.
  base::WaitGroup wg;
  wg.Go("a", [s = *a] { EXPECT_TRUE(s->Write(Pattern(100, 1)).ok()); });
  Bytes head = ReadN(*r.peer, kHeaderSize);
  EXPECT_EQ(DecodeHeader(head.data()), (Header{kProtoVersion, kTypeData, 0, (*a)->StreamID(), 100}));
  constexpr size_t kChunk = 16 * 1024;
  constexpr size_t kPerFrame = kMaxFramePayload / kChunk;
  Bytes sent;
  for (size_t i = 0; i < kPerFrame + 2; ++i) {
    const Bytes chunk = Pattern(kChunk, static_cast<uint8_t>(i));
    if (i == kPerFrame) {
      auto n = (*b)->AsPollable()->TryWrite(chunk);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      ASSERT_EQ(*n, chunk.size());
    } else {
      ASSERT_TRUE((*b)->Write(chunk).ok());
    }
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  EXPECT_TRUE(ReadN(*r.peer, 100) == Pattern(100, 1));
  std::vector<uint32_t> lengths;
  Bytes got = ReadData(*r.peer, (*b)->StreamID(), sent.size(), lengths);
  wg.Wait();
  EXPECT_EQ(lengths, (std::vector<uint32_t>{kMaxFramePayload, 2 * kChunk}));
  EXPECT_TRUE(got == sent);
  (void)r.session->Close();
}

// A bulk write (a chunk as large as a frame the reader takes straight into its buffer) is queued
// for the writer task even when the connection is free, rather than written by the stream's own
// task: the stream's next chunks join it while the writer is busy, and the writing task does not
// wait on the connection. (A small write still goes out on the stream's own task: see
// QueuedWritesJoinIntoLargeFrames.)
TEST(YamuxTest, BulkWritesQueueForTheWriterAndJoin) {
  Raw r(true, Quiet());
  auto s = r.session->OpenStream();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ReadFrame(*r.peer).flags, kFlagSYN);
  // Nothing reads the pipe yet: whoever writes the first frame waits there.
  constexpr size_t kChunk = 16 * 1024;
  constexpr size_t kChunks = kMaxFramePayload / kChunk + 1;
  std::vector<Bytes> chunks;
  Bytes sent;
  for (size_t i = 0; i < kChunks; ++i) {
    chunks.push_back(Pattern(kChunk, static_cast<uint8_t>(i)));
    sent.insert(sent.end(), chunks.back().begin(), chunks.back().end());
  }
  base::Chan<bool> wrote(1);
  base::WaitGroup wg;
  wg.Go("bulk", [&chunks, wrote, st = *s] {
    bool ok = true;
    for (const Bytes& chunk : chunks) ok = ok && st->Write(chunk).ok();
    wrote.Send(ok);
  });
  EXPECT_EQ(wrote.RecvTimeout(kLimit).value_or(false), true)
      << "the bulk writes waited on the connection";
  std::vector<uint32_t> lengths;
  Bytes got = ReadData(*r.peer, (*s)->StreamID(), sent.size(), lengths);
  wg.Wait();
  EXPECT_TRUE(got == sent);
  // The writer takes the first frame after some of the chunks joined it (the first alone, or up
  // to the largest frame); the rest join the second one.
  EXPECT_EQ(lengths.size(), 2u) << "frames: " << ::testing::PrintToString(lengths);
  (void)r.session->Close();
}

// A connection that writes several buffers at once, over one end of a pipe; it keeps the sizes
// of the parts of each gathered write.
class GatheringConn : public base::net::Conn, public base::net::GatherWriter {
 public:
  explicit GatheringConn(std::shared_ptr<base::net::Conn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  using Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  base::Error WriteGathered(std::span<const std::span<const uint8_t>> parts) override {
    Bytes joined;
    std::vector<size_t> sizes;
    for (auto part : parts) {
      joined.insert(joined.end(), part.begin(), part.end());
      sizes.push_back(part.size());
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      gathered_.push_back(std::move(sizes));
    }
    return c_->Write(joined);
  }
  base::Error Close() override { return c_->Close(); }
  const base::net::Addr& LocalAddr() const override { return c_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  std::vector<std::vector<size_t>> Gathered() {
    std::lock_guard<std::mutex> lock(mu_);
    return gathered_;
  }

 private:
  std::shared_ptr<base::net::Conn> c_;
  std::mutex mu_;
  std::vector<std::vector<size_t>> gathered_;
};

// Frames that queue while the connection is busy go out together in one gathered write, a large
// data frame as its header and its payload (so that over TLS the payload starts a record).
TEST(YamuxTest, QueuedFramesLeaveInOneGatheredWrite) {
  auto [a, peer] = base::net::Pipe();
  auto conn = std::make_shared<GatheringConn>(a);
  auto session = Client(conn, Quiet());
  ASSERT_TRUE(session.has_value());
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = (*session)->OpenStream();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(ReadFrame(*peer).flags, kFlagSYN);
    WriteBytes(*peer, FrameBytes(kTypeWindowUpdate, kFlagACK, (*s)->StreamID(), 0));
    streams.push_back(*s);
  }
  WriteBytes(*peer, FrameBytes(kTypePing, kFlagSYN, 0, 7));
  EXPECT_EQ(ReadFrame(*peer), (Header{kProtoVersion, kTypePing, kFlagACK, 0, 7}));
  // Nothing reads the pipe: the first stream's frame waits there, the others queue behind it.
  constexpr size_t kFrame = 32 * 1024;
  for (size_t i = 0; i < streams.size(); ++i) {
    const Bytes data = Pattern(kFrame, static_cast<uint8_t>(i));
    auto n = streams[i]->AsPollable()->TryWrite(data);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    ASSERT_EQ(*n, data.size());
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    Bytes payload;
    Header h = ReadFrame(*peer, &payload);
    EXPECT_EQ(h.type, kTypeData);
    EXPECT_EQ(h.streamID, streams[i]->StreamID());
    EXPECT_TRUE(payload == Pattern(kFrame, static_cast<uint8_t>(i)));
  }
  // Some write carried at least two whole frames, each as its header and its payload.
  size_t most = 0;
  for (const std::vector<size_t>& parts : conn->Gathered()) {
    size_t frames = 0;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
      if (parts[i] == kHeaderSize && parts[i + 1] == kFrame) frames++;
    }
    most = std::max(most, frames);
  }
  EXPECT_GE(most, 2u);
  (void)(*session)->Close();
}

TEST(YamuxTest, BadInputFromThePeer) {
  struct Case {
    const char* name;
    Bytes input;
    const base::Kind* err;  // null: the session goes on
    const char* line;
  };
  Bytes syn1 = FrameBytes(kTypeWindowUpdate, kFlagSYN, 1, 0);
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"version",
       {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
       &ErrInvalidVersion,
       "[ERR] yamux: Invalid protocol version: 1"},
      {"type", FrameBytes(9, 0, 0, 0), &ErrInvalidMsgType, "[ERR] yamux: Invalid msg type: 9"},
      {"duplicate SYN", cat(syn1, syn1), &ErrDuplicateStream,
       "[ERR] yamux: duplicate stream declared"},
      {"beyond the window", cat(syn1, FrameBytes(kTypeData, 0, 1, kInitialStreamWindow + 1)),
       &ErrRecvWindowExceeded,
       "[ERR] yamux: receive window exceeded (stream: 1, remain: 262144, recv: 262145)"},
      {"missing stream", FrameBytes(kTypeData, 0, 7, 3, {'a', 'b', 'c'}), nullptr,
       "[WARN] yamux: frame for missing stream: Vsn:0 Type:0 Flags:0 StreamID:7 Length:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<LogSink>();
    Raw r(false, Quiet(nullptr, log));
    if (c.err) {
      base::Go("feed", [peer = r.peer, in = c.input] { (void)peer->Write(in); });
      Header h = ReadFrame(*r.peer);
      EXPECT_EQ(h, (Header{0, kTypeGoAway, 0, 0, kGoAwayProtoErr}));
      EXPECT_TRUE(r.session->Done().WaitFor(kLimit));
      EXPECT_TRUE(base::Is(r.session->Err(), *c.err)) << r.session->Err().Message();
    } else {
      WriteBytes(*r.peer, c.input);
      WriteBytes(*r.peer, FrameBytes(kTypePing, kFlagSYN, 0, 5));
      EXPECT_EQ(ReadFrame(*r.peer), (Header{0, kTypePing, kFlagACK, 0, 5}));
      EXPECT_FALSE(r.session->IsClosed());
    }
    EXPECT_TRUE(log->Has(c.line)) << c.name << testing::PrintToString(log->Lines());
  }
}

TEST(YamuxTest, GoAwayCodes) {
  struct Case {
    uint32_t code;
    const base::Kind* err;
    const char* line;
  };
  for (const Case& c :
       {Case{kGoAwayNormal, nullptr, nullptr},
        Case{kGoAwayProtoErr, &ErrRemoteProtocolError,
             "[ERR] yamux: received protocol error go away"},
        Case{kGoAwayInternalErr, &ErrRemoteInternalError,
             "[ERR] yamux: received internal error go away"},
        Case{7, &ErrUnexpectedGoAway, "[ERR] yamux: received unexpected go away"}}) {
    SCOPED_TRACE(c.code);
    auto log = std::make_shared<LogSink>();
    Raw r(true, Quiet(nullptr, log));
    auto open = r.session->OpenStream();
    ASSERT_TRUE(open.has_value());
    ReadFrame(*r.peer);  // its SYN
    WriteBytes(*r.peer, FrameBytes(kTypeWindowUpdate, kFlagACK, 1, 0));
    // A pipe's writer may see the close that its last bytes caused.
    (void)r.peer->Write(FrameBytes(kTypeGoAway, 0, 0, c.code));
    if (c.err) {
      EXPECT_TRUE(r.session->Done().WaitFor(kLimit));
      EXPECT_TRUE(base::Is(r.session->Err(), *c.err));
      EXPECT_TRUE(log->Has(c.line));
      continue;
    }
    // A normal go-away refuses new streams; the open one goes on.
    WriteBytes(*r.peer, FrameBytes(kTypePing, kFlagSYN, 0, 1));
    EXPECT_EQ(ReadFrame(*r.peer).type, kTypePing);  // the go-away has been read by now
    auto refused = r.session->OpenStream();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "remote end is not accepting connections");
    base::Go("write", [s = *open] { (void)s->Write(std::string_view("x")); });
    Bytes payload;
    EXPECT_EQ(ReadFrame(*r.peer, &payload).length, 1u);
    EXPECT_TRUE(log->Lines().empty());
  }
}

TEST(YamuxTest, HalfCloseAndReset) {
  Pair p = MakePair(Transport::kPipe, Quiet(), Quiet());
  // Half-close: the client's EOF reaches the server, which still answers.
  auto c = p.client->OpenStream();
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Write(std::string_view("request")).ok());
  ASSERT_TRUE((*c)->CloseWrite().ok());
  auto s = p.server->AcceptStream();
  ASSERT_TRUE(s.has_value());
  auto req = base::net::ReadAll(**s);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(*req, "request");
  EXPECT_TRUE(base::Is((*c)->Write(std::string_view("more")), ErrStreamClosed));
  ASSERT_TRUE((*s)->Write(std::string_view("answer")).ok());
  ASSERT_TRUE((*s)->Close().ok());
  auto answer = base::net::ReadAll(**c);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "answer");
  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_TRUE(base::Is((*c)->Read(std::span<uint8_t>()).error(), base::ErrClosed));

  // Reset: both ends fail with "connection reset" and forget the stream.
  auto c2 = p.client->OpenStream();
  ASSERT_TRUE(c2.has_value());
  ASSERT_TRUE((*c2)->Write(std::string_view("x")).ok());
  auto s2 = p.server->AcceptStream();
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(ReadN(**s2, 1), Bytes{'x'});
  ASSERT_TRUE((*c2)->Reset().ok());
  auto r = (*s2)->Read(std::span<uint8_t>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "connection reset");
  EXPECT_TRUE(base::Is((*s2)->Write(std::string_view("y")), ErrConnectionReset));
  EXPECT_TRUE(base::Is((*c2)->Write(std::string_view("y")), ErrConnectionReset));
  EXPECT_TRUE(
      Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
}

// A session between frames holds no thread: the writer runs while frames are queued and a new
// one starts for the next, and the reader waits for the connection's next bytes on the relay
// pool and reads on a pooled thread once they come; the peer's end still ends a waiting
// session. An idle session's go-away still goes out, and the connection closes behind it
// without waiting for the write time-out.
TEST(YamuxTest, AnIdleSessionHoldsNoThread) {
  for (Transport t : {Transport::kPipe, Transport::kTCP, Transport::kTLS}) {
    SCOPED_TRACE(t == Transport::kTLS ? "tls" : t == Transport::kTCP ? "tcp" : "pipe");
    testsupport::FakeClock clock;
    Config cfg = Quiet(&clock);
    const size_t readersBefore = testsupport::Threads("yamux-recv");
    Pair p = MakePair(t, cfg, cfg);
    ServeEcho(p.server);
    for (int round = 0; round < 2; ++round) {
      ExpectEcho(*p.client, 1 << 20, static_cast<uint8_t>(round));
      ExpectEcho(*p.client, 100, static_cast<uint8_t>(round + 7));
      EXPECT_TRUE(Eventually([] { return testsupport::Threads("yamux-send") == 0; }))
          << testsupport::Threads("yamux-send") << " writers left after round " << round;
      EXPECT_TRUE(Eventually([&] { return testsupport::Threads("yamux-recv") <= readersBefore; }))
          << testsupport::Threads("yamux-recv") - readersBefore << " readers left after round "
          << round;
    }
    (void)p.server->Close();
    EXPECT_TRUE(p.client->Done().WaitFor(kLimit)) << "the peer's end reaches a waiting session";
  }
  auto log = std::make_shared<LogSink>();
  testsupport::FakeClock clock;
  Raw r(true, Quiet(&clock, log));
  EXPECT_TRUE(Eventually([] { return testsupport::Threads("yamux-send") == 0; }));
  ASSERT_TRUE(r.session->CloseWithGoAway(kGoAwayNormal).ok());
  EXPECT_EQ(ReadFrame(*r.peer), (Header{0, kTypeGoAway, 0, 0, kGoAwayNormal}));
  std::vector<uint8_t> one(1);
  EXPECT_TRUE(base::Is(r.peer->Read(one).error(), base::ErrEOF)) << "closed behind the go-away";
  EXPECT_TRUE(log->Lines().empty());
}

// A writer that starts again after an idle spell (a window update every few MiB read, say) runs
// on a thread that waits in the process's pool rather than on a new one.
TEST(YamuxTest, AWriterStartsOnAnIdleThread) {
  Raw r(true, Quiet());
  // The first writer waits in the pipe, which nothing reads yet, until its frame is read.
  auto s = r.session->OpenStream();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(Eventually([] { return testsupport::Threads("yamux-send") == 1; }));
  EXPECT_EQ(ReadFrame(*r.peer).flags, kFlagSYN);
  ASSERT_TRUE(Eventually([] { return testsupport::Threads("yamux-send") == 0; }));
  const std::set<int> before = testsupport::ThreadIDs();
  ASSERT_TRUE(r.session->GoAway().ok());
  ASSERT_TRUE(Eventually([] { return testsupport::Threads("yamux-send") == 1; }));
  const std::set<int> writer = testsupport::ThreadIDs("yamux-send");
  ASSERT_EQ(writer.size(), 1u);
  EXPECT_TRUE(before.contains(*writer.begin())) << "the second writer runs on a new thread";
  EXPECT_EQ(ReadFrame(*r.peer), (Header{kProtoVersion, kTypeGoAway, 0, 0, kGoAwayNormal}));
}

// A connection that takes writes without waiting (TLS below), noting the name of the thread that
// wrote each frame header it sees at the start of a write.
class NamingConn : public base::net::Conn, public base::net::NoWaitWriter {
 public:
  explicit NamingConn(std::shared_ptr<base::net::Conn> c)
      : c_(std::move(c)), noWait_(dynamic_cast<base::net::NoWaitWriter*>(c_.get())) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  using Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    Note(data);
    return c_->Write(data);
  }
  base::Result<bool> WriteNoWait(std::span<const uint8_t> data) override {
    auto r = noWait_->WriteNoWait(data);
    if (r) Note(data);
    return r;
  }
  base::Error Close() override { return c_->Close(); }
  const base::net::Addr& LocalAddr() const override { return c_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  void Forget() {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.clear();
  }
  // The names of the threads that wrote a frame of this type with these flags.
  std::vector<std::string> Writers(uint8_t type, uint16_t flags) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [h, name] : writes_) {
      if (h.type == type && h.flags == flags) out.push_back(name);
    }
    return out;
  }

 private:
  void Note(std::span<const uint8_t> data) {
    if (data.size() < kHeaderSize) return;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(DecodeHeader(data.data()), name);
  }
  std::shared_ptr<base::net::Conn> c_;
  base::net::NoWaitWriter* noWait_;
  std::mutex mu_;
  std::vector<std::pair<Header, std::string>> writes_;
};

// A reader's window update goes out on the reading thread when nothing else is being written and
// the connection takes it without waiting, rather than starting a writer for twelve bytes.
TEST(YamuxTest, AWindowUpdateLeavesOnTheReadingThread) {
  auto [a, b] = Connect(Transport::kTLS);
  auto conn = std::make_shared<NamingConn>(b);
  auto client = Client(a, Quiet());
  auto server = Server(conn, Quiet());
  ASSERT_TRUE(client.has_value() && server.has_value());
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s.has_value());
  const Bytes data = Pattern(kInitialStreamWindow, 5);
  ASSERT_TRUE((*s)->Write(data).ok());
  auto got = (*server)->AcceptStream();
  ASSERT_TRUE(got.has_value());
  // The acknowledgement's writer has come and gone.
  ASSERT_TRUE(Eventually([&] { return !conn->Writers(kTypeWindowUpdate, kFlagACK).empty(); }));
  ASSERT_TRUE(Eventually([] { return testsupport::Threads("yamux-send") == 0; }));
  conn->Forget();
  EXPECT_TRUE(ReadN(**got, data.size()) == data);
  ASSERT_TRUE(Eventually([&] { return !conn->Writers(kTypeWindowUpdate, 0).empty(); }));
  for (const std::string& name : conn->Writers(kTypeWindowUpdate, 0)) {
    if (name == "yamux-send") ADD_FAILURE() << "a window update went out on a writer task";
  }
  (void)(*client)->Close();
}

// A stream's reader may wait with no thread: bytes already buffered are read at once, and the
// peer's next data, or its end, wakes the waiter once.
TEST(YamuxTest, AwaitReadableWakesOnDataAndEnd) {
  Pair p = MakePair(Transport::kPipe, Quiet(), Quiet());
  auto c = p.client->OpenStream();
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Write(std::string_view("ab")).ok());
  auto s = p.server->AcceptStream();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ReadN(**s, 1), Bytes{'a'});
  EXPECT_FALSE((*s)->AwaitReadable([] { FAIL() << "waited with bytes in hand"; }));
  EXPECT_EQ(ReadN(**s, 1), Bytes{'b'});
  for (bool last : {false, true}) {
    base::Chan<int> woken(4);
    ASSERT_TRUE((*s)->AwaitReadable([woken] { (void)woken.TrySend(1); }));
    ASSERT_TRUE(last ? (*c)->CloseWrite().ok() : (*c)->Write(std::string_view("c")).ok());
    ASSERT_TRUE(woken.RecvTimeout(kLimit).has_value());
    if (!last) EXPECT_EQ(ReadN(**s, 1), Bytes{'c'});
  }
  std::vector<uint8_t> one(1);
  EXPECT_TRUE(base::Is((*s)->Read(one).error(), base::ErrEOF));
}

TEST(YamuxTest, BacklogOverflowIsReset) {
  auto log = std::make_shared<LogSink>();
  Config sc = Quiet(nullptr, log);
  sc.AcceptBacklog = 2;
  Pair p = MakePair(Transport::kPipe, Quiet(), sc);
  std::vector<std::shared_ptr<Stream>> opened;
  for (int i = 0; i < 3; ++i) {
    auto s = p.client->OpenStream();
    ASSERT_TRUE(s.has_value());
    opened.push_back(*s);
  }
  auto r = opened[2]->Read(std::span<uint8_t>());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionReset));
  EXPECT_TRUE(log->Has("[WARN] yamux: backlog exceeded, forcing connection reset"));
  for (int i = 0; i < 2; ++i) {
    auto s = p.server->AcceptStream();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->StreamID(), static_cast<uint32_t>(1 + 2 * i));
  }
  EXPECT_FALSE(p.client->IsClosed());
}

// A peer that keeps asking for answers (pings, streams past the backlog) and reads none of them
// cannot make the session queue answers without bound: past the cap of frames owed, the session
// ends with ErrTooManyOwedFrames and a line. A burst below the cap is no flood: the session reads
// all of it while the peer reads nothing, and then every answer arrives in order.
TEST(YamuxTest, APeerThatReadsNoAnswersIsCutOffPastTheCap) {
  struct Case {
    const char* name;
    int backlog;
    uint32_t count;
    Bytes (*request)(uint32_t i);
    // The answer to request i, if any.
    Bytes (*answer)(uint32_t i);
    bool cutOff;
  };
  auto ping = [](uint32_t i) { return FrameBytes(kTypePing, kFlagSYN, 0, i); };
  auto pong = [](uint32_t i) { return FrameBytes(kTypePing, kFlagACK, 0, i); };
  // Data frames that open streams (the first fills a backlog of 1): a refused one's payload is
  // skipped.
  auto open = [](uint32_t i) {
    return FrameBytes(kTypeData, kFlagSYN, 2 * i + 1, 1024, Bytes(1024, 'x'));
  };
  auto openEmpty = [](uint32_t i) { return FrameBytes(kTypeData, kFlagSYN, 2 * i + 1, 0); };
  auto refusal = [](uint32_t i) {
    return i == 0 ? Bytes{} : FrameBytes(kTypeWindowUpdate, kFlagRST, 2 * i + 1, 0);
  };
  for (const Case& c : {Case{"pings", 256, 5000, ping, pong, false},
                        Case{"a flood of pings", 256, 40000, ping, pong, true},
                        Case{"streams past the backlog", 1, 2000, open, refusal, false},
                        Case{"a flood of streams past the backlog", 1, 20000, openEmpty, refusal,
                             true}}) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<LogSink>();
    Config cfg = Quiet(nullptr, log);
    cfg.AcceptBacklog = c.backlog;
    Raw r(false, cfg);
    Bytes requests, answers;
    for (uint32_t i = 0; i < c.count; ++i) {
      Bytes q = c.request(i), a = c.answer(i);
      requests.insert(requests.end(), q.begin(), q.end());
      answers.insert(answers.end(), a.begin(), a.end());
    }
    base::Chan<base::Error> wrote(1);
    base::Go("flood", [peer = r.peer, &requests, wrote] { wrote.Send(peer->Write(requests)); });
    if (c.cutOff) {
      ASSERT_TRUE(r.session->Done().WaitFor(kLimit));
      EXPECT_TRUE(base::Is(r.session->Err(), ErrTooManyOwedFrames)) << r.session->Err().Message();
      auto lines = log->Lines();
      std::erase_if(lines, [](const std::string& l) { return !l.starts_with("[ERR]"); });
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
      EXPECT_TRUE(lines[0].starts_with(
          "[ERR] yamux: too many control frames owed to the peer (10001 unwritten)"))
          << lines[0];
      ASSERT_TRUE(wrote.RecvTimeout(kLimit).has_value());
      continue;
    }
    // The session read every request while the peer read nothing.
    base::Result<base::Error> err = wrote.RecvTimeout(kLimit);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->ok()) << err->Message();
    EXPECT_TRUE(ReadN(*r.peer, answers.size()) == answers);
    EXPECT_FALSE(r.session->IsClosed());
  }
}

// A peer that reads the answers it asks for is no flood, however many it asks for in all. While
// this side's data frames are being written, the peer sends 4,000 pings at a time (under the cap
// of 10,000 frames owed) and reads every answer before it sends more, until it has read 16,000.
TEST(YamuxTest, APeerThatReadsItsAnswersIsNotCutOff) {
  auto log = std::make_shared<LogSink>();
  Raw r(true, Quiet(nullptr, log));
  constexpr int kStreams = 6;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i <= kStreams; ++i) {
    streams.push_back(OpenWithWindow(r, 1 << 20));
    ASSERT_TRUE(streams.back());
  }
  FrameTap tap(*r.peer);
  // The writer is held in the first stream's frame while the others queue a frame each.
  base::Go("write", [s = streams[0]] { (void)s->Write(Pattern(kMaxFramePayload, 0)); });
  tap.Hold();
  for (int i = 1; i <= kStreams; ++i) {
    ASSERT_TRUE(streams[i]->Write(Pattern(kMaxFramePayload, i)).ok());
  }
  tap.Hold();
  constexpr uint32_t kBurst = 4000, kBursts = 4;
  uint32_t answers = 0;
  std::vector<std::shared_ptr<Stream>> accepted;
  for (uint32_t burst = 0; burst < kBursts; ++burst) {
    // The pings, then a stream of the peer's: once this side has taken the stream in, it has
    // queued every answer, as it handles frames in order.
    Bytes requests;
    for (uint32_t i = 0; i < kBurst; ++i) {
      const Bytes ping = FrameBytes(kTypePing, kFlagSYN, 0, burst * kBurst + i);
      requests.insert(requests.end(), ping.begin(), ping.end());
    }
    const Bytes open = FrameBytes(kTypeWindowUpdate, kFlagSYN, 2 * (burst + 1), 0);
    requests.insert(requests.end(), open.begin(), open.end());
    base::Go("pings", [peer = r.peer, requests] { (void)peer->Write(requests); });
    auto in = r.session->AcceptStream();
    if (!in) {
      ADD_FAILURE() << "cut off after " << answers << " answers: " << r.session->Err().Message();
      break;
    }
    accepted.push_back(*in);
    // The peer reads the rest of the data frame being written and the answers behind it, and
    // holds the writer in the next data frame.
    while (answers < (burst + 1) * kBurst) {
      const Header h = tap.Next();
      if (h.type != kTypePing) continue;
      ASSERT_EQ(h, (Header{kProtoVersion, kTypePing, kFlagACK, 0, answers}));
      ++answers;
    }
    tap.Hold();
  }
  EXPECT_FALSE(r.session->IsClosed()) << r.session->Err().Message();
  EXPECT_TRUE(log->Lines().empty()) << testing::PrintToString(log->Lines());
  (void)r.session->Close();
  (void)r.peer->Close();
}

// Two sessions of ours under load both ways over small socket buffers, bulk data on eight streams
// each way and a hundred threads on each side pinging in a loop: neither stops reading while its
// own writes wait for the other, so data keeps moving both ways and the pings are answered.
TEST(YamuxTest, TwoBusySessionsKeepEachOtherMoving) {
  constexpr int kStreams = 8, kPingers = 100;
  for (Transport t : {Transport::kTCP, Transport::kTLS}) {
    SCOPED_TRACE(t == Transport::kTCP ? "tcp" : "tls");
    Pair p = MakePair(t, Quiet(), Quiet(), 16 * 1024);
    struct Side {
      std::shared_ptr<Session> session;
      std::vector<std::shared_ptr<Stream>> out, in;
      std::atomic<uint64_t> received{0}, pings{0};
    };
    Side sides[2];
    sides[0].session = p.client;
    sides[1].session = p.server;
    for (int from = 0; from < 2; ++from) {
      for (int i = 0; i < kStreams; ++i) {
        auto o = sides[from].session->OpenStream();
        ASSERT_TRUE(o.has_value());
        sides[from].out.push_back(*o);
        auto a = sides[1 - from].session->AcceptStream();
        ASSERT_TRUE(a.has_value());
        sides[1 - from].in.push_back(*a);
      }
    }
    std::atomic<bool> stop{false};
    base::WaitGroup wg;
    const Bytes chunk = Pattern(64 * 1024, 1);
    for (Side& side : sides) {
      for (int i = 0; i < kStreams; ++i) {
        wg.Go("bulk-write", [&, s = side.out[i]] {
          while (!stop.load() && s->Write(chunk).ok()) {
          }
        });
        wg.Go("bulk-read", [&, s = side.in[i]] {
          std::vector<uint8_t> buf(64 * 1024);
          for (auto n = s->Read(buf); n; n = s->Read(buf)) side.received += *n;
        });
      }
      for (int i = 0; i < kPingers; ++i) {
        wg.Go("pinger", [&] {
          while (!stop.load()) {
            if (side.session->Ping()) {
              ++side.pings;
            } else if (side.session->IsClosed()) {
              return;
            }
          }
        });
      }
    }
    // Progress again and again: a pair that stops each other stalls within the first round.
    for (int round = 0; round < 3; ++round) {
      const uint64_t before[] = {sides[0].received, sides[1].received, sides[0].pings,
                                 sides[1].pings};
      bool moved = Eventually(
          [&] {
            return sides[0].received >= before[0] + (1 << 20) &&
                   sides[1].received >= before[1] + (1 << 20) &&
                   sides[0].pings >= before[2] + 100 && sides[1].pings >= before[3] + 100;
          },
          kSecond * 20);
      EXPECT_TRUE(moved) << "round " << round << ": received " << sides[0].received << " and "
                         << sides[1].received << " bytes, " << sides[0].pings << " and "
                         << sides[1].pings << " pings answered";
      if (!moved) break;
    }
    stop = true;
    EXPECT_FALSE(p.client->IsClosed() || p.server->IsClosed());
    (void)p.client->Close();
    (void)p.server->Close();
    wg.Wait();
  }
}

// Carries bytes from one connection to another at a fixed rate, a few KiB at a time: a slow
// uplink. Shows each piece to carried, if given, before passing it on. Ends when either
// connection does.
void Throttle(std::shared_ptr<base::net::Conn> from, std::shared_ptr<base::net::Conn> to,
              double bytesPerSecond,
              std::function<void(std::span<const uint8_t>)> carried = nullptr) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  std::vector<uint8_t> buf(4 * 1024);
  double sent = 0;
  for (;;) {
    auto n = from->Read(buf);
    if (!n) break;
    const std::span<const uint8_t> piece(buf.data(), *n);
    if (carried) carried(piece);
    if (to->Write(piece)) break;
    sent += static_cast<double>(*n);
    std::this_thread::sleep_until(start + duration_cast<steady_clock::duration>(
                                              duration<double>(sent / bytesPerSecond)));
  }
  (void)from->Close();
  (void)to->Close();
}

// Follows the frames that a link carries one way and notes where in its bytes each ping that
// asks for an answer begins.
class PingsOnTheLink {
 public:
  void Carry(std::span<const uint8_t> piece) {
    std::lock_guard lock(mu_);
    for (const uint8_t b : piece) {
      if (skip_ > 0) {
        --skip_;
      } else {
        head_[got_++] = b;
        if (got_ == kHeaderSize) {
          const Header h = DecodeHeader(head_);
          if (h.type == kTypeData) skip_ = h.length;
          if (h.type == kTypePing && (h.flags & kFlagSYN)) pings_.push_back(carried_ + 1 - got_);
          got_ = 0;
        }
      }
      ++carried_;
    }
  }
  uint64_t Carried() {
    std::lock_guard lock(mu_);
    return carried_;
  }
  std::vector<uint64_t> Pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

 private:
  std::mutex mu_;
  uint64_t carried_ = 0;
  uint8_t head_[kHeaderSize];
  size_t got_ = 0;
  uint64_t skip_ = 0;
  std::vector<uint64_t> pings_;
};

// Over a slow link that uploads fill, a ping goes out within a fraction of a second of the link:
// it waits for the piece of data being written, not for all that the streams have queued. This is
// measured in what the link carries ahead of the ping, which a busy machine does not stretch as it
// stretches the time the answer takes to come back.
TEST(YamuxTest, APingOverASlowLinkDoesNotWaitForTheUploads) {
  constexpr double kRate = 1 << 20;  // bytes a second
  auto [clientEnd, up] = base::net::Pipe();
  auto [down, serverEnd] = base::net::Pipe();
  PingsOnTheLink link;
  base::WaitGroup wg;
  wg.Go("uplink", [up = up, down = down, &link] {
    Throttle(up, down, kRate, [&](auto piece) { link.Carry(piece); });
  });
  wg.Go("downlink", [up = up, down = down] { Throttle(down, up, 1e12); });
  Config cfg = Quiet();
  cfg.MaxStreamWindowSize = 6 << 20;
  auto client = Client(clientEnd, cfg);
  auto server = Server(serverEnd, cfg);
  ASSERT_TRUE(client.has_value() && server.has_value());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  for (int i = 0; i < 4; ++i) {
    auto s = (*client)->OpenStream();
    ASSERT_TRUE(s.has_value());
    wg.Go("upload", [&, s = *s] {
      const Bytes chunk = Pattern(64 * 1024, 1);
      while (!stop.load() && s->Write(chunk).ok()) {
      }
    });
    auto in = (*server)->AcceptStream();
    ASSERT_TRUE(in.has_value());
    wg.Go("sink", [&, s = *in] {
      std::vector<uint8_t> buf(64 * 1024);
      for (auto n = s->Read(buf); n; n = s->Read(buf)) received += *n;
    });
  }
  // The uploads have had time to fill whatever the session queues.
  ASSERT_TRUE(Eventually([&] { return received.load() >= kRate / 2; }));
  for (size_t i = 0; i < 3; ++i) {
    const uint64_t asked = link.Carried();
    auto rtt = (*client)->Ping();
    ASSERT_TRUE(rtt.has_value()) << rtt.error().Message();
    const std::vector<uint64_t> pings = link.Pings();
    ASSERT_EQ(pings.size(), i + 1);
    // Half a second of the link.
    EXPECT_LT(pings[i] - asked, kRate / 2) << "ping " << i << " after " << received.load()
                                           << " bytes, answered in " << rtt->Seconds() << " s";
  }
  stop = true;
  (void)clientEnd->Close();
  (void)serverEnd->Close();
  wg.Wait();
}

// Every byte of every stream arrives in its place, whatever mix of streams shares the connection:
// bulk streams that write without pause beside short-lived ones (opened, written in a few pieces
// of varied sizes, closed, the next opened), with stream windows as large as the tunnel client's,
// over slow links (a pipe through Throttle, and TCP that the kernel paces) and over TCP at full
// speed. Each byte is a function of its stream and its offset, and the far end, a session of
// ours, checks every one.
TEST(YamuxTest, EveryByteOfBulkAndShortLivedStreamsArrivesInPlace) {
  constexpr int kBulk = 2, kShortWriters = 3;
  // The pieces the short-lived streams write, in turn.
  constexpr size_t kPieces[] = {300, 150 * 1024, 1500, 40000, 9000, 64 * 1024 + 5, 700, 20000};
  struct Case {
    const char* name;
    Transport transport;
    // Bytes a second the client sends at most; 0 for no limit.
    double rate;
    // The short-lived streams each writer opens, one after another.
    int streams;
  };
  for (const Case& c : {Case{"a slow pipe", Transport::kPipe, 4 << 20, 4},
                        Case{"slow tcp", Transport::kTCP, 2 << 20, 5},
                        Case{"tcp", Transport::kTCP, 0, 5}}) {
    SCOPED_TRACE(c.name);
    Config cfg = Quiet();
    cfg.MaxStreamWindowSize = 6 << 20;
    base::WaitGroup wg;
    ConnPair ends;
    if (c.transport == Transport::kPipe) {
      auto [clientEnd, up] = base::net::Pipe();
      auto [down, serverEnd] = base::net::Pipe();
      wg.Go("uplink", [up = up, down = down, rate = c.rate] { Throttle(up, down, rate); });
      wg.Go("downlink", [up = up, down = down] { Throttle(down, up, 1e12); });
      ends = {clientEnd, serverEnd};
    } else {
      ends = Connect(Transport::kTCP);
      const unsigned rate = static_cast<unsigned>(c.rate);
      const int fd = dynamic_cast<base::net::StreamConn&>(*ends.first).Fd();
      if (rate > 0) {
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate), 0);
      }
    }
    auto client = Client(ends.first, cfg);
    auto server = Server(ends.second, cfg);
    ASSERT_TRUE(client.has_value() && server.has_value());
    std::vector<std::shared_ptr<Stream>> bulk;
    for (int i = 0; i < kBulk; ++i) {
      auto s = (*client)->OpenStream();
      ASSERT_TRUE(s.has_value());
      bulk.push_back(*s);
    }

    // The far end: what came on each stream up to its end, and where it first differed.
    struct Arrived {
      uint64_t bytes = 0;
      std::optional<uint64_t> differs;
      base::Error end;
    };
    std::mutex mu;
    std::map<uint32_t, Arrived> arrived;
    std::map<uint32_t, uint64_t> sent;
    wg.Go("accept", [&, server = *server] {
      for (auto s = server->AcceptStream(); s; s = server->AcceptStream()) {
        wg.Go("check", [&, s = *s] {
          Arrived a;
          Bytes buf(64 * 1024);
          for (;;) {
            auto n = s->Read(buf);
            if (!n) {
              a.end = n.error();
              break;
            }
            const Bytes want = Pattern(*n, s->StreamID(), a.bytes);
            if (!a.differs && std::memcmp(want.data(), buf.data(), *n) != 0) {
              const auto diff = std::mismatch(want.begin(), want.end(), buf.begin());
              a.differs = a.bytes + static_cast<uint64_t>(diff.first - want.begin());
            }
            a.bytes += *n;
          }
          (void)s->Close();
          std::lock_guard<std::mutex> lock(mu);
          arrived[s->StreamID()] = a;
        });
      }
    });

    // Writes the stream's pattern on from off; close notes how much was written in all.
    auto write = [](Stream& s, uint64_t& off, size_t n) {
      base::Error err = s.Write(Pattern(n, s.StreamID(), off));
      EXPECT_TRUE(err.ok()) << err.Message();
      off += n;
      return err.ok();
    };
    auto close = [&](Stream& s, uint64_t off) {
      EXPECT_TRUE(s.Close().ok());
      std::lock_guard<std::mutex> lock(mu);
      sent[s.StreamID()] = off;
    };
    std::atomic<bool> stop{false};
    base::WaitGroup bulkWriters, shortWriters;
    for (const auto& s : bulk) {
      bulkWriters.Go("bulk", [&, s] {
        uint64_t off = 0;
        while (!stop.load() && write(*s, off, 64 * 1024)) {
        }
        close(*s, off);
      });
    }
    for (int w = 0; w < kShortWriters; ++w) {
      shortWriters.Go("short-lived", [&, w] {
        for (int n = 0; n < c.streams; ++n) {
          auto s = (*client)->OpenStream();
          if (!s) {
            ADD_FAILURE() << s.error().Message();
            return;
          }
          uint64_t off = 0;
          for (size_t k = 0; k < 3; ++k) {
            if (!write(**s, off, kPieces[(w * 5 + n * 3 + k) % std::size(kPieces)])) break;
          }
          close(**s, off);
        }
      });
    }
    shortWriters.Wait();
    stop = true;
    bulkWriters.Wait();

    EXPECT_TRUE(Eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          return arrived.size() >= sent.size();
        },
        kSecond * 30));
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(sent.size(), static_cast<size_t>(kBulk + kShortWriters * c.streams));
      for (const auto& [id, n] : sent) {
        const Arrived& a = arrived[id];
        EXPECT_TRUE(base::Is(a.end, base::ErrEOF) && a.bytes == n && !a.differs)
            << "stream " << id << ": " << a.bytes << " of " << n << " bytes, ended by "
            << (a.end ? a.end.Message() : "nothing")
            << (a.differs ? ", differs from byte " + std::to_string(*a.differs) : "");
      }
    }
    (void)(*client)->Close();
    (void)(*server)->Close();
    wg.Wait();
  }
}

// What the TCP socket fd may keep unsent (TCP_NOTSENT_LOWAT).
unsigned UnsentLimit(int fd) {
  unsigned limit = 0;
  socklen_t len = sizeof limit;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, &len), 0);
  return limit;
}

// The socket under a session keeps little unsent, directly and under TLS: what waits to be sent
// waits in the session, which can still put control frames ahead of it.
TEST(YamuxTest, TheSocketBelowASessionKeepsLittleUnsent) {
  for (Transport t : {Transport::kTCP, Transport::kTLS}) {
    SCOPED_TRACE(t == Transport::kTCP ? "tcp" : "tls");
    auto [a, b] = Connect(t);
    auto* tls = dynamic_cast<base::net::TLSConn*>(a.get());
    const int fd = dynamic_cast<base::net::StreamConn&>(tls ? *tls->NetConn() : *a).Fd();
    auto session = Client(a, Quiet());
    ASSERT_TRUE(session.has_value());
    const unsigned limit = UnsentLimit(fd);
    EXPECT_GT(limit, 0u);
    EXPECT_LE(limit, 256u * 1024);
    (void)(*session)->Close();
    (void)b->Close();
  }
}

// Once writes take long, the socket keeps less unsent: half of the data one write carries, so that
// on a slow link a frame that goes ahead of the queue still waits for little in the socket.
TEST(YamuxTest, TheSocketKeepsLessUnsentOnceWritesTakeLong) {
  auto [a, b] = Connect(Transport::kTCP, 16 * 1024);
  const int fd = dynamic_cast<base::net::StreamConn&>(*a).Fd();
  auto session = Client(a, Quiet());
  ASSERT_TRUE(session.has_value());
  const unsigned first = UnsentLimit(fd);
  auto s = (*session)->OpenStream();
  ASSERT_TRUE(s.has_value());
  ReadFrame(*b);  // the opening
  // The peer takes nothing for a while (a link that is slow to take a large write), then the
  // frame.
  base::WaitGroup wg;
  wg.Go("write", [s = *s] { EXPECT_TRUE(s->Write(Pattern(kMaxFramePayload, 3)).ok()); });
  ASSERT_TRUE(Eventually([fd] {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 16 * 1024;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<uint32_t> lengths;
  (void)ReadData(*b, (*s)->StreamID(), kMaxFramePayload, lengths);
  wg.Wait();
  EXPECT_TRUE(Eventually([&] { return UnsentLimit(fd) < first; }))
      << "the socket still keeps " << UnsentLimit(fd) << " bytes unsent";
  (void)(*session)->Close();
  (void)b->Close();
}

// Once writes go quickly, the socket keeps more unsent, half of the data one write carries as that
// grows: on a fast link the writer then is not woken for every few hundred KiB the socket takes.
TEST(YamuxTest, TheSocketKeepsMoreUnsentOnceWritesGoQuickly) {
  auto [a, b] = Connect(Transport::kTCP);
  const int fd = dynamic_cast<base::net::StreamConn&>(*a).Fd();
  auto client = Client(a, Quiet());
  auto server = Server(b, Quiet());
  ASSERT_TRUE(client.has_value() && server.has_value());
  const unsigned first = UnsentLimit(fd);
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s.has_value());
  base::WaitGroup wg;
  wg.Go("sink", [server = *server] {
    auto in = server->AcceptStream();
    if (!in) return;
    Bytes buf(256 * 1024);
    while ((*in)->Read(buf)) {
    }
  });
  std::atomic<bool> stop{false};
  wg.Go("write", [s = *s, &stop] {
    const Bytes chunk = Pattern(1 << 20, 5);
    while (!stop.load() && s->Write(chunk).ok()) {
    }
    (void)s->Close();
  });
  EXPECT_TRUE(Eventually([&] { return UnsentLimit(fd) > first; }, kSecond * 20))
      << "the socket still keeps " << UnsentLimit(fd) << " bytes unsent";
  stop = true;
  (void)(*client)->Close();
  (void)(*server)->Close();
  wg.Wait();
}

TEST(YamuxTest, UnacknowledgedOpenEndsTheSession) {
  testsupport::FakeClock clock;
  auto log = std::make_shared<LogSink>();
  Raw r(true, Quiet(&clock, log));
  auto s = r.session->OpenStream();
  ASSERT_TRUE(s.has_value());
  ReadFrame(*r.peer);
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(kSecond * 74);
  EXPECT_FALSE(r.session->IsClosed());
  clock.Advance(kSecond);
  EXPECT_TRUE(r.session->Done().WaitFor(kLimit));
  EXPECT_TRUE(base::Is(r.session->Err(), ErrTimeout));
  EXPECT_TRUE(log->Has("[ERR] yamux: aborted stream open (destination=pipe): i/o deadline reached"))
      << testing::PrintToString(log->Lines());

  // An acknowledged open stops its timer.
  testsupport::FakeClock clock2;
  Raw ok(true, Quiet(&clock2));
  auto s2 = ok.session->OpenStream();
  ASSERT_TRUE(s2.has_value());
  ReadFrame(*ok.peer);
  WriteBytes(*ok.peer, FrameBytes(kTypeWindowUpdate, kFlagACK, 1, 0));
  WriteBytes(*ok.peer, FrameBytes(kTypePing, kFlagSYN, 0, 1));
  ReadFrame(*ok.peer);
  EXPECT_EQ(clock2.Timers(), 0u);
}

TEST(YamuxTest, KeepAlive) {
  testsupport::FakeClock clock;
  auto log = std::make_shared<LogSink>();
  Config cfg = Quiet(&clock, log);
  cfg.EnableKeepAlive = true;
  Raw r(true, cfg);
  ASSERT_TRUE(clock.BlockUntil(1));
  // Answered pings keep the session; each interval sends the next.
  for (uint32_t id = 0; id < 2; ++id) {
    clock.Advance(kSecond * 30);
    EXPECT_EQ(ReadFrame(*r.peer), (Header{0, kTypePing, kFlagSYN, 0, id}));
    WriteBytes(*r.peer, FrameBytes(kTypePing, kFlagACK, 0, id));
    // A ping of the peer's own, answered once the answer above has been taken in.
    WriteBytes(*r.peer, FrameBytes(kTypePing, kFlagSYN, 0, 99));
    EXPECT_EQ(ReadFrame(*r.peer), (Header{0, kTypePing, kFlagACK, 0, 99}));
    EXPECT_EQ(clock.Timers(), 1u);  // the next interval's
  }
  // An unanswered one ends it once the write timeout has passed.
  clock.Advance(kSecond * 30);
  EXPECT_EQ(ReadFrame(*r.peer).length, 2u);
  clock.Advance(kSecond * 9);
  EXPECT_FALSE(r.session->IsClosed());
  clock.Advance(kSecond);
  EXPECT_TRUE(r.session->Done().WaitFor(kLimit));
  EXPECT_TRUE(base::Is(r.session->Err(), ErrKeepAliveTimeout));
  EXPECT_TRUE(log->Has("[ERR] yamux: keepalive failed: i/o deadline reached"));
  EXPECT_EQ(r.session->OpenStream().error().Message(), "session shutdown");
}

TEST(YamuxTest, CloseTimeoutResetsAndForgets) {
  testsupport::FakeClock clock;
  Config cfg = Quiet(&clock);
  Pair p = MakePair(Transport::kPipe, cfg, cfg);
  auto c = p.client->OpenStream();
  ASSERT_TRUE(c.has_value());
  auto s = p.server->AcceptStream();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Write(std::string_view("a")).ok());
  EXPECT_EQ(ReadN(**c, 1), Bytes{'a'});  // the acknowledgement has arrived
  ASSERT_TRUE((*c)->Close().ok());
  auto eof = (*s)->Read(std::span<uint8_t>());
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF));
  EXPECT_EQ(p.client->NumStreams(), 1u);  // waiting for the server's FIN
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(kSecond * 300);
  // The server hears the reset and forgets the stream too.
  base::Error werr;
  EXPECT_TRUE(Eventually([&] {
    werr = (*s)->Write(std::string_view("late"));
    return static_cast<bool>(werr);
  }));
  EXPECT_TRUE(base::Is(werr, ErrConnectionReset)) << werr.Message();
  EXPECT_TRUE(
      Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
}

TEST(YamuxTest, DeadlinesAndCloseWhileBlocked) {
  testsupport::FakeClock clock;
  Config cfg = Quiet(&clock);
  Pair p = MakePair(Transport::kTCP, cfg, cfg);
  auto c = p.client->OpenStream();
  ASSERT_TRUE(c.has_value());
  auto s = p.server->AcceptStream();
  ASSERT_TRUE(s.has_value());

  // A read deadline on the session's clock.
  ASSERT_TRUE((*c)->SetReadDeadline(clock.Now().Add(kSecond)).ok());
  base::Chan<base::Error> result(4);
  base::Go("read", [c = *c, result] { result.Send(c->Read(std::span<uint8_t>()).error()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block first
  clock.Advance(kSecond);
  auto err = result.RecvTimeout(kLimit);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::net::IsTimeout(*err));
  EXPECT_TRUE(base::Is(*err, base::ErrDeadlineExceeded));
  // Cleared, the stream reads again.
  ASSERT_TRUE((*c)->SetReadDeadline(base::Time()).ok());
  ASSERT_TRUE((*s)->Write(std::string_view("z")).ok());
  EXPECT_EQ(ReadN(**c, 1), Bytes{'z'});

  // A write blocked on the peer's window gives up at its deadline.
  Bytes big(kInitialStreamWindow + 1);
  ASSERT_TRUE((*c)->SetWriteDeadline(clock.Now().Add(kSecond * 2)).ok());
  base::Go("write", [c = *c, &big, result] { result.Send(c->Write(big)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock.Advance(kSecond * 2);
  err = result.RecvTimeout(kLimit);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::net::IsTimeout(*err)) << err->Message();
  // A deadline in the past fails at once.
  ASSERT_TRUE((*c)->SetWriteDeadline(clock.Now()).ok());
  EXPECT_TRUE(base::net::IsTimeout((*c)->Write(std::string_view("a"))));

  // Close while blocked: a stream's own Close, then the session's.
  auto c2 = p.client->OpenStream();
  ASSERT_TRUE(c2.has_value());
  base::Go("read", [c2 = *c2, result] { result.Send(c2->Read(std::span<uint8_t>()).error()); });
  base::Go("accept", [&p, result] { result.Send(p.client->AcceptStream().error()); });
  base::Go("read", [s = *s, result] {
    std::vector<uint8_t> b(1 << 20);
    for (;;) {
      auto n = s->Read(b);
      if (!n) {
        result.Send(n.error());
        return;
      }
    }
  });
  ASSERT_TRUE((*c2)->Close().ok());
  err = result.RecvTimeout(kLimit);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrClosed));
  EXPECT_EQ(err->Message(), "stream closed");
  ASSERT_TRUE(p.client->Close().ok());
  std::vector<std::string> ends;
  for (int i = 0; i < 2; ++i)
    ends.push_back(result.RecvTimeout(kLimit).value_or(base::NewError("none")).Message());
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"EOF", "session shutdown"}));
  EXPECT_TRUE(base::Is(p.client->Err(), ErrSessionShutdown));
}

// The frames a raw peer reads until the connection ends: their headers, and the data of each
// stream joined.
struct PeerReading {
  std::vector<Header> frames;
  std::map<uint32_t, Bytes> data;
};
PeerReading ReadUntilEnd(base::net::Conn& c) {
  PeerReading r;
  for (;;) {
    Bytes head(kHeaderSize);
    if (base::net::ReadFull(c, head)) return r;
    const Header h = DecodeHeader(head.data());
    r.frames.push_back(h);
    if (h.type != kTypeData || h.length == 0) continue;
    Bytes payload(h.length);
    if (base::net::ReadFull(c, payload)) return r;
    Bytes& d = r.data[h.streamID];
    d.insert(d.end(), payload.begin(), payload.end());
  }
}

// A write whose deadline passes while its frame waits for room in the session's queue gives that
// frame's window back: however many writes timed out, the stream counts what the peer granted
// less what it was sent, and carries on once the peer reads. A non-blocking write that finds the
// queue full takes none either.
TEST(YamuxTest, AWriteThatMetItsDeadlineGivesItsWindowBack) {
  Raw r(true, Quiet());
  // More window than the session queues of one stream: the writes wait for room in the queue,
  // not for window.
  const uint32_t window = 1 << 20;
  std::shared_ptr<Stream> s = OpenWithWindow(r, window - kInitialStreamWindow);
  ASSERT_TRUE(s);
  base::net::Pollable& poll = *s->AsPollable();
  // The peer reads nothing yet. Non-blocking writes fill the stream's share of the queue, and it
  // stays full: each write after them takes window for a frame, waits for room until its
  // deadline and queues nothing, however late its task runs.
  const Bytes first = Pattern(window, 1);
  size_t queued = 0;
  for (;;) {
    auto n = poll.TryWrite(std::span<const uint8_t>(first).subspan(queued));
    if (!n) {
      ASSERT_TRUE(base::Is(n.error(), base::net::ErrWouldBlock)) << n.error().Message();
      break;
    }
    queued += *n;
  }
  ASSERT_GT(queued, 0u);
  ASSERT_LT(queued, window);
  for (uint32_t i = 0; i < 3; ++i) {
    const Bytes data = Pattern(4 << 20, 2 + i);
    ASSERT_TRUE(s->SetWriteDeadline(base::RealClock().Now().Add(base::kMillisecond * 200)).ok());
    base::Error err = s->Write(data);
    EXPECT_TRUE(base::net::IsTimeout(err)) << err.Message();
    ASSERT_TRUE(s->SetWriteDeadline(base::Time()).ok());
    auto n = poll.TryWrite(Pattern(64 * 1024, 9));
    EXPECT_TRUE(!n && base::Is(n.error(), base::net::ErrWouldBlock));
  }
  // The peer reads on, and grants more only once the stream has used every byte of its window:
  // the last write goes through only while the stream still counts all of it.
  const Bytes last = Pattern(window, 5);
  Bytes got;
  base::WaitGroup wg;
  wg.Go("peer", [&] {
    bool granted = false;
    for (;;) {
      Bytes head(kHeaderSize);
      if (base::net::ReadFull(*r.peer, head)) return;
      const Header h = DecodeHeader(head.data());
      if (h.type == kTypeData && h.length > 0) {
        Bytes payload(h.length);
        if (base::net::ReadFull(*r.peer, payload)) return;
        got.insert(got.end(), payload.begin(), payload.end());
      }
      if (!granted && got.size() >= window) {
        EXPECT_EQ(got.size(), window) << "the stream wrote past its window";
        WriteBytes(*r.peer, FrameBytes(kTypeWindowUpdate, 0, s->StreamID(), window));
        granted = true;
      }
      if (h.flags & kFlagFIN) return;
    }
  });
  ASSERT_TRUE(s->SetWriteDeadline(base::RealClock().Now().Add(kLimit)).ok());
  base::Error err = s->Write(last);
  EXPECT_TRUE(err.ok()) << err.Message() << ": the window of the writes that timed out is lost";
  ASSERT_TRUE(s->CloseWrite().ok());
  wg.Wait();
  // What the non-blocking writes queued went out, then all of the last write.
  ASSERT_EQ(got.size(), queued + last.size());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + queued, first.begin()));
  EXPECT_TRUE(std::equal(got.begin() + queued, got.end(), last.begin()));
}

// The session's end is the last thing it sends. A write waiting for room in the queue when the end
// comes fails with the session's error, and the FIN it owed as it leaves (its stream's writing was
// closed while it waited) is not sent: after a go-away that ends the session nothing goes out, and
// a close without one sends what was queued before it and nothing more.
TEST(YamuxTest, NothingGoesOutAfterTheSessionsEnd) {
  for (const bool goAway : {true, false}) {
    SCOPED_TRACE(goAway ? "go-away" : "close");
    Raw r(true, Quiet());
    std::shared_ptr<Stream> s = OpenWithWindow(r, (1 << 20) - kInitialStreamWindow);
    ASSERT_TRUE(s);
    // The peer reads nothing: the write queues what fits and waits for room.
    base::Chan<base::Error> wrote(1);
    base::Go("write", [s, wrote] { wrote.Send(s->Write(Pattern(4 << 20, 1))); });
    EXPECT_EQ(ReadN(*r.peer, 1), Bytes{0});  // the writer is in the first data frame
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the write wait for room
    ASSERT_TRUE(s->CloseWrite().ok());
    if (goAway) {
      ASSERT_TRUE(r.session->CloseWithGoAway(kGoAwayNormal).ok());
    } else {
      ASSERT_TRUE(r.session->Close().ok());
    }
    auto err = wrote.RecvTimeout(kLimit);
    ASSERT_TRUE(err.has_value());
    // Only a write that was still waiting when the end came owed its FIN past it; one that saw
    // the close of its stream's writing first sent the FIN before the end.
    const bool waited = base::Is(*err, ErrSessionShutdown);
    EXPECT_TRUE(waited || base::Is(*err, ErrStreamClosed)) << err->Message();
    // The rest of the first frame, then everything else.
    Bytes head = ReadN(*r.peer, kHeaderSize - 1);
    head.insert(head.begin(), 0);
    const Header first = DecodeHeader(head.data());
    ASSERT_EQ(first.type, kTypeData);
    ReadN(*r.peer, first.length);
    PeerReading read = ReadUntilEnd(*r.peer);
    read.frames.insert(read.frames.begin(), first);
    if (goAway) {
      EXPECT_EQ(read.frames.back(), (Header{kProtoVersion, kTypeGoAway, 0, 0, kGoAwayNormal}));
    }
    for (size_t i = 0; i < read.frames.size(); ++i) {
      const Header& h = read.frames[i];
      EXPECT_FALSE(waited && (h.flags & kFlagFIN)) << "frame " << i << ": " << h.String();
      if (goAway && i + 1 < read.frames.size()) EXPECT_NE(h.type, kTypeGoAway);
    }
  }
}

// A stream relayed to a socket on the relay pool: readiness comes from the stream's window and
// buffer (no thread waits on it), deadlines and the peer's end stop the relay. Over TLS the
// relay's writes go out at once where the socket takes them, and the session's reader hands
// arriving bytes to the socket itself: the bytes must still arrive whole and in order.
TEST(YamuxTest, StreamRelayedToASocket) {
  for (auto [transport, window] : {std::pair{Transport::kTCP, kInitialStreamWindow},
                                   std::pair{Transport::kTCP, uint32_t{6 << 20}},
                                   std::pair{Transport::kTLS, kInitialStreamWindow}}) {
    SCOPED_TRACE(testing::Message()
                 << "window " << window << (transport == Transport::kTLS ? " tls" : ""));
    testsupport::FakeClock clock;
    Config cfg = Quiet(&clock);
    cfg.MaxStreamWindowSize = window;
    const size_t tasksBefore = testsupport::Threads("yamux-");
    Pair p = MakePair(transport, cfg, cfg);
    auto c = p.client->OpenStream();
    ASSERT_TRUE(c.has_value());
    auto s = p.server->AcceptStream();
    ASSERT_TRUE(s.has_value());
    auto [relayEnd, origin] = Connect(Transport::kTCP);
    base::Chan<base::net::RelayResult> done(1);
    ASSERT_TRUE(base::net::StartRelay(*s, relayEnd, [done](base::net::RelayResult r) { done.Send(r); }));

    // Several windows' worth both ways at once; down in small writes, so that the relay's
    // frames are small too (those go out on the relay's task).
    const Bytes up = Pattern(2 << 20, 1), down = Pattern(1 << 20, 2);
    base::WaitGroup wg;
    wg.Go("up", [&, c = *c] { EXPECT_TRUE(c->Write(up).ok()); });
    wg.Go("down", [&, o = origin] {
      for (size_t off = 0; off < down.size(); off += 3000) {
        size_t n = std::min<size_t>(3000, down.size() - off);
        ASSERT_TRUE(o->Write(std::span<const uint8_t>(down).subspan(off, n)).ok());
      }
    });
    Bytes gotDown;
    wg.Go("read", [&, c = *c] { gotDown = ReadN(*c, down.size()); });
    EXPECT_TRUE(ReadN(*origin, up.size()) == up);
    wg.Wait();
    EXPECT_TRUE(gotDown == down);

    // The peer's end of the stream ends the relay, which closes the socket.
    ASSERT_TRUE((*c)->CloseWrite().ok());
    auto r = done.RecvTimeout(kLimit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->AToB, static_cast<int64_t>(up.size()));
    EXPECT_EQ(r->BToA, static_cast<int64_t>(down.size()));
    EXPECT_TRUE(r->AToBErr.ok()) << r->AToBErr.Message();
    std::vector<uint8_t> one(1);
    EXPECT_TRUE(base::Is(origin->Read(one).error(), base::ErrEOF));

    // A read deadline on the session's clock, set while the relay waits, ends it.
    auto c2 = p.client->OpenStream();
    ASSERT_TRUE(c2.has_value());
    ASSERT_TRUE((*c2)->Write(std::string_view("x")).ok());
    auto s2 = p.server->AcceptStream();
    ASSERT_TRUE(s2.has_value());
    auto [relayEnd2, origin2] = Connect(Transport::kTCP);
    ASSERT_TRUE(base::net::StartRelay(*s2, relayEnd2, [done](base::net::RelayResult r) { done.Send(r); }));
    EXPECT_EQ(ReadN(*origin2, 1), Bytes{'x'});
    ASSERT_TRUE((*s2)->SetReadDeadline(clock.Now().Add(kSecond)).ok());
    clock.Advance(kSecond);
    r = done.RecvTimeout(kLimit);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(base::net::IsTimeout(r->AToBErr)) << r->AToBErr.Message();
    // The relay closed the stream: the peer reads its end.
    EXPECT_TRUE(base::Is((*c2)->Read(one).error(), base::ErrEOF));

    // Closed sessions end their tasks (which give back what OpenSSL kept for them).
    (void)p.client->Close();
    (void)p.server->Close();
    EXPECT_TRUE(Eventually([&] { return testsupport::Threads("yamux-") <= tasksBefore; }));
  }
}

}  // namespace
}  // namespace tunnel::transport::yamux
