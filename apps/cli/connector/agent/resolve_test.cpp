// Resolutions against the stand-in's assigned cell over loopback UDP, with a registered agent
// and a connector state directory of their own.
#include "apps/cli/connector/agent/resolve.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "apps/cli/connector/agent/internal.h"
#include "base/fs.h"
#include "sdk/zarn/agent/connect.h"
#include "sdk/zarn/agent/memory_store_testing.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "sdk/zarn/errors.h"
#include "standin/agent_platform.h"
#include "standin/rest.h"
#include "standin/tunnel_resources.h"
#include "testsupport/fake_clock.h"
#include "testsupport/map_dialer.h"
#include "testsupport/temp_dir.h"

namespace cli::local::agent {
namespace {

namespace zarn = sdk::zarn;
using state::ConnectorResourceBinding;

// Where clock_ starts. The platform, the registration and the UDP options share that clock, so the
// agent and the cell agree on the time.
const base::Time kStart = base::ParseRFC3339("2026-12-14T12:00:00Z").value();
// Has the form of a routing ID without being the platform's. Two tests switch to a run of 'b'
// should the platform's own ID happen to equal it.
const std::string kOtherRouting = "c-" + std::string(52, 'a');
// The whole text of the refusal made before the exchange; the one made after it has the same text
// behind a connector prefix.
const std::string kMismatch =
    "connector resource response failed durable-state verification: configured knock resource ID "
    "does not match "
    "the effective operand; check the headless config and ZARN_CONNECTOR_KNOCK_RESOURCE_ID";

// The owner SetUp hands out for file state. It holds nothing, so Close and ValidateContinuity
// succeed at once and Handoff succeeds with a null store.
class Owner final : public state::StateOwner {
 public:
  base::Error Close() override { return {}; }
  base::Result<std::shared_ptr<zarn::AgentStateStore>> Handoff() override { return nullptr; }
  base::Error ValidateContinuity() override { return {}; }
};

// A connector state directory and its open Store.
struct StateDir {
  // Uses tmp.path(), so tmp must stay declared before store: members are built in that order and
  // destroyed in reverse, which also keeps the directory until the Store is gone. Tests make a
  // StateDir in their bodies, after SetUp has installed the store openers.
  StateDir() : store(state::Open(tmp.path(), base::RealClock(), base::env::MapEnv{}).value()) {}
  // Runs before the members are destroyed, while the directory still exists. The error is dropped
  // because a destructor has no way to return it.
  ~StateDir() { (void)store->Close(); }
  // Loads the journal from the directory on every call, so the tests compare what was persisted
  // and not what the Store may hold in memory.
  state::connectorResourcesState journal() const {
    return state::loadConnectorResources(tmp.path()).value();
  }
  // Tells a journal that was not written from one that is empty, which journal() alone would not
  // show.
  bool journalExists() const {
    return std::filesystem::exists(tmp.Join("connector_resources.json"));
  }

  testsupport::TempDir tmp;
  std::unique_ptr<state::Store> store;
};

// Maps the fields in the same order as dispatch, slug to ConnectorID, so that a stored binding can
// be compared as a whole with the cell's answer.
ConnectorResourceBinding bindingOf(const zarn::ConnectorResource& r) {
  return {r.Slug, r.ResourcePublicKey, r.CRID, r.ConnectorRoutingID, r.KnockResourceID};
}

// Starts a platform and registers an agent anew for each test. The platform puts its routes into
// resolver_ and dialer_, and transport() passes the same two to each exchange, which is how a
// lookup reaches the cell.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With these openers a Store gets the "file" provider and an Owner, so opening one depends on
    // no key or state file of the machine.
    state::SetStoreOpeners({
        .resolve_key_provider = [](const std::string&) -> base::Result<std::string> {
          return std::string("file");
        },
        .open_file_state =
            [](const std::string&) -> base::Result<std::unique_ptr<state::StateOwner>> {
          return std::make_unique<Owner>();
        },
        .new_sdk_store = nullptr,
    });
    standin::AgentPlatformOptions o;
    o.Clock = &clock_;
    platform_ = standin::AgentPlatform::Start(o).value();
    // Must come before the registration below, which already goes through resolver_ and dialer_.
    platform_->Route(resolver_, dialer_);
    auto r = zarn::testing::RegisterOnStandin(*platform_, transport(), &clock_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    binding_ = r->binding;
    // Moves time past the moment of registration, so the lookups of the test are made at a later
    // instant than the registration was.
    clock_.Advance(base::kSecond);
  }
  // Needed because a failed ASSERT leaves the test body early. A hook left in place would make
  // file operations fail in the tests that follow.
  void TearDown() override { base::fs::SetFaultHook({}); }

