// The printer through which every command reports its result, and the helpers all result
// shapes share: the standard streams, the colour and ASCII decisions, the three output modes
// (text, JSON, quiet), the JSON documents, the note and warning lines on standard error,
// styles, the wording of times and durations, the quoting of text that people or the service
// wrote, and the publisher status text.
//
//   output::Printer p = output::New(streams, format, color, ascii, quiet, clock);
//   p.Warnf("the daemon did not answer within %s", wait);
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace base::json {
class Writer;
}

namespace cli::api {
struct AccessRequestList;
struct AllowedPasskey;
struct ConsumerManagementResult;
struct Identity;
class PasskeyRemovalError;
struct Published;
struct ResourcePage;
struct Sharing;
struct Preview;
struct Publisher;
struct PublisherStripeAccount;
enum class StripeDisconnectOutcome : int;
struct ResourceSummary;
struct ShareLink;
}  // namespace cli::api

namespace sdk::zarn {
struct ConsumerAccessPolicy;
}  // namespace sdk::zarn

namespace cli::accessrules {
class Definition;
struct Snapshot;
}  // namespace cli::accessrules

namespace cli::output {

// "text" or "json"; anything else is refused by ValidFormat.
using Format = std::string;
inline constexpr std::string_view kFormatText = "text";
inline constexpr std::string_view kFormatJSON = "json";

// True for exactly "text" and "json" (case-sensitive).
bool ValidFormat(std::string_view format);

// A destination of bytes that reports a failed write (EPIPE, ENOSPC, ...) as an error.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or returns why it could not.
  virtual base::Error Write(std::string_view data) = 0;
};

// Writes to a file descriptor, retrying short writes and EINTR; a failure carries its errno.
class FDWriter final : public Writer {
 public:
  FDWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Error Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Writes to a std::ostream (a string stream in tests); a stream in a failed state fails.
class OStreamWriter final : public Writer {
 public:
  explicit OStreamWriter(std::ostream* os) : os_(os) {}
  base::Error Write(std::string_view data) override;

 private:
  std::ostream* os_;
};

// An unbuffered std::ostream over a Writer, for code that writes to streams (the command-line
// framework's help and version output). A failed write sets the stream's badbit.
std::unique_ptr<std::ostream> NewOStream(Writer* w);

// The process's three standard streams, each with whether it is a terminal. Made once at start
// and shared by everything; the streams belong to the process.
struct Streams {
  std::istream* In = nullptr;
  Writer* Out = nullptr;
  Writer* Err = nullptr;
  bool InIsTTY = false;
  bool OutIsTTY = false;
  bool ErrIsTTY = false;
};

// The process's standard input, output and error, each tested for being a terminal.
Streams Detect();

// Whether to colour a stream: "never" gives false, "always" true, and any other mode (only
// "auto" gets this far) true exactly when the stream is a terminal and NO_COLOR is not set at
// all (an empty NO_COLOR counts as set). Without an environment NO_COLOR counts as unset.
bool ResolveColor(std::string_view mode, bool is_tty, const base::env::Env* env);

// Whether to fall back to ASCII glyphs: the first of LC_ALL, LC_CTYPE and LANG that is set and
// not empty decides, and ASCII is on when its value, lower-cased, names neither "utf-8" nor
// "utf8". With none of them (or no environment) ASCII is off.
bool ResolveASCII(const base::env::Env* env);

// Holds one block of tab-separated cells and, when flushed, writes it with every column padded
// to its widest cell plus two spaces (the text after a line's last tab is not padded). Columns
// are measured over consecutive lines that have them, in runes; escape bytes count.
class aligner final : public Writer {
 public:
  explicit aligner(Writer* dst) : dst_(dst) {}
  base::Error Write(std::string_view data) override;
  // Writes the block line by line, stopping at the first failure, and empties it.
  base::Error flush();

 private:
  Writer* dst_;
  std::string buf_;
};

// A writer with a sticky first error: after a failed write nothing more is written, and flush
// (which flushes the aligner it writes through, if any) returns that first error.
class errWriter {
 public:
  explicit errWriter(Writer* w) : w_(w) {}
  explicit errWriter(aligner* a) : w_(a), aligner_(a) {}
  template <class... Args>
  void printf(std::string_view format, const Args&... args) {
    write(base::Sprintf(format, args...));
  }
  void write(std::string_view s);
  base::Error flush();
  const base::Error& err() const { return err_; }

