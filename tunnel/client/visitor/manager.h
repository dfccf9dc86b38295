// The visitors of one control session: the Manager makes the running visitors match the
// configured list and keeps trying those that failed to build or start, every ten seconds.
//
//   auto vm = visitor::NewManager(ctx, common, helperFields, clock);
//   vm->UpdateAll(visitors);                 // builds and starts the new and changed ones
//   vm->TransferConn("other", conn);         // hands a connection to a running visitor
//   vm->Close();                             // closes them all; the manager is not used again
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"
#include "tunnel/client/visitor/visitor.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/visitor.h"

namespace tunnel::client::visitor {

// How often visitors that are wanted but not running are tried again.
inline constexpr base::Duration kVisitorCheckInterval = base::kSecond * 10;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  // Makes the running visitors match cfgs: removed and changed ones are closed, new and
  // changed ones built and started; unchanged ones keep running untouched. The first non-empty
  // list starts the keep-running task. Nothing after Close.
  void UpdateAll(const std::vector<std::shared_ptr<config::v1::VisitorConfigurer>>& cfgs);
  // Closes every running visitor and ends the keep-running task. The maps keep their content.
  void Close();
  // AcceptConn of the visitor running under name: "visitor [%s] not found" when none runs.
  base::Error TransferConn(const std::string& name, std::shared_ptr<base::net::Conn> conn);
  // The wanted configuration of that name.
  std::pair<std::shared_ptr<config::v1::VisitorConfigurer>, bool> GetVisitorCfg(
      const std::string& name);

  // The helper given to every visitor.
  const std::shared_ptr<Helper>& helper() const { return helper_; }

 private:
  friend std::shared_ptr<Manager> NewManager(const base::Context&,
                                             std::shared_ptr<const config::v1::ClientCommonConfig>,
                                             HelperFields, base::Clock&);
  Manager() = default;
  void keepVisitorsRunning();
  // Under the write lock.
  void startVisitor(const std::shared_ptr<config::v1::VisitorConfigurer>& cfg);

  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg_;
  std::map<std::string, std::shared_ptr<config::v1::VisitorConfigurer>> cfgs_;
  std::map<std::string, std::shared_ptr<Visitor>> visitors_;
  std::shared_ptr<Helper> helper_;
  base::Duration checkInterval_ = kVisitorCheckInterval;
  std::once_flag keepVisitorsRunningOnce_;
  // Closed when the keep-running task has returned (set when it starts). Close waits for it, so
  // that nothing runs on the clock after Close.
  std::optional<base::Chan<bool>> keepRunningExited_;
  std::shared_mutex mu_;
  base::Context ctx_;
  // Ends the keep-running task.
  base::Context stopCh_;
  base::CancelFunc stop_;
  bool closed_ = false;
  base::Clock* clock_ = nullptr;
};

// An empty manager of one control session on ctx (which carries the session's logger). The
// helper's transferConnFn is bound to the manager's TransferConn (one given is replaced).
std::shared_ptr<Manager> NewManager(const base::Context& ctx,
                                    std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg,
                                    HelperFields helper, base::Clock& clock = base::RealClock());

}  // namespace tunnel::client::visitor
