/*
 * Turns a typed CRID into a temporary access link and prints it once the link has been checked
 * against that CRID. shareCmd binds the flags to a shared struct, and runShare then works in a
 * fixed order: guard the CRID, check the flags, settle the link limits, mint, verify, print.
 * Everything before minting can refuse the command without a share request being sent. The limits
 * pointer picks the path: null means a plain share with optional durations, non-null means a
 * limited link. Either result goes through the same verification, so the printing code can rely on
 * having a link.
 */
#include <cstdint>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/config/config.h"
#include "apps/cli/cridux/errors.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

// Used both when the client reports a mismatch and when verifyShareLink finds one itself, so the
// user reads the same advice either way.
constexpr std::string_view kMismatchMessage =
    "the service's answer did not match the CRID you asked for, so the link was discarded and nothing was printed. "
    "Try again; if it keeps happening, stop and contact whoever shared the CRID with you";
constexpr std::string_view kNoCRIDMessage =
    "the service's answer carried no CRID to verify against, so the link was discarded and nothing was printed. "
    "Try again; if it keeps happening, contact Zarn support";

// The message is what the user reads; ErrNotResourceIdentifier goes along as the cause.
base::Error invalidInput(std::string message) {
  return base::MakeError<exitcode::invalidInputError>(std::move(message),
                                                      base::Error(cridux::ErrNotResourceIdentifier));
}

}  // namespace

// The order decides which message wins: a public key gets its own explanation, then the
// assessment's warnings are joined into one line, and the generic advice is left for an assessment
// that carries none.
base::Error requireCRID(const cridux::Assessment& a) {
  if (a.Kind == cridux::kValid) return {};
  if (a.Kind == cridux::kResourceIdentity) return invalidInput("public keys are verification data; use the resource's CRID");
  if (!a.Warnings.empty()) return invalidInput(base::Join(std::span<const std::string>(a.Warnings), " "));
  return invalidInput("a valid CRID is required; copy it from the resource listing");
}

// requireCRID has to come first, because a.CRID is dereferenced right after it and is relied on
// just for a valid assessment. The environment guard can then refuse the CRID for this endpoint,
// or let it pass with a warning that is printed while the command goes on.
base::Error applyCRIDGuards(const output::Printer& p, const cridux::Assessment& a, bool productionEndpoint, bool yes) {
  if (base::Error err = requireCRID(a)) return err;
  auto [warning, err] = cridux::EnvironmentGuard(a.CRID->Environment(), productionEndpoint, yes);
  if (err) return err;
  if (!warning.empty()) p.Warnf("%s", warning);
  return {};
}

// Returns no error in one case: err is empty, link is non-null and its CRID equals the one asked
// for. The two verification errors are recognised before the general return so that they become
// verificationError with advice for the user, while other failures pass through unchanged. A null
// link without an error, or a link with an empty CRID, counts as having nothing to verify against.
base::Error verifyShareLink(const std::string& crid, const api::ShareLink* link, const base::Error& err) {
  if (base::Is(err, sdk::zarn::ErrNoCRIDToVerify)) {
    return base::MakeError<exitcode::verificationError>(std::string(kNoCRIDMessage), err);
  }
  if (base::Is(err, sdk::zarn::ErrResourceCRIDMismatch)) {
    return base::MakeError<exitcode::verificationError>(std::string(kMismatchMessage), err);
  }
  if (err) return err;
  if (link != nullptr && !link->CRID.empty()) {
    if (base::ConstantTimeEqual(base::BytesOf(link->CRID), base::BytesOf(crid))) return {};
    return base::MakeError<exitcode::verificationError>(std::string(kMismatchMessage),
                                                        base::Error(sdk::zarn::ErrResourceCRIDMismatch));
  }
  return base::MakeError<exitcode::verificationError>(std::string(kNoCRIDMessage),
                                                      base::Error(sdk::zarn::ErrNoCRIDToVerify));
}

