// daemon retarget-local: moves the stopped local shares of an externally supervised state
// directory to a private local origin, with the daemon held stopped meanwhile.

#include <istream>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/daemon.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/state/supervision.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/json_reader.h"

namespace cli::cmd {

namespace state = cli::local::state;

// A missing key is not a shape error: it leaves its string empty, and the selector and target
// checks of the command judge that. An unknown key, a value that is not a string or a second JSON
// value is refused, and the reader's own error is replaced by one fixed message.
base::Result<retargetInput> decodeRetargetInput(std::string_view data) {
  retargetInput in;
  base::Error err = state::DecodeStrictJSON(data, [&](base::json::ObjectReader& r) -> base::Error {
    r.Optional("owner_id", &in.ownerID);
    r.Optional("connector_id_prefix", &in.connectorIDPrefix);
    r.Optional("target", &in.target);
    return r.Finish();
  });
  if (err)
    return std::unexpected(exitcode::UsageError(
        base::NewError("local target conversion input has an invalid JSON shape")));
  return in;
}

std::unique_ptr<base::cli::Command> daemonRetargetLocalCmd(globalOpts& opts) {
  auto cmd = std::make_unique<base::cli::Command>(
      "retarget-local", "Move stopped local shares to a private local origin");
  cmd->args = noArgs();
  cmd->run = [&opts](base::cli::Command& c, const base::cli::Args&) -> base::Error {
    if (opts.resolvedSupervision != state::kSupervisionExternal) {
      return exitcode::UsageError(
          base::NewError("local target conversion requires external supervision"));
    }
    if (opts.streams.In == nullptr)
      return base::NewError("cannot read local target conversion input");
    // The buffer is one byte longer than the limit, so an oversized input shows itself without
    // being read to its end: 4096 bytes pass, while 4097 fill the buffer and are refused below.
    std::string data(kRetargetInputMax + 1, '\0');
    opts.streams.In->read(data.data(), static_cast<std::streamsize>(data.size()));
    // A short input sets the stream's eof and fail bits, which is the normal case here. So bad()
    // alone counts as a read failure, and gcount() gives the real length.
    if (opts.streams.In->bad()) return base::NewError("cannot read local target conversion input");
    data.resize(static_cast<size_t>(opts.streams.In->gcount()));
    if (data.size() > kRetargetInputMax) {
      return exitcode::UsageError(
          base::NewError("local target conversion input must be JSON under 4096 bytes"));
    }
    base::Result<retargetInput> in = decodeRetargetInput(data);
    if (!in) return in.error();
    if (base::Error err =
            state::ValidateLocalRetargetSelector(in->ownerID, in->connectorIDPrefix)) {
      return exitcode::UsageError(err);
    }
    // The parsed target serves as a check before anything is stopped; the registry is later handed
    // the original text.
    base::Result<state::LocalTarget> target = state::ParsePrivateTarget(in->target);
    if (!target) return exitcode::UsageError(target.error());
    base::Result<std::string> stateDir = opts.resolveShareStateDir("");
    if (!stateDir) return stateDir.error();
    // The mode resolved for this command is not enough: the state directory itself must be under
    // external supervision too.
    if (base::Error err = opts.neighbours.RequireRuntimeSupervision(
            *stateDir, std::string(state::kSupervisionExternal))) {
      return err;
    }
    base::Result<state::LocalShareRegistry> registry = state::OpenLocalShareRegistry(*stateDir, opts.timeSource());
    if (!registry) return registry.error();
    base::Result<std::string> socket = cli::local::daemon::SocketPathForStateDir(
        *stateDir, opts.lookupEnv != nullptr ? *opts.lookupEnv : base::env::Process());
    if (!socket) return socket.error();
    int64_t changed = 0;
    const base::Context ctx = c.Context();
    // Everything that can be refused early was checked above, so the daemon is not stopped for a
    // bad request. The rewrite runs inside the callback, and its error comes back through
    // WithStoppedDaemon; changed is set on success alone and printed after the callback's scope
    // has ended.
    if (base::Error err =
            cli::local::daemon::WithStoppedDaemon(ctx, *socket, [&]() -> base::Error {
              base::Result<int> n = registry->RetargetStoppedToPrivate(
                  ctx, in->ownerID, in->connectorIDPrefix, in->target);
              if (!n) return n.error();
              changed = *n;
              return {};
            })) {
      return err;
    }
    return opts.printer().Retargeted(changed);
  };
  return cmd;
}

}  // namespace cli::cmd
