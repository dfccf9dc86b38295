// Publish targets and Connector IDs: the canonical local origins, every refusal with its text,
// where an explicit Connector ID comes from, and the derivations against fixed vectors.
#include "apps/cli/cmd/publish_target.h"

#include <gtest/gtest.h>

#include <numeric>

#include "apps/cli/cmd/options.h"
#include "apps/cli/cmd/testdata/publish_vectors.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/env.h"

namespace cli::cmd {
namespace {

// base::As returns a pointer to the usageError found in err, or null, so this tells refusals of
// what the user typed from other failures such as entropy of the wrong length.
bool isUsage(const base::Error& err) { return base::As<exitcode::usageError>(err) != nullptr; }

TEST(PublishTarget, LocalOriginsTakeOneCanonicalForm) {
  struct Case {
    std::string text, origin, ip;
    int port;
  };
  const std::vector<Case> cases = {
      {"http://localhost:3000", "http://127.0.0.1:3000", "127.0.0.1", 3000},
      {"HTTP://LocalHost:3000/", "http://127.0.0.1:3000", "127.0.0.1", 3000},
      {"http://[::1]:8080/", "http://[::1]:8080", "::1", 8080},
      {"http://[0:0:0:0:0:0:0:1]:9", "http://[::1]:9", "::1", 9},
      {"http://127.0.0.1", "http://127.0.0.1:80", "127.0.0.1", 80},
      {"http://127.0.0.2:5000", "http://127.0.0.2:5000", "127.0.0.2", 5000},
      {"http://[::ffff:127.0.0.1]:3000", "http://127.0.0.1:3000", "127.0.0.1", 3000},
  };
  for (const Case& c : cases) {
    base::Result<publishTarget> t = classifyPublishTarget(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->kind, publishTargetKind::kLocal) << c.text;
    EXPECT_EQ(t->original, c.text);
    EXPECT_EQ(t->canonicalOrigin, c.origin) << c.text;
    // Compares the five fields at once. The last two, socket path and pipe name, must stay empty
    // for loopback TCP, or equal apps would compare as different.
    EXPECT_EQ(t->localTarget(), (local::state::LocalTarget{c.origin, c.ip, c.port, "", ""})) << c.text;
  }

  base::Result<publishTarget> unix = classifyPublishTarget("http+unix:///run/app.sock");
  ASSERT_TRUE(unix.has_value()) << unix.error().Message();
  // A socket target is the mirror image: no IP, port 0, and the path taken out of the URL.
  EXPECT_EQ(unix->localTarget(),
            (local::state::LocalTarget{"http+unix:///run/app.sock", "", 0, "/run/app.sock", ""}));

  // A remote target keeps only what was typed.
  base::Result<publishTarget> remote = classifyPublishTarget("https://Example.com/a?b#c");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->kind, publishTargetKind::kRemote);
  EXPECT_EQ(remote->original, "https://Example.com/a?b#c");
  // localTarget() of this remote target equals a default LocalTarget, so kind has to be checked
  // before two targets are compared this way.
  EXPECT_EQ(remote->localTarget(), local::state::LocalTarget{});
}

TEST(PublishTarget, RefusalsAreUsageErrorsWithTheirReason) {
  struct Case {
    std::string text, reason;
  };
  // The host in front of this tail keeps the case typed, as in app.LOCALHOST, but is already
  // percent-decoded: %25lo0 in the URL is shown as %lo0.
  const std::string notLoopback = "is not a supported loopback address";
  // A bare "?" or "#" with nothing after it is refused like a full query or fragment. One trailing
  // slash is accepted elsewhere in these tests, while "//" counts as a path.
  const std::vector<Case> cases = {
      {"", "target URL must not be empty"},
      {" \t", "target URL must not be empty"},
      {"http://[::1", "parse target URL: missing ']' in host"},
      {"ftp://127.0.0.1/", "target URL must use http or https"},
      {"http://", "target URL must include a host"},
      {"http://:8080", "target URL must include a host"},
      // Credentials and the port are refused before the host is looked at.
      {"http://user:pw@127.0.0.1:3000", "target URL must not include credentials"},
      {"http://user@0.0.0.0:3000", "target URL must not include credentials"},
      {"http://127.0.0.1:0", "target URL port \"0\" must be between 1 and 65535"},
      {"http://0.0.0.0:65536", "target URL port \"65536\" must be between 1 and 65535"},
      {"http://localhost:", "target URL port must not be empty"},
      // Hosts that only look local.
      {"http://localhost.:3000", "target host \"localhost.\" " + notLoopback},
      {"http://app.LOCALHOST:3000", "target host \"app.LOCALHOST\" " + notLoopback},
      {"http://127.example.test:3000", "target host \"127.example.test\" " + notLoopback},
      {"https://127.0.0.01", "target host \"127.0.0.01\" " + notLoopback},
      {"http://0.0.0.0:3000", "target host \"0.0.0.0\" " + notLoopback},
      {"http://[::]:3000", "target host \"::\" " + notLoopback},
      {"http://[::1%25lo0]:3000", "target host \"::1%lo0\" " + notLoopback},
      // A local target is a cleartext origin and nothing more.
      {"https://127.0.0.1:3000", "a local share target must be a cleartext http origin"},
      {"http://localhost:3000/app", "a local share target is an origin only, without a path"},
      {"http://localhost:3000//", "a local share target is an origin only, without a path"},
      {"http://127.0.0.1:3000/?a=1", "a local share target is an origin only, without a query"},
      {"http://127.0.0.1:3000?", "a local share target is an origin only, without a query"},
      {"http://127.0.0.1:3000#", "a local share target is an origin only, without a fragment"},
      {"http://[::1]:3000/#top", "a local share target is an origin only, without a fragment"},
      // Private origins the connector state does not accept, with its reason.
      {"http+unix://host/run/app.sock",
       "local Unix target must be an absolute socket URL without authority, query or fragment on a supported platform"},
      {"http+unix:///run/my app.sock", "local Unix socket URL must use canonical path encoding"},
      {"http+npipe://./pipe/app", "local pipe target requires a canonical Windows pipe URL"},
  };
  for (const Case& c : cases) {
    base::Result<publishTarget> t = classifyPublishTarget(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    // The whole message is compared, so the prefix must appear exactly once and no reason may gain
    // or lose words.
    EXPECT_EQ(t.error().Message(), "invalid target URL: " + c.reason) << c.text;
    EXPECT_TRUE(isUsage(t.error())) << c.text;
  }
}

TEST(PublishTarget, ConnectorIDs) {
  // These sit on the limits: "abc" has 3 characters, and "a", 62 hyphens and "z" make 64. Hyphens
  // may repeat inside an ID.
  for (const std::string& ok : std::vector<std::string>{"abc", "a-1", "a1b", "a" + std::string(62, '-') + "z",
                                                        std::string(64, 'q')}) {
    // An Error tests true when it holds a failure, so false here means the ID was accepted.
    EXPECT_FALSE(validateConnectorID(ok)) << ok;
  }
  // Just outside the limits are "ab" with 2 characters and 65 times "q"; the others each break one
  // rule about the characters or the two ends.
  for (const std::string& bad :
       std::vector<std::string>{"", "ab", "1ab", "abc-", "Abc", "a_b", "a b", std::string(65, 'q')}) {
    base::Error err = validateConnectorID(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(isUsage(err));
  }
  EXPECT_EQ(validateConnectorID("Abc").Message(),
            "invalid Connector ID \"Abc\": use 3-64 lowercase letters, numbers, or hyphens; start with a letter and "
            "end with a letter or number");
}

// A source that is blank after trimming counts as absent, and the next one is asked. The steps
// below change one source at a time, so the order of flag, environment and profile shows.
TEST(PublishTarget, ExplicitConnectorIDFallsThroughBlanks) {
  base::env::MapEnv env;
  globalOpts opts;
  opts.lookupEnv = &env;
  opts.profileConnectorID = " from-profile ";
  EXPECT_EQ(resolveLocalConnectorID(opts, " from-flag "), "from-flag");
  EXPECT_EQ(resolveLocalConnectorID(opts, " \t"), "from-profile");
  // Set but blank must behave as unset; otherwise an empty export in a shell would hide the
  // profile's ID.
  env.Set("ZARN_CONNECTOR_ID", "   ");
  EXPECT_EQ(resolveLocalConnectorID(opts, ""), "from-profile");
  env.Set("ZARN_CONNECTOR_ID", " from-env\n");
  EXPECT_EQ(resolveLocalConnectorID(opts, " "), "from-env");
  EXPECT_EQ(resolveLocalConnectorID(opts, "flag"), "flag");
  env.Set("ZARN_CONNECTOR_ID", "");
  opts.profileConnectorID = "";
  // With the three sources blank the result is empty, which tells the caller to derive an ID.
  EXPECT_EQ(resolveLocalConnectorID(opts, ""), "");
}

TEST(PublishTarget, DerivationsMatchTheVectors) {
  std::vector<uint8_t> entropy(32);
  // Fixed bytes 0 to 31 stand in for random entropy, so the idempotency key can be compared with a
  // stored one.
  std::iota(entropy.begin(), entropy.end(), uint8_t{0});
  for (const vectors::DerivedID& v : vectors::kDerivedIDs) {
    base::Result<std::string> id = generatedLocalConnectorID(v.agent, v.origin);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, v.connectorID) << v.agent << " " << v.origin;
    // A derived ID must also pass the rule for typed ones: "local-" and 16 characters make 22,
    // within the limit of 64.
    EXPECT_FALSE(validateConnectorID(*id)) << *id;
    // The key is built from the ID just derived, not from the vector's copy, so the two
    // derivations are tested as a chain.
    base::Result<std::string> key = localEnrollmentIdempotencyKey(v.agent, *id, entropy);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(*key, v.idempotencyKey) << v.agent;
  }

  const std::string noIdentity = "cannot derive a local Connector ID without the native agent identity and canonical origin";
  // An identity of one space is refused like an empty one, so no ID is ever derived from blank
  // input here.
  EXPECT_EQ(generatedLocalConnectorID(" ", "http://127.0.0.1:3000").error().Message(), noIdentity);
  EXPECT_EQ(generatedLocalConnectorID("agent", "").error().Message(), noIdentity);
  EXPECT_EQ(localEnrollmentIdempotencyKey("agent", " ", entropy).error().Message(),
            "cannot derive enrollment idempotency without the native agent and Connector identities");
  // One byte short and one byte over both fail: 32 is an exact length, not a minimum.
  for (size_t n : {31, 33}) {
    std::vector<uint8_t> wrong(n, 7);
    base::Result<std::string> key = localEnrollmentIdempotencyKey("agent", "local-x", wrong);
    ASSERT_FALSE(key.has_value()) << n;
    EXPECT_EQ(key.error().Message(), "Zarn Connector enrollment idempotency requires 32 bytes of attempt entropy");
    EXPECT_FALSE(isUsage(key.error()));
  }
}

}  // namespace
}  // namespace cli::cmd
