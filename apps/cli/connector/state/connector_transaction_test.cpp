#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "apps/cli/connector/state/connector_resources.h"
#include "apps/cli/connector/state/internal.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "sdk/zarn/errors.h"
#include "standin/issuer.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

class Owner final : public StateOwner {
 public:
  base::Error Close() override { return {}; }
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff() override { return nullptr; }
  base::Error ValidateContinuity() override { return {}; }
};

// A binding the service could give: a fresh P-256 resource key, its CRID, a routing ID.
ConnectorResourceBinding answerFor(std::string connector_id, std::string knock = "knock-1") {
  std::vector<uint8_t> der = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
  std::vector<uint8_t> route = base::RandomBytes(32).value();
  return ConnectorResourceBinding{std::move(connector_id), base::EncodeBase64(der, base::Base64::kRawURL),
                                  standin::MakeCRID(0x01, der), "c-" + base::EncodeBase32(route), std::move(knock)};
}

class TransactionTest : public ::testing::Test {
 public:
  void SetUp() override {
    SetStoreOpeners({
        .resolve_key_provider = [](const std::string&) -> base::Result<std::string> { return std::string("file"); },
        .open_file_state = [](const std::string&) -> base::Result<std::unique_ptr<StateOwner>> {
          return std::make_unique<Owner>();
        },
        .new_sdk_store = nullptr,
    });
    store_ = std::move(Open(tmp_.path(), base::RealClock(), base::env::MapEnv{}).value());
  }
  void TearDown() override { base::fs::SetFaultHook({}); }

  std::unique_ptr<ConnectorResourceTransaction> begin(std::string_view id) {
    auto tx = store_->BeginConnectorResource(ctx_, id);
    EXPECT_TRUE(tx) << tx.error().Message();
    return tx ? std::move(*tx) : nullptr;
  }
  connectorResourcesState journal() { return loadConnectorResources(tmp_.path()).value(); }
  ino_t journalInode() {
    struct stat st {};
    stat(tmp_.Join("connector_resources.json").c_str(), &st);
    return st.st_ino;
  }
  // Binds connector_id to a fresh answer.
  ConnectorResourceBinding bind(std::string_view id) {
    ConnectorResourceBinding answer = answerFor(std::string(id));
    auto tx = begin(id);
    EXPECT_FALSE(tx->Commit(&answer));
    EXPECT_FALSE(tx->Close());
    return answer;
  }

  base::Context ctx_ = base::Background();
  testsupport::TempDir tmp_;
  std::unique_ptr<Store> store_;
};

TEST_F(TransactionTest, BeginPersistsOneRequestAndCommitBindsIt) {
  auto first = begin("web-app");
  std::optional<sdk::zarn::NativeConnectorResourceRequest> req = first->Request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->ConnectorID, "web-app");
  EXPECT_EQ(req->ExpectedCRID, "");
  EXPECT_EQ(journal().Pending.at("web-app").RequestNonce, req->RequestNonce);
  ASSERT_FALSE(first->Close());

  // The interrupted request is sent again unchanged, and nothing is written for it.
  ino_t before = journalInode();
  auto second = begin("web-app");
  EXPECT_EQ(second->Request()->RequestNonce, req->RequestNonce);
  EXPECT_EQ(journalInode(), before);

  ConnectorResourceBinding answer = answerFor("web-app");
  ASSERT_FALSE(second->Commit(&answer));
  EXPECT_FALSE(second->Request());
  connectorResourcesState j = journal();
  EXPECT_EQ(j.Bindings.at("web-app"), answer);
  EXPECT_TRUE(j.Pending.empty());
  for (base::Error err : {second->Commit(&answer), second->ClearPending()}) {
    EXPECT_EQ(err.Message(), "connector resource transaction is closed");
  }
  EXPECT_FALSE(second->Close());
  EXPECT_FALSE(second->Close());

  // A new request for a bound ID asserts the bound CRID.
  auto third = begin("web-app");
  EXPECT_EQ(third->Request()->ExpectedCRID, answer.CRID);
  EXPECT_NE(third->Request()->RequestNonce, req->RequestNonce);
}

