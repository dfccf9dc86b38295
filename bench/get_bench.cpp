// `zarn get` as a user runs it, beside curl on the same content URL, against zarn-standin inside
// a private network namespace (the cell is knocked on a public-looking address). Interleaved
// runs, figures as median (min, max). zarn's get ends with the file and its directory synced, so
// curl's wall time includes the same syncs of its file, made right after it exits:
//   - a small file: wall time, CPU time (user + system) and minor page faults (each first touch of
//     a page, tens of microseconds on a virtual machine) of each program; zarn makes a CRID-link
//     request, a knock and the content request where curl makes the content request alone. Beside
//     them, in each round, the two exchanges curl does not make (the CRID-link request and the
//     portal entry) made bare in this process on fresh connections. Bounds: zarn's wall time at
//     most 1.5 x curl's + those bare exchanges (a get is three exchanges, two of them over TLS, and
//     the extra two are fixed by what a get is, not by how zarn starts), its CPU time at most 3 x
//     curl's (both programs load libcurl and OpenSSL).
//   - a large file (1 GiB by default) to a file: throughput and peak RSS. Bounds: zarn at least
//     90 % of curl's throughput, its peak RSS at most 2 x curl's (both stream the body through
//     buffers of a fixed size; zarn also holds its SDK and tunnel libraries' state). Beside
//     them, curl into /dev/null on the same URL: what the stand-in's content origin serves with
//     no file written, so that a ratio bounded by the origin shows as such.
// curl's content URL and grant cookie come from an in-process portal entry before the runs.
//
//   bench_get_bench [small-file runs, default 20] [large MiB, default 1024] [large runs, default 3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/http/client.h"
#include "bench/durable.h"
#include "bench/stats.h"
#include "sdk/zarn/links/crid_link.h"
#include "sdk/zarn/links/deployment.h"
#include "sdk/zarn/links/opener_config.h"
#include "sdk/zarn/links/portal.h"
#include "tests/e2e/harness.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A failure unwinds to main, so that the stand-ins started on the way are stopped: one left
// running would keep the output of whoever runs the bench open.
struct Failure {
  std::string what;
};

[[noreturn]] void fail(const std::string& what) { throw Failure{what}; }

struct Run {
  double wall = 0;    // seconds
  double cpu = 0;     // seconds, user + system
  double rssMiB = 0;  // peak
  double faults = 0;  // minor page faults: on a virtual machine each costs tens of microseconds
};

// Runs argv with env (standard output to /dev/null, its errors to errFile, shown if it fails),
// timing it and taking its resource use.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& errFile) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  auto t0 = Clock::now();
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail("cannot start " + argv[0]);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) fail("wait4");
  auto t1 = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    std::ifstream in(errFile);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fail(line + "failed with status " + std::to_string(status) + ": " + err);
  }
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return {std::chrono::duration<double>(t1 - t0).count(), sec(ru.ru_utime) + sec(ru.ru_stime),
          static_cast<double>(ru.ru_maxrss) / 1024.0, static_cast<double>(ru.ru_minflt)};
}

std::string writeSparse(const std::string& path, off_t size, std::string_view head) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0 || ::pwrite(fd, head.data(), head.size(), 0) < 0)
    fail("write " + path);
  ::close(fd);
  return path;
}

// The content URL of the stand-in's public resource and the grant cookie for it, as a portal
// entry of the SDK gets them: the CRID-link request and the portal entry that a get makes before
// its content request, on connections of their own.
std::pair<std::string, std::string> grantFor(const e2e::Standin& s) {
  base::Result<sdk::zarn::Deployment> d = sdk::zarn::LoadDeployment(s.Get("deployment"));
  if (!d) fail("deployment: " + d.error().Message());
  base::Result<sdk::zarn::Config> cfg = d->config();
  if (!cfg) fail("config: " + cfg.error().Message());
  auto http = std::make_shared<base::http::Client>();
  http->CAFile = s.Get("ca_file");
  cfg->HTTPClient = http;
  base::Result<sdk::zarn::CRIDLink> link =
      sdk::zarn::RequestCRIDLinkWith(base::Background(), s.Get("crid"), *cfg);
  if (!link) fail("CRID link: " + link.error().Message());
  base::Result<sdk::zarn::ResourceHandle> h =
      sdk::zarn::EnterPortalWith(base::Background(), link->Link, *cfg);
  if (!h) fail("portal entry: " + h.error().Message());
  base::http::Request req =
      base::http::NewRequest(base::Background(), "GET", h->ResourceURL).value();
  if (base::Error err = h->AuthorizeContentRequest(&req)) fail(err.Message());
  return {h->ResourceURL, req.Header.Get("Cookie")};
}

