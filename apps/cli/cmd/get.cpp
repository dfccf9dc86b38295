/*
 * Obtains a link for a CRID, checks it, and then opens it in a browser, streams the content to
 * standard output or saves it to a file. runGet settles flags, guards and the destination before
 * asking for a link, then drives a getRun. Its getLinkSource chooses between a CRID link request
 * and a minted share by device identity, session length and what the deployment offers. Links pass
 * through nextVerified before use, and the downloader calls back into mintTarget for its targets.
 * The interrupt note in the shared options must follow what has been written so far.
 */
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/config/config.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/consume/downloader.h"
#include "apps/cli/consume/errors.h"
#include "apps/cli/consume/opener.h"
#include "apps/cli/cridux/errors.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/crid_link.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

constexpr std::string_view kGetExample =
    "  zarn get aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa\n"
    "  zarn get aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --file report.pdf\n"
    "  zarn get aea6x7mea52zcalolw7nis3g4iy3rcfr7nzyfukkuujsqufnxhmvhhtledfa --file - | shasum";

constexpr std::string_view kGetLong =
    "Fetch what a CRID points to.\n\n"
    "get uses this device's identity and ignores link limits saved by a rule (zarn share uses them). It works on "
    "the resource owner's devices and, for a private resource, on devices the publisher allowed; any other device "
    "gets \"not found\".\n\n"
    "Where the deployment offers CRID links, a public resource can also be fetched on any machine with only its "
    "CRID: no account and no setup. get then asks for a link that way first: as this device where a device "
    "identity exists (on Linux and macOS; with the CRID alone on other systems), with the CRID alone otherwise, "
    "also on a machine with an account key in its environment and no device identity yet. The deployment built "
    "into zarn offers CRID links; ZARN_DEPLOYMENT names another deployment settings file. "
    "Only when no link is given is a share link minted. On a machine with no device identity and no account key "
    "the answer is final, and the machine creates no device identity.\n\n"
    "The three most common answers when no link is given:\n"
    "  not found (exit 5): the CRID is mistyped, the resource was removed, or it is not open to this machine\n"
    "  can't give a link right now (exit 11): nothing is wrong with the CRID; try again later\n"
    "  too many requests (exit 9): wait, then try again\n\n"
    "Every link is verified against the CRID asked for; a mismatch is discarded with exit code 12 before anything "
    "happens.\n\n"
    "On a terminal the link is printed with the resource's publisher and creation date and opened in the browser "
    "(ZARN_BROWSER or BROWSER choose which). --file <path> downloads atomically through a temporary file "
    "beside it (<path>.<random>.part), never replaces an existing file without --force (and with it only a regular "
    "file), retries a granted link that is not ready briefly, and requests "
    "one fresh link only after the grant expires. --file - streams the raw bytes to standard output. With --file "
    "the publisher and creation date are reported on standard error before the content is fetched; a publisher "
    "name is self-declared and shown as UNVERIFIED unless Ombrix has verified the publisher, and --quiet omits "
    "that report. When standard output is not a terminal no browser is opened.";

// Used when the options hold no positive limit. It bounds the CRID link request only, so that a
// silent service cannot keep get from trying the share.
constexpr base::Duration kDefaultLinkTimeoutBeforeShare = base::kSecond * 10;

enum linkOrigin { linkFromShare = 0, linkFromRequest = 1, linkFromCRIDAlone = 2 };

// Internal signal that the SDK rejected the CRID itself. Callers either keep the share's answer
// instead or turn it into a refusal through refusalForCRIDNotRequestable.
constexpr base::Kind errCRIDAloneNotAskable{"no link can be asked for with this CRID alone"};
// Raised by linkAsDevice and used up by linkByRequestBeforeShare, which then asks with the CRID
// alone; it is not meant to reach the user.
constexpr base::Kind errDeviceRequestNotSent{"the link request as this device was refused before it was sent"};

// Wraps errCRIDAloneNotAskable, so a test for that kind matches this error too, while
// refusalForCRIDNotRequestable can still single it out. Test for this one first where the
// difference matters.
const base::Error& errCRIDVersionNotCheckable() {
  static const base::Error err = base::Errorf("%w: its version is not one this client can check", errCRIDAloneNotAskable);
  return err;
}

// No usable device key, and why.
class errNoDeviceKey final : public base::ErrorValue {
 public:
  explicit errNoDeviceKey(std::string why) : why(std::move(why)) {}
  std::string Message() const override { return "no device key: " + why; }
  std::string why;
};

