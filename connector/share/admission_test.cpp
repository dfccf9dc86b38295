/*
 * Tests the admission checks, the printed form, and how tokens behave when copied and moved. Each
 * test starts from the same valid admission. The table test changes one thing per row and compares
 * the exact message, so the checks ahead of the one under test still pass. The other two tests
 * look for one known token text, or expect it to be absent.
 */
#include "connector/share/admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/format.h"

namespace connector::share {
namespace {

constexpr std::string_view kToken = "tok-SECRET-0123456789";

// Session 77, the run ID and attempt 1 stand both in the admission and in its receipt. They must
// be changed together, or the valid row fails with the receipt error.
Admission validAdmission() {
  Admission a;
  a.KnockResourceID = "knock-1";
  a.ResourcePublicKey = "res-1";
  a.RunID = "0123456789abcdef";
  a.RunAttempt = 1;
  a.Token = AdmissionToken(std::string(kToken));
  a.ResourceHost = "relay.example:443";
  a.SessionID = 77;
  a.SessionReceipt.CellID = "cell-a";
  a.SessionReceipt.SessionID = 77;
  a.SessionReceipt.SessionIssuedAtMillis = 1700000000000;
  a.SessionReceipt.RunID = "0123456789abcdef";
  a.SessionReceipt.RunAttempt = 1;
  a.OpenTime = base::kSecond * 90;
  return a;
}

TEST(ValidateAdmissionTest, OneRowPerCheck) {
  struct Row {
    std::string name;
    std::function<void(Admission&)> change;
    std::string want;  // empty: valid
  };
  // All receipt rows share this text because the receipt check reports one error whichever field
  // is wrong.
  const std::string receipt = "NHP admission has an invalid exact-session receipt";
  // The row with a line break in the public resource expects it escaped, so a returned name cannot
  // split the message over two lines.
  const Row rows[] = {
      {"valid", [](Admission&) {}, ""},
      {"bracketed IPv6 relay", [](Admission& a) { a.ResourceHost = "[2001:db8::1]:443"; }, ""},
      {"other knock resource", [](Admission& a) { a.KnockResourceID = "knock-2"; },
       "NHP admission knock resource \"knock-2\" does not match requested \"knock-1\""},
      {"other public resource", [](Admission& a) { a.ResourcePublicKey = "res-\n"; },
       "NHP admission public resource \"res-\\n\" does not match requested \"res-1\""},
      {"no run ID", [](Admission& a) { a.RunID.clear(); },
       "NHP admission is missing run ID or token"},
      {"no token", [](Admission& a) { a.Token = AdmissionToken(); },
       "NHP admission is missing run ID or token"},
      {"run attempt 0", [](Admission& a) { a.RunAttempt = 0; }, receipt},
      {"receipt without cell", [](Admission& a) { a.SessionReceipt.CellID.clear(); }, receipt},
      {"receipt session 0", [](Admission& a) { a.SessionReceipt.SessionID = 0; }, receipt},
      {"receipt issued at 0", [](Admission& a) { a.SessionReceipt.SessionIssuedAtMillis = 0; },
       receipt},
      {"receipt without run ID", [](Admission& a) { a.SessionReceipt.RunID.clear(); }, receipt},
      {"receipt run attempt 0", [](Admission& a) { a.SessionReceipt.RunAttempt = 0; }, receipt},
      {"receipt of another session", [](Admission& a) { a.SessionReceipt.SessionID = 78; },
       receipt},
      {"receipt of another run", [](Admission& a) { a.SessionReceipt.RunID = "fedcba9876543210"; },
       receipt},
      {"receipt of another attempt", [](Admission& a) { a.SessionReceipt.RunAttempt = 2; },
       receipt},
      {"open time 0", [](Admission& a) { a.OpenTime = base::Duration(); },
       "NHP admission open time is not positive"},
      {"relay without port", [](Admission& a) { a.ResourceHost = "relay.example"; },
       "NHP admission resource host is not canonical host:port: address relay.example: missing "
       "port in address"},
      {"unbracketed IPv6 relay", [](Admission& a) { a.ResourceHost = "2001:db8::1:443"; },
       "NHP admission resource host is not canonical host:port: address 2001:db8::1:443: too "
       "many colons in address"},
  };
  for (const Row& r : rows) {
    Admission a = validAdmission();
    r.change(a);
    // A nil error has an empty message, so one comparison covers both the valid and the failing
    // rows.
    EXPECT_EQ(validateAdmission("knock-1", "res-1", a).Message(), r.want) << r.name;
  }
}

TEST(AdmissionTest, PrintsEveryFieldButTheToken) {
  const Admission a = validAdmission();
  const std::string want =
      "share.Admission{KnockResourceID:\"knock-1\", ResourcePublicKey:\"res-1\", "
      "RunID:\"0123456789abcdef\", RunAttempt:1, Token:[REDACTED], "
      "ResourceHost:\"relay.example:443\", SessionID:77, SessionReceipt:{CellID:\"cell-a\", "
      "SessionID:77, SessionIssuedAtMillis:1700000000000, RunID:\"0123456789abcdef\", "
      "RunAttempt:1}, OpenTime:1m30s}";
  EXPECT_EQ(a.String(), want);
  EXPECT_EQ(a.GoString(), want);
  // The formatting verbs must reach the redacted text as well, since error messages are built with
  // them, as in the wrapped error below.
  EXPECT_EQ(base::Sprintf("%v", a), want);
  EXPECT_EQ(base::Sprintf("%s", a), want);
  // An admission formatted into a wrapping error must not carry the token along, while the wrapped
  // cause stays findable through base::Is.
  base::Error wrapped = base::Errorf("retire %v: %w", a, base::ErrCanceled);
  EXPECT_EQ(wrapped.Message().find(kToken), std::string::npos);
  EXPECT_TRUE(base::Is(wrapped, base::ErrCanceled));
}

TEST(AdmissionTest, TokenCopiesAreIndependentAndMovesLeaveNothing) {
  Admission a = validAdmission();
  Admission copy = a;
  EXPECT_EQ(copy.Token.Reveal(), kToken);
  Admission moved = std::move(a);
  EXPECT_EQ(moved.Token.Reveal(), kToken);
  EXPECT_TRUE(a.Token.empty());  // NOLINT: the moved-from token is wiped and empty
  // Overwriting one copy must leave the other holder's text as it was, which shows that they share
  // no buffer.
  copy.Token = AdmissionToken("other");
  EXPECT_EQ(moved.Token.Reveal(), kToken);
}

}  // namespace
}  // namespace connector::share
