// The local share registry file: its records, the local origin forms, the validation rules,
// and loading and writing through the directory's file rules.
#include "apps/cli/connector/state/local_shares.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <type_traits>

#include "apps/cli/connector/state/connector_resources.h"
#include "apps/cli/connector/state/internal.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/connector/state/supervision.h"
#include "apps/cli/resourceidentity/resourceidentity.h"
#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/net/addr.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/crid/crid.h"

namespace cli::local::state {
namespace {

// Keeps the shares of one state directory in a single JSON file and guards how they change. The
// mutating methods hand a callback to update, which takes the registry lock, loads the file,
// applies the callback and writes the result; the queries go through read, which loads under the
// same lock. Loading tries a direct pass over the tokens, then a parsed tree, and ends in a check
// of the whole state that writing runs again. A share's serving epoch orders its changes: a lower
// one is refused, and most changes of state or target need a higher one.
constexpr std::string_view kLocalSharesFile = "local_shares.json";
// Counted in bytes without a terminator, so 100 passes and 101 does not. That stays below the
// sun_path field of a Unix socket address, 108 bytes on Linux and 104 on macOS.
constexpr size_t kMaxSocketPath = 100;

std::string localSharesPath(std::string_view dir) { return std::string(dir) + "/" + std::string(kLocalSharesFile); }

bool privateOrigin(const LocalShare& s) {
  return s.TargetURL.starts_with("http+unix:") || s.TargetURL.starts_with("http+npipe:") ||
         !s.LocalSocketPath.empty() || !s.LocalPipeName.empty();
}

bool validSocketPath(std::string_view p) {
  // The size test comes first because front() on an empty view is undefined; it also rules out the
  // bare root "/". The explicit length 3 keeps the NUL in the search set, which a plain C string
  // would end at. A path that cleaning would alter is refused, not corrected.
  return p.size() > 1 && p.size() <= kMaxSocketPath && p.front() == '/' &&
         p.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos && base::http::CleanPath(p) == p;
}

// The empty string is refused here because all_of is true for an empty range, and std::stoi in the
// port check would throw on it.
bool decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The form a recorded TCP target has, "http://", a dotted IPv4 loopback address and the port,
// told without parsing a URL: a large registry checks one per share. The URL check below
// accepts every target this does.
bool recordedLoopbackTarget(const LocalShare& s) {
  // False here is no verdict on the target: validateTCPTarget goes on to parse the URL. The
  // character set leaves IPv6 addresses such as ::1 to that slower check.
  if (!s.LocalSocketPath.empty() || !s.LocalPipeName.empty() || s.LocalPort < 1 || s.LocalPort > 65535 ||
      s.LocalIP.empty() || s.LocalIP.find_first_not_of("0123456789.") != std::string::npos) {
    return false;
  }
  // Digits and dots alone do not make an address, so the text must still parse as one and be
  // loopback.
  base::Result<base::net::IP> ip = base::net::ParseIP(s.LocalIP);
  if (!ip || !ip->Unmap().IsLoopback()) return false;
  constexpr std::string_view kScheme = "http://";
  const std::string port = std::to_string(s.LocalPort);
  const std::string_view url = s.TargetURL;
  return url.size() == kScheme.size() + s.LocalIP.size() + 1 + port.size() && url.starts_with(kScheme) &&
         url.substr(kScheme.size(), s.LocalIP.size()) == s.LocalIP && url[kScheme.size() + s.LocalIP.size()] == ':' &&
         url.ends_with(port);
}

// The cheap comparison settles the usual form; other spellings are parsed, and the three errors
// below tell apart a wrong URL shape, a wrong host and a wrong port.
base::Error validateTCPTarget(const LocalShare& s) {
  if (recordedLoopbackTarget(s)) return {};
  base::Result<base::http::URL> u = base::http::Parse(s.TargetURL);
  // The raw text is searched for '#' as well, since a URL ending in a bare '#' has an empty
  // fragment that the Fragment test cannot see. The path must be empty too, so even a trailing
  // slash is refused.
  if (!u || u->Scheme != "http" || u->User || !u->Opaque.empty() || !u->Path.empty() || !u->RawQuery.empty() ||
      u->ForceQuery || !u->Fragment.empty() || s.TargetURL.find('#') != std::string::npos || u->Host.empty()) {
    return base::NewError("local share target must be a plain loopback HTTP origin");
  }
  std::string host = u->Hostname();
  base::Result<base::net::IP> ip = base::net::ParseIP(host);
  // The host is compared as text with the recorded address, so another spelling of the same
  // address fails. A name such as localhost fails because it is no IP literal. Unmap lets an IPv4
  // loopback address written in IPv6-mapped form count as loopback.
  if (host != s.LocalIP || !ip || !ip->Zone().empty() || !ip->Unmap().IsLoopback()) {
    return base::NewError("local share target host must be the recorded literal loopback IP address");
  }
  std::string port = u->Port();
  // The digit and length tests must precede std::stoi, which throws on text without digits and on
  // overflow; five digits reach at most 99999, which fits an int. A URL without a port fails the
  // digit test, so no default port is assumed. The range test then refuses 0 and values above
  // 65535.
  if (!decimal(port) || port.size() > 5 || std::stoi(port) != s.LocalPort || s.LocalPort < 1 || s.LocalPort > 65535 ||
      !s.LocalSocketPath.empty() || !s.LocalPipeName.empty()) {
    return base::NewError("local share target port is invalid");
  }
  return {};
}

// The outcome is taken from Finish, so the single Optional calls are not checked here. The names
// must match kShareMembers: a member known here but not there would send each file that carries it
// through the slower tree reader.
base::Error readShare(base::json::ObjectReader& r, LocalShare& s, bool with_time) {
  r.Optional("crid", &s.CRID);
  r.Optional("resource_id", &s.ResourceID);
  r.Optional("connector_id", &s.ConnectorID);
  r.Optional("connector_routing_id", &s.ConnectorRoutingID);
  r.Optional("knock_resource_id", &s.KnockResourceID);
  r.Optional("target_url", &s.TargetURL);
  r.Optional("local_ip", &s.LocalIP);
  r.Optional("local_port", &s.LocalPort);
  r.Optional("local_socket_path", &s.LocalSocketPath);
  r.Optional("local_pipe_name", &s.LocalPipeName);
  r.Optional("desired_state", &s.DesiredState);
  r.Optional("serving_epoch", &s.ServingEpoch);
  if (with_time) r.Optional("updated_at", &s.UpdatedAt);
  return r.Finish();
}

}  // namespace

base::Result<LocalTarget> ParseUnixTarget(std::string_view text) {
  base::Result<base::http::URL> u = base::http::Parse(text);
  if (!u || u->Scheme != "http+unix" || !u->Host.empty() || u->User || !u->Opaque.empty() || !u->RawQuery.empty() ||
      u->ForceQuery || text.find('#') != std::string_view::npos) {
    return std::unexpected(base::NewError(
        "local Unix target must be an absolute socket URL without authority, query or fragment on a supported "
        "platform"));
  }
  if (!validSocketPath(u->Path)) return std::unexpected(base::NewError("local Unix socket path is invalid"));
  // The URL is rebuilt from its scheme and decoded path and must give back the input exactly. An
  // escape that was not needed, such as %61 for the letter a, decodes to a valid path but fails
  // this comparison.
  base::http::URL canonical;
  canonical.Scheme = "http+unix";
  canonical.Path = u->Path;
  if (canonical.String() != text) {
    return std::unexpected(base::NewError("local Unix socket URL must use canonical path encoding"));
  }
  // Address and port stay empty on purpose: the definition check compares this target with the one
  // recorded in the share, so an IP or port left over from a TCP target shows up as a mismatch.
  return LocalTarget{.URL = std::string(text), .IP = {}, .Port = 0, .SocketPath = u->Path, .PipeName = {}};
}

// Pipe URLs are turned away here with a message of their own, so a share that records one does not
// pass validation in this code.
base::Result<LocalTarget> ParsePrivateTarget(std::string_view text) {
  if (text.starts_with("http+npipe:")) {
    return std::unexpected(base::NewError("local pipe target requires a canonical Windows pipe URL"));
  }
  return ParseUnixTarget(text);
}

// Takes 1 to 256 bytes of valid UTF-8 with no outer white space and no ASCII control characters.
// The owner is not trimmed here; BindOwner trims before it asks.
bool validLocalOwnerID(std::string_view owner) {
  if (owner.empty() || owner.size() > 256 || !base::unicode::ValidString(owner)) return false;
  if (base::TrimSpace(owner).size() != owner.size()) return false;
  return std::none_of(owner.begin(), owner.end(), [](char c) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would count as below
    // 32; the cast keeps them in 128 to 255.
    auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

// validateConnectorID returns an error, so a true value means failure. The prefix is tried with
// one letter added: "app-" is checked as "app-x". The closing hyphen keeps it from also selecting
// an ID such as "apple-1". The owner is tested for presence alone; its form and its match with the
// registry are checked elsewhere.
base::Error ValidateLocalRetargetSelector(std::string_view owner, std::string_view prefix) {
  if (owner.empty() || prefix.empty() || !prefix.ends_with('-') ||
      validateConnectorID(std::string(prefix) + "x")) {
    return base::NewError("local target selector requires an owner and a valid connector ID prefix ending in a hyphen");
  }
  return {};
}

// Checks what a share says about itself, without its time stamp and without regard to other
// shares. An empty error means it is valid.
base::Error ValidateLocalShareDefinition(const LocalShare& s) {
  if (base::Error err = validateConnectorID(s.ConnectorID)) return err;
  // The key decoded from the resource ID is what the CRID is matched against, so the two cannot be
  // changed independently of each other.
  base::Result<std::vector<uint8_t>> key = resourceidentity::ValidateResourceID(s.ResourceID);
  if (!key) return key.error();
  base::Result<bool> match = sdk::crid::KeyMatches(s.CRID, *key);
  if (!match || !*match) return base::NewError("local share CRID does not match its resource identity");
  if (!validRoutingID(s.ConnectorRoutingID) || !validKnockResourceID(s.KnockResourceID)) {
    return base::NewError("local share routing or knock identity is invalid");
  }
  if (s.DesiredState != "on" && s.DesiredState != "off") {
    return base::Errorf("local share desired state %q is invalid", s.DesiredState);
  }
  // Epoch 0 is allowed while a share is off. This is also what makes EnableAtCurrentEpoch fail for
  // a share still at epoch 0: the write validates the state and refuses it.
  if (s.DesiredState == "on" && s.ServingEpoch == 0) {
    return base::NewError("local share serving epoch must be positive while desired state is on");
  }
  if (privateOrigin(s)) {
    base::Result<LocalTarget> target = ParsePrivateTarget(s.TargetURL);
    if (!target) return target.error();
    // The parsed URL must reproduce the whole recorded target, so the socket path field has to
    // agree with the URL and the TCP fields have to be empty.
    if (s.Target() != *target) {
      return base::NewError("local private target must match its recorded transport and exclude other transports");
    }
    return {};
  }
  return validateTCPTarget(s);
}

// Adds the time stamp that a stored record needs. Code that builds or alters a record must set
// UpdatedAt before calling this, as Put and Retarget do.
base::Error validateLocalShare(const LocalShare* share) {
  if (share == nullptr) return base::NewError("local share is nil");
  if (share->UpdatedAt.IsZero()) return base::NewError("local share updated_at is required");
  return ValidateLocalShareDefinition(*share);
}

// Runs after each decode and before each write, so a callback given to update may leave
// cross-share rules to it. The version is tested first because loadLocalShares recognises that
// error and answers with advice; another complaint about an old file would hide it.
base::Error validateLocalSharesState(const localSharesState& st) {
  if (st.Version != kLocalSharesVersion) {
    return base::Errorf("%w: got %d, want %d", ErrLocalSharesVersion, st.Version, kLocalSharesVersion);
  }
  if (st.Shares.size() > kMaxLocalShares) {
    return base::Errorf("local share registry is limited to %d entries", kMaxLocalShares);
  }
  if (!st.OwnerID.empty() && !validLocalOwnerID(st.OwnerID)) {
    return base::NewError("local share registry account owner is invalid");
  }
  // A registry with neither shares nor owner is valid, which is the state before BindOwner. Once
  // shares exist the owner is required.
  if (!st.Shares.empty() && st.OwnerID.empty()) {
    return base::NewError("local share registry with shares has no account owner");
  }
  // The selector check refuses an empty owner, so a recorded prefix also implies a bound owner.
  if (!st.PrivateOriginPrefix.empty()) {
    if (base::Error err = ValidateLocalRetargetSelector(st.OwnerID, st.PrivateOriginPrefix)) return err;
  }
  // The shares in key order; for each, the first share before it with the same CRID and the
  // first with the same Connector ID, if any. Found by sorting once instead of through a tree of
  // one node per share: the registry is read whole by every command that looks at it.
  std::vector<const std::string*> keys;
  // The pointers refer to keys inside the map, which is constant here, and position i stands for
  // the i-th share in map order. The index lists below count the same way.
  keys.reserve(st.Shares.size());
  for (const auto& [key, share] : st.Shares) keys.push_back(&key);
  // Sorting pairs of value and position puts equal values side by side, lowest position first. For
  // CRIDs A, B, A, A the order is (A,0), (A,2), (A,3), (B,1), and the result is -1, -1, 0, 0. The
  // views point into the shares and live only for this call.
  auto firstEarlier = [&](std::string LocalShare::* field) {
    std::vector<std::pair<std::string_view, uint32_t>> order;
    order.reserve(st.Shares.size());
    uint32_t i = 0;
    for (const auto& [key, share] : st.Shares) order.emplace_back(share.*field, i++);
    std::sort(order.begin(), order.end());
    std::vector<int32_t> first(order.size(), -1);
    for (size_t j = 1; j < order.size(); ++j) {
      if (order[j].first != order[j - 1].first) continue;
      // An equal neighbour that already has an earlier share passes that one on, so a run of
      // duplicates names its first share and not just the one before.
      const int32_t prev = first[order[j - 1].second];
      first[order[j].second] = prev >= 0 ? prev : static_cast<int32_t>(order[j - 1].second);
    }
    return first;
  };
  const std::vector<int32_t> sameCRID = firstEarlier(&LocalShare::CRID);
  const std::vector<int32_t> sameConnector = firstEarlier(&LocalShare::ConnectorID);
  size_t i = 0;
  // Shares are judged in key order and the first fault ends the check, so the same file gives the
  // same message. The counter i must advance once per share to stay in step with the two index
  // lists.
  for (const auto& [key, share] : st.Shares) {
    // Delete relies on this equality when it erases by ResourceID, and findLocalShare when it
    // looks a resource ID up as the map key.
    if (key != share.ResourceID) return base::Errorf("local share key %q does not match resource identity", key);
    if (base::Error err = validateLocalShare(&share)) return base::Errorf("local share %q: %w", key, err);
    // Once a private prefix is recorded, a share under it may not fall back to TCP, whichever
    // method tries to store it.
    if (!st.PrivateOriginPrefix.empty() && share.ConnectorID.starts_with(st.PrivateOriginPrefix) &&
        share.LocalSocketPath.empty() && share.LocalPipeName.empty()) {
      return base::NewError("private origin shares require private transport");
    }
    if (sameCRID[i] >= 0) return base::Errorf("local shares %q and %q have the same CRID", *keys[sameCRID[i]], key);
    if (sameConnector[i] >= 0) {
      return base::Errorf("local shares %q and %q have the same Connector ID", *keys[sameConnector[i]], key);
    }
    ++i;
  }
  return {};
}

namespace {

using base::json::Token;
using base::json::TokenKind;

// The position is the meaning: readLocalSharesDirect tests for 0, 1, 2 and 3, so a change of order
// here must be made there too.
constexpr std::string_view kStateKeys[] = {"private_origin_prefix", "version", "owner_id", "shares"};

// The index of key among the members (their keys, or entries with a key), unless it is not there
// or was seen already (the bit of each index seen is kept in *seen).
template <class T, size_t N>
std::optional<size_t> freshKey(const T (&members)[N], std::string_view key, uint32_t* seen) {
  // An unknown key and a repeated one give the same empty answer, which makes the direct reader
  // give up. The 32 bits of the mask limit a table to 32 entries; the two in use have 4 and 13.
  for (size_t i = 0; i < N; ++i) {
    if constexpr (std::is_same_v<T, std::string_view>) {
      if (members[i] != key) continue;
    } else if (members[i].key != key) {
      continue;
    }
    // Index 3 owns the bit of value 8: the first sighting sets it, the second finds it set.
    if ((*seen & (1u << i)) != 0) return std::nullopt;
    *seen |= 1u << i;
    return i;
  }
  return std::nullopt;
}

// The scalar members as the tree's record reader takes them: null leaves the field as it is.
bool takeText(const Token& t, std::string* out) {
  // Null counts as taken and is not an error, so a required field given as null stays empty and is
  // left to validation.
  if (t.kind == TokenKind::kNull) return true;
  if (t.kind != TokenKind::kString) return false;
  out->assign(t.text);
  return true;
}

template <class T>
bool takeInteger(const Token& t, T* out) {
  if (t.kind == TokenKind::kNull) return true;
  if (t.kind != TokenKind::kNumber) return false;
  // The number is read at 64 bits and compared with the limits of T before the cast. For a 32-bit
  // signed T, 2147483648 is refused instead of wrapping round to a negative value.
  if constexpr (std::is_signed_v<T>) {
    base::Result<int64_t> n = base::json::ParseInt64(t.text);
    if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) return false;
    *out = static_cast<T>(*n);
  } else {
    base::Result<uint64_t> n = base::json::ParseUint64(t.text);
    if (!n || *n > std::numeric_limits<T>::max()) return false;
    *out = static_cast<T>(*n);
  }
  return true;
}

bool takeTime(const Token& t, base::Time* out) {
  if (t.kind == TokenKind::kNull) return true;
  if (t.kind != TokenKind::kString) return false;
  // A time that does not parse leaves the field untouched and fails the direct pass; the error
  // text then comes from the tree reader.
  base::Result<base::Time> time = base::ParseRFC3339(t.text);
  if (!time) return false;
  *out = *time;
  return true;
}

// The members of a share, in the record's order.
struct ShareMember {
  std::string_view key;
  // Lambdas without captures convert to plain function pointers, which is what lets the table
  // below be a compile-time constant.
  bool (*take)(const Token&, LocalShare&);
};
// Entries are found by key and called through the same index, so unlike kStateKeys this table may
// be reordered freely, and members may come in a different order in the file. A member added to
// encodeLocalShares must be added here, or the direct pass refuses files this code has written.
constexpr ShareMember kShareMembers[] = {
    {"crid", [](const Token& t, LocalShare& s) { return takeText(t, &s.CRID); }},
    {"resource_id", [](const Token& t, LocalShare& s) { return takeText(t, &s.ResourceID); }},
    {"connector_id", [](const Token& t, LocalShare& s) { return takeText(t, &s.ConnectorID); }},
    {"connector_routing_id", [](const Token& t, LocalShare& s) { return takeText(t, &s.ConnectorRoutingID); }},
    {"knock_resource_id", [](const Token& t, LocalShare& s) { return takeText(t, &s.KnockResourceID); }},
    {"target_url", [](const Token& t, LocalShare& s) { return takeText(t, &s.TargetURL); }},
    {"local_ip", [](const Token& t, LocalShare& s) { return takeText(t, &s.LocalIP); }},
    {"local_port", [](const Token& t, LocalShare& s) { return takeInteger(t, &s.LocalPort); }},
    {"local_socket_path", [](const Token& t, LocalShare& s) { return takeText(t, &s.LocalSocketPath); }},
    {"local_pipe_name", [](const Token& t, LocalShare& s) { return takeText(t, &s.LocalPipeName); }},
    {"desired_state", [](const Token& t, LocalShare& s) { return takeText(t, &s.DesiredState); }},
    {"serving_epoch", [](const Token& t, LocalShare& s) { return takeInteger(t, &s.ServingEpoch); }},
    {"updated_at", [](const Token& t, LocalShare& s) { return takeTime(t, &s.UpdatedAt); }},
};

// The members of one share, its opening brace read.
bool readShareDirect(base::json::Tokenizer& tz, LocalShare& s) {
  // The mask starts afresh for each share, since the same keys recur in the next one. On failure
  // the record may be half filled; the caller has to discard it.
  uint32_t seen = 0;
  for (;;) {
    base::Result<Token> key = tz.Next();
    if (!key) return false;
    if (key->kind == TokenKind::kEndObject) return true;
    std::optional<size_t> member = freshKey(kShareMembers, key->text, &seen);
    if (!member) return false;
    base::Result<Token> v = tz.Next();
    // Each handler accepts null and its own scalar kind, so a nested object or array fails here
    // and needs no skipping.
    if (!v || !kShareMembers[*member].take(*v, s)) return false;
  }
}

}  // namespace

// False means that this pass could not take the text, not that the file is invalid, and it leaves
// st partly filled. It gives no reason, so a caller that needs one must read the data again.
bool readLocalSharesDirect(std::string_view data, localSharesState& st, bool& has_shares) {
  st = localSharesState{};
  // Set to zero explicitly so that a file without a version is not credited with the default of a
  // fresh state.
  st.Version = 0;
  has_shares = false;
  if (!base::unicode::ValidString(data) || rejectUnpairedJSONSurrogates(data)) return false;
  // Members are told apart here, so the tokenizer need not remember their keys.
  base::json::Tokenizer tz(data);
  base::Result<Token> top = tz.Next();
  if (!top || top->kind != TokenKind::kBeginObject) return false;
  uint32_t seen = 0;
  for (;;) {
    base::Result<Token> key = tz.Next();
    if (!key) return false;
    if (key->kind == TokenKind::kEndObject) break;
    std::optional<size_t> field = freshKey(kStateKeys, key->text, &seen);
    if (!field) return false;
    base::Result<Token> v = tz.Next();
    if (!v) return false;
    if (*field == 0 && !takeText(*v, &st.PrivateOriginPrefix)) return false;
    if (*field == 1 && !takeInteger(*v, &st.Version)) return false;
    if (*field == 2 && !takeText(*v, &st.OwnerID)) return false;
    // Null is treated like an absent member: has_shares stays false, and decodeLocalShares refuses
    // the file if its version is the current one.
    if (*field != 3 || v->kind == TokenKind::kNull) continue;
    if (v->kind != TokenKind::kBeginObject) return false;
    // Set before the entries are read, so an empty object still counts as present. That is how a
    // registry without shares is told from one with no shares member.
    has_shares = true;
    for (;;) {
      base::Result<Token> id = tz.Next();
      if (!id) return false;
      if (id->kind == TokenKind::kEndObject) break;
      // The record is created in the map first and filled in place, which avoids a copy. A
      // repeated ID finds its entry taken and ends the pass.
      auto [at, fresh] = st.Shares.try_emplace(std::string(id->text));
      if (!fresh) return false;
      base::Result<Token> open = tz.Next();
      if (!open || open->kind != TokenKind::kBeginObject || !readShareDirect(tz, at->second)) return false;
    }
  }
  // Text after the closing brace is refused, so a sound object followed by leftovers does not
  // count as a sound file.
  base::Result<Token> end = tz.Next();
  return end && end->kind == TokenKind::kEnd;
}

// Clears the state first because the direct pass may have left shares in it. The two readers need
// to agree on what a sound file holds, since this one decides when the other gives up.
base::Error readLocalSharesTree(std::string_view data, localSharesState& st, bool& has_shares) {
  st = localSharesState{};
  st.Version = 0;
  has_shares = false;
  return DecodeStrictJSON(data, [&](base::json::ObjectReader& r) -> base::Error {
    r.Optional("private_origin_prefix", &st.PrivateOriginPrefix);
    r.Optional("version", &st.Version);
    r.Optional("owner_id", &st.OwnerID);
    const base::json::Value* shares = r.Find("shares");
    // Finish is asked before the shares are looked at, so an error it reports is returned ahead of
    // one about the shape of the shares.
    if (base::Error err = r.Finish()) return err;
    if (shares == nullptr || shares->IsNull()) return {};
    if (!shares->IsObject()) return base::NewError("local share registry has an unsupported shape");
    has_shares = true;
    for (const base::json::Member& m : shares->Members()) {
      if (!m.value.IsObject()) return base::Errorf("local share %q has an unsupported shape", m.key);
      LocalShare s;
      base::json::ObjectReader e(m.value, base::json::Mode::kStrict);
      if (base::Error err = readShare(e, s, true)) return err;
      st.Shares[m.key] = std::move(s);
    }
    return {};
  });
}

base::Result<localSharesState> decodeLocalShares(std::string_view data) {
  localSharesState st;
  bool has_shares = false;
  // A sound file, as nearly every one is, goes straight from its tokens into the records: a
  // parsed tree of a large registry would take several times the memory of its records. Anything
  // else is read again through the tree, whose refusals carry the texts that callers show.
  if (!readLocalSharesDirect(data, st, has_shares)) {
    if (base::Error err = readLocalSharesTree(data, st, has_shares)) return std::unexpected(err);
  }
  // The test is tied to the current version. A file of a different version that stores its shares
  // otherwise goes on to the version error, which is the more useful answer.
  if (st.Version == kLocalSharesVersion && !has_shares) {
    return std::unexpected(base::NewError("local share registry has an unsupported shape"));
  }
  if (base::Error err = validateLocalSharesState(st)) return std::unexpected(err);
  return st;
}

// Optional members are left out when empty and read back as empty, so nothing is lost on the way.
// Shares come out in map order, so the order in which they were added does not show in the file.
// Validation is the caller's part.
base::Result<std::string> encodeLocalShares(const localSharesState& st) {
  base::json::Writer w;
  w.BeginObject();
  w.MemberOmitEmpty("private_origin_prefix", st.PrivateOriginPrefix);
  w.Member("version", st.Version);
  w.MemberOmitEmpty("owner_id", st.OwnerID);
  w.Key("shares").BeginObject();
  for (const auto& [key, s] : st.Shares) {
    w.Key(key).BeginObject();
    w.Member("crid", s.CRID).Member("resource_id", s.ResourceID).Member("connector_id", s.ConnectorID);
    w.Member("connector_routing_id", s.ConnectorRoutingID).Member("knock_resource_id", s.KnockResourceID);
    w.Member("target_url", s.TargetURL).Member("local_ip", s.LocalIP).Member("local_port", s.LocalPort);
    w.MemberOmitEmpty("local_socket_path", s.LocalSocketPath);
    w.MemberOmitEmpty("local_pipe_name", s.LocalPipeName);
    w.Member("desired_state", s.DesiredState).Member("serving_epoch", s.ServingEpoch);
    w.Member("updated_at", s.UpdatedAt.FormatRFC3339Nano());
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Finish();
}

// Failures come back with texts meant for the user. The path is repeated in the version error so
// that the user can find the file.
base::Result<localSharesState> loadLocalShares(std::string_view dir) {
  std::string path = localSharesPath(dir);
  auto check = [&](const struct stat& st) -> base::Error {
    if (!S_ISREG(st.st_mode)) return base::NewError("local share registry must be a non-symlink regular file");
    if (base::Error err = validateConnectorResourceFile(path, st)) {
      return base::Errorf("validate local share registry: %w", err);
    }
    // Refuses by the size in the file status, before the content is used; the kExceeds case below
    // gives the same message when the reader itself meets the limit.
    if (static_cast<size_t>(st.st_size) > kLocalSharesMaxBytes) {
      return base::Errorf("local share registry exceeds %d bytes", kLocalSharesMaxBytes);
    }
    return {};
  };
  auto content = readBoundedRecord(path, kLocalSharesMaxBytes, check);
  if (!content) {
    const RecordReadError& f = content.error();
    // The steps named here get a text of their own; the default hands its error on unwrapped.
    switch (f.step) {
      case RecordStep::kInspect: return std::unexpected(base::Errorf("inspect local share registry: %w", f.err));
      case RecordStep::kBecameSymlink:
      case RecordStep::kChanged:
        return std::unexpected(base::NewError("local share registry changed while it was opened"));
      case RecordStep::kExceeds:
        return std::unexpected(base::Errorf("local share registry exceeds %d bytes", kLocalSharesMaxBytes));
      default: return std::unexpected(f.err);
    }
  }
  // No file is a normal start and gives a fresh state, not an error. BindOwner can therefore be
  // the first call on a new directory, and List answers with nothing.
  if (content->absent) return localSharesState{};
  base::Result<localSharesState> st = decodeLocalShares(content->data);
  if (!st) {
    // The version error is found through the wrapping, which is why validateLocalSharesState uses
    // %w for it. Wrapping it with another verb would lose this advice.
    if (base::Is(st.error(), ErrLocalSharesVersion)) {
      return std::unexpected(base::Errorf(
          "%w at %q; this CLI does not migrate old state: revoke any device key stored with it in the Zarn "
          "dashboard, then move or remove the complete state directory and run `zarn login` again",
          st.error(), path));
    }
    return std::unexpected(base::Errorf("decode local share registry: %w", st.error()));
  }
  return st;
}

// Validation, encoding and the size test are done before the file is touched, so a refused state
// leaves the old content in place. The limit is the one used for loading; without it a write could
// produce a file that later loads refuse.
base::Error writeLocalShares(std::string_view dir, const localSharesState& st) {
  if (base::Error err = validateLocalSharesState(st)) return base::Errorf("refuse invalid local share registry: %w", err);
  base::Result<std::string> data = encodeLocalShares(st);
  if (!data) return data.error();
  if (data->size() > kLocalSharesMaxBytes) {
    return base::Errorf("local share registry exceeds %d bytes", kLocalSharesMaxBytes);
  }
  std::string path = localSharesPath(dir);
  // Only a file that does not exist may be skipped over, as on the first write. Other stat
  // failures stop the write, and an existing file must pass the same resource check as on load
  // before it is replaced.
  base::Result<struct stat> cur = base::fs::StatAt(base::fs::kCwd, path);
  if (!cur) {
    if (base::ErrnoOf(cur.error()) != ENOENT) return cur.error();
  } else if (!S_ISREG(cur->st_mode)) {
    return base::NewError("local share registry must remain a non-symlink regular file");
  } else if (base::Error err = validateConnectorResourceFile(path, *cur)) {
    return base::Errorf("validate local share registry before write: %w", err);
  }
  return replaceConnectorResources(dir, path, *data);
}

// ---- The registry --------------------------------------------------------------------------------

namespace {

constexpr std::string_view kRegistryLock = ".connector_resources.lock";
// Private signal from a callback to update: nothing to store, and no failure. It saves the write
// and does not reach the caller.
const base::Kind errUnchanged{"local share registry is unchanged"};

// The map key, which is the resource ID, is tried first; CRID and connector ID need a walk over
// the shares. The result points into st, so it is valid while st lives and the entry is not
// erased.
LocalShare* findLocalShare(localSharesState& st, std::string_view selector) {
  std::string key(base::TrimSpace(selector));
  if (auto it = st.Shares.find(key); it != st.Shares.end()) return &it->second;
  for (auto& [k, share] : st.Shares) {
    if (share.CRID == key || share.ConnectorID == key) return &share;
  }
  return nullptr;
}

base::Error notFound() { return base::ErrNotExist; }

// Assigns the target fields together, so what the new target lacks is cleared. Going from TCP to a
// socket empties the IP and zeroes the port, without which the private check would refuse the
// share.
void setTarget(LocalShare& s, const LocalTarget& t) {
  s.TargetURL = t.URL;
  s.LocalIP = t.IP;
  s.LocalPort = t.Port;
  s.LocalSocketPath = t.SocketPath;
  s.LocalPipeName = t.PipeName;
}

}  // namespace

// Prepares the directory but does not read the registry, so a damaged file shows up at the first
// operation. The clock is kept by address and must outlive the registry.
base::Result<LocalShareRegistry> OpenLocalShareRegistry(std::string_view dir_in, base::Clock& clock) {
  std::string dir(base::TrimSpace(dir_in));
  if (dir.empty()) return std::unexpected(base::NewError("local share registry directory is empty"));
  if (base::Error err = EnsureDirMode(dir)) return std::unexpected(base::Errorf("prepare local share registry: %w", err));
  return LocalShareRegistry(std::move(dir), &clock);
}

// The callback works on a state local to this call, so it may fail halfway through its edits:
// nothing is written and the edits vanish. It returns an empty error to have the state stored, or
// errUnchanged to succeed without a write.
base::Error LocalShareRegistry::update(const base::Context& ctx,
                                       const std::function<base::Error(localSharesState&)>& change) const {
  if (dir_.empty()) return base::NewError("local share registry is not open");
  // The lock spans load, change and write. If it were released in between, two callers could start
  // from the same content and the later write would drop the earlier change.
  base::Result<ReleaseFunc> release = acquireNamedStateLock(ctx, dir_, kRegistryLock, *clock_);
  if (!release) return release.error();
  // The outcome is collected and not returned at once, so that the lock is released on each path
  // below.
  base::Error result;
  if (base::Result<localSharesState> st = loadLocalShares(dir_); !st) {
    result = st.error();
  } else if (base::Error err = change(*st)) {
    if (!base::Is(err, errUnchanged)) result = err;
  } else {
    result = writeLocalShares(dir_, *st);
  }
  // A failed release is reported even after a good write, so an error from here does not prove
  // that the change was not stored.
  return base::Join({result, (*release)()});
}

// The lock covers the load alone. The answer callback runs afterwards on this call's own state, so
// it may move data out of it, but by then the file may already have changed.
base::Error LocalShareRegistry::read(const base::Context& ctx,
                                     const std::function<void(localSharesState&)>& answer) const {
  if (dir_.empty()) return base::NewError("local share registry is not open");
  base::Result<ReleaseFunc> release = acquireNamedStateLock(ctx, dir_, kRegistryLock, *clock_);
  if (!release) return release.error();
  base::Result<localSharesState> st = loadLocalShares(dir_);
  (void)(*release)();
  if (!st) return st.error();
  answer(*st);
  return {};
}

// The first binding stands. Binding the same owner again succeeds without a write; a different one
// gets ErrLocalShareOwnerConflict, which callers can test for.
base::Error LocalShareRegistry::BindOwner(const base::Context& ctx, std::string_view owner_in) const {
  std::string owner(base::TrimSpace(owner_in));
  if (!validLocalOwnerID(owner)) return base::NewError("local share account owner is invalid");
  return update(ctx, [&](localSharesState& st) -> base::Error {
    if (st.OwnerID.empty()) {
      st.OwnerID = owner;
      return {};
    }
    if (st.OwnerID == owner) return errUnchanged;
    return base::Errorf("%w: bound to %q, requested %q", ErrLocalShareOwnerConflict, st.OwnerID, owner);
  });
}

base::Result<std::pair<std::string, bool>> LocalShareRegistry::OwnerID(const base::Context& ctx) const {
  std::string owner;
  if (base::Error err = read(ctx, [&](localSharesState& st) { owner = std::move(st.OwnerID); })) {
    return std::unexpected(err);
  }
  // Must be worked out before the move on the next line, which may leave owner empty.
  bool bound = !owner.empty();
  return std::pair{std::move(owner), bound};
}

// Stores a new share or replaces the one with the same resource ID. The caller's UpdatedAt is
// ignored in favour of the clock, and the record is checked before the lock is taken.
base::Error LocalShareRegistry::Put(const base::Context& ctx, const LocalShare& in) const {
  LocalShare share = in;
  share.UpdatedAt = clock_->Now();
  if (base::Error err = validateLocalShare(&share)) return err;
  return update(ctx, [&](localSharesState& st) -> base::Error {
    if (st.OwnerID.empty()) return base::NewError("local share account owner must be bound before a share is stored");
    if (auto it = st.Shares.find(share.ResourceID); it != st.Shares.end()) {
      const LocalShare& old = it->second;
      // These four identifiers are fixed once a resource ID is stored. To change one, the share
      // has to be deleted and put again.
      if (old.CRID != share.CRID || old.ConnectorID != share.ConnectorID ||
          old.ConnectorRoutingID != share.ConnectorRoutingID || old.KnockResourceID != share.KnockResourceID) {
        return base::NewError("local share immutable resource identity changed");
      }
      // With epoch 5 stored, 4 is refused, 5 is accepted if state and target are unchanged, and 6
      // may change both. Repeating a Put is thus harmless, though it renews the time stamp.
      if (share.ServingEpoch < old.ServingEpoch) {
        return base::Errorf("refuse stale serving epoch %d below local epoch %d", share.ServingEpoch, old.ServingEpoch);
      }
      if (share.ServingEpoch == old.ServingEpoch) {
        if (share.DesiredState != old.DesiredState) {
          return base::Errorf("refuse contradictory desired state %q at serving epoch %d", share.DesiredState,
                              share.ServingEpoch);
        }
        if (share.Target() != old.Target()) {
          return base::Errorf("refuse local target change without a newer serving epoch than %d", old.ServingEpoch);
        }
      }
    }
    // The share's own entry is skipped so that a replacement does not clash with itself. The check
    // before the write would catch the same duplicates, but with a message about the registry and
    // not about this request.
    for (const auto& [key, other] : st.Shares) {
      if (key != share.ResourceID && (other.CRID == share.CRID || other.ConnectorID == share.ConnectorID)) {
        return base::NewError("local share identity aliases an existing resource");
      }
    }
    st.Shares[share.ResourceID] = share;
    return {};
  });
}

// Sets the state as of a given epoch. The share is looked up before the desired value is checked,
// so an unknown selector is reported first.
base::Result<LocalShare> LocalShareRegistry::SetDesired(const base::Context& ctx, std::string_view selector,
                                                        std::string_view desired, uint64_t epoch) const {
  LocalShare out;
  base::Error err = update(ctx, [&](localSharesState& st) -> base::Error {
    LocalShare* s = findLocalShare(st, selector);
    if (s == nullptr) return notFound();
    if (desired != "on" && desired != "off") return base::Errorf("invalid local share desired state %q", desired);
    if (epoch < s->ServingEpoch) {
      return base::Errorf("refuse stale serving epoch %d below local epoch %d", epoch, s->ServingEpoch);
    }
    if (epoch == s->ServingEpoch) {
      if (s->DesiredState != desired) {
        return base::Errorf("refuse contradictory desired state %q at serving epoch %d", desired, epoch);
      }
      // The copy is needed here as well: update turns errUnchanged into success, and the caller
      // then gets out.
      out = *s;
      return errUnchanged;
    }
    // The epoch moves forward even when the state stays the same. Epochs need not be consecutive,
    // so 9 may follow 5.
    s->DesiredState = std::string(desired);
    s->ServingEpoch = epoch;
    s->UpdatedAt = clock_->Now();
    out = *s;
    return {};
  });
  if (err) return std::unexpected(err);
  return out;
}

// Switches the state while keeping the epoch, which Put and SetDesired refuse. In return the epoch
// must equal the stored one, so a caller with an outdated view, or one ahead of it, changes
// nothing. The state is not checked here, and the verb serves the error text alone.
base::Result<LocalShare> LocalShareRegistry::setDesiredAtCurrentEpoch(const base::Context& ctx,
                                                                      std::string_view selector, uint64_t epoch,
                                                                      std::string_view state,
                                                                      std::string_view verb) const {
  LocalShare out;
  base::Error err = update(ctx, [&](localSharesState& st) -> base::Error {
    LocalShare* s = findLocalShare(st, selector);
    if (s == nullptr) return notFound();
    if (epoch != s->ServingEpoch) {
      return base::Errorf("refuse local %s for serving epoch %d while local epoch is %d", verb, epoch, s->ServingEpoch);
    }
    if (s->DesiredState == state) {
      out = *s;
      return errUnchanged;
    }
    s->DesiredState = std::string(state);
    s->UpdatedAt = clock_->Now();
    out = *s;
    return {};
  });
  if (err) return std::unexpected(err);
  return out;
}

// After a disable at epoch 5, SetDesired to "on" at 5 is refused as contradictory; turning the
// share on takes EnableAtCurrentEpoch with 5 or a newer epoch.
base::Result<LocalShare> LocalShareRegistry::DisableAtCurrentEpoch(const base::Context& ctx,
                                                                   std::string_view selector, uint64_t epoch) const {
  return setDesiredAtCurrentEpoch(ctx, selector, epoch, "off", "disable");
}

base::Result<LocalShare> LocalShareRegistry::EnableAtCurrentEpoch(const base::Context& ctx, std::string_view selector,
                                                                  uint64_t epoch) const {
  return setDesiredAtCurrentEpoch(ctx, selector, epoch, "on", "enable");
}

// Points one share at a new target and turns it on, even if it was off. The epoch must be strictly
// higher, which also makes it positive, as "on" requires.
base::Result<LocalShare> LocalShareRegistry::Retarget(const base::Context& ctx, std::string_view selector,
                                                      const LocalTarget& target, uint64_t epoch) const {
  LocalShare out;
  base::Error err = update(ctx, [&](localSharesState& st) -> base::Error {
    LocalShare* s = findLocalShare(st, selector);
    if (s == nullptr) return notFound();
    if (epoch <= s->ServingEpoch) {
      return base::Errorf("refuse local target change without a newer serving epoch than %d", s->ServingEpoch);
    }
    // The edits go to a copy that is validated first, so the loaded share is replaced as a whole
    // or not at all.
    LocalShare next = *s;
    setTarget(next, target);
    next.DesiredState = "on";
    next.ServingEpoch = epoch;
    next.UpdatedAt = clock_->Now();
    if (base::Error err = validateLocalShare(&next)) return err;
    *s = next;
    out = next;
    return {};
  });
  if (err) return std::unexpected(err);
  return out;
}

// Moves the shares under a prefix to one target in a single write and returns how many changed.
// Epoch and desired state stay as they are, which sets it apart from Retarget. Both callers pass a
// parsed private target; a TCP one would clash with the prefix recorded below.
base::Result<int> LocalShareRegistry::retargetStopped(const base::Context& ctx, std::string_view owner,
                                                      std::string_view prefix, const LocalTarget& target) const {
  if (base::Error err = ValidateLocalRetargetSelector(owner, prefix)) return std::unexpected(err);
  if (base::Error err = RequireRuntimeSupervision(dir_, "external")) return std::unexpected(err);
  // The daemon lease is held throughout the change, so no other holder of it is at work while
  // targets move under an unchanged epoch. The wait is 100 milliseconds, after which the call
  // fails. The lease is taken before the registry lock.
  base::Result<ReleaseLease> lease = AcquireDaemonLeaseWithin(ctx, dir_, base::kMillisecond * 100, *clock_);
  if (!lease) return std::unexpected(lease.error());
  int count = 0;
  base::Error err = update(ctx, [&](localSharesState& st) -> base::Error {
    if (owner.empty() || st.OwnerID != owner) return base::NewError("local target conversion account owner does not match");
    if (!st.PrivateOriginPrefix.empty() && st.PrivateOriginPrefix != prefix) {
      return base::NewError("local target conversion prefix differs from the private origin namespace");
    }
    // Noted before the prefix is overwritten: recording it for the first time is a change that has
    // to be written even if no share needed moving.
    bool prefix_new = st.PrivateOriginPrefix.empty();
    st.PrivateOriginPrefix = std::string(prefix);
    for (auto& [key, s] : st.Shares) {
      // Shares already at the target are skipped, so a second run counts 0 and keeps their time
      // stamps.
      if (!s.ConnectorID.starts_with(prefix) || s.Target() == target) continue;
      setTarget(s, target);
      s.UpdatedAt = clock_->Now();
      if (base::Error err = validateLocalShare(&s)) return err;
      ++count;
    }
    if (count == 0 && !prefix_new) return errUnchanged;
    return {};
  });
  // No return lies between taking the lease and this line, so it is given back whether or not the
  // update worked. A failed release turns the result into an error.
  err = base::Join({err, (*lease)()});
  if (err) return std::unexpected(err);
  return count;
}

// The URL is parsed before the lease or a lock is taken. A pipe URL gets its own message here;
// through RetargetStoppedToUnix it fails as a URL that is not a socket.
base::Result<int> LocalShareRegistry::RetargetStoppedToPrivate(const base::Context& ctx, std::string_view owner,
                                                               std::string_view prefix,
                                                               std::string_view target_url) const {
  base::Result<LocalTarget> target = ParsePrivateTarget(target_url);
  if (!target) return std::unexpected(target.error());
  return retargetStopped(ctx, owner, prefix, *target);
}

base::Result<int> LocalShareRegistry::RetargetStoppedToUnix(const base::Context& ctx, std::string_view owner,
                                                            std::string_view prefix,
                                                            std::string_view socket_url) const {
  base::Result<LocalTarget> target = ParseUnixTarget(socket_url);
  if (!target) return std::unexpected(target.error());
  return retargetStopped(ctx, owner, prefix, *target);
}

// A selector without a match gives ErrNotExist, kept apart from failures to read the registry. The
// share may be moved out because the state belongs to this read.
base::Result<LocalShare> LocalShareRegistry::Get(const base::Context& ctx, std::string_view selector) const {
  std::optional<LocalShare> out;
  if (base::Error err = read(ctx, [&](localSharesState& st) {
        if (LocalShare* s = findLocalShare(st, selector)) out = std::move(*s);
      })) {
    return std::unexpected(err);
  }
  if (!out) return std::unexpected(notFound());
  return *out;
}

namespace {

// Empties the records but leaves their entries in the map, so the state must not be used for its
// shares afterwards. The list follows the key order.
std::vector<LocalShare> takeShares(localSharesState& st) {
  std::vector<LocalShare> out;
  out.reserve(st.Shares.size());
  for (auto& [key, s] : st.Shares) out.push_back(std::move(s));
  return out;
}

}  // namespace

base::Result<std::vector<LocalShare>> LocalShareRegistry::List(const base::Context& ctx) const {
  std::vector<LocalShare> out;
  if (base::Error err = read(ctx, [&](localSharesState& st) { out = takeShares(st); })) return std::unexpected(err);
  return out;
}

// Owner and shares come from one load and so belong together. Calling OwnerID and then List could
// straddle a change.
base::Result<LocalSharesSnapshot> LocalShareRegistry::Snapshot(const base::Context& ctx) const {
  LocalSharesSnapshot out;
  if (base::Error err = read(ctx, [&](localSharesState& st) {
        out.OwnerID = std::move(st.OwnerID);
        out.Shares = takeShares(st);
      })) {
    return std::unexpected(err);
  }
  return out;
}

// Deleting a share that is not there succeeds without a write, so the call can be repeated. The
// owner and the private prefix stay recorded after the last share is gone.
base::Error LocalShareRegistry::Delete(const base::Context& ctx, std::string_view selector) const {
  return update(ctx, [&](localSharesState& st) -> base::Error {
    LocalShare* s = findLocalShare(st, selector);
    if (s == nullptr) return errUnchanged;
    st.Shares.erase(s->ResourceID);
    return {};
  });
}

base::Error LocalShareRegistry::ValidateTarget(const base::Context& ctx, std::string_view connector_id,
                                               const LocalTarget& target) const {
  // The probe carries the target and no identity, which lets the checks of a full definition be
  // used for a target alone.
  LocalShare probe;
  setTarget(probe, target);
  if (privateOrigin(probe)) {
    base::Result<LocalTarget> parsed = ParsePrivateTarget(probe.TargetURL);
    if (!parsed) return parsed.error();
    if (probe.Target() != *parsed) {
      return base::NewError("local private target must match its recorded transport and exclude other transports");
    }
  } else if (base::Error err = validateTCPTarget(probe)) {
    return err;
  }
  std::string prefix;
  if (base::Error err = read(ctx, [&](localSharesState& st) { prefix = std::move(st.PrivateOriginPrefix); })) {
    return err;
  }
  // The same rule as in the check of the whole state, applied early so that a caller learns of it
  // before storing. The prefix was read under a lock that is released by now, so the check at
  // write time remains the deciding one.
  if (!prefix.empty() && connector_id.starts_with(prefix) && target.SocketPath.empty() && target.PipeName.empty()) {
    return base::NewError("private origin shares require private transport");
  }
  return {};
}

// Any stat failure counts as not present, including a directory that may not be searched. Where
// that difference matters, ReadLocalSharesIfPresent reports it.
bool LocalSharesPresent(std::string_view dir) {
  return base::fs::StatAt(base::fs::kCwd, localSharesPath(base::TrimSpace(dir))).has_value();
}

// The flag tells an absent registry from an empty one. The stat comes before the lock, so an
// absent file is answered without locking. If the file goes away between the two steps, the result
// is an empty list with the flag still true.
base::Result<std::pair<std::vector<LocalShare>, bool>> ReadLocalSharesIfPresent(const base::Context& ctx,
                                                                                 std::string_view dir_in) {
  std::string dir(base::TrimSpace(dir_in));
  if (dir.empty()) return std::unexpected(base::NewError("local share registry directory is empty"));
  base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, localSharesPath(dir));
  if (!st) {
    if (base::ErrnoOf(st.error()) == ENOENT) return std::pair{std::vector<LocalShare>{}, false};
    return std::unexpected(base::Errorf("inspect local share registry: %w", st.error()));
  }
  // The registry is built directly and not through OpenLocalShareRegistry, so this path does not
  // itself prepare the directory.
  base::Result<std::vector<LocalShare>> shares = LocalShareRegistry(dir, &base::RealClock()).List(ctx);
  if (!shares) return std::unexpected(shares.error());
  return std::pair{std::move(*shares), true};
}

// Takes the daemon lock and gives up after the wait measured on the given clock, or earlier if ctx
// ends. The caller ends the lease by calling it, as retargetStopped does.
base::Result<ReleaseLease> AcquireDaemonLeaseWithin(const base::Context& ctx, std::string_view dir,
                                                    base::Duration wait, base::Clock& clock) {
  if (base::Error err = EnsureDirMode(dir)) return std::unexpected(err);
  auto [bounded, cancel] = base::WithClockTimeout(ctx, clock, wait);
  base::Result<ReleaseFunc> release = acquireNamedStateLock(bounded, dir, "daemon.lock", clock);
  // Ends the derived context on success and failure alike; the caller's own context is not
  // affected.
  cancel();
  if (!release) return std::unexpected(base::Errorf("cannot obtain exclusive daemon ownership: %w", release.error()));
  return ReleaseLease(std::move(*release));
}

}  // namespace cli::local::state
