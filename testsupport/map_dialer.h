// A dialer for tests that maps public-looking addresses onto loopback listeners.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/socket.h"

namespace testsupport {

// Dials the public addresses that a test resolver hands out on the loopback listeners they
// stand for; refuses every other address, so nothing leaves the machine.
class MapDialer : public base::net::Dialer {
 public:
  void Map(std::string from, std::string to);
  base::Result<std::shared_ptr<base::net::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                             std::string_view address) override;
  // Gives host a public-looking address of its own in resolver and maps that address and port
  // onto the loopback listener at loopback ("127.0.0.1:PORT"); returns the public address. The
  // address is never dialled for real: this dialer is the only way to it.
  std::string MapHost(base::net::StaticResolver& resolver, const std::string& host, int port,
                      const std::string& loopback);
  // Every address asked for, mapped or not, in order.
  std::vector<std::string> Dialed();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> map_;
  std::vector<std::string> dialed_;
  int nextHost_ = 10;
};

}  // namespace testsupport
