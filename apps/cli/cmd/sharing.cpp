/*
 * Answers whether a published share is being served, and explains it from the local side when it
 * is not. A command's argument goes first to the local share registry, then to the service, and
 * the service's answer must pass the identity check against the local share before its values are
 * used. The readiness wait polls the service under one overall limit. When that wait fails, the
 * share daemon is asked over its socket and its view is wrapped around the original error. The
 * inspect path uses the same lookups but turns local failures into fields to print instead of
 * errors.
 */
#include "apps/cli/cmd/sharing.h"

#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;
using local::daemon::IPCClient;
using local::daemon::IPCStatus;
using local::daemon::ResourceDiagnostic;
using local::state::LocalShare;

// Dialling gets less time than inspect's two-second preflight, so a silent local app uses up this
// limit first.
constexpr base::Duration kLocalDialLimit = base::kMillisecond * 1500;
constexpr base::Duration kInspectPreflightLimit = base::kSecond * 2;
constexpr base::Duration kInspectStatusLimit = base::kSecond * 1;
// At 25 ms between reads, the settle time leaves room for at most about twenty status reads.
constexpr base::Duration kSettleLimit = base::kMillisecond * 500;
constexpr base::Duration kSettlePoll = base::kMillisecond * 25;
constexpr base::Duration kFirstPoll = base::kMillisecond * 200;

// Runs its function when the scope ends.
template <class F>
struct atExit {
  // The callable is usually a lambda that captures by reference, so what it captures must be
  // declared before this object and outlive it.
  F f;
  ~atExit() { f(); }
};
template <class F>
atExit(F) -> atExit<F>;

// The result refers either to the caller's environment or to the process one, so the environment
// behind opts must outlive its use.
const base::env::Env& environmentOf(const globalOpts& opts) {
  return opts.lookupEnv != nullptr ? *opts.lookupEnv : base::env::Process();
}

// The pointer leads into status and dangles once that status is destroyed or its map changes. Null
// means the daemon reported nothing for this resource.
const ResourceDiagnostic* diagnosticOf(const IPCStatus& status, const std::string& resourceID) {
  auto it = status.Resources.find(resourceID);
  return it == status.Resources.end() ? nullptr : &it->second;
}

// A daemon answer that may still change within moments: its resource is starting with nothing to
// report yet, or runs without a diagnostic.
bool unsettled(const IPCStatus& status, const std::string& resourceID) {
  // A starting resource on retry attempt 1 counts as settled, because it already has something to
  // explain. With attempt 0 and no failure fields it is worth another read.
  if (const ResourceDiagnostic* d = diagnosticOf(status, resourceID)) {
    return d->State == "starting" && d->FailureCategory.empty() && d->FailureCode.empty() && d->RetryAttempt == 0;
  }
  return status.Running.contains(resourceID);
}

// Empty fields and a zero attempt are left out. State "retrying", category "network", no code and
// attempt 2 give "daemon state retrying, failure category network, retry attempt 2".
std::string diagnosticDetail(const ResourceDiagnostic& d) {
  std::string detail = "daemon state " + d.State;
  if (!d.FailureCategory.empty()) detail += ", failure category " + d.FailureCategory;
  if (!d.FailureCode.empty()) detail += ", failure code " + d.FailureCode;
  if (d.RetryAttempt > 0) detail += ", retry attempt " + std::to_string(d.RetryAttempt);
  return detail;
}