// errCRIDVersionNotCheckable means a newer client is needed (3); anything else is invalid input (8).
base::Error refusalForCRIDNotRequestable(const base::Error& err) {
  if (base::Is(err, errCRIDVersionNotCheckable())) return base::Error(consume::ErrNeedsNewerClient);
  return base::MakeError<exitcode::invalidInputError>("a valid CRID is required; copy it from the resource listing",
                                                      base::Error(cridux::ErrNotResourceIdentifier));
}

struct originLink {
  api::ShareLink link;
  linkOrigin origin = linkFromShare;
};
using linkResult = base::Result<originLink>;

linkResult fail(base::Error err) { return std::unexpected(std::move(err)); }

bool isCanceled(const base::Error& err) { return base::Is(err, base::ErrCanceled); }

// The share's "not found": the service client's error for an HTTP 404 answer to a share.
bool isShareNotFound(const base::Error& err) {
  const api::Error* e = base::As<api::Error>(err);
  return e != nullptr && e->ShareNotFound();
}

// A link source's offer test: whether the deployment offers CRID links.
using offerTest = std::function<base::Result<bool>()>;

// Lets the key sources of one command use its options only while the command runs. The SDK reads
// the key on a task of its own that it stops waiting for when its context ends; a read that
// starts after the gate closed does nothing, and closing waits for a read in progress.
struct keyReadGate {
  std::mutex mu;
  bool closed = false;
  base::WaitGroup reads;

  // After true the caller owes exactly one reads.Done(). The check and the count share one lock,
  // so Close cannot slip between them and miss a reader that was just let in.
  bool Enter() {
    std::lock_guard lock(mu);
    if (closed) return false;
    reads.Add(1);
    return true;
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    // Waits with the lock released, so a reader arriving now can take it, see closed and be
    // refused instead of blocking.
    reads.Wait();
  }
};

// Closes a keyReadGate when the command's link source goes.
class keyReadGateCloser {
 public:
  keyReadGateCloser() : gate_(std::make_shared<keyReadGate>()) {}
  // The moved-from object is left with a null gate, so its destructor does not close the gate that
  // the new owner still needs.
  keyReadGateCloser(keyReadGateCloser&& o) noexcept : gate_(std::move(o.gate_)) {}
  keyReadGateCloser& operator=(keyReadGateCloser&&) = delete;
  ~keyReadGateCloser() {
    if (gate_) gate_->Close();
  }
  const std::shared_ptr<keyReadGate>& gate() const { return gate_; }

 private:
  std::shared_ptr<keyReadGate> gate_;
};

// The key source handed to the SDK: reads the device key under the SDK's context, which ends when
// the SDK stops waiting for the key (and with the command's), and only while the command runs.
class onDemandKeySource final : public DeviceKeySource {
 public:
  onDemandKeySource(globalOpts& opts, std::shared_ptr<keyReadGate> gate,
                    std::shared_ptr<std::atomic<bool>> asked)
      : opts_(opts), gate_(std::move(gate)), asked_(std::move(asked)) {}
  base::Result<base::SecretBytes> Read(const base::Context& sdkCtx) override {
    // Recorded before the gate is tried, so a refused read also counts as asked. The flag is
    // optional and may be null.
    if (asked_) asked_->store(true);
    if (!gate_->Enter()) return std::unexpected(base::Error(base::ErrCanceled));
    // Its destructor reports the read as done on every return below, errors included. A missed
    // Done would leave Close waiting forever.
    struct leave {
      keyReadGate& gate;
      ~leave() { gate.reads.Done(); }
    } left{*gate_};
    std::shared_ptr<DeviceKey> key = opts_.readDeviceKey(sdkCtx);
    if (!key) return std::unexpected(base::MakeError<errNoDeviceKey>("unreadable"));
    // A non-empty Reason means the key is not usable. It travels inside errNoDeviceKey so that
    // linkAsDevice can log it.
    if (!key->Reason.empty()) {
      key->Key.Wipe();
      return std::unexpected(base::MakeError<errNoDeviceKey>(key->Reason));
    }
    // The context may have ended during the read. Nobody waits for the key then, so it is wiped
    // rather than handed over.
    if (base::Error err = sdkCtx.Err()) {
      key->Key.Wipe();
      return std::unexpected(err);
    }
    return std::move(key->Key);
  }

 private:
  globalOpts& opts_;
  std::shared_ptr<keyReadGate> gate_;
  std::shared_ptr<std::atomic<bool>> asked_;
};

