// zarn-standin: the stand-in service as a program, for scripts and end-to-end tests.
//
//   zarn-standin --dir DIR [--listen 127.0.0.1:0] [--api-key KEY] [--admin-token TOKEN]
//
// Writes the test CA to DIR/ca.pem and the deployment to DIR/deployment.json, prints one JSON
// line with the endpoints (API, relay, content origin, cell), the CA file, the deployment file
// and the tokens, and serves until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "standin/service.h"

namespace {

int usage() {
  std::fputs("usage: zarn-standin --dir DIR [--listen ADDR] [--api-key KEY] [--admin-token TOKEN]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--dir") {
      options.dir = value;
    } else if (arg == "--listen") {
      options.address = value;
    } else if (arg == "--api-key") {
      options.api_key = value;
    } else if (arg == "--admin-token") {
      options.admin_token = value;
    } else {
      return usage();
    }
  }
  if (options.dir.empty()) return usage();

  auto [ctx, stop] = base::NotifyContext(base::Background());
  auto srv = standin::Service::Start(options);
  if (!srv) {
    std::fprintf(stderr, "zarn-standin: %s\n", srv.error().Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::printf("%s\n", (*srv)->StartLine().c_str());
  std::fflush(stdout);
  ctx.Done().Wait();
  stop();
  (*srv)->Stop();
  std::fflush(stdout);
  std::_Exit(0);
}
