#include "apps/cli/exitcode/exitcode.h"

#include <gtest/gtest.h>

#include "apps/cli/api/service_error.h"
#include "apps/cli/consume/errors.h"
#include "base/format.h"
#include "base/http/url.h"
#include "connector/agentstate/agentstate.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"

namespace cli::exitcode {
namespace {

base::Error serviceError(int64_t status, std::string code = "") {
  api::Error e;
  e.StatusCode = status;
  e.Code = std::move(code);
  return base::Error(std::make_shared<const api::Error>(std::move(e)));
}

TEST(ExitCodeTest, EveryDeclaredRowMapsToItsStatusThroughWrapping) {
  int live = 0;
  for (const Row& row : allRows()) {
    if (row.kind == nullptr) continue;
    ++live;
    base::Error wrapped = base::Errorf("open thing: %w", *row.kind);
    EXPECT_EQ(FromError(wrapped), row.status) << row.kind->Text();
  }
  EXPECT_GT(live, 80);
}

TEST(ExitCodeTest, OrderAndKinds) {
  base::Error refused = base::Errorf("dial tcp 127.0.0.1:1: %w", base::Errno(ECONNREFUSED));
  base::Error url_err = base::MakeError<base::http::URLError>("Get", "https://127.0.0.1:1/v1/me", refused);
  struct Case {
    const char* name;
    base::Error err;
    int want;
  } cases[] = {
      {"no error", base::Error(), 0},
      {"unrecognised", base::NewError("read hidden input: bad terminal"), 1},
      {"usage around a 404", UsageError(base::Errorf("bad: %w", serviceError(404))), 2},
      {"invalid input around a 404", base::MakeError<invalidInputError>("a valid CRID is required", serviceError(404)), 8},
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
       base::Join({base::Errorf("seal: %w", ::connector::agentstate::ErrTPMNotResponding),
                   base::Error(sdk::zarn::ErrNoCRIDToVerify)}), 11},
      {"registration disabled by the exchange", base::Error(sdk::zarn::ErrAgentRegistrationDisabled), 6},
  };
  for (const Case& c : cases) EXPECT_EQ(FromError(c.err), c.want) << c.name;
}

TEST(ExitCodeTest, UsageErrorKeepsTextAndChain) {
  EXPECT_FALSE(UsageError(base::Error()));
  base::Error err = UsageError(base::Errorf("wrap: %w", sdk::zarn::ErrInvalidClientConfig));
  EXPECT_EQ(err.Message(), "wrap: zarn: invalid client config");
  EXPECT_TRUE(base::Is(err, sdk::zarn::ErrInvalidClientConfig));
}

}  // namespace
}  // namespace cli::exitcode
