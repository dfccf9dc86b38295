// The tunnel protocol's control messages: plain records with snake_case JSON keys.
//
// Every message writes its keys in declared order and leaves out each key whose value is empty
// (false, 0, "", an empty list or map). Reading is lenient: undeclared keys are ignored, keys
// match without regard to letter case, absent keys leave their field as it was and a null
// clears a list or map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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

}  // namespace tunnel::msg
