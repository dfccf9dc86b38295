// The proxies of one control session: the Manager turns the configured list into running
// proxies, each inside a Wrapper whose state machine registers it with the server (NewProxy),
// takes the server's answer, follows its origin's health and withdraws it (CloseProxy).
//
//   auto pm = proxy::NewManager(ctx, common, key, transporter, nullptr, "");
//   pm->UpdateAll(proxies);                         // "new" -> "wait start" within one cycle
//   pm->StartProxy("web", ":8080", "");             // the server's NewProxyResp
//   pm->HandleWorkConn("web", conn, startMsg);      // one work connection
//   auto [status, found] = pm->GetProxyStatus("web");
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"
#include "tunnel/client/event/event.h"
#include "tunnel/client/health/health.h"
#include "tunnel/client/proxy/proxy.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/msg/messages.h"
#include "tunnel/transport/message.h"

namespace tunnel::client::proxy {

inline constexpr std::string_view ProxyPhaseNew = "new";
inline constexpr std::string_view ProxyPhaseWaitStart = "wait start";
inline constexpr std::string_view ProxyPhaseStartErr = "start error";
inline constexpr std::string_view ProxyPhaseRunning = "running";
inline constexpr std::string_view ProxyPhaseCheckFailed = "check failed";
inline constexpr std::string_view ProxyPhaseClosed = "closed";

// The largest NewProxy body the server reads on a version-1 and a version-2 control stream.
inline constexpr size_t kMaxNewProxyBodyV1 = 10240;
inline constexpr size_t kMaxNewProxyBodyV2 = 65534;

// A proxy's state as reported (serialised keys: name, type, status, err, cfg, remote_addr).
struct WorkingStatus {
  std::string Name;
  std::string Type;
  // One of the ProxyPhase values.
  std::string Phase;
  // Empty, or the text of the last start failure (the server's refusal unchanged).
  std::string Err;
  // The configuration the wrapper was built from.
  std::shared_ptr<config::v1::ProxyConfigurer> Cfg;
  // The address the server reported in its last NewProxyResp.
  std::string RemoteAddr;
};

// What a poll of a proxy's state needs: its phase and, after a start failure, the server's text.
// Reading it copies nothing else of the status.
struct ProxyPhaseReading {
  std::string Phase;
  std::string Err;
};

// One-byte words in which wrappers publish their phases, 64 to a cache line: a poll of many
// proxies' phases reads few lines and takes no wrapper's lock. A word is handed out again only
// once the wrapper that held it is gone.
class PhaseWords : public std::enable_shared_from_this<PhaseWords> {
 public:
  // A word held: what a wrapper publishes in and a reader loads.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), word_(std::exchange(o.word_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { release(); }
    std::atomic<uint8_t>* word() const { return word_; }

   private:
    friend class PhaseWords;
    void release();
    std::shared_ptr<PhaseWords> owner_;
    std::atomic<uint8_t>* word_ = nullptr;
  };

  static std::shared_ptr<PhaseWords> New() { return std::shared_ptr<PhaseWords>(new PhaseWords()); }
  Slot Take();

 private:
  PhaseWords() = default;
  struct alignas(64) Block {
    std::atomic<uint8_t> words[64] = {};
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<Block>> blocks_;
  // Words not held, the next one handed out last.
  std::vector<std::atomic<uint8_t>*> free_;
};

// A published phase word: the phase's code in the low bits and kPhaseWordErr while the status
// holds a start failure's text. The codes follow the order of PhaseName's table.
enum class PhaseCode : uint8_t { kNew, kWaitStart, kStartErr, kRunning, kCheckFailed, kClosed };
inline constexpr uint8_t kPhaseWordErr = 0x80;
// The ProxyPhase value of a code.
std::string_view PhaseName(PhaseCode code);

// Everything a wrapper needs from its session, besides its configuration.
struct WrapperSession {
  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg;
  EncryptionKey encryptionKey;
  event::Handler handler;
  std::shared_ptr<transport::MessageTransporter> msgTransporter;
  std::shared_ptr<vnet::Controller> vnetController;
  std::string udpPacketCodec;
  std::shared_ptr<const policy::UnsafeFeatures> unsafeFeatures;
  // The largest NewProxy body the server reads on this session.
  size_t maxNewProxyBody = kMaxNewProxyBodyV1;
  base::Clock* clock = nullptr;
  // Where the wrapper publishes its phase; words of its own when none.
  std::shared_ptr<PhaseWords> phaseWords;
};

class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  // Forwarded to the proxy object.
  void SetInWorkConnCallback(InWorkConnCallback cb);
  // Starts the check task and the health monitor, when there is one.
  void Start();
  // The server's answer: "status not wait start, ignore start message" unless waiting; a
  // refusal's text becomes Err unchanged and is returned as the error.
  base::Error SetRunningStatus(const std::string& remoteAddr, const std::string& errText);
  // Runs conn on a task of the proxy object when running; closes it otherwise.
  void InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m);
  std::shared_ptr<WorkingStatus> GetStatus();
  ProxyPhaseReading GetPhase();
  // Once: ends the check task and the monitor, phase "closed", CloseProxy to the server.
  void Withdraw();
  // Withdraw; a wrapper that was running still takes work connections until Stop, those the
  // server sent before it read the CloseProxy.
  void WithdrawServing();
  // Withdraw, then (once) Close of the proxy object.
  void Stop();

  void statusNormalCallback();
  void statusFailedCallback();

  const std::string& wireName() const { return wireName_; }
  // The phase as published (see PhaseCode), readable without the wrapper's lock.
  const std::atomic<uint8_t>& phaseWord() const { return *phase_.word(); }

 private:
  friend std::shared_ptr<Wrapper> NewWrapper(const base::Context&,
                                             std::shared_ptr<config::v1::ProxyConfigurer>,
                                             WrapperSession);
  Wrapper() = default;
  void checkWorker();
  // CloseProxy with the wire name through the handler; its error is ignored.
  void close();
  // Under mu_, after any change of Err: the status's phase and its published word. Every change
  // of phase goes through here.
  void setPhase(PhaseCode code);

  WorkingStatus status_;
  PhaseWords::Slot phase_;
  std::shared_ptr<Proxy> pxy_;
  std::shared_ptr<health::Monitor> monitor_;
  WrapperSession session_;
  std::atomic<uint32_t> health_{0};
  // Set by WithdrawServing on a running wrapper, cleared by Stop.
  bool servesWithdrawn_ = false;
  base::Duration lastSendStartMsg_;
  base::Duration lastStartErr_;
  base::Context closeCtx_;
  base::CancelFunc closeCh_;
  // One slot: a change of health while the check worker is between waits is kept for its next
  // wait, not dropped until its 3 s tick.
  base::Chan<int> healthNotifyCh_{1};
  std::shared_mutex mu_;
  std::once_flag withdrawOnce_, stopOnce_;
  std::shared_ptr<util::xlog::Logger> xl_;
  base::Context ctx_;
  std::string wireName_;
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
};

