/*
 * Exercises the UDP exchanges end to end against in-process responders and checks the replies, the
 * error kinds and texts, and the addresses dialled. The resolver gives test names public
 * addresses, which pass the address filter, and the mapping dialer then redirects those addresses
 * to the responders' real sockets. Each test gets its own fixture with fresh responders, keys and
 * options, and adjusts it before calling an exchange. A fault or challenge setting stays on a
 * responder until it is changed, so the order of steps inside a test matters. Deadlines run either
 * on a fake clock that the test advances or on the real clock with short timeouts.
 */
#include "sdk/relayknock/nativeudp/nativeudp.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/sync.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/udpfence/udpfence.h"
#include "standin/udp_responder.h"
#include "testsupport/fake_clock.h"
#include "testsupport/map_dialer.h"

namespace sdk::relayknock::nativeudp {
namespace {

namespace net = base::net;
namespace nw = nhpwire;

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const base::SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
net::IP IP(std::string_view s) { return net::ParseIP(s).value(); }

using testsupport::MapDialer;

// Forwards to a dialed connection, but every write reports that only 3 bytes went out.
class shortWriteConn : public net::Conn {
 public:
  explicit shortWriteConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  // The data is dropped and never handed to inner_, so a test using this connection can also
  // assert that the responder received nothing.
  base::Error Write(std::span<const uint8_t> data) override {
    // The error carries both sizes, which is where the "wrote 3 of N" text checked below comes
    // from.
    return base::MakeError<net::ShortWriteError>(3, data.size());
  }
  base::Error Close() override { return inner_->Close(); }
  const net::Addr& LocalAddr() const override { return inner_->LocalAddr(); }
  const net::Addr& RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<net::Conn> inner_;
};

// Wraps the connections of another dialer in shortWriteConn. Address mapping and the record of
// dialled addresses still happen in the wrapped dialer.
class shortWriteDialer : public net::Dialer {
 public:
  explicit shortWriteDialer(net::Dialer& inner) : inner_(inner) {}
  base::Result<std::shared_ptr<net::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                       std::string_view address) override {
    auto c = inner_.DialContext(ctx, network, address);
    // A failed dial is passed on as it is, since there is no connection to wrap.
    if (!c) return c;
    return std::shared_ptr<net::Conn>(std::make_shared<shortWriteConn>(*c));
  }

 private:
  // Held by reference and not owned: the wrapped dialer must outlive this one.
  net::Dialer& inner_;
};

// A knock on a task of its own. Declared after what the knock uses (its options point at the
// test's clock), it is ended (its context cancelled) and waited for when the test leaves, so a
// failed assertion never leaves it running on the test's locals.
class KnockTask {
 public:
  // Starts the knock at once. The endpoint is moved into the task and the options are copied, but
  // the copy still points at the caller's key, resolver, dialer and clock, so those must outlive
  // this object.
  KnockTask(Endpoint ep, Options opts) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The task captures the channel and the context rather than this, so it doesn't touch the
    // object's other members.
    base::Go("knock", [ctx, ep = std::move(ep), opts, result = result_] {
      auto r = KnockWithReknock(ctx, ep, B("k"), B("r"), opts);
      (void)result.Send(r ? base::Error() : r.error());
    });
  }
  // A copy would cancel and wait for the same knock a second time, although only one result is
  // ever sent.
  KnockTask(const KnockTask&) = delete;
  KnockTask& operator=(const KnockTask&) = delete;
  // Cancels before waiting, so that a knock still blocked in a read can end. The wait is skipped
  // once Wait has taken the result: nothing more will arrive, and a second receive would sit out
  // the full 10 seconds.
  ~KnockTask() {
    cancel_();
    if (!done_) (void)result_.RecvTimeout(base::kSecond * 10);
  }
  // The knock's error (empty for success), or a receive error when it did not end in time.
  base::Result<base::Error> Wait() {
    base::Result<base::Error> r = result_.RecvTimeout(base::kSecond * 10);
    // After a timed-out receive this stays false, so the destructor waits again, this time with
    // the context cancelled.
    done_ = r.has_value();
    return r;
  }

