// `zarn list` as a user runs it, against zarn-standin inside a private network namespace: the
// service holds 1,000 tunnel resources and the state directory a registry of 1,000 local shares,
// whose targets fill in the tunnel rows. Interleaved runs, wall time as median (min, max):
//   - one page of 100 (`zarn list --limit 100`) with the registry;
//   - the same page with no registry file (nothing to fill in);
//   - every page, one run each, following --cursor to the end.
// Bound: the filled-in page costs at most 1.20 times the page without a registry.
//
//   bench_list_bench [runs, default 20]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "bench/stats.h"
#include "tests/e2e/harness.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kResources = 1000;
constexpr int kPage = 100;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "list bench: %s\n", what.c_str());
  std::exit(2);
}

struct Zarn {
  std::vector<std::string> env;

  testsupport::RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), ZARN_BINARY);
    testsupport::RunOptions o;
    o.clearEnv = true;
    o.env = env;
    o.timeout = base::kSecond * 60;
    testsupport::RunResult r = testsupport::RunProgram(args, o);
    if (r.status != 0) fail(base::Sprintf("zarn %s: exit %d: %s", args[1], r.status, r.err));
    return r;
  }
  // Seconds of wall time; the CPU seconds of the program (user and system) are added to *cpu and
  // its minor page faults (first touches of memory, which this kind of machine charges dearly)
  // to *faults.
  double timed(const std::vector<std::string>& args, std::vector<double>* cpu = nullptr,
               std::vector<double>* faults = nullptr) const {
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const auto t0 = Clock::now();
    (void)run(args);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const rusage& r) {
      return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    if (cpu != nullptr) cpu->push_back(seconds(after) - seconds(before));
    if (faults != nullptr) faults->push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
    return wall;
  }
};

// The cursors of every page after the first, read from the JSON listing.
std::vector<std::string> cursors(const Zarn& zarn) {
  std::vector<std::string> out;
  std::string cursor;
  for (int page = 0; page < kResources; ++page) {
    std::vector<std::string> args = {"list", "--limit", std::to_string(kPage), "-o", "json"};
    if (!cursor.empty()) args.insert(args.end(), {"--cursor", cursor});
    const testsupport::RunResult r = zarn.run(args);
    base::Result<base::json::Value> doc = base::json::Parse(std::string_view(r.out));
    if (!doc || doc->Find("has_more") == nullptr) fail("unreadable listing: " + r.out);
    if (!doc->Find("has_more")->Bool()) return out;
    const base::json::Value* next = doc->Find("next_cursor");
    if (next == nullptr || next->Text().empty()) fail("a page with more results and no cursor");
    cursor = std::string(next->Text());
    out.push_back(cursor);
  }
  fail("the listing does not end");
}

// Records a local share for each tunnel resource of the stand-in's answer in dir.
void recordShares(const std::string& dir, const std::string& made) {
  base::Result<base::json::Value> doc = base::json::Parse(std::string_view(made));
  const base::json::Value* data = doc ? doc->Find("data") : nullptr;
  if (data == nullptr || data->size() != kResources) fail("unexpected tunnel resources: " + made.substr(0, 200));
  base::Result<cli::local::state::LocalShareRegistry> registry = cli::local::state::OpenLocalShareRegistry(dir, base::RealClock());
  if (!registry) fail("registry: " + registry.error().Message());
  const base::Context ctx = base::Background();
  if (auto owner = registry->OwnerID(ctx); owner && !owner->second) {
    if (base::Error err = registry->BindOwner(ctx, "acct_standin")) fail("bind owner: " + err.Message());
  }
  int n = 0;
  for (const base::json::Value& id : data->Elements()) {
    cli::local::state::LocalShare s;
    s.CRID = std::string(id.Find("crid")->Text());
    s.ResourceID = std::string(id.Find("resource_id")->Text());
    s.ConnectorID = base::Sprintf("bench-%d", ++n);
    s.ConnectorRoutingID = std::string(id.Find("connector_routing_id")->Text());
    s.KnockResourceID = std::string(id.Find("knock_resource_id")->Text());
    s.LocalIP = "127.0.0.1";
    s.LocalPort = 20000 + n;
    s.TargetURL = base::Sprintf("http://127.0.0.1:%d", s.LocalPort);
    s.DesiredState = "on";
    s.ServingEpoch = 1;
    if (base::Error err = registry->Put(ctx, s)) fail("record share: " + err.Message());
  }
}