// Picks the route for each new link and maps the failures of both routes to one answer. A
// sessionSeconds_ of 0 means no session length was asked for. The links it returns are not yet
// checked against the CRID; getRun does that.
class getLinkSource {
 public:
  getLinkSource(globalOpts& opts, cridux::Assessment assessment, int64_t sessionSeconds)
      : opts_(opts), assessment_(std::move(assessment)), sessionSeconds_(sessionSeconds) {}

  // One new link by the strategy, not yet verified.
  linkResult next(const base::Context& ctx) {
    // Once a link obtained by CRID request has been verified, later links of this run use the CRID
    // alone, without trying the device key or a share again.
    if (inUse == linkFromCRIDAlone) {
      linkResult r = linkByCRIDAlone(ctx, hasDeviceIdentity());
      // There is no share answer to fall back on here, so the internal signal is turned into an
      // error the user can act on.
      if (!r && base::Is(r.error(), errCRIDAloneNotAskable)) return fail(refusalForCRIDNotRequestable(r.error()));
      return r;
    }
    return linkForGet(ctx);
  }

  const std::string& crid() const { return assessment_.Input; }

  // Set by getRun::nextVerified after a link passed its check, so a rejected link leaves the
  // choice of route as it was.
  linkOrigin inUse = linkFromShare;

 private:
  linkResult linkForGet(const base::Context& ctx) {
    if (!hasDeviceIdentity()) return linkWithNoIdentity(ctx);
    // Only the share request carries a session length, so with one given the share goes first and
    // a CRID link is the fallback.
    if (sessionSeconds_ != 0) return linkShareFirst(ctx, opts_.cridLinkOffered);
    base::Result<bool> offered = opts_.cridLinkOffered();
    if (offered && *offered) return linkRequestFirst(ctx);
    // Hands back the answer already obtained, so the deployment is not tested twice. A failed test
    // shows up only if the share then says "not found".
    return linkShareFirst(ctx, [offered] { return offered; });
  }

  // For a machine with no identity. Where CRID links are offered, their answer is final and no
  // share is minted; a share is tried only where they are not offered. A failed offer test ends
  // the attempt.
  linkResult linkWithNoIdentity(const base::Context& ctx) {
    base::Result<bool> offered = opts_.cridLinkOffered();
    if (!offered) return fail(offered.error());
    if (!*offered) return shareLinkForGet(ctx);
    linkResult r = linkByCRIDAlone(ctx, false);
    if (!r && base::Is(r.error(), errCRIDAloneNotAskable)) return fail(refusalForCRIDNotRequestable(r.error()));
    return r;
  }

  // Only a "not found" share opens the second route; other share failures are returned as they
  // are. If the CRID cannot be asked for, the share's "not found" stands.
  linkResult linkShareFirst(const base::Context& ctx, const offerTest& offer) {
    linkResult share = shareLinkForGet(ctx);
    if (share || !isShareNotFound(share.error())) return share;
    base::Result<bool> offered = offer();
    if (!offered) return fail(offered.error());
    if (*offered) {
      linkResult r = linkByCRIDAlone(ctx, true);
      if (r || !base::Is(r.error(), errCRIDAloneNotAskable)) return r;
    }
    return share;
  }

  struct requestOutcome {
    linkResult link;
    bool timedOut = false;
  };

  // Tries the request, then a share, and returns the request's refusal if the share is "not
  // found". For example, a request refused after 2 seconds is reported as is, while one that ran
  // into the 10 second default is repeated after the share, with the CRID alone and without that
  // limit.
  linkResult linkRequestFirst(const base::Context& ctx) {
    requestOutcome req = linkByRequestBeforeShare(ctx);
    if (req.link) return req.link;
    // A canceled command must stop here and not go on to mint a share. The outer context's error
    // is preferred because it names the real cause.
    if (isCanceled(req.link.error()) || ctx.Err()) return fail(ctx.Err() ? ctx.Err() : req.link.error());
    linkResult share = shareLinkForGet(ctx);
    if (share || !isShareNotFound(share.error())) return share;
    // The request was never askable, so it has nothing to add to the share's "not found".
    if (base::Is(req.link.error(), errCRIDAloneNotAskable)) return share;
    if (!req.timedOut) return req.link;
    linkResult r = linkByCRIDAlone(ctx, true);
    if (r || !base::Is(r.error(), errCRIDAloneNotAskable)) return r;
    return share;
  }