  // The last option is built by hand to set the clock in the configuration. The options hold this
  // and the addresses of members, so they must not outlive the fixture.
  UDPOptions transport() {
    return {zarn::WithAgentRuntimeUDPTransport(&resolver_, &dialer_),
            zarn::WithAgentRuntimeUDPTimeout(base::kSecond * 2),
            std::make_shared<const zarn::AgentRuntimeUDPOption>(
                [this](zarn::nativeAgentRuntimeConfig& c) {
                  c.clock = &clock_;
                  return base::Error();
                })};
  }

  // Passes noEnv_ instead of the default, so that a knock override set in the environment of the
  // test process cannot change the outcome.
  base::Result<ResolvedResource> resolve(StateDir& dir, std::string_view id) {
    return ResolveResourceWithResult(base::Background(), binding_.get(), dir.store.get(), id,
                                     transport(), noEnv_);
  }
  base::Result<ResolvedResource> resolveConfigured(StateDir& dir,
                                                   const ConnectorResourceBinding& configured,
                                                   const base::env::Env& env) {
    return ResolveConfiguredResourceWithResult(base::Background(), binding_.get(), dir.store.get(),
                                               &configured, transport(), env);
  }

  // The resource the cell keeps for the Connector, asked for outside any journal.
  zarn::ConnectorResource platformResource(std::string_view id) {
    // Calls the SDK without a transaction, so no journal learns of it. The cell does make the
    // resource if it has none, and later resolutions of the same ID report it as existing.
    auto r = zarn::ResolveRegisteredAgentConnectorResource(
        base::Background(), binding_.get(), zarn::NewNativeConnectorResourceRequest(id, "").value(),
        transport());
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // here and an empty resource returned.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->Resource : zarn::ConnectorResource{};
  }

  // The body the cell last received.
  std::string lastSent() { return platform_->Cell(1).Service().Seen().back().body; }

  // platform_ is given the address of this clock; being declared first, the clock is destroyed
  // after it.
  testsupport::FakeClock clock_{kStart};
  std::unique_ptr<standin::AgentPlatform> platform_;
  base::net::StaticResolver resolver_;
  testsupport::MapDialer dialer_;
  std::shared_ptr<zarn::AgentRuntimeBinding> binding_;
  base::env::MapEnv noEnv_;
};

TEST_F(ResolveTest, BindsTheCellsAnswerAndConfirmsItLater) {
  StateDir dir;
  auto first = resolve(dir, "web-app");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->FoundExisting, std::optional<bool>(false));
  EXPECT_EQ(first->Resource.Slug, "web-app");
  // Compared with the platform's own record, so an answer that merely agrees with the journal
  // would not be enough.
  EXPECT_EQ(first->Resource.CRID, platform_->ConnectorCRID(binding_->AgentID, "web-app"));
  // These fields belong to the publish flow, and a resolution must leave them unset.
  EXPECT_FALSE(first->ConsumerAccess || first->Private || first->AccessRequests ||
               first->KeptPublic);
  state::connectorResourcesState j = dir.journal();
  EXPECT_EQ(j.Bindings.at("web-app"), bindingOf(first->Resource));
  EXPECT_TRUE(j.Pending.empty());

  // The next resolution asserts the bound CRID and finds the same resource.
  auto again = resolve(dir, "web-app");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->FoundExisting, std::optional<bool>(true));
  EXPECT_NE(lastSent().find("\"expected_crid\":\"" + first->Resource.CRID + "\""),
            std::string::npos);
  // Confirming a bound resource must leave the journal's bindings equal to those of the first
  // resolution.
  EXPECT_EQ(dir.journal().Bindings, j.Bindings);
}

