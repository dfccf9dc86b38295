// A registered agent's knock: its bodies and the reading of the cell's ACK.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/net/addr.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/completion.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/native_session_operation.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/json_structure.h"
#include "sdk/zarn/knock.h"
#include "sdk/zarn/links/portal.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

// Covers C0 controls, DEL and the C1 block U+0080 to U+009F, so U+0085 is refused while U+00A0
// passes.
bool controlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// The ACK as read: each member records whether it appeared.
struct nativeAgentKnockACK {
  // Optional keeps an absent member apart from an empty string, a difference the reply checks rely
  // on: a deny ACK with "agentAddr":"" still counts as carrying agentAddr.
  std::optional<std::string> errCode, errMsg, operationID, bindingSHA256, cellID, runID, aspToken,
      agentAddr, redirectURL;
  std::optional<int64_t> issuedAtMillis;
  nhpSessionIDJSON sessID;
  nhpOpenTimeJSON opnTime;
  bool runAttemptPresent = false;
  uint64_t runAttempt = 0;
  // These flags are needed because an empty map alone cannot tell a missing member from one sent
  // as null or {}.
  bool resHostPresent = false, acTokensPresent = false, preActionsPresent = false;
  std::map<std::string, std::string> resHost, acTokens;
  // Set when preActions holds at least one non-null entry. {} or {"x":null} leaves it false,
  // although preActionsPresent is true in both cases.
  bool preActionRequired = false;

  // Runs on every exit from the interpreter, including rejected replies and maps that were only
  // partly filled when reading stopped.
  ~nativeAgentKnockACK() {
    for (auto& [k, v] : acTokens) base::WipeString(v);
    if (aspToken) base::WipeString(*aspToken);
  }
};

// Presence is recorded before the type is looked at, so JSON null counts as an empty map that was
// sent. On success ACKs that passes the presence check and fails later at the resource lookup; on
// deny ACKs it is enough to reject the reply.
base::Error readStringMap(const json::Value& v, bool* present,
                          std::map<std::string, std::string>* out) {
  *present = true;
  if (v.IsNull()) return {};
  if (!v.IsObject()) return base::NewError("must be a JSON object");
  for (const json::Member& m : v.Members()) {
    // The error names the key and leaves the value out, since these maps can hold access tokens.
    // Entries read before the bad one stay in the output map, where the owning ACK's destructor
    // wipes them.
    if (!m.value.IsString())
      return base::Errorf("map entry %q: %w", m.key, base::NewError("must be a JSON string"));
    (*out)[m.key] = std::string(m.value.Text());
  }
  return {};
}

// Checks the shape of each member and stores it; whether the combination makes sense for a deny or
// a success is decided in interpretNativeAgentKnockReply. Reading stops at the first bad member,
// so the ACK may be partly filled when an error comes back.
base::Error readACKMembers(const json::Value& root, nativeAgentKnockACK& ack) {
  if (root.IsNull()) return base::Error(ErrMalformedPlatformReply);  // told apart by the caller
  if (!root.IsObject()) return base::NewError("not an object");
  for (const json::Member& m : root.Members()) {
    const json::Value& v = m.value;
    // Shared reader for the text members. Null is refused rather than treated as absent, so a
    // value present in the optional came from a real JSON string.
    auto text = [&](std::optional<std::string>* out) -> base::Error {
      if (v.IsNull()) return base::NewError("must not be JSON null");
      if (!v.IsString()) return base::NewError("wrong type");
      *out = std::string(v.Text());
      return {};
    };
    base::Error err;
    if (m.key == "errCode")
      err = text(&ack.errCode);
    else if (m.key == "errMsg")
      err = text(&ack.errMsg);
    else if (m.key == "operation_id")
      err = text(&ack.operationID);
    else if (m.key == "binding_sha256")
      err = text(&ack.bindingSHA256);
    else if (m.key == "cellId")
      err = text(&ack.cellID);
    else if (m.key == "runId")
      err = text(&ack.runID);
    else if (m.key == "aspToken")
      err = text(&ack.aspToken);
    else if (m.key == "agentAddr")
      err = text(&ack.agentAddr);
    else if (m.key == "redirectUrl")
      err = text(&ack.redirectURL);
    else if (m.key == "sessIssuedAtMillis") {
      if (v.IsNull()) return base::NewError("must not be JSON null");
      // The number is parsed from its raw text as a signed 64-bit integer, and a quoted "123" is
      // refused. The sign is not checked here; the success path later requires a value above zero.
      auto n = v.IsNumber() ? json::ParseInt64(v.Raw())
                            : base::Result<int64_t>(std::unexpected(base::NewError("type")));
      if (!n) return n.error();
      ack.issuedAtMillis = *n;
    } else if (m.key == "sessId") {
      auto n = decodeNHPUnsignedMember(v, "NHP session id", std::numeric_limits<uint64_t>::max());
      if (!n) return n.error();
      ack.sessID = {*n, true};
    } else if (m.key == "runAttempt") {
      auto n = decodeNHPUnsignedMember(v, "NHP run attempt", std::numeric_limits<uint64_t>::max());
      if (!n) return n.error();
      ack.runAttemptPresent = true;
      ack.runAttempt = *n;
    } else if (m.key == "opnTime") {
      // The limit is the uint32 maximum so that the narrowing cast below cannot drop bits.
      auto n = decodeNHPUnsignedMember(v, "NHP open time", std::numeric_limits<uint32_t>::max());
      if (!n) return n.error();
      ack.opnTime = {static_cast<uint32_t>(*n), true};
    } else if (m.key == "resHost") {
      err = readStringMap(v, &ack.resHostPresent, &ack.resHost);
    } else if (m.key == "acTokens") {
      err = readStringMap(v, &ack.acTokensPresent, &ack.acTokens);
    } else if (m.key == "preActions") {
      ack.preActionsPresent = true;
      if (v.IsNull()) return base::NewError("must be a JSON object, not null");
      if (!v.IsObject()) return base::NewError("must be a JSON object");
      // One non-null entry is enough, and later null entries cannot clear the flag again.
      for (const json::Member& a : v.Members())
        ack.preActionRequired = ack.preActionRequired || !a.value.IsNull();
    } else {
      // The member set is closed and names match by exact case, so "runID" in place of "runId"
      // fails the whole ACK. A new ACK member therefore has to be added here before a cell may
      // send it.
      return base::NewError("unknown field");
    }
    if (err) return err;
  }
  return {};
}

