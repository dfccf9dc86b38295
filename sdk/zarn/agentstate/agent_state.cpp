/*
 * Turns the device agent's record into JSON and back, checks it on load and wipes its secret texts
 * when they are dropped. loadOrCreateAgentState takes the record from a store and runs the load
 * checks, then the key-pair check; when none is saved it makes a fresh one.
 * decodePlaintextAgentState starts from raw text instead: a strict decode, then the same load
 * checks, but no key-pair check. The load checks decide which pending records, credentials and
 * schema versions may stand together. Destruction, assignment and wipe() share one helper that
 * knows the secret fields.
 */
#include "sdk/zarn/agentstate/agent_state.h"


#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {
namespace {

// clear() alone only resets the length and can leave the characters in the buffer, so they are
// overwritten while the length still covers them.
void wipeSecret(std::string& s) {
  base::WipeString(s);
  s.clear();
}

// The destructor, both assignments and wipe() rely on this list, so a secret field added to the
// record must be added here too. Secrets inside a pending record are reached only while that
// record is present.
void wipeSecrets(agentStateFields& f) {
  wipeSecret(f.PrivateKeyB64);
  wipeSecret(f.DeviceAPIKey);
  if (f.PendingCompletion) wipeSecret(f.PendingCompletion->DeviceAPIKey);
  if (f.PendingCredentialRecovery) {
    wipeSecret(f.PendingCredentialRecovery->DeviceAPIKey);
    wipeSecret(f.PendingCredentialRecovery->RecoveryGrant);
  }
}

// The text is fixed and leaves out the decoder's own error, so nothing from the input reaches the
// message.
base::Error invalidAgentStateJSON() { return base::NewError("zarn: invalid agent state JSON"); }

void readAgentState(base::json::ObjectReader& r, agentStateFields& s) {
  r.Optional("agent_id", &s.AgentID);
  r.Optional("private_key_b64", &s.PrivateKeyB64);
  r.Optional("public_key_b64", &s.PublicKeyB64);
  // The value is looked up first because readTimestamp does not say whether it found one. A
  // missing key and an explicit null both leave RegisteredAt unset, instead of set to a zero time.
  if (const base::json::Value* v = r.Find("registered_at"); v != nullptr && !v->IsNull()) {
    Timestamp t;
    readTimestamp(r, "registered_at", &t, false);
    s.RegisteredAt = t;
  }
  r.Optional("schema_version", &s.SchemaVersion);
  r.Optional("device_api_key", &s.DeviceAPIKey);
  r.Optional("assignment", [&](base::json::ObjectReader& a) {
    s.Assignment.emplace();
    readAgentAssignment(a, *s.Assignment);
  });
  r.Optional("device_api_key_id", &s.DeviceAPIKeyID);
  r.Optional("enrollment_credential_kind", &s.EnrollmentCredentialKind);
  r.Optional("pending_activation", [&](base::json::ObjectReader& a) {
    s.PendingActivation.emplace();
    readPendingAgentActivation(a, *s.PendingActivation);
  });
  r.Optional("pending_completion", [&](base::json::ObjectReader& a) {
    s.PendingCompletion.emplace();
    readPendingAgentCompletion(a, *s.PendingCompletion);
  });
  r.Optional("pending_credential_recovery", [&](base::json::ObjectReader& a) {
    s.PendingCredentialRecovery.emplace();
    readPendingAgentCredentialRecovery(a, *s.PendingCredentialRecovery);
  });
  r.Optional("pending_credential_recovery_issue", [&](base::json::ObjectReader& a) {
    s.PendingCredentialRecoveryIssue.emplace();
    readPendingAgentCredentialRecoveryIssue(a, *s.PendingCredentialRecoveryIssue);
  });
  r.Optional("credential_recovery_refresh_required", &s.CredentialRecoveryRefreshRequired);
}

base::Error corrupt(std::string_view message) {
  return base::Errorf("%w: %s", ErrAgentStateCorrupt, message);
}

}  // namespace

// A moved-from string may still hold its characters, as short strings are copied out of the object
// itself, and a moved-from optional stays engaged. Wiping the source removes both leftovers and
// leaves it a default record.
AgentState::AgentState(AgentState&& other) noexcept : agentStateFields(std::move(other)) {
  other.wipe();
}

AgentState& AgentState::operator=(const AgentState& other) {
  // Without this test, assigning a record to itself would wipe its secrets before copying them.
  if (this != &other) {
    // The wipe comes before the field assignment, which may free or reuse the old buffers and put
    // them out of reach.
    wipeSecrets(*this);
    agentStateFields::operator=(other);
  }
  return *this;
}

AgentState& AgentState::operator=(AgentState&& other) noexcept {
  if (this != &other) {
    wipeSecrets(*this);
    agentStateFields::operator=(std::move(other));
    other.wipe();
  }
  return *this;
}

