// The Store's journal operations: the write-ahead transaction that binds a Connector ID, the
// reuse of a retired Connector ID, the default Connector ID through replacement chains, and
// retirement.
#include "apps/cli/connector/state/connector_resources.h"
#include "apps/cli/connector/state/internal.h"
#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::local::state {

// What the preamble of every journal operation holds: the Store's lock shared, the journal
// lock and the journal as loaded.
struct journalOp {
  // Declared before the journal lock's release function because it is taken first. It is freed
  // when the operation is destroyed, so callers call release() before that and the journal lock
  // goes first.
  std::shared_lock<std::shared_mutex> storeLock;
  ReleaseFunc unlock;
  connectorResourcesState state;

  // Takes the locks in the fixed order, Store then journal, and loads the journal while both are
  // held. On failure nothing stays locked. With recheck set, continuity is also checked between
  // taking the journal lock and reading the file.
  static base::Result<journalOp> begin(Store* store, const base::Context& ctx, bool recheck) {
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    journalOp op;
    op.storeLock = std::shared_lock(store->mu_);
    if (base::Error err = store->validateContinuityLocked()) return std::unexpected(err);
    // The lock is taken relative to the held directory descriptor, like the later load and write,
    // so all three use the same directory even if its path changes meanwhile.
    base::Result<ReleaseFunc> release = acquireNamedStateLockAt(ctx, store->dir_fd_.Get(), ".connector_resources.lock",
                                                                  *store->clock_);
    if (!release) return std::unexpected(base::Errorf("lock Connector resource state: %w", release.error()));
    op.unlock = std::move(*release);
    // Once the journal lock is held, each early return has to go through here: it gives the lock
    // back and reports a failed release together with the first error.
    auto fail = [&](base::Error err) { return std::unexpected(base::Join({err, op.release()})); };
    if (recheck) {
      if (base::Error err = store->validateContinuityLocked()) return fail(err);
    }
    base::Result<connectorResourcesState> state = loadConnectorResourcesAt(store->dir_fd_.Get());
    if (!state) return fail(state.error());
    // Checked again after loading, because waiting for the lock and reading take time in which the
    // state directory may have changed. The loaded journal is handed out only if this passes.
    if (base::Error err = store->validateContinuityLocked()) return fail(err);
    op.state = std::move(*state);
    return op;
  }

  // Does nothing on a second call, or after the release function was moved into a transaction. The
  // member is cleared before the call, so a failing release is not tried again.
  base::Error release() {
    if (!unlock) return {};
    ReleaseFunc f = std::move(unlock);
    unlock = nullptr;
    return f();
  }

  // Writes the journal and checks continuity afterwards.
  base::Error write(Store* store, std::string_view write_msg, std::string_view continuity_msg) {
    // Both messages are formats that need one %w for the cause. An error from the second check
    // does not mean that nothing was written: the new journal is already in place by then.
    if (base::Error err = writeConnectorResourcesAt(store->dir_fd_.Get(), state)) return base::Errorf(write_msg, err);
    if (base::Error err = store->validateContinuityLocked()) return base::Errorf(continuity_msg, err);
    return {};
  }
};

namespace {

// The format must hold exactly one %w, which receives the kind, so that callers can match the
// error with base::Is.
base::Error verification(std::string_view format) { return base::Errorf(format, ErrConnectorResourceVerification); }

}  // namespace

// ---- Begin -------------------------------------------------------------------------------------