// The shared run step of status and inspect.
base::Error runSharingView(globalOpts& opts, Command& cmd, const Args& args, bool inspect) {
  const base::Context ctx = cmd.Context();
  const std::string& argument = args[0];
  // The local lookup comes before the client is made, so a Connector ID is refused without a
  // request to the service. A lookup failure does not stop the command here; it travels on in
  // lookup.err.
  localShareLookup lookup = lookupLocalShare(ctx, opts, argument);
  if (base::Error err =
          rejectLocalConnectorIDFromShare(lookup.share ? &*lookup.share : nullptr, argument, cmd.Name())) {
    return err;
  }
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  base::Result<api::Sharing> answer = (*client)->Sharing(ctx, argument);
  if (!answer) {
    // Only this one refusal leaves open that the argument names something other than a tunnel. The
    // second request settles it; other errors are final.
    if (!isPotentialNonConnectorSharingError(answer.error())) return answer.error();
    base::Result<api::ResourceSummary> resource = (*client)->Resource(ctx, argument);
    if (!resource) return resource.error();
    // A resource that is no tunnel has no local side, so inspect prints the same view as status
    // for it.
    if (resource->Type != "tunnel") return opts.printer().ResourceStatus(*resource);
    // The resource is a tunnel after all, so the first refusal was real and is returned inside
    // this error, still open to base::As.
    return base::Errorf("Zarn Connector sharing state was unavailable: %w", answer.error());
  }
  const LocalShare* share = !lookup.err && lookup.share ? &*lookup.share : nullptr;
  std::string target;
  // The check runs before the target is taken, so a local URL is never printed beside an answer
  // about a different resource.
  if (share != nullptr) {
    if (base::Error err = validateLocalSharing(share, &*answer)) return err;
    target = share->TargetURL;
  }
  // Status prints an empty target when the local lookup failed. Inspect gets the lookup error as
  // well, because it reports local state.
  if (!inspect) return opts.printer().SharingStatus(target, *answer);
  return inspectLocalSharing(ctx, opts, share, lookup.stateDir, lookup.err, *answer);
}

constexpr std::string_view kStatusLong =
    "Show the current state of a published resource. For a remote URL this is the resource type,\n"
    "target, and whether it is active or revoked. For a local app it is the durable desired state,\n"
    "shown separately from the platform's observed Connector state and serving epoch. Both views show\n"
    "the publisher that people who request a link are shown, and when the resource was created.\n"
    "\n"
    "A publisher name is self-declared: the status reads UNVERIFIED unless Ombrix has verified the\n"
    "publisher. Change the name with \"zarn publisher set <name>\".";

}  // namespace

base::Error preflightShareTarget(const base::Context& ctx, const globalOpts& opts, std::string_view targetURL,
                                 std::string_view ip, int port, std::string_view socketPath,
                                 std::string_view pipeName) {
  // One sign of a private origin is enough. A socket path paired with an ordinary http URL
  // therefore also takes the strict path and has to survive the comparison below.
  const bool isPrivate = !socketPath.empty() || !pipeName.empty() || base::HasPrefix(targetURL, "http+unix:") ||
                         base::HasPrefix(targetURL, "http+npipe:");
  if (!isPrivate) return opts.preflightTarget(ctx, std::string(ip), port);
  base::Result<local::state::LocalTarget> parsed = local::state::ParsePrivateTarget(targetURL);
  // The URL is parsed afresh and must produce exactly the recorded fields. A URL for /x/app.sock
  // stored with the path /y/app.sock is refused, so the address that is dialled is the one the URL
  // names.
  const local::state::LocalTarget given{std::string(targetURL), std::string(ip), port, std::string(socketPath),
                                            std::string(pipeName)};
  if (!parsed || *parsed != given) return base::NewError("local private target is invalid");
  // The parent directory is checked before the dial, so no connection is opened to a socket in a
  // directory that fails the ownership and mode rule.
  if (!socketPath.empty() && local::daemon::validateUnixIPCParent(socketPath)) {
    return base::NewError("local Unix origin must be inside a directory you own with mode 0700");
  }
  // A pipe target ends here even when it parsed and matched, before the Unix dial below.
  if (!pipeName.empty()) return base::NewError("local named-pipe origins require Windows");
  auto [dialCtx, cancel] = base::WithTimeout(ctx, kLocalDialLimit);
  base::net::Dialer dialer;
  base::Result<std::shared_ptr<base::net::Conn>> conn = dialer.DialContext(dialCtx, "unix", socketPath);
  cancel();
  if (!conn) return base::NewError("local private origin is not accepting connections; start it and retry");
  // Accepting the connection is the whole test. Nothing is written to the app, and a failed close
  // counts as a failed preflight.
  if ((*conn)->Close()) return base::NewError("local private origin connection could not be closed");
  return {};
}

