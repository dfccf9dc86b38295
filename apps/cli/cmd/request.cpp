// request METHOD PATH: one device-authorized JSON request for a supervising application, with
// the answer printed as one JSON document whatever its status.
#include <algorithm>
#include <istream>
#include <span>

#include "apps/cli/api/client.h"
#include "apps/cli/api/raw_request.h"
#include "apps/cli/auth/auth.h"
#include "apps/cli/cmd/client_open.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/stdin_read.h"
#include "apps/cli/connector/agent/agent.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// Attached to argument-count and flag-parsing errors only, through usageErrorWithHint; refusals
// from validateRequestInvocation and later steps are printed without it.
constexpr std::string_view kRequestHint =
    "Hint: if you meant to see who asked for access to your resources, use `zarn requests`.";

constexpr std::string_view kRequestLong =
    "Make one device-authorized JSON request for a supervising app. An optional JSON body is read from\n"
    "standard input; the answer's status, safe headers and body are printed as one JSON document.\n"
    "\n"
    "Only the registered device's existing resource routes are allowed. HTTP error answers come back\n"
    "in the document and the command exits 0; local and transport failures exit non-zero.\n"
    "\n"
    "The CLI never retries. A supervisor that retries a mutation passes the same --idempotency-key,\n"
    "which protects only routes where the service implements idempotency.\n"
    "\n"
    "Only externally supervised namespaces are accepted, so this command never enrolls a device\n"
    "implicitly.\n"
    "\n"
    "POST, PUT and PATCH read standard input to end of file: redirect it from /dev/null when there is\n"
    "no body. GET and DELETE never read standard input. The body limit is 1 MiB including surrounding\n"
    "whitespace. The CLI sets no time-out of its own: the supervisor bounds the process, and with it\n"
    "both the standard-input read and the HTTP call.\n"
    "\n"
    "The document is returned unvalidated. For POST /v1/account/link, record the link only after\n"
    "status 200 with an owner_id matching this device and an account_id matching the intended account.\n"
    "\n"
    "To see who asked for access to your resources, use \"zarn requests\".";

constexpr std::string_view kRequestExample =
    "  zarn request GET /v1/me --supervision external -o json\n"
    "  zarn request DELETE /v1/resources/RESOURCE_ID/sessions --supervision external -o json </dev/null";

// The bound is inclusive and has seven digits, which is why validLocalKeyFD turns away longer text
// before converting it.
constexpr int kMaxLocalKeyFD = 1048576;

// The comparison is exact and case-sensitive: whatever is not literally GET or DELETE counts as
// carrying a body.
bool readsBody(std::string_view method) { return method != "GET" && method != "DELETE"; }

// A descriptor number in bare decimal form, 3 through kMaxLocalKeyFD.
bool validLocalKeyFD(std::string_view text) {
  // Seven digits give at most 9999999, which fits an int, so std::stoi below cannot throw for
  // range. The leading-zero rule refuses "03" and also plain "0".
  if (text.empty() || text.size() > 7 || text.front() == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int v = std::stoi(std::string(text));
  // Descriptors 0 to 2 are the standard streams. A number such as 9999999 passes the length check
  // and is refused here.
  return v >= 3 && v <= kMaxLocalKeyFD;
}

// What the body reader hands over.
struct bodyRead {
  std::string data;
  // A failed read travels as a value, not as the Result's error, so readRequestBody can tell it
  // from an error of awaitRead and report it as a usage error.
  bool failed = false;
};

}  // namespace

// Looks only at whether either variable has non-blank text; a value of "  " counts as not set, and
// a named key file is not opened.
bool accountKeyConfigured(const globalOpts& opts) {
  for (std::string_view name : {"ZARN_API_KEY", "ZARN_API_KEY_FILE"}) {
    std::optional<std::string> v = opts.env(name);
    if (v && !base::TrimSpace(*v).empty()) return true;
  }
  return false;
}

