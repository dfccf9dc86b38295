// A refused job's control socket: it answers with the refused flag and a manager that serves
// nothing.

#include <memory>
#include <string>

#include "apps/cli/connector/daemon/ipc.h"
#include "base/task.h"

namespace cli::local::daemon {

base::Task<base::Error> refusedJobManager::Run(base::Context ctx) {
  co_await base::Select(ctx);
  co_return ctx.Err();
}

base::Error RunRefusedJob(const base::Context& ctx, std::string_view socketPath,
                          std::string_view stateDir) {
  IPCServer server;
  server.refused = true;
  server.SocketPath = std::string(socketPath);
  server.StateDir = std::string(stateDir);
  server.JobVersion = "0/refused";
  server.Manager = std::make_shared<refusedJobManager>();
  return server.Run(ctx);
}

}  // namespace cli::local::daemon
