/*
 * Checks how the settings record of one call is built from its options and how the record's own
 * checks answer afterwards. Build feeds registration options through newNativeAgentRuntimeConfig
 * with an environment whose deployment names no hub, so a hub appears only when a test asks for
 * one. The tests then compare the resulting fields, the exact refusal texts and the error
 * sentinels that callers match with base::Is. No exchange is run: providers, dialer and keys are
 * only stored or passed along. The static assertions cover the option kinds at compile time.
 */
#include "sdk/zarn/agent/runtime_config.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "base/strings.h"
#include "sdk/zarn/errors.h"
#include "testsupport/temp_dir.h"

namespace sdk::zarn {
namespace {

// Given as the hub's public key in its base64 text form; the hub test expects the first decoded
// byte to be 9.
constexpr std::string_view kKey = "CQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

using Options = std::vector<AgentRuntimeRegistrationOptionPtr>;

// The shipped deployment holds a hub; these tests choose their own.
const base::env::MapEnv& NoDeploymentEnv() {
  // Both objects are allocated once and never deleted, so the directory and its file outlast each
  // test that reads them. The directory must come first because the environment's initializer
  // writes nohub.json into it.
  static testsupport::TempDir* dir = new testsupport::TempDir("runtime-config");
  static base::env::MapEnv* env = new base::env::MapEnv{{"ZARN_DEPLOYMENT", dir->WriteFile("nohub.json", "{}")}};
  return *env;
}

// Callers must check the result before using it, since a refused option list yields an error and
// no record.
base::Result<nativeAgentRuntimeConfig> Build(Options options) {
  return newNativeAgentRuntimeConfig(options, NoDeploymentEnv());
}

// The tests only need a provider that is not null, so it ignores its arguments and the code it
// returns is not checked.
AgentOTPProvider OTP() {
  return [](const base::Context&, const AgentOTPChallenge&) -> base::Result<std::string> { return "123456"; };
}
// Stands for the second enrollment credential source, the one asked for a token later instead of
// being handed it up front.
AgentEnrollmentCredentialProvider Lazy() {
  return [](const base::Context&, const AgentEnrollmentCredentialRequest&) -> base::Result<std::string> {
    return "token";
  };
}

// Each call takes its own kind of option; the client options serve all three and the Client.
static_assert(!std::is_convertible_v<std::shared_ptr<const nativeRuntimeOptionFunc>, AgentRuntimeRefreshOptionPtr>);
// The option lists hold shared pointers to option kinds, and such a pointer converts only where
// its pointee type converts. Giving an option class another base therefore changes which calls
// accept it, and these lines fail to compile if that happens by accident.
static_assert(!std::is_convertible_v<std::shared_ptr<const nativeRuntimeRecoveryOptionFunc>,
                                     AgentRuntimeRegistrationOptionPtr>);
static_assert(std::is_convertible_v<std::shared_ptr<const agentClientBaseURLOption>, AgentRuntimeRefreshOptionPtr>);
static_assert(std::is_convertible_v<std::shared_ptr<const agentClientHTTPClientOption>, AgentRuntimeRecoveryOptionPtr>);
static_assert(std::is_convertible_v<std::shared_ptr<const agentClientBaseURLOption>, ClientOptionPtr>);
static_assert(std::is_convertible_v<std::shared_ptr<const AgentRuntimeUDPOption>, AgentRuntimeRecoveryOptionPtr>);
// UDP tuning serves the runtime calls but must not be accepted by the Client.
static_assert(!std::is_convertible_v<std::shared_ptr<const AgentRuntimeUDPOption>, ClientOptionPtr>);

TEST(RuntimeConfigTest, OptionsApplyInOrder) {
  // The later option replaces the set left by the earlier one instead of adding to it: headless
  // first sets two kinds, and then only "agent" remains.
  auto a = Build({WithAgentRuntimeHeadlessEnrollment(), WithAgentRuntimeAllowedRegistrationKeyKinds({"agent"})});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->allowedKeyKinds, (std::set<RegistrationKeyKind>{"agent"}));
  // The same two options in reverse order give the headless pair. The repeated "agent" is no
  // error, as a set keeps one copy.
  auto b = Build({WithAgentRuntimeAllowedRegistrationKeyKinds({"agent", "agent"}), WithAgentRuntimeHeadlessEnrollment()});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->allowedKeyKinds, (std::set<RegistrationKeyKind>{"bootstrap", "connector_bootstrap"}));