AgentState::~AgentState() { wipeSecrets(*this); }

void AgentState::wipe() {
  wipeSecrets(*this);
  // The cast selects the plain field assignment. Assigning a fresh AgentState instead would call
  // the move assignment, which calls wipe() on its source, and so on without end.
  static_cast<agentStateFields&>(*this) = agentStateFields{};
}

// A registration time or a DeviceAPIKey without its identifier does not count, so a record with
// nothing more than these loads without the agent-id rule.
bool AgentState::hasProgress() const {
  return Assignment || PendingActivation || PendingCompletion || PendingCredentialRecovery ||
         PendingCredentialRecoveryIssue || CredentialRecoveryRefreshRequired ||
         !DeviceAPIKeyID.empty();
}

base::Error AgentState::UnmarshalJSON(std::string_view data) {
  if (!exactObjectFields(data)) return invalidAgentStateJSON();
  // Decoding goes into a local record, so a failure leaves this one untouched and the destructor
  // wipes any secrets read so far.
  AgentState decoded;
  base::Error err = strictDecodeJSON(data, [&](base::json::ObjectReader& r) {
    readAgentState(r, decoded);
  });
  if (err) return invalidAgentStateJSON();
  // Checked apart from the decode because a missing key is not a syntax error; this one carries
  // ErrAgentStateCorrupt, while the JSON failures above carry no such kind.
  if (decoded.PrivateKeyB64.empty()) {
    return corrupt("persisted agent state must contain its private identity key");
  }
  *this = std::move(decoded);
  return {};
}

base::Result<std::string> AgentState::MarshalJSON() const { return marshal(true); }

base::Result<std::string> AgentState::marshalCompactJSON() const { return marshal(false); }

// The two key texts are written even when empty, whereas the other members are left out when
// empty, zero, false or unset. A record without a private key can therefore be written, but
// UnmarshalJSON refuses it.
base::Result<std::string> AgentState::marshal(bool indent) const {
  base::json::Writer w(base::json::WriterOptions{.indent = indent});
  w.BeginObject();
  w.MemberOmitEmpty("agent_id", AgentID);
  w.Member("private_key_b64", PrivateKeyB64);
  w.Member("public_key_b64", PublicKeyB64);
  if (RegisteredAt) writeTimestamp(w, "registered_at", *RegisteredAt);
  w.MemberOmitEmpty("schema_version", SchemaVersion);
  w.MemberOmitEmpty("device_api_key", DeviceAPIKey);
  if (Assignment) {
    w.Key("assignment");
    writeAgentAssignment(w, *Assignment);
  }
  w.MemberOmitEmpty("device_api_key_id", DeviceAPIKeyID);
  w.MemberOmitEmpty("enrollment_credential_kind", EnrollmentCredentialKind);
  if (PendingActivation) {
    w.Key("pending_activation");
    writePendingAgentActivation(w, *PendingActivation);
  }
  if (PendingCompletion) {
    w.Key("pending_completion");
    writePendingAgentCompletion(w, *PendingCompletion);
  }
  if (PendingCredentialRecovery) {
    w.Key("pending_credential_recovery");
    writePendingAgentCredentialRecovery(w, *PendingCredentialRecovery);
  }
  if (PendingCredentialRecoveryIssue) {
    w.Key("pending_credential_recovery_issue");
    writePendingAgentCredentialRecoveryIssue(w, *PendingCredentialRecoveryIssue);
  }
  w.MemberOmitEmpty("credential_recovery_refresh_required", CredentialRecoveryRefreshRequired);
  w.EndObject();
  return w.Finish();
}

// The public key is derived from the private one and then either fills an empty field or must
// equal the stored text exactly. The fill changes only this record in memory; saving it is up to
// the caller.
base::Error AgentState::ensureKeypair(const base::Kind& kind) {
  auto decoded = base::DecodeBase64(PrivateKeyB64, base::Base64::kStd);
  if (!decoded) return base::Errorf("%w: decode agent private key: %w", kind, decoded.error());
  base::SecretBytes priv(*decoded);
  // The decoded buffer is a second copy of the private key. It is wiped before the size check, so
  // the early returns below leave no copy there.
  wipeBytes(*decoded);
  if (priv.size() != base::kX25519KeySize) {
    return base::Errorf("%w: agent private key must be X25519", kind);
  }
  auto pub = base::X25519PublicKey(priv);
  if (!pub) return base::Errorf("%w: agent private key must be X25519", kind);
  std::string text = base::EncodeBase64(*pub);
  if (PublicKeyB64.empty()) {
    PublicKeyB64 = text;
  } else if (PublicKeyB64 != text) {
    return base::Errorf("%w: agent public key does not match private key", kind);
  }
  return {};
}