// Terminal refusals clear the persisted request; the others keep it, and the next attempt
// sends it again with the same nonce.
// Served from the resource API's tunnel resources, the cell answers the resource that
// find-or-create by slug made, and makes it there when none exists.
TEST_F(ResolveTest, OneResourcePerConnectorWithTheResourceAPI) {
  // From here on the cell and the resource API share backend, so a resource made through one is
  // seen by the other. The test tries both directions: "web-app" is made on the API side first,
  // "new-app" by the cell.
  standin::Backend backend;
  standin::ServeConnectorsFrom(*platform_, backend);
  auto published = standin::AddTunnelResource(backend, "web-app");
  ASSERT_TRUE(published.has_value());
  StateDir dir;
  auto found = resolve(dir, "web-app");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->FoundExisting, std::optional<bool>(true));
  EXPECT_EQ(found->Resource.CRID, published->crid);
  EXPECT_EQ(found->Resource.ResourcePublicKey, published->resource_id);
  EXPECT_EQ(found->Resource.ConnectorRoutingID, published->routing_id);

  auto made = resolve(dir, "new-app");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->FoundExisting, std::optional<bool>(false));
  // The cell has just made "new-app", so this call must come back with that resource and its CRID
  // instead of making a second one.
  auto there = standin::FindOrMakeTunnelResource(backend, "new-app");
  ASSERT_TRUE(there.has_value());
  EXPECT_TRUE(there->second);
  EXPECT_EQ(there->first.crid, made->Resource.CRID);
}

// Each row lets the cell fail once and checks the kind, the prefix, the permanence and the journal
// together. A retryable row goes on to a second attempt, which must succeed and empty the pending
// list.
TEST_F(ResolveTest, CellRefusals) {
  struct Case {
    std::string name;
    standin::HubFault fault;
    const base::Kind* kind;
    bool permanent;
  };
  // The last row is no refusal: the cell reports success with an empty list. That fails as an
  // invalid response, which is not terminal, so the request stays pending just as after an outage.
  const Case cases[] = {
      {"quota", standin::HubFault::Code("52504"), &zarn::ErrConnectorResourceQuotaExceeded, true},
      {"identity rejected", standin::HubFault::Code("52501"),
       &zarn::ErrConnectorResourceIdentityRejected, true},
      {"entitlement denied", standin::HubFault::Code("52502"),
       &zarn::ErrConnectorResourceEntitlementDenied, true},
      {"request rejected", standin::HubFault::Code("52506"),
       &zarn::ErrConnectorResourceRequestRejected, true},
      {"rate limited", standin::HubFault::Code("52505", 30), &zarn::ErrConnectorResourceRateLimited,
       false},
      {"unavailable", standin::HubFault::Code("52500"),
       &zarn::ErrConnectorResourceTemporarilyUnavailable, false},
      {"malformed", standin::HubFault::Raw("{\"errCode\":\"0\",\"list\":{}}"),
       &zarn::ErrInvalidNativeConnectorResourceResponse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so that no binding or pending request carries over from the
    // one before.
    StateDir dir;
    // Meant for the next lookup alone; the second attempt of a retryable row depends on a normal
    // answer.
    platform_->ScriptFault("connector_resource", "", 1, c.fault);
    auto got = resolve(dir, "web-app");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), *c.kind)) << got.error().Message();
    // Terminal and retryable failures share this prefix as long as clearing succeeds. RareAnswers
    // covers the text for a clearing that fails.
    EXPECT_TRUE(got.error().Message().starts_with(
        "connector \"web-app\": resolve resource through assigned NHP cell: "))
        << got.error().Message();
    EXPECT_EQ(IsPermanentResourceResolveError(got.error()), c.permanent);
    state::connectorResourcesState j = dir.journal();
    EXPECT_TRUE(j.Bindings.empty());
    EXPECT_EQ(j.Pending.contains("web-app"), !c.permanent);
    if (c.permanent) continue;

    // Has to be read before the second attempt, whose commit removes the pending entry and the
    // nonce with it.
    const std::string nonce = j.Pending.at("web-app").RequestNonce;
    ASSERT_TRUE(resolve(dir, "web-app").has_value());
    EXPECT_NE(lastSent().find("\"request_nonce\":\"" + nonce + "\""), std::string::npos);
    EXPECT_TRUE(dir.journal().Pending.empty());
  }
}