 private:
  Writer* w_;
  aligner* aligner_ = nullptr;
  base::Error err_;
};

// A name or text that a person chose: written in JSON with every non-printable rune (and
// U+FFFD, which also stands for each invalid byte) as a \u escape, so that a line feed in a
// publisher name reads \u000a. The document's HTML escaping applies on top.
struct escapedJSONString {
  std::string value;
  // The JSON string literal, quotes included, before HTML escaping.
  std::string JSON() const;
  void WriteTo(base::json::Writer& w) const;
};

// The "publisher" member: the escaped name when there is one, and whether it is verified.
void writePublisher(base::json::Writer& w, const api::Publisher& p);
// The member key with the time, left out when the time is absent or zero.
void writeOptionalTime(base::json::Writer& w, std::string_view key, const std::optional<base::Time>& t);

// The "consumer_access" member: the policy with its credit price ("credits", left out at 0).
void writeConsumerAccess(base::json::Writer& w, const sdk::zarn::ConsumerAccessPolicy& policy, int64_t credits);

// The member with the escaped text, left out when the text is empty.
void writeEscapedOmitEmpty(base::json::Writer& w, std::string_view key, const std::string& v);
// The member with the list of strings, [] when empty.
void writeStringList(base::json::Writer& w, std::string_view key, const std::vector<std::string>& items);
// A resource's "private" through "status"; with typeAndStatusAlways those two are written even
// when empty.
void writeResourceCore(base::json::Writer& w, const api::ResourceSummary& r, bool typeAndStatusAlways);
// A resource's "created_at", "expires_at" and "publisher".
void writeResourceTail(base::json::Writer& w, const api::ResourceSummary& r);

// A local share as inspect shows it: the service's sharing state and the daemon's own view.
struct SharingInspection {
  std::string Target;
  // The service's sharing state; an inspection without one is incomplete.
  const api::Sharing* Sharing = nullptr;
  std::string DaemonState;
  std::optional<base::Time> LastTransition;
  std::string FailureCategory;
  std::string FailureCode;
  int64_t RetryAttempt = 0;
  std::optional<base::Time> NextRetryAt;
  std::string TargetHealth;
};

// What the publisher command did to the profile.
enum class PublisherChange { kShown = 0, kSet = 1, kCleared = 2 };

class Printer {
 public:
  // The pending terms notice, written as "terms_notice" into the share and publish documents.
  std::string TermsNotice;

  Writer* out = nullptr;
  Writer* err = nullptr;
  bool outTTY = false;
  bool color = false;
  bool ascii = false;
  bool quiet = false;
  Format format;
  std::function<base::Time()> now;

  bool json() const { return format == kFormatJSON; }

  // "Warning:" (yellow with colour), a space, the redacted text and a newline on standard
  // error. A failed write is dropped.
  template <class... Args>
  void Warnf(std::string_view fmt, const Args&... args) const {
    warn(base::Sprintf(fmt, args...));
  }
  // The redacted text and a newline on standard error, dimmed with colour. A failed write is
  // dropped.
  template <class... Args>
  void Notef(std::string_view fmt, const Args&... args) const {
    note(base::Sprintf(fmt, args...));
  }
  void warn(const std::string& text) const;
  void note(const std::string& text) const;

  // The request command's answer as one JSON document in every output mode, HTML escaping
  // off: {"status", "headers", "body"}, where body is raw JSON given as it came.
  base::Error RequestEnvelope(int64_t status, const std::map<std::string, std::string>& headers,
                              std::string_view body) const;

  // Links and publishers (links.cpp).
  base::Error ShareLink(const api::ShareLink* link) const;
  base::Error WorksOnce(const api::ShareLink* link) const;
  base::Error Downloaded(const api::ShareLink* link, std::string_view path, int64_t bytes) const;
  void PublisherNotice(const api::ShareLink* link) const;
  base::Error PublisherProfile(const api::Publisher* publisher, PublisherChange change) const;
  base::Error SignedIdentity(const api::ResourceSummary* resource) const;
  base::Error OriginHeader(const api::ResourceSummary* resource) const;
  base::Error Preview(const api::Preview* preview) const;
  base::Error Retargeted(int64_t count) const;

  // Publishing and resource status (resources.cpp).
  base::Error Publish(const api::Published& published) const;
  base::Error PublishSetupFailure(const api::Published& published) const;
  base::Error PublishLinkFailure(const api::Published& published) const;
  base::Error SharingStatus(std::string_view target, const api::Sharing& sharing) const;
  base::Error Sharing(std::string_view target, const api::Sharing& sharing) const;
  base::Error InspectSharing(const SharingInspection* inspection) const;
  base::Error ResourceStatus(const api::ResourceSummary& resource) const;
  base::Error List(const api::ResourcePage& page) const;
  base::Error Delete(std::string_view id, bool alreadyGone) const;

  // Access requests, grants and consumer access (access.cpp).
  base::Error AccessRequests(const api::AccessRequestList* list, std::string_view crid) const;
  base::Error AccessRequestsSetting(const api::ResourceSummary* resource, std::string_view address) const;
  base::Error Approved(std::string_view crid, const api::AllowedPasskey* person) const;
  base::Error Denied(std::string_view crid, std::string_view deviceIDOrCode) const;
  base::Error RemovalOutcome(const api::PasskeyRemovalError* removal) const;
  base::Error Grants(const api::ResourceSummary& resource) const;
  base::Error ConsumerManagement(const api::ConsumerManagementResult& result) const;