  requestOutcome linkByRequestBeforeShare(const base::Context& ctx) {
    base::Duration bound = opts_.linkTimeoutBeforeShare > base::Duration() ? opts_.linkTimeoutBeforeShare
                                                                            : kDefaultLinkTimeoutBeforeShare;
    auto [bounded, cancel] = base::WithTimeout(ctx, bound);
    auto source = std::make_shared<onDemandKeySource>(opts_, keyReads_.gate(), nullptr);
    requestOutcome out{linkAsDevice(bounded, source)};
    // The second attempt runs under the same bounded context, so both together stay within the one
    // limit.
    if (!out.link && base::Is(out.link.error(), errDeviceRequestNotSent)) {
      opts_.debugf(
          "> CRID link request with the CRID alone, the request as this device was refused before it was sent: the "
          "SDK got no way to read the device key");
      out.link = linkByCRIDAlone(bounded, true);
    }
    if (!out.link) {
      // All three are needed: no answer came, this function's own deadline passed, and the command
      // itself is still live. A refusal or a canceled command therefore never triggers the late
      // repeat in linkRequestFirst.
      out.timedOut = base::Is(out.link.error(), consume::ErrNoAnswer) &&
                     base::Is(bounded.Err(), base::ErrDeadlineExceeded) && !ctx.Err();
    }
    cancel();
    return out;
  }

  linkResult linkAsDevice(const base::Context& ctx, const std::shared_ptr<DeviceKeySource>& source) {
    auto asked = std::make_shared<std::atomic<bool>>(false);
    // Passes reads through and records that the SDK asked for the key. The flag serves only the
    // debug line below and is atomic because the read may happen on another task.
    class flagging final : public DeviceKeySource {
     public:
      flagging(std::shared_ptr<DeviceKeySource> inner, std::shared_ptr<std::atomic<bool>> asked)
          : inner_(std::move(inner)), asked_(std::move(asked)) {}
      base::Result<base::SecretBytes> Read(const base::Context& c) override {
        asked_->store(true);
        return inner_->Read(c);
      }

     private:
      std::shared_ptr<DeviceKeySource> inner_;
      std::shared_ptr<std::atomic<bool>> asked_;
    };
    auto wrapped = std::make_shared<flagging>(source, asked);
    base::Result<std::shared_ptr<CRIDLink>> issued = opts_.requestCRIDLinkAsDevice(ctx, wrapped, crid());
    base::Error err = issued ? base::Error() : issued.error();
    const auto* keyErr = base::As<sdk::zarn::DeviceKeySourceError>(err);
    // A key read that failed because the context ended says nothing about the key, so the
    // context's error is reported instead.
    if (keyErr != nullptr && ctx.Err()) return fail(ctx.Err());
    if (keyErr != nullptr) {
      // Only errNoDeviceKey brings a reason of its own; other key failures are logged as
      // "invalid_key".
      const auto* why = base::As<errNoDeviceKey>(keyErr->Err);
      opts_.debugf(base::Sprintf("> CRID link request not made as this device, no usable device key: %s",
                                 why != nullptr ? why->why : std::string("invalid_key")));
      // Without a usable device key, the answer to the first request, made under a random key,
      // decides. If it holds no error, the null link makes linkFromLinkRequest report a refused
      // link.
      base::Error first = keyErr->FirstAnswer;
      return linkFromLinkRequest(true, nullptr, first);
    }
    if (base::Is(err, sdk::zarn::ErrInvalidDeviceStaticPrivateKey)) return fail(base::Error(errDeviceRequestNotSent));
    // Skipped for a CRID the SDK would not ask for, because nothing was sent under either key;
    // linkFromLinkRequest writes its own note for that case.
    if (!base::Is(err, sdk::zarn::ErrInvalidResourceRequest)) {
      opts_.debugf(asked->load()
                       ? "> CRID link request as this device: a random key first, the device key only after \"not "
                         "found\""
                       : "> CRID link request under a random key, the device key was not asked for: it is asked for "
                         "only after \"not found\"");
    }
    return linkFromLinkRequest(true, issued ? issued->get() : nullptr, err);
  }

  linkResult linkByCRIDAlone(const base::Context& ctx, bool device) {
    base::Result<std::shared_ptr<CRIDLink>> issued = opts_.requestCRIDLink(ctx, crid());
    return linkFromLinkRequest(device, issued ? issued->get() : nullptr, issued ? base::Error() : issued.error());
  }

