// One login to the tunnel server and the session it yields.
//
//   controlSessionDialer d{.ctx = ctx, .common = common, .auth = auth,
//                          .connectorCreator = NewConnector};
//   auto session = d.Dial(runID);            // open, connect, Login, LoginResp, cipher
//   (*session)->Conn->WriteMsg(msg::Ping{});  // enciphered control stream
//   closeSessionContext(**session);
//
// Wire protocol "v1" sends Login and reads LoginResp as version-1 frames; "v2" (exactly) writes
// the magic, a ClientHello frame and the Login at once and reads a ServerHello, which settles
// the cipher and the UDP packet codec. Hellos, Login and LoginResp travel in the clear; every
// later byte of the control stream goes through the cipher unless the client spec's type is
// "ssh-tunnel".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "tunnel/auth/auth.h"
#include "tunnel/client/connector.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/msg/messages.h"
#include "tunnel/msg/read_writer.h"
#include "tunnel/proto/wire/wire.h"

namespace tunnel::vnet {
class Controller;
}

namespace tunnel::client {

// How long the answer to a Login is awaited.
inline constexpr base::Duration kLoginReadTimeout = base::kSecond * 10;

// The results of one successful login.
struct SessionContext {
  // The configuration the login used.
  std::shared_ptr<const config::v1::ClientCommonConfig> Common;
  // The run ID the server answered.
  std::string RunID;
  // The control stream: the transport connection and the message read-writer above the cipher.
  std::shared_ptr<msg::Conn> Conn;
  std::shared_ptr<auth::ClientAuth> Auth;
  // Opens further streams with the same wire protocol; closing it ends the transport.
  std::shared_ptr<MessageConnector> Connector;
  // The UDP packet codec the server selected ("v2" only; empty in "v1").
  std::string UDPPacketCodec;
  // The service's virtual network, when it runs one.
  std::shared_ptr<vnet::Controller> VnetController;
};

// Closes the control stream's connection, then the message connector.
void closeSessionContext(SessionContext& session);

struct loginExchangeResult {
  msg::LoginResp resp;
  // Version 2 only.
  std::optional<proto::wire::CryptoContext> crypto;
  std::string udpPacketCodec;
};

// The inputs of one login attempt.
struct controlSessionDialer {
  base::Context ctx{};
  std::shared_ptr<const config::v1::ClientCommonConfig> common{};
  std::shared_ptr<auth::ClientAuth> auth{};
  std::optional<msg::ClientSpec> clientSpec{};
  ConnectorCreator connectorCreator{};
  // Handed to the session's proxies and visitors.
  std::shared_ptr<vnet::Controller> vnetController{};
  // The source of the Login's timestamp.
  base::Clock* clock = &base::RealClock();

  // Opens the connector, connects the control stream and logs in announcing run_id. After a
  // failure past Open nothing stays open.
  base::Result<std::shared_ptr<SessionContext>> Dial(std::string_view run_id) const;

  base::Result<msg::Login> buildLoginMsg(std::string_view run_id) const;
  base::Result<loginExchangeResult> exchangeLogin(base::net::Conn& conn,
                                                  const msg::Login& login) const;
  // The control-stream cipher over conn: version 2 needs crypto ("missing v2 crypto
  // negotiation" without it).
  base::Result<std::shared_ptr<base::net::Conn>> newControlReadWriter(
      std::shared_ptr<base::net::Conn> conn,
      const std::optional<proto::wire::CryptoContext>& crypto) const;

  bool isV2() const;
};

}  // namespace tunnel::client
