/*
 * Turns a dialer's inputs into a live session. Dial opens a connector, takes one connection from
 * it, sends what buildLoginMsg fills in through exchangeLogin, and then lays the cipher from
 * newControlReadWriter over that same connection. The dialer's methods are const and keep nothing
 * between calls: what the exchange settles travels in loginExchangeResult. The order is fixed,
 * because the v2 cipher depends on both hello frames and the login answer must be read before the
 * cipher goes on.
 */
#include "tunnel/client/session.h"

#include "base/format.h"
#include "base/net/deadline.h"
#include "base/platform.h"
#include "tunnel/msg/v2_read_writer.h"
#include "tunnel/util/crypto/crypto.h"
#include "tunnel/util/util.h"

namespace tunnel::client {

namespace {

namespace wire = proto::wire;

// Clears the read deadline when the exchange returns.
struct clearReadDeadline {
  base::net::Conn& conn;
  ~clearReadDeadline() { (void)conn.SetReadDeadline(base::Time{}); }
};

}  // namespace

void closeSessionContext(SessionContext& session) {
  if (session.Conn) (void)session.Conn->Close();
  if (session.Connector) (void)session.Connector->Close();
}

// Dial, exchangeLogin and newControlReadWriter all ask here, so they agree on the version; an
// empty or differently cased value takes the version 1 path.
bool controlSessionDialer::isV2() const { return common->Transport.WireProtocol == "v2"; }

base::Result<std::shared_ptr<SessionContext>> controlSessionDialer::Dial(
    std::string_view run_id) const {
  std::shared_ptr<Connector> connector = connectorCreator(ctx, common);
  if (base::Error err = connector->Open()) return std::unexpected(err);
  auto conn = connector->Connect();
  if (!conn) {
    (void)connector->Close();
    return std::unexpected(conn.error());
  }
  // Captures conn and connector by reference, so it may be called only while both still hold their
  // pointers, that is before connector is moved into the session. For the same reason conn is
  // copied, not moved, into newControlReadWriter.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<SessionContext>> {
    (void)(*conn)->Close();
    (void)connector->Close();
    return std::unexpected(std::move(err));
  };

  auto login = buildLoginMsg(run_id);
  if (!login) return fail(login.error());
  auto result = exchangeLogin(**conn, *login);
  if (!result) return fail(result.error());
  if (!result->resp.Error.empty()) return fail(base::NewError(result->resp.Error));

  std::shared_ptr<base::net::Conn> stream = *conn;
  // The cipher is the default: a missing clientSpec gets it too.
  if (!(clientSpec && clientSpec->Type == "ssh-tunnel")) {
    auto ciphered = newControlReadWriter(*conn, result->crypto);
    if (!ciphered) {
      return fail(base::Errorf("create control crypto read writer: %w", ciphered.error()));
    }
    stream = std::move(*ciphered);
  }

  auto session = std::make_shared<SessionContext>();
  session->Common = common;
  session->RunID = result->resp.RunID;
  session->Conn =
      msg::NewConn(*conn, msg::NewOwningReadWriter(std::move(stream), isV2() ? "v2" : "v1"));
  session->Auth = auth;
  session->Connector = newMessageConnector(std::move(connector), common->Transport.WireProtocol);
  session->UDPPacketCodec = std::move(result->udpPacketCodec);
  session->VnetController = vnetController;
  return session;
}

base::Result<msg::Login> controlSessionDialer::buildLoginMsg(std::string_view run_id) const {
  msg::Login login;
  login.Version = std::string(util::kVersion);
  // A host name that can't be read does not stop the login; it goes out empty.
  login.Hostname = base::Hostname().value_or("");
  login.Os = std::string(base::GOOS());
  login.Arch = std::string(base::GOARCH());
  login.User = common->User;
  login.Timestamp = clock->Now().Unix();
  login.RunID = std::string(run_id);
  login.ClientID = common->ClientID;
  login.Metas = common->Metadatas;
  if (clientSpec) {
    login.ClientSpec.Type = clientSpec->Type;
    login.ClientSpec.AlwaysAuthPass = clientSpec->AlwaysAuthPass;
  }
  login.PoolCount = common->Transport.PoolCount;
  // Runs last because the key is computed from the timestamp set above.
  if (base::Error err = auth->SetLogin(login)) return std::unexpected(err);
  return login;
}