  // Both kinds of CRID request end here. A CRID that cannot be asked for becomes the internal
  // signal, other errors are classified for the user, and success is copied into the share link
  // form the rest of get works with. The device argument affects only the classification.
  linkResult linkFromLinkRequest(bool device, const CRIDLink* issued, const base::Error& err) {
    if (base::Is(err, sdk::zarn::ErrInvalidResourceRequest)) {
      noteCRIDNotRequestable(err);
      if (base::Is(err, sdk::zarn::ErrUnsupportedCRIDVersion)) return fail(errCRIDVersionNotCheckable());
      return fail(base::Error(errCRIDAloneNotAskable));
    }
    if (err) {
      noteCRIDLinkRefusalCode(err);
      return fail(consume::ClassifyCRIDLinkError(err, device));
    }
    // Success without a link is treated as a refusal, so callers never receive an empty address.
    if (issued == nullptr || issued->Link.empty()) return fail(base::Error(consume::ErrLinkRefused));
    originLink out;
    out.link.ZARN = issued->Link;
    // This is the CRID asked for, not one taken from the answer, so it proves nothing about the
    // link; nextVerified still has to check that.
    out.link.CRID = crid();
    out.link.ExpiresAt = issued->ExpiresAt;
    out.link.Publisher.Name = issued->Publisher.Name;
    out.link.Publisher.Verified = issued->Publisher.Verified;
    // A zero time is left out, so it is not shown as a real creation date.
    if (issued->ResourceCreatedAt && !issued->ResourceCreatedAt->IsZero()) {
      out.link.ResourceCreatedAt = issued->ResourceCreatedAt;
    }
    out.origin = linkFromCRIDAlone;
    return out;
  }

  void noteCRIDNotRequestable(const base::Error& err) {
    opts_.debugf("> CRID link request not sent, the SDK will not ask for this CRID: " +
                 consume::CRIDNotRequestableClass(err));
  }

  void noteCRIDLinkRefusalCode(const base::Error& err) {
    auto [code, ok] = consume::CRIDLinkRefusalCode(err);
    if (ok) opts_.debugf("< CRID link request refused, code " + code);
  }

  linkResult shareLinkForGet(const base::Context& ctx) {
    base::Result<api::ShareLink> link = shareResource(ctx, opts_, crid(), 0, sessionSeconds_);
    // Receives the mint error as well as the link, so one check covers both. The link is
    // dereferenced below only when no error came back.
    base::Error err = verifyShareLink(crid(), link ? &*link : nullptr, link ? base::Error() : link.error());
    if (err) return fail(err);
    return originLink{*link, linkFromShare};
  }

  bool hasDeviceIdentity() {
    // A configured account key counts as an identity even before any device state exists, which
    // sends get down the routes that can mint a share.
    if (accountKeyConfigured(opts_)) return true;
    base::Result<std::string> dir = opts_.resolveShareStateDir("");
    // Only a missing default directory means "no identity". With other errors an identity may
    // exist, so the machine is not treated as an anonymous one.
    if (!dir) return !base::Is(dir.error(), local::state::ErrNoDefaultStateDir);
    return local::state::EnvelopePresent(*dir);
  }

  globalOpts& opts_;
  cridux::Assessment assessment_;
  int64_t sessionSeconds_ = 0;
  // Declared last, so that it closes first: no key read uses the options after the source went.
  keyReadGateCloser keyReads_;
};

}  // namespace

namespace {

constexpr std::string_view kSessionNote =
    "Note: --session-duration applies only on the resource owner's devices and on devices the publisher allowed. "
    "This link uses the resource's own session lifetime.";

// With --verbose, how long each step of a get took and the process's CPU time so far.
class stepTimer {
 public:
  explicit stepTimer(const globalOpts& opts) : opts_(opts) {}
  // The CPU time the start-up took, before the first step.
  void start() {
    if (!opts_.verbose) return;
    last_ = std::chrono::steady_clock::now();
    opts_.debugf("get: start-up and the settings used " + fixed1(cpuMillis()) + " ms of CPU");
  }
  void mark(std::string_view step) {
    // Without --verbose neither the clock nor the CPU usage is read. Each mark measures from the
    // previous one, so it belongs directly after the step it names.
    if (!opts_.verbose) return;
    const auto now = std::chrono::steady_clock::now();
    opts_.debugf(
        base::Sprintf("get: %s took %s ms (process CPU so far %s ms)", step,
                      fixed1(std::chrono::duration<double, std::milli>(now - last_).count()),
                      fixed1(cpuMillis())));
    last_ = now;
  }