// Zero for either duration means the user asked for none. The caller must still pass the result to
// verifyShareLink, since nothing here compares the returned CRID.
base::Result<api::ShareLink> shareResource(const base::Context& ctx, globalOpts& opts, const std::string& crid,
                                           int64_t ttlSeconds, int64_t sessionSeconds) {
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return std::unexpected(base::Errorf("sharing needs this device's identity: %w", client.error()));
  base::Result<api::ShareLink> link =
      opts.neighbours.Share(ctx, *client, crid, ttlSeconds, sessionSeconds);
  // Runs after success and failure alike, with an empty error standing for success. A failure to
  // forget the saved limits is just a warning, so it neither hides the link nor replaces the error
  // from sharing.
  if (base::Error err = opts.neighbours.forgetTombstonedLinkLimits(crid, link ? base::Error() : link.error())) {
    opts.warnf(base::Sprintf("could not forget the saved link limits of %s: %s", crid, err.Message()));
  }
  return link;
}

namespace {

using base::cli::Args;
using base::cli::Command;

constexpr std::string_view kShareExample =
    "  zarn share aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa\n"
    "  zarn share aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --not-before 2030-01-02T16:00:00Z "
    "--expires-at 2030-01-02T17:00:00Z\n"
    "  zarn get aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --file report.pdf   # download instead of "
    "linking";

constexpr std::string_view kShareLong =
    "Share a CRID as a temporary access link for the resource it names.\n\n"
    "share uses this device's identity. It works on the resource owner's devices and, for a private resource, on "
    "devices the publisher allowed; any other device gets \"not found\". The link expires on its own: share again "
    "for a fresh one.\n\n"
    "A resource published on this device with an access rule's link limits gets links with those limits; --ttl and "
    "--session-duration override them. --not-before and --expires-at share a link for a future access window; the "
    "effective expiry also ends active sessions of scheduled links.\n\n"
    "Before anything is printed the link is verified to belong to the CRID asked for; a mismatched answer is "
    "discarded with exit code 12 and no link is printed.\n\n"
    "The link opens in a browser. A tool such as curl fetches the page that opens the link, not the content: "
    "scripts use zarn get <CRID> --file <path>. The publisher and creation date are shown; a publisher name is "
    "self-declared and shown as UNVERIFIED unless Ombrix has verified the publisher, and a name alone is not "
    "identity verification. When standard output is not a terminal the bare link goes to standard output and the "
    "publisher to standard error in one line; --quiet prints only the link.";

// These bounds are inclusive and apply when link limits are in play. A plain share accepts a
// positive whole number of seconds and leaves the ceiling to the service.
constexpr base::Duration kMinLinkExpiry = base::kMinute;
constexpr base::Duration kMaxLinkExpiry = base::kHour * 720;
constexpr base::Duration kMaxLinkSession = base::kHour * 24;

bool wholeSeconds(base::Duration d) { return d.Nanoseconds() % base::kSecond.Nanoseconds() == 0; }
// Drops a fraction of a second: 1.5s would become 1. runShare rejects such durations through
// wholeSeconds before converting them.
int64_t seconds(base::Duration d) { return d.Nanoseconds() / base::kSecond.Nanoseconds(); }

// Zero durations double as "not given" for a plain share; where the difference matters, runShare
// asks the command whether the flag was changed.
struct shareFlags {
  base::Duration ttl, sessionDuration;
  std::string notBefore, expiresAt;
  bool oneTimeUse = false;
  bool yes = false;
};

// The schedule flags as given on the command line.
struct shareSchedule {
  std::string notBefore, expiresAt;
  bool notBeforeGiven = false, expiresAtGiven = false, ttlGiven = false;
  // Unset keeps the saved rule's choice, or the default for a new schedule; an explicit false is a
  // real answer and must stay distinct from unset.
  std::optional<bool> oneTimeUse;