 private:
  base::CancelFunc cancel_;
  // Room for one result lets the task send it and finish even when nobody is receiving yet.
  base::Chan<base::Error> result_{1};
  bool done_ = false;
};

// Gives each test a cell and a hub, names that resolve to public addresses, and a dialer that maps
// those addresses to the two responders. Tests change opts_ directly or work on a copy of it.
class NativeUDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = base::RandomBytes(32).value();
    cell_ = Start(false);
    hub_ = Start(true);
    resolver_.Add("cell.test", {IP("1.2.3.4")});
    resolver_.Add("hub.test", {IP("1.2.3.9")});
    dialer_.Map("1.2.3.4:443", cell_->Addr().String());
    dialer_.Map("1.2.3.9:443", hub_->Addr().String());
    // DeviceStaticPriv is a span over device_, so device_ must not be resized or reassigned while
    // the options are in use.
    opts_.DeviceStaticPriv = device_;
    opts_.Resolver = &resolver_;
    opts_.Dialer = &dialer_;
    // Clock stays null, so this deadline runs in real time. It is long enough for an answered
    // exchange; tests that expect silence shorten it or switch to a fake clock.
    opts_.Timeout = base::kSecond * 5;
  }

  // Starts a responder with a new random static key, so each one has its own identity. Passing a
  // clock puts the responder on the same fake time as the client under test.
  std::unique_ptr<standin::UDPResponder> Start(bool hub, base::Clock* clock = nullptr) {
    standin::NHPServiceOptions o;
    o.hub = hub;
    Bytes key = base::RandomBytes(32).value();
    o.responder.StaticPriv = key;
    o.responder.Clock = clock;
    auto svc = standin::NHPService::New(o).value();
    return standin::UDPResponder::Start(svc).value();
  }

  // Reads the public key from the running responder, so it can be called only after SetUp has
  // started it. The port has to match the 443 entries given to the dialer.
  Endpoint Cell() { return {"cell.test", 443, Bytes(cell_->Service().StaticPub().begin(), cell_->Service().StaticPub().end())}; }
  Endpoint Hub() { return {"hub.test", 443, Bytes(hub_->Service().StaticPub().begin(), hub_->Service().StaticPub().end())}; }

  Bytes device_;
  std::unique_ptr<standin::UDPResponder> cell_, hub_;
  net::StaticResolver resolver_{&net::DefaultResolver()};
  MapDialer dialer_;
  Options opts_;
};

TEST_F(NativeUDPTest, KnockWithAndWithoutCookieChallenge) {
  base::Result<Reply> r = KnockWithReknock(base::Background(), Cell(), B("knock"), B("reknock"), opts_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, nw::TypeAck);
  // The responder echoes the body it was sent, so the reply shows which of the two packets was
  // answered.
  EXPECT_EQ(S(r->Body), "knock");
  ASSERT_EQ(cell_->Service().Seen().size(), 1u);

  cell_->Service().SetChallengeKnocks(true);
  r = KnockWithReknock(base::Background(), Cell(), B("knock"), B("reknock"), opts_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, nw::TypeAck);
  EXPECT_EQ(S(r->Body), "reknock");
  // Seen accumulates over both exchanges: one packet from the unchallenged knock and two from the
  // challenged one make three, so entries 1 and 2 belong to the second exchange.
  std::vector<standin::NHPSeen> seen = cell_->Service().Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].type, nw::TypeKnock);
  EXPECT_EQ(seen[2].type, nw::TypeReknock);
  EXPECT_TRUE(seen[2].cookie_proven);
  // The reply must be correlated with the re-knock, not with the first knock that drew the
  // challenge.
  EXPECT_EQ(r->Counter, seen[2].counter);
}

