/*
 * Fills the defaults of the client's common configuration. Three small helpers each set a field
 * only if it still has its unset value, and the Complete methods apply them section by section,
 * with ClientCommonConfig::Complete calling those of the sections it holds. Running it again on a
 * completed configuration with the same environment changes nothing.
 */
#include "tunnel/config/v1/common.h"

namespace tunnel::config::v1 {

namespace {

void defaultText(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// A written 0 cannot be told from a missing field: "maxDays": 0 becomes 3. Negative numbers are
// kept.
void defaultInt(int64_t& field, int64_t value) {
  if (field == 0) field = value;
}

// Tests for presence, not truth, so an explicit false is kept.
void defaultFlag(std::optional<bool>& field, bool value) {
  if (!field) field = value;
}

}  // namespace

base::Error AuthClientConfig::Complete() {
  defaultText(Method, AuthMethodToken);
  return {};
}

void LogConfig::Complete() {
  defaultText(To, "console");
  defaultText(Level, "info");
  defaultInt(MaxDays, 3);
}

void WebServerConfig::Complete() { defaultText(Addr, "127.0.0.1"); }

void TLSClientConfig::Complete() {
  defaultFlag(Enable, true);
  defaultFlag(DisableCustomTLSFirstByte, true);
}

void QUICOptions::Complete() {
  defaultInt(KeepalivePeriod, 10);
  defaultInt(MaxIdleTimeout, 30);
  defaultInt(MaxIncomingStreams, 100000);
}

void ClientTransportConfig::Complete(const base::env::Env& env) {
  defaultText(Protocol, "tcp");
  defaultText(WireProtocol, "v1");
  defaultInt(DialServerTimeout, 10);
  defaultInt(DialServerKeepAlive, 7200);
  if (ProxyURL.empty()) ProxyURL = env.Lookup("http_proxy").value_or("");
  defaultInt(PoolCount, 1);
  defaultFlag(TCPMux, true);
  defaultInt(TCPMuxKeepaliveInterval, 30);
  // The flag must be defaulted before this line, as dereferencing an empty optional is undefined.
  // An absent flag therefore takes the -1 branch.
  if (*TCPMux) {
    defaultInt(HeartbeatInterval, -1);
    defaultInt(HeartbeatTimeout, -1);
  } else {
    defaultInt(HeartbeatInterval, 30);
    defaultInt(HeartbeatTimeout, 90);
  }
  QUIC.Complete();
  TLS.Complete();
}

base::Error ClientCommonConfig::Complete(const base::env::Env& env) {
  defaultText(ServerAddr, "0.0.0.0");
  defaultInt(ServerPort, 7000);
  defaultFlag(LoginFailExit, true);
  defaultText(NatHoleSTUNServer, kDefaultNatHoleSTUNServer);
  (void)Auth.Complete();
  Log.Complete();
  Transport.Complete(env);
  WebServer.Complete();
  defaultInt(UDPPacketSize, 1500);
  return {};
}

}  // namespace tunnel::config::v1