struct Pair {
  std::vector<Run> zarn, curl;
  // curl on the same URL into /dev/null (with withCeiling): what the stand-in's content origin
  // serves when no file is written, the most either client can reach.
  std::vector<Run> ceiling;
  // Seconds of the CRID-link request and portal entry made bare in this process (small files).
  std::vector<double> extra;
};

// Runs zarn get and curl on the same content alternately, each first in turn.
Pair compare(const std::string& served, int runs, const std::string& dir,
             const std::string& curlPath, bool withCeiling = false) {
  base::Result<std::unique_ptr<e2e::Standin>> s =
      e2e::Standin::Start(ZARN_STANDIN_BINARY, dir, served);
  if (!s) fail("stand-in: " + s.error().Message());
  auto [url, cookie] = grantFor(**s);
  testsupport::TempDir home("zarn-bench-home");
  const std::vector<std::string> env = (*s)->UserEnv(home.path());
  const std::string dest = home.path() + "/out";
  const std::string errFile = home.path() + "/stderr";
  const std::vector<std::string> zarn = {ZARN_BINARY, "get", (*s)->Get("crid"),
                                         "--file",    dest,  "--force"};
  const std::vector<std::string> curl = {
      curlPath, "-sS", "--fail", "--cacert", (*s)->Get("ca_file"), "-b", cookie, "-o", dest, url};
  std::vector<std::string> sink = curl;
  sink[sink.size() - 2] = "/dev/null";
  Pair p;
  for (int i = 0; i < runs; ++i) {
    if (!withCeiling) {
      const auto t0 = Clock::now();
      grantFor(**s);
      p.extra.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        p.zarn.push_back(run(zarn, env, errFile));
      } else {
        // zarn's get ends with its file and directory synced; curl's gets the same syncs.
        Run r = run(curl, env, errFile);
        const double synced = bench::SyncFileAndDir(dest);
        if (synced < 0) fail("sync " + dest);
        r.wall += synced;
        p.curl.push_back(r);
      }
      ::unlink(dest.c_str());
    }
    if (withCeiling) p.ceiling.push_back(run(sink, env, errFile));
  }
  return p;
}

std::vector<double> field(const std::vector<Run>& v, double Run::*f, double scale = 1) {
  std::vector<double> out;
  for (const Run& r : v) out.push_back(r.*f * scale);
  return out;
}

}  // namespace