namespace {

// The pending request to dispatch for connector_id, and whether it changed.
base::Result<std::pair<PendingConnectorResourceRequest, bool>> preparePendingConnectorResource(
    const connectorResourcesState& state, const std::string& connector_id,
    const std::optional<ConnectorResourceBinding>& configured) {
  // Looked up regardless of the configuration, because the cached CRID is also needed further down
  // for an unconfigured request.
  auto bound = state.Bindings.find(connector_id);
  // A configuration may not rebind an ID that is already bound to something else. The comparison
  // covers the Connector ID, resource ID, CRID and routing ID but not the knock resource ID, so a
  // difference there passes at this point.
  if (configured && bound != state.Bindings.end()) {
    if (std::string field = configuredBindingMismatch(*configured, bound->second); !field.empty()) {
      return std::unexpected(
          base::Errorf("%w: configured %s does not match durable binding", ErrConnectorResourceVerification, field));
    }
  }
  // An earlier request that never got a final answer is taken up again with its nonce, so a
  // repeated dispatch sends the same request instead of a second one.
  if (auto existing = state.Pending.find(connector_id); existing != state.Pending.end()) {
    PendingConnectorResourceRequest pending = existing->second;
    base::Result<std::optional<ConnectorResourceBinding>> assertion = pending.configuredBinding();
    if (!assertion) {
      return std::unexpected(base::Errorf("%w: pending continuity assertion is invalid: %w",
                                          ErrConnectorResourceVerification, assertion.error()));
    }
    // Configured and unconfigured requests do not mix. Without a configuration, a pending request
    // that carries a configured binding is refused; the reverse case is refused just below.
    if (!configured) {
      if (*assertion) {
        return std::unexpected(verification("%w: pending request requires the headless Connector configuration"));
      }
      // False tells the caller that the journal already holds this request, so it skips the write.
      return std::make_pair(pending, false);
    }
    if (!*assertion) {
      return std::unexpected(
          verification("%w: pending request was not created from the headless Connector configuration"));
    }
    if (std::string field = configuredBindingMismatch(*configured, **assertion); !field.empty()) {
      return std::unexpected(base::Errorf("%w: configured %s does not match the pending continuity assertion",
                                          ErrConnectorResourceVerification, field));
    }
    // Only the knock resource ID may differ between the configuration and its pending request. It
    // is updated in place, the nonce stays, and true makes the caller persist the change before
    // dispatch.
    if (pending.ConfiguredKnockResourceID != configured->KnockResourceID) {
      pending.ConfiguredKnockResourceID = configured->KnockResourceID;
      return std::make_pair(pending, true);
    }
    return std::make_pair(pending, false);
  }
  // The cached binding's CRID comes first, then the configured one, and an ID known to neither
  // asserts nothing. If both exist, the check at the top has already shown them to be equal. A
  // bound ID must assert its cached CRID or the journal would be refused on the next load.
  std::string expected = bound != state.Bindings.end() ? bound->second.CRID : configured ? configured->CRID : "";
  base::Result<sdk::zarn::NativeConnectorResourceRequest> request =
      sdk::zarn::NewNativeConnectorResourceRequest(connector_id, expected);
  if (!request) return std::unexpected(base::Errorf("prepare native Connector resource request: %w", request.error()));
  PendingConnectorResourceRequest pending{connector_id, request->RequestNonce, expected, "", "", ""};
  // The configured values are stored with the request, so that a later Begin can tell which
  // configuration it was made from. For an unconfigured request they stay empty.
  if (configured) {
    pending.ConfiguredResourcePublicKey = configured->ResourceID;
    pending.ConfiguredConnectorRoutingID = configured->ConnectorRoutingID;
    pending.ConfiguredKnockResourceID = configured->KnockResourceID;
  }
  return std::make_pair(pending, true);
}

}  // namespace