TEST_F(NativeUDPTest, AssignmentListProvesTheSourceToTheHub) {
  base::Result<Reply> r = AssignmentList(base::Background(), Hub(), B("which cell"), opts_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, nw::TypeListResult);
  EXPECT_EQ(S(r->Body), "which cell");
  std::vector<standin::NHPSeen> seen = hub_->Service().Seen();
  // One call makes two flights: an LST without flags that draws the challenge, then an LST with
  // the proof flag.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].flags, 0);
  EXPECT_EQ(seen[1].flags, nw::FlagCookieProof);
  EXPECT_TRUE(seen[1].cookie_proven);
  // The proof is a transaction of its own with a new counter, not a resend of the first packet.
  EXPECT_NE(seen[0].counter, seen[1].counter);

  // Here the hub answers the first flight with a list result. That type would be right for the
  // proof, but it is refused while no challenge has been met.
  hub_->Service().SetFault(standin::NHPFault::kListResult);
  r = AssignmentList(base::Background(), Hub(), B("x"), opts_);
  EXPECT_EQ(r.error().Message(), "relayknock: malformed reply: Hub returned an assignment result before source proof");
  hub_->Service().SetFault(standin::NHPFault::kChallengeFlags);
  r = AssignmentList(base::Background(), Hub(), B("x"), opts_);
  EXPECT_EQ(r.error().Message(), "relayknock: malformed reply: assignment cookie challenge flags 0x0002 must be zero");
  EXPECT_TRUE(base::Is(r.error(), ErrMalformedReply));
}

