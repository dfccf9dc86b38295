/*
 * Builds visitors from configuration records and carries user connections to the server for the
 * stcp kind. NewVisitor looks up a factory by the record's type, fills a BaseVisitor and attaches
 * the plugin, but starts nothing; Run does that. Connections reach a visitor through its local
 * port or its internal listener, and one accept loop per listener gives each connection its own
 * task. That task dials the server, wraps the stream and copies both ways until the copy ends. The
 * factory map is shared by the whole process and guarded by one mutex.
 */
#include "tunnel/client/visitor/visitor.h"
#include "tunnel/client/visitor/xtcp.h"

#include <map>
#include <mutex>

#include "base/format.h"
#include "base/net/deadline.h"
#include "base/net/socket.h"
#include "tunnel/auth/auth.h"
#include "tunnel/util/io/io.h"
#include "tunnel/util/net/net.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::client::visitor {

namespace {

std::map<std::type_index, Factory>& factories() {
  // Allocated once and not freed, so registration works during static initialisation and lookups
  // stay valid while other statics are being destroyed.
  static auto* m = new std::map<std::type_index, Factory>();
  return *m;
}

std::mutex& factoriesMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::shared_ptr<Visitor> newSTCPVisitor(std::shared_ptr<BaseVisitor> base,
                                        std::shared_ptr<config::v1::VisitorConfigurer> cfg) {
  // RegisterVisitorFactory would accept this factory under any record type, so the cast decides; a
  // mismatch gives null.
  auto c = std::dynamic_pointer_cast<config::v1::STCPVisitorConfig>(cfg);
  if (!c) return nullptr;
  return std::make_shared<STCPVisitor>(std::move(base), std::move(c));
}

std::shared_ptr<Visitor> newSUDPVisitor(std::shared_ptr<BaseVisitor> base,
                                        std::shared_ptr<config::v1::VisitorConfigurer> cfg) {
  auto c = std::dynamic_pointer_cast<config::v1::SUDPVisitorConfig>(cfg);
  if (!c) return nullptr;
  return std::make_shared<SUDPVisitor>(std::move(base), std::move(c));
}

}  // namespace

void RegisterVisitorFactory(std::type_index configType, Factory factory) {
  std::lock_guard lock(factoriesMu());
  factories()[configType] = std::move(factory);
}

void RegisterBuiltinVisitorFactories() {
  static std::once_flag once;
  // Running once also means that a later call cannot overwrite a factory that someone put in place
  // of a built-in one.
  std::call_once(once, [] {
    RegisterVisitorFactory<config::v1::STCPVisitorConfig>(newSTCPVisitor);
    RegisterVisitorFactory<config::v1::SUDPVisitorConfig>(newSUDPVisitor);
    RegisterVisitorFactory<config::v1::XTCPVisitorConfig>(newXTCPVisitor);
  });
}

std::string joinBindAddr(const std::string& addr, int64_t port) {
  return base::net::JoinHostPort(addr, std::to_string(port));
}

void closeUserConn(const std::shared_ptr<base::net::Conn>& conn, const base::Error& err) {
  // The error is passed on only if there is one and the connection can take it; otherwise a plain
  // Close. The return keeps the connection from being closed twice.
  if (err) {
    if (auto* n = dynamic_cast<util::net::CloseNotifyConn*>(conn.get())) {
      (void)n->CloseWithError(err);
      return;
    }
  }
  (void)conn->Close();
}

