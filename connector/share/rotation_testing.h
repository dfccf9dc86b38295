// What the rotation test and the rotation benchmark share: an admitter that books admissions of
// the stand-in's tunnel server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "base/sync.h"
#include "connector/share/admission.h"
#include "standin/tunnelserver/admissions.h"

namespace connector::share {

// Books admissions of openTime, remembering when each was asked for (by session ID).
class bookAdmitter : public Admitter {
 public:
  // Takes a shared hold on the book, so the caller can keep its own pointer to inspect or change
  // the same bookings.
  bookAdmitter(std::shared_ptr<standin::tunnelserver::AdmissionBook> book, std::string relay,
               base::Duration openTime)
      : book_(std::move(book)), relay_(std::move(relay)), openTime_(openTime) {}

  base::Result<Admission> Admit(const base::Context&, std::string_view k,
                                std::string_view p) override {
    // Both clocks are read before the book issues, so the recorded times mark the request and not
    // the reply.
    const base::Time asked = base::RealClock().Now();
    const auto askedSteady = std::chrono::steady_clock::now();
    auto b = book_->Issue(std::string(k), std::string(p), openTime_);
    Admission a;
    a.KnockResourceID = b.knock_resource;
    a.ResourcePublicKey = b.protected_resource;
    a.RunID = b.run_id;
    a.RunAttempt = 1;
    a.Token = AdmissionToken(b.token);
    a.ResourceHost = relay_;
    a.SessionID = b.session_id;
    a.SessionReceipt.CellID = "cell-a";
    a.SessionReceipt.SessionID = b.session_id;
    // A fixed number, unrelated to the clocks read above; askedAt and expiry hold the real request
    // times.
    a.SessionReceipt.SessionIssuedAtMillis = 1700000000000;
    a.SessionReceipt.RunID = b.run_id;
    a.SessionReceipt.RunAttempt = 1;
    a.OpenTime = openTime_;
    // Taken only after Issue returns, so mu covers the two maps and not the booking itself.
    std::lock_guard<std::mutex> lock(mu);
    expiry[a.SessionID] = asked.Add(openTime_);
    askedAt[a.SessionID] = askedSteady;
    return a;
  }
  // Finds the booking by its token. Each call counts, even a repeated one for the same admission,
  // and the map entries stay.
  base::Error Retire(const base::Context&, const Admission& a) override {
    book_->SetState(std::string(a.Token.Reveal()),
                    standin::tunnelserver::AdmissionState::kClosed);
    ++retires;
    return base::Error();
  }

  // Guards expiry and askedAt, which are public: hold it to read them while Admit may run. retires
  // is atomic and needs no lock.
  std::mutex mu;
  std::map<uint64_t, base::Time> expiry;
  // Steady time suits measuring intervals, since wall-clock adjustments do not move it.
  std::map<uint64_t, std::chrono::steady_clock::time_point> askedAt;
  std::atomic<int> retires{0};

 private:
  std::shared_ptr<standin::tunnelserver::AdmissionBook> book_;
  std::string relay_;
  base::Duration openTime_;
};

}  // namespace connector::share