// The provider name is trimmed and lower-cased, so " Local-Key " is accepted, while the descriptor
// text is taken exactly as given, so " 3" is refused. Only the text is judged here, not whether
// the descriptor is open.
base::Error requireLocalKeyProvider(const globalOpts& opts, std::string_view flag) {
  std::string provider = base::ToLower(base::TrimSpace(opts.env("OMBRIX_KEY_PROVIDER").value_or("")));
  if (provider != "local-key") return base::Errorf("%s requires %s=%s", flag, "OMBRIX_KEY_PROVIDER", "local-key");
  if (!validLocalKeyFD(opts.env("OMBRIX_LOCAL_KEY_FD").value_or(""))) {
    return base::Errorf("%s requires %s to name an inherited descriptor in bare decimal form (3 through %d, no "
                        "leading zeros)",
                        flag, "OMBRIX_LOCAL_KEY_FD", kMaxLocalKeyFD);
  }
  return {};
}

// Needs resolvedFormat and resolvedSupervision to be filled in already. The first failing check
// decides the message, so reordering them changes what users see; each refusal is a usage error.
base::Error validateRequestInvocation(const globalOpts& opts, std::string_view method, std::string_view path,
                                      std::string_view idempotencyKey) {
  if (opts.resolvedFormat != output::kFormatJSON) {
    return exitcode::UsageError(base::NewError("request requires --output json"));
  }
  if (opts.resolvedSupervision != local::state::kSupervisionExternal) {
    return exitcode::UsageError(
        base::NewError("request requires --supervision external (or ZARN_DAEMON_SUPERVISION=external)"));
  }
  if (accountKeyConfigured(opts)) {
    return exitcode::UsageError(
        base::Errorf("request cannot be combined with %s or %s", "ZARN_API_KEY", "ZARN_API_KEY_FILE"));
  }
  if (base::Error err = requireLocalKeyProvider(opts, "request")) return exitcode::UsageError(err);
  if (base::Error err = api::ValidateRequestIdempotencyKey(idempotencyKey)) return exitcode::UsageError(err);
  if (base::Error err = api::ValidateRequestTarget(method, path)) return exitcode::UsageError(err);
  // Comes after the key's own check, so a malformed key on a GET is reported as malformed first.
  // An empty key means that none was given.
  if (!idempotencyKey.empty() && method == "GET") {
    return exitcode::UsageError(base::NewError("--idempotency-key applies only to mutations"));
  }
  return {};
}

// Gives back the trimmed text of the body, or an empty string when there is none; callers cannot
// tell an absent body from a blank one.
base::Result<std::string> readRequestBody(const base::Context& ctx, const output::Streams& streams,
                                          std::string_view method) {
  // Decided before the stream is looked at, so a GET typed at a terminal is not refused by the
  // check below.
  if (!readsBody(method)) return std::string();
  if (streams.InIsTTY) {
    return std::unexpected(exitcode::UsageError(base::NewError(
        "request reads a " + std::string(method) + " body from standard input; pipe JSON or redirect it from the null device")));
  }
  if (streams.In == nullptr) return std::string();

  // The read happens on its own task so that the end of the context can stop the command while
  // standard input blocks; the task is then left to finish by itself.
  std::istream* in = streams.In;
  // The task may still be running after this function has returned, so it captures only the stream
  // pointer, by value, and fills a buffer of its own. The stream itself must outlive the task.
  base::Result<bodyRead> got =
      awaitRead<bodyRead>(ctx, "request-body", [in]() -> base::Result<bodyRead> {
        bodyRead got;
        // One byte past the limit is enough to tell a body of exactly the limit from one that is
        // too long, without buffering the rest of an endless input.
        const size_t limit = api::kRequestBodyLimit + 1;
        got.data.resize(limit);
        size_t n = 0;
        // A single read may deliver less than was asked for, so the loop goes on until the buffer
        // is full or a read of zero bytes marks the end of input.
        while (n < limit) {
          base::Result<size_t> r = readInput(in, std::span<char>(got.data.data() + n, limit - n));
          if (!r) {
            got.failed = true;
            break;
          }
          if (*r == 0) break;
          n += *r;
        }
        got.data.resize(n);
        return got;
      });
  // Passed on unwrapped, so that an ended context keeps its own exit status and is not turned into
  // a usage error.
  if (!got) return std::unexpected(got.error());
  if (got->failed) {
    return std::unexpected(
        exitcode::UsageError(base::Errorf("could not read request body: %w", base::NewError("read error"))));
  }
  // Measured before trimming: "{}" followed by enough blanks to pass the limit is refused although
  // its JSON is two bytes long.
  if (got->data.size() > api::kRequestBodyLimit) {
    return std::unexpected(
        exitcode::UsageError(base::Errorf("request body exceeds %d MiB including surrounding whitespace", 1)));
  }
  std::string_view body = base::TrimSpace(got->data);
  if (body.empty()) return std::string();
  // Parsing serves only as a check. The original text is what gets sent, so key order and number
  // spelling stay as the supervisor wrote them.
  if (!base::json::Parse(body).has_value()) {
    return std::unexpected(exitcode::UsageError(base::NewError("request body must be JSON")));
  }
  return std::string(body);
}

