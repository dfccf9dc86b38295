/*
 * Keeps admissions in a map by token, under one mutex. Issue and Record store them, SetState
 * changes the stored state, and Find and All return copies whose expiry is worked out on reading.
 */
#include "standin/tunnelserver/admissions.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace standin::tunnelserver {

namespace {

std::string randomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  (void)base::RandomBytes(b);
  return base::EncodeHex(b);
}

}  // namespace

BookAdmission AdmissionBook::Issue(const std::string& knock_resource,
                                   const std::string& protected_resource,
                                   base::Duration open_time) {
  BookAdmission a;
  a.token = "kt_" + randomHex(24);
  a.knock_resource = knock_resource;
  a.protected_resource = protected_resource;
  a.run_id = randomHex(8);
  a.opened = clock_.Now();
  a.open_time = open_time;
  std::lock_guard lock(mu_);
  // Taken under the lock because concurrent calls share the counter.
  a.session_id = next_session_++;
  by_token_[a.token] = a;
  return a;
}

void AdmissionBook::Record(const BookAdmission& admission) {
  std::lock_guard lock(mu_);
  // Replaces an entry with the same token; next_session_ does not move.
  by_token_[admission.token] = admission;
}

std::optional<BookAdmission> AdmissionBook::Find(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return std::nullopt;
  BookAdmission a = it->second;
  // Only the copy turns expired. Opened at 100 s for 30 s, it reads live at 129 s and expired at
  // 130 s.
  if (a.state == AdmissionState::kLive && clock_.Now().Sub(a.opened) >= a.open_time) {
    a.state = AdmissionState::kExpired;
  }
  return a;
}

std::vector<BookAdmission> AdmissionBook::All() {
  // Find locks mu_ itself and the mutex is not recursive, so the tokens are gathered first.
  std::vector<std::string> tokens;
  {
    std::lock_guard lock(mu_);
    for (const auto& [token, a] : by_token_) tokens.push_back(token);
  }
  std::vector<BookAdmission> out;
  for (const std::string& t : tokens) {
    if (auto a = Find(t)) out.push_back(*a);
  }
  return out;
}

void AdmissionBook::SetState(const std::string& token, AdmissionState state) {
  std::lock_guard lock(mu_);
  // An unknown token is ignored.
  if (auto it = by_token_.find(token); it != by_token_.end()) it->second.state = state;
}

}  // namespace standin::tunnelserver