static int benchMain(int argc, char** argv) {
  const int smallRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const long largeMiB = argc > 2 ? std::atol(argv[2]) : 1024;
  const int largeRuns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  // Before any thread starts.
  if (base::Error err = e2e::EnterPrivateNetwork())
    fail("private network namespace: " + err.Message());
  const std::string curlPath = base::exec::LookPath("curl").value_or("");
  if (curlPath.empty()) fail("curl not found");
  bench::Bounds bounds;

  {
    testsupport::TempDir dir("zarn-bench-small");
    const std::string served = writeSparse(dir.path() + "/small.txt", 6, "small\n");
    Pair p = compare(served, smallRuns, dir.path(), curlPath);
    const bench::Spread zw = bench::SpreadOf(field(p.zarn, &Run::wall, 1e3));
    const bench::Spread cw = bench::SpreadOf(field(p.curl, &Run::wall, 1e3));
    const bench::Spread zc = bench::SpreadOf(field(p.zarn, &Run::cpu, 1e3));
    const bench::Spread cc = bench::SpreadOf(field(p.curl, &Run::cpu, 1e3));
    std::printf(
        "zarn get of a 6-byte file beside curl on its content URL, %d interleaved runs, ms:\n",
        smallRuns);
    std::printf("  wall: zarn %s, curl %s\n", bench::Show(zw, "%.1f").c_str(),
                bench::Show(cw, "%.1f").c_str());
    std::printf("  CPU:  zarn %s, curl %s\n", bench::Show(zc, "%.1f").c_str(),
                bench::Show(cc, "%.1f").c_str());
    std::printf("  minor page faults: zarn %s, curl %s\n",
                bench::Show(bench::SpreadOf(field(p.zarn, &Run::faults)), "%.0f").c_str(),
                bench::Show(bench::SpreadOf(field(p.curl, &Run::faults)), "%.0f").c_str());
    std::vector<double> extraMs;
    for (double x : p.extra) extraMs.push_back(x * 1e3);
    const bench::Spread xw = bench::SpreadOf(extraMs);
    std::printf("  the CRID-link request and portal entry, bare in process: %s\n",
                bench::Show(xw, "%.1f").c_str());
    const double allowed = 1.5 * cw.median + xw.median;
    bounds.Check("get small: zarn wall / (1.5 x curl wall + bare link and entry) = " +
                     bench::Fixed(zw.median / allowed) + " (zarn / curl " +
                     bench::Fixed(zw.median / cw.median) + ")",
                 zw.median <= allowed, "<= 1.00");
    bounds.Check("get small: zarn CPU / curl CPU = " + bench::Fixed(zc.median / cc.median),
                 zc.median <= 3 * cc.median, "<= 3.00");
  }
  {
    testsupport::TempDir dir("zarn-bench-large");
    const std::string served =
        writeSparse(dir.path() + "/large.bin", off_t{largeMiB} << 20, "large\n");
    Pair p = compare(served, largeRuns, dir.path(), curlPath, true);
    auto mibs = [&](const std::vector<Run>& v) {
      std::vector<double> out;
      for (const Run& r : v) out.push_back(static_cast<double>(largeMiB) / r.wall);
      return out;
    };
    const bench::Spread zt = bench::SpreadOf(mibs(p.zarn)), ct = bench::SpreadOf(mibs(p.curl));
    const bench::Spread zr = bench::SpreadOf(field(p.zarn, &Run::rssMiB)),
                        cr = bench::SpreadOf(field(p.curl, &Run::rssMiB));
    const bench::Spread zc = bench::SpreadOf(field(p.zarn, &Run::cpu)),
                        cc = bench::SpreadOf(field(p.curl, &Run::cpu));
    std::printf("zarn get of a %ld MiB file beside curl on its content URL, %d interleaved runs:\n",
                largeMiB, largeRuns);
    const bench::Spread origin = bench::SpreadOf(mibs(p.ceiling));
    std::printf("  MiB/s:        zarn %s, curl %s; curl into /dev/null %s\n",
                bench::Show(zt).c_str(), bench::Show(ct).c_str(), bench::Show(origin).c_str());
    std::printf("  peak RSS MiB: zarn %s, curl %s\n", bench::Show(zr, "%.1f").c_str(),
                bench::Show(cr, "%.1f").c_str());
    std::printf("  CPU s:        zarn %s, curl %s\n", bench::Show(zc, "%.2f").c_str(),
                bench::Show(cc, "%.2f").c_str());
    bounds.Check("get large: zarn / curl throughput = " + bench::Fixed(zt.median / ct.median),
                 zt.median >= 0.9 * ct.median, ">= 0.90");
    bounds.Check("get large: zarn peak RSS / curl's = " + bench::Fixed(zr.max / cr.max), zr.max <= 2 * cr.max,
                 "<= 2.00");
  }
  return bounds.Finish();
}

int main(int argc, char** argv) {
  try {
    return benchMain(argc, argv);
  } catch (const Failure& f) {
    std::fprintf(stderr, "get bench: %s\n", f.what.c_str());
    return 2;
  }
}