// A blank configured ID accepts whichever agent the state belongs to; otherwise both IDs are
// compared after trimming.
base::Error validateRequestDeviceIdentity(std::string_view configuredAgentID,
                                          const sdk::zarn::AgentState* state) {
  std::string_view want = base::TrimSpace(configuredAgentID);
  if (state == nullptr || (!want.empty() && base::TrimSpace(state->AgentID) != want)) {
    return base::Error(sdk::zarn::ErrAgentStateNamespaceLost);
  }
  // A state that was never registered passes here even without a key; openRequestClient leaves
  // that refusal to requireExternalOwnerScopedAgentState.
  if (state->RegisteredAt && base::TrimSpace(state->DeviceAPIKey).empty()) {
    return auth::ErrExternallySupervisedRecovery();
  }
  return {};
}

// On success the caller owns the returned close function and must call it once the client is no
// longer needed; on failure the directory has already been closed here.
base::Result<requestClient> openRequestClient(const base::Context& ctx, globalOpts& opts) {
  // An injected opener bypasses the state directory altogether, so there is nothing to release and
  // close does nothing.
  if (opts.openAPIClient) {
    base::Result<std::shared_ptr<ServiceClient>> client = opts.openAPIClient(ctx);
    if (!client) return std::unexpected(client.error());
    return requestClient{*client, [] { return base::Error(); }};
  }
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) return std::unexpected(dir.error());
  // Runs before the envelope check, so a directory not set up for external supervision is refused
  // for its mode rather than as not enrolled.
  if (base::Error err = opts.neighbours.RequireRuntimeSupervision(*dir, opts.resolvedSupervision)) {
    return std::unexpected(err);
  }
  base::Result<std::string> origin = local::agent::ResourceSDKOrigin(opts.resolvedEndpoint);
  if (!origin) return std::unexpected(origin.error());
  // Without an envelope there is nothing to open, and opening would create the directory.
  if (!local::state::EnvelopePresent(*dir)) {
    return std::unexpected(auth::ErrExternalStateNotEnrolled());
  }

  base::Result<std::shared_ptr<connectorStateStore>> opened = opts.neighbours.Open(ctx, *dir);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<connectorStateStore> directory = *opened;
  // Once the directory is open, failures must leave through this helper, or the directory stays
  // open. A close error is joined after the original one, which keeps the first line.
  auto fail = [&](base::Error err) {
    return std::unexpected(base::Join({std::move(err), directory->Close()}));
  };

  base::Result<std::shared_ptr<AgentStateStore>> store = directory->Handoff();
  if (!store) return fail(store.error());
  {
    base::Result<sdk::zarn::AgentState> state = (*store)->LoadAgentState(ctx);
    if (!state) {
      // An envelope can exist without a saved agent state; that means not enrolled, whereas other
      // load errors mean the state could not be used.
      if (base::Is(state.error(), sdk::zarn::ErrAgentStateNotFound)) {
        return fail(auth::ErrExternalStateNotEnrolled());
      }
      return fail(base::Errorf("%w: load agent state: %w", sdk::zarn::ErrInvalidRegisterConfig,
                               state.error()));
    }
    const base::env::Env& env = opts.lookupEnv != nullptr ? *opts.lookupEnv : base::env::Process();
    if (base::Error err =
            validateRequestDeviceIdentity(local::state::ConfiguredAgentID(env), &*state)) {
      return fail(err);
    }
  }
  if (base::Error err = requireExternalOwnerScopedAgentState(ctx, **store)) return fail(err);
  base::Result<std::shared_ptr<ServiceClient>> client =
      opts.openRegisteredDeviceClient(ctx, *origin, *store);
  if (!client) {
    // The recovery advice goes first, and the cause stays in the join so that callers can still
    // match its kind.
    if (base::Is(client.error(), sdk::zarn::ErrAgentCredentialRecoveryRequired) ||
        base::Is(client.error(), sdk::zarn::ErrDeviceCredentialMissing)) {
      return fail(base::Join({auth::ErrExternallySupervisedRecovery(), client.error()}));
    }
    return fail(client.error());
  }
  // The closure shares ownership of the directory, keeping it alive for as long as the caller
  // holds the close function.
  return requestClient{*client, [directory] { return directory->Close(); }};
}