  // With no options the record keeps its defaults, and an HTTP client is filled in although the
  // field starts out null.
  auto d = Build({});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->allowedKeyKinds, (std::set<RegistrationKeyKind>{"account"}));
  EXPECT_EQ(d->timeout, base::kSecond * 3);
  EXPECT_EQ(d->maxAddresses, 3);
  EXPECT_EQ(d->baseURL, kDefaultBaseURL);
  EXPECT_TRUE(d->httpClient != nullptr);

  // The record holds a plain pointer to this dialer, so the dialer has to outlive the record.
  base::net::Dialer dialer;
  auto u = newNativeAgentRuntimeConfig(
      std::vector<AgentRuntimeRefreshOptionPtr>{WithAgentRuntimeUDPTransport(nullptr, &dialer),
                                                WithAgentRuntimeUDPTimeout(base::kMillisecond * 50),
                                                WithAgentRuntimeUDPMaxAddresses(1),
                                                WithAgentClientBaseURL("https://api.example.test///")},
      NoDeploymentEnv());
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->dialer, &dialer);
  std::vector<uint8_t> key(32, 1);
  // The timeout, address limit and clock must reach the UDP settings from the record. The clock
  // was not set by an option, so the default real clock is expected.
  relayknock::nativeudp::Options udp = u->udpOptions(key);
  EXPECT_EQ(udp.Timeout, base::kMillisecond * 50);
  EXPECT_EQ(udp.MaxAddresses, 1);
  EXPECT_EQ(udp.Clock, &base::RealClock());
  // All three trailing slashes of the given URL are gone.
  EXPECT_EQ(u->baseURL, "https://api.example.test");
}

