/*
 * Exercises the wrappers and the join from the outside, over in-memory pipes, TCP pairs and a
 * string-backed connection that counts its closes. The snappy tests look at the framed bytes
 * themselves, then feed hand-built streams to the reader to see which error comes back and how
 * much input was left untouched. The join test runs one conversation over several kinds of stream,
 * both waiting and not, and expects the same counts and errors from each.
 */
#include "tunnel/util/io/io.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/blocking_conn.h"
#include "testsupport/tcp_pair.h"

namespace tunnel::util::io {
namespace {

std::string ReadN(base::net::Conn& c, size_t n) {
  std::string out(n, '\0');
  // An error converts to true, so EXPECT_FALSE demands success, here and throughout these tests.
  // ReadFull gathers as many reads as it takes to fill n bytes.
  EXPECT_FALSE(base::net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(out.data()), n)));
  return out;
}

std::string Random(size_t n, uint32_t seed) {
  // A fixed seed makes the bytes, and so the chunk sizes checked below, the same on each run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A connection over a string, for the framing alone.
struct StringConn : base::net::Conn {
  explicit StringConn(std::string in) : r(std::move(in)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return r.Read(buf); }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> d) override { return w.Write(d); }
  base::Error Close() override {
    ++closes;
    return {};
  }
  const base::net::Addr& LocalAddr() const override { return addr; }
  const base::net::Addr& RemoteAddr() const override { return addr; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::StringReader r;
  base::net::StringWriter w;
  base::net::TCPAddr addr;
  int closes = 0;
};

TEST(EncryptionTest, BothWaysAndCloseOnce) {
  auto [a, b] = base::net::Pipe();
  auto ea = WithEncryption(a, base::BytesOf("k"));
  auto eb = WithEncryption(b, base::BytesOf("k"));
  ASSERT_TRUE(ea.has_value() && eb.has_value());
  std::thread t([&] {
    EXPECT_EQ(ReadN(**eb, 5), "hello");
    EXPECT_FALSE((*eb)->Write(std::string_view("back")));
  });
  ASSERT_FALSE((*ea)->Write(std::string_view("hello")));
  EXPECT_EQ(ReadN(**ea, 4), "back");
  t.join();

  auto s = std::make_shared<StringConn>("");
  auto es = WithEncryption(s, {});
  EXPECT_FALSE((*es)->Close());
  EXPECT_FALSE((*es)->Close());
  // The second Close reports success without reaching the wrapped stream.
  EXPECT_EQ(s->closes, 1);
}

TEST(SnappyTest, FramingRoundTrip) {
  // Spans four chunks, three of 65536 bytes and one of 3392; the noise below takes two, of 65536
  // and 4464.
  const std::string compressible(200000, 'a');
  const std::string noise = Random(70000, 1);
  base::net::StringWriter out;
  SnappyWriter w;
  w.Reset(&out);
  ASSERT_FALSE(w.Write(compressible));
  ASSERT_FALSE(w.Write(noise));
  // An empty write after the identifier has gone out adds no bytes, which the offset computed
  // below relies on.
  ASSERT_FALSE(w.Write(std::string_view()));
  // The stream identifier comes once, first.
  EXPECT_TRUE(out.text.starts_with(std::string_view("\xff\x06\x00\x00sNaPpY", 10)));
  EXPECT_EQ(out.text.find("sNaPpY", 10), std::string::npos);
  // The bound is the 10-byte identifier, 8 bytes of header and checksum for each of the four
  // compressible chunks, 20000 bytes allowed for their bodies, then the noise stored whole with 8
  // bytes for each of its two chunks.
  EXPECT_LT(out.text.size(), 10 + 4 * 8 + 20000 + noise.size() + 2 * 8);
  // Noise is stored: its first chunk is of the uncompressed type.
  const size_t noise_chunk = out.text.size() - (noise.size() - 65536) - 8 - 65536 - 8;
  // The offset is counted back from the end: 4464 + 8 for the last chunk, then 65536 + 8 for the
  // one before, which lands on that chunk's type byte.
  EXPECT_EQ(out.text[noise_chunk], '\x01');

  base::net::StringReader in(out.text);
  SnappyReader r;
  r.Reset(&in);
  std::string back;
  // Smaller than a chunk, so one decoded chunk is handed out over many reads: 65536 bytes take 21
  // reads of 3000 and one of 2536.
  std::vector<uint8_t> buf(3000);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
      break;
    }
    back.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(back, compressible + noise);
}

