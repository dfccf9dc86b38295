/*
 * Turns message records into JSON bodies and back, and maps each message type to its type byte,
 * name and version-2 code. Every record has one field list that serves both directions: writing
 * visits it with a const record, reading with a mutable one. NewProxy has its own list and
 * methods, while the other records share the put and get rules through a macro. The position of a
 * type in the Message variant ties everything together, since it indexes the type table and is the
 * version-2 code. EncodeBody and DecodeBody dispatch on that position, and decoding works on a
 * copy that replaces the caller's message only on success.
 */
#include "tunnel/msg/messages.h"

#include <cstdlib>
#include <utility>

#include "base/check.h"

namespace tunnel::msg {

namespace json = base::json;

namespace {

// One field list drives both directions: f(key, member) for every field in declared order.
template <class Self, class F>
void forEachField(Self& m, F&& f) {
  // The order of these calls is the key order of the written object. A member without a line here
  // is neither written nor read.
  f("proxy_name", m.ProxyName);
  f("proxy_type", m.ProxyType);
  f("use_encryption", m.UseEncryption);
  f("use_compression", m.UseCompression);
  f("bandwidth_limit", m.BandwidthLimit);
  f("bandwidth_limit_mode", m.BandwidthLimitMode);
  f("group", m.Group);
  f("group_key", m.GroupKey);
  f("metas", m.Metas);
  f("annotations", m.Annotations);
  f("remote_port", m.RemotePort);
  f("custom_domains", m.CustomDomains);
  f("subdomain", m.SubDomain);
  f("locations", m.Locations);
  f("http_user", m.HTTPUser);
  f("http_pwd", m.HTTPPwd);
  f("host_header_rewrite", m.HostHeaderRewrite);
  f("headers", m.Headers);
  f("response_headers", m.ResponseHeaders);
  f("route_by_http_user", m.RouteByHTTPUser);
  f("sk", m.Sk);
  f("allow_users", m.AllowUsers);
  f("multiplexer", m.Multiplexer);
}

}  // namespace

void NewProxy::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  // Drops each empty member, so a proxy with only a name and port 80 gives
  // {"proxy_name":"p","remote_port":80}.
  forEachField(*this, [&](std::string_view key, const auto& v) { w.MemberOmitEmpty(key, v); });
  w.EndObject();
}

void NewProxy::ReadJSON(json::ObjectReader& r) {
  // Must come before the fields are read, since it sets how they are matched. Unlike readRecord,
  // this also ignores letter case in the keys.
  r.IgnoreCase().NullClearsLists();
  forEachField(*this, [&](std::string_view key, auto& v) { r.Optional(key, &v); });
}

std::string NewProxy::MarshalJSON() const {
  json::Writer w;
  WriteJSON(w);
  auto text = w.Finish();
  // Every member is a string, flag, integer, list or map: the writer cannot fail.
  ZARN_CHECK(text.has_value(), "msg: NewProxy cannot be written as JSON");
  // Moves the text out of the result, which is not used again.
  return std::move(*text);
}

base::Error NewProxy::UnmarshalJSON(std::string_view data) {
  // Starts from the current values rather than an empty record, so that absent keys keep them; a
  // failed read discards the copy and leaves this record as it was.
  NewProxy m = *this;
  if (base::Error err = json::ReadObject(data, json::Mode::kLenient,
                                         [&](json::ObjectReader& r) { m.ReadJSON(r); }))
    return err;
  *this = std::move(m);
  return {};
}

}  // namespace tunnel::msg

// ---------------------------------------------------------------------------------------------
// The other messages and the type table.