TEST_F(NativeUDPTest, ListRegisterAndOneWayOTP) {
  base::Result<Reply> r = List(base::Background(), Cell(), B("list"), opts_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, nw::TypeListResult);

  // A registration body over 976 bytes is sent compressed (and still fits).
  std::string body(977, 'r');
  r = Register(base::Background(), Cell(), B(body), opts_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, nw::TypeRegisterAck);
  // The echo has to match in full, so this covers compression when sealing and decompression when
  // opening.
  EXPECT_EQ(S(r->Body), body);

  // Three public addresses, yet the count below may rise by only one: with no reply to wait for,
  // nothing could tell the sender to try the next address.
  resolver_.Add("otp.test", {IP("1.2.3.4"), IP("1.2.3.5"), IP("1.2.3.6")});
  Endpoint ep = Cell();
  ep.Host = "otp.test";
  size_t before = dialer_.Dialed().size();
  ASSERT_TRUE(SendOTP(base::Background(), ep, B("code please"), opts_).ok());
  EXPECT_EQ(dialer_.Dialed().size(), before + 1);
  // SendOTP returns without an acknowledgement, so the test polls for up to 100 times 5 ms, half a
  // second. Calling back() is valid because the list and registration above have already been
  // recorded.
  for (int i = 0; i < 100 && cell_->Service().Seen().back().type != nw::TypeOTP; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(cell_->Service().Seen().back().type, nw::TypeOTP);
  EXPECT_EQ(cell_->Service().Seen().back().body, "code please");
}

TEST_F(NativeUDPTest, SilenceEverywhereEndsAfterEachAddressDeadlineOnTheClock) {
  testsupport::FakeClock clock;
  auto silent = Start(false, &clock);
  silent->Service().SetFault(standin::NHPFault::kSilent);
  // Five addresses against a default limit of three, so the last two show that the walk stops at
  // the limit.
  std::vector<net::IP> five = {IP("9.9.9.1"), IP("9.9.9.2"), IP("9.9.9.3"), IP("9.9.9.4"), IP("9.9.9.5")};
  resolver_.Add("silent.test", five);
  // All five lead to the same responder, so its Received count is the number of attempts so far.
  for (const net::IP& ip : five) dialer_.Map(ip.String() + ":443", silent->Addr().String());
  Endpoint ep{"silent.test", 443, Bytes(silent->Service().StaticPub().begin(), silent->Service().StaticPub().end())};
  Options opts = opts_;
  opts.Clock = &clock;
  opts.Timeout = base::Duration();  // 3 s
  opts.MaxAddresses = 0;            // 3

  // Declared after the clock and the responder, so on any early return it is destroyed, and the
  // knock ended, before they are.
  KnockTask knock(ep, opts);
  for (size_t i = 0; i < 3; ++i) {
    // The attempt's deadline is asleep on the clock and its datagram has gone out.
    ASSERT_TRUE(clock.BlockUntil(1));
    // Waits up to about 2 s of real time for the datagram, because the fake clock says nothing
    // about when the socket delivers it.
    for (int spin = 0; spin < 2000 && silent->Received() < i + 1; ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(silent->Received(), i + 1);
    // Stops at 2.999 s, where the sleeper must still be waiting. The next advance of 1 ms reaches
    // 3 s, ends this attempt and lets the walk move to the next address.
    clock.Advance(base::kSecond * 3 - base::kMillisecond);  // not yet
    EXPECT_EQ(clock.Sleepers(), 1u);
    clock.Advance(base::kMillisecond);
  }
  base::Result<base::Error> got = knock.Wait();
  ASSERT_TRUE(got.has_value());
  base::Error err = *got;
  // Finding the text at position 0 makes this a prefix check; what follows is the read error's own
  // wording. The address is that of the third attempt, because the last error is the one kept.
  EXPECT_EQ(err.Message().rfind("nativeudp: initial knock received no reply: nativeudp: udp exchange failed: "
                                "nativeudp: no reply before deadline: read from 9.9.9.3:443: ", 0),
            0u)
      << err.Message();
  EXPECT_TRUE(base::Is(err, ErrInitialKnockNoReply));
  EXPECT_TRUE(base::Is(err, ErrUDPExchangeFailed));
  EXPECT_TRUE(base::Is(err, ErrNoReplyBeforeDeadline));
  EXPECT_NE(base::As<initialKnockNoReplyError>(err), nullptr);
  std::vector<std::string> dialed = dialer_.Dialed();
  EXPECT_EQ(dialed, (std::vector<std::string>{"9.9.9.1:443", "9.9.9.2:443", "9.9.9.3:443"}));
  EXPECT_EQ(silent->Received(), 3u);
}

TEST_F(NativeUDPTest, SilenceAfterTheChallengeIsAPlainNoReplyError) {
  testsupport::FakeClock clock;
  auto cell = Start(false, &clock);
  cell->Service().SetChallengeKnocks(true);
  // The first knock still gets its challenge and only the re-knock is ignored, so the silence
  // falls in the second flight.
  cell->Service().SetFault(standin::NHPFault::kSilentReknock);
  resolver_.Add("quiet.test", {IP("9.9.8.1")});
  dialer_.Map("9.9.8.1:443", cell->Addr().String());
  Endpoint ep{"quiet.test", 443, Bytes(cell->Service().StaticPub().begin(), cell->Service().StaticPub().end())};
  Options opts = opts_;
  opts.Clock = &clock;

  KnockTask knock(ep, opts);
  // The knock is challenged at once; the re-knock goes unanswered until its deadline.
  for (int spin = 0; spin < 2000 && cell->Received() < 2; ++spin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(cell->Received(), 2u);
  // The deadline has to be asleep on the clock before time moves; otherwise the advance could pass
  // before the sleep began and the knock would keep waiting.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(opts.Timeout);
  base::Result<base::Error> got = knock.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(base::As<allAddressesNoReplyError>(*got), nullptr) << got->Message();
  // The initial-knock kind is reserved for a first flight that got no reply. Here the cell did
  // answer once, so callers must be able to tell the two apart.
  EXPECT_FALSE(base::Is(*got, ErrInitialKnockNoReply)) << got->Message();
  EXPECT_TRUE(base::Is(*got, ErrNoReplyBeforeDeadline));
}

TEST_F(NativeUDPTest, RepliesFromAnotherSourceOrForAnotherCounterAreNotTaken) {
  opts_.MaxAddresses = 1;
  opts_.Timeout = base::kMillisecond * 50;

  // The answer comes from a different source address. It isn't accepted, and the exchange ends as
  // if there had been silence, although the count below shows that the request did arrive.
  cell_->Service().SetFault(standin::NHPFault::kOtherSource);
  base::Result<Reply> r = List(base::Background(), Cell(), B("x"), opts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(base::As<allAddressesNoReplyError>(r.error()), nullptr) << r.error().Message();
  EXPECT_TRUE(base::Is(r.error(), ErrNoReplyBeforeDeadline));
  EXPECT_EQ(cell_->Received(), 1u);
  opts_.Timeout = base::kSecond * 5;  // the rest are answered

  // A reply that authenticates but does not echo the counter fails the exchange at once, even
  // with more addresses left.
  resolver_.Add("two.test", {IP("1.2.3.4"), IP("1.2.3.5")});
  dialer_.Map("1.2.3.5:443", cell_->Addr().String());
  Endpoint ep = Cell();
  ep.Host = "two.test";
  opts_.MaxAddresses = 0;
  cell_->Service().SetFault(standin::NHPFault::kWrongCounter);
  size_t before = dialer_.Dialed().size();
  r = List(base::Background(), ep, B("x"), opts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrMalformedReply));
  EXPECT_NE(r.error().Message().find("does not echo request counter"), std::string::npos) << r.error().Message();
  // Two addresses were available and one was dialled: a bad reply ends the walk, unlike silence or
  // a failed dial.
  EXPECT_EQ(dialer_.Dialed().size(), before + 1);

  // A challenge naming another transaction.
  cell_->Service().SetChallengeKnocks(true);
  r = KnockWithReknock(base::Background(), Cell(), B("k"), B("r"), opts_);
  ASSERT_FALSE(r.has_value());
  const auto* cookieErr = base::As<cookieChallengeError>(r.error());
  ASSERT_NE(cookieErr, nullptr) << r.error().Message();
  EXPECT_EQ(cookieErr->rejectClass, "counter");
  EXPECT_EQ(r.error().Message(), "nativeudp: malformed cookie challenge (counter): transaction does not match the request");
  EXPECT_TRUE(base::Is(r.error(), ErrMalformedReply));

  // A reply sealed by another server does not authenticate.
  cell_->Service().SetFault(standin::NHPFault::kForeignSeal);
  r = List(base::Background(), Cell(), B("x"), opts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrReplyAuthentication)) << r.error().Message();
  // Failed authentication and a malformed reply are separate kinds: the second is for replies that
  // did authenticate but carry the wrong content.
  EXPECT_FALSE(base::Is(r.error(), ErrMalformedReply)) << r.error().Message();

  cell_->Service().SetFault(standin::NHPFault::kOversize);
  before = dialer_.Dialed().size();
  r = List(base::Background(), ep, B("x"), opts_);
  ASSERT_FALSE(r.has_value());
  // 4097 is one byte over kMaxPacket. The datagram is refused for its size and reported under the
  // authentication kind, again without trying the second address.
  EXPECT_EQ(r.error().Message(), "nativeudp: reply failed server authentication: reply of 4097 bytes exceeds the 4096-byte NHP buffer");
  EXPECT_EQ(dialer_.Dialed().size(), before + 1);
}

TEST_F(NativeUDPTest, ARefusalOutweighsSilence) {
  // Nobody listens on the first address's port: the read is refused. The second is silent.
  auto closed = net::ListenUDP("udp", "127.0.0.1:0").value();
  std::string closedAddr = static_cast<const net::UDPAddr&>(closed->LocalAddr()).AddrPort().String();
  (void)closed->Close();
  cell_->Service().SetFault(standin::NHPFault::kSilent);
  // The refusing address comes first, so the silent one supplies the last error. The result must
  // still be the earlier refusal, not a no-reply error.
  resolver_.Add("mixed.test", {IP("1.2.3.7"), IP("1.2.3.4")});
  dialer_.Map("1.2.3.7:443", closedAddr);
  Endpoint ep = Cell();
  ep.Host = "mixed.test";
  // Bounds the silent second attempt in real time; the refusal doesn't wait for it.
  opts_.Timeout = base::kMillisecond * 300;
  base::Result<Reply> r = List(base::Background(), ep, B("x"), opts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrUDPExchangeFailed));
  EXPECT_FALSE(base::Is(r.error(), ErrNoReplyBeforeDeadline)) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("nativeudp: udp exchange failed: read from 1.2.3.7:443: ", 0), 0u)
      << r.error().Message();
}