// The ACK carries access tokens: its parse tree is wiped once read.
base::Error readACK(std::string_view body, nativeAgentKnockACK& ack) {
  // This must precede the read, because readACKMembers assigns on each occurrence: with two
  // errCode members the later one would silently win and could turn a deny into a success.
  if (base::Error err = rejectDuplicateJSONKeys(
          body, {errDuplicateAgentKnockACKField, errPlatformReplyNesting})) {
    return err;
  }
  auto root = json::Parse(body);
  if (!root) return root.error();
  base::Error err = readACKMembers(*root, ack);
  // Wiped before the error is looked at, so a tree that failed half way is cleared as well. The
  // ACK holds its own string copies and does not depend on the tree afterwards.
  wipeJSONTree(*root);
  return err;
}

base::Error invalid(std::string_view what) {
  return invalidNativeProducerReply(ErrMalformedPlatformReply, what);
}

}  // namespace

// Each result object clears its own copy of the token, so a caller that copies ACToken out becomes
// responsible for wiping that copy.
NativeKnockResult::~NativeKnockResult() { base::WipeString(ACToken); }

// The checks run from coarse to fine and the first failure decides the message. Messages carry the
// field name and not the value.
base::Error validateNativeKnockIdentity(std::string_view name, std::string_view value) {
  const base::Kind& kind = ErrInvalidNativeKnockInput;
  if (base::TrimSpace(value).empty()) return base::Errorf("%w: %s must not be blank", kind, name);
  // Refused rather than trimmed, so the identity that was validated is byte for byte the one that
  // gets encoded.
  if (base::TrimSpace(value) != value)
    return base::Errorf("%w: %s must not have surrounding whitespace", kind, name);
  // Must come before the rune loop, which depends on well-formed sequences to advance by the right
  // size.
  if (!base::unicode::ValidString(value))
    return base::Errorf("%w: %s must be valid UTF-8", kind, name);
  // Trimming looks at the ends alone, so this loop is what catches an inner control character such
  // as the tab in "a\tb".
  for (size_t i = 0; i < value.size();) {
    base::unicode::Decoded d = base::unicode::DecodeRune(value.substr(i));
    if (controlRune(d.rune))
      return base::Errorf("%w: %s must not contain control characters", kind, name);
    i += d.size;
  }
  return {};
}

bool validNativeAgentACKAddress(std::string_view addr) {
  auto ap = base::net::ParseAddrPort(addr);
  return ap.has_value() && ap->Port() != 0 && ap->Addr().Zone().empty();
}

