// The HTTP/2 server fed arbitrary bytes after the client preface: it never crashes, and it ends
// with its connection, leaving no handler behind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/http2_internal.h"
#include "base/net/io.h"
#include "base/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [server, client] = base::net::Pipe();
  base::http::internal::HTTP2Settings settings;
  settings.handler = base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request& r) {
    (void)base::net::ReadAll(*r.Body, 1 << 16);
    (void)w.Write("ok");
  });
  settings.base = base::Background();
  settings.remote_addr = "192.0.2.1:1234";
  base::WaitGroup tasks;
  tasks.Go("h2-serve", [server = server, &settings] { base::http::internal::ServeHTTP2(server, settings); });
  tasks.Go("h2-drain", [client = client] {
    std::vector<uint8_t> buf(16 * 1024);
    while (client->Read(buf)) {
    }
  });
  std::string in = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  in.append(reinterpret_cast<const char*>(data), size);
  (void)client->Write(in);
  (void)client->Close();
  tasks.Wait();
  return 0;
}