TEST_F(NativeUDPTest, AShortDatagramWriteIsNamed) {
  shortWriteDialer dialer(dialer_);
  opts_.Dialer = &dialer;
  opts_.MaxAddresses = 1;
  base::Result<Reply> r = List(base::Background(), Cell(), B("x"), opts_);
  ASSERT_FALSE(r.has_value());
  // The text is cut off after "of" because the total is the length of the sealed packet, which
  // this test doesn't fix.
  EXPECT_NE(r.error().Message().find("write to 1.2.3.4:443: short datagram write: wrote 3 of "), std::string::npos)
      << r.error().Message();
  // The one-way send must report the failure too, even though it waits for no reply.
  base::Error sent = SendOTP(base::Background(), Cell(), B("code"), opts_);
  EXPECT_TRUE(base::Is(sent, ErrUDPExchangeFailed));
  EXPECT_NE(sent.Message().find(": write to 1.2.3.4:443: short datagram write: wrote 3 of "), std::string::npos)
      << sent.Message();
  EXPECT_EQ(cell_->Received(), 0u);
}

TEST_F(NativeUDPTest, CancellingTheContextEndsAPendingRead) {
  cell_->Service().SetFault(standin::NHPFault::kSilent);
  // Far longer than the 5 s allowed below, so a quick return can come only from the cancellation
  // and not from the attempt's deadline.
  opts_.Timeout = base::kSecond * 30;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Go("cancel", [c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  base::Result<Reply> r = List(ctx, Cell(), B("x"), opts_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();

  // A context deadline bounds the attempt as well (real clock, no other deadline).
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), base::kMillisecond * 50);
  // The responder is still silent and the attempt timeout still 30 s, so the 50 ms context
  // deadline is what ends this read.
  r = List(dctx, Cell(), B("x"), opts_);
  dcancel();
  ASSERT_FALSE(r.has_value());
  // Checks the error's own kind rather than searching with Is: running out of context time must
  // come back as that error, not as a no-reply failure of the address.
  EXPECT_EQ(r.error().AsKind(), &base::ErrDeadlineExceeded) << r.error().Message();
}

TEST_F(NativeUDPTest, InputsAreCheckedBeforeAnythingIsSent) {
  base::Error fenced = base::NewError("fenced");
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  Bytes shortKey(31, 1);
  // An empty device means the fixture's valid key is used. want is a prefix, so a case may leave
  // out the detail that follows it.
  struct Case {
    std::string name;
    base::Context ctx;
    Endpoint ep;
    Bytes body;
    std::optional<Bytes> device;
    std::string want;
  } cases[] = {
      {"empty host", base::Background(), {"", 443, Cell().ServerStaticPub}, {}, {},
       "nativeudp: invalid endpoint: host must not be empty"},
      {"port", base::Background(), {"cell.test", 65536, Cell().ServerStaticPub}, {}, {},
       "nativeudp: invalid endpoint: port 65536 out of range"},
      {"server key", base::Background(), {"cell.test", 443, Bytes(32, 0)}, {}, {},
       "nativeudp: invalid endpoint: unusable server public key: "},
      {"device key", base::Background(), Cell(), {}, shortKey,
       "nativeudp: invalid request: device static private key must be 32 bytes"},
      {"body", base::Background(), Cell(), Bytes(3841, 'b'), {},
       "nativeudp: invalid request: application body of 3841 bytes exceeds the 3840-byte NHP maximum"},
      {"cancelled", cancelled, Cell(), {}, {}, "context canceled"},
      {"fence", udpfence::With(base::Background(), [&] { return fenced; }), Cell(), {}, {}, "fenced"},
  };
  // Each case spoils one input and goes through both List and SendOTP, which must refuse it with
  // the same text. The sizes sit just past their limits: port 65536, a 31-byte device key and a
  // 3841-byte body. The fence's error must come out unchanged, with no prefix.
  for (const Case& tc : cases) {
    Options o = opts_;
    if (tc.device) o.DeviceStaticPriv = *tc.device;
    base::Result<Reply> r = List(tc.ctx, tc.ep, tc.body, o);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().Message().substr(0, tc.want.size()), tc.want) << tc.name << ": " << r.error().Message();
    base::Error otp = SendOTP(tc.ctx, tc.ep, tc.body, o);
    EXPECT_EQ(otp.Message().substr(0, tc.want.size()), tc.want) << tc.name << ": " << otp.Message();
  }
  // Checked once after the loop, so it covers all cases and both calls: none may have reached the
  // dialer.
  EXPECT_TRUE(cell_->Service().Seen().empty());
  EXPECT_TRUE(dialer_.Dialed().empty());
}