base::Result<std::shared_ptr<Visitor>> NewVisitor(const base::Context& ctx,
                                                  std::shared_ptr<config::v1::VisitorConfigurer> cfg,
                                                  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg,
                                                  std::shared_ptr<Helper> helper, base::Clock& clock) {
  const auto& baseCfg = cfg->GetBaseConfig();
  auto xl = util::xlog::FromContextSafe(ctx)->Spawn();
  xl->AddPrefix({.Name = baseCfg.Name, .Value = baseCfg.Name, .Priority = 10});
  auto base = std::make_shared<BaseVisitor>();
  base->clientCfg = std::move(clientCfg);
  base->helper = std::move(helper);
  base->internalLn = util::net::NewInternalListener();
  base->ctx = util::xlog::NewContext(ctx, xl);
  base->xl = xl;
  // Only a pointer is kept, so the caller's clock must outlive the visitor.
  base->clock = &clock;

  Factory factory;
  {
    std::lock_guard lock(factoriesMu());
    // typeid on a reference to a polymorphic object gives its dynamic type, which is the key used
    // at registration. The match is exact: a record derived from a registered type is not found.
    const config::v1::VisitorConfigurer& record = *cfg;
    auto it = factories().find(std::type_index(typeid(record)));
    // Copied out so that the factory runs without the lock.
    if (it != factories().end()) factory = it->second;
  }
  if (!factory) return std::unexpected(base::Errorf("unsupported visitor type: %s", baseCfg.Type));

  if (!baseCfg.Plugin.Type.empty()) {
    if (!baseCfg.Plugin.Options) {
      return std::unexpected(base::Errorf("plugin [%s] has no options", baseCfg.Plugin.Type));
    }
    // A weak reference, so the plugin does not keep the listener alive. A connection it delivers
    // after the listener is gone, or that the listener refuses, is closed here.
    std::weak_ptr<base::net::InternalListener> ln = base->internalLn;
    plugin::visitor::PluginContext pctx{
        .Name = baseCfg.Name,
        .Ctx = base->ctx,
        .VnetController = base->helper->VNetController(),
        .SendConnToVisitor =
            [ln](std::shared_ptr<base::net::Conn> conn) {
              auto l = ln.lock();
              if (!l || l->PutConn(conn)) (void)conn->Close();
            },
        .Clock = &clock,
    };
    auto p = plugin::visitor::Create(baseCfg.Plugin.Type, pctx, *baseCfg.Plugin.Options);
    if (!p) return std::unexpected(p.error());
    base->plugin = *p;
  }
  auto v = factory(base, std::move(cfg));
  if (!v) return std::unexpected(base::Errorf("unsupported visitor type: %s", baseCfg.Type));
  return v;
}

// ---- BaseVisitor ----

void BaseVisitor::Close() {
  // Closing the listeners makes the pending Accept calls fail, which ends the loops, so the wait
  // has to come last. User connections already being handled run on tasks that are not counted and
  // may outlast this call.
  if (l) (void)l->Close();
  if (internalLn) (void)internalLn->Close();
  if (plugin) (void)plugin->Close();
  // A socket blocked in accept is released when the accept returns.
  loops->Wait();
}

base::Error BaseVisitor::AcceptConn(std::shared_ptr<base::net::Conn> conn) {
  return internalLn->PutConn(std::move(conn));
}

void BaseVisitor::acceptLoop(std::shared_ptr<base::net::Listener> listener, std::string name,
                             std::function<void(std::shared_ptr<base::net::Conn>)> handler) {
  // Counted before the task starts; otherwise Close could find a count of zero and return while
  // the loop was about to begin. The task holds its own references to the listener, logger and
  // counter and does not touch the BaseVisitor itself.
  loops->Add(1);
  base::Go("visitor-accept", [listener, name = std::move(name), handler = std::move(handler), xl = xl,
                              loops = loops] {
    for (;;) {
      auto c = listener->Accept();
      if (!c) {
        xl->Warnf("%s listener closed", name);
        loops->Done();
        return;
      }
      base::Go("visitor-conn", [handler, c = *c] { handler(c); });
    }
  });
}

std::string BaseVisitor::targetProxyName(const config::v1::VisitorBaseConfig& cfg) const {
  // With serverName "ssh": serverUser "alice" gives "alice.ssh"; without it, client user "bob"
  // gives "bob.ssh"; with neither, plain "ssh".
  if (!cfg.ServerUser.empty()) return cfg.ServerUser + "." + cfg.ServerName;
  if (clientCfg && !clientCfg->User.empty()) return clientCfg->User + "." + cfg.ServerName;
  return cfg.ServerName;
}