TEST(SnappyTest, RefusalsComeBeforeAllocationAndAreFinal) {
  // Builds a chunk whose length field matches its body, low byte first: a 5-byte body gives 05 00
  // 00. The oversized cases write their headers by hand instead, since their lengths must not
  // match.
  auto chunk = [](uint8_t type, std::string body) {
    std::string h(4, '\0');
    h[0] = static_cast<char>(type);
    for (int i = 0; i < 3; ++i) h[1 + i] = static_cast<char>(body.size() >> (8 * i));
    return h + body;
  };
  const std::string ident("\xff\x06\x00\x00sNaPpY", 10);
  base::net::StringWriter good_out;
  SnappyWriter w;
  w.Reset(&good_out);
  ASSERT_FALSE(w.Write(std::string_view("payload")));
  std::string bad_crc = good_out.text;
  // Offset 14 is the first checksum byte, after the 10-byte identifier and the 4-byte chunk
  // header.
  bad_crc[14] ^= 1;
  const std::string tail(100000, 'x');
  struct Case {
    std::string name, stream, want_data;
    const base::Kind* want;
    size_t unread = 0;
  };
  // The unread counts show where reading stopped. The unskippable chunk is refused on its header,
  // leaving its 3-byte body and the tail. The oversized lengths decode to 131071 and 65541; the
  // latter is one more than the 4 + 65536 a stored chunk may have, and in both cases the whole
  // tail stays unread. A stored length of 3 cannot even hold the checksum. The skippable case
  // drops the first 10 bytes of good_out because ident already supplies the identifier.
  const Case cases[] = {
      {"no identifier", chunk(0x01, "abcdx"), "", &ErrSnappyCorrupt},
      {"unskippable", ident + chunk(0x02, "abc") + tail, "", &ErrSnappyUnsupported,
       tail.size() + 3},
      {"bad checksum", bad_crc, "", &ErrSnappyCorrupt},
      {"oversized compressed", ident + std::string("\x00\xff\xff\x01", 4) + tail, "",
       &ErrSnappyCorrupt, tail.size()},
      {"oversized stored", ident + std::string("\x01\x05\x00\x01", 4) + tail, "", &ErrSnappyCorrupt,
       tail.size()},
      {"short stored", ident + chunk(0x01, "abc"), "", &ErrSnappyCorrupt},
      {"skippable and padding",
       ident + chunk(0x80, "zz") + chunk(0xfe, std::string(70000, 0)) + good_out.text.substr(10),
       "payload", &base::ErrEOF},
      {"cut inside a chunk", good_out.text.substr(0, good_out.text.size() - 1), "",
       &base::ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::net::StringReader in(c.stream);
    SnappyReader r;
    r.Reset(&in);
    std::string got;
    std::vector<uint8_t> buf(100);
    base::Error err;
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(got, c.want_data);
    EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    // Zero means the case makes no claim about the remaining input.
    if (c.unread) EXPECT_EQ(in.Remaining(), c.unread);
    // The reader must repeat its first error, the end of the stream included.
    EXPECT_TRUE(base::Is(r.Read(buf).error(), *c.want));
  }
}

TEST(CompressionTest, PooledWrapperAndRelease) {
  auto [a, b] = base::net::Pipe();
  auto ca = WithCompressionFromPool(a);
  auto cb = WithCompressionFromPool(b);
  const std::string data = Random(100, 2) + std::string(50000, 'z');
  std::thread t([&] {
    EXPECT_EQ(ReadN(*cb.Conn, data.size()), data);
    // A read already waiting keeps its state when the stream is released meanwhile.
    EXPECT_EQ(ReadN(*cb.Conn, 3), "end");
  });
  ASSERT_FALSE(ca.Conn->Write(data));
  // Gives the reader thread time to get inside its second read, since a read that starts after
  // Release fails.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cb.Release();
  // Only cb was released, so ca still has its compressor and continues the same stream.
  ASSERT_FALSE(ca.Conn->Write(std::string_view("end")));
  t.join();
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(base::Is(cb.Conn->Read(buf).error(), ErrCompressionReleased));
  cb.Release();
  ca.Release();
  EXPECT_TRUE(base::Is(ca.Conn->Write(std::string_view("x")), ErrCompressionReleased));

  // A stream that is never released returns its state when it goes away; the next one reuses it.
  auto s = std::make_shared<StringConn>("");
  {
    auto c = WithCompressionFromPool(s);
    ASSERT_FALSE(c.Conn->Write(std::string_view("once")));
    EXPECT_FALSE(c.Conn->Close());
    EXPECT_FALSE(c.Conn->Close());
  }
  EXPECT_EQ(s->closes, 1);
  // Replays the bytes written above as input: the identifier and one chunk holding "once".
  auto again = WithCompressionFromPool(std::make_shared<StringConn>(s->w.text));
  EXPECT_EQ(ReadN(*again.Conn, 4), "once");
}

using ConnPair = std::pair<std::shared_ptr<base::net::Conn>, std::shared_ptr<base::net::Conn>>;

using testsupport::TCPPair;

// Streams without non-blocking access are copied by threads.
ConnPair BlockingPipe() {
  auto [a, b] = base::net::Pipe();
  // Only the second end is wrapped. The join test passes that end as local_peer, and one such
  // stream is enough to keep the pair off the relay.
  return {a, std::make_shared<testsupport::BlockingConn>(b)};
}

// Threads and the relay pool end alike.
TEST(JoinTest, CopiesBothWaysUntilOneSideEnds) {
  struct Case {
    const char* name;
    ConnPair (*pair)();
    bool async;
  };
  for (const Case& c : {Case{"threads", BlockingPipe, false}, Case{"sockets", TCPPair, false},
                        Case{"pipes", base::net::Pipe, false},
                        Case{"threads, without waiting", BlockingPipe, true},
                        Case{"sockets, without waiting", TCPPair, true}}) {
    SCOPED_TRACE(c.name);
    auto [local, local_peer] = c.pair();
    auto [remote, remote_peer] = c.pair();
    base::Chan<JoinResult> joined(1);
    std::thread joiner;
    if (c.async) {
      // With local_peer first, bytes from local to remote count as Out and the reply counts as In.
      JoinAsync(local_peer, remote, [joined](JoinResult r) { joined.Send(std::move(r)); });
    } else {
      joiner = std::thread([&, l = local_peer, r = remote] { joined.Send(Join(l, r)); });
    }

    const std::string big = Random(1 << 20, 3);
    // The megabyte is written from its own thread while this one drains remote_peer, so the test
    // does not depend on the streams buffering it all.
    std::thread writer([&, l = local] { EXPECT_FALSE(l->Write(big)); });
    EXPECT_EQ(ReadN(*remote_peer, big.size()), big);
    writer.join();
    ASSERT_FALSE(remote_peer->Write(std::string_view("small reply")));
    EXPECT_EQ(ReadN(*local, 11), "small reply");

    // The local side hangs up: its direction ends cleanly and closes both streams; the other
    // direction then fails on its closed stream.
    ASSERT_FALSE(local->Close());
    auto res = joined.RecvTimeout(base::kSecond * 10);
    if (joiner.joinable()) joiner.join();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->OutCount, static_cast<int64_t>(big.size()));
    EXPECT_EQ(res->InCount, 11);
    // Only the inbound direction reports an error; the outbound one stopped at the end of its
    // stream, which is not counted as a failure.
    ASSERT_EQ(res->Errors.size(), 1u);
    EXPECT_TRUE(base::Is(res->Errors[0], base::ErrClosed)) << res->Errors[0].Message();
    std::vector<uint8_t> buf(1);
    // The join closed remote, so its peer sees an ordinary end of stream.
    EXPECT_TRUE(base::Is(remote_peer->Read(buf).error(), base::ErrEOF));
  }
}

}  // namespace
}  // namespace tunnel::util::io
