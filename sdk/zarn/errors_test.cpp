/*
 * Checks the sentinel table as a whole (size, distinct objects, text prefix), then three of the
 * errors built on top of it.
 */
#include "sdk/zarn/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace sdk::zarn {
namespace {

TEST(SentinelErrors, TableIsCompleteAndDistinct) {
  auto all = sentinelErrors();
  ASSERT_EQ(all.size(), 132u);
  // The set holds addresses, not texts, so two sentinels with equal text count as two and only an
  // object listed twice would shrink it.
  std::set<const base::Kind*> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size());
  int prefixed = 0;
  for (const base::Kind* k : all) prefixed += k->Text().starts_with("zarn: ") ? 1 : 0;
  // Three of the 132 texts lack the prefix, so a new sentinel changes the size above and usually
  // this count too.
  EXPECT_EQ(prefixed, 129);

  // Two sentinels share one text but are different errors.
  EXPECT_EQ(ErrAgentRegistrationDisabled.Text(), ErrAssignmentRegistrationDisabled.Text());
  // Equal text is not enough for base::Is.
  EXPECT_FALSE(base::Is(base::Error(ErrAgentRegistrationDisabled), ErrAssignmentRegistrationDisabled));
}

TEST(SentinelErrors, DerivedErrorsWrapTheirSentinel) {
  EXPECT_EQ(errUnusableCRIDLinkEndpoint().Message(),
            "zarn: not configured: no usable CRID link endpoint: the configuration names one that cannot be used");
  EXPECT_TRUE(base::Is(errUnusableCRIDLinkEndpoint(), ErrNotConfigured));
  EXPECT_EQ(errInvalidConnectorResourceResponse().Message(),
            "zarn: invalid Zarn Connector resource response: zarn: invalid API response");
  EXPECT_TRUE(base::Is(errInvalidConnectorResourceResponse(), ErrInvalidAPIResponse));
  EXPECT_EQ(errNoHubTrustRoot().Message(),
            "zarn: not configured: no Hub trust root is configured (set ZARN_DEPLOYMENT to a deployment "
            "file with a \"hub\"; ConnectAgentRuntime also accepts WithAgentRuntimeHub, and "
            "RefreshAgentRuntime takes a HubBootstrap argument)");
}

}  // namespace
}  // namespace sdk::zarn