 private:
  static double cpuMillis() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // Seconds and microseconds become milliseconds: 1 s and 500000 µs give 1000 + 500 = 1500. User
    // and system time are added up for the whole process.
    auto ms = [](const timeval& tv) {
      return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
    };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
  }
  static std::string fixed1(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  const globalOpts& opts_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// One run of get: the link source, the link in use, and the once-per-run notes.
struct getRun {
  globalOpts& opts;
  output::Printer printer;
  getLinkSource source;
  bool sessionGiven = false;
  bool sessionNoted = false;
  bool publisherNoted = false;
  // The latest link that passed its check. The publisher notice and the download report read it,
  // so it must be set before either runs.
  std::optional<api::ShareLink> current;
  stepTimer timer{opts};

  // A new link, verified against the CRID as typed before anything else is done with it.
  base::Result<api::ShareLink> nextVerified(const base::Context& ctx) {
    linkResult r = source.next(ctx);
    timer.mark("the link");
    if (!r) return std::unexpected(r.error());
    // Nothing may print, open or fetch the link before this check. On failure inUse and current
    // keep their earlier values.
    base::Error checked = opts.verifyLink(ctx, r->link.ZARN, source.crid());
    timer.mark("the link's check");
    if (checked) return std::unexpected(checked);
    source.inUse = r->origin;
    // A download can ask for more than one link, so the note is limited to the first that did not
    // come from a share.
    if (r->origin != linkFromShare && sessionGiven && !sessionNoted) {
      sessionNoted = true;
      printer.Notef("%s", kSessionNote);
    }
    // Copied before the next line moves the link out; swapping the two would store an emptied
    // link.
    current = r->link;
    return std::move(r->link);
  }

  // The downloader's source of targets. Each call gets and verifies a new link, so a later call
  // does not reuse an earlier grant.
  base::Result<consume::DownloadTarget> mintTarget(const base::Context& ctx) {
    base::Result<api::ShareLink> link = nextVerified(ctx);
    if (!link) return std::unexpected(link.error());
    consume::DownloadTarget target;
    // A link that needs no access grant is fetched directly, with neither an expiry nor an
    // authorizing step.
    if (!consume::NeedsAccessGrant(link->ZARN)) {
      target.URL = link->ZARN;
    } else {
      // Read before the request, so the computed expiry errs on the early side. Asked at 12:00:00,
      // answered at 12:00:02 and open for 60 seconds, the grant is taken to end at 12:01:00, not
      // 12:01:02.
      base::Time before = opts.timeSource().Now();
      base::Result<std::shared_ptr<AccessGrant>> grant = opts.enterPortalGrant(ctx, link->ZARN);
      timer.mark("the portal entry");
      if (!grant) return std::unexpected(grant.error());
      target.URL = (*grant)->ContentURL;
      target.ValidUntil = before.Add(base::kSecond * static_cast<int64_t>((*grant)->OpenSeconds));
      target.Authorize = (*grant)->AuthorizeContentRequest;
    }
    // Shown once per run, and before the target is returned, so the publisher is known before any
    // content is requested.
    if (!publisherNoted) {
      publisherNoted = true;
      printer.PublisherNotice(&*current);
    }
    return target;
  }

  base::Error openInBrowser(const base::Context& ctx) {
    base::Result<api::ShareLink> link = nextVerified(ctx);
    if (!link) return link.error();
    // Printed before the browser is tried, because the error message below refers the user to the
    // link above.
    if (base::Error err = printer.ShareLink(&*link)) return err;
    printer.Notef("Opening it in your browser...");
    if (base::Error err = opts.openBrowser(ctx, link->ZARN)) {
      return base::Errorf(
          "couldn't open your browser: %w. The access link is printed above — open it yourself, or re-run with "
          "--file to download the file",
          err);
    }
    return {};
  }
};

// Standard output as the downloader's stream. From its first write on, an interrupt leaves
// output behind.
class streamWriter final : public base::net::Writer {
 public:
  // Keeps a reference to the note, so the string must outlive this writer.
  streamWriter(output::Writer* w, std::string& interruptNote) : w_(w), interruptNote_(interruptNote) {}
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    // The note changes before the first write, because even a write that fails part way may have
    // left bytes in the output.
    if (!wrote_) {
      interruptNote_ = "the output may be incomplete";
      wrote_ = true;
    }
    return w_->Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

 private:
  output::Writer* w_;
  std::string& interruptNote_;
  bool wrote_ = false;
};

// The folder a download is written to must be there and writable before any link is asked for:
// the file goes in as "<path>.part" and is renamed in the same folder.
base::Error checkDownloadDirectory(const std::string& file) {
  const std::string dir = base::filepath::Dir(file);
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted as the folder.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return base::Errorf("cannot save to %s: the folder %s does not exist; create it, or give --file a path in a "
                          "folder that does",
                          file, dir);
    }
    return base::Errorf("cannot save to %s: %w", file, base::MakePathError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("cannot save to %s: %s is not a folder; give --file a path in a folder", file, dir);
  }
  // Creating and renaming a file in a folder takes both write and search permission on it. The
  // check only gives an early message; conditions can change before the file is saved.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return base::Errorf("cannot save to %s: the folder %s is not writable; give --file a path in a folder you can "
                        "write to",
                        file, dir);
  }
  return {};
}