  // Yields the saved limits untouched when no schedule is given, which may be null, or a new
  // object holding the schedule. Mixing in flags that contradict this is a usage error.
  base::Result<std::shared_ptr<LinkLimits>> apply(std::shared_ptr<LinkLimits> saved, base::Time now) const {
    if (!notBeforeGiven && !expiresAtGiven) {
      if (oneTimeUse) {
        return std::unexpected(
            exitcode::UsageError(base::NewError("--one-time-use requires --not-before and --expires-at")));
      }
      return saved;
    }
    if (ttlGiven) {
      return std::unexpected(
          exitcode::UsageError(base::NewError("--ttl cannot be combined with --not-before or --expires-at")));
    }
    base::Result<base::Time> start = base::ParseRFC3339(notBefore);
    base::Result<base::Time> end = base::ParseRFC3339(expiresAt);
    // The failed parses are tested first, so start and end are dereferenced only when both hold a
    // time. Both comparisons are strict: with the clock at 2030-01-01T00:00:00Z, a start at that
    // very second is refused, and so is an end equal to the start.
    if (!start || !end || start->Nanosecond() != 0 || end->Nanosecond() != 0 || start->Sub(now) <= base::Duration() ||
        end->Sub(*start) <= base::Duration()) {
      return std::unexpected(exitcode::UsageError(base::NewError(
          "--not-before and --expires-at require whole-second RFC 3339 timestamps with a future start and a later "
          "end")));
    }
    // Works on a copy, so the schedule does not alter the saved object, while saved settings that
    // the schedule does not replace carry over.
    auto limits = saved ? std::make_shared<LinkLimits>(*saved) : std::make_shared<LinkLimits>();
    // Without a saved rule a scheduled link is single-use; an explicit flag below overrides both
    // this default and a saved value.
    if (!saved) limits->OneTimeUse = true;
    limits->NotBefore = *start;
    limits->ExpiresAt = *end;
    if (oneTimeUse) limits->OneTimeUse = *oneTimeUse;
    return limits;
  }
};

// Overrides limits in place, so on an error the caller must drop the object: the field is written
// before its range is checked. Durations are stored as text in seconds, so 10m becomes "600s". An
// explicit zero is refused here, although the earlier check in runShare lets zero through.
base::Error applyShareFlagsToLimits(LinkLimits& limits, bool ttlGiven, base::Duration ttl, bool sessionGiven,
                                    base::Duration session) {
  if (ttlGiven) {
    limits.ExpiresIn = base::Sprintf("%ds", seconds(ttl));
    if (ttl < kMinLinkExpiry || ttl > kMaxLinkExpiry) {
      return exitcode::UsageError(base::NewError("--ttl must be from 1m to 720h for this item's link limits"));
    }
  }
  if (sessionGiven) {
    limits.SessionDuration = base::Sprintf("%ds", seconds(session));
    if (session < base::kSecond || session > kMaxLinkSession || !wholeSeconds(session)) {
      return exitcode::UsageError(
          base::NewError("--session-duration must be from 1s to 24h when minting a link with explicit limits"));
    }
  }
  return {};
}

// The counterpart of shareResource for explicit limits: the same client and the same clean-up of
// saved limits, but the link is minted from the whole LinkLimits object instead of two durations.
base::Result<api::ShareLink> shareWithLimits(const base::Context& ctx, globalOpts& opts, const std::string& crid,
                                             const LinkLimits& limits) {
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return std::unexpected(base::Errorf("sharing needs this device's identity: %w", client.error()));
  base::Result<api::ShareLink> link = opts.neighbours.MintLimitedLink(ctx, *client, crid, limits);
  if (base::Error err = opts.neighbours.forgetTombstonedLinkLimits(crid, link ? base::Error() : link.error())) {
    opts.warnf(base::Sprintf("could not forget the saved link limits of %s: %s", crid, err.Message()));
  }
  return link;
}

base::Error runShare(const base::Context& ctx, globalOpts& opts, Command& c, const std::string& typed,
                     const shareFlags& f) {
  base::Result<cridux::Assessment> assessment = cridux::Assess(typed);
  if (!assessment) return assessment.error();
  output::Printer p = opts.printer();
  if (base::Error err = applyCRIDGuards(p, *assessment, config::IsProductionEndpoint(opts.resolvedEndpoint), f.yes)) {
    return err;
  }
  // Zero is skipped because it is the flags' default. A value such as -5s or 1500ms is refused
  // here, before seconds could truncate it.
  for (auto [name, d] : {std::pair<std::string_view, base::Duration>{"--ttl", f.ttl},
                         std::pair<std::string_view, base::Duration>{"--session-duration", f.sessionDuration}}) {
    if (d != base::Duration() && (d < base::Duration() || !wholeSeconds(d))) {
      return exitcode::UsageError(
          base::Errorf("%s %s must be a positive whole number of seconds", name, d.String()));
    }
  }
  base::Result<std::shared_ptr<LinkLimits>> saved = opts.neighbours.savedLinkLimits(typed);
  if (!saved) return saved.error();
  shareSchedule schedule{f.notBefore, f.expiresAt, c.Flags().Changed("not-before"), c.Flags().Changed("expires-at"),
                         c.Flags().Changed("ttl"), std::nullopt};
  if (c.Flags().Changed("one-time-use")) schedule.oneTimeUse = f.oneTimeUse;
  // The current time comes from the invocation's time source, so a future start is judged by that
  // clock, which tests can replace.
  base::Result<std::shared_ptr<LinkLimits>> limits =
      schedule.apply(*saved, opts.timeSource().Now());
  if (!limits) return limits.error();
  if (*limits) {
    if (base::Error err = applyShareFlagsToLimits(**limits, c.Flags().Changed("ttl"), f.ttl,
                                                  c.Flags().Changed("session-duration"), f.sessionDuration)) {
      return err;
    }
  }
  opts.beginTermsNotice();
  p = opts.printer();
  base::Result<api::ShareLink> link = *limits ? shareWithLimits(ctx, opts, typed, **limits)
                                              : shareResource(ctx, opts, typed, seconds(f.ttl),
                                                              seconds(f.sessionDuration));
  // A failed share enters as an error with a null link, and verifyShareLink returns an error for a
  // null link in every case. That is why link can be dereferenced below without another check.
  if (base::Error err = verifyShareLink(typed, link ? &*link : nullptr, link ? base::Error() : link.error())) {
    return err;
  }
  // A second check, on the link itself rather than on the CRID reported beside it. It must stay
  // ahead of the printing calls, so that a rejected link does not reach the output.
  if (base::Error err = opts.verifyLink(ctx, link->ZARN, typed)) return err;
  reportClamp(p, f.ttl, *link);
  if (base::Error err = p.ShareLink(&*link)) return err;
  if (base::Error err = p.WorksOnce(&*link)) return err;
  // Reached after the link has been printed, so an earlier failure leaves the notice unsaved by
  // this function. Clearing the callback and the pending text keeps the notice from being handled
  // again.
  if (opts.saveTermsNotice) {
    opts.saveTermsNotice();
    opts.saveTermsNotice = nullptr;
    opts.pendingTermsNotice.clear();
  }
  return {};
}

}  // namespace

