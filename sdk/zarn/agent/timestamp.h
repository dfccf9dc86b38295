// Points in time as the agent state keeps them: the instant together with the zone it was
// written with, so that a record read and written again keeps its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace sdk::zarn {

struct Timestamp {
  base::Time Instant;         // the instant, in UTC
  int32_t OffsetSeconds = 0;  // the zone it was written with, seconds east of UTC
  bool UTC = true;            // written with "Z" (or made in this program)

  static Timestamp FromTime(base::Time t) { return Timestamp{t, 0, true}; }

  bool IsZero() const { return Instant.IsZero(); }
  bool WholeSecond() const { return Instant.Nanosecond() == 0; }
  // UTC with a whole second: the only form the runtime writes for its own deadlines.
  bool UTCWholeSecond() const { return UTC && WholeSecond(); }

  // RFC 3339 with nanoseconds, trailing zeros dropped, and the zone it was written with.
  std::string Format() const;
  // RFC 3339 with an optional fraction and any offset.
  static base::Result<Timestamp> Parse(std::string_view text);
};

// The same instant, whatever the zones.
inline bool sameInstant(const Timestamp& a, const Timestamp& b) { return a.Instant == b.Instant; }

// The canonical UTC form of the runtime's wire: "YYYY-MM-DDTHH:MM:SSZ" and nothing else (no
// fraction, no numeric offset, no lower-case letters).
base::Result<base::Time> parseCanonicalRFC3339(std::string_view text);

// JSON helpers: a timestamp is a string in Format's form.
void readTimestamp(base::json::ObjectReader& r, std::string_view key, Timestamp* out,
                   bool required);
void writeTimestamp(base::json::Writer& w, std::string_view key, const Timestamp& t);

}  // namespace sdk::zarn