base::Result<loginExchangeResult> controlSessionDialer::exchangeLogin(
    base::net::Conn& conn, const msg::Login& login) const {
  loginExchangeResult out;
  if (!isV2()) {
    if (base::Error err = msg::WriteMsg(conn, login)) return std::unexpected(err);
    (void)conn.SetReadDeadline(base::net::DeadlineIn(kLoginReadTimeout));
    // Declared before the read so that a failed read clears the deadline too. The session goes on
    // reading from this connection, and a deadline left behind would cut it off ten seconds after
    // the login.
    clearReadDeadline clear{conn};
    if (base::Error err = msg::ReadMsgInto(conn, out.resp)) return std::unexpected(err);
    return out;
  }

  const config::v1::ClientTransportConfig& t = common->Transport;
  if (base::Error err = wire::WriteMagic(conn)) return std::unexpected(err);
  wire::Conn fc(conn, conn, wire::kDefaultMaxFramePayloadSize);
  // wss and quic imply TLS, so the hello reports true for them even when TLS.Enable is unset or
  // false; tcp with Enable unset reports false.
  const bool tls = t.TLS.Enable.value_or(false) || t.Protocol == "wss" || t.Protocol == "quic";
  auto hello = wire::NewClientHello(t.Protocol, tls, t.TCPMux.value_or(false));
  if (!hello) return std::unexpected(hello.error());
  auto helloFrame = wire::NewJSONFrame(wire::FrameTypeClientHello, *hello);
  if (!helloFrame) return std::unexpected(helloFrame.error());
  if (base::Error err = fc.WriteFrame(*helloFrame)) return std::unexpected(err);
  auto rw = msg::NewV2ReadWriterWithConn(fc);
  if (base::Error err = rw->WriteMsg(login)) return std::unexpected(err);

  (void)conn.SetReadDeadline(base::net::DeadlineIn(kLoginReadTimeout));
  clearReadDeadline clear{conn};
  auto frame = fc.ReadFrame();
  if (!frame) return std::unexpected(frame.error());
  if (frame->Type != wire::FrameTypeServerHello) {
    return std::unexpected(wire::UnexpectedFrameType(frame->Type, wire::FrameTypeServerHello));
  }
  wire::ServerHello serverHello;
  if (base::Error err = wire::UnmarshalFrame(*frame, serverHello)) return std::unexpected(err);
  if (!serverHello.Error.empty()) return std::unexpected(base::NewError(serverHello.Error));
  // Takes the payload bytes as sent and received, not the parsed hellos: encoding them again could
  // change the bytes, and the transcript hash would no longer match the server's.
  auto crypto = wire::NewClientCryptoContext(helloFrame->Payload, frame->Payload);
  if (!crypto) return std::unexpected(crypto.error());
  out.crypto = std::move(*crypto);
  out.udpPacketCodec = serverHello.Selected.Message.UDPPacketCodec;
  // Reads through the same fc that delivered the ServerHello, so the answer is simply the next
  // frame.
  if (base::Error err = rw->ReadMsgInto(out.resp)) return std::unexpected(err);
  return out;
}

base::Result<std::shared_ptr<base::net::Conn>> controlSessionDialer::newControlReadWriter(
    std::shared_ptr<base::net::Conn> conn,
    const std::optional<proto::wire::CryptoContext>& crypto) const {
  if (isV2()) {
    if (!crypto) return std::unexpected(base::NewError("missing v2 crypto negotiation"));
    auto rw = util::crypto::NewAEADCryptoReadWriter(std::move(conn), auth->EncryptionKey(),
                                                    util::crypto::AEADRoleClient, crypto->Algorithm,
                                                    crypto->TranscriptHash);
    if (!rw) return std::unexpected(rw.error());
    return std::shared_ptr<base::net::Conn>(std::move(*rw));
  }
  // Version 1 negotiates nothing, so crypto is ignored and the key comes from auth alone.
  auto rw = util::crypto::NewCryptoReadWriter(std::move(conn), auth->EncryptionKey());
  if (!rw) return std::unexpected(rw.error());
  return std::shared_ptr<base::net::Conn>(std::move(*rw));
}

}  // namespace tunnel::client
