// The virtual network: a TUN device whose IP packets travel over tunnel connections as
// length-prefixed messages. Packets read from the device go to the client route whose networks
// hold the destination, else to the server connection on which that address was last seen as a
// source; messages from either kind of connection are written into the device.
//
//   auto c = std::make_shared<vnet::Controller>("10.8.0.1/24");
//   if (auto err = c->Init()) ...;                       // opens and configures the device
//   base::Go("vnet", [c] { (void)c->Run(); });
//   c->RegisterClientRoute(ctx, "peer", {prefix}, conn); // packets for prefix go over conn
//   c->StartServerConnReadLoop(ctx, workConn, onClose);  // a peer's link arriving as a proxy
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/io.h"
#include "base/sync.h"

namespace tunnel::vnet {

// The largest packet a message carries.
inline constexpr size_t kMaxMessageSize = 1048576;
// The device MTU, and the least packet size the device wrapper handles.
inline constexpr int kTunMTU = 1420;
// The headroom in front of each packet in the device's batch buffers.
inline constexpr size_t kTunOffset = 16;

// An opened device: whole IP packets in and out.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual base::Error Close() = 0;
  // One packet into buf (cut to its size); ErrEOF when the device hands out nothing more.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // One packet; the number of its bytes the device took.
  virtual base::Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // How many packets already read from the device Read hands out without waiting; a reader
  // that gathers what it sends flushes once this is 0.
  virtual size_t Buffered() { return 0; }
};

// The platform device under the wrapper, which reads and writes batches of packets placed at an
// offset inside their buffers.
class BatchDevice {
 public:
  virtual ~BatchDevice() = default;
  virtual base::Error Close() = 0;
  // Fills up to bufs.size() packets, each at offset inside its buffer, and their sizes; returns
  // how many were read.
  virtual base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs,
                                         std::span<size_t> sizes, size_t offset) = 0;
  // Writes each buffer's bytes from offset on as one packet; returns how many were written.
  virtual base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  // The MTU, when it can be read.
  virtual base::Result<int> MTU() = 0;
  virtual size_t BatchSize() = 0;
};

// The TunDevice over a batch device: batches are read into buffers of 16 + max(MTU, 1420) bytes
// and handed out one packet at a time; a batch without a packet is read again.
std::shared_ptr<TunDevice> WrapBatchDevice(std::shared_ptr<BatchDevice> dev);

// Opens and configures the device for address (CIDR): on Linux a TUN device "kiv%d" with the
// address and its prefix (so the network routes to it), MTU 1420, and the link up. The device is
// closed again when configuring it fails.
base::Result<std::shared_ptr<TunDevice>> OpenTun(const base::Context& ctx, std::string_view address);

// How a macOS utun device is configured: ifconfig with the address and a peer address one above
// it in the last byte (255 wraps to 0), then one route for the network. The programs are named by
// absolute path, never looked up.
struct UtunCommands {
  std::vector<std::string> Ifconfig;
  std::vector<std::string> Route;
};
base::Result<UtunCommands> UtunCommandsFor(std::string_view address, std::string_view ifname);

// One message: a 4-byte little-endian length (1 to 1048576) and that many bytes. WriteMessage
// writes it with one Write.
base::Result<std::vector<uint8_t>> ReadMessage(base::net::Reader& r);
base::Error WriteMessage(base::net::Writer& w, std::span<const uint8_t> packet);
// Adds one message to out; the same errors as WriteMessage, and out unchanged on one.
base::Error AppendMessage(std::vector<uint8_t>& out, std::span<const uint8_t> packet);

// Reads the messages of a stream that carries nothing else, taking whatever the stream has per
// read rather than one read for each length and each packet. Errors are ReadMessage's.
class MessageReader {
 public:
  explicit MessageReader(base::net::Reader& r) : r_(r) {}
  // The next packet, a view into the reader's buffer valid until the next call.
  base::Result<std::span<const uint8_t>> Next();

 private:
  // Reads until at least need bytes are buffered; the read error (ErrEOF as it came) otherwise.
  base::Error fill(size_t need);
  base::net::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// The source and destination of an IPv4 or IPv6 packet whose header parses.
struct PacketAddrs {
  base::net::IP Src, Dst;
};
// Parses the header for the version in the packet's first four bits; the error says why it does
// not parse. A version other than 4 or 6 gives an empty result and no error.
base::Result<std::optional<PacketAddrs>> ParsePacket(std::span<const uint8_t> packet, bool trace);

using TunOpener = std::function<base::Result<std::shared_ptr<TunDevice>>(const base::Context&, std::string_view)>;

// Made with std::make_shared: its read loops hold it while they run.
class Controller : public std::enable_shared_from_this<Controller> {
 public:
  // address is the device's in CIDR form; open makes the device (OpenTun unless tests give
  // another).
  explicit Controller(std::string address, TunOpener open = OpenTun);

  // Opens the device.
  base::Error Init();
  // Reads the device until it fails; returns that error.
  base::Error Run();
  // Closes the device (none when none is open).
  base::Error Stop();

  // Packets for routes go over conn, and what arrives on it is written into the device, until it
  // fails; a route of the same name is replaced.
  void RegisterClientRoute(const base::Context& ctx, const std::string& name,
                           std::vector<base::net::Prefix> routes, std::shared_ptr<base::net::Conn> conn);
  void UnregisterClientRoute(const std::string& name);
  // Reads a peer's link arriving as a work connection: its packets go into the device and their
  // sources route back to it. onClose runs when the link ends.
  void StartServerConnReadLoop(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn,
                               std::function<void()> onClose = nullptr);

  // One packet read from the device, routed (Run's step).
  void HandlePacket(std::span<const uint8_t> packet);

 private:
  struct route {
    std::vector<base::net::Prefix> routes;
    std::shared_ptr<base::net::Conn> conn;
  };
  // Messages for connections, gathered while the device has more packets at hand and written
  // with one Write per connection.
  class Outbox;
  void routePacket(std::span<const uint8_t> packet, Outbox& out);
  void readLoopClient(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn);
  void readLoopServer(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn,
                      std::function<void()> onClose);
  std::shared_ptr<TunDevice> device();
  base::Error writeDevice(std::span<const uint8_t> packet);
  std::shared_ptr<base::net::Conn> findConn(const base::net::IP& dst);
  std::shared_ptr<base::net::Conn> findConnBySrc(const base::net::IP& dst);
  void registerSrcIP(const base::net::IP& src, const std::shared_ptr<base::net::Conn>& conn);
  void cleanupConnIPs(const base::net::Conn* conn);
  void removeConnRoute(const base::net::Conn* conn);

  std::string addr_;
  TunOpener open_;
  base::net::Prefix network_;  // the device's network; invalid when addr_ does not parse
  base::net::IP own_;          // the device's address
  std::mutex tun_mu_;
  std::shared_ptr<TunDevice> tun_;

  base::RWMutex client_mu_;
  std::map<std::string, route> client_routes_;
  base::RWMutex server_mu_;
  std::map<base::net::IP, std::shared_ptr<base::net::Conn>> src_ip_conns_;
};

}  // namespace tunnel::vnet