// Stays silent when no lifetime was requested, when the answer states none, or when the grant is
// at least as long. A request for 1h answered with 1800 seconds gives a note; one answered with
// 3600 does not.
void reportClamp(const output::Printer& p, base::Duration requestedTTL, const api::ShareLink& link) {
  if (requestedTTL < base::Duration::FromNanoseconds(1) || link.ExpiresInSeconds < 1) return;
  base::Duration granted = base::kSecond * link.ExpiresInSeconds;
  if (granted >= requestedTTL) return;
  p.Notef("Note: the service granted a %s link lifetime instead of the requested %s.", granted.String(),
          requestedTTL.String());
}

std::unique_ptr<Command> shareCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("share <CRID>", "Share a CRID as a short-lived access link");
  cmd->suggest_for = {"resolve"};
  cmd->long_help = std::string(kShareLong);
  cmd->example = std::string(kShareExample);
  cmd->args = exactArgs(1);
  // The flag set holds raw pointers into this struct, and the run callback's copy of the shared
  // pointer keeps it alive after this function returns. opts is captured by reference and must
  // outlive the command.
  auto f = std::make_shared<shareFlags>();
  cmd->Flags().DurationVar(&f->ttl, "ttl", base::Duration(),
                           "requested link lifetime, e.g. 5m or 1h (service may grant less; 1m to 720h with saved "
                           "link limits)");
  cmd->Flags().DurationVar(&f->sessionDuration, "session-duration", base::Duration(),
                           "session lifetime after access starts, e.g. 5m or 1h (default: service policy)");
  cmd->Flags().StringVar(&f->notBefore, "not-before", "", "scheduled start time (RFC 3339, requires --expires-at)");
  cmd->Flags().StringVar(&f->expiresAt, "expires-at", "", "scheduled end time (RFC 3339, requires --not-before)");
  // The registered default of false is not the effective one: runShare reads the value only if the
  // flag was changed.
  cmd->Flags().BoolVar(&f->oneTimeUse, "one-time-use", false,
                       "allow one successful use of a scheduled link (default: saved rule or true; use =false for "
                       "reusable links)");
  cmd->Flags().BoolVar(&f->yes, "yes", false, "proceed without confirmation, including sending a test CRID to production");
  cmd->run = [&opts, f](Command& c, const Args& args) -> base::Error {
    return runShare(c.Context(), opts, c, args[0], *f);
  };
  return cmd;
}

}  // namespace cli::cmd