namespace tunnel::msg {

namespace {

namespace json = base::json;

// Holds for any type with a const WriteJSON(Writer&). Giving a field's type such a method
// therefore switches it to the nested-object rules in put and get.
template <class T>
concept SubRecord = requires(const T& v, json::Writer& w) {
  v.WriteJSON(w);
};

// Tells lists of records from plain lists: a vector of PortsRange is one, a vector of strings is
// not and goes to the JSON library directly.
template <class T>
struct IsRecordList : std::false_type {};
template <SubRecord T>
struct IsRecordList<std::vector<T>> : std::true_type {};

// Writes all three keys even when they are empty, unlike the records around it, so an empty
// address gives {"IP":"","Port":0,"Zone":""}.
void writeAddr(json::Writer& w, const UDPAddr& a) {
  const base::net::IP& ip = a.Addr();
  w.BeginObject();
  w.Member("IP", ip.IsValid() ? ip.WithZone("").Unmap().String() : std::string());
  w.Member("Port", static_cast<int64_t>(a.Port()));
  w.Member("Zone", ip.Zone());
  w.EndObject();
}

// The one writing rule: a field is left out when empty, except sub-records, which are always
// written.
template <class T>
void put(json::Writer& w, std::string_view key, const T& v) {
  if constexpr (SubRecord<T>) {
    w.Key(key);
    v.WriteJSON(w);
  } else if constexpr (IsRecordList<T>::value) {
    // Only an empty list drops its key. Items inside a list are written even when they have no
    // content, as {}, which preserves their number and positions.
    if (v.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (const auto& item : v) item.WriteJSON(w);
    w.EndArray();
  } else if constexpr (std::is_same_v<T, std::optional<UDPAddr>>) {
    // Tests whether an address is set, not whether it is valid: one that is set but empty is still
    // written.
    if (!v) return;
    w.Key(key);
    writeAddr(w, *v);
  } else {
    w.MemberOmitEmpty(key, v);
  }
}

// Starts from the address already in out, so an absent IP or Port keeps its old value. Problems
// are recorded in the reader, and the caller must check it before using out.
void readAddr(json::ObjectReader& r, UDPAddr& out) {
  std::string text;
  uint16_t port = out.Port();
  std::string zone;
  base::net::IP ip = out.Addr();
  if (r.Optional("IP", &text)) {
    if (text.empty()) {
      ip = base::net::IP();
    } else {
      auto parsed = base::net::ParseIP(text);
      // A zone inside the IP text, such as "fe80::1%eth0", is refused, because the zone has to
      // come under its own key.
      if (!parsed || !parsed->Zone().empty()) {
        r.Invalid("IP", "invalid IP address: " + text);
        return;
      }
      ip = parsed->Unmap();
    }
  }
  r.Optional("Port", &port);
  // Has to follow the IP step, since the zone is attached to the address read there. For IPv4,
  // which includes mapped addresses after Unmap, the zone is dropped.
  if (r.Optional("Zone", &zone) && ip.Is6()) ip = ip.WithZone(zone);
  out = UDPAddr(ip, port);
}

// The one reading rule; see the header.
template <class T>
void get(json::ObjectReader& r, std::string_view key, T& v) {
  if constexpr (SubRecord<T>) {
    // Reads into the existing sub-record, so its inner keys that are absent keep their values.
    r.Optional(key, [&](json::ObjectReader& c) { v.ReadJSON(c); });
  } else if constexpr (IsRecordList<T>::value) {
    // A null is handled before the general read because it means an empty list here.
    const json::Value* found = r.Find(key);
    if (found != nullptr && found->IsNull()) {
      v.clear();
      return;
    }
    r.Optional(key, &v,
               [](json::ObjectReader& c, typename T::value_type& item) { item.ReadJSON(c); });
  } else if constexpr (std::is_same_v<T, std::optional<UDPAddr>>) {
    // A null unsets the address, which differs from an object with an empty IP: that leaves an
    // address that is set but empty.
    const json::Value* found = r.Find(key);
    if (found != nullptr && found->IsNull()) {
      v.reset();
      return;
    }
    r.Optional(key, [&](json::ObjectReader& c) {
      UDPAddr a = v.value_or(UDPAddr());
      readAddr(c, a);
      // Assigns only after a clean read; otherwise a bad IP could turn an unset address into a set
      // one.
      if (c.ok()) v = a;
    });
  } else {
    r.Optional(key, &v);
  }
}

// Each record's fields in wire order: f(key, member).
template <class Self, class F>
void fields(Self& m, F&& f) {
  using R = std::remove_const_t<Self>;
  // Picks the list at compile time, so only the branch for R is instantiated. ReqWorkConn has an
  // empty branch because it has no fields and is written as {}; without that branch it would hit
  // the assertion at the end.
  if constexpr (std::is_same_v<R, ClientSpec>) {
    f("type", m.Type);
    f("always_auth_pass", m.AlwaysAuthPass);
  } else if constexpr (std::is_same_v<R, Login>) {
    f("version", m.Version);
    f("hostname", m.Hostname);
    f("os", m.Os);
    f("arch", m.Arch);
    f("user", m.User);
    f("privilege_key", m.PrivilegeKey);
    f("timestamp", m.Timestamp);
    f("run_id", m.RunID);
    f("client_id", m.ClientID);
    f("metas", m.Metas);
    f("client_spec", m.ClientSpec);
    f("pool_count", m.PoolCount);
  } else if constexpr (std::is_same_v<R, LoginResp>) {
    f("version", m.Version);
    f("run_id", m.RunID);
    f("error", m.Error);
  } else if constexpr (std::is_same_v<R, NewProxyResp>) {
    f("proxy_name", m.ProxyName);
    f("remote_addr", m.RemoteAddr);
    f("error", m.Error);
  } else if constexpr (std::is_same_v<R, CloseProxy>) {
    f("proxy_name", m.ProxyName);
  } else if constexpr (std::is_same_v<R, NewWorkConn>) {
    f("run_id", m.RunID);
    f("privilege_key", m.PrivilegeKey);
    f("timestamp", m.Timestamp);
  } else if constexpr (std::is_same_v<R, ReqWorkConn>) {
  } else if constexpr (std::is_same_v<R, StartWorkConn>) {
    f("proxy_name", m.ProxyName);
    f("src_addr", m.SrcAddr);
    f("dst_addr", m.DstAddr);
    f("src_port", m.SrcPort);
    f("dst_port", m.DstPort);
    f("error", m.Error);
  } else if constexpr (std::is_same_v<R, NewVisitorConn>) {
    f("run_id", m.RunID);
    f("proxy_name", m.ProxyName);
    f("sign_key", m.SignKey);
    f("timestamp", m.Timestamp);
    f("use_encryption", m.UseEncryption);
    f("use_compression", m.UseCompression);
  } else if constexpr (std::is_same_v<R, NewVisitorConnResp>) {
    f("proxy_name", m.ProxyName);
    f("error", m.Error);
  } else if constexpr (std::is_same_v<R, Ping>) {
    f("privilege_key", m.PrivilegeKey);
    f("timestamp", m.Timestamp);
  } else if constexpr (std::is_same_v<R, Pong>) {
    f("error", m.Error);
  } else if constexpr (std::is_same_v<R, UDPPacket>) {
    // Here the keys are single letters. The content travels as Base64 and both addresses are
    // optional.
    f("c", m.Content);
    f("l", m.LocalAddr);
    f("r", m.RemoteAddr);
  } else if constexpr (std::is_same_v<R, NatHoleVisitor>) {
    f("transaction_id", m.TransactionID);
    f("proxy_name", m.ProxyName);
    f("pre_check", m.PreCheck);
    f("protocol", m.Protocol);
    f("sign_key", m.SignKey);
    f("timestamp", m.Timestamp);
    f("mapped_addrs", m.MappedAddrs);
    f("assisted_addrs", m.AssistedAddrs);
  } else if constexpr (std::is_same_v<R, NatHoleClient>) {
    f("transaction_id", m.TransactionID);
    f("proxy_name", m.ProxyName);
    f("sid", m.Sid);
    f("mapped_addrs", m.MappedAddrs);
    f("assisted_addrs", m.AssistedAddrs);
  } else if constexpr (std::is_same_v<R, PortsRange>) {
    f("from", m.From);
    f("to", m.To);
  } else if constexpr (std::is_same_v<R, NatHoleDetectBehavior>) {
    f("role", m.Role);
    f("mode", m.Mode);
    f("ttl", m.TTL);
    f("send_delay_ms", m.SendDelayMs);
    // The key has no unit suffix although the member does. It is part of the wire format and
    // cannot follow the member's name.
    f("read_timeout", m.ReadTimeoutMs);
    f("candidate_ports", m.CandidatePorts);
    f("send_random_ports", m.SendRandomPorts);
    f("listen_random_ports", m.ListenRandomPorts);
  } else if constexpr (std::is_same_v<R, NatHoleResp>) {
    f("transaction_id", m.TransactionID);
    f("sid", m.Sid);
    f("protocol", m.Protocol);
    f("candidate_addrs", m.CandidateAddrs);
    f("assisted_addrs", m.AssistedAddrs);
    f("detect_behavior", m.DetectBehavior);
    f("error", m.Error);
  } else if constexpr (std::is_same_v<R, NatHoleSid>) {
    f("transaction_id", m.TransactionID);
    f("sid", m.Sid);
    f("response", m.Response);
    f("nonce", m.Nonce);
  } else if constexpr (std::is_same_v<R, NatHoleReport>) {
    f("sid", m.Sid);
    f("success", m.Success);
  } else {
    // The condition depends on R, so it fails the build only when a record without a branch is
    // actually used.
    static_assert(sizeof(R) == 0, "a record without a field list");
  }
}

template <class R>
void writeRecord(const R& m, json::Writer& w) {
  w.BeginObject();
  fields(m, [&](std::string_view key, const auto& v) { put(w, key, v); });
  w.EndObject();
}

template <class R>
void readRecord(R& m, json::ObjectReader& r) {
  // Makes a null clear plain lists and maps; record lists and addresses get the same treatment in
  // get.
  r.NullClearsLists();
  fields(m, [&](std::string_view key, auto& v) { get(r, key, v); });
}

struct TypeEntry {
  uint8_t type_byte;
  std::string_view name;
};

// Indexed by the alternative of Message; the version-2 code is the index.
constexpr TypeEntry kTypes[kMessageTypes + 1] = {
    {0, ErrMsgType.Text()},
    {'o', "Login"},
    {'1', "LoginResp"},
    {'p', "NewProxy"},
    {'2', "NewProxyResp"},
    {'c', "CloseProxy"},
    {'w', "NewWorkConn"},
    {'r', "ReqWorkConn"},
    {'s', "StartWorkConn"},
    {'v', "NewVisitorConn"},
    {'3', "NewVisitorConnResp"},
    {'h', "Ping"},
    {'4', "Pong"},
    {'u', "UDPPacket"},
    {'i', "NatHoleVisitor"},
    {'n', "NatHoleClient"},
    {'m', "NatHoleResp"},
    {'5', "NatHoleSid"},
    {'6', "NatHoleReport"},
};

// A zero-valued message of each alternative, by index.
template <size_t... I>
Message zeroMessage(size_t index, std::index_sequence<I...>) {
  Message out;
  ((index == I ? (out.emplace<I>(), 0) : 0), ...);
  return out;
}

// Type byte -> alternative index (0 for none).
struct ByteTable {
  // Has a slot for every possible byte, so a lookup by uint8_t needs no range check. Slots that
  // are not filled stay 0, the index of the empty message.
  uint8_t index[256] = {};
  constexpr ByteTable() {
    // Inverts kTypes: 'o' maps to 1, while 'x' stays 0. Type bytes must be unique, or the later
    // entry would replace the earlier one.
    for (size_t i = 1; i <= kMessageTypes; ++i)
      index[kTypes[i].type_byte] = static_cast<uint8_t>(i);
  }
};
constexpr ByteTable kByType;

}  // namespace

// Defines both JSON methods of a record through its list in fields, so a new record needs a branch
// there and a line below.
#define ZARN_MESSAGE_JSON(T)                                          \
  void T::WriteJSON(json::Writer& w) const { writeRecord(*this, w); } \
  void T::ReadJSON(json::ObjectReader& r) { readRecord(*this, r); }

ZARN_MESSAGE_JSON(ClientSpec)
ZARN_MESSAGE_JSON(Login)
ZARN_MESSAGE_JSON(LoginResp)
ZARN_MESSAGE_JSON(NewProxyResp)
ZARN_MESSAGE_JSON(CloseProxy)
ZARN_MESSAGE_JSON(NewWorkConn)
ZARN_MESSAGE_JSON(ReqWorkConn)
ZARN_MESSAGE_JSON(StartWorkConn)
ZARN_MESSAGE_JSON(NewVisitorConn)
ZARN_MESSAGE_JSON(NewVisitorConnResp)
ZARN_MESSAGE_JSON(Ping)
ZARN_MESSAGE_JSON(Pong)
ZARN_MESSAGE_JSON(UDPPacket)
ZARN_MESSAGE_JSON(NatHoleVisitor)
ZARN_MESSAGE_JSON(NatHoleClient)
ZARN_MESSAGE_JSON(PortsRange)
ZARN_MESSAGE_JSON(NatHoleDetectBehavior)
ZARN_MESSAGE_JSON(NatHoleResp)
ZARN_MESSAGE_JSON(NatHoleSid)
ZARN_MESSAGE_JSON(NatHoleReport)

#undef ZARN_MESSAGE_JSON

std::string_view TypeName(const Message& m) { return kTypes[m.index()].name; }

// Gives nothing for the empty message, so the 0 in its table entry is never taken for a type byte.
std::optional<uint8_t> TypeByte(const Message& m) {
  if (m.index() == 0) return std::nullopt;
  return kTypes[m.index()].type_byte;
}

std::optional<uint16_t> V2Code(const Message& m) {
  if (m.index() == 0) return std::nullopt;
  return static_cast<uint16_t>(m.index());
}

Message NewMessageForTypeByte(uint8_t type_byte) {
  return zeroMessage(kByType.index[type_byte], std::make_index_sequence<kMessageTypes + 1>());
}

Message NewMessageForV2Code(uint16_t code) {
  // Unlike a type byte, a code can lie outside the table, so it is checked first; 0 and 19 both
  // give the empty message.
  if (!isV2MessageType(code)) return Message();
  return zeroMessage(code, std::make_index_sequence<kMessageTypes + 1>());
}

bool isV2MessageType(uint16_t code) { return code >= 1 && code <= kMessageTypes; }

base::Result<std::string> EncodeBody(const Message& m) {
  if (m.index() == 0) return std::unexpected(base::Error(ErrMsgType));
  json::Writer w;
  std::visit(
      [&](const auto& rec) {
        // The empty alternative has no WriteJSON, so the call must be compiled out for it,
        // although the check above already keeps it from getting here.
        if constexpr (!std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>)
          rec.WriteJSON(w);
      },
      m);
  return w.Finish();
}

// Encodes the whole body just to measure it, so it costs as much as EncodeBody. A real body has at
// least the two bytes of {}, so 0 means there is none.
size_t EncodedBodyLength(const Message& m) {
  auto body = EncodeBody(m);
  return body ? body->size() : 0;
}

// The alternative m already holds decides which record is read, and its current values are the
// starting point. Use NewMessageForTypeByte or NewMessageForV2Code first for a fresh record.
base::Error DecodeBody(std::string_view body, Message& m) {
  if (m.index() == 0) return ErrMsgType;
  // As the peer's decoder does, bytes that are not UTF-8 read as U+FFFD.
  json::Options options;
  options.replace_invalid_utf8 = true;
  auto value = json::Parse(body, options);
  if (!value) return value.error();
  // A null body counts as an object without keys, so it succeeds and changes nothing.
  if (value->IsNull()) return {};
  Message out = m;
  base::Error err;
  std::visit(
      [&](auto& rec) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          json::ObjectReader r(*value, json::Mode::kLenient);
          rec.ReadJSON(r);
          // ReadJSON returns nothing; errors met while reading the fields come out here.
          err = r.Finish();
        }
      },
      out);
  if (err) return err;
  m = std::move(out);
  return {};
}

}  // namespace tunnel::msg