TEST_F(NativeUDPTest, OnlyPublicAddressesAreDialledInResolverOrder) {
  struct Case {
    std::vector<std::string> answers;
    std::vector<std::string> dialed;  // empty: resolution fails
  } cases[] = {
      {{"10.0.0.1", "192.0.2.7"}, {}},
      {{"2001:db8::1"}, {}},
      {{"4000::1"}, {}},
      {{"127.0.0.1", "::1", "169.254.1.1", "fe80::1", "100.64.0.1", "198.18.0.1", "224.0.0.1"}, {}},
      {{"::ffff:8.8.8.8"}, {"8.8.8.8:443"}},
      {{"2606:4700::1"}, {"[2606:4700::1]:443"}},
      {{"10.1.1.1", "8.8.4.4", "1.1.1.1", "9.9.9.9", "8.8.8.8"}, {"8.8.4.4:443", "1.1.1.1:443", "9.9.9.9:443"}},
  };
  opts_.Timeout = base::kMillisecond * 20;
  for (const Case& tc : cases) {
    // Because each dial fails, the walk goes on to its limit, and the recorded list shows both the
    // filtering and the order.
    MapDialer dialer;  // maps nothing: every dial fails here
    opts_.Dialer = &dialer;
    std::vector<net::IP> ips;
    for (const auto& a : tc.answers) ips.push_back(IP(a));
    resolver_.Add("f.test", ips);
    Endpoint ep = Cell();
    ep.Host = "f.test";
    base::Result<Reply> r = List(base::Background(), ep, B("x"), opts_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(dialer.Dialed(), tc.dialed) << tc.answers[0];
    if (tc.dialed.empty()) {
      // When the filter leaves nothing, the failure counts as a resolution error, even though the
      // resolver did return addresses.
      EXPECT_EQ(r.error().Message(), "nativeudp: endpoint DNS resolution failed: \"f.test\" resolved to no public addresses");
      EXPECT_TRUE(base::Is(r.error(), ErrEndpointDNSResolution));
    } else {
      EXPECT_TRUE(base::Is(r.error(), ErrUDPExchangeFailed)) << r.error().Message();
    }
  }
  // An IP literal is filtered the same way; a name that does not resolve is a DNS failure.
  Endpoint literal = Cell();
  literal.Host = "192.168.1.1";
  EXPECT_TRUE(base::Is(List(base::Background(), literal, B("x"), opts_).error(), ErrEndpointDNSResolution));
  // The .invalid top-level domain is reserved and never resolves, so this reaches the lookup
  // failure rather than the filter.
  literal.Host = "no-such-host.invalid";
  base::Result<Reply> r = List(base::Background(), literal, B("x"), opts_);
  EXPECT_TRUE(base::Is(r.error(), ErrEndpointDNSResolution)) << r.error().Message();

  EXPECT_TRUE(publicRoutableAddress(IP("8.8.8.8")));
  EXPECT_TRUE(publicRoutableAddress(IP("2a00:1450::1")));
  for (std::string_view a : {"0.1.2.3", "255.255.255.255", "172.16.0.1", "192.88.99.1", "203.0.113.9",
                             "240.0.0.1", "2002::1", "64:ff9b::808:808", "fc00::1", "ff02::1",
                             "fe80::1%eth0", "2606:4700::1%eth0", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(publicRoutableAddress(IP(a))) << a;
  }
}

}  // namespace
}  // namespace sdk::relayknock::nativeudp