// The Store holds its directory from Open on: once the path names a link to another directory,
// the journal is still locked, read and written in the directory that was opened.
TEST_F(TransactionTest, TheStoreKeepsItsDirectoryWhenThePathIsSwapped) {
  std::string state = tmp_.Join("state");
  std::string moved = tmp_.Join("moved");
  std::string other = tmp_.Join("other");
  base::Result<std::unique_ptr<Store>> store = Open(state, base::RealClock(), base::env::MapEnv{});
  ASSERT_TRUE(store) << store.error().Message();
  ConnectorResourceBinding bound = answerFor("old-app");
  {
    auto tx = (*store)->BeginConnectorResource(ctx_, "old-app");
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_FALSE((*tx)->Commit(&bound));
    ASSERT_FALSE((*tx)->Close());
  }
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(rename(state.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), state.c_str()), 0);

  ConnectorResourceBinding answer = answerFor("web-app");
  auto tx = (*store)->BeginConnectorResource(ctx_, "web-app");
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_FALSE((*tx)->Commit(&answer));
  ASSERT_FALSE((*tx)->Close());
  connectorResourcesState j = loadConnectorResources(moved).value();
  EXPECT_EQ(j.Bindings.at("old-app"), bound);
  EXPECT_EQ(j.Bindings.at("web-app"), answer);
  EXPECT_TRUE(std::filesystem::is_empty(other));
  EXPECT_FALSE((*store)->Close());
}

TEST_F(TransactionTest, ContradictoryAnswersAreDiscardedWithoutTouchingBindings) {
  ConnectorResourceBinding bound = bind("web-app");
  ConnectorResourceBinding retired = bind("old-app");
  ASSERT_TRUE(store_->RetireConnectorResource(ctx_, "old-app").value());

  struct Case {
    std::string name;
    std::string connector_id;
    std::function<ConnectorResourceBinding(ConnectorResourceBinding)> answer;
    const base::Kind* kind;
    std::string detail;
  } cases[] = {
      {"other CRID", "web-app", [](ConnectorResourceBinding) { return answerFor("web-app"); },
       &ErrConnectorResourceVerification, "response identity does not match the continuity assertion"},
      {"other Connector ID", "new-app", [](ConnectorResourceBinding) { return answerFor("else-app"); },
       &ErrConnectorResourceVerification, "response Connector ID does not match the durable request"},
      {"resource of a retired binding", "new-app",
       [&](ConnectorResourceBinding) {
         ConnectorResourceBinding a = answerFor("new-app");
         a.ResourceID = retired.ResourceID;
         a.CRID = retired.CRID;
         return a;
       },
       &ErrConnectorResourceConflict, "resource identity is already bound to Connector \"old-app\""},
      {"routing of another binding", "new-app",
       [&](ConnectorResourceBinding) {
         ConnectorResourceBinding a = answerFor("new-app");
         a.ConnectorRoutingID = bound.ConnectorRoutingID;
         return a;
       },
       &ErrConnectorResourceConflict, "routing identity is already bound to Connector \"web-app\""},
      {"invalid binding", "new-app",
       [](ConnectorResourceBinding) {
         ConnectorResourceBinding a = answerFor("new-app");
         a.KnockResourceID = " padded";
         return a;
       },
       &ErrConnectorResourceVerification, "response binding is invalid: knock resource ID is not canonical"},
  };
  for (const Case& c : cases) {
    auto tx = begin(c.connector_id);
    ConnectorResourceBinding answer = c.answer({});
    base::Error err = tx->Commit(&answer);
    EXPECT_TRUE(base::Is(err, *c.kind)) << c.name << ": " << err.Message();
    EXPECT_EQ(err.Message(), base::Sprintf("%v: %s; retained durable bindings and discarded the contradictory completed "
                                           "request",
                                           *c.kind, c.detail))
        << c.name;
    EXPECT_FALSE(tx->Close());
    connectorResourcesState j = journal();
    EXPECT_TRUE(j.Pending.empty()) << c.name;
    EXPECT_EQ(j.Bindings.size(), 2u) << c.name;
    EXPECT_EQ(j.Bindings.at("web-app"), bound) << c.name;
  }

  auto none = begin("new-app");
  EXPECT_TRUE(base::Is(none->Commit(nullptr), ErrConnectorResourceVerification));
}

