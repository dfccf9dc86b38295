// The stand-in's book of relay admissions: what a knock admitted (the token a tunnel session
// logs in with, the knock and protected resources, the cell's session and run) and whether it
// is still usable. The tunnel server's share road looks tokens up in it; tests issue admissions
// from it directly.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace standin::tunnelserver {

enum class AdmissionState { kLive, kClosed, kExpired };

struct BookAdmission {
  std::string token;
  std::string knock_resource;
  std::string protected_resource;
  uint64_t session_id = 0;
  std::string run_id;
  base::Time opened;
  base::Duration open_time;
  AdmissionState state = AdmissionState::kLive;
};

class AdmissionBook {
 public:
  explicit AdmissionBook(base::Clock& clock = base::RealClock()) : clock_(clock) {}

  // The clock the admissions are opened and expire on.
  base::Clock& clock() const { return clock_; }

  // A live admission with a fresh random token, session identifier and run identifier (16
  // lower-case hexadecimal characters).
  BookAdmission Issue(const std::string& knock_resource, const std::string& protected_resource,
                      base::Duration open_time);
  // Records an admission issued elsewhere (the cells of the agent platform), token and all.
  void Record(const BookAdmission& admission);
  // The admission of token; an open time that has passed reads as expired.
  std::optional<BookAdmission> Find(const std::string& token);
  void SetState(const std::string& token, AdmissionState state);
  // Every admission recorded, as Find reads it.
  std::vector<BookAdmission> All();

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, BookAdmission> by_token_;
  uint64_t next_session_ = 1;
};

}  // namespace standin::tunnelserver
