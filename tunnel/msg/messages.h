// The tunnel protocol's control messages: plain records with snake_case JSON keys, and
// `Message`, which holds any one of them.
//
// Every message writes its keys in declared order and leaves out each key whose value is empty
// (false, 0, "", an empty list or map, an absent address); a sub-record ("client_spec",
// "detect_behavior") is always written. Reading is lenient: undeclared keys are ignored, absent
// keys leave their field as it was, a null clears a list or map and leaves any other field as
// it was, and the last of a repeated key counts. Integers come only from integer literals in
// the field's range. Keys match exactly, except for NewProxy, whose reader also takes keys
// that differ in letter case.
//
// Each message type has a one-byte code (version-1 frames) and a 16-bit code (version 2), in
// one fixed table whose order is the order of the alternatives of `Message`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/addr.h"

namespace tunnel::msg {

// Announces one proxy to the tunnel server.
struct NewProxy {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string Group;
  std::string GroupKey;
  std::map<std::string, std::string> Metas;
  std::map<std::string, std::string> Annotations;

  // tcp and udp
  int64_t RemotePort = 0;

  // http, https and tcpmux
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> ResponseHeaders;
  std::string RouteByHTTPUser;

  // stcp, xtcp and sudp
  std::string Sk;
  std::vector<std::string> AllowUsers;

  // tcpmux
  std::string Multiplexer;

  bool operator==(const NewProxy&) const = default;

  // The JSON object, as one value of w.
  void WriteJSON(base::json::Writer& w) const;
  // Reads the fields from an object reader (which the caller finishes). The reader is switched
  // to the message rules (letter case ignored, a null clears a list or map).
  void ReadJSON(base::json::ObjectReader& r);

  // The compact JSON text.
  std::string MarshalJSON() const;
  // Reads one JSON object leniently into this record; on failure the record is unchanged.
  base::Error UnmarshalJSON(std::string_view data);
};

// A message without a type (the empty Message), or a type byte or code not in the table.
inline constexpr base::Kind ErrMsgType{"message type error"};

// The client's side of a login (the first message of the control stream).
struct ClientSpec {
  std::string Type{};
  bool AlwaysAuthPass = false;

