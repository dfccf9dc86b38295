/*
 * Runs one request against an endpoint until it succeeds, fails for good, or uses up its attempts
 * or time. Each round sends, lets the parser judge the reply, and asks the classifier whether the
 * failure may be retried; the configuration then supplies a jittered delay and the sleep. The loop
 * also tracks whether nothing at all has answered, so that pure silence ends in an error naming
 * the endpoint rather than a bare time-out. The error types keep the causes reachable through
 * Unwrap, on which the classifiers rely.
 */
#include "sdk/zarn/agent/exchange.h"

#include <algorithm>

#include "base/backoff.h"
#include "base/format.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace nativeudp = relayknock::nativeudp;

// ---------------------------------------------------------------------------------------------
// Errors

std::string endpointNoReplyAddress(std::string_view host, int port) {
  // A colon marks an IPv6 literal, which needs brackets to keep the port apart: "::1" with port
  // 443 becomes "[::1]:443".
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

std::string EndpointNoReplyError::Message() const {
  return base::Sprintf(
      "zarn: no reply from %s after %d attempt(s) over %s; the host resolved and every datagram was "
      "sent, but nothing answered. Either the server is not running or the network path drops UDP to "
      "it silently (a source-fenced security group or egress firewall drops without ICMP, which looks "
      "identical from here). Verify your source address is permitted to reach %s: %v",
      Endpoint, Attempts, Elapsed.String(), Endpoint, Last);
}

// deadline is set only when the caller's context ended the exchange, so a caller can still match
// its own cancellation or deadline through this error.
std::vector<base::Error> EndpointNoReplyError::Unwrap() const {
  std::vector<base::Error> out{base::Error(ErrEndpointNeverReplied)};
  if (Last) out.push_back(Last);
  if (deadline) out.push_back(deadline);
  return out;
}

std::string budgetExhaustedMessage(const base::Kind& kind, std::string_view phase, std::string_view advice,
                                   int attempts, base::Duration elapsed, const base::Error& last) {
  // Without a last failure there is nothing to report on, so the kind's own text stands alone.
  if (!last) return std::string(kind.Text());
  return base::Sprintf("zarn: %s retry budget exhausted after %d attempts over %s; %s: %v", phase, attempts,
                       elapsed.String(), advice, last);
}

std::vector<base::Error> budgetExhaustedUnwrap(const base::Kind& kind, const base::Error& last) {
  std::vector<base::Error> out{base::Error(kind)};
  if (last) out.push_back(last);
  return out;
}

std::string AssignmentRecoveryRequiredError::Message() const {
  return base::Sprintf("zarn: %s retry budget exhausted after %d attempts over %s; %s: %v", "assignment",
                       Attempts, Elapsed.String(), "surface recovery", Last);
}

std::vector<base::Error> AssignmentRecoveryRequiredError::Unwrap() const {
  std::vector<base::Error> out{base::Error(ErrCellAssignmentRecoveryRequired)};
  if (Last) out.push_back(Last);
  return out;
}

std::string AssignmentError::Message() const {
  if (Code == "52109") {
    return "zarn: native Hub assignment request rejected (52109); correct WithAgentRuntimeIdentity or "
           "the Hub request contract before retrying";
  }
  if (Code == "52108") return std::string(ErrEnrollmentTokenConsumed.Text());
  return "zarn: assignment error " + Code;
}

// kind_ is dereferenced here, so it has to be set before the error is unwrapped or matched.
std::vector<base::Error> AssignmentError::Unwrap() const { return {base::Error(*kind_)}; }

base::Error newAssignmentRecovery(int attempts, base::Duration elapsed, base::Error last) {
  auto e = std::make_shared<AssignmentRecoveryRequiredError>();
  e->Attempts = attempts;
  e->Elapsed = elapsed;
  e->Last = std::move(last);
  return base::Error(std::move(e));
}

// ---------------------------------------------------------------------------------------------
// Configuration

base::Error sleepAssignmentBackoff(base::Clock& clock, const base::Context& ctx, base::Duration d) {
  return clock.Sleep(ctx, d);
}

base::Result<base::Duration> cryptoAssignmentJitter(base::Duration window) {
  base::Result<int64_t> n = cryptoutil::RandomInt64n(window.Nanoseconds());
  if (!n) return std::unexpected(n.error());
  return base::Duration::FromNanoseconds(*n);
}

// Defaults are filled in first and options run in order, so a later option can override an earlier
// one; the first failing option ends the construction.
base::Result<assignmentConfig> newAssignmentConfig(const std::vector<AssignmentOption>& options,
                                                   base::Clock* clock) {
  assignmentConfig cfg;
  cfg.clock = clock != nullptr ? clock : &base::RealClock();
  base::Clock* c = cfg.clock;
  // The lambda holds the clock pointer rather than cfg, which is a local returned by value. The
  // clock has to outlive the configuration.
  cfg.sleep = [c](const base::Context& ctx, base::Duration d) { return sleepAssignmentBackoff(*c, ctx, d); };
  cfg.jitter = cryptoAssignmentJitter;
  cfg.nonceSource = [] { return cryptoutil::RandomBytes(kAssignmentRequestNonceBytes); };
  for (const AssignmentOption& opt : options) {
    // An empty option becomes an error here instead of being called.
    if (!opt) return std::unexpected(base::Errorf("%w: nil AssignmentOption", ErrInvalidAssignmentConfig));
    if (base::Error err = opt(cfg)) return std::unexpected(err);
  }
  return cfg;
}

base::Result<base::Duration> assignmentConfig::backoff(int attempt, base::Duration retryAfter) const {
  const base::Backoff schedule{.Initial = kAssignmentBackoffBase, .Max = kAssignmentBackoffCap};
  // Attempt numbers start at 1; anything lower gets the longest window.
  const base::Duration window = attempt >= 1 ? schedule.Delay(attempt) : schedule.Max;
  base::Result<base::Duration> j = jitter(window);
  if (!j) return std::unexpected(base::Errorf("draw assignment retry jitter: %w", j.error()));
  // jitter is a replaceable member, so its range is enforced here: zero is allowed, the window
  // itself is not.
  if (*j < base::Duration() || *j >= window) {
    return std::unexpected(base::NewError("assignment retry jitter must be in [0, window)"));
  }
  // retryAfter is a lower bound. With a jitter of 300 ms and a retryAfter of 2 s the wait is 2 s,
  // and a large retryAfter may exceed the backoff cap.
  return std::max(*j, retryAfter);
}

// ---------------------------------------------------------------------------------------------
// Classifiers

bool nativeTransportRetryable(const base::Error& err) {
  return base::Is(err, nativeudp::ErrUDPExchangeFailed) || base::Is(err, nativeudp::ErrEndpointDNSResolution);
}

retryInfo assignmentRetryInfo(const base::Error& err) {
  if (nativeTransportRetryable(err)) return {base::Duration(), true};
  if (const AssignmentError* a = base::As<AssignmentError>(err)) {
    // Only these three refusals are worth repeating, and they bring the delay stored in the error;
    // other assignment errors end the exchange.
    if (base::Is(err, ErrCellAssignmentUnavailable) || base::Is(err, ErrAssignmentRateLimited) ||
        base::Is(err, ErrCellReassignmentInProgress)) {
      return {a->RetryAfter, true};
    }
  }
  return {base::Duration(), false};
}

// Registration repeats transport failures only and has no delay of its own to ask for.
retryInfo registrationRetryInfo(const base::Error& err) { return {base::Duration(), nativeTransportRetryable(err)}; }

// ---------------------------------------------------------------------------------------------
// The loop

base::Error runNativeExchangeRaw(const base::Context& ctx, const assignmentConfig& cfg,
                                 const nativeExchange& ex, const rawReplyParser& parse) {
  base::Clock& clock = *cfg.clock;
  const base::Time start = clock.Now();
  // Derived from ctx, so it ends with the caller's context or when the budget runs out, whichever
  // comes first.
  auto [budgetCtx, cancelBudget] = base::WithClockTimeout(ctx, clock, cfg.budget);
  // Cancels the budget context on every return from the loop.
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancelBudget};

  int attempt = 1;
  base::Error lastSilence;
  bool allSilent = true;

  // Clamped at zero in case the clock steps back.
  auto elapsed = [&] { return std::max(clock.Now().Sub(start), base::Duration()); };
  // allSilent starts out true, so a recorded silence is needed as well; otherwise a cancellation
  // before the first time-out would pass for an unanswering endpoint.
  auto silent = [&] { return allSilent && static_cast<bool>(lastSilence); };
  auto noReply = [&](base::Error last, base::Error deadline) {
    auto e = std::make_shared<EndpointNoReplyError>();
    e->Endpoint = endpointNoReplyAddress(ex.endpoint.Host, ex.endpoint.Port);
    e->Attempts = attempt;
    e->Elapsed = elapsed();
    e->Last = std::move(last);
    e->deadline = std::move(deadline);
    return base::Error(std::move(e));
  };
  // The caller's context ended the exchange.
  auto callerEnded = [&] {
    if (silent()) return noReply(lastSilence, ctx.Err());
    return ctx.Err();
  };
  // The budget alone ran out.
  auto budgetEnded = [&](const base::Error& failure) {
    // Joined so that both the last failure and the end of the budget can be matched in the result.
    base::Error last = base::Join({failure, budgetCtx.Err()});
    if (silent()) last = noReply(last, base::Error());
    // Reports at least the full budget, even if the measured time is slightly shorter.
    return ex.phaseError(attempt, std::max(elapsed(), cfg.budget), last);
  };
  auto exhausted = [&](const base::Error& failure, base::Duration spent) {
    base::Error last = silent() ? noReply(failure, base::Error()) : failure;
    return ex.phaseError(attempt, spent, last);
  };

  for (;;) {
    // Runs before every send, the first included, so a retry cannot go out once the check fails.
    // Its error is returned unwrapped.
    if (ex.continuity) {
      if (base::Error err = ex.continuity()) return err;
    }
    base::Error failure;
    bool fromParser = false;
    base::Result<relayknock::Reply> reply = ex.send(budgetCtx, ex.endpoint, ex.body, ex.udp);
    if (reply) {
      // Taken before parsing, so the time spent in the parser does not shift the arrival.
      const base::Time arrival = clock.Now();
      failure = parse(reply->Body.span(), arrival);
      // Wiped whether or not parsing succeeded; the parser must not keep views into the body.
      reply->Body.Wipe();
      if (!failure) return base::Error();
      fromParser = true;
    } else {
      failure = reply.error();
    }

    // A cancelled or expired context says nothing about the endpoint, so it leaves allSilent
    // alone. A time-out followed by a cancellation still counts as silence, while one refusal from
    // the server clears it for the rest of the exchange.
    if (base::Is(failure, nativeudp::ErrNoReplyBeforeDeadline)) {
      lastSilence = failure;
    } else if (!base::Is(failure, base::ErrCanceled) && !base::Is(failure, base::ErrDeadlineExceeded)) {
      allSilent = false;
    }

    const retryInfo info = ex.classify(failure);
    // A final verdict from the server outranks an exhausted budget, so it is returned before the
    // contexts are looked at.
    if (fromParser && !info.retryable) return failure;
    if (budgetCtx.Err()) {
      // The caller's context is tested first because its end also ends budgetCtx, and the two lead
      // to different errors.
      if (ctx.Err()) return callerEnded();
      return budgetEnded(failure);
    }
    // Follows the context checks because a send cut short by a context can itself look like a
    // failure that may not be retried.
    if (!info.retryable) return failure;

    const base::Duration spent = elapsed();
    // attempt counts sends already made: with maxAttempts at 3, the third failure returns without
    // another sleep.
    if (attempt >= cfg.maxAttempts || spent >= cfg.budget) return exhausted(failure, spent);
    base::Result<base::Duration> delay = cfg.backoff(attempt, info.retryAfter);
    if (!delay) return ex.phaseError(attempt, spent, base::Join({failure, delay.error()}));
    // A wait that cannot fit is not started. With a budget of 10 s, 8 s spent and a delay of 3 s,
    // the loop gives up at once; a delay of exactly 2 s is still allowed.
    if (*delay > cfg.budget - spent) return exhausted(failure, spent);
    // The sleep can be cut short by either context, which is sorted out in the same order as
    // above; any other sleep error is passed on as it is.
    if (base::Error err = cfg.sleep(budgetCtx, *delay)) {
      if (ctx.Err()) return callerEnded();
      if (budgetCtx.Err()) return budgetEnded(failure);
      return err;
    }
    ++attempt;
  }
}

}  // namespace sdk::zarn
