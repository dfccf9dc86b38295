// LoadConfigure of one 1,000-proxy client configuration written as TOML, YAML and JSON, each
// beside DecodeClientConfigJSON of the JSON form in the same run. Prints the medians and each
// format's ratio to the plain decode. There is no target: a reload from a file is rare.
//
//   bench_tunnel_config_load_bench [runs, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tunnel/config/load.h"
#include "tunnel/config/v1/client.h"

namespace {

namespace v1 = tunnel::config::v1;

constexpr int kProxies = 1000;

// The values that differ between proxies, kept apart from any syntax so that the three writers
// below describe the same configuration.
struct Proxy {
  std::string name, type;
  int local_port, remote_port;
};

// For i = 5 this gives proxy-5, type stcp, ports 8005 and 10005. The writers leave remote_port out
// for stcp, which gets a secret key and allowed users instead.
std::vector<Proxy> proxies() {
  std::vector<Proxy> out;
  const char* types[] = {"tcp", "udp", "stcp"};
  for (int i = 0; i < kProxies; ++i)
    out.push_back({"proxy-" + std::to_string(i), types[i % 3], 8000 + i, 10000 + i});
  return out;
}

// Serves twice: as the JSON form to load, and as the input of the plain decode that every form is
// measured against.
std::string jsonForm() {
  std::string doc = R"({"serverAddr":"tunnel.example","serverPort":7000,"user":"bench",)"
                    R"("auth":{"token":"t"},"proxies":[)";
  bool first = true;
  for (const Proxy& p : proxies()) {
    if (!first) doc += ",";
    first = false;
    doc += R"({"name":")" + p.name + R"(","type":")" + p.type + R"(","localIP":"127.0.0.1",)";
    doc += R"("localPort":)" + std::to_string(p.local_port) + ",";
    doc += R"("transport":{"useEncryption":true,"bandwidthLimit":"1MB"},)";
    doc += R"("metadatas":{"owner":"team","env":"prod"})";
    if (p.type == "stcp") {
      doc += R"(,"secretKey":"k","allowUsers":["*"])";
    } else {
      doc += R"(,"remotePort":)" + std::to_string(p.remote_port);
    }
    doc += "}";
  }
  return doc + "]}";
}

std::string tomlForm() {
  // These keys must stand before the first [[proxies]] header, because TOML puts every key after a
  // header into that table.
  std::string doc =
      "serverAddr = \"tunnel.example\"\nserverPort = 7000\nuser = \"bench\"\n"
      "auth.token = \"t\"\n";
  for (const Proxy& p : proxies()) {
    // Each [[proxies]] header appends one element to the array, and the dotted transport keys
    // below belong to that element.
    doc += "\n[[proxies]]\nname = \"" + p.name + "\"\ntype = \"" + p.type + "\"\n";
    doc += "localIP = \"127.0.0.1\"\nlocalPort = " + std::to_string(p.local_port) + "\n";
    doc += "transport.useEncryption = true\ntransport.bandwidthLimit = \"1MB\"\n";
    doc += "metadatas = { owner = \"team\", env = \"prod\" }\n";
    if (p.type == "stcp") {
      doc += "secretKey = \"k\"\nallowUsers = [\"*\"]\n";
    } else {
      doc += "remotePort = " + std::to_string(p.remote_port) + "\n";
    }
  }
  return doc;
}

std::string yamlForm() {
  // The anchor holds what all proxies share and must come before the aliases that use it. Each
  // proxy pulls it in with a merge key, so loading this form includes resolving 1,000 merges.
  std::string doc =
      ".common: &common\n  localIP: 127.0.0.1\n  transport:\n    useEncryption: true\n"
      "    bandwidthLimit: 1MB\n  metadatas:\n    owner: team\n    env: prod\n"
      "serverAddr: tunnel.example\nserverPort: 7000\nuser: bench\nauth:\n  token: t\nproxies:\n";
  for (const Proxy& p : proxies()) {
    doc += "  - <<: *common\n    name: " + p.name + "\n    type: " + p.type + "\n";
    doc += "    localPort: " + std::to_string(p.local_port) + "\n";
    if (p.type == "stcp") {
      // The star is quoted because a bare one starts an alias in YAML.
      doc += "    secretKey: k\n    allowUsers: ['*']\n";
    } else {
      doc += "    remotePort: " + std::to_string(p.remote_port) + "\n";
    }
  }
  return doc;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// f hands its result out through captured variables, so the caller can check it once the clock has
// stopped.
template <class F>
double timeMs(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs < 1) runs = 1;
  const std::string json = jsonForm();
  struct Form {
    const char* name;
    std::string text;
  } forms[] = {{"TOML", tomlForm()}, {"YAML", yamlForm()}, {"JSON", json}};
  std::printf("1000 proxies, %d runs (medians)\n", runs);
  for (const Form& form : forms) {
    std::vector<double> load_ms, decode_ms;
    for (int r = 0; r < runs; ++r) {
      // A new config in each run, so that nothing left from an earlier load can hide a value this
      // one failed to set.
      v1::ClientConfig cfg;
      base::Error err;
      load_ms.push_back(
          timeMs([&] { err = tunnel::config::LoadConfigure(form.text, &cfg, true); }));
      if (err || cfg.Proxies.size() != kProxies) {
        std::fprintf(stderr, "%s: load failed: %s\n", form.name, err ? err.Message().c_str() : "");
        return 1;
      }
      base::Result<v1::ClientConfig> decoded;
      decode_ms.push_back(
          timeMs([&] { decoded = v1::DecodeClientConfigJSON(json, {.Strict = true}); }));
      // Comparing the whole configuration, not only the proxy count, shows that the load and the
      // decode arrived at the same result; otherwise the ratio would compare different work. A
      // failed decode also ends here, before it is dereferenced.
      if (!decoded || !(*decoded == cfg)) {
        std::fprintf(stderr, "%s: the forms differ\n", form.name);
        return 1;
      }
    }
    // The decode is timed again beside each form, so each ratio uses a baseline from the same
    // stretch of time.
    double load = medianMs(load_ms), decode = medianMs(decode_ms);
    std::printf(
        "%s: %zu bytes, LoadConfigure %.3f ms, DecodeClientConfigJSON %.3f ms, ratio %.2f\n",
        form.name, form.text.size(), load, decode, load / decode);
  }
  return 0;
}