// The shared second half of both Begin methods. It is a struct because the transaction names it as
// a friend, which gives it the private constructor and members. It persists the request first and
// hands over the locks last, so an error on the way leaves no transaction behind.
struct beginner {
  static base::Result<std::unique_ptr<ConnectorResourceTransaction>> begin(
      Store* store, const base::Context& ctx, const std::string& connector_id,
      const std::optional<ConnectorResourceBinding>& configured) {
    base::Result<journalOp> op = journalOp::begin(store, ctx, true);
    if (!op) return std::unexpected(op.error());
    auto fail = [&](base::Error err) { return std::unexpected(base::Join({err, op->release()})); };
    // Refused before a request is prepared. A retired ID becomes usable again only through
    // PrepareConnectorResourceReuse, which removes the mark.
    if (op->state.Retired.contains(connector_id)) {
      return fail(base::Errorf("%w: Connector ID %q", ErrConnectorResourceRetired, connector_id));
    }
    auto prepared = preparePendingConnectorResource(op->state, connector_id, configured);
    if (!prepared) return fail(prepared.error());
    auto& [pending, changed] = *prepared;
    if (changed) {
      op->state.Pending[connector_id] = pending;
      // The new entry is named as the one to keep; otherwise trimming a full table could drop the
      // very request that is about to be sent.
      prunePending(op->state, connector_id);
      // Must succeed before the request can leave this process. After a crash during the exchange
      // the journal then still holds the nonce, and the next Begin continues with it.
      if (base::Error err = op->write(store, "persist native Connector resource request before dispatch: %w",
                                      "validate state continuity after persisting native Connector resource request: %w")) {
        return fail(err);
      }
    }
    // Built from the stored request and not from the argument, so the answer will be compared with
    // what the journal holds.
    base::Result<std::optional<ConnectorResourceBinding>> expected = pending.configuredBinding();
    if (!expected) {
      return fail(base::Errorf("%w: validate configured Connector resource request: %w",
                               ErrConnectorResourceVerification, expected.error()));
    }
    // Uses new directly because the constructor is private and std::make_unique could not call it.
    std::unique_ptr<ConnectorResourceTransaction> tx(new ConnectorResourceTransaction());
    tx->store_ = store;
    // From here on nothing can return an error, which matters because ownership of both locks
    // moves from the operation to the transaction, and Close gives them back.
    tx->storeLock_ = std::move(op->storeLock);
    tx->state_ = std::move(op->state);
    // Filled by position, and the order differs from the pending record: the expected CRID comes
    // before the nonce here. Both are strings, so swapping them would compile.
    tx->request_ = {pending.ConnectorID, pending.ExpectedCRID, pending.RequestNonce};
    tx->expected_ = std::move(*expected);
    tx->unlock_ = std::move(op->unlock);
    return tx;
  }
};

base::Result<std::unique_ptr<ConnectorResourceTransaction>> Store::BeginConnectorResource(const base::Context& ctx,
                                                                                       std::string_view connector_id) {
  // Checked before any lock is taken, so a malformed ID costs no waiting and no file access.
  if (base::Error err = validateConnectorID(connector_id)) return std::unexpected(err);
  return beginner::begin(this, ctx, std::string(connector_id), std::nullopt);
}

base::Result<std::unique_ptr<ConnectorResourceTransaction>> Store::BeginConfiguredConnectorResource(
    const base::Context& ctx, const ConnectorResourceBinding* binding) {
  if (binding == nullptr) {
    return std::unexpected(verification("%w: begin configured Connector resource transaction: binding is nil"));
  }
  // Validated in full here because the binding is later copied into the pending request, which
  // must itself hold a valid configured binding.
  if (base::Error err = validateBinding(binding)) {
    return std::unexpected(base::Errorf("%w: begin configured Connector resource transaction: %w",
                                        ErrConnectorResourceVerification, err));
  }
  return beginner::begin(this, ctx, binding->ConnectorID, *binding);
}

// ---- Transaction -------------------------------------------------------------------------------

ConnectorResourceTransaction::~ConnectorResourceTransaction() { (void)Close(); }

std::optional<sdk::zarn::NativeConnectorResourceRequest> ConnectorResourceTransaction::Request() const {
  // An empty result keeps a caller from dispatching a request whose outcome is already recorded or
  // whose locks are gone.
  if (store_ == nullptr || finished_ || closed_) return std::nullopt;
  return request_;
}

base::Error ConnectorResourceTransaction::continuity() { return store_->validateContinuityLocked(); }

base::Error ConnectorResourceTransaction::validateOpen() {
  // Tests store_ before continuity() uses it. A transaction counts as finished once its outcome is
  // written, so a second Commit or a late ClearPending ends here.
  if (store_ == nullptr || finished_ || closed_ || !unlock_) return base::NewError("connector resource transaction is closed");
  return continuity();
}

base::Error ConnectorResourceTransaction::Commit(const ConnectorResourceBinding* answer) {
  // Using the wrong method on a configured transaction is treated like a contradictory answer: the
  // pending request is dropped and the transaction ends. A null answer goes on to commit(), which
  // refuses it with its own message.
  if (answer != nullptr && expected_) {
    // Needed because rejectCommit writes through store_ without checking it; on a closed
    // transaction that pointer is null.
    if (base::Error err = validateOpen()) return err;
    return rejectCommit(ErrConnectorResourceVerification, "configured Connector resource requires CommitConfigured");
  }
  return commit(answer, answer);
}