// An authenticated answer that contradicts the journal discards the request and leaves every
// binding as it was.
TEST_F(ResolveTest, ContradictoryAnswersNeverChangeABinding) {
  const zarn::ConnectorResource web = platformResource("web-app");
  // Puts a binding into the journal without asking the cell, by committing it through a
  // transaction for its own Connector ID.
  auto bindDirectly = [](StateDir& dir, ConnectorResourceBinding b) {
    auto tx = dir.store->BeginConnectorResource(base::Background(), b.ConnectorID).value();
    // An Error converts to true when it is set, so ASSERT_FALSE demands success here.
    ASSERT_FALSE(tx->Commit(&b));
    // The transaction holds the lock of the resource journal, so it must be closed before the
    // resolution under test begins its own.
    ASSERT_FALSE(tx->Close());
  };
  // Must differ from the routing ID the platform gave, or the second row would contradict nothing.
  const std::string routing =
      web.ConnectorRoutingID == kOtherRouting ? "c-" + std::string(52, 'b') : kOtherRouting;
  // Repeats the real answer for "web-app" with another routing ID, so the refusal can be put down
  // to that one difference.
  const std::string moved =
      "{\"errCode\":\"0\",\"list\":{\"query\":\"connector_resource\",\"version\":1,\"agent_id\":"
      "\"" +
      binding_->AgentID + "\",\"connector_id\":\"web-app\",\"resource_public_key\":\"" +
      web.ResourcePublicKey + "\",\"connector_routing_id\":\"" + routing +
      "\",\"knock_resource_id\":\"" + web.KnockResourceID +
      "\",\"found_existing\":true,\"crid\":\"" + web.CRID + "\"}}";
  struct Case {
    std::string name;
    std::function<void(StateDir&)> setup;
    const base::Kind* kind;
    std::string detail;
  };
  // In the first row the journal already holds the public key and CRID of "web-app" under
  // "old-app", and the cell's honest answer would bind them twice. In the second row the journal
  // is right and the scripted answer brings another routing ID.
  const Case cases[] = {
      {"resource bound to another Connector",
       [&](StateDir& dir) {
         ConnectorResourceBinding other = bindingOf(web);
         other.ConnectorID = "old-app";
         other.ConnectorRoutingID = routing;
         bindDirectly(dir, other);
       },
       &state::ErrConnectorResourceConflict,
       "resource identity is already bound to Connector \"old-app\""},
      {"cached routing moved",
       [&](StateDir& dir) {
         bindDirectly(dir, bindingOf(web));
         platform_->ScriptFault("connector_resource", "", 1, standin::HubFault::Raw(moved));
       },
       &state::ErrConnectorResourceVerification,
       "authenticated response changed the cached routing or knock binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir dir;
    c.setup(dir);
    // Taken after setup, because the bindings made there are the ones the refusal has to leave
    // unchanged.
    const auto before = dir.journal().Bindings;
    auto got = resolve(dir, "web-app");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), *c.kind)) << got.error().Message();
    EXPECT_TRUE(IsPermanentResourceResolveError(got.error()));
    const std::string msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with(
        "connector \"web-app\": verify and persist authenticated resource binding: "))
        << msg;
    // The detail must run straight into the words on retained bindings, the claim that the journal
    // checks below then confirm.
    EXPECT_NE(msg.find(c.detail + "; retained durable bindings and discarded"), std::string::npos)
        << msg;
    state::connectorResourcesState j = dir.journal();
    EXPECT_EQ(j.Bindings, before);
    EXPECT_TRUE(j.Pending.empty());
  }
}

