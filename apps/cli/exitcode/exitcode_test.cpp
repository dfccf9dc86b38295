/*
 * Holds the mapping from errors to exit statuses to a written copy of the contract. The first test
 * walks allRows() and kContract side by side, comparing place, text and declaration, and sends the
 * kind of each declared row through FromError. The second gives FromError whole chains, several of
 * them carrying two errors with different statuses, which pins the order between the tables and
 * also covers checks that have no row, such as cancellation. The last covers UsageError, whose
 * result must keep the text and the chain of what it wraps. No test changes shared state, so they
 * can run in any order.
 */
#include "apps/cli/exitcode/exitcode.h"

#include <gtest/gtest.h>

#include "apps/cli/api/service_error.h"
#include "apps/cli/connector/state/access_rules.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/consume/errors.h"
#include "base/format.h"
#include "base/http/url.h"
#include "connector/agentstate/agentstate.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"

namespace cli::exitcode {
namespace {

// Builds the error of a service answer from the two fields the cases vary, the status and the
// service's code. The code counts as well as the status: the cases below expect 5 for 400 with
// "Revoked" but 8 for 400 with "invalid_input". When the code is left out, the status alone has to
// decide, as with 401 giving 4.
base::Error serviceError(int64_t status, std::string code = "") {
  api::Error e;
  e.StatusCode = status;
  e.Code = std::move(code);
  return base::Error(std::make_shared<const api::Error>(std::move(e)));
}

// Every row of every table, in the order FromError consults them: the text of the error kind
// the row names and the status it gives. Rows marked pending name kinds of modules this build
// does not have yet; they must match nothing until those modules declare them.
[[maybe_unused]] constexpr bool kPending = true;
// The expectation for one Row. It carries the literal text instead of a reference to the error, so
// a reworded message fails the test even when its status is unchanged. A row written with two
// members has pending false, which means the kind must be declared in this build.
struct ContractRow {
  const char* text;
  int status;
  bool pending = false;
};
// Compared with allRows() by index, so a row added to, moved in or taken out of a lookup table
// needs the same change at the same place here; one missing row shifts every row after it. The
// text is no unique key: "zarn: agent registration disabled" stands here twice, both times with 6,
// and only the position tells the two apart. The statuses are spelled with the constants of the
// header, so this table pins which constant a kind gets, while the plain numbers in OrderAndKinds
// pin the values themselves.
const ContractRow kContract[] = {
    // Host conditions.
    {"directory is writable by other users", kConfig},
    {"no systemd user manager is reachable from this session", kConfig},
    // The command-line table.
    {"access rules are local until this device is linked to an account", kRefused},
    {"access rules changed; reload before retrying", kConflict},
    {"access rules belong to another account or deployment; use that profile", kConfig},
    {"access rules file is damaged or unreadable", kConfig},
    {"access rule not found", kNotFound},
    {"more than one access rule has this name; use its ID", kUsage},
    {"an access rule with this name already exists", kInvalidInput},
    {"access rules exceed the 100-rule or size limit", kInvalidInput},
    {"access rule has settings from a newer Zarn app and cannot be changed or used here", kInvalidInput},
    {"account sign-in needs local port 8765; close the other sign-in and retry", kConfig},
    {"account sign-in requires a trusted HTTPS endpoint", kConfig},
    {"account sign-in was canceled", kCredentials},
    {"cli: test CRID sent to the production endpoint without --yes", kUsage},
    {"cli: input cannot be a resource identifier", kInvalidInput},
    {"this output is piped, and a browser is only opened on a terminal. Add --file <path> to download the file (--file "
     "- streams the raw bytes), or use `zarn share` to print an access link",
     kUsage},
    {"the destination already exists", kConflict},
    {"this target is already published with other access settings", kConflict},
    {"this service does not report signed identity support", kBadAnswer},
    {"this target is already published with a different origin header or value, or with none, and publishing again "
     "does not change it. Nothing was changed. Run `zarn list` to find its CRID, then set the header with `zarn "
     "origin-header set <CRID> <name>`, or publish again without --origin-header to keep the one it has",
     kConflict},
    {"no approved person has that device id", kNotFound},
    {"this service does not offer access requests yet", kUnavailable},
    {"the access link expired before the download finished, even after requesting a fresh one — try again", kNotFound},
    {"the download host could not be reached", kUnavailable},
    {"cannot load account sign-in settings", kUnavailable},
    {"account sign-in is temporarily unavailable", kUnavailable},
    {"account sign-in could not complete; run the command again", kUnavailable},
    {"the download failed", kBadAnswer},
    {"the service answered with a link this command won't open", kBadAnswer},
    {"this machine is not set up to verify Zarn links — set ZARN_DEPLOYMENT to your deployment settings file", kConfig},
    {"your deployment settings do not allow this link — confirm the deployment with its operator before trying again",
     kConfig},
    {"this CRID needs a newer version of the CLI — update zarn, then try again", kConfig},
    {"the access link failed its safety check, so it was discarded and nothing was downloaded. Try again; if it keeps "
     "happening, stop and contact whoever shared the CRID with you",
     kVerification},
    {"the service declined to grant access to this content — share the CRID again for a fresh link; if it keeps "
     "happening, contact whoever shared the CRID with you",
     kRefused},
    {"the service is busy right now — try again in a moment", kUnavailable},
    {"this CRID was not found, or this device is not allowed to open it", kNotFound},
    {"this resource was closed and can no longer be opened", kNotFound},
    {"the service can't give a link for this CRID right now — try again later", kUnavailable},
    {"the service did not answer — check your network connection, then try again later", kUnavailable},
    {"the publisher of this resource is offline — try again later", kUnavailable},
    {"there are too many requests for links right now — try again later", kRateLimited},
    {"the service did not accept this request — update zarn, then try again", kInvalidInput},
    {"the link for this CRID was refused because the service's answer failed its safety check. Nothing was opened or "
     "downloaded. Try again; if it keeps happening, stop and contact whoever shared the CRID with you",
     kVerification},
    {"cli: no Zarn API key configured", kCredentials},
    {"cli: the configured value does not look like a Zarn API key", kCredentials},
    {"cli: registered device enrollment is not owner-scoped", kCredentials},
    {"cli: external enrollment token file is unusable", kCredentials},
    {"cli: ZARN_API_KEY and ZARN_API_KEY_FILE cannot both be set", kConflict},
    {"cli: registered device state belongs to a different Zarn account", kConflict},
    {"cli: invalid profile name", kConfig},
    {"cli: invalid config file", kConfig},
    {"cli: config files must not contain an API key", kConfig},
    // The connector-resource table.
    {"connector resource response failed durable-state verification", kVerification},
    {"connector resource conflicts with durable local state", kConflict},
    {"connector resource was deliberately retired", kConflict},
    {"zarn: invalid native Connector resource request", kInvalidInput},
    {"zarn: Connector resource request rejected", kInvalidInput},
    {"zarn: Connector resource identity rejected", kCredentials},
    {"zarn: Connector resource entitlement denied", kRefused},
    {"zarn: Connector resource quota exceeded", kRefused},
    {"zarn: Connector resource identity conflict", kConflict},
    {"zarn: Connector resource rate limited", kRateLimited},
    {"zarn: Connector resource temporarily unavailable", kUnavailable},
    {"zarn: invalid native Connector resource response", kBadAnswer},
    {"connector resource state is unusable", kGeneral},
    // The connector, daemon and device-agent table.
    {"Zarn share daemon is already running", kConflict},
    {"share daemon belongs to another state namespace; use a dedicated runtime directory and retry", kConflict},
    {"Zarn local sharing requires direct egress", kConfig},
    {"local share resource is permanently unavailable", kNotFound},
    {"share daemon job is refused; use start, restart or publish with this Zarn version to replace it", kUnavailable},
    {"share daemon is externally supervised and is not running; start it with 'zarn daemon run --supervision external' "
     "and retry",
     kUnavailable},
    {"share daemon cannot confirm its state namespace; restart it with this Zarn version and retry", kUnavailable},
    {"a native share daemon is running at another or not-yet-ready socket; wait for startup or restart its owner "
     "before retrying",
     kUnavailable},
    {"runtime supervision", kConfig},
    {"local share account owner conflicts with the native identity namespace", kConflict},
    {"local share registry version is unsupported", kConfig},
    {"no default zarn sharing state directory", kConfig},
    {"Zarn Connector Hub configuration", kConfig},
    {"Zarn Connector native session configuration", kConfig},
    {"zarn: credential recovered; assignment refresh required", kUnavailable},
    {"zarn: device credential missing from agent state", kCredentials},
    {"zarn: agent credential recovery required", kCredentials},
    {"zarn: endpoint never replied", kUnavailable},
    {"zarn: invalid register config", kConfig},
    {"zarn: agent binding persistence failed", kGeneral},
    {"zarn: native completion candidate durability is unknown", kGeneral},
    {"zarn: agent state setup lock failed", kGeneral},
    {"zarn: registration key rejected", kCredentials},
    {"zarn: bootstrap setup key already consumed", kCredentials},
    {"zarn: registration completion identity rejected", kCredentials},
    {"zarn: agent identity conflict", kConflict},
    {"zarn: registration completion credential conflict", kConflict},
    {"zarn: agent registration disabled", kRefused},
    {"zarn: device key quota exceeded", kRefused},
    {"zarn: registration rate limited", kRateLimited},
    {"zarn: assigned-cell registration recovery required", kUnavailable},
    {"zarn: assignment ticket expired", kUnavailable},
    {"zarn: registration completion unavailable", kUnavailable},
    {"zarn: registration completion recovery required", kUnavailable},
    {"zarn: registration input invalid", kInvalidInput},
    {"zarn: registration completion request rejected", kInvalidInput},
    {"zarn: assignment ticket invalid", kBadAnswer},
    {"zarn: registration reply malformed", kBadAnswer},
    {"zarn: registration key kind disallowed", kBadAnswer},
    {"zarn: assignment enrollment key rejected", kCredentials},
    {"zarn: enrollment token already consumed; one-shot enrollment tokens are single-use, so mint a new enrollment "
     "token and retry",
     kCredentials},
    {"zarn: assignment identity rejected", kCredentials},
    {"zarn: recovery credential rejected", kCredentials},
    {"zarn: credential recovery identity rejected", kCredentials},
    {"zarn: credential recovery horizon expired", kCredentials},
    {"zarn: revoke current device credential before recovery", kConflict},
    {"zarn: credential recovery candidate conflict", kConflict},
    {"zarn: credential recovery request rejected", kInvalidInput},
    {"zarn: credential recovery rate limited", kRateLimited},
    {"zarn: credential recovery unavailable", kUnavailable},
    {"zarn: credential replacement unavailable", kUnavailable},
    {"zarn: credential recovery assignment requires operator recovery", kUnavailable},
    {"zarn: credential recovery grant rejected", kUnavailable},
    {"zarn: credential recovery retry required", kUnavailable},
    {"zarn: credential recovery response invalid", kBadAnswer},
    {"zarn: assignment request rejected", kInvalidInput},
    {"zarn: agent registration disabled", kRefused},
    {"zarn: agent assignment quota exceeded", kRefused},
    {"zarn: assignment rate limited", kRateLimited},
    {"zarn: cell assignment unavailable", kUnavailable},
    {"zarn: cell reassignment in progress", kUnavailable},
    {"zarn: cell assignment recovery required", kUnavailable},
    {"zarn: assignment lease expired", kUnavailable},
    {"zarn: assignment response invalid", kBadAnswer},
    // The service SDK after the service error.
    {"zarn: invalid client config", kConfig},
    {"zarn: credential state not found", kCredentials},
    {"zarn: insecure credential state permissions", kCredentials},
    {"zarn: invalid resource request", kInvalidInput},
    {"zarn: invalid portal request", kInvalidInput},
    {"zarn: invalid publisher name", kInvalidInput},
    {"zarn: invalid API response", kBadAnswer},
};

// Takes the rows from the code and the expectations from kContract, and checks each pair in two
// steps: first that the row names the expected error, then that this error, sent through the full
// FromError, ends in the expected status.
TEST(ExitCodeTest, EveryRowInOrderMapsItsKindToItsStatus) {
  const std::vector<Row> rows = allRows();
  // Must be an ASSERT: the loop below runs to rows.size() and indexes kContract with the same i,
  // so a longer rows would read past the end of the array.
  ASSERT_EQ(rows.size(), std::size(kContract));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const ContractRow& want = kContract[i];
    // Adds the expected text to every failure inside this pass, since the status comparison below
    // would otherwise report two bare numbers.
    SCOPED_TRACE(want.text);
    // Checked before the status, because a swap of two neighbours with the same status, such as
    // two kUnavailable rows, would not show in the status at all. The text reveals it.
    EXPECT_EQ(row.Text(), want.text) << "row " << i;
    // Works in both directions: a row expected to be declared must point to a kind or a value, and
    // one marked pending must not. Once a module declares a pending kind, the mark in kContract
    // has to go too.
    EXPECT_EQ(row.Declared(), !want.pending);
    // An undeclared row has neither a kind nor a value, so there is no error to build from it, and
    // the wrapping below would dereference a null pointer.
    if (!row.Declared()) continue;
    // The kind in, wrapped as commands return it; a row shadowed by an earlier one fails here.
    const base::Error err =
        row.kind != nullptr ? base::Errorf("open thing: %w", *row.kind) : base::Errorf("open thing: %w", *row.value);
    // Asks FromError and does not read row.status, so the checks that run ahead of this row's own
    // table take part. If one of them also recognises the kind and gives another status, this
    // comparison fails although the row itself is right.
    EXPECT_EQ(FromError(err), want.status);
  }
}

// Covers what a walk over single rows can't show: which check wins when a chain holds several
// errors, and the statuses that come from a type, a service answer or a network failure. The
// wanted statuses are plain numbers on purpose of the check, since scripts see the numbers:
// changing a constant in the header fails here, while kContract would follow the change.
TEST(ExitCodeTest, OrderAndKinds) {
  // Nests a refused connection the way a failed request reports it: the errno inside a dial
  // message, and that inside a URLError. The case that uses it adds a "whoami" wrapper on top, so
  // the status 11 is reached only by looking through the whole chain.
  base::Error refused = base::Errorf("dial tcp 127.0.0.1:1: %w", base::Errno(ECONNREFUSED));
  base::Error url_err = base::MakeError<base::http::URLError>("Get", "https://127.0.0.1:1/v1/me", refused);
  // Where a case holds two errors, the wanted status tells which check ran first. In the clean-up
  // case the lock error, 1 by its row, comes first in the join, yet the answer is 7 from the
  // destination error, because the command-line table is consulted before the connector table; the
  // position in the join does not decide. In the same way a 409 gives 7 although
  // ErrInvalidAPIResponse, 10 by its row, is wrapped ahead of it, and a cancellation around a
  // deadline gives 130, not the 11 of the deadline alone.
  struct Case {
    const char* name;
    base::Error err;
    int want;
  } cases[] = {
      {"no error", base::Error(), 0},
      {"unrecognised", base::NewError("read hidden input: bad terminal"), 1},
      {"usage around a 404", UsageError(base::Errorf("bad: %w", serviceError(404))), 2},
      {"invalid input around a 404", base::MakeError<invalidInputError>("a valid CRID is required", serviceError(404)),
       8},
      {"not implemented", base::MakeError<notImplementedError>("no daemon in this build"), 1},
      {"verification", base::MakeError<verificationError>("link failed", base::NewError("sig")), 12},
      {"cancelled around a deadline", base::Errorf("%w: %w", base::ErrCanceled, base::ErrDeadlineExceeded), 130},
      {"deadline", base::Errorf("wait: %w", base::ErrDeadlineExceeded), 11},
      {"joined primary and clean-up, cli row first",
       base::Join({base::Error(sdk::zarn::ErrAgentStateSetupLock), base::Error(consume::ErrDestinationExists)}), 7},
      {"joined, connector row before the service error",
       base::Join({serviceError(404), base::Error(sdk::zarn::ErrDeviceCredentialMissing)}), 4},
      {"400 Revoked", serviceError(400, "Revoked"), 5},
      {"400 invalid_input", serviceError(400, "invalid_input"), 8},
      {"401", serviceError(401), 4},
      {"410", serviceError(410), 5},
      {"418", serviceError(418), 8},
      {"502", serviceError(502), 10},
      {"503", serviceError(503), 11},
      {"service error before SDK kind", base::Errorf("%w: %w", sdk::zarn::ErrInvalidAPIResponse, serviceError(409)), 7},
      {"connection refused", base::Errorf("whoami: %w", url_err), 11},
      {"CRID parser", base::Errorf("parse: %w", sdk::crid::ErrChecksumMismatch), 8},
      {"piped browser refusal", base::Error(consume::ErrOutputPiped), 2},
      {"temporary links disabled", base::Error(sdk::zarn::ErrTemporaryAccessLinksDisabled), 11},
      {"TPM not responding before a CRID kind",
       base::Join({base::Errorf("seal: %w", connector::agentstate::ErrTPMNotResponding),
                   base::Error(sdk::zarn::ErrNoCRIDToVerify)}),
       11},
      {"registration disabled by the exchange", base::Error(sdk::zarn::ErrAgentRegistrationDisabled), 6},
      {"unsafe directory before the credential-state kind it explains",
       base::MakeError<local::state::UnsafeDirectoryError>(
           "/srv", 0777, false, base::Errorf("open: %w", sdk::zarn::ErrInsecureCredentialStatePermissions)),
       3},
      {"damaged access-rule file",
       base::MakeError<local::state::AccessRulesFileError>("/s/access_rules.json", base::NewError("bad"), false),
       3},
      {"agent state envelope, after every row",
       base::Errorf("open: %w: %w", local::state::ErrAgentStateEnvelope, base::NewError("sealed by another host")),
       3},
  };
  // EXPECT lets the remaining cases run after a failure, which helps when a changed order breaks
  // several at once. The name is needed in the message because all cases fail on this same line.
  for (const Case& c : cases) EXPECT_EQ(FromError(c.err), c.want) << c.name;
}

// Checks the wrapper itself, apart from the status 2 that OrderAndKinds expects for it: wrapping
// must neither invent an error nor alter or hide the one it is given.
TEST(ExitCodeTest, UsageErrorKeepsTextAndChain) {
  // An empty error has to stay empty, so that a caller can wrap a result without testing it first.
  // Otherwise a successful command would end with a usage status.
  EXPECT_FALSE(UsageError(base::Error()));
  base::Error err = UsageError(base::Errorf("wrap: %w", sdk::zarn::ErrInvalidClientConfig));
  // The whole text is compared, so a prefix added by the wrapper would fail here. The "wrap: "
  // part belongs to the inner error.
  EXPECT_EQ(err.Message(), "wrap: zarn: invalid client config");
  // The inner kind stays reachable through Unwrap. This kind has a row of its own with status 3,
  // so FromError has to test for a usage error before it consults that row.
  EXPECT_TRUE(base::Is(err, sdk::zarn::ErrInvalidClientConfig));
}

}  // namespace
}  // namespace cli::exitcode