// A fetch of a share this device published that the edge did not serve: the share's state at the
// service says why (stopped, or not serving yet) and what to run.
base::Error explainOwnShare(const base::Context& ctx, globalOpts& opts, const std::string& crid, base::Error err) {
  // Only failed downloads are explained; other errors, and the empty one after a successful
  // stream, pass straight through. When a lookup below fails, the original error is returned
  // unchanged, and the added explanations wrap it, so tests for its kind still match.
  if (!base::Is(err, consume::ErrDownloadFailed) || ctx.Err()) return err;
  localShareLookup local = lookupLocalShare(ctx, opts, crid);
  // The record must carry exactly this CRID; otherwise advice about a different share could be
  // printed.
  if (!local.share || local.share->CRID != crid) return err;
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return err;
  // The explanation is an extra, so a slow service may delay the download error by at most 3
  // seconds here.
  auto [bounded, cancel] = base::WithTimeout(ctx, base::kSecond * 3);
  base::Result<api::Sharing> sharing = (*client)->Sharing(bounded, crid);
  cancel();
  if (!sharing || sharing->CRID != crid) return err;
  if (sharing->DesiredState == "off") {
    return base::Errorf("%w\n\n  This is your share and it is stopped: run `zarn start %s` to serve it again.", err,
                        crid);
  }
  if (sharing->ConnectionState != "serving") {
    return base::Errorf("%w\n\n  This is your share and it is not serving (%s): `zarn inspect %s` shows why.", err,
                        sharing->ConnectionState, crid);
  }
  // The edge reached the share's tunnel, which could not reach the app behind it.
  if (const auto* status = base::As<consume::LinkStatusError>(err); status != nullptr && status->StatusCode == 502) {
    return base::Errorf("%w\n\n  This is your share and it is serving, but the local app at %s is not answering: "
                        "start it, or check that it listens there.",
                        err, local.share->TargetURL);
  }
  return err;
}

}  // namespace

base::Error runGet(const base::Context& ctx, globalOpts& opts, const std::string& typed, const std::string& file,
                   bool force, bool yes, base::Duration sessionDuration) {
  // Zero stands for "not given". 90s passes, while 1500ms and -5s are refused, because the value
  // is later passed on as whole seconds.
  if (sessionDuration != base::Duration() &&
      (sessionDuration < base::Duration() || sessionDuration.Nanoseconds() % base::kSecond.Nanoseconds() != 0)) {
    return exitcode::UsageError(base::Errorf("--session-duration %s must be a positive whole number of seconds",
                                             sessionDuration.String()));
  }
  base::Result<cridux::Assessment> assessment = cridux::Assess(typed);
  if (!assessment) return assessment.error();
  output::Printer p = opts.printer();
  if (base::Error err = applyCRIDGuards(p, *assessment, config::IsProductionEndpoint(opts.resolvedEndpoint), yes)) {
    return err;
  }
  bool stream = file == "-";
  bool browser = file.empty();
  // Refused before a link is requested, so a piped run without --file mints nothing.
  if (browser && !opts.streams.OutIsTTY) return base::Error(consume::ErrOutputPiped);
  if (!browser && !stream) {
    if (base::Error err = consume::CheckDestination(file, force)) return err;
    if (base::Error err = checkDownloadDirectory(file)) return err;
  }
  // The text for an interrupt before any output exists. streamWriter and the PartCreated callback
  // replace it once that is no longer true.
  opts.interruptNote = browser ? "nothing was opened" : "nothing was downloaded";

  // The values follow the field order of getRun, so a new field there must be matched here. The
  // division is exact after the check above: 5m becomes 300.
  getRun run{opts, p, getLinkSource(opts, *assessment, sessionDuration.Nanoseconds() / base::kSecond.Nanoseconds()), false, false, false, std::nullopt};
  run.sessionGiven = sessionDuration != base::Duration();
  run.timer.start();
  if (browser) return run.openInBrowser(ctx);

  consume::Downloader d;
  d.Doer = opts.httpClient;
  // Refers to run, which is declared before the downloader and so outlives it.
  d.MintTarget = [&run](const base::Context& c) { return run.mintTarget(c); };
  d.Clock = &opts.timeSource();
  if (stream) {
    streamWriter out(opts.streams.Out, opts.interruptNote);
    base::Error err = d.StreamTo(ctx, out).second;
    run.timer.mark("the content request and the body");
    return explainOwnShare(ctx, opts, std::string(run.source.crid()), err);
  }
  // A download cut short leaves no "<path>.part" behind; until one exists nothing was fetched.
  d.PartCreated = [&opts] { opts.interruptNote = "the partial download was removed"; };
  // The count is the size reported to the user below; a failure first goes through
  // explainOwnShare, which may add why the user's own share was not served.
  base::Result<uint64_t> n = d.SaveTo(ctx, file, force);
  run.timer.mark("the content request and the body");
  if (!n) return explainOwnShare(ctx, opts, std::string(run.source.crid()), n.error());
  (void)p.Downloaded(&*run.current, file, static_cast<int64_t>(*n));
  return {};
}