base::Error preflightLocalTarget(const base::Context& ctx, const std::string& ip, int port) {
  base::Result<base::net::IP> addr = base::net::ParseIP(ip);
  // The parse result is tested first, because addr may only be read when parsing succeeded. Ports
  // 0 and 65536 both fall outside the range.
  if (!addr || !addr->IsLoopback() || port < 1 || port > 65535) {
    return base::NewError("local share target must be a loopback IP and valid port");
  }
  const std::string address = base::net::JoinHostPort(ip, std::to_string(port));
  auto [dialCtx, cancel] = base::WithTimeout(ctx, kLocalDialLimit);
  base::net::Dialer dialer;
  base::Result<std::shared_ptr<base::net::Conn>> conn = dialer.DialContext(dialCtx, "tcp", address);
  cancel();
  if (!conn) {
    return base::Errorf("local app is not accepting TCP connections at %s: start it, then try again: %w", address,
                        conn.error());
  }
  return (*conn)->Close();
}

// Failures are returned inside the result instead of in its place, so a caller can carry on
// without a local share and still report why there is none.
localShareLookup lookupLocalShare(const base::Context& ctx, const globalOpts& opts, std::string_view argument) {
  const std::string_view wanted = base::TrimSpace(argument);
  localShareLookup out;
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) {
    // Any other resolution failure is kept in err. In both cases stateDir stays empty, which later
    // code takes as having no daemon to ask.
    if (!base::Is(dir.error(), local::state::ErrNoDefaultStateDir)) out.err = dir.error();
    return out;
  }
  // The directory is stored before the read, so a registry that cannot be read still leaves its
  // location in the result.
  out.stateDir = *dir;
  base::Result<globalOpts::LocalSharesRead> read = opts.readLocalShares(ctx, *dir);
  if (!read) {
    out.err = read.error();
    return out;
  }
  if (!read->shares) return out;
  for (const LocalShare& s : read->shares->Shares) {
    // The first share in registry order that matches on any of the three identifiers wins. It is
    // copied, because the list it comes from ends with this function.
    if (s.ResourceID == wanted || s.CRID == wanted || s.ConnectorID == wanted) {
      out.share = s;
      break;
    }
  }
  return out;
}

base::Error rejectLocalConnectorIDFromShare(const LocalShare* share, std::string_view argument,
                                            std::string_view commandName) {
  if (share == nullptr) return {};
  const std::string_view arg = base::TrimSpace(argument);
  // The refusal needs the argument to be the Connector ID and nothing else. When the same text is
  // also the CRID or the resource ID it is a valid name and passes.
  if (arg != share->ConnectorID || arg == share->CRID || arg == share->ResourceID) return {};
  return exitcode::UsageError(base::Errorf("%s accepts a CRID or resource ID, not a Connector ID; use CRID %s",
                                           commandName, share->CRID));
}

bool isPotentialNonConnectorSharingError(const base::Error& err) {
  // The service error is found even when other errors wrap it. Both the status and the code must
  // match, so another 400 stays a plain failure.
  const auto* svc = base::As<api::Error>(err);
  return svc != nullptr && svc->StatusCode == 400 && svc->Code == "invalid_input";
}