TEST_F(ResolveTest, ConfiguredBinding) {
  // Asking ahead makes the cell create the resource, so the rows start from its real identities
  // and a successful one can expect FoundExisting to be true.
  const zarn::ConnectorResource web = platformResource("web-app");
  const ConnectorResourceBinding platform = bindingOf(web);
  // Edits a copy, so a change made for one row does not reach platform or the other rows.
  auto with = [&](std::function<void(ConnectorResourceBinding&)> edit) {
    ConnectorResourceBinding b = platform;
    edit(b);
    return b;
  };
  struct Case {
    std::string name;
    ConnectorResourceBinding configured;
    base::env::MapEnv env;
    std::string error;  // empty: bound; else the whole text, or its start with a trailing "*"
    // False where the refusal has to come before the exchange; the loop then also expects that no
    // journal file was written.
    bool lookedUp = true;
  };
  // The second row is accepted although the cell assigned another knock ID, because the trimmed
  // override equals the configured "knk-local". The third fails in the public function itself and
  // so lacks the connector prefix. In the fourth nothing overrides the cell's ID, which is then
  // the effective one and differs from "knk-local".
  const Case cases[] = {
      {"as the platform has it", platform, {}, ""},
      {"override equals the configured knock",
       with([](auto& b) { b.KnockResourceID = "knk-local"; }),
       {{"ZARN_CONNECTOR_KNOCK_RESOURCE_ID", " knk-local\n"}},
       ""},
      {"override differs",
       platform,
       {{"ZARN_CONNECTOR_KNOCK_RESOURCE_ID", "knk-other"}},
       kMismatch,
       false},
      {"platform assigned another knock",
       with([](auto& b) { b.KnockResourceID = "knk-local"; }),
       {},
       "connector \"web-app\": " + kMismatch},
      {"platform assigned another routing",
       with([&](auto& b) { b.ConnectorRoutingID = kOtherRouting; }),
       {},
       "connector \"web-app\": verify and persist authenticated resource binding: connector "
       "resource response failed "
       "durable-state verification: authenticated response routing ID does not match the "
       "configured Connector "
       "binding; retained durable bindings and discarded the contradictory completed request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir dir;
    // The counter runs on from row to row, and platformResource has raised it already, so each row
    // looks at the difference.
    const int asked = platform_->ConnectorLookups(binding_->AgentID);
    auto got = resolveConfigured(dir, c.configured, c.env);
    EXPECT_EQ(platform_->ConnectorLookups(binding_->AgentID) - asked, c.lookedUp ? 1 : 0);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->FoundExisting, std::optional<bool>(true));
      // The stored binding is the answer as received, not the configuration.
      EXPECT_EQ(dir.journal().Bindings.at("web-app"), platform);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(base::Is(got.error(), state::ErrConnectorResourceVerification));
    EXPECT_TRUE(IsPermanentResourceResolveError(got.error()));
    if (!c.lookedUp) {
      // Beginning a transaction persists its request, so a missing file shows that none was begun.
      EXPECT_FALSE(dir.journalExists());
      continue;
    }
    state::connectorResourcesState j = dir.journal();
    // The knock row drops its request through clearAfter and the routing row through
    // CommitConfigured; neither may leave it pending.
    EXPECT_TRUE(j.Bindings.empty());
    EXPECT_TRUE(j.Pending.empty());
  }
}

