// Visitors: the reaching side of another client's secret proxy. A visitor takes local traffic
// (a local listener, connections handed over by its plugin or by another visitor) and carries
// it to the proxy through visitor connections that it opens on the tunnel server.
//
//   visitor::RegisterBuiltinVisitorFactories();   // once per process
//   auto v = visitor::NewVisitor(ctx, cfg, common, helper);
//   if (auto err = (*v)->Run()) ...               // starts listening
//   (*v)->AcceptConn(conn);                       // a connection that arrived elsewhere
//   (*v)->Close();
//
// The Manager (manager.h) keeps the configured visitors of one control session running.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/visitor.h"
#include "tunnel/msg/read_writer.h"
#include "tunnel/plugin/visitor/plugin.h"
#include "tunnel/transport/message.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::vnet {
class Controller;
}

namespace tunnel::client::visitor {

// How long the server's answer to a NewVisitorConn is awaited.
inline constexpr base::Duration kVisitorConnRespTimeout = base::kSecond * 10;

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Hands a connection that arrived elsewhere to this visitor (its internal listener).
  virtual base::Error AcceptConn(std::shared_ptr<base::net::Conn> conn) = 0;
  virtual void Close() = 0;
  // Starts the visitor: listeners and tasks. Never waits for work that needs the manager.
  virtual base::Error Run() = 0;
};

// What a visitor may use of its control session.
class Helper {
 public:
  virtual ~Helper() = default;
  // A new connection to the tunnel server in the session's wire protocol.
  virtual base::Result<std::shared_ptr<msg::Conn>> ConnectServer() = 0;
  // Requests on the control stream and their answers.
  virtual std::shared_ptr<transport::MessageTransporter> MsgTransporter() = 0;
  // The run ID of the current login.
  virtual std::string RunID() = 0;
  // Hands conn to another visitor of the same manager.
  virtual base::Error TransferConn(const std::string& name, std::shared_ptr<base::net::Conn> conn) = 0;
  // The service's virtual network; none when it is off.
  virtual std::shared_ptr<vnet::Controller> VNetController() = 0;
  // The UDP packet codec negotiated at login ("" with wire protocol v1 or none selected).
  virtual std::string UDPPacketCodec() { return ""; }
};

// The session's side of a helper: each operation returns a field or calls a function.
struct HelperFields {
  std::function<base::Result<std::shared_ptr<msg::Conn>>()> connectServerFn;
  std::shared_ptr<transport::MessageTransporter> msgTransporter;
  std::shared_ptr<vnet::Controller> vnetController;
  std::function<base::Error(const std::string&, std::shared_ptr<base::net::Conn>)> transferConnFn;
  std::string runID;
  std::string udpPacketCodec;
};

class visitorHelperImpl : public Helper {
 public:
  explicit visitorHelperImpl(HelperFields f) : f_(std::move(f)) {}
  base::Result<std::shared_ptr<msg::Conn>> ConnectServer() override { return f_.connectServerFn(); }
  std::shared_ptr<transport::MessageTransporter> MsgTransporter() override { return f_.msgTransporter; }
  std::string RunID() override { return f_.runID; }
  base::Error TransferConn(const std::string& name, std::shared_ptr<base::net::Conn> conn) override {
    return f_.transferConnFn(name, std::move(conn));
  }
  std::shared_ptr<vnet::Controller> VNetController() override { return f_.vnetController; }
  std::string UDPPacketCodec() override { return f_.udpPacketCodec; }

 private:
  HelperFields f_;
};

// What every visitor builds on.
class BaseVisitor {
 public:
  // Closes the local listener, the internal listener and the plugin, each when present, and
  // waits for the accept loops to end: the local port is free again when Close returns.
  void Close();
  // Puts conn into the internal listener: "put conn error: listener is closed" once closed; a
  // full queue closes conn and answers nil.
  base::Error AcceptConn(std::shared_ptr<base::net::Conn> conn);

  // Accepts on l until accepting fails, running handler on a task per connection; then logs
  // "<name> listener closed".
  void acceptLoop(std::shared_ptr<base::net::Listener> l, std::string name,
                  std::function<void(std::shared_ptr<base::net::Conn>)> handler);
  // A visitor connection to the proxy that cfg names: NewVisitorConn signed with the secret key,
  // its answer awaited for kVisitorConnRespTimeout; then the connection as a plain stream. A
  // failure closes the connection to the server.
  base::Result<std::shared_ptr<base::net::Conn>> dialRawVisitorConn(const config::v1::VisitorBaseConfig& cfg);