bool retryableSharingPollError(const base::Error& err) {
  // The caller's own end comes first, followed by failures that trying again would not cure: an
  // unreadable answer, a bad certificate, an unknown host. Their order before the service check
  // matters, because whatever carries no service error is then retried.
  if (!err || base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return false;
  if (base::Is(err, sdk::zarn::ErrInvalidAPIResponse) || base::Is(err, base::net::ErrCertificateVerification)) {
    return false;
  }
  if (base::Is(err, base::net::ErrNoSuchHost)) return false;
  const auto* svc = base::As<api::Error>(err);
  // Without a service error the request failed in transport, for example by a connection reset,
  // and the next poll may succeed.
  if (svc == nullptr) return true;
  switch (svc->StatusCode) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

base::Duration sharingPollDelay(std::string_view crid, int attempt) {
  if (attempt <= 0) return kFirstPoll;
  base::Duration step = kFirstPoll;
  for (int i = 0; i < attempt; ++i) {
    // Attempt 4 goes 200, 400, 800, 1600 ms and then meets this cap at 2 s. Leaving the loop here
    // keeps a huge attempt number from overflowing the step or looping for long.
    if (step >= base::kSecond) {
      step = base::kSecond * 2;
      break;
    }
    step = step * 2;
  }
  // Hashing the CRID with the attempt spreads different shares apart while keeping each delay
  // reproducible, with no random state.
  const std::string seed = std::string(crid) + "#" + std::to_string(attempt);
  const uint8_t b = base::Sha256(base::BytesOf(seed))[0];
  // The remainder runs from 0 to 20, so the factor runs from 80 to 100. A byte of 255 leaves 3,
  // which cuts 1600 ms to 83 %, or 1328 ms. Multiplying before dividing keeps the precision.
  return base::Duration::FromNanoseconds(step.Nanoseconds() * (b % 21 + 80) / 100);
}

// A null last means that no usable answer ever arrived. The deadline error is wrapped, so callers
// can recognise a timeout without reading the text.
base::Error sharingServingTimeout(std::string_view crid, base::Duration limit, const api::Sharing* last) {
  const std::string detail =
      last == nullptr ? std::string("no sharing-state response completed")
                      : base::Sprintf("last state: desired=%s, connection=%s, serving_epoch=%d", last->DesiredState,
                                      last->ConnectionState, last->ServingEpoch);
  return base::Errorf("Zarn share %s did not start serving within %s (%s): %w", crid, limit.String(), detail,
                      base::ErrDeadlineExceeded);
}

base::Result<api::Sharing> waitForSharingWithPollLimit(const base::Context& ctx, api::Client& client,
                                                       const LocalShare& share, uint64_t expectedEpoch,
                                                       base::Duration limit, base::Duration perRequestLimit,
                                                       base::Clock& clock) {
  // The overall limit runs on the given clock, while each request's limit comes from
  // base::WithTimeout. A fake clock therefore shortens the waiting but not a request.
  auto [waitCtx, cancelWait] = base::WithClockTimeout(ctx, clock, limit);
  atExit stop{[&] { cancelWait(); }};
  std::optional<api::Sharing> last;
  base::Error lastErr;
  // The lambda reads last when it is called, so the message shows the newest answer. The cause is
  // empty when the latest poll succeeded.
  auto timedOut = [&](const base::Error& cause) {
    return base::Join({sharingServingTimeout(share.CRID, limit, last ? &*last : nullptr), cause});
  };
  for (int attempt = 0;; ++attempt) {
    auto [reqCtx, cancelReq] = base::WithTimeout(waitCtx, perRequestLimit);
    base::Result<api::Sharing> answer = client.Sharing(reqCtx, share.CRID);
    // A request that used up its own limit is retried, although retryableSharingPollError refuses
    // deadline errors. The second test excludes the case where the deadline passed was that of the
    // whole wait.
    const bool requestExpired = base::Is(reqCtx.Err(), base::ErrDeadlineExceeded) && !waitCtx.Err();
    cancelReq();
    if (!answer) {
      if (waitCtx.Err()) {
        // The wait's context ends for two reasons. If the caller's context ended too, that is
        // reported; otherwise the limit ran out.
        if (ctx.Err()) return std::unexpected(base::Join({ctx.Err(), answer.error()}));
        return std::unexpected(timedOut(answer.error()));
      }
      if (!requestExpired && !retryableSharingPollError(answer.error())) return std::unexpected(answer.error());
      lastErr = answer.error();
    } else {
      // Identity is checked before the epoch, since the epoch of another resource would mean
      // nothing here.
      if (base::Error err = validateLocalSharing(&share, &*answer)) return std::unexpected(err);
      if (answer->ServingEpoch < expectedEpoch) {
        return std::unexpected(base::Errorf("Zarn sharing state regressed to serving epoch %d below %d",
                                            answer->ServingEpoch, expectedEpoch));
      }
      // Waiting for epoch 2 and reading 3 cannot end well, because a lower epoch is refused as
      // well. Both mismatches stop the wait at once.
      if (answer->ServingEpoch > expectedEpoch) {
        return std::unexpected(base::Errorf("Zarn sharing state advanced to serving epoch %d while waiting for %d",
                                            answer->ServingEpoch, expectedEpoch));
      }
      if (answer->ConnectionState == "serving") return std::move(*answer);
      last = std::move(*answer);
      // A good answer clears the earlier failure, so a later timeout does not blame an error that
      // has already passed.
      lastErr = {};
    }
    // The sleep follows the request, so a share that already serves returns without delay. A
    // failed sleep means the wait's context ended.
    if (clock.Sleep(waitCtx, sharingPollDelay(share.CRID, attempt))) {
      // An interrupt is returned alone, without timeout text or a last state.
      if (ctx.Err()) return std::unexpected(ctx.Err());
      return std::unexpected(timedOut(lastErr));
    }
  }
}

base::Result<api::Sharing> waitForSharingWithDiagnostics(const base::Context& ctx, const globalOpts& opts,
                                                         api::Client& client, const LocalShare* share,
                                                         const std::string& stateDir, uint64_t expectedEpoch,
                                                         base::Duration limit) {
  // The identity check supplies the error for an absent share, before any request is made.
  if (share == nullptr) return std::unexpected(validateLocalSharing(nullptr, nullptr));
  base::Clock& clock = opts.timeSource();
  base::Result<api::Sharing> waited =
      waitForSharingWithPollLimit(ctx, client, *share, expectedEpoch, limit, kSharingRequestLimit, clock);
  // Success passes through unchanged, and so does a failure that cannot be explained (no state
  // directory) or needs no explaining (the command itself was ended).
  if (waited || stateDir.empty() || ctx.Err()) return waited;
  const base::Error failure = waited.error();
  base::Result<std::string> socket = local::daemon::resolveSocketPath(stateDir, &environmentOf(opts), false);
  if (!socket) {
    return std::unexpected(
        base::Errorf("Zarn share did not become ready (daemon socket unresolved: %w): %w", socket.error(), failure));
  }
  // The command's context is still alive here, only the wait's own limit is spent, so the daemon
  // gets a fresh 500 ms on top of it.
  settledDaemonStatus settled = settledSharingDaemonStatus(ctx, stateDir, *socket, share->ResourceID, clock);
  std::string detail;
  // The order runs from the least knowledge to the most. The state is read only after an error and
  // an absent daemon are ruled out, and a diagnostic says more than the running list.
  if (settled.err) {
    detail = "daemon state unavailable";
  } else if (!settled.reached) {
    detail = "daemon state not_running";
  } else if (const ResourceDiagnostic* d = diagnosticOf(settled.status, share->ResourceID)) {
    detail = diagnosticDetail(*d);
  } else if (settled.status.Running.contains(share->ResourceID)) {
    detail = "daemon state starting";
  } else {
    detail = "daemon running, resource diagnostic absent";
  }
  // The original failure stays wrapped, so a timeout is still recognised as a deadline error
  // behind the explanation.
  return std::unexpected(base::Errorf("Zarn share did not become ready (%s): %w", detail, failure));
}

settledDaemonStatus settledSharingDaemonStatus(const base::Context& ctx, const std::string& stateDir,
                                               const std::string& socketPath, const std::string& resourceID,
                                               base::Clock& clock) {
  auto [settleCtx, cancel] = base::WithClockTimeout(ctx, clock, kSettleLimit);
  atExit stop{[&] { cancel(); }};
  std::optional<IPCStatus> earlier;
  while (true) {
    IPCClient client{stateDir, socketPath, base::Duration()};
    IPCClient::StatusResult r = client.Status(settleCtx);
    if (r.err) {
      // A read cut off by the settle limit falls back to the previous answer, which is still true
      // enough to report. Without one, the error is all there is.
      if (settleCtx.Err() && earlier) return {std::move(*earlier), true, {}};
      return {std::move(r.status), r.running, r.err};
    }
    if (!r.running) return {IPCStatus{}, false, {}};
    if (!unsettled(r.status, resourceID)) return {std::move(r.status), true, {}};
    earlier = std::move(r.status);
    // When time runs out between reads, the last unsettled answer is returned as reached, so a
    // resource stuck in "starting" is reported as such.
    if (clock.Sleep(settleCtx, kSettlePoll)) return {std::move(*earlier), true, {}};
  }
}

base::Error inspectLocalSharing(const base::Context& ctx, const globalOpts& opts, const LocalShare* share,
                                const std::string& stateDir, const base::Error& lookupErr,
                                const api::Sharing& answer) {
  output::SharingInspection in;
  in.Sharing = &answer;
  in.DaemonState = "not_registered";
  in.TargetHealth = "not_available";
  // The lambda holds in by reference, so each early return prints whatever has been filled in by
  // then. The function's only error is the printer's.
  auto print = [&] { return opts.printer().InspectSharing(&in); };
  if (lookupErr) {
    in.DaemonState = "unavailable";
    in.FailureCategory = "local_state";
    return print();
  }
  if (share == nullptr) return print();
  in.Target = share->TargetURL;
  // The registry's time stands until the daemon reports a later transition.
  in.LastTransition = share->UpdatedAt;
  {
    // The inner block ends the name cancel here, so the status request below can use it again.
    auto [checkCtx, cancel] = base::WithTimeout(ctx, kInspectPreflightLimit);
    base::Error unreachable = preflightShareTarget(checkCtx, opts, share->TargetURL, share->LocalIP, share->LocalPort,
                                                   share->LocalSocketPath, share->LocalPipeName);
    cancel();
    // Any preflight error counts as unreachable, including a recorded target that fails its own
    // check.
    in.TargetHealth = unreachable ? "unreachable" : "healthy";
  }
  // Sharing that is switched off needs no daemon, so none is asked. The target's health was
  // determined above and is still printed.
  if (answer.DesiredState == "off") {
    in.DaemonState = "stopped";
    return print();
  }
  in.DaemonState = "not_running";
  if (stateDir.empty()) return print();
  base::Result<std::string> socket = local::daemon::resolveSocketPath(stateDir, &environmentOf(opts), false);
  if (!socket) {
    in.DaemonState = "unavailable";
    in.FailureCategory = "local_daemon";
    return print();
  }
  auto [statusCtx, cancel] = base::WithTimeout(ctx, kInspectStatusLimit);
  IPCClient client{stateDir, *socket, kInspectStatusLimit};
  IPCClient::StatusResult r = client.Status(statusCtx);
  cancel();
  if (r.err) {
    // An error from a daemon that did answer makes its state unknown. An error without one leaves
    // "not_running" in place.
    if (r.running) {
      in.DaemonState = "unavailable";
      in.FailureCategory = "local_daemon";
    }
    return print();
  }
  if (!r.running) return print();
  if (const ResourceDiagnostic* d = diagnosticOf(r.status, share->ResourceID)) {
    in.DaemonState = d->State;
    in.FailureCategory = d->FailureCategory;
    in.FailureCode = d->FailureCode;
    in.RetryAttempt = d->RetryAttempt;
    in.NextRetryAt = d->NextRetryAt;
    // The later of the two times wins. A record updated at 12:00 and a daemon transition at 12:05
    // show 12:05, while a daemon transition at 11:00 changes nothing.
    if (!in.LastTransition || in.LastTransition->Before(d->LastTransition)) in.LastTransition = d->LastTransition;
    return print();
  }
  // Without a diagnostic, the running list decides between a resource that is coming up and a
  // daemon that has nothing running for it.
  in.DaemonState = r.status.Running.contains(share->ResourceID) ? "starting" : "idle";
  return print();
}

std::unique_ptr<Command> statusCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("status <CRID>", "Show resource or local sharing state");
  cmd->long_help = std::string(kStatusLong);
  // The exact count is what allows the run function and runSharingView to read args[0] without
  // checking.
  cmd->args = exactArgsWithUsage(1);
  // The command keeps a reference to opts, which must therefore outlive it.
  cmd->run = [&opts](Command& c, const Args& args) {
    return withCRIDLengthHint(runSharingView(opts, c, args, false), args[0]);
  };
  return cmd;
}

std::unique_ptr<Command> inspectCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("inspect <CRID>", "Inspect resource or local sharing state");
  cmd->long_help = std::string(kStatusLong) +
                   "\n\nInspect also reports redacted daemon, retry, transition, and local target health "
                   "diagnostics.";
  cmd->args = exactArgsWithUsage(1);
  cmd->run = [&opts](Command& c, const Args& args) {
    // The flag is the only difference from status. The length hint is added to whatever error the
    // shared step returns.
    return withCRIDLengthHint(runSharingView(opts, c, args, true), args[0]);
  };
  return cmd;
}

}  // namespace cli::cmd
