/*
 * Runs one lookup at the assigned cell inside one journal transaction. Both public resolution
 * functions end in resolve, which begins the transaction, hands it to dispatch and closes it on
 * success and failure alike. dispatch sends the transaction's request through the replaceable
 * lookup, then commits the answer, clears the pending request or leaves it for a later attempt.
 * Errors are wrapped with %w or joined on the way up, because IsPermanentResourceResolveError
 * sorts them by the kind it finds inside.
 */
#include "apps/cli/connector/agent/resolve.h"

#include <memory>
#include <mutex>
#include <utility>

#include "apps/cli/connector/agent/internal.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::local::agent {

namespace zarn = sdk::zarn;
using state::ConnectorResourceBinding;
using state::ConnectorResourceTransaction;

// ---- the replaceable lookup

namespace {

// Adapts the SDK call, whose success always has a resolution, to the lookup type, where it is
// optional. The empty case therefore needs a replaced lookup.
base::Result<std::optional<zarn::ConnectorResourceResolution>> defaultLookup(
    const base::Context& ctx, zarn::AgentRuntimeBinding* binding,
    const zarn::NativeConnectorResourceRequest& request, const UDPOptions& options) {
  base::Result<zarn::ConnectorResourceResolution> r =
      zarn::ResolveRegisteredAgentConnectorResource(ctx, binding, request, options);
  if (!r) return std::unexpected(r.error());
  return std::optional<zarn::ConnectorResourceResolution>(std::move(*r));
}

std::mutex lookupMu;
// Hands out a reference to the process-wide lookup, so a caller must hold lookupMu for as long as
// it uses the result.
ConnectorResourceLookup& currentLookup() {
  static ConnectorResourceLookup lookup = defaultLookup;
  return lookup;
}

}  // namespace

// Returns a copy, so the lock is free again before the caller runs the lookup and a slow exchange
// does not hold up a replacement.
ConnectorResourceLookup resolveAgentConnectorResource() {
  std::lock_guard lock(lookupMu);
  return currentLookup();
}

// Scopes must end in reverse order of their start. If the outer one ended first, the inner one
// would afterwards put the outer one's lookup back for good.
ScopedConnectorResourceLookup::ScopedConnectorResourceLookup(ConnectorResourceLookup lookup) {
  std::lock_guard lock(lookupMu);
  previous_ = std::exchange(currentLookup(), std::move(lookup));
}

ScopedConnectorResourceLookup::~ScopedConnectorResourceLookup() {
  std::lock_guard lock(lookupMu);
  currentLookup() = std::move(previous_);
}

// ---- classification