base::Error ConnectorResourceTransaction::CommitConfigured(const ConnectorResourceBinding* answer,
                                                           std::string_view effective_knock_resource_id) {
  if (answer == nullptr) return commit(nullptr, nullptr);
  // Only the copy gets the effective knock resource ID, and only the comparison uses it. With "b"
  // configured, an answer carrying "a" and an effective ID of "b" passes the comparison, and the
  // journal stores "a".
  ConnectorResourceBinding compared = *answer;
  compared.KnockResourceID = std::string(effective_knock_resource_id);
  return commit(answer, &compared);
}

base::Error ConnectorResourceTransaction::commit(const ConnectorResourceBinding* answer,
                                                 const ConnectorResourceBinding* compared) {
  // The checks run from the request itself to the rest of the journal, and nothing is stored until
  // all have passed. A failure of this first one leaves the pending request alone; a refusal after
  // it tries to discard the request.
  if (base::Error err = validateOpen()) return err;
  const base::Kind& verify = ErrConnectorResourceVerification;
  if (answer == nullptr) return rejectCommit(verify, "authenticated response has no binding");
  if (answer->ConnectorID != request_.ConnectorID) {
    return rejectCommit(verify, "response Connector ID does not match the durable request");
  }
  if (base::Error err = validateBinding(answer)) {
    return rejectCommit(verify, base::Sprintf("response binding is invalid: %v", err));
  }
  // Empty for an ID bound for the first time without a configuration; then any CRID that fits the
  // answer's resource ID is accepted here.
  if (!request_.ExpectedCRID.empty() && request_.ExpectedCRID != answer->CRID) {
    return rejectCommit(verify, "response identity does not match the continuity assertion");
  }
  if (expected_) {
    // Names the first difference in this order. Unlike configuredBindingMismatch it also compares
    // the knock resource ID, using the effective value that CommitConfigured supplied.
    std::string field = compared->ConnectorID != expected_->ConnectorID               ? "Connector ID"
                        : compared->ResourceID != expected_->ResourceID               ? "resource ID"
                        : compared->CRID != expected_->CRID                           ? "CRID"
                        : compared->ConnectorRoutingID != expected_->ConnectorRoutingID ? "routing ID"
                        : compared->KnockResourceID != expected_->KnockResourceID     ? "knock resource ID"
                                                                                      : "";
    if (!field.empty()) {
      return rejectCommit(verify, "authenticated response " + field + " does not match the configured Connector binding");
    }
  }
  // An ID that is already bound may be confirmed but not changed. The resource ID needs no
  // comparison of its own: validateBinding has tied it to the CRID, which is compared.
  if (auto bound = state_.Bindings.find(answer->ConnectorID); bound != state_.Bindings.end()) {
    if (bound->second.ConnectorRoutingID != answer->ConnectorRoutingID ||
        bound->second.KnockResourceID != answer->KnockResourceID) {
      return rejectCommit(verify, "authenticated response changed the cached routing or knock binding");
    }
    if (bound->second.CRID != answer->CRID) return rejectCommit(verify, "authenticated response changed the cached CRID");
  }
  // No two Connector IDs may share a resource or a routing ID. Retired IDs keep their bindings and
  // therefore count too, so a retired resource cannot be bound again under another name.
  for (const auto& [id, b] : state_.Bindings) {
    if (id == answer->ConnectorID) continue;
    if (b.ResourceID == answer->ResourceID) {
      return rejectCommit(ErrConnectorResourceConflict, base::Sprintf("resource identity is already bound to Connector %q", id));
    }
    if (b.ConnectorRoutingID == answer->ConnectorRoutingID) {
      return rejectCommit(ErrConnectorResourceConflict, base::Sprintf("routing identity is already bound to Connector %q", id));
    }
  }
  // Works on a copy: if the write fails, state_ and the pending request are unchanged and the
  // transaction stays open. The binding is added and the request removed in one write, so the file
  // never shows one without the other.
  connectorResourcesState next = state_;
  next.Bindings[answer->ConnectorID] = *answer;
  next.Pending.erase(answer->ConnectorID);
  if (base::Error err = writeConnectorResourcesAt(store_->dir_fd_.Get(), next)) {
    return base::Errorf("commit Connector resource state: %w", err);
  }
  state_ = std::move(next);
  // Set before the last check, because the binding is durable by now. An error from that check is
  // reported, yet the transaction cannot be committed or cleared again.
  finished_ = true;
  if (base::Error err = continuity()) {
    return base::Errorf("validate state continuity after committing Connector resource state: %w", err);
  }
  return {};
}