std::unique_ptr<Command> getCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("get <CRID>", "Fetch what a CRID points to");
  cmd->long_help = std::string(kGetLong);
  cmd->example = std::string(kGetExample);
  cmd->args = exactArgs(1);
  struct getFlags {
    std::string file;
    bool force = false;
    bool yes = false;
    base::Duration sessionDuration;
  };
  // The flags write through raw pointers into this struct, and the copy captured by run keeps it
  // alive until the command is gone.
  auto f = std::make_shared<getFlags>();
  cmd->Flags().StringVar(&f->file, "file", "",
                         "download to this path instead of opening a browser (\"-\" = raw bytes to stdout)");
  cmd->Flags().BoolVar(&f->force, "force", false, "allow --file to replace an existing file");
  cmd->Flags().DurationVar(&f->sessionDuration, "session-duration", base::Duration(),
                           "session lifetime after access starts, e.g. 5m or 1h (default: service policy)");
  cmd->Flags().BoolVar(&f->yes, "yes", false, "proceed without confirmation, including sending a test CRID to production");
  cmd->run = [&opts, f](Command& c, const Args& args) -> base::Error {
    // Tells an empty --file from an absent one. Otherwise --file "" would look like no flag at all
    // and open a browser.
    bool fileGiven = c.Flags().Changed("file");
    if (fileGiven && f->file.empty()) {
      return exitcode::UsageError(base::NewError("--file needs a path, or \"-\" to stream to stdout"));
    }
    bool json = opts.resolvedFormat == output::kFormatJSON;
    if (f->file == "-" && json) {
      return exitcode::UsageError(
          base::NewError("--file - streams the raw file bytes to stdout and can't be combined with --output json"));
    }
    if (f->file.empty() && json) {
      return exitcode::UsageError(base::NewError(
          "browser opening isn't available with --output json — use --file to download, or `zarn share --output "
          "json` for the link"));
    }
    return withCRIDLengthHint(runGet(c.Context(), opts, args[0], f->file, f->force, f->yes, f->sessionDuration),
                              args[0]);
  };
  return cmd;
}

}  // namespace cli::cmd

namespace cli::cmd {

// A failure to find the state directory is returned as a key object with a Reason, not as null.
// onDemandKeySource turns that Reason into errNoDeviceKey, so the request can still be judged by
// its first answer.
std::shared_ptr<DeviceKey> readDeviceStaticPrivateKey(const base::Context& ctx, globalOpts& opts) {
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) {
    auto key = std::make_shared<DeviceKey>();
    // Separates a machine without any state from one whose state directory could not be worked
    // out, so the logged reason tells the two apart.
    key->Reason = std::string(base::Is(dir.error(), local::state::ErrNoDefaultStateDir)
                                  ? local::state::kNoDeviceKeyNoState
                                  : local::state::kNoDeviceKeyUnreadable);
    return key;
  }
  return opts.neighbours.ReadDeviceStaticPrivateKey(ctx, *dir, opts.resolvedSupervision);
}

}  // namespace cli::cmd