// Prepares a history that the rows rely on: "old-app" is bound and then retired, while "web-app"
// stays bound.
TEST_F(ResolveTest, RefusedBeforeAnythingIsSent) {
  StateDir dir;
  ASSERT_TRUE(resolve(dir, "old-app").has_value());
  ASSERT_TRUE(dir.store->RetireConnectorResource(base::Background(), "old-app").value());
  ASSERT_TRUE(resolve(dir, "web-app").has_value());
  const ConnectorResourceBinding bound = dir.journal().Bindings.at("web-app");
  // Agrees with the journal in everything but the routing ID, so Begin can refuse it without an
  // answer from the cell.
  ConnectorResourceBinding contradicting = bound;
  contradicting.ConnectorRoutingID =
      bound.ConnectorRoutingID == kOtherRouting ? "c-" + std::string(52, 'b') : kOtherRouting;
  // Read after the preparing resolutions, so the comparison at the end of the test covers the rows
  // alone.
  const int asked = platform_->ConnectorLookups(binding_->AgentID);
  auto ctx = base::Background();
  // The resolutions run while this table is built, and the loop merely inspects their results.
  // They can share dir because each is refused before an exchange. The bad Connector ID is not
  // permanent, since its error has none of the kinds that IsPermanentResourceResolveError looks
  // for.
  struct Case {
    std::string name;
    base::Result<ResolvedResource> got;
    std::string error;  // the text, or its start when it ends with "*"
    bool permanent;
  } cases[] = {
      {"no binding",
       ResolveResourceWithResult(ctx, nullptr, dir.store.get(), "web-app", {}, noEnv_),
       "registered device runtime binding is nil", false},
      {"no store", ResolveResourceWithResult(ctx, binding_.get(), nullptr, "web-app", {}, noEnv_),
       "registered device state store is nil", false},
      {"no configured binding",
       ResolveConfiguredResourceWithResult(ctx, binding_.get(), dir.store.get(), nullptr, {},
                                           noEnv_),
       "connector resource response failed durable-state verification: configured Connector "
       "resource binding is nil",
       true},
      {"retired", resolve(dir, "old-app"),
       "connector \"old-app\": prepare native resource request: connector resource was "
       "deliberately retired: "
       "Connector ID \"old-app\"",
       true},
      {"bad Connector ID", resolve(dir, "Web App"),
       "connector \"Web App\": prepare native resource request: *", false},
      {"configured against the journal", resolveConfigured(dir, contradicting, noEnv_),
       "connector \"web-app\": prepare native resource request: connector resource response failed "
       "durable-state "
       "verification: configured routing ID does not match durable binding",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    const std::string msg = c.got.error().Message();
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    EXPECT_EQ(IsPermanentResourceResolveError(c.got.error()), c.permanent) << msg;
  }
  EXPECT_EQ(platform_->ConnectorLookups(binding_->AgentID), asked);
}

// Answers the cell never gives, through a replaced lookup.
TEST_F(ResolveTest, RareAnswers) {
  const zarn::ConnectorResource web = platformResource("web-app");
  using Lookup = base::Result<std::optional<zarn::ConnectorResourceResolution>>;
  // Made by hand with the type and kind of a quota refusal, so that dispatch takes its terminal
  // branch without a cell.
  const base::Error quota = base::MakeError<zarn::ConnectorResourceDiscoveryError>(
      "52504", base::Duration(), &zarn::ErrConnectorResourceQuotaExceeded);
  struct Case {
    std::string name;
    std::function<Lookup()> answer;
    bool configured;
    std::string error;
    const base::Kind* kind;
    bool pendingKept;
  };
  // The first row gives the empty success that defaultLookup cannot produce. In the second the
  // lookup itself sets the fault hook: Begin has persisted the request by then, so the rename that
  // fails is the one made for clearing, and the request stays pending. In the third a knock ID of
  // one space counts as not assigned.
  const Case cases[] = {
      {"no resource", [] { return Lookup(std::nullopt); }, false,
       "connector \"web-app\": verify authenticated resource binding: connector resource response "
       "failed "
       "durable-state verification: authenticated response has no binding; retained durable "
       "bindings and discarded "
       "the contradictory completed request",
       &state::ErrConnectorResourceVerification, false},
      {"terminal refusal whose clearing fails",
       [&] {
         base::fs::SetFaultHook([](std::string_view op) { return op == "rename" ? EIO : 0; });
         return Lookup(std::unexpected(quota));
       },
       false,
       "connector \"web-app\": assigned cell rejected resource request: zarn: Connector resource "
       "quota exceeded (code 52504)\nclear terminal Connector resource request: *",
       &zarn::ErrConnectorResourceQuotaExceeded, true},
      {"configured, no knock resource anywhere",
       [&] {
         zarn::ConnectorResourceResolution r{web, true};
         r.Resource.KnockResourceID = " ";
         return Lookup(r);
       },
       true,
       "connector \"web-app\": resolve effective knock resource: connector resource response "
       "failed durable-state "
       "verification\nno NHP knock resource: the platform did not assign one and "
       "ZARN_CONNECTOR_KNOCK_RESOURCE_ID is "
       "not set",
       &state::ErrConnectorResourceVerification, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir dir;
    // Lives for one iteration, so the previous lookup is back before the next row. Capturing c by
    // reference is fine because the row outlives the replacement.
    ScopedConnectorResourceLookup fake([&](const base::Context&, zarn::AgentRuntimeBinding*,
                                           const zarn::NativeConnectorResourceRequest&,
                                           const UDPOptions&) { return c.answer(); });
    const ConnectorResourceBinding configured = bindingOf(web);
    auto got = c.configured ? resolveConfigured(dir, configured, noEnv_) : resolve(dir, "web-app");
    // Removed right after the resolution, before the next row opens a Store and has to write its
    // own journal.
    base::fs::SetFaultHook({});
    ASSERT_FALSE(got.has_value());
    const std::string msg = got.error().Message();
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    EXPECT_TRUE(base::Is(got.error(), *c.kind));
    EXPECT_TRUE(IsPermanentResourceResolveError(got.error()));
    state::connectorResourcesState j = dir.journal();
    EXPECT_TRUE(j.Bindings.empty());
    EXPECT_EQ(j.Pending.contains("web-app"), c.pendingKept);
  }
}

TEST(KnockResourceIDTest, Table) {
  zarn::ConnectorResource assigned;
  assigned.KnockResourceID = "knk_1";
  zarn::ConnectorResource blank;
  blank.KnockResourceID = " \t";
  const std::string none =
      "no NHP knock resource: the platform did not assign one and ZARN_CONNECTOR_KNOCK_RESOURCE_ID "
      "is not set";
  // White space counts as absent on both sides: a blank override falls back to "knk_1", and a
  // blank override with a blank assignment ends in the error.
  struct Case {
    std::string name;
    const zarn::ConnectorResource* resource;
    base::env::MapEnv env;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {"assigned", &assigned, {}, "knk_1", true},
      {"override preferred, trimmed",
       &assigned,
       {{"ZARN_CONNECTOR_KNOCK_RESOURCE_ID", "  knk_local \n"}},
       "knk_local",
       true},
      {"override without resource",
       nullptr,
       {{"ZARN_CONNECTOR_KNOCK_RESOURCE_ID", "knk_local"}},
       "knk_local",
       true},
      {"blank override ignored",
       &assigned,
       {{"ZARN_CONNECTOR_KNOCK_RESOURCE_ID", "  "}},
       "knk_1",
       true},
      {"no resource", nullptr, {}, none, false},
      {"blank assignment", &blank, {{"ZARN_CONNECTOR_KNOCK_RESOURCE_ID", " "}}, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = KnockResourceID(c.resource, c.env);
    // ASSERT and not EXPECT, because the next line reads the value or the error according to c.ok
    // and needs the result to be of that sort.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want);
  }
}

TEST(IsPermanentResourceResolveErrorTest, Table) {
  // Wraps the refusal as dispatch does, so the table also shows that the kind is found beneath the
  // added text.
  auto refusal = [](const char* code, const base::Kind& kind) {
    return base::Errorf(
        "connector %q: resolve resource through assigned NHP cell: %w", "web-app",
        base::MakeError<zarn::ConnectorResourceDiscoveryError>(code, base::Duration(), &kind));
  };
  // Errors without a listed kind count as retryable, among them a passed deadline and an invalid
  // response. In the joined row an unrelated error comes first, so the search has to go beyond the
  // first part.
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  } cases[] = {
      {"none", base::Error(), false},
      {"identity rejected", refusal("52501", zarn::ErrConnectorResourceIdentityRejected), true},
      {"entitlement denied", refusal("52502", zarn::ErrConnectorResourceEntitlementDenied), true},
      {"identity conflict", refusal("52503", zarn::ErrConnectorResourceIdentityConflict), true},
      {"quota", refusal("52504", zarn::ErrConnectorResourceQuotaExceeded), true},
      {"request rejected", refusal("52506", zarn::ErrConnectorResourceRequestRejected), true},
      {"unavailable", refusal("52500", zarn::ErrConnectorResourceTemporarilyUnavailable), false},
      {"rate limited", refusal("52505", zarn::ErrConnectorResourceRateLimited), false},
      {"invalid answer", base::Errorf("x: %w", zarn::ErrInvalidNativeConnectorResourceResponse),
       false},
      {"transport", base::Errorf("x: %w", base::ErrDeadlineExceeded), false},
      {"conflict", base::Errorf("x: %w", state::ErrConnectorResourceConflict), true},
      {"verification joined",
       base::Join({base::NewError("a"), state::ErrConnectorResourceVerification}), true},
      {"retired", base::Errorf("x: %w", state::ErrConnectorResourceRetired), true},
      {"unusable", base::Errorf("x: %w", state::ErrConnectorResourceStateUnusable), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPermanentResourceResolveError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace cli::local::agent