// Removes the pending request so that the next Begin creates one with a new nonce instead of
// repeating the contradicted one. Existing bindings are not touched. Callers must have passed
// validateOpen().
base::Error ConnectorResourceTransaction::rejectCommit(const base::Kind& kind, std::string detail) {
  connectorResourcesState next = state_;
  next.Pending.erase(request_.ConnectorID);
  if (base::Error err = writeConnectorResourcesAt(store_->dir_fd_.Get(), next)) {
    // The false flag tells the caller that the request is still in the journal. finished_ also
    // stays false, so ClearPending can still be tried.
    auto refused = std::make_shared<ConnectorResourceCommitError>(kind, detail, false);
    return base::Join({base::Error(refused), base::Errorf("discard contradictory Connector resource request: %w", err)});
  }
  state_ = std::move(next);
  finished_ = true;
  base::Error refused(std::make_shared<ConnectorResourceCommitError>(kind, std::move(detail), true));
  // The refusal stays in the joined error, so the caller still sees why the answer was turned down
  // and that the request was discarded.
  if (base::Error err = continuity()) {
    return base::Join(
        {refused, base::Errorf("validate state continuity after discarding contradictory Connector resource request: %w", err)});
  }
  return refused;
}

base::Error ConnectorResourceTransaction::ClearPending() {
  if (base::Error err = validateOpen()) return err;
  // Removes only the request; a binding accepted earlier for the same ID stays. As in commit(), a
  // failed write leaves the transaction open for another attempt.
  connectorResourcesState next = state_;
  next.Pending.erase(request_.ConnectorID);
  if (base::Error err = writeConnectorResourcesAt(store_->dir_fd_.Get(), next)) {
    return base::Errorf("clear terminal Connector resource request: %w", err);
  }
  state_ = std::move(next);
  finished_ = true;
  if (base::Error err = continuity()) {
    return base::Errorf("validate state continuity after clearing terminal Connector resource request: %w", err);
  }
  return {};
}

base::Error ConnectorResourceTransaction::Close() {
  if (store_ == nullptr || closed_) return {};
  // Set before anything is released, so a failing release is not repeated: a second Close returns
  // no error, and so does the one in the destructor.
  closed_ = true;
  std::function<base::Error()> unlock = std::move(unlock_);
  // Cleared explicitly, because a moved-from std::function may still hold a target.
  unlock_ = nullptr;
  store_ = nullptr;
  // The journal lock goes first and the Store's lock last, the reverse of how they were taken.
  // Until then the Store cannot be locked exclusively.
  base::Error err = unlock ? unlock() : base::Error();
  // Calling unlock() on a lock that is not held would throw, hence the test.
  if (storeLock_.owns_lock()) storeLock_.unlock();
  return err;
}

// ---- Other journal operations ------------------------------------------------------------------