  // Shared by the two files above.
  base::Error publishFailure(const api::Published& published, std::string_view code) const;
  base::Error sharing(std::string_view target, const api::Sharing& s, bool withPublisher) const;
  void resourceStatusRows(errWriter& w, const api::ResourceSummary& r, bool withGrants) const;
  void publisherRows(errWriter& w, std::string_view name, bool verified,
                     const std::optional<base::Time>& created) const;
  void notefMore(std::string_view cursor) const;
  void requestGuidance(errWriter& w, std::string_view crid, std::string_view address) const;

  // Identity and account (account.cpp).
  bool WhoAmIRendersDeviceKey() const;
  base::Error WhoAmI(const api::Identity& identity, std::string_view devicePublicKey,
                     std::string_view keyStorageName, std::string_view keyStorageDescription) const;
  base::Error Login(const api::Identity& identity) const;
  base::Error Account(std::string_view ownerID, std::string_view accountID, std::string_view status,
                      std::string_view message) const;

  // Paid access and payments (account.cpp).
  base::Error PaidAccessReady(std::string_view crid, std::string_view link, int64_t version) const;
  base::Error PublisherPayments(std::string_view onboardingURL) const;
  base::Error PublisherStripeAccount(const api::PublisherStripeAccount& account) const;
  base::Error PublisherStripeDisconnected(api::StripeDisconnectOutcome outcome) const;

  // Access rules (rules.cpp).
  base::Error AccessRuleCapabilities() const;
  base::Error AccessRules(const accessrules::Snapshot& snapshot) const;
  base::Error AccessRule(const accessrules::Definition& rule) const;

  // One JSON document on standard output, two-space indentation and a final newline; the
  // callback writes the value. writeJSON escapes "<", ">" and "&".
  base::Error writeJSON(const std::function<void(base::json::Writer&)>& value) const;
  base::Error writeJSONWith(const std::function<void(base::json::Writer&)>& value, bool escapeHTML) const;

  // Styles: ESC[code m, the text and ESC[0m with colour on and a non-empty text; else the text.
  std::string style(std::string_view code, std::string_view text) const;
  std::string bold(std::string_view text) const { return style("1", text); }
  std::string dim(std::string_view text) const { return style("2", text); }
  std::string green(std::string_view text) const { return style("32", text); }
  std::string yellow(std::string_view text) const { return style("33", text); }
  // "UNVERIFIED", bold then yellow.
  std::string unverifiedLabel() const;
  // "Error:", red then bold.
  std::string errorLabel() const;
  std::string dash() const { return ascii ? "-" : "\u2014"; }
  std::string ellipsis() const { return ascii ? "..." : "\u2026"; }

  // Times and durations; each reads the clock afresh.
  base::Time nowTime() const;
  static std::string formatDuration(base::Duration d);
  std::string relativeTime(base::Time t) const;
  std::string formatExpiry(base::Time t) const;
  std::string expiresIn(base::Time t) const;
  std::string listExpires(const std::optional<base::Time>& t) const;
  static std::string createdDate(const std::optional<base::Time>& t);
  std::string createdText(const std::optional<base::Time>& t) const;

  // Quoting of names that people typed.
  struct Quoted {
    std::string text;
    bool cut = false;
  };
  Quoted quotedPublisherName(std::string_view name) const;
  std::string publisherName(std::string_view name) const;
  std::string escapedPublisherName(std::string_view name) const;
  std::string previewText(std::string_view text) const;
  static std::string consumerTerminalText(std::string_view text);
  // A reason the service sent, made fit for one line (see ServiceReason below).
  std::string ServiceReason(std::string_view reason) const;

  // The display name and note of a publisher name.
  std::pair<std::string, std::string> publisherParts(std::string_view name) const;
  std::string publisherStatus(std::string_view name, bool verified) const;
};

// The one-line wording of a rule: its mode's label and its settings, joined by " \u00b7 ".
std::string AccessRuleSummary(const accessrules::Definition& rule);
// A rule duration text in words ("90 minutes", "14 days"); a text that does not parse is
// returned as it is.
std::string ruleDuration(std::string_view text);
// The access modes joined by ", " with " or " before the last.
std::string AccessModeChoices();
// One line per access mode: two spaces, the mode padded to 15 columns, its description.
std::string AccessModeHelp();

// A printer for the streams: Out, Err and OutIsTTY from streams; no clock means the system's.
Printer New(const Streams& streams, const Format& format, bool color, bool ascii, bool quiet,
            std::function<base::Time()> now = nullptr);

// A service reason cleaned for the terminal: invalid bytes and non-printable runes become
// U+FFFD, white space becomes single spaces, trimmed, cut to 256 runes with the ellipsis
// appended.
std::string cleanServiceReason(std::string_view reason, std::string_view ellipsis);

}  // namespace cli::output
