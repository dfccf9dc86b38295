// One admission of the native admitter (journal, knock, tracking) against a bare journal-less
// knock of the same registered agent, both against the in-process stand-in's cell, with the
// state directory on tmpfs: 300 resources admitted one after another, each next to a bare knock
// of its own (knocks are serialised by design). The journal's durable writes (a record before
// the knock, its transition after) are work the admission must do whatever its code; each is
// timed at the store as it runs. Bound: the admission costs at most 1.2 times the bare knock plus
// its own journal writes. The ratio to the bare knock alone and the writes and flushes per
// admission are printed.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "connector/agentstate/agentstate.h"
#include "connector/share/admitter.h"
#include "connector/share/native_runtime.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "sdk/zarn/knock.h"
#include "standin/agent_platform.h"
#include "testsupport/map_dialer.h"
#include "testsupport/temp_dir.h"

namespace {

namespace zarn = sdk::zarn;
namespace share = connector::share;
using clock_type = std::chrono::steady_clock;

double micros(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// The steps of a change, counting those that write.
class countingChange final : public share::SessionOperationChange {
 public:
  countingChange(share::SessionOperationChange& inner, std::atomic<int>& writes) : inner_(inner), writes_(writes) {}
  base::Result<std::vector<share::SessionOperationRecord>> Records() override { return inner_.Records(); }
  base::Error Create(const share::SessionOperationRecord& r) override {
    writes_++;
    return inner_.Create(r);
  }
  base::Error Transition(const share::SessionOperationRecord& e, const share::SessionOperationRecord& n) override {
    writes_++;
    return inner_.Transition(e, n);
  }

 private:
  share::SessionOperationChange& inner_;
  std::atomic<int>& writes_;
};

// The journal's store, counting its writes and the microseconds spent in them; closing stays with
// the admitter's store.
class countingStore final : public share::forwardingNativeStateStore {
 public:
  using forwardingNativeStateStore::forwardingNativeStateStore;
  base::Error Close() override { return {}; }
  base::Error ChangeSessionOperations(
      const base::Context& ctx, std::string_view id,
      const std::function<base::Error(share::SessionOperationChange&)>& change) override {
    return timed([&] {
      return forwardingNativeStateStore::ChangeSessionOperations(ctx, id, [&](share::SessionOperationChange& c) {
        countingChange counted(c, writes);
        return change(counted);
      });
    });
  }
  base::Error CreateSessionOperation(const base::Context& ctx, const share::SessionOperationRecord& r) override {
    writes++;
    return timed([&] { return forwardingNativeStateStore::CreateSessionOperation(ctx, r); });
  }
  base::Error DeleteSessionOperation(const base::Context& ctx, const share::SessionOperationRecord& r) override {
    writes++;
    return timed([&] { return forwardingNativeStateStore::DeleteSessionOperation(ctx, r); });
  }
  base::Error TransitionSessionOperation(const base::Context& ctx, const share::SessionOperationRecord& e,
                                         const share::SessionOperationRecord& n) override {
    writes++;
    return timed([&] { return forwardingNativeStateStore::TransitionSessionOperation(ctx, e, n); });
  }

  std::atomic<int> writes{0};
  std::atomic<double> writeMicros{0};

 private:
  template <class F>
  base::Error timed(F&& f) {
    const auto t0 = clock_type::now();
    base::Error err = f();
    writeMicros = writeMicros + micros(t0, clock_type::now());
    return err;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int resources = argc > 1 ? std::atoi(argv[1]) : 300;

  auto platform = standin::AgentPlatform::Start();
  if (!platform) {
    std::printf("stand-in: %s\n", platform.error().Message().c_str());
    return 1;
  }
  base::net::StaticResolver resolver;
  testsupport::MapDialer dialer;
  (*platform)->Route(resolver, dialer);
  (*platform)->AddEnrollmentCredential(zarn::testing::kStandinEnrollmentToken, "bootstrap", "key_000000000001");
  (*platform)->SetRecoveryClosesSessions(true);

  const testsupport::TempDir scratch("zarn-bench", "/dev/shm");
  const std::string& root = scratch.path();
  share::NativeRuntimeConfig cfg;
  cfg.StateDir = root + "/state";
  cfg.Hub = {standin::AgentPlatform::HubHost(), 443, (*platform)->HubPublicKeyB64()};
  cfg.Hostname = "bench";
  cfg.Version = "4.8.0";
  cfg.EnrollmentCredential = zarn::testing::kStandinEnrollmentToken;
  cfg.UDPOptions = {zarn::WithAgentRuntimeUDPTransport(&resolver, &dialer),
                    zarn::WithAgentRuntimeUDPTimeout(base::kSecond * 5)};
  cfg.SessionOperations.OwnerID = "bench_owner";
  const base::Context ctx = base::Background();

  base::Result<share::NativeRuntime> rt = share::OpenNativeRuntime(ctx, cfg);
  if (!rt) {
    std::printf("open: %s\n", rt.error().Message().c_str());
    return 1;
  }
  // The resources the cell hands out, one Connector each.
  std::vector<zarn::ConnectorResource> res;
  for (int i = 0; i < resources; ++i) {
    auto req = zarn::NewNativeConnectorResourceRequest("app-" + std::to_string(i), "");
    auto got = req ? zarn::ResolveRegisteredAgentConnectorResource(ctx, rt->Binding.get(), *req, cfg.UDPOptions)
                   : std::unexpected(req.error());
    if (!got) {
      std::printf("connector: %s\n", got.error().Message().c_str());
      return 1;
    }
    res.push_back(got->Resource);
  }

  // A copy of the device key for the bare knocks: no journal, no tracking.
  base::SecretBytes key;
  (void)rt->Binding->deviceStaticPrivateKey().withBorrow(nullptr, [&key](base::ByteSpan k) {
    key = base::SecretBytes(k);
    return base::Error();
  });
  std::shared_ptr<zarn::AgentRuntimeBinding> binding = rt->Binding;

  std::shared_ptr<countingStore> counted;
  share::NativeAdmitterOptions options;
  options.NewOperations = [&counted](share::nativeStateStore* store, std::string_view owner, base::Clock& clock)
      -> base::Result<std::unique_ptr<share::nativeSessionOperationController>> {
    counted = std::make_shared<countingStore>(store);
    auto j = share::newDurableNativeSessionOperations(counted.get(), owner, clock);
    if (!j) return std::unexpected(j.error());
    return std::unique_ptr<share::nativeSessionOperationController>(std::move(*j));
  };
  auto admitter = share::NewNativeAdmitter(ctx, &*rt, options);
  if (!admitter) {
    std::printf("admitter: %s\n", admitter.error().Message().c_str());
    return 1;
  }
  // Interleaved, so that both see the same load: a bare knock, then an admission (retired
  // again outside the measurement), resource after resource.
  std::vector<double> admitted, bare, journal, ratios;
  int writes = 0;
  for (const zarn::ConnectorResource& r : res) {
    auto runID = zarn::NewCycleRunID();
    auto t0 = clock_type::now();
    auto k = zarn::KnockRegisteredAgent(ctx, binding.get(), key.span(), r.KnockResourceID, *runID, 1,
                                        r.ResourcePublicKey, nullptr, false, cfg.UDPOptions);
    auto t1 = clock_type::now();
    if (!k) {
      std::printf("bare knock: %s\n", k.error().Message().c_str());
      return 1;
    }
    bare.push_back(micros(t0, t1));

    const int before = counted->writes;
    const double writtenBefore = counted->writeMicros;
    auto t2 = clock_type::now();
    base::Result<share::Admission> a = (*admitter)->Admit(ctx, r.KnockResourceID, r.ResourcePublicKey);
    auto t3 = clock_type::now();
    if (!a) {
      std::printf("admit: %s\n", a.error().Message().c_str());
      return 1;
    }
    writes += counted->writes - before;
    admitted.push_back(micros(t2, t3));
    journal.push_back(counted->writeMicros - writtenBefore);
    ratios.push_back(micros(t2, t3) / (micros(t0, t1) + journal.back()));
    if (base::Error err = (*admitter)->Retire(ctx, *a)) {
      std::printf("retire: %s\n", err.Message().c_str());
      return 1;
    }
  }
  (void)(*admitter)->Close();

  bench::Spread n = bench::SpreadOf(admitted), b = bench::SpreadOf(bare);
  const double perAdmission = static_cast<double>(writes) / resources;
  std::printf("%d resources, one after another, state on tmpfs:\n", resources);
  std::printf("  Admit (journal, knock, tracking)   %s us\n", bench::Show(n, "%.0f").c_str());
  std::printf("  bare KnockRegisteredAgent          %s us\n", bench::Show(b, "%.0f").c_str());
  std::printf("  its journal writes                 %s us\n", bench::Show(bench::SpreadOf(journal), "%.0f").c_str());
  std::printf("  journal writes per admission %.1f, fsyncs %.1f (two per write)\n", perAdmission, 2 * perAdmission);
  std::printf("  admission / bare knock %.2f\n", n.median / b.median);
  const double ratio = bench::SpreadOf(ratios).median;
  bench::Bounds bounds;
  bounds.Check("admission / (bare knock + its journal writes) " + bench::Fixed(ratio), ratio <= 1.2, "<= 1.20");
  return bounds.Finish();
}
