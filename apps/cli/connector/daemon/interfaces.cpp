/*
 * Writes and strictly reads the JSON form of resource diagnostics, and adapts the local share
 * registry to the daemon's Registry interface. The status writers nest: the members writer calls
 * the resources writer, which writes one diagnostic object per entry, all into an object the
 * caller has already opened. The reader goes the other way and lets faults gather in its
 * ObjectReader, so nothing it has filled in counts until Finish reports no error.
 */
#include "apps/cli/connector/daemon/interfaces.h"

#include "base/format.h"

namespace cli::local::daemon {
namespace {

// A time written in UTC with "Z"; a zero or offset time is refused.
bool readUTC(base::json::ObjectReader& r, std::string_view key, bool required,
             std::optional<base::Time>* out) {
  std::string text;
  const bool present = required ? r.Required(key, &text) : r.Optional(key, &text);
  // False covers an absent member and a refused one alike; a refusal stays in r and surfaces at
  // Finish, and *out is left untouched.
  if (!present) return false;
  auto t = base::ParseRFC3339(text);
  // "+00:00" names the same instant as "Z" yet fails, because the last character must be 'Z'. The
  // empty test precedes back(), which an empty string does not allow.
  if (!t || text.empty() || text.back() != 'Z' || t->IsZero()) {
    r.Invalid(key, "time is not a non-zero UTC time with \"Z\"");
    return false;
  }
  *out = *t;
  return true;
}

}  // namespace

void WriteResourceDiagnostic(base::json::Writer& w, const ResourceDiagnostic& d) {
  w.BeginObject()
      .Member("state", d.State)
      .Member("last_transition", d.LastTransition)
      .MemberOmitEmpty("failure_category", d.FailureCategory)
      .MemberOmitEmpty("failure_code", d.FailureCode)
      .Member("retry_attempt", d.RetryAttempt);
  if (d.NextRetryAt) w.Member("next_retry_at", *d.NextRetryAt);
  w.EndObject();
}

void WriteStatusMembers(base::json::Writer& w, const std::map<std::string, std::string>& running,
                        const std::map<std::string, ResourceDiagnostic>& resources) {
  w.Key("running").BeginObject();
  for (const auto& [id, crid] : running) w.Member(id, crid);
  w.EndObject();
  WriteResourcesMember(w, resources);
}

void WriteResourcesMember(base::json::Writer& w, const std::map<std::string, ResourceDiagnostic>& resources) {
  w.Key("resources").BeginObject();
  for (const auto& [id, d] : resources) {
    w.Key(id);
    WriteResourceDiagnostic(w, d);
  }
  w.EndObject();
}

void ShareManager::WriteStatusMembers(base::json::Writer& w) {
  const std::map<std::string, std::string> running = Running();
  // Unqualified, the name would find this method, which hides the namespace's function.
  daemon::WriteStatusMembers(w, running, Diagnostics());
}

base::Result<ResourceDiagnostic> ReadResourceDiagnostic(const base::json::Value& v,
                                                        std::string path) {
  if (!v.IsObject()) return std::unexpected(base::json::detail::WrongType("object", v, path));
  ResourceDiagnostic d;
  base::json::ObjectReader r(v, base::json::Mode::kStrict, std::move(path));
  r.Required("state", &d.State);
  std::optional<base::Time> last;
  if (readUTC(r, "last_transition", true, &last)) d.LastTransition = *last;
  r.Optional("failure_category", &d.FailureCategory);
  r.Optional("failure_code", &d.FailureCode);
  r.Required("retry_attempt", &d.RetryAttempt);
  readUTC(r, "next_retry_at", false, &d.NextRetryAt);
  if (base::Error err = r.Finish()) return std::unexpected(err);
  return d;
}

base::Result<std::optional<state::LocalShare>> localShareRegistry::DisableAtCurrentEpoch(
    const base::Context& ctx, std::string_view resourceID, uint64_t servingEpoch) {
  auto share = registry_.DisableAtCurrentEpoch(ctx, resourceID, servingEpoch);
  if (!share) return std::unexpected(share.error());
  // A success is moved into the optional that the interface declares.
  return std::optional<state::LocalShare>(std::move(*share));
}

base::Result<std::vector<state::LocalShare>> localShareRegistry::List(const base::Context& ctx) {
  return registry_.List(ctx);
}

}  // namespace cli::local::daemon
