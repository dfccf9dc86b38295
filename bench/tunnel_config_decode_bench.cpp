// Decoding a client document of 1,000 proxies with DecodeClientConfigJSON, beside a plain
// base::json::Parse of the same bytes in the same run. Prints the median of each and their
// ratio (a baseline for the configuration reload budget).
//
//   bench_tunnel_config_decode_bench [runs, default 50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "tunnel/config/v1/client.h"

namespace {

// Builds the JSON text once, outside the clocks. The eight types take turns by i % 8, so there are
// 125 proxies of each; i = 10 gives types[2], an http proxy named proxy-10 with local port 8010.
std::string document() {
  std::string doc = R"({"serverAddr":"tunnel.example","serverPort":7000,"user":"bench",)"
                    R"("auth":{"token":"t"},"transport":{"protocol":"tcp","tls":{"enable":true}},)"
                    R"("proxies":[)";
  const char* types[] = {"tcp", "udp", "http", "https", "tcpmux", "stcp", "xtcp", "sudp"};
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    std::string type = types[i % 8];
    if (i > 0) doc += ",";
    doc += R"({"name":"proxy-)" + n + R"(","type":")" + type + R"(","localIP":"127.0.0.1",)";
    doc += R"("localPort":)" + std::to_string(8000 + i % 1000) + ",";
    doc += R"("transport":{"useEncryption":true,"bandwidthLimit":"1.5MB"},)";
    doc += R"("metadatas":{"owner":"team-)" + n + R"(","env":"prod"},)";
    doc += R"("healthCheck":{"type":"tcp","intervalSeconds":10},)";
    // The shared members above end with a comma, so exactly one of these branches must add members
    // without a trailing comma, or the object would not be valid JSON.
    if (type == "tcp" || type == "udp") {
      doc += R"("remotePort":)" + std::to_string(10000 + i);
    } else if (type == "http") {
      doc += R"("customDomains":["app-)" + n + R"(.example"],"locations":["/","/api"],)";
      doc += R"("requestHeaders":{"set":{"x-from":"tunnel"}},)";
      doc += R"("plugin":{"type":"unix_domain_socket","unixPath":"/run/app-)" + n + R"(.sock"})";
    } else if (type == "https" || type == "tcpmux") {
      doc += R"("subdomain":"s)" + n + R"(")";
    } else {
      doc += R"("secretKey":"k)" + n + R"(","allowUsers":["*"])";
    }
    doc += "}";
  }
  doc += "]}";
  return doc;
}

// Takes a copy, so the sort leaves the caller's samples in run order. With an even count it
// returns the upper middle value: 50 samples give v[25], the 26th smallest. The vector must not be
// empty.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  // atoi gives 0 for text that is no number; at least one run keeps medianMs from indexing an
  // empty vector.
  if (runs < 1) runs = 1;
  const std::string doc = document();
  std::vector<double> decode_ms, parse_ms;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto cfg = tunnel::config::v1::DecodeClientConfigJSON(doc, {.Strict = true});
    // t1 ends the decode and starts the parse. The checks, and the destruction of cfg and tree at
    // the end of the iteration, fall outside both intervals.
    auto t1 = std::chrono::steady_clock::now();
    auto tree = base::json::Parse(doc);
    auto t2 = std::chrono::steady_clock::now();
    if (!cfg || cfg->Proxies.size() != 1000 || !tree) {
      std::fprintf(stderr, "decode failed: %s\n", cfg ? "" : cfg.error().Message().c_str());
      return 1;
    }
    decode_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    parse_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double decode = medianMs(decode_ms), parse = medianMs(parse_ms);
  std::printf("document: %zu bytes, 1000 proxies, %d runs (medians)\n", doc.size(), runs);
  std::printf("DecodeClientConfigJSON (strict): %.3f ms\n", decode);
  std::printf("base::json::Parse:               %.3f ms\n", parse);
  std::printf("ratio: %.2f\n", decode / parse);
  return 0;
}