TEST_F(TransactionTest, ConfiguredBindings) {
  ConnectorResourceBinding configured = answerFor("head-app", "knock-a");
  auto tx = store_->BeginConfiguredConnectorResource(ctx_, &configured).value();
  std::string nonce = tx->Request()->RequestNonce;
  EXPECT_EQ(tx->Request()->ExpectedCRID, configured.CRID);
  ASSERT_FALSE(tx->Close());

  // A plain Begin cannot take over a request made from the configuration.
  base::Error plain = store_->BeginConnectorResource(ctx_, "head-app").error();
  EXPECT_TRUE(base::Is(plain, ErrConnectorResourceVerification));
  EXPECT_EQ(plain.Message(), "connector resource response failed durable-state verification: pending request requires "
                             "the headless Connector configuration");

  // Another knock resource rewrites the request and keeps its nonce; another routing ID is refused.
  ConnectorResourceBinding moved = configured;
  moved.KnockResourceID = "knock-b";
  tx = store_->BeginConfiguredConnectorResource(ctx_, &moved).value();
  EXPECT_EQ(tx->Request()->RequestNonce, nonce);
  EXPECT_EQ(journal().Pending.at("head-app").ConfiguredKnockResourceID, "knock-b");
  ASSERT_FALSE(tx->Close());
  ConnectorResourceBinding rerouted = configured;
  rerouted.ConnectorRoutingID = answerFor("x").ConnectorRoutingID;
  EXPECT_EQ(store_->BeginConfiguredConnectorResource(ctx_, &rerouted).error().Message(),
            "connector resource response failed durable-state verification: configured routing ID does not match the "
            "pending continuity assertion");

  // Commit is refused on a configured transaction and discards the request.
  tx = store_->BeginConfiguredConnectorResource(ctx_, &moved).value();
  base::Error wrong = tx->Commit(&configured);
  EXPECT_NE(wrong.Message().find("configured Connector resource requires CommitConfigured"), std::string::npos);
  ASSERT_FALSE(tx->Close());
  EXPECT_TRUE(journal().Pending.empty());

  // The answer is compared with the effective knock resource ID and stored as received.
  tx = store_->BeginConfiguredConnectorResource(ctx_, &moved).value();
  ASSERT_FALSE(tx->CommitConfigured(&configured, "knock-b"));
  ASSERT_FALSE(tx->Close());
  EXPECT_EQ(journal().Bindings.at("head-app"), configured);

  // Against the durable binding only the knock resource may differ.
  ConnectorResourceBinding knock_only = configured;
  knock_only.KnockResourceID = "knock-c";
  tx = store_->BeginConfiguredConnectorResource(ctx_, &knock_only).value();
  ASSERT_FALSE(tx->ClearPending());
  ASSERT_FALSE(tx->Close());
  EXPECT_TRUE(journal().Pending.empty());
  EXPECT_EQ(store_->BeginConfiguredConnectorResource(ctx_, &rerouted).error().Message(),
            "connector resource response failed durable-state verification: configured routing ID does not match "
            "durable binding");
}

TEST_F(TransactionTest, RetireReuseAndDefaultID) {
  ConnectorResourceBinding a = bind("web-app");
  for (std::string identity : {a.CRID, a.ResourceID, std::string(" web-app ")}) {
    base::Result<bool> found = store_->RetireConnectorResource(ctx_, identity);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_TRUE(*found);
  }
  EXPECT_FALSE(store_->RetireConnectorResource(ctx_, "nobody").value());
  EXPECT_EQ(store_->RetireConnectorResource(ctx_, " ").error().Message(), "retire Connector resource: identity is empty");
  EXPECT_TRUE(journal().Retired.at("web-app"));

  ino_t before = journalInode();
  base::Error retired = store_->BeginConnectorResource(ctx_, "web-app").error();
  EXPECT_TRUE(base::Is(retired, ErrConnectorResourceRetired));
  EXPECT_EQ(retired.Message(), "connector resource was deliberately retired: Connector ID \"web-app\"");
  EXPECT_EQ(journalInode(), before);

  // The default ID moves on to the replacement; a never-bound ID is its own default.
  std::string next = ReplacementConnectorID("web-app", a.ResourceID).value();
  EXPECT_EQ(store_->ResolveDefaultConnectorID(ctx_, "web-app")->connector_id, next);
  EXPECT_EQ(store_->ResolveDefaultConnectorID(ctx_, "web-app")->hops, 1);
  EXPECT_EQ(store_->ResolveDefaultConnectorID(ctx_, "fresh-app")->connector_id, "fresh-app");
  EXPECT_EQ(store_->ResolveDefaultConnectorID(ctx_, "fresh-app")->hops, 0);

  // Reuse of a live ID changes nothing; of a retired one it leaves a bare pending request.
  bind("live-app");
  before = journalInode();
  ASSERT_FALSE(store_->PrepareConnectorResourceReuse(ctx_, "live-app"));
  EXPECT_EQ(journalInode(), before);
  ASSERT_FALSE(store_->PrepareConnectorResourceReuse(ctx_, "web-app"));
  connectorResourcesState j = journal();
  EXPECT_FALSE(j.Bindings.contains("web-app"));
  EXPECT_FALSE(j.Retired.contains("web-app"));
  EXPECT_EQ(j.Pending.at("web-app").ExpectedCRID, "");
  EXPECT_EQ(begin("web-app")->Request()->RequestNonce, j.Pending.at("web-app").RequestNonce);
}

