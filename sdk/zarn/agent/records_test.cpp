/*
 * Pins the rules for the agent's stored records and the small formats inside them: identifiers,
 * host names, keys, timestamps, credentials, grants and pending steps. Nearly all tests are
 * tables: a case supplies a value, or a function that alters a valid fixture, together with the
 * expected message or verdict. Messages are compared in full in most places, so changing a wording
 * or the order of two checks can fail a test. Where a rule compares a pending record with the
 * agent state, the case function receives both, so that it can keep them in step and reach the
 * rule it is after.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/recovery.h"
#include "sdk/zarn/agent/registration.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

using fixture::At;

// Maps success to an empty string, so a single comparison covers accepted and refused cases, and a
// failure prints the message.
std::string Text(const base::Error& err) { return err ? err.Message() : ""; }

// The boundaries are exact: "agent-" plus 58 letters is 64 characters and passes, 65 is refused,
// and a single letter is too short. The hyphen cases show that it is allowed inside but not at
// either end.
TEST(AgentIDTest, Rule) {
  struct Case {
    std::string id;
    std::string want;  // empty: accepted
  } cases[] = {
      {"a1", ""},
      {"agent-" + std::string(58, 'f'), ""},
      {"a", "zarn: invalid assignment config: agent id must be 2-64 characters"},
      {std::string(65, 'a'), "zarn: invalid assignment config: agent id must be 2-64 characters"},
      {"-ab", "zarn: invalid assignment config: agent id must start and end with a lowercase letter or digit"},
      {"ab-", "zarn: invalid assignment config: agent id must start and end with a lowercase letter or digit"},
      {"aBc", "zarn: invalid assignment config: agent id may contain only lowercase letters, digits, and hyphens"},
      {"a_c", "zarn: invalid assignment config: agent id may contain only lowercase letters, digits, and hyphens"},
  };
  for (const auto& c : cases) {
    base::Error err = validateAssignmentAgentID(c.id);
    EXPECT_EQ(Text(err), c.want) << c.id;
    if (err) {
      // The text alone does not prove the kind, which is what calling code would test for.
      EXPECT_TRUE(base::Is(err, ErrInvalidAssignmentConfig));
    }
  }
}

// The syntax is judged before the domain, so an IP address is reported as not canonical and not as
// foreign.
TEST(EndpointHostTest, DNSRule) {
  const std::string notCanonical = "zarn: assignment response invalid: assignment endpoint: host must be a canonical lowercase DNS name";
  // Being below the apex takes a label and a dot in front of it. The apex itself fails, and so
  // does "evilzarn.example", which merely ends in the same letters.
  const std::string notBelow = "zarn: assignment response invalid: assignment endpoint: host must be below a Ombrix-owned DNS apex";
  // The last case has a label of 64 letters, one more than DNS allows.
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"cell0.zarn.example", ""},
      {"a.b-c.zarn.test", ""},
      {"zarn.example", notBelow},
      {"evilzarn.example", notBelow},
      {"cell.other.example", notBelow},
      {"192.168.1.1", notCanonical},
      {"::1", notCanonical},
      {"Cell.zarn.example", notCanonical},
      {"cell.zarn.example.", notCanonical},
      {"a..zarn.example", notCanonical},
      {"-a.zarn.example", notCanonical},
      {"", notCanonical},
      {std::string(64, 'a') + ".zarn.example", notCanonical},
  };
  for (const auto& c : cases) {
    // The second argument names the field in the message and the third supplies the error kind, so
    // one check serves several callers.
    EXPECT_EQ(Text(validateAssignmentEndpointHost(c.host, "assignment endpoint",
                                                  ErrAssignmentResponseInvalid)),
              c.want)
        << c.host;
  }
}

// Three messages are possible: a general one, one for the endpoint's port and key, and the more
// detailed one from the host check.
TEST(PersistedAssignmentTest, Rules) {
  const std::string invalid = "zarn: assignment response invalid: invalid assignment";
  const std::string invalidEndpoint = "zarn: assignment response invalid: invalid assignment endpoint";
  struct Case {
    std::string name;
    // Alters one field of a valid assignment, so the expected message can be traced to that field.
    std::function<void(AgentAssignment&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](AgentAssignment&) {}, ""},
      {"one-letter cell", [](AgentAssignment& a) { a.CellID = "c"; }, ""},
      {"cell ends with hyphen", [](AgentAssignment& a) { a.CellID = "c-"; }, invalid},
      {"cell begins with digit", [](AgentAssignment& a) { a.CellID = "1c"; }, invalid},
      {"cell of 65 bytes", [](AgentAssignment& a) { a.CellID = std::string(65, 'c'); }, invalid},
      {"generation 0", [](AgentAssignment& a) { a.AssignmentGeneration = 0; }, invalid},
      {"revision -1", [](AgentAssignment& a) { a.EndpointRevision = -1; }, invalid},
      {"zero lease", [](AgentAssignment& a) { a.LeaseExpiresAt = {}; }, invalid},
      {"IP host", [](AgentAssignment& a) { a.Endpoint.Host = "10.0.0.1"; },
       "zarn: assignment response invalid: assignment endpoint: host must be a canonical lowercase DNS name"},
      {"port 444", [](AgentAssignment& a) { a.Endpoint.Port = 444; }, invalidEndpoint},
      {"unpadded key",
       [](AgentAssignment& a) { a.Endpoint.ServerPublicKeyB64.pop_back(); }, invalidEndpoint},
      {"URL-safe key",
       [](AgentAssignment& a) {
         // A key whose standard text holds "+" or "/", written URL-safe.
         std::string key;
         // The empty key makes the loop run at least once. It then tries seeds until the text
         // holds "+" or "/", since a key without them reads the same in both alphabets and would
         // be accepted.
         for (uint8_t seed = 1; key.find_first_of("+/") == std::string::npos; ++seed) {
           key = fixture::PublicKeyOf(seed);
         }
         // Decoding and encoding again keeps the key bytes; what changes is their spelling, and
         // that alone has to be refused.
         a.Endpoint.ServerPublicKeyB64 =
             base::EncodeBase64(*base::DecodeBase64(key), base::Base64::kURL);
       },
       invalidEndpoint},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so changes do not add up.
    AgentAssignment a = fixture::Assignment();
    c.change(a);
    EXPECT_EQ(Text(validatePersistedAgentAssignment(&a)), c.want) << c.name;
  }
  // A null pointer is an ordinary refusal with the general message, not a crash.
  EXPECT_EQ(Text(validatePersistedAgentAssignment(nullptr)), invalid);
}

// The port, host and key are each broken in turn while the others stay valid.
TEST(HubEndpointTest, Checks) {
  std::string key = fixture::PublicKeyOf(3);
  EXPECT_FALSE(validateHubEndpoint("hub.zarn.example", 443, key, ErrInvalidAssignmentConfig));
  EXPECT_EQ(Text(validateHubEndpoint("hub.zarn.example", 80, key, ErrInvalidAssignmentConfig)),
            "zarn: invalid assignment config: unsupported hub UDP port 80 (want 443)");
  // "hub" is well formed as a DNS name, so it gets past the syntax check and fails for lying
  // outside the apex.
  EXPECT_EQ(Text(validateHubEndpoint("hub", 443, key, ErrInvalidAssignmentConfig)),
            "zarn: invalid assignment config: hub host: host must be below a Ombrix-owned DNS apex");
  // Four characters decode to 3 bytes, far short of a 32-byte key.
  base::Error err = validateHubEndpoint("hub.zarn.example", 443, "AAAA", ErrInvalidAssignmentConfig);
  // Compares the beginning only, because the detail after the colon comes from the key check.
  EXPECT_TRUE(base::HasPrefix(Text(err), "zarn: invalid assignment config: invalid hub server public key: "));
}

// Wraps an innermost {} in levels - 1 objects: Nest(3) gives {"a":{"a":{}}}, which is three levels
// deep.
std::string Nest(int levels) {
  std::string s;
  for (int i = 1; i < levels; ++i) s += "{\"a\":";
  s += "{}";
  for (int i = 1; i < levels; ++i) s += "}";
  return s;
}

TEST(ExactObjectFieldsTest, Structure) {
  // The input has white space around and inside the object, which this function accepts; insisting
  // on canonical bytes is left to its callers.
  auto ok = exactObjectFields(R"( {"a": 1.50, "b": {"c": [true]}} )");
  ASSERT_TRUE(ok) << ok.error().Message();
  // The values are the raw text, so 1.50 keeps its trailing zero and a nested object its spacing.
  // A parsed number would lose that.
  EXPECT_EQ(ok->at("a"), "1.50");
  EXPECT_EQ(ok->at("b"), R"({"c": [true]})");
  // The limit is inclusive: 64 levels pass here and 65 fail in the first case below.
  EXPECT_TRUE(exactObjectFields(Nest(64)));

  // The duplicate sits in a nested object, which shows that the check reaches below the top level
  // although only top-level fields are returned.
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {Nest(65), "JSON nesting exceeds 64 levels"},
      {R"({"a":{"b":1,"b":1}})", "duplicate field \"b\""},
      {"[1]", "top-level value must be an object"},
      {"null", "top-level value must be an object"},
      {R"({"a":1} {})", "trailing JSON value"},
      {"{\"a\":\"\xff\"}", "JSON is not valid UTF-8"},
      {R"({"a":[1})", "unterminated JSON array"},
  };
  for (const auto& c : cases) {
    auto got = exactObjectFields(c.input);
    // Has to stop the test, since asking a successful result for its error is not valid.
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().Message(), c.want) << c.input;
  }
}

TEST(TimestampTest, CanonicalAndRoundTrip) {
  // The canonical form is UTC written as an upper-case Z, with "T" as separator.
  EXPECT_TRUE(parseCanonicalRFC3339("2027-01-15T08:00:00Z"));
  // These name the same moment in other spellings, apart from the empty text. A zero fraction or
  // +00:00 would give one instant several texts, so they are refused.
  for (const char* bad : {"2027-01-15T08:00:00.000Z", "2027-01-15T08:00:00+00:00",
                          "2027-01-15t08:00:00z", "2027-01-15 08:00:00Z", ""}) {
    EXPECT_FALSE(parseCanonicalRFC3339(bad)) << bad;
  }
  // A record rewrites the zone it read.
  for (const char* text : {"2027-01-15T08:00:00.5+02:00", "2027-01-15T08:00:00-05:30",
                           "2027-01-15T08:00:00Z", "0001-01-01T00:00:00Z"}) {
    // Parse is wider than the canonical check: fractions and offsets are accepted and have to be
    // written back unchanged.
    auto t = Timestamp::Parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->Format(), text);
  }
  auto offset = Timestamp::Parse("2027-01-15T10:00:00+02:00");
  // 10:00 at +02:00 is 08:00 UTC. The instants are equal although the zones differ, so comparing
  // the texts would give the wrong answer.
  EXPECT_TRUE(sameInstant(*offset, *Timestamp::Parse("2027-01-15T08:00:00Z")));
  // The zone is kept beside the instant, which lets later rules insist on UTC.
  EXPECT_FALSE(offset->UTC);
}

TEST(DeviceCredentialTest, Form) {
  const std::string prefix = "om_live_";
  // 43 characters carry 258 bits for a 256-bit value, so the last one has two spare bits. "A"
  // leaves them zero; "B" sets the lowest and would decode to the same bytes under a lax decoder.
  const std::string tail = std::string(42, 'A') + "A";
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {prefix + tail, true},
      {prefix + std::string(42, 'A') + "B", false},  // non-zero spare bits
      {prefix + tail + "A", false},                   // 44 characters
      {prefix + std::string(42, 'A') + "+", false},
      {prefix + "/" + std::string(42, 'A'), false},
      {"om_test_" + tail, false},
      {tail, false},
  };
  for (const auto& c : cases) {
    base::Error err = validateNativeDeviceCredential(c.value, "persisted device credential",
                                                     ErrAgentStateCorrupt);
    EXPECT_EQ(!err, c.ok) << c.value;
    if (err) {
      // Each refusal gives the same fixed text, so the rejected credential is not repeated in the
      // message.
      EXPECT_EQ(err.Message(),
                "zarn: agent state is present but unreadable or corrupt: persisted device "
                "credential must match om_live_ plus canonical unpadded base64url of 32 bytes");
    }
  }
}

// The accepted value has exactly 12 letters and digits after the prefix. The others have 11, a
// hyphen in the last place, or an upper-case prefix.
TEST(APIKeyIDTest, Form) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"key_AbC123dEf456", true},
      {"key_AbC123dEf45", false},
      {"key_AbC123dEf45-", false},
      {"KEY_AbC123dEf456", false},
  };
  for (const auto& c : cases) {
    base::Error err = validateAPIKeyID(c.value, "id", ErrInvalidRegisterConfig);
    EXPECT_EQ(!err, c.ok) << c.value;
    if (err) {
      EXPECT_EQ(err.Message(),
                "zarn: invalid register config: id must match key_ plus 12 alphanumeric characters");
    }
  }
}

// U+0085 is the telling case: it is encoded as C2 85, with no byte below 0x20, so the control
// check has to look at code points and not at bytes.
TEST(RuntimeMetadataTest, Rule) {
  // Empty, too long and surrounded by white space share one message, which is why three cases
  // expect it.
  const std::string size = "zarn: invalid register config: runtime hostname must be 1-255 characters without surrounding whitespace";
  const std::string control = "zarn: invalid register config: runtime hostname must not contain control characters";
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"host-1", ""},
      {std::string(255, 'h'), ""},
      // Such a value could not survive the agent state's JSON.
      {"h\xff", "zarn: invalid register config: runtime hostname must be valid UTF-8"},
      {"", size},
      {" host", size},
      {std::string(256, 'h'), size},
      {"ho\tst", control},
      {"host\xc2\x85x", control},  // U+0085
  };
  for (const auto& c : cases) {
    // The first argument becomes part of the message, as "runtime hostname".
    EXPECT_EQ(Text(validateRuntimeMetadata("hostname", c.value)), c.want) << c.value;
  }
}

TEST(PendingActivationTest, Validation) {
  struct Case {
    std::string name;
    // Gets the state as well as the pending record, because several rules compare the two.
    std::function<void(AgentState&, PendingAgentActivation&)> change;
    std::string reason;  // empty: valid
  } cases[] = {
      {"valid", [](AgentState&, PendingAgentActivation&) {}, ""},
      {"no metadata", [](AgentState&, PendingAgentActivation& p) { p.Hostname.clear(); p.AgentVersion.clear(); }, ""},
      {"no assignment", [](AgentState& s, PendingAgentActivation&) { s.Assignment.reset(); },
       "requires complete state and assignment"},
      {"ticket with space", [](AgentState&, PendingAgentActivation& p) { p.AssignmentTicket = "a b"; },
       "ticket is invalid"},
      {"ticket too long", [](AgentState&, PendingAgentActivation& p) { p.AssignmentTicket = std::string(2305, 't'); },
       "ticket is invalid"},
      {"no ticket expiry", [](AgentState&, PendingAgentActivation& p) { p.AssignmentTicketExpiresAt = {}; },
       "ticket expiry is missing"},
      {"other agent", [](AgentState&, PendingAgentActivation& p) { p.AgentID = "agent-other"; },
       "agent identity does not match state"},
      {"other key", [](AgentState&, PendingAgentActivation& p) { p.AgentPublicKeyB64 = fixture::PublicKeyOf(8); },
       "agent public key does not match state"},
      {"other assignment", [](AgentState&, PendingAgentActivation& p) { p.Assignment.EndpointRevision = 9; },
       "assignment binding does not match state"},
      {"lease at ticket expiry",
       [](AgentState& s, PendingAgentActivation& p) {
         // The lease is set equal to the ticket expiry, which shows that equality is refused: the
         // ticket has to expire strictly earlier.
         p.Assignment.LeaseExpiresAt = p.AssignmentTicketExpiresAt;
         // The state gets the same assignment. Without this the comparison with the state would
         // fail and its message would hide the lease rule.
         s.Assignment = p.Assignment;
       },
       "ticket expiry must precede the assignment lease"},
      {"unknown kind", [](AgentState&, PendingAgentActivation& p) { p.Registration.KeyKind = "user"; },
       "registration identity or kind is invalid"},
      {"hostname alone", [](AgentState&, PendingAgentActivation& p) { p.AgentVersion.clear(); },
       "registration metadata must contain both hostname and version or neither"},
      {"version with newline", [](AgentState&, PendingAgentActivation& p) { p.AgentVersion = "4\n"; },
       "registration metadata is invalid"},
      {"short fingerprint", [](AgentState&, PendingAgentActivation& p) { p.EnrollmentCredentialFingerprintB64.pop_back(); },
       "enrollment credential identity is invalid"},
  };
  for (const auto& c : cases) {
    AgentState s = fixture::PendingActivation();
    // A copy, so a change to p does not touch the pending record inside s. The validator receives
    // this copy and the state separately.
    PendingAgentActivation p = *s.PendingActivation;
    c.change(s, p);
    base::Error err = validatePendingAgentActivation(&p, &s);
    // The expected text is put together from the error's own text, so the table needs to hold just
    // the part that differs.
    EXPECT_EQ(Text(err), c.reason.empty() ? "" : std::string(ErrAgentStateCorrupt.Text()) + ": pending activation " + c.reason)
        << c.name;
  }
}

TEST(RecoveryDeadlineTest, Horizon) {
  // The horizon is 90 days: from 1 March, 31 days reach 1 April, 30 more reach 1 May and the last
  // 29 reach 30 May.
  auto h = agentRecoveryDeadline(Timestamp::FromTime(*base::ParseRFC3339("2027-03-01T00:00:00Z")));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Format(), "2027-05-30T00:00:00Z");
  EXPECT_EQ(Text(agentRecoveryDeadline({}).error()),
            "zarn: agent state is present but unreadable or corrupt: recovery anchor is missing");
  // Ninety days after 1 December 9999 falls in the year 10000, which does not fit the four-digit
  // year of RFC 3339.
  EXPECT_EQ(Text(agentRecoveryDeadline(Timestamp::FromTime(*base::ParseRFC3339("9999-12-01T00:00:00Z"))).error()),
            "zarn: agent state is present but unreadable or corrupt: recovery deadline is out of range");

  const Timestamp anchor = At(fixture::kTicketExpiry);
  // 90 * 86400 is 7,776,000 seconds, the same 90 days as above.
  const Timestamp horizon = At(fixture::kTicketExpiry + 90 * 86400);
  const std::string invalid = "zarn: agent state is present but unreadable or corrupt: pending completion recovery deadline is invalid";
  const std::string legacy = "zarn: agent state is present but unreadable or corrupt: legacy pending completion contains forward recovery fields";
  Timestamp fractional = anchor;
  // Keeps the second but adds a fraction, so that the case fails for this alone.
  fractional.Instant = base::Time::FromUnix(fixture::kTicketExpiry, 5);
  // Schemas 6 and 8 are tested with the anchor and horizon in place, and a horizon one second late
  // is refused. Schema 5 passes with both absent and is refused when an anchor appears, under a
  // message of its own.
  struct Case {
    Timestamp anchor, horizon;
    int64_t schema;
    std::string want;
  } cases[] = {
      {anchor, horizon, 6, ""},
      {anchor, At(fixture::kTicketExpiry + 90 * 86400 + 1), 8, invalid},
      {fractional, horizon, 8, invalid},
      {anchor, {}, 8, invalid},
      {{}, {}, 8, invalid},
      {{}, {}, 5, ""},
      {anchor, {}, 5, legacy},
  };
  for (const auto& c : cases) {
    // The last argument is worked into the message, which is why both expected texts speak of a
    // pending completion.
    EXPECT_EQ(Text(validateRecoveryDeadlineFields(c.anchor, c.horizon, c.schema, "completion")), c.want)
        << c.anchor.Format() << " " << c.horizon.Format() << " " << c.schema;
  }
}

TEST(CredentialRecoveryTest, DeadlineAndForms) {
  // A valid instant, but not written in UTC. The credential deadline refuses such an anchor where
  // it could have converted it.
  Timestamp offset = *Timestamp::Parse("2027-01-15T10:00:00+02:00");
  EXPECT_EQ(Text(credentialRecoveryDeadline(offset).error()),
            "zarn: agent state is present but unreadable or corrupt: credential recovery anchor is invalid");
  EXPECT_TRUE(credentialRecoveryDeadline(At(fixture::kTicketExpiry)));

  // One character after the prefix is enough.
  EXPECT_FALSE(validateCredentialRecoveryGrant("omrg.a"));
  // In turn: nothing after the prefix, a wrong prefix, a second dot, and a text of 5 + 2300 = 2305
  // characters.
  for (const std::string& bad : std::vector<std::string>{"omrg.", "omrx.abc", "omrg.a.b", "omrg." + std::string(2300, 'a')}) {
    // These two form checks return a plain message without the state-corruption text that the
    // record validators put in front.
    EXPECT_EQ(Text(validateCredentialRecoveryGrant(bad)), "invalid recovery grant") << bad;
  }
  EXPECT_EQ(Text(validateCredentialRecoveryRequestNonce("abc")),
            "invalid credential recovery request nonce");
}

TEST(CredentialRecoveryTest, IssueValidation) {
  // Shared by the cases, which is harmless here because each one changes an issue built from it
  // and not the state.
  AgentState s = fixture::Completed();
  struct Case {
    std::string name;
    std::function<void(PendingAgentCredentialRecoveryIssue&)> change;
    bool ok;
  } cases[] = {
      {"valid", [](PendingAgentCredentialRecoveryIssue&) {}, true},
      {"short nonce", [](PendingAgentCredentialRecoveryIssue& i) { i.RequestNonce.pop_back(); }, false},
      {"zero cutoff", [](PendingAgentCredentialRecoveryIssue& i) { i.ReplayNotAfter = {}; }, false},
      {"cutoff with offset", [](PendingAgentCredentialRecoveryIssue& i) { i.ReplayNotAfter.UTC = false; }, false},
      {"bad agent", [](PendingAgentCredentialRecoveryIssue& i) { i.AgentID = "A"; }, false},
      {"bad key", [](PendingAgentCredentialRecoveryIssue& i) { i.AgentPublicKeyB64 = "AAAA"; }, false},
      {"31-byte fingerprint",
       [](PendingAgentCredentialRecoveryIssue& i) {
         // 31 bytes give 42 characters of well-formed unpadded base64url, where 32 bytes give 43.
         // The case shows that the decoded length is checked and not the alphabet alone.
         i.RecoveryCredentialFingerprintB64 = base::EncodeBase64(std::string(31, 'x'), base::Base64::kRawURL);
       },
       false},
      {"hub port", [](PendingAgentCredentialRecoveryIssue& i) { i.HubPort = 8443; }, false},
      {"hub host", [](PendingAgentCredentialRecoveryIssue& i) { i.HubHost = "127.0.0.1"; }, false},
  };
  for (const auto& c : cases) {
    auto issue = fixture::Issue(s);
    c.change(issue);
    base::Error err = validatePendingCredentialRecoveryIssue(&issue);
    // One message stands for every broken field, so the case name is what tells the failures
    // apart.
    EXPECT_EQ(Text(err), c.ok ? "" : "zarn: agent state is present but unreadable or corrupt: pending credential recovery Hub issue is invalid")
        << c.name;
  }
}

TEST(CredentialRecoveryTest, CandidateValidation) {
  struct Case {
    std::string name;
    // Takes both records for the same reason as in the pending activation test: the assignment has
    // to agree with the state.
    std::function<void(AgentState&, PendingAgentCredentialRecovery&)> change;
    bool ok;
  } cases[] = {
      {"valid", [](AgentState&, PendingAgentCredentialRecovery&) {}, true},
      {"other assignment", [](AgentState&, PendingAgentCredentialRecovery& p) { p.Assignment.AssignmentGeneration++; }, false},
      {"bad grant", [](AgentState&, PendingAgentCredentialRecovery& p) { p.RecoveryGrant = "omrg.a b"; }, false},
      {"bad candidate", [](AgentState&, PendingAgentCredentialRecovery& p) { p.DeviceAPIKey = "om_live_x"; }, false},
      {"fractional issue time",
       [](AgentState&, PendingAgentCredentialRecovery& p) {
         // Both times move by the same millisecond, so the lifetime of the grant stays the same
         // and what remains to object to is the fraction.
         p.RecoveryGrantIssuedAt.Instant = p.RecoveryGrantIssuedAt.Instant.Add(base::kMillisecond);
         p.RecoveryGrantExpiresAt.Instant = p.RecoveryGrantExpiresAt.Instant.Add(base::kMillisecond);
       },
       false},
      {"901 seconds", [](AgentState&, PendingAgentCredentialRecovery& p) { p.RecoveryGrantExpiresAt = At(fixture::kTicketExpiry + 901); }, false},
      {"grant outlives lease",
       [](AgentState& s, PendingAgentCredentialRecovery& p) {
         // The lease ends at the very moment the grant does, which is already too early: the grant
         // must expire before the lease.
         p.Assignment.LeaseExpiresAt = p.RecoveryGrantExpiresAt;
         // Keeps the state in step, so that the assignments still match and the lease rule is
         // reached.
         s.Assignment = p.Assignment;
       },
       false},
      {"horizon with offset",
       [](AgentState&, PendingAgentCredentialRecovery& p) {
         // The instant is untouched; the horizon merely claims a zone of +02:00 (7200 seconds). A
         // comparison of instants would accept it, so the form has to be checked too.
         p.RecoveryExpiresAt.UTC = false;
         p.RecoveryExpiresAt.OffsetSeconds = 7200;
       },
       false},
      {"horizon one second off", [](AgentState&, PendingAgentCredentialRecovery& p) { p.RecoveryExpiresAt.Instant = p.RecoveryExpiresAt.Instant.Add(base::kSecond); }, false},
  };
  for (const auto& c : cases) {
    AgentState s = fixture::CredentialRecovery();
    // Copied out before the change, so s keeps its own pending record and only the assignment is
    // compared across the two.
    PendingAgentCredentialRecovery p = *s.PendingCredentialRecovery;
    c.change(s, p);
    EXPECT_EQ(Text(validatePendingAgentCredentialRecovery(&p, &s)),
              c.ok ? "" : "zarn: agent state is present but unreadable or corrupt: pending credential recovery is invalid")
        << c.name;
  }
}

}  // namespace
}  // namespace sdk::zarn