base::Error Store::PrepareConnectorResourceReuse(const base::Context& ctx, std::string_view connector_id_in) {
  if (base::Error err = validateConnectorID(connector_id_in)) return err;
  std::string connector_id(connector_id_in);
  base::Result<journalOp> op = journalOp::begin(this, ctx, false);
  if (!op) return op.error();
  // Runs as a lambda so that its early returns all lead to the single release at the end.
  base::Error result = [&]() -> base::Error {
    // An ID that is not retired needs no preparation. Its binding and any pending request stay as
    // they are, and nothing is written.
    if (!op->state.Retired.contains(connector_id)) return {};
    // No CRID is asserted, because the old binding is removed below; an assertion without a cached
    // or configured binding would make the journal invalid.
    base::Result<sdk::zarn::NativeConnectorResourceRequest> request =
        sdk::zarn::NewNativeConnectorResourceRequest(connector_id, "");
    if (!request) return base::Errorf("prepare native Connector resource reuse request: %w", request.error());
    // The three changes belong in one write. A retired mark without a binding is invalid, and so
    // is a retired ID with a pending request, so no partial result may reach the file. After this
    // the ID can be bound to a different resource.
    op->state.Bindings.erase(connector_id);
    op->state.Retired.erase(connector_id);
    op->state.Pending[connector_id] = PendingConnectorResourceRequest{connector_id, request->RequestNonce, "", "", "", ""};
    prunePending(op->state, connector_id);
    return op->write(this, "persist native Connector resource reuse request before dispatch: %w",
                     "validate state continuity after preparing Connector resource reuse: %w");
  }();
  // A failed release is reported even when the journal was written, so an error here does not
  // prove that the ID is still retired.
  return base::Join({result, op->release()});
}

base::Result<Store::DefaultConnectorID> Store::ResolveDefaultConnectorID(const base::Context& ctx,
                                                                         std::string_view connector_id) {
  if (base::Error err = validateConnectorID(connector_id)) return std::unexpected(err);
  base::Result<journalOp> op = journalOp::begin(this, ctx, false);
  if (!op) return std::unexpected(op.error());
  // Only reads the loaded state. An ID that is not retired comes back unchanged with a count of 0;
  // one replaced twice comes back as the last ID with 2.
  base::Result<std::pair<std::string, int>> walked = walkReplacements(op->state, connector_id);
  // Released before the result is looked at, so both the error path and the normal path have given
  // the lock back.
  base::Error released = op->release();
  if (!walked) return std::unexpected(base::Join({walked.error(), released}));
  if (released) return std::unexpected(released);
  return DefaultConnectorID{walked->first, walked->second};
}

base::Result<bool> Store::RetireConnectorResource(const base::Context& ctx, std::string_view identity_in) {
  // Trimmed first, so an identity made of spaces is refused as empty before any lock is taken.
  std::string identity(base::TrimSpace(identity_in));
  if (identity.empty()) return std::unexpected(base::NewError("retire Connector resource: identity is empty"));
  base::Result<journalOp> op = journalOp::begin(this, ctx, false);
  if (!op) return std::unexpected(op.error());
  bool found = false;
  base::Error result = [&]() -> base::Error {
    const ConnectorResourceBinding* match = nullptr;
    for (const auto& [id, b] : op->state.Bindings) {
      // The caller may give the Connector ID, the resource ID or the CRID. The loop goes on after
      // a match to find out whether a second binding matches as well.
      if (identity != b.ConnectorID && identity != b.ResourceID && identity != b.CRID) continue;
      // A CRID can also be a well-formed Connector ID, so one string may name two bindings.
      // Retiring either would be a guess, so neither is changed.
      if (match != nullptr && match != &b) {
        return base::NewError("retire Connector resource: public identity is ambiguous in durable state");
      }
      match = &b;
    }
    // An unknown identity is not an error: the caller gets false and the journal is not written.
    if (match == nullptr) return {};
    found = true;
    // Copied before the tables change: match points into Bindings, from which pruneRetired may
    // erase entries.
    std::string id = match->ConnectorID;
    // Retiring twice is harmless: the result is still true, without another write.
    if (op->state.Retired.contains(id)) return {};
    // The binding itself stays. A retired mark is valid only with one, and its resource ID is
    // needed to derive the replacement Connector ID.
    op->state.Retired[id] = true;
    // A retired ID must not have a pending request, or the journal would be refused on the next
    // load.
    op->state.Pending.erase(id);
    // The ID just retired is exempt from trimming; otherwise its mark could be dropped in the same
    // operation that set it.
    pruneRetired(op->state, id);
    return op->write(this, "retire Connector resource state: %w", "validate state continuity after retiring Connector resource: %w");
  }();
  // An error hides whether a match was found, and it may come from a step after the write, so the
  // mark may already be in the journal.
  if (base::Error err = base::Join({result, op->release()})) return std::unexpected(err);
  return found;
}

}  // namespace cli::local::state