// Builds the JSON body shared by plain knocks, knocks bound to an operation and recovery knocks. A
// null op gives a plain body; recover needs an op. The result holds the encoded bytes, and the
// callers here wipe them after sending.
base::Result<base::SecretBytes> marshalNativeSessionApplicationBody(
    std::string_view agentID, std::string_view knockResourceID, std::string_view runID,
    uint64_t runAttempt, std::string_view protectedResourceID, const NativeSessionOperation* op,
    bool recover, int headerType) {
  const base::Kind& kind = ErrInvalidNativeKnockInput;
  if (headerType != relayknock::nhpwire::TypeKnock &&
      headerType != relayknock::nhpwire::TypeReknock) {
    return std::unexpected(base::Errorf("%w: unsupported native session header type", kind));
  }
  if (base::Error err = ValidateCycleRunID(runID))
    return std::unexpected(base::Errorf("%w: %w", kind, err));
  // Zero is reserved as "no attempt": the reply check also refuses an expected attempt of zero, so
  // such a knock could not be completed.
  if (runAttempt == 0)
    return std::unexpected(base::Errorf("%w: run attempt must be positive", kind));
  if (base::Error err = validateNativeKnockIdentity("agent id", agentID))
    return std::unexpected(err);
  if (base::Error err = validateNativeKnockIdentity("knock resource id", knockResourceID))
    return std::unexpected(err);
  if (op != nullptr) {
    // The operation repeats values that also arrive as arguments, and all five must agree.
    // Otherwise the body could name one run or resource while its operation_id and binding_sha256
    // stand for another.
    if (validateNativeSessionOperation(*op) || op->AgentID != agentID ||
        op->ResourceID != knockResourceID || op->RunID != runID || op->RunAttempt != runAttempt ||
        op->ProtectedResourceID != protectedResourceID) {
      return std::unexpected(base::Error(ErrInvalidNativeSessionOperation));
    }
  } else if (recover) {
    return std::unexpected(base::Error(ErrInvalidNativeSessionOperation));
  }
  json::Writer w;
  w.BeginObject()
      .Member("headerType", int64_t{headerType})
      .Member("usrId", agentID)
      .Member("devId", agentID)
      .Member("aspId", std::string_view("agent"))
      .Member("resId", knockResourceID)
      .Member("runId", runID)
      .Member("runAttempt", runAttempt);
  // Left out when empty instead of being sent as "", so the two cases produce different bodies.
  if (!protectedResourceID.empty()) w.Member("protected_resource_id", protectedResourceID);
  if (op != nullptr) {
    // Sent for any bound knock, whether it recovers or not; the usrData action below is what sets
    // a recovery body apart.
    w.Member("operation_id", std::string_view(op->OperationID))
        .Member("binding_sha256", std::string_view(op->BindingSHA256))
        .Member("owner_id", std::string_view(op->OwnerID))
        .Member("prepared_at_ms", op->PreparedAtMillis)
        .Member("expires_at_ms", op->ExpiresAtMillis);
    if (recover) {
      w.Key("usrData")
          .BeginObject()
          .Member("native_session_operation_action", std::string_view("recover"))
          .EndObject();
    }
  }
  w.EndObject();
  base::Result<std::string> text = w.Finish();
  if (!text)
    return std::unexpected(base::Errorf("zarn: encode native knock body: %w", text.error()));
  base::SecretBytes body = base::SecretBytes::Take(*text);
  // Measured on the encoded bytes, since JSON escaping can make the body longer than its inputs. A
  // body of exactly the maximum length is allowed.
  if (body.size() > kNativeKnockMaxBody) {
    return std::unexpected(base::Errorf("%w: encoded body exceeds NHP maximum of %d bytes", kind,
                                        kNativeKnockMaxBody));
  }
  return body;
}

