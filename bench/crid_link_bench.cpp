// CRID links: the cost of reading a valid "52600" reply against one P-256 verification of the
// same run (the reply check verifies one signature and should cost at most about twice that),
// and the median of the in-process chain behind fetching a CRID's content (CRID link through the
// relay, portal entry over UDP to the catalog cell, one content GET), with the number of TLS
// connections the stand-in accepted after the first round (connections are kept: none).
//
//   bench_crid_link_bench [reply reads, default 2000] [chain rounds, default 50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/http/client.h"
#include "base/net/io.h"
#include "base/net/socket.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/links/crid_link.h"
#include "sdk/zarn/links/link_internal.h"
#include "sdk/zarn/links/portal.h"
#include "standin/service.h"
#include "testsupport/map_dialer.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Mean wall time of one call in seconds, taken over the whole loop so that clock reads are not
// counted per call. n has to be above zero because it divides the total.
template <class F>
double timeEach(int n, F&& f) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return seconds(Clock::now() - start) / n;
}

// Exits with status 1, the same status main returns for a missed limit; only the message on stderr
// tells them apart. std::exit does not destroy main's locals.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "crid_link_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Both counts must be at least 1: reads divides a total, and the median needs one recorded
  // round. std::atoi turns text that is not a number into 0.
  const int reads = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;

  testsupport::TempDir dir("zarn-bench");
  standin::ServerOptions options;
  options.dir = dir.path();
  std::unique_ptr<standin::Service> svc = standin::Service::Start(options).value();
  standin::ResourceSpec spec;
  spec.content = std::string(4096, 'c');
  standin::Resource res = svc->resources().Add(spec, base::RealClock().Now()).value();

  // ---- one reply read against one verification ----
  sdk::zarn::TrustStore trust = svc->issuer().TrustStore().value();
  // The link is issued for the resource added above and names this service's own relay and cell
  // key.
  standin::LinkRequest lr;
  lr.resource_public_key = res.public_key_der;
  lr.relay_url = svc->server().BaseURL();
  lr.cell_public_key = svc->CellPublicKey();
  lr.now = base::RealClock().Now();
  standin::IssuedLink link = svc->issuer().NewLink(lr).value();
  const std::string origin = "https://link.bench";
  // The crid and the origin used here are the same values handed to interpretCRIDLinkReply below;
  // they have to match for the reply to be accepted.
  const std::string body = base::Sprintf(
      R"({"errCode":"52600","redirectUrl":%q,"redirectInfo":{"crid":%q,"zarn_id":"z1","expires_at":"2030-01-01T00:00:00Z"}})",
      link.Link(origin + "/"), res.crid);
  sdk::relayknock::Reply reply;
  reply.Type = sdk::relayknock::nhpwire::TypeAck;
  // Signature, key and digest are prepared before timing, so the first loop measures the P-256
  // verification alone.
  std::vector<uint8_t> sig = sdk::zarn::decodeB64(link.sig_b64).value();
  base::EcdsaP256PublicKey issuerKey = svc->issuer().PublicKey();
  std::array<uint8_t, 32> digest = sdk::zarn::signingDigest(link.claims_b64);

  double verify = timeEach(reads, [&] {
    if (!issuerKey.VerifyDigest(digest, sig)) fail("verification failed");
  });
  double read = timeEach(reads, [&] {
    // The body is set anew on every pass, so building it counts towards the read time.
    reply.Body = base::SecretBytes(base::BytesOf(body));
    if (!sdk::zarn::interpretCRIDLinkReply(&reply, res.crid, origin, &trust)) fail("reply refused");
  });
  std::printf("interpretCRIDLinkReply: %.1f us, P-256 verification: %.1f us, ratio %.2f (at most 2)\n", read * 1e6,
              verify * 1e6, read / verify);

  // ---- the in-process chain of a get ----
  base::net::StaticResolver resolver(nullptr);
  resolver.Add("cell.bench", {base::net::ParseIP("1.2.3.4").value()});
  testsupport::MapDialer dialer;
  dialer.Map("1.2.3.4:443", svc->CellUDPAddr().String());
  // One client serves both cfg and the content GET below, so connections can be reused between
  // steps and rounds.
  auto http = std::make_shared<base::http::Client>();
  http->CAFile = svc->server().CAFile();
  sdk::zarn::Config cfg;
  cfg.Trust = std::make_shared<const sdk::zarn::TrustStore>(trust);
  cfg.Relays = std::make_shared<const sdk::zarn::RelayAllowlist>(
      sdk::zarn::NewRelayAllowlist({svc->server().BaseURL().substr(8)}));
  cfg.Cells = std::make_shared<const sdk::zarn::CellCatalog>(
      sdk::zarn::NewCellCatalog({{base::EncodeBase64(svc->CellPublicKey()), "cell-standin", "cell.bench", 443}})
          .value());
  auto udp = std::make_shared<sdk::relayknock::nativeudp::Options>();
  // Options holds plain pointers to the two locals, so resolver and dialer must outlive every call
  // made with cfg.
  udp->Resolver = &resolver;
  udp->Dialer = &dialer;
  cfg.NativeUDP = udp;
  cfg.HTTPClient = http;
  cfg.CRIDLink = std::make_shared<const sdk::zarn::CRIDLinkConfig>(
      sdk::zarn::CRIDLinkConfig{svc->server().BaseURL(), svc->server().ContentURL(), "bench"});

  std::vector<double> times;
  size_t afterFirst = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    // Each step needs the one before: the link opens the portal, the handle gives the content URL,
    // and the handle must authorize the request before it is sent.
    base::Result<sdk::zarn::CRIDLink> l = sdk::zarn::RequestCRIDLinkWith(base::Background(), res.crid, cfg);
    if (!l) fail("CRID link: " + l.error().Message());
    base::Result<sdk::zarn::ResourceHandle> h = sdk::zarn::EnterPortalWith(base::Background(), l->Link, cfg);
    if (!h) fail("portal entry: " + h.error().Message());
    base::http::Request req = base::http::NewRequest(base::Background(), "GET", h->ResourceURL).value();
    if (base::Error err = h->AuthorizeContentRequest(&req)) fail(err.Message());
    base::Result<base::http::Response> resp = http->Do(req);
    if (!resp || resp->StatusCode != 200) fail("content GET");
    // A failed read becomes an empty string, whose size 0 differs from 4096, so it ends in the
    // same failure as a short body.
    if (base::net::ReadAll(*resp->Body).value_or("").size() != spec.content.size()) fail("content body");
    times.push_back(seconds(Clock::now() - start));
    // Connections opened by the first round are the baseline; with 3 accepted by now and 3 at the
    // end, later is 0. The first round's time still counts in the median.
    if (i == 0) afterFirst = svc->server().Accepted();
  }
  // Sorting puts the median in the middle; for an even count the upper of the two middle values is
  // taken, so 50 rounds use index 25.
  std::sort(times.begin(), times.end());
  size_t later = svc->server().Accepted() - afterFirst;
  std::printf("get chain: median %.2f ms over %d rounds; TLS connections after the first round: %zu\n",
              times[times.size() / 2] * 1e3, rounds, later);
  svc->Stop();
  // The comparison and the || bind tighter than ?:, so either miss gives 1. A ratio of exactly 2.0
  // with no later connection still returns 0.
  return read / verify > 2.0 || later != 0 ? 1 : 0;
}
