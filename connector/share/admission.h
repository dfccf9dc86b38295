// Admissions: what one knock of the registered device agent yields for a resource (the token the
// tunnel session logs in with, the relay to dial, the cell's session and how long it stays open),
// and the interface through which session groups obtain and give them back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/agent/native_session.h"

namespace connector::share {

// An admission token. Its text is wiped whenever a copy goes away or is overwritten, and it has
// no text form: read it with Reveal where it is sent, and nowhere else.
class AdmissionToken {
 public:
  AdmissionToken() = default;
  explicit AdmissionToken(std::string value);
  AdmissionToken(const AdmissionToken& other);
  AdmissionToken(AdmissionToken&& other) noexcept;
  AdmissionToken& operator=(const AdmissionToken& other);
  AdmissionToken& operator=(AdmissionToken&& other) noexcept;
  ~AdmissionToken();

  std::string_view Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

struct Admission {
  std::string KnockResourceID;
  // The protected resource; an admitter keys everything per resource by it.
  std::string ResourcePublicKey;
  // 16 lower-case hexadecimal characters, new for every knock.
  std::string RunID;
  uint64_t RunAttempt = 0;
  AdmissionToken Token;
  // host:port of the relay that serves the admission.
  std::string ResourceHost;
  uint64_t SessionID = 0;
  // The exact session, for retiring it.
  sdk::zarn::NativeSessionReceipt SessionReceipt;
  // How long the admission stays open.
  base::Duration OpenTime;

  // Both print every field except the token, which reads [REDACTED].
  std::string String() const;
  std::string GoString() const { return String(); }
};

// How a session group obtains admissions and gives them back. Both calls block; tasks make them
// through base::Blocking.
class Admitter {
 public:
  virtual ~Admitter() = default;
  virtual base::Result<Admission> Admit(const base::Context& ctx, std::string_view knockResourceID,
                                        std::string_view resourcePublicKey) = 0;
  virtual base::Error Retire(const base::Context& ctx, const Admission& admission) = 0;
};

// The exact-session check: a run attempt, a complete receipt, and a receipt naming the
// admission's own session, run and attempt.
base::Error validateExactSessionReceipt(const Admission& admission);

// Checks that admission is complete and is the one asked for (knock resource k, protected
// resource p).
base::Error validateAdmission(std::string_view k, std::string_view p, const Admission& admission);

}  // namespace connector::share