std::span<uint8_t> wipeBytes(std::span<uint8_t> buffer) {
  base::Wipe(buffer);
  return buffer;
}

base::Error validatePersistedNativeAgentID(std::string_view agentID) {
  if (validateAssignmentAgentID(agentID)) {
    return corrupt("persisted native agent id is missing or non-canonical");
  }
  return {};
}

// The checks run from the general to the particular: version, agent id, assignment, then each
// pending record and the refresh flag. The first broken rule ends the run. Later steps depend on
// earlier ones, such as the assignment being valid before a completion is compared with it.
base::Error validateLoadedAgentAssignment(const AgentState* s) {
  if (s == nullptr) return {};
  // With the current version 8, versions 0 to 8 pass, while -1 and 9 are refused.
  if (s->SchemaVersion < 0 || s->SchemaVersion > kAgentStateSchemaVersion) {
    return base::Errorf("%w: unsupported agent state schema version %d", ErrAgentStateCorrupt,
                        s->SchemaVersion);
  }
  if (s->hasProgress()) {
    if (base::Error err = validatePersistedNativeAgentID(s->AgentID)) return err;
  }
  if (s->Assignment) {
    if (base::Error err = validatePersistedAgentAssignment(&*s->Assignment)) {
      return base::Errorf("%w: persisted assignment: %w", ErrAgentStateCorrupt, err);
    }
  }
  // Any one of the three fields is enough. A leftover credential identifier alone thus already
  // rules out a pending activation or completion.
  bool completed = s->RegisteredAt || !s->DeviceAPIKey.empty() || !s->DeviceAPIKeyID.empty();
  if (s->PendingActivation) {
    if (base::Error err = validatePendingAgentActivation(&*s->PendingActivation, s)) return err;
    if (s->PendingCompletion || completed) {
      return corrupt(
          "pending activation cannot coexist with completion or a completed device credential");
    }
  }
  if (s->PendingCompletion) {
    const PendingAgentCompletion& c = *s->PendingCompletion;
    // Must come before the comparison below, which reads the assignment's cell and generation.
    if (!s->Assignment) return corrupt("pending completion requires an assignment");
    if (base::Error err = validateNativeDeviceCredential(c.DeviceAPIKey, "pending device credential",
                                                         ErrAgentStateCorrupt)) {
      return err;
    }
    if (c.CellID != s->Assignment->CellID ||
        c.AssignmentGeneration != s->Assignment->AssignmentGeneration) {
      return corrupt("pending completion does not match the persisted assignment");
    }
    if (base::Error err = validatePendingCompletionRecoveryDeadline(&c, s)) return err;
    if (completed) return corrupt("pending completion cannot coexist with a completed device credential");
  }
  bool registrationRecovery = s->PendingActivation || s->PendingCompletion;
  if (s->PendingCredentialRecoveryIssue) {
    const PendingAgentCredentialRecoveryIssue& issue = *s->PendingCredentialRecoveryIssue;
    if (registrationRecovery) {
      return corrupt("credential recovery issue cannot coexist with registration recovery");
    }
    // Issuing a recovery grant presupposes a device that finished registration, so the
    // registration time and assignment must both be there, in a record of version 7 or 8.
    if (s->SchemaVersion < 7 || !s->RegisteredAt || !s->Assignment) {
      return corrupt("credential recovery issue requires current completed state");
    }
    if (base::Error err = validatePendingCredentialRecoveryIssue(&issue)) return err;
    // The public key is compared as loaded. prepareLoadedAgentState fills a missing one only after
    // these checks, so the fill cannot make this comparison succeed.
    if (issue.AgentID != s->AgentID || issue.AgentPublicKeyB64 != s->PublicKeyB64) {
      return corrupt("credential recovery issue identity does not match state");
    }
    if (s->PendingCredentialRecovery) {
      if (!s->PendingCredentialRecovery->NeedsFreshGrant) {
        return corrupt("credential recovery issue may coexist only with a rejected grant");
      }
      // Instants are compared, so the written zones do not matter. With an expiry of 12:00:00Z, a
      // cutoff of 14:00:00+02:00 is equal and passes, and one second later is refused.
      if (issue.ReplayNotAfter.Instant > s->PendingCredentialRecovery->RecoveryExpiresAt.Instant) {
        return corrupt("credential recovery issue cutoff exceeds its Authority episode");
      }
    }
  }
  if (s->PendingCredentialRecovery) {
    if (registrationRecovery) {
      return corrupt("credential recovery cannot coexist with registration recovery");
    }
    if (s->SchemaVersion < 7) return corrupt("legacy state contains credential recovery fields");
    if (!s->RegisteredAt) return corrupt("credential recovery requires a completed agent identity");
    // Both fields must be empty, as the replacement credential is kept inside the pending record
    // until recovery ends.
    if (!s->DeviceAPIKey.empty() || !s->DeviceAPIKeyID.empty()) {
      return corrupt("pending credential recovery must not retain the revoked device credential");
    }
    if (base::Error err = validatePendingAgentCredentialRecovery(&*s->PendingCredentialRecovery, s)) {
      return err;
    }
  }
  // The flag belongs to the time after recovery, so no pending record may remain and the new
  // credential and its identifier must both be present and valid. It needs version 8, one more
  // than the recovery records themselves.
  if (s->CredentialRecoveryRefreshRequired) {
    if (s->SchemaVersion < 8) return corrupt("legacy state contains post-recovery refresh authority");
    if (registrationRecovery || s->PendingCredentialRecovery || s->PendingCredentialRecoveryIssue) {
      return corrupt("post-recovery refresh cannot coexist with another lifecycle transition");
    }
    if (!s->RegisteredAt || !s->Assignment) {
      return corrupt("post-recovery refresh requires current completed state");
    }
    if (base::Error err = validateNativeDeviceCredential(
            s->DeviceAPIKey, "recovered device credential", ErrAgentStateCorrupt)) {
      return err;
    }
    if (base::Error err = validateAPIKeyID(s->DeviceAPIKeyID, "recovered device credential id",
                                           ErrAgentStateCorrupt)) {
      return err;
    }
  }
  return {};
}

