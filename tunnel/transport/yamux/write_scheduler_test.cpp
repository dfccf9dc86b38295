#include "tunnel/transport/yamux/write_scheduler.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tunnel::transport::yamux {
namespace {

// Streams are letters in the descriptions: A is stream 1, B stream 2.
uint32_t IdOf(char letter) { return static_cast<uint32_t>(letter - 'A' + 1); }

Frame Data(char stream, const std::string& payload, uint16_t flags = 0) {
  return MakeFrame(kTypeData, flags, IdOf(stream), static_cast<uint32_t>(payload.size()),
                   std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

Frame Window(char stream, uint16_t flags) {
  return MakeFrame(kTypeWindowUpdate, flags, IdOf(stream), 0);
}

Frame Ping() { return MakeFrame(kTypePing, kFlagACK, 0, 7); }

// "ping", "A:SYN", "A:window", "A:data 10", "A:FIN", "A:RST", "go-away".
std::string Describe(const Frame& f) {
  const Header h = DecodeHeader(f.data());
  if (h.type == kTypePing) return "ping";
  if (h.type == kTypeGoAway) return "go-away";
  std::string s = std::string(1, static_cast<char>('A' + h.streamID - 1)) + ":";
  if (h.type == kTypeData) s += "data " + std::to_string(f.size() - kHeaderSize);
  if (h.flags & kFlagSYN) s += h.type == kTypeData ? " SYN" : "SYN";
  if (h.flags & kFlagFIN) s += h.type == kTypeData ? " FIN" : "FIN";
  if (h.flags & kFlagRST) s += h.type == kTypeData ? " RST" : "RST";
  if (h.type == kTypeWindowUpdate && h.flags == 0) s += "window";
  return s;
}

// Runs steps written like the descriptions: a frame's description pushes it ("A:data 10" pushes
// ten bytes of A, "go-away" is the ending), "pop N" pops N frames, "written" and "clear" call
// those ("seal" too). Everything left is popped at the end. Returns the popped frames, in order.
std::vector<std::string> Popped(const std::vector<std::string>& steps) {
  WriteScheduler sched;
  std::vector<std::string> popped;
  auto pop = [&] {
    const Frame* next = sched.Peek();
    if (next == nullptr) return false;
    const std::string want = Describe(*next);
    popped.push_back(Describe(sched.Pop()));
    EXPECT_EQ(popped.back(), want) << "Peek and Pop disagree";
    return true;
  };
  for (const std::string& step : steps) {
    std::istringstream in(step);
    std::string word;
    size_t n = 0;
    in >> word >> n;
    if (word == "pop") {
      for (size_t i = 0; i < n && pop();) ++i;
    } else if (word == "written") {
      sched.Written();
    } else if (word == "clear") {
      sched.Clear();
    } else if (word == "seal") {
      sched.Seal();
    } else if (word == "ping") {
      sched.Push(Ping(), true);
    } else if (word == "go-away") {
      sched.PushEnding(MakeFrame(kTypeGoAway, 0, 0, kGoAwayNormal));
    } else if (word.size() > 2 && word[1] == ':') {
      const char id = word[0];
      const std::string what = word.substr(2);
      if (what == "data") {
        sched.Push(Data(id, std::string(n, 'x')));
      } else if (what == "SYN" || what == "FIN" || what == "RST" || what == "window") {
        const uint16_t flags = what == "SYN"   ? kFlagSYN
                               : what == "FIN" ? kFlagFIN
                               : what == "RST" ? kFlagRST
                                               : 0;
        sched.Push(Window(id, flags));
      } else {
        ADD_FAILURE() << "bad step " << step;
      }
    } else {
      ADD_FAILURE() << "bad step " << step;
    }
  }
  while (pop()) {
  }
  EXPECT_TRUE(sched.Empty());
  return popped;
}

struct OrderCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> want;
};

// The order of frames.
TEST(WriteSchedulerTest, Order) {
  const OrderCase cases[] = {
      {"control frames go first, in the order pushed",
       {"A:data 10", "ping", "B:data 5", "A:window", "B:SYN"},
       {"ping", "A:window", "B:SYN", "A:data 10", "B:data 5"}},
      {"a control frame pushed later still goes ahead of waiting stream frames",
       {"A:SYN", "A:data 3", "pop 1", "written", "ping", "B:SYN", "pop 1", "B:data 1"},
       {"A:SYN", "ping", "B:SYN", "A:data 3", "B:data 1"}},
      {"a stream's data, FIN and reset in the order pushed",
       {"A:data 1", "A:data 2", "A:FIN", "A:data 3", "A:RST"},
       {"A:data 1", "A:data 2", "A:FIN", "A:data 3", "A:RST"}},
      {"streams with unwritten frames take turns, a frame each",
       {"A:data 1", "B:data 1", "pop 2", "A:data 2", "A:data 3", "A:data 4", "B:data 2",
        "B:data 3"},
       {"A:data 1", "B:data 1", "A:data 2", "B:data 2", "A:data 3", "B:data 3", "A:data 4"}},
      {"a quiet stream goes ahead of the busy streams' frames",
       {"A:data 1", "B:data 1", "pop 2", "A:data 2", "A:data 3", "B:data 2", "B:data 3",
        "C:data 1"},
       {"A:data 1", "B:data 1", "C:data 1", "A:data 2", "B:data 2", "A:data 3", "B:data 3"}},
      {"quiet streams alternate with a busy one, which waits for those that came before its "
       "turn",
       {"A:data 1", "pop 1", "A:data 2", "A:data 3", "A:data 4", "B:data 1", "C:data 1",
        "D:data 1"},
       {"A:data 1", "B:data 1", "A:data 2", "C:data 1", "D:data 1", "A:data 3", "A:data 4"}},
      {"a quiet stream waits behind one frame of each stream quiet before it, not two",
       {"A:data 1", "A:data 2", "B:data 1", "C:data 1"},
       {"A:data 1", "B:data 1", "C:data 1", "A:data 2"}},
      {"a stream whose frames were all written is quiet again",
       {"A:data 1", "B:data 1", "pop 2", "written", "A:data 2", "A:data 3", "B:data 2",
        "C:data 1"},
       {"A:data 1", "B:data 1", "A:data 2", "B:data 2", "C:data 1", "A:data 3"}},
      {"after its turn a quiet stream with more frames takes turns with the busy ones",
       {"A:data 1", "pop 1", "A:data 2", "A:data 3", "B:data 1", "B:data 2", "B:data 3"},
       {"A:data 1", "B:data 1", "A:data 2", "B:data 2", "A:data 3", "B:data 3"}},
      {"the ending goes after everything pushed before it, even control frames",
       {"A:data 4", "pop 1", "B:data 2", "ping", "go-away", "A:data 5", "ping", "C:SYN"},
       {"A:data 4", "ping", "B:data 2", "go-away"}},
      {"nothing pushed after the ending goes out, even after it was popped",
       {"go-away", "pop 1", "written", "ping", "A:data 1", "go-away"},
       {"go-away"}},
      {"cleared: nothing queued goes out, nor anything pushed later",
       {"ping", "A:data 1", "pop 1", "clear", "A:data 2", "ping", "go-away"},
       {"ping"}},
      {"sealed without a go-away: what was queued goes out, nothing pushed later",
       {"A:data 1", "pop 1", "ping", "A:data 2", "seal", "B:data 1", "ping", "go-away"},
       {"A:data 1", "ping", "A:data 2"}},
  };
  for (const OrderCase& c : cases) {
    EXPECT_EQ(Popped(c.steps), c.want) << c.name;
  }
}

std::string Payload(const Frame& f) { return std::string(f.begin() + kHeaderSize, f.end()); }

// PushData joins a data frame into the stream's last waiting data frame up to the limit, and
// never into a frame with flags, a popped frame or another stream's frame.
TEST(WriteSchedulerTest, Joins) {
  BlockPool pool;
  WriteScheduler sched(&pool);
  sched.PushData(Data('A', "abc"), 8);
  sched.PushData(Data('A', "def"), 8);
  sched.PushData(Data('A', "gh"), 8);       // exactly the limit
  sched.PushData(Data('A', "i"), 8);        // one past it: a frame of its own
  sched.PushData(Data('B', "xyz"), 8);      // another stream
  sched.PushData(Data('A', "jk"), 8);       // joins "i"
  sched.Push(Data('A', "l", kFlagFIN));     // a FIN on a data frame
  sched.PushData(Data('A', "m"), 8);        // not into the FIN
  sched.PushData(Data('A', "n", kFlagRST), 8);  // a flagged frame joins nothing
  EXPECT_EQ(sched.StreamBytes(IdOf('A')), 5 * kHeaderSize + 14);
  EXPECT_EQ(sched.Bytes(), 6 * kHeaderSize + 17);

  std::vector<std::string> got;
  const Frame first = sched.Pop();
  EXPECT_EQ(DecodeHeader(first.data()).length, 8u);
  got.push_back(Payload(first));
  while (sched.Peek() != nullptr) {
    const Frame f = sched.Pop();
    EXPECT_EQ(DecodeHeader(f.data()).length, f.size() - kHeaderSize);
    got.push_back(Describe(f).substr(0, 2) + Payload(f));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abcdefgh", "B:xyz", "A:ijk", "A:l", "A:m", "A:n"}));

  // Nothing joins a popped frame, written or not.
  sched.PushData(Data('C', "ab"), 8);
  EXPECT_EQ(Payload(sched.Pop()), "ab");
  sched.PushData(Data('C', "cd"), 8);
  sched.PushData(Data('C', "ef"), 8);
  EXPECT_EQ(Payload(sched.Pop()), "cdef");
  // A first frame that alone exceeds the limit takes nothing more.
  sched.Written();
  sched.PushData(Data('D', "0123456789"), 4);
  sched.PushData(Data('D', "a"), 4);
  EXPECT_EQ(Payload(sched.Pop()), "0123456789");
  EXPECT_EQ(Payload(sched.Pop()), "a");
}

// Bytes and StreamBytes count stream frames queued or popped and not yet written; Owed counts
// owed frames the same way, each once, and both fall only at Written.
TEST(WriteSchedulerTest, Counts) {
  WriteScheduler sched;
  sched.Push(Ping(), true);
  sched.Push(Window('A', kFlagACK), true);
  sched.Push(Window('B', 0));                          // control: in no stream's bytes
  sched.Push(Data('A', std::string(100, 'a')));
  sched.Push(Window('A', kFlagRST), true);            // a stream frame that is owed
  sched.PushData(Data('B', std::string(50, 'b')), 1000);
  sched.PushData(Data('B', std::string(50, 'b')), 1000);  // joined: one header
  EXPECT_EQ(sched.Owed(), 3u);
  EXPECT_EQ(sched.StreamBytes(IdOf('A')), 2 * kHeaderSize + 100);
  EXPECT_EQ(sched.StreamBytes(IdOf('B')), kHeaderSize + 100);
  EXPECT_EQ(sched.StreamBytes(IdOf('C')), 0u);
  EXPECT_EQ(sched.Bytes(), 3 * kHeaderSize + 200);

  // A write of the two owed control frames and the window update: popped, nothing released.
  for (int i = 0; i < 3; ++i) (void)sched.Pop();
  EXPECT_EQ(sched.Owed(), 3u);
  sched.Written();
  EXPECT_EQ(sched.Owed(), 1u);
  EXPECT_EQ(sched.Bytes(), 3 * kHeaderSize + 200);

  // A's data and B's data popped in one write, then A's reset alone in the next.
  EXPECT_EQ(Describe(sched.Pop()), "A:data 100");
  EXPECT_EQ(Describe(sched.Pop()), "B:data 100");
  EXPECT_EQ(sched.Bytes(), 3 * kHeaderSize + 200);
  EXPECT_EQ(sched.StreamBytes(IdOf('B')), kHeaderSize + 100);
  sched.Written();
  EXPECT_EQ(sched.Bytes(), kHeaderSize);
  EXPECT_EQ(sched.StreamBytes(IdOf('A')), kHeaderSize);
  EXPECT_EQ(sched.StreamBytes(IdOf('B')), 0u);
  EXPECT_EQ(sched.Owed(), 1u);
  EXPECT_EQ(Describe(sched.Pop()), "A:RST");
  EXPECT_TRUE(sched.Empty());
  EXPECT_EQ(sched.Owed(), 1u);
  sched.Written();
  EXPECT_EQ(sched.Owed(), 0u);
  EXPECT_EQ(sched.Bytes(), 0u);
  sched.Written();  // a write with nothing popped releases nothing
  EXPECT_EQ(sched.Owed(), 0u);

  // Owed frames popped over several writes are each released once, by their own write.
  for (int i = 0; i < 5; ++i) sched.Push(Ping(), true);
  (void)sched.Pop();
  (void)sched.Pop();
  sched.Written();
  EXPECT_EQ(sched.Owed(), 3u);
  sched.Push(Ping(), true);
  (void)sched.Pop();
  sched.Written();
  EXPECT_EQ(sched.Owed(), 3u);
}

// Clear drops every frame, queued or popped, and the counts with them; later pushes and writes
// change nothing.
TEST(WriteSchedulerTest, Clear) {
  WriteScheduler sched;
  sched.Push(Ping(), true);
  sched.Push(Data('A', "abc"));
  sched.Push(Data('A', "def"));
  (void)sched.Pop();
  (void)sched.Pop();
  sched.PushEnding(MakeFrame(kTypeGoAway, 0, 0, kGoAwayNormal));
  sched.Clear();
  EXPECT_TRUE(sched.Empty());
  EXPECT_EQ(sched.Peek(), nullptr);
  EXPECT_EQ(sched.Bytes(), 0u);
  EXPECT_EQ(sched.StreamBytes(IdOf('A')), 0u);
  EXPECT_EQ(sched.Owed(), 0u);
  sched.Written();  // the write of the popped frames ends after the session did
  sched.Push(Ping(), true);
  sched.PushData(Data('A', "ghi"), 100);
  sched.PushEnding(MakeFrame(kTypeGoAway, 0, 0, kGoAwayNormal));
  EXPECT_TRUE(sched.Empty());
  EXPECT_EQ(sched.Bytes(), 0u);
  EXPECT_EQ(sched.Owed(), 0u);
}

// Thousands of owed answers wait when a new stream opens and writes: taken in small writes, with
// more answers and another stream's data arriving between them, the stream's data never goes
// before its opening, and every answer is released by the write that carried it.
TEST(WriteSchedulerTest, DataOfANewStreamAfterItsOpeningBehindManyAnswers) {
  WriteScheduler sched;
  const size_t answers = 6001;
  for (size_t i = 0; i < answers; ++i) sched.Push(Ping(), true);
  sched.Push(Window('B', kFlagSYN));
  sched.PushData(Data('B', "first"), kMaxFramePayload);
  sched.PushData(Data('A', "a"), kMaxFramePayload);
  bool synSeen = false;
  size_t pings = 0, writes = 0;
  std::string bData;
  while (!sched.Empty()) {
    size_t owedInWrite = 0;
    for (int i = 0; i < 7 && sched.Peek() != nullptr; ++i) {
      const std::string d = Describe(sched.Pop());
      if (d == "ping") {
        ++pings;
        ++owedInWrite;
      }
      if (d == "B:SYN") synSeen = true;
      if (d.starts_with("B:data")) {
        ASSERT_TRUE(synSeen) << "B's data after " << pings << " answers, before its SYN";
        bData += d;
      }
    }
    const size_t owed = sched.Owed();
    sched.Written();
    ASSERT_EQ(sched.Owed(), owed - owedInWrite);
    // More arrives between writes: an answer, and B's next data while its first waits.
    if (++writes % 100 == 0) sched.Push(Ping(), true);
    if (writes == 500) sched.PushData(Data('B', "second"), kMaxFramePayload);
  }
  EXPECT_EQ(pings, answers + 8);
  EXPECT_EQ(bData, "B:data 11");
  EXPECT_EQ(sched.Owed(), 0u);
}

}  // namespace
}  // namespace tunnel::transport::yamux