// Turns a reply into a result or an error in stages: packet type, JSON shape, errCode, then either
// the deny rules or the success rules. Everything a caller gets out has been compared with the
// expectation, so new ACK members should be checked here before they are copied to the result.
base::Result<NativeKnockResult> interpretNativeAgentKnockReply(
    const relayknock::Reply* reply, std::string_view knockResourceID,
    const nativeKnockExpectation& expect) {
  const base::Kind& kind = ErrMalformedPlatformReply;
  if (reply == nullptr) return std::unexpected(base::Errorf("%w: native knock reply is nil", kind));
  // A cookie challenge is reported as a busy platform and not as a malformed reply, and its body
  // is not parsed.
  if (reply->IsCookieChallenge()) return std::unexpected(base::Error(ErrPlatformBusy));
  if (!reply->IsACK())
    return std::unexpected(
        base::Errorf("%w: unexpected native knock reply type %d", kind, reply->Type));
  nativeAgentKnockACK ack;
  const std::string_view body(reinterpret_cast<const char*>(reply->Body.span().data()),
                              reply->Body.size());
  if (base::Error err = readACK(body, ack)) {
    // Separates the null-document case, which readACKMembers marks with this kind, from other read
    // failures. Those go through the common invalid-reply wrapper, without the parser's detail.
    if (base::Is(err, kind))
      return std::unexpected(base::Errorf("%w: native knock ACK must be an object", kind));
    return std::unexpected(invalid("native knock ACK"));
  }
  if (!ack.errCode)
    return std::unexpected(base::Errorf("%w: native knock ACK field errCode is missing", kind));
  const std::string& code = *ack.errCode;
  // Padding is refused before the comparison with "0"; otherwise " 0" would fall into the deny
  // branch.
  if (base::TrimSpace(code) != code)
    return std::unexpected(base::Errorf("%w: native knock ACK errCode is not canonical", kind));
  if (code.empty()) return std::unexpected(invalid("native knock ACK errCode"));

  // A deny must be unambiguous: any trace of a granted session makes the reply malformed, and the
  // deny code is then not reported to the caller.
  if (code != "0") {
    if (ack.sessID.Present || ack.cellID || ack.issuedAtMillis || ack.runID ||
        ack.runAttemptPresent) {
      return std::unexpected(invalid("native knock deny ACK session id"));
    }
    // The open time has to be present and zero; leaving it out is not accepted as meaning zero.
    if (!ack.opnTime.Present || ack.opnTime.Value != 0)
      return std::unexpected(invalid("native knock deny ACK open time"));
    if (!isCanonicalKnockDenyCode(code))
      return std::unexpected(invalid("native knock ACK errCode"));
    // A deny must explain itself with a non-empty, trimmed errMsg and carry none of the access
    // members. Presence alone counts, so "resHost":null or "preActions":{} also fails.
    if (!ack.errMsg || ack.errMsg->empty() || base::TrimSpace(*ack.errMsg) != *ack.errMsg ||
        ack.resHostPresent || ack.agentAddr || ack.acTokensPresent || ack.aspToken ||
        ack.preActionsPresent || ack.redirectURL) {
      return std::unexpected(invalid("native knock deny ACK field set"));
    }
    // These two codes answer for a specific operation, so they must echo both of its identifiers.
    // An absent optional compares unequal to a string, so a missing echo fails too. With no
    // expected operation the code is refused, which keeps a plain knock from receiving an
    // operation's outcome.
    if (code == "52029" || code == "52030") {
      if (expect.operationID.empty() || expect.bindingSHA256.empty() ||
          ack.operationID != expect.operationID || ack.bindingSHA256 != expect.bindingSHA256) {
        return std::unexpected(invalid("native operation recovery deny ACK binding"));
      }
    } else if (ack.operationID || ack.bindingSHA256) {
      return std::unexpected(invalid("native knock deny ACK operation binding"));
    }
    return std::unexpected(NewServerDenyError(code));
  }

  // The table order decides which name is reported when several are missing: with sessId and
  // acTokens both absent, the error names sessId. The later dereference of agentAddr depends on
  // this check.
  const std::pair<bool, std::string_view> required[] = {{ack.resHostPresent, "resHost"},
                                                        {ack.sessID.Present, "sessId"},
                                                        {ack.opnTime.Present, "opnTime"},
                                                        {ack.agentAddr.has_value(), "agentAddr"},
                                                        {ack.acTokensPresent, "acTokens"}};
  for (const auto& [present, name] : required) {
    if (!present)
      return std::unexpected(base::Errorf("%w: native knock ACK field %s is missing", kind, name));
  }
  if (ack.sessID.Value == 0)
    return std::unexpected(base::Errorf("%w: success ACK carried a zero NHP session id", kind));
  if (ack.opnTime.Value == 0)
    return std::unexpected(base::Errorf("%w: success ACK carried an invalid open time", kind));
  // Echoing is all or nothing. One identifier without the other satisfies neither condition. A
  // matching pair is accepted for recovery alone, so a normal knock that carries an operation must
  // still get a success ACK with neither member.
  const bool noEcho = !ack.operationID && !ack.bindingSHA256;
  const bool recoveryEcho = expect.recovery && ack.operationID == expect.operationID &&
                            ack.bindingSHA256 == expect.bindingSHA256 &&
                            !expect.operationID.empty();
  // errMsg must be absent on success; even an empty string makes the reply malformed.
  if (ack.errMsg || !(noEcho || recoveryEcho) || !validNativeAgentACKAddress(*ack.agentAddr)) {
    return std::unexpected(invalid("native knock success ACK field set"));
  }
  // Nothing here can carry out a pre-access action, so a required one fails the knock instead of
  // returning a token that was granted on a condition.
  if (ack.preActionRequired) {
    return std::unexpected(
        base::Errorf("%w: native knock ACK requires an unsupported pre-access action", kind));
  }
  // Both maps are looked up by the resource that was asked for. Entries for other resources are
  // ignored, and a token without a matching host, or the reverse, is not usable.
  auto token = ack.acTokens.find(std::string(knockResourceID));
  auto host = ack.resHost.find(std::string(knockResourceID));
  if (token == ack.acTokens.end() || host == ack.resHost.end() || token->second.empty() ||
      host->second.empty() || base::TrimSpace(token->second) != token->second ||
      base::TrimSpace(host->second) != host->second) {
    return std::unexpected(base::Errorf(
        "%w: success ACK missing canonical token or resource host for requested resource", kind));
  }
  // Ties the session to this request: cell, run and attempt must equal what was expected, and the
  // issue time must be positive. For example, a reply for attempt 2 is refused when attempt 3 was
  // sent, so an answer to an earlier attempt cannot be taken for this one.
  if (!ack.cellID || !ack.issuedAtMillis || !ack.runID || !ack.runAttemptPresent ||
      ack.cellID->empty() || *ack.cellID != expect.cellID || *ack.issuedAtMillis <= 0 ||
      *ack.runID != expect.runID || expect.runAttempt == 0 || ack.runAttempt != expect.runAttempt) {
    return std::unexpected(invalid("native knock ACK session receipt"));
  }
  NativeKnockResult out;
  // This is a copy; the ACK's own token map is wiped when the function returns, and the result
  // wipes this one in its destructor.
  out.ACToken = token->second;
  out.ResourceHost = host->second;
  out.OpenTime = ack.opnTime.Value;
  out.SessionID = ack.sessID.Value;
  out.AgentAddr = *ack.agentAddr;
  // The receipt's agentID and endpoint are not known here. KnockRegisteredAgent and
  // RecoverNativeSessionOperation fill them in afterwards.
  out.SessionReceipt.CellID = *ack.cellID;
  out.SessionReceipt.SessionID = ack.sessID.Value;
  out.SessionReceipt.SessionIssuedAtMillis = *ack.issuedAtMillis;
  out.SessionReceipt.RunID = *ack.runID;
  out.SessionReceipt.RunAttempt = ack.runAttempt;
  return out;
}