std::shared_ptr<Wrapper> NewWrapper(const base::Context& ctx,
                                    std::shared_ptr<config::v1::ProxyConfigurer> cfg,
                                    WrapperSession session);

class Manager {
 public:
  // Only proxies added later receive it.
  void SetInWorkConnCallback(InWorkConnCallback cb);
  // Replaces the proxy set: a removed or changed proxy is stopped, a new or changed one is
  // created and started; an unchanged one keeps running untouched. Nothing once closed.
  void UpdateAll(const std::vector<std::shared_ptr<config::v1::ProxyConfigurer>>& proxyCfgs);
  // The server's answer for one proxy: "proxy [%s] not found" for a name not held.
  base::Error StartProxy(const std::string& name, const std::string& remoteAddr,
                         const std::string& errText);
  // Hands conn to the proxy of that name when it runs; closes it otherwise.
  void HandleWorkConn(const std::string& name, std::shared_ptr<base::net::Conn> conn,
                      msg::StartWorkConn m);
  // Sends a StartProxyPayload's NewProxy or a CloseProxyPayload's CloseProxy; "error payload
  // type" for anything else.
  base::Error HandleEvent(const std::any& payload);
  // A copy of the proxy's status, and whether the manager holds it.
  std::pair<std::shared_ptr<WorkingStatus>, bool> GetProxyStatus(const std::string& name);
  std::vector<std::shared_ptr<WorkingStatus>> GetAllProxyStatus();
  // The proxy's phase reading; none when the manager does not hold it.
  std::optional<ProxyPhaseReading> GetProxyPhase(const std::string& name);
  // Withdraws every proxy (they stay, "closed", and those that ran still take the work
  // connections sent before the server read their CloseProxy); later UpdateAll calls do
  // nothing.
  void Withdraw();
  // Stops every proxy and empties the set; later UpdateAll calls do nothing.
  void Close();

 private:
  friend std::shared_ptr<Manager> NewManager(
      const base::Context&, std::shared_ptr<const config::v1::ClientCommonConfig>, EncryptionKey,
      std::shared_ptr<transport::MessageTransporter>, std::shared_ptr<vnet::Controller>,
      std::string, std::shared_ptr<const policy::UnsafeFeatures>, base::Clock&);
  Manager() = default;

  // The wrapper of name in proxies_, through byName_: one hash lookup, as status reads come
  // once per proxy per period.
  Wrapper* findLocked(const std::string& name) const;

  struct indexEntry {
    Wrapper* wrapper = nullptr;
    const std::atomic<uint8_t>* phase = nullptr;
  };
  std::map<std::string, std::shared_ptr<Wrapper>> proxies_;
  // The same wrappers by name, each with its phase word. Filled once an update's wrappers exist,
  // its nodes lie together, away from the wrappers: a poll of every proxy's phase walks these
  // and the shared phase words alone.
  std::unordered_map<std::string, indexEntry> byName_;
  std::shared_ptr<PhaseWords> phaseWords_ = PhaseWords::New();
  std::shared_ptr<transport::MessageTransporter> msgTransporter_;
  InWorkConnCallback inWorkConnCallback_;
  std::shared_ptr<vnet::Controller> vnetController_;
  bool closed_ = false;
  std::shared_mutex mu_;
  EncryptionKey encryptionKey_;
  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg_;
  base::Context ctx_;
  std::string udpPacketCodec_;
  std::shared_ptr<const policy::UnsafeFeatures> unsafeFeatures_;
  base::Clock* clock_ = nullptr;
  std::weak_ptr<Manager> self_;
};

// An empty manager of one session. The wire protocol of clientCfg's transport ("v2" or not)
// sets the largest NewProxy body a wrapper sends.
std::shared_ptr<Manager> NewManager(
    const base::Context& ctx, std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg,
    EncryptionKey encryptionKey, std::shared_ptr<transport::MessageTransporter> msgTransporter,
    std::shared_ptr<vnet::Controller> vnetController, std::string udpPacketCodec,
    std::shared_ptr<const policy::UnsafeFeatures> unsafeFeatures = nullptr,
    base::Clock& clock = base::RealClock());

}  // namespace tunnel::client::proxy