base::Result<std::shared_ptr<base::net::Conn>> BaseVisitor::dialRawVisitorConn(
    const config::v1::VisitorBaseConfig& cfg) {
  auto conn = helper->ConnectServer();
  if (!conn) return std::unexpected(base::Errorf("connect to server error: %v", conn.error()));
  std::shared_ptr<msg::Conn> c = *conn;
  // Read once for both the key and the message. Two reads could fall in different seconds, and the
  // key would then not belong to the timestamp sent with it.
  const int64_t now = clock->Now().Unix();
  msg::NewVisitorConn m{
      .RunID = helper->RunID(),
      .ProxyName = targetProxyName(cfg),
      .SignKey = auth::GetAuthKey(cfg.SecretKey, now),
      .Timestamp = now,
      .UseEncryption = cfg.Transport.UseEncryption,
      .UseCompression = cfg.Transport.UseCompression,
  };
  if (auto err = c->WriteMsg(msg::Message(std::move(m)))) {
    (void)c->Close();
    return std::unexpected(base::Errorf("send newVisitorConnMsg to server error: %v", err));
  }
  (void)c->SetReadDeadline(base::net::DeadlineIn(kVisitorConnRespTimeout));
  msg::NewVisitorConnResp resp;
  if (auto err = c->ReadMsgInto(resp)) {
    (void)c->Close();
    return std::unexpected(base::Errorf("read newVisitorConnRespMsg error: %v", err));
  }
  (void)c->SetReadDeadline(base::Time());
  // A refusal arrives as a well-formed answer with its Error text set, so a successful read alone
  // does not mean the proxy was reached.
  if (!resp.Error.empty()) {
    (void)c->Close();
    return std::unexpected(base::Errorf("start new visitor connection error: %s", resp.Error));
  }
  return std::shared_ptr<base::net::Conn>(c);
}

base::Result<BaseVisitor::WrappedConn> BaseVisitor::wrapVisitorConn(
    std::shared_ptr<base::net::Conn> conn, const config::v1::VisitorBaseConfig& cfg) {
  // Each layer wraps the one before. Compression ends up outermost, so outgoing data is compressed
  // first and then encrypted; ciphertext would hardly compress. On failure conn stays open and the
  // caller closes it.
  std::shared_ptr<base::net::Conn> rwc = std::move(conn);
  if (cfg.Transport.UseEncryption) {
    auto enc = util::io::WithEncryption(rwc, base::BytesOf(cfg.SecretKey));
    if (!enc) return std::unexpected(base::Errorf("create encryption stream error: %v", enc.error()));
    rwc = *enc;
  }
  WrappedConn out{rwc, [] {}};
  if (cfg.Transport.UseCompression) {
    auto c = util::io::WithCompressionFromPool(rwc);
    out.Conn = c.Conn;
    out.Release = c.Release;
  }
  return out;
}

// ---- STCPVisitor ----

base::Error STCPVisitor::Run() {
  auto self = shared_from_this();
  // The handler owns a reference to the visitor, so the visitor lives at least until its accept
  // loops end, which takes a Close.
  auto handler = [self](std::shared_ptr<base::net::Conn> c) { self->handleConn(std::move(c)); };
  if (cfg_->BindPort > 0) {
    auto l = base::net::Listen("tcp", joinBindAddr(cfg_->BindAddr, cfg_->BindPort));
    // Nothing has been started yet at this point, so a port that cannot be bound leaves no loop
    // behind.
    if (!l) return l.error();
    base_->l = *l;
    base_->acceptLoop(*l, "stcp local", handler);
  }
  base_->acceptLoop(base_->internalLn, "stcp internal", handler);
  // Started after the internal accept loop, so that connections the plugin sends have a taker.
  if (base_->plugin) base_->plugin->Start();
  return {};
}

void STCPVisitor::handleConn(std::shared_ptr<base::net::Conn> userConn) {
  auto xl = base_->xl;
  xl->Debugf("get a new stcp user connection");
  auto raw = base_->dialRawVisitorConn(*cfg_);
  if (!raw) {
    xl->Warnf("dialRawVisitorConn error: %v", raw.error());
    closeUserConn(userConn, raw.error());
    return;
  }
  auto wrapped = base_->wrapVisitorConn(*raw, *cfg_);
  if (!wrapped) {
    xl->Warnf("wrapVisitorConn error: %v", wrapped.error());
    (void)(*raw)->Close();
    closeUserConn(userConn, wrapped.error());
    return;
  }
  (void)util::io::Join(userConn, wrapped->Conn);
  // The compression state is in use until Join returns, so it is handed back only now.
  wrapped->Release();
  (void)(*raw)->Close();
  closeUserConn(userConn, {});
}

}  // namespace tunnel::client::visitor