TEST_F(TransactionTest, StoreCloseEndsOperations) {
  auto tx = begin("web-app");
  ASSERT_FALSE(tx->Close());
  ASSERT_FALSE(store_->Close());
  base::Error err = store_->BeginConnectorResource(ctx_, "web-app").error();
  EXPECT_TRUE(base::Is(err, sdk::zarn::ErrAgentStateNamespaceLost));
  EXPECT_EQ(store_->BeginConnectorResource(ctx_, "Web").error().Message(),
            "connector ID \"Web\" must be 3-64 lowercase letters, digits, or hyphens; start with a letter and end "
            "with a letter or digit");
}

// Begin's persist, Commit, ClearPending and Retire die at each of their file operations in turn.
// The journal then still loads, and the next Begin sends either the same request again (same
// nonce, same expected CRID) or finds the step complete.
TEST_F(TransactionTest, CrashPointSweep) {
  struct Step {
    std::string name;
    std::function<void(TransactionTest&)> setup;
    std::function<base::Error(TransactionTest&)> act;
  } steps[] = {
      {"begin", [](TransactionTest&) {},
       [](TransactionTest& t) {
         auto tx = t.store_->BeginConnectorResource(t.ctx_, "web-app");
         return tx ? (*tx)->Close() : tx.error();
       }},
      {"commit", [](TransactionTest& t) { (void)t.begin("web-app")->Close(); },
       [](TransactionTest& t) {
         auto tx = t.store_->BeginConnectorResource(t.ctx_, "web-app");
         if (!tx) return tx.error();
         ConnectorResourceBinding answer = answerFor("web-app");
         return base::Join({(*tx)->Commit(&answer), (*tx)->Close()});
       }},
      {"clear", [](TransactionTest& t) { (void)t.begin("web-app")->Close(); },
       [](TransactionTest& t) {
         auto tx = t.store_->BeginConnectorResource(t.ctx_, "web-app");
         if (!tx) return tx.error();
         return base::Join({(*tx)->ClearPending(), (*tx)->Close()});
       }},
      {"retire",
       [](TransactionTest& t) {
         t.bind("web-app");
         (void)t.begin("web-app")->Close();
       },
       [](TransactionTest& t) {
         base::Result<bool> found = t.store_->RetireConnectorResource(t.ctx_, "web-app");
         return found ? base::Error() : found.error();
       }},
  };
  for (const Step& step : steps) {
    std::unique_ptr<testsupport::TempDir> dir;
    connectorResourcesState before;
    size_t points = 0;
    testsupport::SweepCrashPoints(
        [&] {
          if (store_) (void)store_->Close();
          dir = std::make_unique<testsupport::TempDir>();
          store_ = std::move(Open(dir->path(), base::RealClock(), base::env::MapEnv{}).value());
          step.setup(*this);
          before = loadConnectorResources(dir->path()).value();
        },
        [&] { (void)step.act(*this); },
        [&](size_t point, std::string_view op) {
          ++points;
          std::string at = step.name + " crash at " + std::to_string(point) + " (" + std::string(op) + ")";
          // A process that died here: the journal still loads and the next Begin resumes.
          base::Result<connectorResourcesState> after = loadConnectorResources(dir->path());
          ASSERT_TRUE(after) << at << ": " << after.error().Message();
          auto prior = before.Pending.find("web-app");
          auto now = after->Pending.find("web-app");
          if (prior != before.Pending.end() && now != after->Pending.end()) {
            EXPECT_EQ(now->second, prior->second) << at;
          }
          if (!after->Retired.contains("web-app")) {
            std::unique_ptr<Store> fresh = std::move(Open(dir->path(), base::RealClock(), base::env::MapEnv{}).value());
            auto tx = fresh->BeginConnectorResource(ctx_, "web-app");
            ASSERT_TRUE(tx) << at << ": " << tx.error().Message();
            if (now != after->Pending.end()) {
              EXPECT_EQ((*tx)->Request()->RequestNonce, now->second.RequestNonce) << at;
              EXPECT_EQ((*tx)->Request()->ExpectedCRID, now->second.ExpectedCRID) << at;
            }
            EXPECT_FALSE((*tx)->Close());
            (void)fresh->Close();
          }
        });
    EXPECT_GT(points, 2u) << step.name;
    // Without faults the step succeeds and leaves no temporary file behind.
    std::unique_ptr<testsupport::TempDir> clean_dir = std::make_unique<testsupport::TempDir>();
    if (store_) (void)store_->Close();
    store_ = std::move(Open(clean_dir->path(), base::RealClock(), base::env::MapEnv{}).value());
    step.setup(*this);
    base::Error err = step.act(*this);
    EXPECT_FALSE(err) << step.name << ": " << err.Message();
    for (const auto& e : std::filesystem::directory_iterator(clean_dir->path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << step.name;
    }
    (void)store_->Close();
    store_.reset();
  }
}

}  // namespace
}  // namespace cli::local::state