TEST(RuntimeConfigTest, Refusals) {
  // Each row pairs an option list with the text expected after the common prefix. The empty
  // credential in the second row still conflicts with a provider, so giving the option counts, not
  // its value. The row with offline open, a credential and an OTP provider fits two refusals and
  // fixes that the credential one is reported. Contradictions are found whichever option comes
  // first.
  std::vector<std::pair<Options, std::string>> cases = {
      {{nullptr}, "nil runtime option"},
      {{WithAgentRuntimeEnrollmentCredential(""), WithAgentRuntimeEnrollmentCredentialProvider(Lazy())},
       "WithAgentRuntimeEnrollmentCredentialProvider contradicts WithAgentRuntimeEnrollmentCredential; pass one "
       "enrollment credential source"},
      {{WithAgentRuntimeEnrollmentCredentialProvider(Lazy()), WithAgentRuntimeOTPProvider(OTP())},
       "WithAgentRuntimeEnrollmentCredentialProvider contradicts WithAgentRuntimeOTPProvider; a lazy one-shot "
       "credential provider cannot use the account OTP path"},
      {{WithAgentRuntimeOTPProvider(OTP()), WithAgentRuntimeHeadlessEnrollment()},
       "WithAgentRuntimeOTPProvider contradicts an enrollment policy that rejects the account kind; "
       "WithAgentRuntimeHeadlessEnrollment declares this runtime cannot receive a code, so pass one or the other"},
      {{WithAgentRuntimeOfflineOpen(), WithAgentRuntimeEnrollmentCredential("t"), WithAgentRuntimeOTPProvider(OTP())},
       "WithAgentRuntimeOfflineOpen contradicts WithAgentRuntimeEnrollmentCredential; enrollment needs the network "
       "an offline open forbids, so pass one or the other"},
      {{WithAgentRuntimeOfflineOpen(), WithAgentRuntimeEnrollmentCredentialProvider(Lazy())},
       "WithAgentRuntimeOfflineOpen contradicts WithAgentRuntimeEnrollmentCredentialProvider; enrollment needs the "
       "network an offline open forbids, so pass one or the other"},
      {{WithAgentRuntimeOfflineOpen(), WithAgentRuntimeOTPProvider(OTP())},
       "WithAgentRuntimeOfflineOpen contradicts WithAgentRuntimeOTPProvider; OTP enrollment needs the network an "
       "offline open forbids, so pass one or the other"},
      {{WithAgentRuntimeOTPProvider(nullptr)}, "OTP provider must not be nil"},
      {{WithAgentRuntimeEnrollmentCredentialProvider(nullptr)}, "enrollment credential provider must not be nil"},
      {{WithAgentRuntimeIdentity("Agent")},
       "runtime agent identity: zarn: invalid assignment config: agent id must start and end with a lowercase "
       "letter or digit"},
      {{WithAgentRuntimeAllowedRegistrationKeyKinds({})}, "at least one native registration key kind is required"},
      {{WithAgentRuntimeAllowedRegistrationKeyKinds({"agent", " account"})},
       "unknown native registration key kind \" account\""},
      {{WithAgentRuntimeMetadata(std::string(256, 'h'), "1.0")},
       "runtime hostname must be 1-255 characters without surrounding whitespace"},
      {{WithAgentRuntimeMetadata(" host", "1.0")},
       "runtime hostname must be 1-255 characters without surrounding whitespace"},
      {{WithAgentRuntimeMetadata("ho\u0085st", "1.0")}, "runtime hostname must not contain control characters"},
      {{WithAgentRuntimeMetadata("host\xff", "1.0")}, "runtime hostname must be valid UTF-8"},
      {{WithAgentRuntimeMetadata("host", "")},
       "runtime version must be 1-255 characters without surrounding whitespace"},
      {{WithAgentRuntimeHub({"hub.zarn.example", 8443, std::string(kKey)})},
       "Hub trust root: zarn: invalid assignment config: unsupported hub UDP port 8443 (want 443)"},
      {{WithAgentRuntimeUDPTimeout(base::Duration())}, "UDP timeout must be positive"},
      {{WithAgentRuntimeUDPMaxAddresses(0)}, "UDP max addresses must be positive"},
      {{WithAgentClientBaseURL("http://api.example.test")},
       "agent client base URL must use https unless it targets localhost"},
      {{WithAgentClientHTTPClient(nullptr)}, "agent Client HTTP client must not be nil"},
  };
  for (const auto& [options, text] : cases) {
    SCOPED_TRACE(text);
    auto r = Build(options);
    ASSERT_FALSE(r.has_value());
    // The whole message is compared, so rewording a refusal means changing its row as well.
    EXPECT_EQ(r.error().Message(), "zarn: invalid register config: " + text);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRegisterConfig));
  }
  // The accepted side of the length limit: 255 characters pass where 256 are refused above. The
  // version shows that letters outside ASCII are allowed.
  auto fine = Build({WithAgentRuntimeMetadata(std::string(255, 'h'), "1.0-\u00e9")});
  ASSERT_TRUE(fine.has_value()) << fine.error().Message();
}

TEST(RuntimeConfigTest, HubFromOptionOrDeployment) {
  // No hub anywhere: the build succeeds, an offline open needs none, a hub step gets the reason.
  auto offline = Build({WithAgentRuntimeOfflineOpen()});
  ASSERT_TRUE(offline.has_value()) << offline.error().Message();
  auto hub = offline->requireHub();
  ASSERT_FALSE(hub.has_value());
  // The stored reason matches both the general configuration error and the specific missing-hub
  // error, so callers can test for either.
  EXPECT_TRUE(base::Is(hub.error(), ErrInvalidRegisterConfig));
  EXPECT_TRUE(base::Is(hub.error(), errNoHubTrustRoot()));

  auto given = Build({WithAgentRuntimeHub({"hub.zarn.example", 443, std::string(kKey)})});
  ASSERT_TRUE(given.has_value());
  auto root = given->requireHub();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->host, "hub.zarn.example");
  EXPECT_EQ(root->serverPublicKey[0], 9);

  // The shipped deployment names a hub.
  base::env::MapEnv empty;
  // An environment without ZARN_DEPLOYMENT falls back to the shipped deployment, which is why the
  // other tests point that variable at a file of their own.
  auto shipped = newNativeAgentRuntimeConfig(Options{}, empty);
  ASSERT_TRUE(shipped.has_value()) << shipped.error().Message();
  ASSERT_TRUE(shipped->hub.has_value());
  EXPECT_EQ(shipped->hub->Host, "hub.zarn.example");

  // A broken deployment file ends the build.
  testsupport::TempDir dir;
  // The JSON stops after the key. Unlike a deployment that merely names no hub, which is reported
  // only when a step needs one, this fails at once.
  base::env::MapEnv broken{{"ZARN_DEPLOYMENT", dir.WriteFile("bad.json", "{\"hub\":")}};
  auto bad = newNativeAgentRuntimeConfig(Options{}, broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidRegisterConfig));
  EXPECT_NE(bad.error().Message().find("zarn: parse deployment"), std::string::npos);
}

