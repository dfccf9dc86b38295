// Arbitrary Proxy-Authorization values: only a value whose second word decodes to exactly the
// configured pair passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "tunnel/plugin/client/http_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The proxy is built on the first input and kept for the process's life, so later inputs run
  // only Auth.
  static tunnel::plugin::client::HTTPProxy* proxy = [] {
    // Has to come before the constructor, since a plugin reads its limits when it is created. With
    // a zero delay, wrong pairs cost no waiting.
    tunnel::plugin::client::SetLimitsForTest({.AuthFailDelay = base::Duration()});
    tunnel::config::v1::HTTPProxyPluginOptions opts;
    opts.HTTPUser = "alice";
    opts.HTTPPassword = "s3:cret";
    return new tunnel::plugin::client::HTTPProxy(opts, "", base::RealClock());
  }();
  std::string value(reinterpret_cast<const char*>(data), size);
  base::http::Request r;
  r.Context = base::Background();
  r.Header.Set("Proxy-Authorization", value);
  bool passed = proxy->Auth(r);
  if (passed) {
    size_t blank = value.find(' ');
    if (blank == std::string::npos) std::abort();
    // Everything after the first blank is decoded, whatever word stands before it. Only acceptance
    // is judged: a refused value ends the run normally.
    auto decoded = base::DecodeBase64Lenient(std::string_view(value).substr(blank + 1));
    if (!decoded || std::string(decoded->begin(), decoded->end()) != "alice:s3:cret") std::abort();
  }
  return 0;
}