  struct WrappedConn {
    std::shared_ptr<base::net::Conn> Conn;
    // Hands the compression state back; does nothing without compression.
    std::function<void()> Release;
  };
  // The stream cipher keyed with the secret key, then compression, as cfg's transport asks.
  base::Result<WrappedConn> wrapVisitorConn(std::shared_ptr<base::net::Conn> conn,
                                            const config::v1::VisitorBaseConfig& cfg);
  // The name of the proxy on the server: serverUser or the client's user, a dot, serverName.
  std::string targetProxyName(const config::v1::VisitorBaseConfig& cfg) const;

  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg;
  std::shared_ptr<Helper> helper;
  // The local TCP listener, when the visitor listens on a port.
  std::shared_ptr<base::net::Listener> l;
  std::shared_ptr<base::net::InternalListener> internalLn;
  std::shared_ptr<plugin::visitor::Plugin> plugin;
  // Taken by the Close of visitors that have more to tear down.
  std::shared_mutex mu;
  // The manager's context with a logger prefixed by the visitor's name.
  base::Context ctx;
  std::shared_ptr<util::xlog::Logger> xl;
  // The waits of the visitor and its plugin (deadlines on connections are real time).
  base::Clock* clock = &base::RealClock();
  // The accept loops.
  std::shared_ptr<base::WaitGroup> loops = std::make_shared<base::WaitGroup>();
};

// Closes a user's connection once its handling ended, with err through CloseWithError when the
// connection offers it (connections from a plugin do).
void closeUserConn(const std::shared_ptr<base::net::Conn>& conn, const base::Error& err);

// "host:port", an address with ":" in brackets.
std::string joinBindAddr(const std::string& addr, int64_t port);

// Builds the visitor object of one configuration record type; none when cfg is not of it.
using Factory = std::function<std::shared_ptr<Visitor>(std::shared_ptr<BaseVisitor> base,
                                                       std::shared_ptr<config::v1::VisitorConfigurer> cfg)>;
// Adds or replaces the factory of configuration records of type configType.
void RegisterVisitorFactory(std::type_index configType, Factory factory);
template <class T>
void RegisterVisitorFactory(Factory factory) {
  RegisterVisitorFactory(std::type_index(typeid(T)), std::move(factory));
}
// Registers stcp, sudp and xtcp. The first call does it.
void RegisterBuiltinVisitorFactories();

// A visitor for cfg, started nowhere: its context (a child logger prefixed with the name), its
// base and its plugin (created through the visitor plugin registry; a failure is returned).
// "unsupported visitor type: %s" for a record type no factory serves.
base::Result<std::shared_ptr<Visitor>> NewVisitor(const base::Context& ctx,
                                                  std::shared_ptr<config::v1::VisitorConfigurer> cfg,
                                                  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg,
                                                  std::shared_ptr<Helper> helper,
                                                  base::Clock& clock = base::RealClock());

class STCPVisitor : public Visitor, public std::enable_shared_from_this<STCPVisitor> {
 public:
  STCPVisitor(std::shared_ptr<BaseVisitor> base, std::shared_ptr<config::v1::STCPVisitorConfig> cfg)
      : base_(std::move(base)), cfg_(std::move(cfg)) {}
  base::Error AcceptConn(std::shared_ptr<base::net::Conn> conn) override {
    return base_->AcceptConn(std::move(conn));
  }
  void Close() override { base_->Close(); }
  base::Error Run() override;

 private:
  void handleConn(std::shared_ptr<base::net::Conn> userConn);

  std::shared_ptr<BaseVisitor> base_;
  std::shared_ptr<config::v1::STCPVisitorConfig> cfg_;
};

// How long a visitor connection of an sudp visitor may stay silent.
inline constexpr base::Duration kSUDPReadTimeout = base::kSecond * 60;
// Room in each queue of an sudp visitor.
inline constexpr size_t kSUDPQueueSize = 1024;

class SUDPVisitor : public Visitor, public std::enable_shared_from_this<SUDPVisitor> {
 public:
  SUDPVisitor(std::shared_ptr<BaseVisitor> base, std::shared_ptr<config::v1::SUDPVisitorConfig> cfg);
  ~SUDPVisitor() override;
  // Stays queued until the visitor closes: an sudp visitor serves no stream.
  base::Error AcceptConn(std::shared_ptr<base::net::Conn> conn) override {
    return base_->AcceptConn(std::move(conn));
  }
  void Close() override;
  base::Error Run() override;

 private:
  struct State;
  void dispatcher();
  void worker(std::shared_ptr<base::net::Conn> conn, std::optional<msg::UDPPacket> first);
  base::Result<std::pair<std::shared_ptr<base::net::Conn>, std::function<void()>>> getNewVisitorConn();

  std::shared_ptr<BaseVisitor> base_;
  std::shared_ptr<State> st_;
  std::shared_ptr<config::v1::SUDPVisitorConfig> cfg_;
};

}  // namespace tunnel::client::visitor
