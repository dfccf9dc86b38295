// Runs a Go interop peer (yamuxpeer, wspeer) for the interop tests and the benchmark: its JSON event
// lines are collected as they come, and its standard input stays open until Stop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tunnel::transport::yamux::peer {

struct Event {
  std::string event;
  // Scalar members by name: strings as their text, numbers and booleans as written.
  std::map<std::string, std::string> fields;
  std::string line;

  std::string Get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
};

// n bytes of a reproducible pattern, different for each stream number.
std::vector<uint8_t> Pattern(size_t n, int stream);
// The lower-case hex SHA-256 of data, as the peers print it.
std::string Sha(std::span<const uint8_t> data);

// The folder holding the built peers: $ZARN_PEERS_BIN, else the one the test build made.
std::string BinDir();

class GoPeer {
 public:
  // Starts the peer program (yamuxpeer, wspeer) with args; fails when the program is missing.
  static base::Result<std::unique_ptr<GoPeer>> Start(const std::vector<std::string>& args,
                                                     std::string_view name = "yamuxpeer");
  ~GoPeer();

  // The next line of this event not returned before, waiting up to limit.
  std::optional<Event> Wait(std::string_view event, base::Duration limit = base::kSecond * 60);
  // Ends its standard input and waits for its exit status (-1 when it had to be killed).
  int Stop(base::Duration limit = base::kSecond * 60);
  // Waits for the exit status of a peer that ends by itself (client mode).
  int Wait(base::Duration limit = base::kSecond * 120);
  // Its process id.
  int Pid() const;
  // Every event so far.
  std::vector<Event> Events();
  std::vector<Event> Events(std::string_view event);

  struct State;

 private:
  explicit GoPeer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tunnel::transport::yamux::peer