TEST(RuntimeConfigTest, KeyKindPolicy) {
  auto d = Build({});
  ASSERT_TRUE(d.has_value());
  // The default policy accepts the account kind, which enrolls with a one-time code, so a missing
  // provider is an error here. The headless policy leaves that kind out and needs no provider.
  base::Error otp = d->requireOTPProviderForPolicy();
  EXPECT_TRUE(base::Is(otp, ErrOTPProviderRequired));
  auto headless = Build({WithAgentRuntimeHeadlessEnrollment()});
  ASSERT_TRUE(headless.has_value());
  EXPECT_FALSE(headless->requireOTPProviderForPolicy());

  const std::string token =
      " (this is a one-shot enrollment token that carries its own proof, so it does not use the OTP path; pass "
      "WithAgentRuntimeHeadlessEnrollment)";
  // The pointers refer to the records inside d and headless, which must stay alive while the cases
  // run.
  struct Case {
    const nativeAgentRuntimeConfig* cfg;
    std::string kind, text;
  };
  // Surrounding whitespace is trimmed before the check, so " bootstrap " is reported as
  // "bootstrap" and "\tbootstrap" passes. Accepted kinds are listed in the set's sorted order. An
  // unknown kind such as "root" gets a different error from a known but disallowed one, and an
  // empty text means the kind is accepted.
  std::vector<Case> cases = {
      {&*d, "connector_bootstrap",
       "zarn: registration key kind \"connector_bootstrap\" is disallowed; accepted kinds: account" + token},
      {&*d, " bootstrap ", "zarn: registration key kind \"bootstrap\" is disallowed; accepted kinds: account" + token},
      {&*d, "agent",
       "zarn: registration key kind \"agent\" is disallowed; accepted kinds: account (durable agent-scoped keys no "
       "longer enroll; mint a one-shot enrollment token and pass WithAgentRuntimeHeadlessEnrollment)"},
      {&*headless, "account",
       "zarn: registration key kind \"account\" is disallowed; accepted kinds: bootstrap, connector_bootstrap (an "
       "account key enrolls with an emailed one-time code on the default path; drop "
       "WithAgentRuntimeHeadlessEnrollment and install WithAgentRuntimeOTPProvider)"},
      {&*d, "root", "zarn: assignment response invalid: unsupported registration key kind"},
      {&*d, "account", ""},
      {&*headless, "\tbootstrap", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    base::Error err = c.cfg->requireAllowedRegistrationKeyKind(c.kind);
    EXPECT_EQ(err.Message(), c.text);
    // Only disallowed kinds carry this error type; the accepted cases and "root" skip the block.
    if (const auto* e = base::As<RegistrationKeyKindDisallowedError>(err)) {
      EXPECT_TRUE(base::Is(err, ErrRegistrationKeyKindDisallowed));
      EXPECT_EQ(e->Kind, base::TrimSpace(c.kind));
    }
  }
}

TEST(RuntimeConfigTest, ContinuityCheckWithoutRecordOrStore) {
  EXPECT_EQ(validateStateContinuity(nullptr).Message(),
            "zarn: agent state namespace continuity lost: native runtime config is nil");
  // A default record has no continuity store, so there is no directory to compare and the check
  // passes.
  nativeAgentRuntimeConfig cfg;
  EXPECT_FALSE(validateStateContinuity(&cfg));
}

}  // namespace
}  // namespace sdk::zarn
