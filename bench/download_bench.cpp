// Downloading from the stand-in's content origin over loopback: Downloader::SaveTo beside curl
// on the same URL in the same run (both write a file in the same directory), and the peak RSS of
// the downloading process beside its resident memory just before the runs. Then
// AccessOpener::Verify with the deployment file read again on every call, beside the bare work it
// cannot skip, interleaved in rounds: reading the same file, one JSON parse of it and
// VerifyLinkForCRID of the same link over a trust store made once (Verify adds the deployment's
// checks and the store's lookup). SaveTo ends with the file and its directory synced before it
// reports success, so curl's time is taken with the same syncs of its file added (curl alone is
// printed beside it). Fails when SaveTo reaches less than 90 % of that curl's throughput, the
// peak RSS is more than 2 x the resident memory before the runs (the same process with its
// libraries loaded and its client made: the download may add its buffers, not the body), or a
// Verify call takes more than 1.5 x the bare work. (curl's own peak cannot stand beside it: a
// child's peak counts the pages of the process that forked it.)
//
//   bench_download_bench [MiB, default 1024] [runs, default 3]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "apps/cli/consume/downloader.h"
#include "apps/cli/consume/opener.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "bench/durable.h"
#include "bench/stats.h"
#include "sdk/zarn/links/link.h"
#include "standin/content.h"
#include "standin/deployment_writer.h"
#include "standin/issuer.h"
#include "standin/resources.h"
#include "standin/server.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stand-in, in a child process of its own so that its copy of the body does not count
// against the downloader. Writes "URL CAFILE\n" to out, then serves until in is closed.
[[noreturn]] void serveContent(size_t bytes, int out, int in) {
  standin::ServerOptions o;
  o.content_origin = true;
  std::unique_ptr<standin::Server> server = standin::Server::Start(o).value();
  std::shared_ptr<const standin::Content> body =
      standin::Content::FromString(std::string(bytes, 'z'));
  server->Route("/big", [body](const standin::SeenRequest&, std::string_view) {
    return standin::Server::RouteAnswer{200, "application/octet-stream", "", {}, body};
  });
  std::string line = server->ContentURL() + "/big " + server->CAFile() + "\n";
  (void)!write(out, line.data(), line.size());
  char c;
  while (read(in, &c, 1) > 0) {
  }
  server->Stop();
  std::_Exit(0);
}

