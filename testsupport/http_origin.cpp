/*
 * Accepts loopback connections on one task and serves each on another, from a single answer built
 * up front. The tasks hold the listener, connection and answer themselves, never the HTTPOrigin,
 * so they may outlive it.
 */
#include "testsupport/http_origin.h"

#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/net/addr.h"
#include "base/sync.h"

namespace testsupport {

HTTPOrigin::HTTPOrigin(std::string body) {
  // Port 0 lets the system pick a free one, which addr_ then records.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) std::abort();
  listener_ = *l;
  addr_ = listener_->Addr().String();
  const std::string answer =
      base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", body.size(), body);
  base::Go("http-origin", [l = listener_, answer] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      base::Go("http-origin-conn", [c = *c, answer] {
        std::string head;
        std::vector<uint8_t> buf(4096);
        // Searches all that has arrived, as the blank line ending the headers may be split between
        // reads.
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = c->Read(buf);
          if (!n) return;
          head.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (void)c->Write(answer);
        (void)c->Close();
      });
    }
  });
}

HTTPOrigin::~HTTPOrigin() { (void)listener_->Close(); }

int HTTPOrigin::Port() const {
  auto hp = base::net::SplitHostPort(addr_);
  return hp ? std::stoi(std::string(hp->second)) : 0;
}

}  // namespace testsupport