std::vector<double> ms(const std::vector<double>& seconds) {
  std::vector<double> out;
  for (double s : seconds) out.push_back(s * 1e3);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // Before any thread starts.
  if (base::Error err = e2e::EnterPrivateNetwork()) fail("private network namespace: " + err.Message());
  testsupport::TempDir dir("zarn-bench-list");
  {
    FILE* f = std::fopen((dir.path() + "/served.txt").c_str(), "w");
    if (f == nullptr) fail("served file");
    std::fclose(f);
  }
  base::Result<std::unique_ptr<e2e::Standin>> standin =
      e2e::Standin::Start(ZARN_STANDIN_BINARY, dir.path(), dir.path() + "/served.txt");
  if (!standin) fail("stand-in: " + standin.error().Message());
  base::Result<std::string> made =
      (*standin)->Admin("/_standin/tunnel-resources", base::Sprintf(R"({"count":%d,"prefix":"bench"})", kResources));
  if (!made) fail("tunnel resources: " + made.error().Message());

  testsupport::TempDir home("zarn-bench-list-home");
  const std::string state = home.path() + "/state";
  if (::mkdir(state.c_str(), 0700) != 0) fail("state directory");
  Zarn zarn{(*standin)->UserEnv(home.path())};
  zarn.env.push_back("ZARN_CONNECTOR_STATE_DIR=" + state);
  // The first run sets the device up; the registry is recorded after it.
  (void)zarn.run({"list", "--limit", "1"});
  recordShares(state, *made);
  const std::string registry = state + "/local_shares.json";
  const std::string away = state + "/local_shares.json.away";

  const std::vector<std::string> page = {"list", "--limit", std::to_string(kPage)};
  const std::vector<std::string> after = cursors(zarn);
  std::vector<double> filled, bare, all, filledCPU, bareCPU, filledFaults, bareFaults;
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        filled.push_back(zarn.timed(page, &filledCPU, &filledFaults));
      } else {
        if (::rename(registry.c_str(), away.c_str()) != 0) fail("move the registry away");
        bare.push_back(zarn.timed(page, &bareCPU, &bareFaults));
        if (::rename(away.c_str(), registry.c_str()) != 0) fail("move the registry back");
      }
    }
    const auto t0 = Clock::now();
    (void)zarn.run(page);
    for (const std::string& c : after) {
      std::vector<std::string> next = page;
      next.insert(next.end(), {"--cursor", c});
      (void)zarn.run(next);
    }
    all.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }

  const bench::Spread f = bench::SpreadOf(ms(filled));
  const bench::Spread b = bench::SpreadOf(ms(bare));
  const bench::Spread a = bench::SpreadOf(ms(all));
  std::printf("zarn list, %d tunnel resources and %d local shares, %d interleaved runs, wall ms:\n", kResources,
              kResources, runs);
  std::printf("  one page of %d, registry:     %s\n", kPage, bench::Show(f, "%.1f").c_str());
  std::printf("  one page of %d, no registry:  %s\n", kPage, bench::Show(b, "%.1f").c_str());
  std::printf("  all %zu pages by --cursor:     %s\n", after.size() + 1, bench::Show(a, "%.1f").c_str());
  // The program's own CPU time, which the machine's load does not stretch as it does wall time.
  const bench::Spread fc = bench::SpreadOf(ms(filledCPU)), bc = bench::SpreadOf(ms(bareCPU));
  std::printf("  CPU ms of zarn: registry %s; no registry %s; ratio %.2f\n", bench::Show(fc, "%.1f").c_str(),
              bench::Show(bc, "%.1f").c_str(), fc.median / bc.median);
  const bench::Spread ff = bench::SpreadOf(filledFaults), bf = bench::SpreadOf(bareFaults);
  std::printf("  minor faults of zarn: registry %s; no registry %s\n", bench::Show(ff).c_str(),
              bench::Show(bf).c_str());
  bench::Bounds bounds;
  bounds.Check("list page: registry / no registry = " + bench::Fixed(f.median / b.median), f.median <= 1.2 * b.median,
               "<= 1.20");
  return bounds.Finish();
}
