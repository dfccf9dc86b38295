/*
 * Converts timestamps between RFC 3339 text and an instant with its written zone, and moves them
 * in and out of JSON. Parse and Format mirror each other: one splits the offset off the text, the
 * other shifts the instant by it and puts it back.
 */
#include "sdk/zarn/agent/timestamp.h"

#include <cstdlib>

#include "base/format.h"

namespace sdk::zarn {

std::string Timestamp::Format() const {
  if (UTC) return Instant.FormatRFC3339Nano();
  // Shifting the instant makes the UTC formatter print local clock time. With 10:00:00Z and 19800
  // seconds it prints 15:30:00Z; the Z is then dropped and +05:30 appended. The 64-bit product is
  // needed because 19800 seconds in nanoseconds overflows 32 bits.
  std::string local = Instant.Add(base::Duration::FromNanoseconds(int64_t{OffsetSeconds} *
                                                                  1000000000))
                          .FormatRFC3339Nano();
  if (!local.empty() && local.back() == 'Z') local.pop_back();
  int32_t minutes = std::abs(OffsetSeconds) / 60;
  return local + base::Sprintf("%c%02d:%02d", OffsetSeconds < 0 ? '-' : '+', minutes / 60,
                               minutes % 60);
}

base::Result<Timestamp> Timestamp::Parse(std::string_view text) {
  auto instant = base::ParseRFC3339(text);
  if (!instant) return std::unexpected(instant.error());
  Timestamp t;
  t.Instant = *instant;
  char last = text.empty() ? '\0' : text.back();
  if (last == 'Z' || last == 'z') return t;
  // The parser accepted the text, so it ends with a "+hh:mm" or "-hh:mm" offset.
  if (text.size() < 6) return std::unexpected(base::NewError("invalid RFC 3339 zone"));
  std::string_view zone = text.substr(text.size() - 6);
  int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
  // For "-03:30" this is (3 * 60 + 30) * 60 = 12600, stored as -12600.
  int32_t offset = (hours * 60 + minutes) * 60;
  t.OffsetSeconds = zone[0] == '-' ? -offset : offset;
  t.UTC = false;
  return t;
}

base::Result<base::Time> parseCanonicalRFC3339(std::string_view text) {
  auto t = Timestamp::Parse(text);
  if (!t) return std::unexpected(t.error());
  // Formatting the instant again and comparing texts refuses other spellings of the same time.
  // "+00:00" already fails on the UTC flag, since Parse sets it only for a Z suffix.
  if (!t->UTC || t->Instant.FormatRFC3339() != text) {
    return std::unexpected(base::NewError("timestamp is not canonical UTC RFC 3339"));
  }
  return t->Instant;
}

void readTimestamp(base::json::ObjectReader& r, std::string_view key, Timestamp* out,
                   bool required) {
  std::string text;
  bool present = required ? r.Required(key, &text) : r.Optional(key, &text);
  if (!present) return;
  auto t = Timestamp::Parse(text);
  if (!t) {
    // The error goes to the reader and the caller's value stays as it was.
    r.Invalid(key, "want RFC 3339 time");
    return;
  }
  *out = *t;
}

void writeTimestamp(base::json::Writer& w, std::string_view key, const Timestamp& t) {
  w.Member(key, t.Format());
}

}  // namespace sdk::zarn