namespace {

// The refusals of the cell after which the same request can never succeed.
bool terminalConnectorResourceDenial(const base::Error& err) {
  // Rate limiting and temporary unavailability are not in this list, so dispatch keeps the pending
  // request after them.
  for (const base::Kind* kind :
       {&zarn::ErrConnectorResourceIdentityRejected, &zarn::ErrConnectorResourceEntitlementDenied,
        &zarn::ErrConnectorResourceIdentityConflict, &zarn::ErrConnectorResourceQuotaExceeded,
        &zarn::ErrConnectorResourceRequestRejected}) {
    if (base::Is(err, *kind)) return true;
  }
  return false;
}

// Shared by the check before the exchange and the one after it, so both carry the same text and
// kind.
base::Error configuredKnockMismatchError() {
  return base::Errorf(
      "%w: configured knock resource ID does not match the effective operand; check the headless "
      "config and %s",
      state::ErrConnectorResourceVerification, kKnockResourceIDEnv);
}

// An unset variable and one with nothing but white space both give an empty string, which the
// callers take as no override.
std::string knockOverride(const base::env::Env& env) {
  std::optional<std::string> v = env.Lookup(kKnockResourceIDEnv);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

// Leaves out KnockResourceID, which may differ from the answer when an override is set; dispatch
// compares its effective form separately.
bool sameConfiguredPlatformIdentities(const ConnectorResourceBinding& answer,
                                      const ConnectorResourceBinding& configured) {
  return answer.ConnectorID == configured.ConnectorID &&
         answer.ResourceID == configured.ResourceID && answer.CRID == configured.CRID &&
         answer.ConnectorRoutingID == configured.ConnectorRoutingID;
}

// Drops the pending request after a refusal of the answer made here; the clearing error, if
// any, is joined to err.
base::Error clearAfter(ConnectorResourceTransaction& tx, base::Error err) {
  return base::Join({std::move(err), tx.ClearPending()});
}

// Everything between Begin and Close.
base::Result<ResolvedResource> dispatch(const base::Context& ctx,
                                        zarn::AgentRuntimeBinding* binding,
                                        ConnectorResourceTransaction& tx,
                                        std::string_view connector_id,
                                        const ConnectorResourceBinding* configured,
                                        const UDPOptions& options, const base::env::Env& env) {
  std::optional<zarn::NativeConnectorResourceRequest> request = tx.Request();
  if (!request) {
    // A transaction just begun always has its request; guard the invariant all the same.
    return std::unexpected(base::Errorf(
        "connector %q: prepare native resource request: connector resource transaction is closed",
        connector_id));
  }
  base::Result<std::optional<zarn::ConnectorResourceResolution>> looked =
      resolveAgentConnectorResource()(ctx, binding, *request, options);
  if (!looked) {
    // A timeout or a rate limit skips this block and leaves the request in the journal. If
    // clearing fails, both errors are joined, so the refusal can still be found by its kind.
    if (terminalConnectorResourceDenial(looked.error())) {
      if (base::Error cleared = tx.ClearPending()) {
        return std::unexpected(
            base::Join({base::Errorf("connector %q: assigned cell rejected resource request: %w",
                                     connector_id, looked.error()),
                        cleared}));
      }
    }
    // Reached by retryable errors and by terminal ones whose request was cleared; the text is the
    // same and the wrapped kind tells them apart.
    return std::unexpected(
        base::Errorf("connector %q: resolve resource through assigned NHP cell: %w", connector_id,
                     looked.error()));
  }
  if (!looked->has_value()) {
    // Committing a null answer lets the transaction discard its request and word the refusal
    // itself. The fallback below makes sure that an absent resource ends as an error even if
    // Commit reports none.
    base::Error refused = tx.Commit(nullptr);
    if (!refused)
      refused = base::NewError("connector resource transaction accepted an absent binding");
    return std::unexpected(base::Errorf("connector %q: verify authenticated resource binding: %w",
                                        connector_id, refused));
  }
  const zarn::ConnectorResourceResolution& resolution = **looked;
  const zarn::ConnectorResource& resource = resolution.Resource;
  // The initialisers are positional, so their order matters: the cell's Slug fills the place of
  // the ConnectorID.
  const ConnectorResourceBinding answer{resource.Slug, resource.ResourcePublicKey, resource.CRID,
                                        resource.ConnectorRoutingID, resource.KnockResourceID};

  base::Error committed;
  if (configured != nullptr) {
    // Settled before the commit, so that a configured resolution without a usable knock resource
    // is refused and not bound.
    base::Result<std::string> knock = KnockResourceID(&resource, env);
    if (!knock) {
      // The error of KnockResourceID has no kind of its own; without the joined verification kind
      // the failure would count as retryable.
      return std::unexpected(clearAfter(
          tx, base::Errorf("connector %q: resolve effective knock resource: %w", connector_id,
                           base::Join({state::ErrConnectorResourceVerification, knock.error()}))));
    }
    // Blames the knock resource only when the other identities agree. If the routing ID differs as
    // well, this branch is skipped and CommitConfigured refuses the answer.
    if (sameConfiguredPlatformIdentities(answer, *configured) &&
        *knock != configured->KnockResourceID) {
      return std::unexpected(clearAfter(
          tx, base::Errorf("connector %q: %w", connector_id, configuredKnockMismatchError())));
    }
    // Takes both values, since the journal stores the answer as received while the configuration
    // is held against the effective ID: with "knk-local" configured and as override, an answer of
    // "knk_1" is accepted and stored as "knk_1".
    committed = tx.CommitConfigured(&answer, *knock);
  } else {
    committed = tx.Commit(&answer);
  }
  if (committed) {
    return std::unexpected(
        base::Errorf("connector %q: verify and persist authenticated resource binding: %w",
                     connector_id, committed));
  }
  ResolvedResource out;
  out.Resource = resource;
  out.FoundExisting = resolution.FoundExisting;
  return out;
}

base::Result<ResolvedResource> resolve(const base::Context& ctx, zarn::AgentRuntimeBinding* binding,
                                       state::Store* store, std::string_view connector_id,
                                       const ConnectorResourceBinding* configured,
                                       const UDPOptions& options, const base::env::Env& env) {
  // Both pointers are checked before a transaction begins, so these refusals leave the journal
  // alone.
  if (binding == nullptr)
    return std::unexpected(base::NewError("registered device runtime binding is nil"));
  if (store == nullptr)
    return std::unexpected(base::NewError("registered device state store is nil"));
  base::Result<std::unique_ptr<ConnectorResourceTransaction>> begun =
      configured != nullptr ? store->BeginConfiguredConnectorResource(ctx, configured)
                            : store->BeginConnectorResource(ctx, connector_id);
  if (!begun) {
    return std::unexpected(base::Errorf("connector %q: prepare native resource request: %w",
                                        connector_id, begun.error()));
  }
  std::unique_ptr<ConnectorResourceTransaction> tx = std::move(*begun);
  base::Result<ResolvedResource> out =
      dispatch(ctx, binding, *tx, connector_id, configured, options, env);
  // A failed Close turns even a successful resolution into an error, although its binding may
  // already be committed.
  if (base::Error closed = tx->Close()) {
    return std::unexpected(base::Join({out ? base::Error() : out.error(), closed}));
  }
  return out;
}

}  // namespace

base::Result<ResolvedResource> ResolveResourceWithResult(
    const base::Context& ctx, zarn::AgentRuntimeBinding* binding, state::Store* store,
    std::string_view connector_id, const UDPOptions& options, const base::env::Env& env) {
  return resolve(ctx, binding, store, connector_id, nullptr, options, env);
}

base::Result<ResolvedResource> ResolveConfiguredResourceWithResult(
    const base::Context& ctx, zarn::AgentRuntimeBinding* binding, state::Store* store,
    const ConnectorResourceBinding* configured, const UDPOptions& options,
    const base::env::Env& env) {
  // Carries the verification kind and so counts as permanent, unlike the nil errors of resolve,
  // which have no kind.
  if (configured == nullptr) {
    return std::unexpected(base::Errorf("%w: configured Connector resource binding is nil",
                                        state::ErrConnectorResourceVerification));
  }
  // An override that contradicts the configuration can be seen without the cell, so it is refused
  // before any request is persisted or sent.
  const std::string knock = knockOverride(env);
  if (!knock.empty() && knock != configured->KnockResourceID)
    return std::unexpected(configuredKnockMismatchError());
  // The transaction copies the binding; this copy keeps it stable for the comparisons after the
  // exchange.
  const ConnectorResourceBinding copy = *configured;
  // The connector ID is passed as a view into copy, which lives until the call returns.
  return resolve(ctx, binding, store, copy.ConnectorID, &copy, options, env);
}

base::Result<std::string> KnockResourceID(const zarn::ConnectorResource* resource,
                                          const base::env::Env& env) {
  // The override wins even when resource is null. An assigned ID is trimmed just to test for
  // blankness and is returned as received.
  if (std::string knock = knockOverride(env); !knock.empty()) return knock;
  if (resource != nullptr && !base::TrimSpace(resource->KnockResourceID).empty())
    return resource->KnockResourceID;
  return std::unexpected(
      base::Errorf("no NHP knock resource: the platform did not assign one and %s is not set",
                   kKnockResourceIDEnv));
}

// One matching part makes a joined error permanent, whatever the other parts are. A terminal
// refusal joined with a clearing failure is thus permanent although its request may still be
// pending.
bool IsPermanentResourceResolveError(const base::Error& err) {
  if (!err) return false;
  if (terminalConnectorResourceDenial(err)) return true;
  for (const base::Kind* kind :
       {&state::ErrConnectorResourceConflict, &state::ErrConnectorResourceVerification,
        &state::ErrConnectorResourceRetired, &state::ErrConnectorResourceStateUnusable}) {
    if (base::Is(err, *kind)) return true;
  }
  return false;
}

}  // namespace cli::local::agent
