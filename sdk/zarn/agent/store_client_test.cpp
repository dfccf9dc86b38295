/*
 * Tests which credential the store-backed client puts on a request, using a fake clock and an
 * in-memory store that counts its loads. Each test saves a record, opens a client and reads back
 * the Authorization header or the error. The load count tells a cached credential from a fresh
 * read.
 */
#include "sdk/zarn/agent/store_client.h"

#include <gtest/gtest.h>

#include <optional>

#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"
#include "testsupport/fake_clock.h"

namespace sdk::zarn {
namespace {

class CountingStore : public AgentStateStore {
 public:
  base::Result<AgentState> LoadAgentState(const base::Context&) override {
    ++loads;
    if (!saved) return std::unexpected(base::Error(ErrAgentStateNotFound));
    return *saved;
  }
  base::Error SaveAgentState(const base::Context&, const AgentState& s) override {
    saved = s;
    return {};
  }
  std::optional<AgentState> saved;
  int loads = 0;
};

const std::string kOtherKey = "om_live_" + std::string(42, 'B') + "A";

struct StoreClientTest : ::testing::Test {
  testsupport::FakeClock clock;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();

  Client Open() {
    return newStoreBackedClientWithCredential(store, "https://api.zarn.example", nullptr, 4096, fixture::kDeviceKey,
                                              fixture::kAgentID, &clock);
  }
  base::Result<std::string> Authorization(const Client& c) {
    base::http::Request req;
    // A provider that left the request alone would give back "Bearer stale" and fail the
    // comparison.
    req.Header.Set("Authorization", "Bearer stale");
    if (base::Error err = c.credentials()->Authorize(base::Background(), &req)) return std::unexpected(err);
    return req.Header.Get("Authorization");
  }
};

TEST_F(StoreClientTest, SeededThenReadOncePerWindow) {
  store->saved = fixture::Completed();
  // The store and the initial credential differ on purpose, so the header shows which of the two
  // was used.
  store->saved->DeviceAPIKey = kOtherKey;  // replaced on disk after the client opened
  Client c = Open();
  EXPECT_TRUE(c.registered());
  EXPECT_EQ(c.maxResponseBodyBytes(), 4096);
  EXPECT_EQ(Authorization(c).value(), "Bearer " + fixture::kDeviceKey);
  EXPECT_EQ(store->loads, 0);
  // 61 seconds is past the 60-second reuse window, so the next request loads the record. The two
  // after it run at the same fake time and reuse that result, which keeps the count at 1.
  clock.Advance(base::kSecond * 61);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Authorization(c).value(), "Bearer " + kOtherKey);
  EXPECT_EQ(store->loads, 1);
}

TEST_F(StoreClientTest, RefreshRefusals) {
  struct Case {
    std::string name;
    std::function<void(std::optional<AgentState>&)> change;
    const base::Kind* kind;
  } cases[] = {
      {"no record", [](std::optional<AgentState>& s) { s.reset(); }, &ErrDeviceCredentialMissing},
      {"another agent", [](std::optional<AgentState>& s) { s->AgentID = "agent-other"; }, &ErrInvalidClientConfig},
      {"recovery under way", [](std::optional<AgentState>& s) { s = fixture::CredentialRecovery(); },
       &ErrAgentCredentialRecoveryRequired},
  };
  for (const Case& c : cases) {
    store->saved = fixture::Completed();
    c.change(store->saved);
    // The empty initial credential leaves nothing cached, so the first request must read the
    // store. A new client per case keeps one case's result out of the next.
    Client client = newStoreBackedClientWithCredential(store, "https://api.zarn.example", nullptr, 0, "",
                                                       fixture::kAgentID, &clock);
    auto auth = Authorization(client);
    ASSERT_FALSE(auth) << c.name;
    EXPECT_TRUE(base::Is(auth.error(), *c.kind)) << c.name << ": " << auth.error().Message();
    // The refusal must not carry the device credential into logs through its message.
    EXPECT_EQ(auth.error().Message().find(fixture::kDeviceKey), std::string::npos);
  }
}

}  // namespace
}  // namespace sdk::zarn
