// The configuration reload path and one store edit, each beside a bare operation of the same
// 1,000 records in the same run. Prints medians and checks two ratios.
//
// Reload: an aggregator load of 1,000 HTTP proxies (copies made under the source's lock), the
// start-list filter, Complete and ValidateProxyConfigurerForClient of each, beside a plain Clone
// of the same records (bound: at most 15 x; the reload copies each record once, then completes
// and validates it).
// Store edit: UpdateProxy of one entry in a store of 1,000, which rewrites the whole file, beside
// the bare rewrite, the same records written as JSON and the file replaced atomically in the same
// directory, interleaved. On a memory file system (/dev/shm) the flush costs nothing, which gives
// the edit without the flush (bound: at most 2 x the bare rewrite there); the same edit on a disk
// directory gives it with the flush.
//
//   bench_tunnel_config_bench [runs, default 50] [disk directory, default $TMPDIR or /tmp]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json_writer.h"
#include "bench/stats.h"
#include "testsupport/temp_dir.h"
#include "tunnel/config/filter.h"
#include "tunnel/config/source/source.h"
#include "tunnel/config/validation/validation.h"

namespace {

using namespace tunnel::config;
using Clock = std::chrono::steady_clock;

std::vector<source::ProxyPtr> httpProxies() {
  std::vector<source::ProxyPtr> out;
  for (int i = 0; i < 1000; ++i) {
    auto p = std::make_shared<v1::HTTPProxyConfig>();
    const std::string n = std::to_string(i);
    p->Name = "route-" + n;
    p->Type = "http";
    p->LocalPort = 8000 + i % 1000;
    p->CustomDomains = {"app-" + n + ".example"};
    p->Locations = {"/", "/api"};
    p->RequestHeaders.Set = {{"x-from", "tunnel"}};
    p->Metadatas = {{"owner", "team-" + n}, {"env", "prod"}};
    p->Annotations = {{"example.com/route", n}};
    out.push_back(std::move(p));
  }
  return out;
}

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cloneAll(const std::vector<source::ProxyPtr>& proxies) {
  auto t0 = Clock::now();
  std::vector<source::ProxyPtr> copies;
  copies.reserve(proxies.size());
  for (const auto& p : proxies) copies.push_back(p->Clone());
  auto t1 = Clock::now();
  if (copies.size() != proxies.size()) std::abort();
  return ms(t0, t1);
}

// The median times of one update of a store of the 1,000 proxies at dir/store.json, and of the
// bare rewrite of the same records to a file beside it.
struct editFigures {
  double edit = 0, bare = 0;
};
editFigures storeEdit(const std::string& parent, const std::vector<source::ProxyPtr>& proxies, int runs) {
  const testsupport::TempDir scratch("zarn-store-bench", parent);
  const std::string& dir = scratch.path();
  // Set up through a file read back, not through 1,000 edits that each rewrite it.
  base::json::Writer w;
  w.BeginObject().Key("proxies").BeginArray();
  for (const auto& p : proxies) p->WriteJSON(w);
  w.EndArray().EndObject();
  auto text = w.Finish();
  if (!text || base::fs::WriteFileAtomic(dir + "/store.json", *text, 0600)) std::abort();
  auto store = source::NewStoreSource({.Path = dir + "/store.json"});
  if (!store || (*store)->GetAllProxies().size() != proxies.size()) std::abort();
  std::vector<double> times, bare;
  for (int r = 0; r < runs; ++r) {
    auto b0 = Clock::now();
    base::json::Writer bw;
    bw.BeginObject().Key("proxies").BeginArray();
    for (const auto& p : proxies) p->WriteJSON(bw);
    bw.EndArray().EndObject();
    auto written = bw.Finish();
    if (!written || base::fs::WriteFileAtomic(dir + "/bare.json", *written, 0600)) std::abort();
    bare.push_back(ms(b0, Clock::now()));
    auto changed = proxies[r % 10]->Clone();
    changed->GetBaseConfig().LocalPort = 9000 + r;
    auto t0 = Clock::now();
    base::Error err = (*store)->UpdateProxy(changed);
    auto t1 = Clock::now();
    if (err) {
      std::fprintf(stderr, "edit failed: %s\n", err.Message().c_str());
      std::abort();
    }
    times.push_back(ms(t0, t1));
  }
  return {median(times), median(bare)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (runs < 1) runs = 1;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string disk = argc > 2 ? argv[2] : (tmpdir != nullptr ? tmpdir : "/tmp");

  const auto proxies = httpProxies();
  auto cfg = source::NewConfigSource();
  if (cfg->ReplaceAll(proxies, {})) return 1;
  auto agg = source::NewAggregator(cfg);
  v1::ClientCommonConfig common;

  std::vector<double> reload_ms, clone_ms;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto loaded = agg->Load();
    if (!loaded) return 1;
    auto [running, visitors] = FilterClientConfigurers(&common, loaded->Proxies, loaded->Visitors);
    for (const auto& p : running) {
      p->Complete();
      if (validation::ValidateProxyConfigurerForClient(*p)) return 1;
    }
    auto t1 = Clock::now();
    if (running.size() != 1000) return 1;
    reload_ms.push_back(ms(t0, t1));
    clone_ms.push_back(cloneAll(proxies));
  }
  const double reload = median(reload_ms), clone = median(clone_ms);
  std::printf("1000 http proxies, %d runs (medians)\n", runs);
  std::printf("reload (load+copies, filter, Complete, validate): %8.3f ms\n", reload);
  std::printf("plain Clone of the 1000 records:                  %8.3f ms  ratio %.2f\n", clone,
              reload / clone);

  const int edit_runs = std::min(runs, 30);
  const editFigures mem_edit = storeEdit("/dev/shm", proxies, edit_runs);
  const editFigures disk_edit = storeEdit(disk, proxies, edit_runs);
  std::printf("store edit of 1000 entries, %d runs (medians)\n", edit_runs);
  std::printf("without the flush (/dev/shm):                     %8.3f ms  bare rewrite %8.3f ms\n",
              mem_edit.edit, mem_edit.bare);
  std::printf("with the flush (%s):%*s%8.3f ms  bare rewrite %8.3f ms\n", disk.c_str(),
              std::max(0, 33 - static_cast<int>(disk.size())), "", disk_edit.edit, disk_edit.bare);
  bench::Bounds bounds;
  bounds.Check("reload / plain Clone " + bench::Fixed(reload / clone), reload <= 15 * clone, "<= 15.00");
  bounds.Check("store edit without the flush / bare rewrite " + bench::Fixed(mem_edit.edit / mem_edit.bare),
               mem_edit.edit <= 2 * mem_edit.bare, "<= 2.00");
  return bounds.Finish();
}
