/*
 * Decides whether an assignment or hub endpoint has an acceptable form, and moves these records to
 * and from JSON. Reading is lenient and judging is separate: the readers fill plain structs, and
 * the validators then refuse whatever was absent or malformed. Hub and cell endpoints share one
 * host rule, one port and one key decoder, with the error kind or message chosen by the caller's
 * path. Exact object reading first walks the structure, then parses, so that ambiguous JSON is
 * refused before its members are handed out.
 */
#include "sdk/zarn/agent/assignment.h"

#include <arpa/inet.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/x25519key/x25519key.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/json_structure.h"

namespace sdk::zarn {
namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One letter is enough here, and the first character must be a letter: "a" passes, "1a" fails,
// though "1a" is a valid agent id. The empty test must come first, because front() and back() need
// a character.
bool validCellID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (id.front() < 'a' || id.front() > 'z' || id.back() == '-') return false;
  for (char c : id) {
    if (!lowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

bool parsesAsIP(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
  // 16-byte buffer fits the larger of the two results, an IPv6 address.
  std::string s(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!lowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool knownRegistrationKeyKind(std::string_view kind) {
  return kind == "agent" || kind == "account" || kind == "bootstrap" ||
         kind == "connector_bootstrap";
}

bool sameAgentAssignment(const AgentAssignment* a, const AgentAssignment* b) {
  // With a null on either side, comparing the pointers gives true only when both are null, and
  // nothing is dereferenced.
  if (a == nullptr || b == nullptr) return a == b;
  return a->CellID == b->CellID && a->AssignmentGeneration == b->AssignmentGeneration &&
         a->EndpointRevision == b->EndpointRevision &&
         sameInstant(a->LeaseExpiresAt, b->LeaseExpiresAt) &&
         a->Endpoint.Host == b->Endpoint.Host && a->Endpoint.Port == b->Endpoint.Port &&
         a->Endpoint.ServerPublicKeyB64 == b->Endpoint.ServerPublicKeyB64;
}

base::Error validateAssignmentAgentID(std::string_view id) {
  if (id.size() < 2 || id.size() > 64) {
    return base::Errorf("%w: agent id must be 2-64 characters", ErrInvalidAssignmentConfig);
  }
  // The length check above guarantees that front() and back() exist. Testing both ends separately
  // leaves hyphens legal only inside, so "a-1" passes and "a-" fails.
  if (!lowerOrDigit(id.front()) || !lowerOrDigit(id.back())) {
    return base::Errorf("%w: agent id must start and end with a lowercase letter or digit",
                        ErrInvalidAssignmentConfig);
  }
  for (char c : id) {
    if (!lowerOrDigit(c) && c != '-') {
      return base::Errorf("%w: agent id may contain only lowercase letters, digits, and hyphens",
                          ErrInvalidAssignmentConfig);
    }
  }
  return {};
}

base::Error validateAssignmentEndpointHost(std::string_view host, std::string_view name,
                                           const base::Kind& kind) {
  auto notCanonical = [&] {
    return base::Errorf("%w: %s: host must be a canonical lowercase DNS name", kind, name);
  };
  if (host.empty() || host.size() > 253 || host.back() == '.' || parsesAsIP(host)) {
    return notCanonical();
  }
  for (std::string_view label : base::Split(host, ".")) {
    if (!validLabel(label)) return notCanonical();
  }
  for (std::string_view apex : kAgentEndpointApexDomains) {
    // The character before the suffix must be a dot. For the 9-character apex "zarn.test",
    // "a.zarn.test" has 11 characters and a dot at index 1, so it passes; "xyzarn.test" has 'y'
    // there and fails. The length test refuses the bare apex and keeps the index from wrapping
    // below zero.
    if (host.size() > apex.size() + 1 && base::HasSuffix(host, apex) &&
        host[host.size() - apex.size() - 1] == '.') {
      return {};
    }
  }
  return base::Errorf("%w: %s: host must be below a Ombrix-owned DNS apex", kind, name);
}

base::Error invalidAssignmentResponse(std::string_view name) {
  return base::Errorf("%w: invalid %s", ErrAssignmentResponseInvalid, name);
}

base::Result<std::array<uint8_t, 32>> decodeAssignmentServerPublicKey(std::string_view text) {
  auto key = x25519key::DecodeCanonicalBase64(text);
  // The decoder's cause is dropped, unlike in validateHubEndpoint, so a bad cell key gives the
  // same message as a wrong cell port.
  if (!key) return std::unexpected(invalidAssignmentResponse("assignment endpoint"));
  return *key;
}

base::Error validatePersistedAgentAssignment(const AgentAssignment* a) {
  // The null test must stay first, since everything after it dereferences a. Members that were
  // absent from the JSON fail in this sequence too: an empty cell id here, then a zero generation
  // or revision, then a zero lease time.
  if (a == nullptr || !validCellID(a->CellID)) return invalidAssignmentResponse("assignment");
  if (a->AssignmentGeneration <= 0 || a->EndpointRevision <= 0) {
    return invalidAssignmentResponse("assignment");
  }
  if (a->LeaseExpiresAt.IsZero()) return invalidAssignmentResponse("assignment");
  if (base::Error err = validateAssignmentEndpointHost(a->Endpoint.Host, "assignment endpoint",
                                                       ErrAssignmentResponseInvalid)) {
    return err;
  }
  if (a->Endpoint.Port != kAgentEndpointPort) {
    return invalidAssignmentResponse("assignment endpoint");
  }
  auto key = decodeAssignmentServerPublicKey(a->Endpoint.ServerPublicKeyB64);
  if (!key) return key.error();
  return {};
}

base::Error validateHubEndpoint(std::string_view host, int64_t port, std::string_view keyB64,
                                const base::Kind& kind) {
  if (base::Error err = validateAssignmentEndpointHost(host, "hub host", kind)) return err;
  if (port != kAgentEndpointPort) {
    return base::Errorf("%w: unsupported hub UDP port %d (want %d)", kind, port,
                        kAgentEndpointPort);
  }
  auto key = x25519key::DecodeCanonicalBase64(keyB64);
  // Wraps two errors, so a caller can match kind and still see why the key was refused.
  if (!key) return base::Errorf("%w: invalid hub server public key: %w", kind, key.error());
  return {};
}

base::Error assignmentJSONStructureError(const base::Error& walkError) {
  const auto* s = base::As<jsonStructureError>(walkError);
  // Errors from outside the structure walk pass through unchanged; only the walker's own type is
  // reworded.
  if (s == nullptr) return walkError;
  switch (s->kind()) {
    case jsonStructureKind::kNotObject:
      return base::NewError("top-level value must be an object");
    case jsonStructureKind::kKeyNotString:
      return base::NewError("object key is not a string");
    case jsonStructureKind::kDuplicateKey:
      return base::Errorf("duplicate field %q", s->key());
    case jsonStructureKind::kTooDeep:
      return base::Errorf("JSON nesting exceeds %d levels", 64);
    case jsonStructureKind::kUnclosedObject:
      return base::NewError("unterminated JSON object");
    case jsonStructureKind::kUnclosedArray:
      return base::NewError("unterminated JSON array");
    case jsonStructureKind::kUnexpectedClose:
      return base::NewError("unexpected closing JSON delimiter");
    case jsonStructureKind::kTrailingData:
      return base::NewError("trailing JSON value");
    default:
      // Kinds without a wording of their own give their underlying cause when there is one,
      // otherwise the original error, so a failure is never turned into success.
      return s->cause() ? s->cause() : walkError;
  }
}

base::Result<std::map<std::string, std::string, std::less<>>> exactObjectFields(
    std::string_view data) {
  if (!base::unicode::ValidString(data)) {
    return std::unexpected(base::NewError("JSON is not valid UTF-8"));
  }
  jsonStructureOptions options;
  options.requireObject = true;
  options.useNumber = true;
  // The documented limit of 64 levels counts the top object, hence 63 here and 64 in the kTooDeep
  // message. Change the two together.
  options.maxContainerDepth = 63;
  auto walked = walkJSONStructure(data, options);
  if (!walked) return std::unexpected(assignmentJSONStructureError(walked.error()));
  base::json::Options parseOptions;
  auto value = base::json::Parse(data, parseOptions);
  if (!value) return std::unexpected(value.error());
  std::map<std::string, std::string, std::less<>> fields;
  // The walk has already refused repeated keys, so no earlier member is overwritten here. Values
  // are copied as raw text, which leaves their types for the caller to check.
  for (const auto& m : value->Members()) fields.insert_or_assign(m.key, std::string(m.value.Raw()));
  return fields;
}

void readAgentAssignment(base::json::ObjectReader& r, AgentAssignment& a) {
  // Absent members read as zero values; the validators judge them.
  r.Optional("cell_id", &a.CellID);
  r.Optional("assignment_generation", &a.AssignmentGeneration);
  r.Optional("endpoint_revision", &a.EndpointRevision);
  readTimestamp(r, "lease_expires_at", &a.LeaseExpiresAt, false);
  r.Optional("nhp_udp_endpoint", [&](base::json::ObjectReader& e) {
    e.Optional("host", &a.Endpoint.Host);
    e.Optional("port", &a.Endpoint.Port);
    e.Optional("server_public_key_b64", &a.Endpoint.ServerPublicKeyB64);
  });
}

// The keys must match those in readAgentAssignment. A name changed on one side only would read
// back as a zero value, and the failure would show up later, in validation.
void writeAgentAssignment(base::json::Writer& w, const AgentAssignment& a) {
  w.BeginObject();
  w.Member("cell_id", a.CellID);
  w.Member("assignment_generation", a.AssignmentGeneration);
  w.Member("endpoint_revision", a.EndpointRevision);
  writeTimestamp(w, "lease_expires_at", a.LeaseExpiresAt);
  w.Key("nhp_udp_endpoint").BeginObject();
  w.Member("host", a.Endpoint.Host);
  w.Member("port", a.Endpoint.Port);
  w.Member("server_public_key_b64", a.Endpoint.ServerPublicKeyB64);
  w.EndObject();
  w.EndObject();
}

// Accepts whatever strings are present. An absent kind reads as empty, which
// knownRegistrationKeyKind refuses.
void readAssignmentRegistration(base::json::ObjectReader& r, AssignmentRegistration& reg) {
  r.Optional("key_id", &reg.KeyID);
  r.Optional("key_kind", &reg.KeyKind);
}

void writeAssignmentRegistration(base::json::Writer& w, const AssignmentRegistration& reg) {
  w.BeginObject();
  w.Member("key_id", reg.KeyID);
  w.Member("key_kind", reg.KeyKind);
  w.EndObject();
}

}  // namespace sdk::zarn