base::Result<AgentState> decodePlaintextAgentState(std::string_view data) {
  AgentState state;
  // UnmarshalJSON refuses anything after the value as well.
  if (state.UnmarshalJSON(data)) {
    // The decoder's error is replaced by one of kind ErrAgentStateCorrupt, so callers can test for
    // one kind whether the JSON or a load check failed.
    return std::unexpected(base::Errorf("%w: decode agent state", ErrAgentStateCorrupt));
  }
  if (base::Error err = validateLoadedAgentAssignment(&state)) return std::unexpected(err);
  return state;
}

// Only the key pair is set: the agent id stays empty, the schema version 0, and nothing is saved
// here.
base::Result<AgentState> newAgentState() {
  auto priv = base::X25519NewPrivateKey();
  if (!priv) return std::unexpected(base::Errorf("zarn: generate agent keypair: %w", priv.error()));
  auto pub = base::X25519PublicKey(*priv);
  if (!pub) return std::unexpected(base::Errorf("zarn: generate agent keypair: %w", pub.error()));
  AgentState state;
  state.PrivateKeyB64 = base::EncodeBase64(priv->span());
  state.PublicKeyB64 = base::EncodeBase64(*pub);
  return state;
}

base::Error prepareLoadedAgentState(AgentState* state, const base::Kind& kind) {
  if (state == nullptr) return base::Errorf("%w: agent state store returned nil state", kind);
  if (base::Error err = validateLoadedAgentAssignment(state)) {
    // Both errors are wrapped, so a caller can match its own kind as well as ErrAgentStateCorrupt.
    return base::Errorf("%w: %w", kind, err);
  }
  return state->ensureKeypair(kind);
}

base::Error validatePersistedAgentID(const AgentState* state, const base::Kind& kind) {
  if (state == nullptr) return base::Errorf("%w: registered agent state is nil", kind);
  // An id of nothing but white space counts as missing. The canonical form is not checked here;
  // validatePersistedNativeAgentID does that for records with lifecycle data.
  if (base::TrimSpace(state->AgentID).empty()) {
    return base::Errorf("%w: registered agent state missing agent id", kind);
  }
  return {};
}

// The device credential is not looked at, so a record in credential recovery, which must not hold
// one, can still pass.
base::Error validateCompletedAgentIdentity(const AgentState* state, const base::Kind& kind) {
  if (base::Error err = validatePersistedAgentID(state, kind)) return err;
  if (!state->RegisteredAt) {
    return base::Errorf("%w: registered agent state missing registration time", kind);
  }
  return {};
}

base::Result<AgentState> loadOrCreateAgentState(const base::Context& ctx, AgentStateStore* store,
                                                const base::Kind& kind) {
  if (store == nullptr) return std::unexpected(base::Errorf("%w: state store must not be nil", kind));
  auto loaded = store->LoadAgentState(ctx);
  if (!loaded) {
    // Only a store that reports no record leads to a new key pair. Any other load failure is
    // returned, because a fresh record saved over an existing but unreadable one would replace the
    // device's identity.
    if (base::Is(loaded.error(), ErrAgentStateNotFound)) return newAgentState();
    return std::unexpected(base::Errorf("%w: load agent state: %w", kind, loaded.error()));
  }
  if (base::Error err = prepareLoadedAgentState(&*loaded, kind)) return std::unexpected(err);
  return loaded;
}

}  // namespace sdk::zarn