  bool operator==(const ClientSpec&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct Login {
  std::string Version{};
  std::string Hostname{};
  std::string Os{};
  std::string Arch{};
  std::string User{};
  std::string PrivilegeKey{};
  int64_t Timestamp = 0;
  std::string RunID{};
  std::string ClientID{};
  std::map<std::string, std::string> Metas{};
  msg::ClientSpec ClientSpec{};
  int64_t PoolCount = 0;

  bool operator==(const Login&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct LoginResp {
  std::string Version{};
  std::string RunID{};
  std::string Error{};

  bool operator==(const LoginResp&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NewProxyResp {
  std::string ProxyName{};
  std::string RemoteAddr{};
  std::string Error{};

  bool operator==(const NewProxyResp&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct CloseProxy {
  std::string ProxyName{};

  bool operator==(const CloseProxy&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NewWorkConn {
  std::string RunID{};
  std::string PrivilegeKey{};
  int64_t Timestamp = 0;

  bool operator==(const NewWorkConn&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct ReqWorkConn {
  bool operator==(const ReqWorkConn&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct StartWorkConn {
  std::string ProxyName{};
  std::string SrcAddr{};
  std::string DstAddr{};
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::string Error{};

  bool operator==(const StartWorkConn&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NewVisitorConn {
  std::string RunID{};
  std::string ProxyName{};
  std::string SignKey{};
  int64_t Timestamp = 0;
  bool UseEncryption = false;
  bool UseCompression = false;

  bool operator==(const NewVisitorConn&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NewVisitorConnResp {
  std::string ProxyName{};
  std::string Error{};

  bool operator==(const NewVisitorConnResp&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct Ping {
  std::string PrivilegeKey{};
  int64_t Timestamp = 0;

  bool operator==(const Ping&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct Pong {
  std::string Error{};

  bool operator==(const Pong&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

// A UDP address as UDPPacket carries it: {"IP":"1.2.3.4","Port":53,"Zone":""}. An address
// without an IP (the zero AddrPort, or one with only a port) writes "IP" as "". IPv4-mapped
// IPv6 addresses are read and written as IPv4; an IPv6 zone travels in "Zone".
using UDPAddr = base::net::AddrPort;

struct UDPPacket {
  std::vector<uint8_t> Content{};
  std::optional<UDPAddr> LocalAddr{};
  std::optional<UDPAddr> RemoteAddr{};

  bool operator==(const UDPPacket&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NatHoleVisitor {
  std::string TransactionID{};
  std::string ProxyName{};
  bool PreCheck = false;
  std::string Protocol{};
  std::string SignKey{};
  int64_t Timestamp = 0;
  std::vector<std::string> MappedAddrs{};
  std::vector<std::string> AssistedAddrs{};

  bool operator==(const NatHoleVisitor&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NatHoleClient {
  std::string TransactionID{};
  std::string ProxyName{};
  std::string Sid{};
  std::vector<std::string> MappedAddrs{};
  std::vector<std::string> AssistedAddrs{};

  bool operator==(const NatHoleClient&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct PortsRange {
  int64_t From = 0;
  int64_t To = 0;

  bool operator==(const PortsRange&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NatHoleDetectBehavior {
  std::string Role{};
  int64_t Mode = 0;
  int64_t TTL = 0;
  int64_t SendDelayMs = 0;
  int64_t ReadTimeoutMs = 0;
  std::vector<PortsRange> CandidatePorts{};
  int64_t SendRandomPorts = 0;
  int64_t ListenRandomPorts = 0;

  bool operator==(const NatHoleDetectBehavior&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NatHoleResp {
  std::string TransactionID{};
  std::string Sid{};
  std::string Protocol{};
  std::vector<std::string> CandidateAddrs{};
  std::vector<std::string> AssistedAddrs{};
  NatHoleDetectBehavior DetectBehavior{};
  std::string Error{};

  bool operator==(const NatHoleResp&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NatHoleSid {
  std::string TransactionID{};
  std::string Sid{};
  bool Response = false;
  std::string Nonce{};

  bool operator==(const NatHoleSid&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct NatHoleReport {
  std::string Sid{};
  bool Success = false;

  bool operator==(const NatHoleReport&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

// Any one message, or none (std::monostate). The alternatives after the first are in table
// order: alternative i has the version-2 code i.
using Message =
    std::variant<std::monostate, Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn,
                 ReqWorkConn, StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong,
                 UDPPacket, NatHoleVisitor, NatHoleClient, NatHoleResp, NatHoleSid, NatHoleReport>;

// The number of message types.
inline constexpr size_t kMessageTypes = std::variant_size_v<Message> - 1;

namespace detail {
template <class T, class V>
struct IsAlternative : std::false_type {};
template <class T, class... A>
struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
}  // namespace detail

// Whether T is one of the message records.
template <class T>
concept Record = !std::is_same_v<T, std::monostate> && detail::IsAlternative<T, Message>::value;

// The bare name of the message's type ("NatHoleResp"); "message type error" for the empty
// message.
std::string_view TypeName(const Message& m);
// The version-1 type byte ('o' for Login) and the version-2 code (1 for Login) of the
// message's type; nothing for the empty message.
std::optional<uint8_t> TypeByte(const Message& m);
std::optional<uint16_t> V2Code(const Message& m);
// A zero-valued message of the type with that type byte or code; the empty message when the
// table has none.
Message NewMessageForTypeByte(uint8_t type_byte);
Message NewMessageForV2Code(uint16_t code);
// Whether code is in the version-2 table (19, which marks a binary UDP packet, is not).
bool isV2MessageType(uint16_t code);

// The message's JSON body (compact, "<", ">" and "&" escaped). ErrMsgType for the empty message.
base::Result<std::string> EncodeBody(const Message& m);
// The length of EncodeBody's text, without keeping it (0 for the empty message).
size_t EncodedBodyLength(const Message& m);
// Decodes a JSON body into the record m holds: fields the body names are replaced, the others
// kept. A body that is not one JSON object (null counts as an empty one) fails, and then m is
// unchanged. ErrMsgType when m is empty.
base::Error DecodeBody(std::string_view body, Message& m);

}  // namespace tunnel::msg