base::Result<NativeKnockResult> consumeNativeAgentKnockReply(relayknock::Reply* reply,
                                                             std::string_view knockResourceID,
                                                             const nativeKnockExpectation& expect) {
  base::Result<NativeKnockResult> out =
      interpretNativeAgentKnockReply(reply, knockResourceID, expect);
  // Wiping is done once for all outcomes, and only after interpretation, which reads the body in
  // place. The result owns its strings, so it stays valid, but the reply cannot be interpreted a
  // second time.
  if (reply != nullptr) reply->Body.Wipe();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Knocks and recovery knocks

namespace {

base::Error badOperation() { return base::Error(ErrInvalidNativeSessionOperation); }

}  // namespace

// Checks that the operation belongs to this binding: same agent, public key and credential kind.
// Time and cell are left out, which is why recovery can use this check without an assignment or a
// clock.
base::Error validateNativeSessionOperationBinding(const AgentRuntimeBinding* binding,
                                                  const NativeSessionOperation& op) {
  if (validateNativeSessionOperation(op) || binding == nullptr ||
      op.AgentID != binding->authoritativeAgentID() ||
      op.AgentPublicKeyB64 != binding->authoritativePublicKeyB64() ||
      op.CredentialKind != binding->enrollmentCredentialKind()) {
    return badOperation();
  }
  return {};
}

// Adds the conditions for starting a session now: the assignment must be for the operation's cell,
// and the time must lie within the operation's window.
base::Error validateNativeSessionOperationAdmission(const AgentRuntimeBinding* binding,
                                                    const AgentAssignment* assignment,
                                                    base::Time now,
                                                    const NativeSessionOperation& op) {
  if (validateNativeSessionOperationBinding(binding, op) || assignment == nullptr ||
      assignment->CellID != op.CellID) {
    return badOperation();
  }
  const int64_t n = now.UnixMilli();
  // The preparation time may be up to 30 s ahead of the local clock, while expiry has no
  // tolerance. With n = 1,000,000, a preparation time of 1,030,000 passes and 1,030,001 fails; an
  // expiry of 1,000,000 fails and 1,000,001 passes.
  if (n <= 0 || op.PreparedAtMillis > n + 30'000 || n >= op.ExpiresAtMillis) return badOperation();
  return {};
}

base::Result<NativeKnockResult> KnockRegisteredAgent(
    const base::Context& ctx, AgentRuntimeBinding* binding, base::ByteSpan deviceKey,
    std::string_view knockResourceID, std::string_view runID, uint64_t runAttempt,
    std::string_view protectedResourceID, const NativeSessionOperation* op, bool recover,
    const nativeSessionUDPOptions& options) {
  const base::Kind& kind = ErrInvalidNativeKnockInput;
  // The two ids must differ, so a knock cannot name its own knock resource as the protected one.
  if (validateConnectorResourceID(protectedResourceID) || protectedResourceID == knockResourceID) {
    return std::unexpected(base::Errorf(
        "%w: protected resource id must be canonical and distinct from the knock resource id",
        kind));
  }
  // Done before the session is resolved, so an operation of another agent is refused without that
  // work. The cell and time checks have to wait for the assignment.
  if (op != nullptr) {
    if (base::Error err = validateNativeSessionOperationBinding(binding, *op))
      return std::unexpected(err);
  }
  base::Result<registeredAgentSession> session =
      registeredAgentSessionEndpointWithAssignment(ctx, binding, deviceKey, options);
  if (!session) return std::unexpected(session.error());
  base::Clock& clock = *session->cfg->clock;
  if (op != nullptr) {
    // The clock is read after the session is resolved, so time spent on that step counts against
    // the operation's expiry.
    if (base::Error err = validateNativeSessionOperationAdmission(binding, &session->assignment,
                                                                  clock.Now(), *op)) {
      return std::unexpected(err);
    }
  }
  // Both bodies are prepared before anything is sent, because the transport may need the second
  // one within the same exchange. They differ only in headerType.
  auto knock = marshalNativeSessionApplicationBody(binding->AgentID, knockResourceID, runID,
                                                   runAttempt, protectedResourceID, op, recover,
                                                   relayknock::nhpwire::TypeKnock);
  if (!knock) return std::unexpected(knock.error());
  auto reknock = marshalNativeSessionApplicationBody(binding->AgentID, knockResourceID, runID,
                                                     runAttempt, protectedResourceID, op, recover,
                                                     relayknock::nhpwire::TypeReknock);
  if (!reknock) return std::unexpected(reknock.error());
  relayknock::nativeudp::Endpoint endpoint{
      session->host, session->port,
      std::vector<uint8_t>(session->serverPublicKey.begin(), session->serverPublicKey.end())};
  const base::Time start = clock.Now();
  base::Result<relayknock::Reply> reply = relayknock::nativeudp::KnockWithReknock(
      ctx, endpoint, knock->span(), reknock->span(), session->cfg->udpOptions(deviceKey));
  // Wiped right after the exchange and before the reply is examined, so each return below leaves
  // them cleared.
  knock->Wipe();
  reknock->Wipe();
  if (!reply) {
    // Silence on the first knock gets its own error type with endpoint and timing, so callers can
    // tell an unreachable endpoint from a bad answer. Other transport errors are normalized below.
    if (base::Is(reply.error(), relayknock::nativeudp::ErrInitialKnockNoReply)) {
      auto e = std::make_shared<EndpointNoReplyError>();
      e->Endpoint = endpointNoReplyAddress(session->host, session->port);
      e->Attempts = 1;
      // Clamped at zero in case the clock steps backwards during the exchange.
      e->Elapsed = std::max(clock.Now().Sub(start), base::Duration());
      e->Last = reply.error();
      // Records the context's state at this moment, so the error can show whether the context had
      // already ended.
      e->deadline = ctx.Err();
      return std::unexpected(base::Error(std::move(e)));
    }
    return std::unexpected(normalizeRelayError(reply.error(), ErrMalformedPlatformReply));
  }
  // The expected cell comes from the assignment just used. When there is an operation, the
  // admission check has already shown its cell to be the same. Recovery stays false, even with an
  // operation.
  nativeKnockExpectation expect{
      session->assignment.CellID, std::string(runID), runAttempt, "", "", false};
  if (op != nullptr) {
    expect.operationID = op->OperationID;
    expect.bindingSHA256 = op->BindingSHA256;
  }
  base::Result<NativeKnockResult> out =
      consumeNativeAgentKnockReply(&*reply, knockResourceID, expect);
  if (!out) return out;
  // Added after the reply has passed, from the local binding and the endpoint actually contacted,
  // not from anything the cell sent.
  out->SessionReceipt.agentID = binding->authoritativeAgentID();
  out->SessionReceipt.endpoint = std::move(endpoint);
  return out;
}

std::string NativeSessionOperationUnexpectedAdmissionError::Message() const {
  return "zarn: native session operation recovery returned admission authority";
}

std::vector<base::Error> NativeSessionOperationUnexpectedAdmissionError::Unwrap() const {
  return {base::Error(ErrMalformedPlatformReply)};
}

// Recovery expects to be denied: the two operation codes are its normal answers and become values,
// while other denies and failures stay errors. The codes can be relied on here because the
// interpreter has already matched the echoed identifiers.
base::Result<NativeSessionOperationRecovery> consumeNativeSessionOperationRecoveryReply(
    relayknock::Reply* reply, const NativeSessionOperation& op, base::Error* unexpected) {
  nativeKnockExpectation expect{op.CellID,      op.RunID,         op.RunAttempt,
                                op.OperationID, op.BindingSHA256, true};
  base::Result<NativeKnockResult> out = consumeNativeAgentKnockReply(reply, op.ResourceID, expect);
  if (!out) {
    if (const auto* deny = base::As<ServerDenyError>(out.error())) {
      // 52029 maps to false and 52030 to true; in both cases no admission is attached and the
      // unexpected error is left untouched.
      if (deny->ErrCode == "52029") return NativeSessionOperationRecovery{false, std::nullopt};
      if (deny->ErrCode == "52030") return NativeSessionOperationRecovery{true, std::nullopt};
    }
    return std::unexpected(out.error());
  }
  // A success ACK means the cell opened a session during recovery. The receipt is kept so the
  // caller can identify that session, but the access token is not passed on and is wiped with the
  // knock result. The condition is reported through the out parameter, since the function itself
  // returns a value.
  NativeSessionOperationRecovery rec;
  rec.UnexpectedAdmission = out->SessionReceipt;
  auto e = std::make_shared<NativeSessionOperationUnexpectedAdmissionError>();
  e->SessionReceipt = out->SessionReceipt;
  if (unexpected != nullptr) *unexpected = base::Error(std::move(e));
  return rec;
}

// Works from an endpoint given by the caller instead of the current assignment, and does not apply
// the admission time window, so an operation past its expiry can still be asked about. Both halves
// of the pair can be filled at once: an unexpected admission comes with its error.
std::pair<NativeSessionOperationRecovery, base::Error> RecoverNativeSessionOperation(
    const base::Context& ctx, AgentRuntimeBinding* binding, base::ByteSpan deviceKey,
    std::string_view host, int port, std::string_view serverPublicKeyB64,
    const nativeSessionUDPOptions& options, const NativeSessionOperation& op) {
  using Out = std::pair<NativeSessionOperationRecovery, base::Error>;
  // Local input failures, here and up to the send, all give the same plain error without saying
  // which check failed.
  if (binding == nullptr || deviceKey.size() != 32 ||
      validateRuntimeBindingIdentity(binding, deviceKey) ||
      validateNativeSessionOperationBinding(binding, op) ||
      validateAssignmentEndpointHost(host, "recovery endpoint", ErrInvalidNativeSessionOperation) ||
      port != 443) {
    return Out{{}, badOperation()};
  }
  auto serverKey = decodeAssignmentServerPublicKey(serverPublicKeyB64);
  if (!serverKey) return Out{{}, badOperation()};
  nativeAgentRuntimeConfig cfg;
  for (const auto& opt : options) {
    // A null option is refused as well as one that fails to apply; nothing has been sent at this
    // point.
    if (opt == nullptr || opt->applyAgentRuntimeOption(cfg)) return Out{{}, badOperation()};
  }
  auto knock = marshalNativeSessionApplicationBody(op.AgentID, op.ResourceID, op.RunID,
                                                   op.RunAttempt, op.ProtectedResourceID, &op, true,
                                                   relayknock::nhpwire::TypeKnock);
  auto reknock = marshalNativeSessionApplicationBody(op.AgentID, op.ResourceID, op.RunID,
                                                     op.RunAttempt, op.ProtectedResourceID, &op,
                                                     true, relayknock::nhpwire::TypeReknock);
  if (!knock || !reknock) return Out{{}, badOperation()};
  relayknock::nativeudp::Endpoint endpoint{
      std::string(host), port, std::vector<uint8_t>(serverKey->begin(), serverKey->end())};
  base::Result<relayknock::Reply> reply = relayknock::nativeudp::KnockWithReknock(
      ctx, endpoint, knock->span(), reknock->span(), cfg.udpOptions(deviceKey));
  knock->Wipe();
  reknock->Wipe();
  if (!reply) return Out{{}, normalizeRelayError(reply.error(), ErrMalformedPlatformReply)};
  base::Error unexpected;
  base::Result<NativeSessionOperationRecovery> rec =
      consumeNativeSessionOperationRecoveryReply(&*reply, op, &unexpected);
  if (!rec) return Out{{}, rec.error()};
  // The error made while reading the reply holds a receipt without agent id or endpoint. Both are
  // added to the receipt first, and then the error is built again so that the value and the error
  // carry the same complete receipt.
  if (rec->UnexpectedAdmission) {
    rec->UnexpectedAdmission->agentID = binding->authoritativeAgentID();
    rec->UnexpectedAdmission->endpoint = endpoint;
    auto e = std::make_shared<NativeSessionOperationUnexpectedAdmissionError>();
    e->SessionReceipt = *rec->UnexpectedAdmission;
    unexpected = base::Error(std::move(e));
  }
  return Out{std::move(*rec), unexpected};
}

// ---------------------------------------------------------------------------------------------
// Preparation

namespace {

// What the lease must outlast preparation by: the reference time's 125 s plus the renewal margin.
constexpr base::Duration kJournalMargin = base::kSecond * 425;

}  // namespace

// Pure preparation with no network traffic. Identity fields come from the binding and the rest
// from the input, whose cell must already equal the assignment's.
base::Result<NativeSessionOperation> prepareNativeSessionOperationForAssignment(
    const AgentRuntimeBinding* binding, base::ByteSpan deviceKey, const AgentAssignment& assignment,
    const NativeSessionOperationInput& in) {
  if (binding == nullptr || validateRuntimeBindingIdentity(binding, deviceKey) ||
      assignment.CellID.empty() || assignment.CellID != in.CellID ||
      validateNativeSessionOperationInput(in, true)) {
    return std::unexpected(badOperation());
  }
  NativeSessionOperation op;
  op.AgentID = binding->authoritativeAgentID();
  op.AgentPublicKeyB64 = binding->authoritativePublicKeyB64();
  op.CredentialKind = binding->enrollmentCredentialKind();
  op.CellID = in.CellID;
  op.ExpiresAtMillis = in.ExpiresAtMillis;
  op.OwnerID = in.OwnerID;
  op.PreparedAtMillis = in.PreparedAtMillis;
  op.ProtectedResourceID = in.ProtectedResourceID;
  op.ResourceID = in.ResourceID;
  op.RunAttempt = in.RunAttempt;
  op.RunID = in.RunID;
  // The id is derived from the public key, run id and attempt alone, so changing the resource or
  // the expiry does not enter into it; the binding hash is computed from the operation as a whole.
  auto id = nativeSessionOperationID(op.AgentPublicKeyB64, op.RunID, op.RunAttempt);
  if (!id) return std::unexpected(badOperation());
  op.OperationID = *id;
  // Must follow the assignment of all the other fields, OperationID included, because the hash is
  // taken over the operation as it stands. A field changed after this would no longer match it.
  auto hash = nativeSessionOperationBindingSHA256(op);
  if (!hash) return std::unexpected(badOperation());
  op.BindingSHA256 = *hash;
  // The finished operation goes through the same validator that the knock and recovery paths use,
  // so a mismatch shows up here and not at the first send.
  if (base::Error err = validateNativeSessionOperation(op)) return std::unexpected(err);
  return op;
}

// Makes sure the lease is long enough, then prepares an operation for whichever cell the live
// assignment names. Both outputs are optional and are written only after everything has succeeded.
base::Error PrepareLiveNativeSessionOperation(const base::Context& ctx,
                                              AgentRuntimeBinding* binding,
                                              base::ByteSpan deviceKey,
                                              const NativeSessionOperationInput& in,
                                              NativeSessionOperation* out,
                                              NativeSessionEndpoint* endpoint) {
  const base::Kind& kind = ErrInvalidNativeSessionOperation;
  // The caller must leave CellID empty, because renewal may change the assignment and the cell is
  // filled in from the live one below.
  if (binding == nullptr || deviceKey.size() != 32 || !in.CellID.empty() ||
      validateRuntimeBindingIdentity(binding, deviceKey)) {
    return badOperation();
  }
  const std::optional<AgentAssignment>& auth = binding->authoritativeAssignment();
  if (auto checked = checkedAssignment(binding, auth ? &*auth : nullptr); !checked) {
    return base::Errorf("%w: runtime binding assignment: %w", kind, checked.error());
  }
  if (base::Error err = validateContext(ctx, kind)) return err;
  if (validateNativeSessionOperationInput(in, false)) return badOperation();

  base::Clock& clock = binding->renewalClock();
  const base::Time now = clock.Now();
  // Taken before the renewal attempt, since it serves to classify a failure: a lease that was
  // still running is short of margin, whereas one that had ended is expired.
  const bool wasLive = binding->Assignment().LeaseExpiresAt.Instant.After(now);
  // Asks for an assignment judged at a time 125 s ahead, so a lease that is live now but ends
  // within that span does not qualify as it stands.
  base::Result<AgentAssignment> live =
      liveSessionAssignmentWithPolicy(binding, ctx, deviceKey, now.Add(base::kSecond * 125), true);
  if (!live) {
    const base::Error& cause = live.error();
    // The order of the tests decides the message. A lack of headroom with renewal configured comes
    // first, even if the lease had already ended; the two wasLive cases follow, and what remains
    // is reported as an expired lease.
    const bool noHeadroom = base::Is(cause, ErrAgentRuntimeAssignmentRenewalUnavailable);
    if (noHeadroom && binding->hasRenewal()) {
      return base::Errorf("%w: renewed assignment has insufficient journal margin: %w",
                          ErrNativeSessionLeaseMarginUnavailable, cause);
    }
    if (noHeadroom && wasLive) {
      return base::Errorf("%w: assignment has insufficient journal margin: %w",
                          ErrNativeSessionLeaseMarginUnavailable, cause);
    }
    if (wasLive) {
      return base::Errorf("%w: Hub renewal could not establish journal margin: %w",
                          ErrNativeSessionLeaseMarginUnavailable, cause);
    }
    return base::Errorf("%w: live assignment expired before Hub renewal: %w: %w", kind,
                        ErrAssignmentLeaseExpired, cause);
  }
  // The clock is read again here and below because renewal may have taken noticeable time since
  // the first reading.
  if (base::Error err = validateAgentAssignmentAt(&*live, clock.Now())) {
    return base::Errorf("%w: live assignment: %w", kind, err);
  }
  // The comparison is strict: with the clock at 1,000 s, a lease ending at 1,425 s is refused and
  // one ending just after it is accepted.
  if (!live->LeaseExpiresAt.Instant.After(clock.Now().Add(kJournalMargin))) {
    return base::Errorf("%w: renewed assignment has insufficient journal margin",
                        ErrNativeSessionLeaseMarginUnavailable);
  }
  // Resolved before the operation is prepared, so an assignment without a usable endpoint yields
  // no operation.
  auto ep = assignmentNativeEndpoint(&*live);
  if (!ep) return base::Errorf("%w: live assignment endpoint: %w", kind, ep.error());
  // The input is const, so the cell goes into a copy. The copy is validated again with the flag
  // set to true, where the first check used false because the cell was still empty.
  NativeSessionOperationInput withCell = in;
  withCell.CellID = live->CellID;
  base::Result<NativeSessionOperation> op =
      prepareNativeSessionOperationForAssignment(binding, deviceKey, *live, withCell);
  if (!op) return op.error();
  if (out != nullptr) *out = std::move(*op);
  if (endpoint != nullptr)
    *endpoint = {live->Endpoint.Host, static_cast<int>(live->Endpoint.Port),
                 live->Endpoint.ServerPublicKeyB64};
  return {};
}

}  // namespace sdk::zarn