std::unique_ptr<Command> requestCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("request METHOD PATH",
                                       "Make a device-authorized JSON request for a supervising app");
  cmd->long_help = std::string(kRequestLong);
  cmd->example = std::string(kRequestExample);
  cmd->args = [](const Command&, const Args& args) -> base::Error {
    // The run handler indexes args[0] and args[1] and relies on this count.
    if (args.size() == 2) return {};
    return usageErrorWithHint(base::Errorf("accepts %d arg(s), received %d", 2, args.size()), kRequestHint);
  };
  cmd->SetFlagErrorFunc([](Command&, const base::Error& err) { return usageErrorWithHint(err, kRequestHint); });
  // The flag parser writes through the raw pointer after requestCmd has returned; the copy held by
  // the run handler keeps the string alive until then.
  auto key = std::make_shared<std::string>();
  cmd->Flags().StringVar(key.get(), "idempotency-key", "",
                         "stable nonsecret key a supervisor reuses when retrying a mutation; effective only where "
                         "the service implements idempotency (32-256 letters, digits, hyphens or underscores)");
  cmd->run = [&opts, key](Command& c, const Args& args) -> base::Error {
    const std::string& method = args[0];
    const std::string& path = args[1];
    // Validation, then the body, then the client: a refused or interrupted body never causes the
    // state directory to be opened.
    if (base::Error err = validateRequestInvocation(opts, method, path, *key)) return err;
    base::Context ctx = c.Context();
    base::Result<std::string> body = readRequestBody(ctx, opts.streams, method);
    if (!body) return body.error();
    base::Result<requestClient> client = openRequestClient(ctx, opts);
    if (!client) return client.error();

    base::Error err;
    // An HTTP error status comes back inside resp, so a 404 is printed and exits 0; only a failure
    // to get an answer becomes err.
    base::Result<api::RequestResponse> resp = api::Request(ctx, *client->client, method, path, *body, *key);
    if (!resp) {
      err = resp.error();
    } else {
      err = opts.printer().RequestEnvelope(resp->Status, resp->Headers, resp->Body);
    }
    // Reached whether the request, the printing or neither failed, so the directory is released on
    // each of these paths.
    base::Error closeErr = client->close ? client->close() : base::Error();
    if (err) return base::Join({err, closeErr});
    // The answer is already on standard output by now, so a failed close alone becomes a warning
    // and the command still exits 0.
    if (closeErr) opts.warnf("local native-state cleanup reported a problem");
    return {};
  };
  return cmd;
}

}  // namespace cli::cmd