// This process's resident memory now (VmRSS), in MiB.
double residentMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  std::exit(2);
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Microseconds per call, median of rounds: Verify with the deployment read on every call, and
// the bare read, parse and link check of the same inputs.
struct verifyFigures {
  bench::Spread verify, bare;
};
verifyFigures verifyMicros(int n) {
  testsupport::TempDir dir;
  standin::Issuer issuer = standin::Issuer::Generate("kid-bench").value();
  standin::ResourceStore store;
  standin::ResourceSpec spec;
  spec.content = "x";
  standin::Resource r = store.Add(spec, base::RealClock().Now()).value();
  standin::LinkRequest lr;
  lr.resource_public_key = r.public_key_der;
  lr.relay_url = "https://relay.bench.test";
  lr.cell_id = "cell-bench";
  lr.now = base::RealClock().Now();
  std::string link = issuer.NewLink(lr).value().Link("https://open.bench.test/l");
  standin::DeploymentParams p;
  p.issuers = {&issuer};
  p.relay_allowlist = {"relay.bench.test"};
  std::string path = dir.Join("deployment.json");
  if (standin::WriteDeployment(path, standin::NewDeployment(p))) std::exit(2);
  base::env::MapEnv env{{"ZARN_DEPLOYMENT", path}};
  cli::consume::AccessOpener o;
  o.LookupEnv = &env;
  base::Result<sdk::zarn::TrustStore> trust = issuer.TrustStore();
  if (!trust) std::exit(2);
  auto verify = [&] {
    if (base::Error err = o.Verify(base::Background(), link, r.crid)) {
      std::fprintf(stderr, "verify: %s\n", err.Message().c_str());
      std::exit(2);
    }
  };
  auto bare = [&] {
    base::Result<std::string> text = base::fs::ReadFileAt(AT_FDCWD, path, 1 << 20);
    if (!text || !base::json::Parse(std::string_view(*text)) ||
        !sdk::zarn::VerifyLinkForCRID(link, r.crid, &*trust)) {
      std::fprintf(stderr, "bare verify failed\n");
      std::exit(2);
    }
  };
  auto perCall = [](auto& f, int calls) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    return seconds(start, Clock::now()) * 1e6 / calls;
  };
  constexpr int kRounds = 10;
  std::vector<double> v, b;
  for (int round = 0; round < kRounds; ++round) {
    v.push_back(perCall(verify, n / kRounds));
    b.push_back(perCall(bare, n / kRounds));
  }
  return {bench::SpreadOf(v), bench::SpreadOf(b)};
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 1024;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const size_t bytes = mib << 20;

  // Fork before any task starts.
  int toParent[2], toChild[2];
  if (pipe(toParent) != 0 || pipe(toChild) != 0) return 2;
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    serveContent(bytes, toParent[1], toChild[0]);
  }
  close(toParent[1]);
  close(toChild[0]);
  std::string line;
  char c;
  while (read(toParent[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return 2;
  const std::string url = line.substr(0, sp), caFile = line.substr(sp + 1);

  testsupport::TempDir dir("zarn-bench");
  std::string curl = base::exec::LookPath("curl").value_or("");
  if (curl.empty()) {
    std::fprintf(stderr, "curl not found\n");
    return 2;
  }
  std::vector<double> ours, theirs, theirsSynced;
  auto runOurs = [&]() -> bool {
    std::string dest = dir.Join("ours");
    cli::consume::Downloader d;
    auto client = cli::consume::NewHTTPClient();
    client->CAFile = caFile;
    d.Doer = client;
    d.Mint = [&](const base::Context&) -> base::Result<std::string> { return url; };
    auto t0 = Clock::now();
    base::Result<uint64_t> n = d.SaveTo(base::Background(), dest, true);
    auto t1 = Clock::now();
    unlink(dest.c_str());
    if (!n || *n != bytes) {
      std::fprintf(stderr, "SaveTo: %s\n", n ? "short" : n.error().Message().c_str());
      return false;
    }
    ours.push_back(seconds(t0, t1));
    return true;
  };
  auto runCurl = [&]() -> bool {
    std::string dest = dir.Join("curl");
    base::exec::Cmd cmd;
    cmd.path = curl;
    cmd.args = {"curl", "-sS", "--fail", "--cacert", caFile, "-o", dest, url};
    auto t0 = Clock::now();
    base::Result<base::exec::ExitStatus> st = base::exec::Run(base::Background(), cmd);
    auto t1 = Clock::now();
    const double synced = st && st->Success() ? bench::SyncFileAndDir(dest) : -1;
    unlink(dest.c_str());
    if (synced < 0) {
      std::fprintf(stderr, "curl failed\n");
      return false;
    }
    theirs.push_back(seconds(t0, t1));
    theirsSynced.push_back(seconds(t0, t1) + synced);
    return true;
  };
  // What the process holds before any download, its first client made and dropped.
  {
    auto warm = cli::consume::NewHTTPClient();
    warm->CAFile = caFile;
  }
  const double beforeMiB = residentMiB();
  // Alternate who goes first, so that neither always meets a warmer server or page cache.
  for (int i = 0; i < runs; ++i) {
    bool ok = i % 2 == 0 ? runOurs() && runCurl() : runCurl() && runOurs();
    if (!ok) return 2;
  }
  close(toChild[1]);
  waitpid(child, nullptr, 0);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const double peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  auto rates = [&](const std::vector<double>& secs) {
    std::vector<double> out;
    for (double s : secs) out.push_back(static_cast<double>(mib) / s);
    return out;
  };
  const bench::Spread o = bench::SpreadOf(rates(ours)), t = bench::SpreadOf(rates(theirs)),
                      ts = bench::SpreadOf(rates(theirsSynced));
  const double ratio = o.median / ts.median;
  const verifyFigures verify = verifyMicros(2000);
  const double verifyRatio = verify.verify.median / verify.bare.median;
  std::printf("download %zu MiB in-process, %d interleaved runs, MiB/s median (min, max):\n", mib,
              runs);
  std::printf("  SaveTo %s\n  curl   %s, with its file and directory synced %s\n",
              bench::Show(o).c_str(), bench::Show(t).c_str(), bench::Show(ts).c_str());
  std::printf("  ratio %.2f against the synced curl (%.2f against curl alone); peak RSS of the "
              "downloading process %.1f MiB, %.1f MiB before the runs\n",
              ratio, o.median / t.median, peakMiB, beforeMiB);
  std::printf("  us a call: Verify with the deployment read on every call %s; bare read, parse and link check %s\n",
              bench::Show(verify.verify, "%.1f").c_str(), bench::Show(verify.bare, "%.1f").c_str());
  bench::Bounds bounds;
  bounds.Check("download: SaveTo / curl with its file synced = " + bench::Fixed(ratio), ratio >= 0.9, ">= 0.90");
  bounds.Check("download: peak RSS / before the runs = " + bench::Fixed(peakMiB / beforeMiB), peakMiB <= 2 * beforeMiB,
               "<= 2.00");
  bounds.Check("download: Verify / bare = " + bench::Fixed(verifyRatio), verifyRatio <= 1.5, "<= 1.50");
  return bounds.Finish();
}
