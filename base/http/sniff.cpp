// Content sniffing and HTTP dates.
#include <time.h>

#include <array>
#include <cctype>
#include <string>

#include "base/format.h"
#include "base/http/http.h"

namespace base::http {

namespace {

// Five bytes count as blank. A vertical tab does not, and DetectContentType later takes it as a
// sign of binary data.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

std::string_view skipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) i++;
  return d.substr(i);
}

// A tag name (upper case) at the start, in any letter case, followed by a blank or '>'.
bool htmlTag(std::string_view d, std::string_view tag) {
  // One byte more than the tag is needed, so data that stops right after "<P" does not match.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); i++) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    // Only letters of the tag are compared without case. The '!', '-' and '1' in the list must
    // match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<unsigned char>(std::toupper(c));
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char end = d[tag.size()];
  // The end byte keeps a short tag from matching a longer one: "<A" must not accept "<ABBR>".
  return end == ' ' || end == '>';
}

}  // namespace

// Tests run from specific to general: markup, then signatures, then a scan for binary bytes. The
// first match wins, so text is what remains when nothing else fits.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  // Blanks are skipped for markup only. The binary signatures below are compared with data itself,
  // since they must stand at its very first byte.
  std::string_view t = skipWS(data);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                               "<B",             "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHTML) {
    if (htmlTag(t, tag)) return "text/html; charset=utf-8";
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Sig {
    std::string_view prefix;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, which matters for prefixes that contain zero
  // bytes. Built from a plain pointer, "\x00\x00\x01\x00" would be empty and match everything.
  static constexpr Sig kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"ID3"sv, "audio/mpeg"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"OTTO"sv, "font/otf"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Sig& s : kExact) {
    if (data.starts_with(s.prefix)) return std::string(s.type);
  }
  // Bytes 4 to 7 hold a size that varies from file to file, so the check skips them and compares
  // the two fixed parts around them.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";
  for (char c : data) {
    auto u = static_cast<unsigned char>(c);
    // Control bytes that do not occur in text. Tab, line feed, form feed, carriage return and
    // escape (0x1B) are let through.
    if (u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty input ends up here as well.
  return "text/plain; charset=utf-8";
}

namespace {

// Starts with Sunday because tm_wday counts from there. FormatHTTPDate indexes this list directly.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// The position is the value of tm_mon, with January at 0, for both formatting and parsing.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a fixed word from a list; its index or -1.
int word(std::string_view& s, const char* const* list, int n) {
  for (int i = 0; i < n; i++) {
    std::string_view w = list[i];
    if (s.starts_with(w)) {
      s.remove_prefix(w.size());
      return i;
    }
  }
  return -1;
}

// Consumes l from the front of s, or leaves s as it was. Like word and num, it can therefore be
// chained with && in ParseHTTPDate.
bool lit(std::string_view& s, std::string_view l) {
  if (!s.starts_with(l)) return false;
  s.remove_prefix(l.size());
  return true;
}

// Exactly width digits (width 0: one or two, as "_2" in ANSI C dates, after a blank pad).
bool num(std::string_view& s, int width, int* out) {
  int v = 0, n = 0;
  // Stops at the width even when more digits follow. The surplus then fails the next literal, so
  // "123 Jan" is not read as day 12.
  while (n < (width == 0 ? 2 : width) && n < static_cast<int>(s.size()) && std::isdigit(static_cast<unsigned char>(s[n]))) {
    v = v * 10 + (s[n] - '0');
    n++;
  }
  if (width != 0 && n != width) return false;
  if (n == 0) return false;
  s.remove_prefix(n);
  *out = v;
  return true;
}

}  // namespace

// Uses the fixed English names above, so the result does not depend on the locale. Unix time 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm{};
  ::gmtime_r(&secs, &tm);
  return Sprintf("%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries three layouts in turn. Each has to match the text to its last byte, so trailing characters
// make it fail.
Result<Time> ParseHTTPDate(std::string_view text) {
  auto bad = [&] { return std::unexpected(Errorf("parsing time %q: not an HTTP date", text)); };
  struct tm tm{};
  int day = 0, mon = 0, year = 0, h = 0, m = 0, sec = 0;
  for (int form = 0; form < 3; form++) {
    // Each attempt starts again from the full text, because the helpers eat the front of their
    // view.
    std::string_view s = text;
    bool ok = false;
    if (form == 0) {  // Mon, 02 Jan 2006 15:04:05 GMT
      ok = word(s, kDays, 7) >= 0 && lit(s, ", ") && num(s, 2, &day) && lit(s, " ") &&
           (mon = word(s, kMonths, 12)) >= 0 && lit(s, " ") && num(s, 4, &year) && lit(s, " ") && num(s, 2, &h) &&
           lit(s, ":") && num(s, 2, &m) && lit(s, ":") && num(s, 2, &sec) && lit(s, " GMT") && s.empty();
    } else if (form == 1) {  // Monday, 02-Jan-06 15:04:05 GMT
      ok = word(s, kLongDays, 7) >= 0 && lit(s, ", ") && num(s, 2, &day) && lit(s, "-") &&
           (mon = word(s, kMonths, 12)) >= 0 && lit(s, "-") && num(s, 2, &year) && lit(s, " ") && num(s, 2, &h) &&
           lit(s, ":") && num(s, 2, &m) && lit(s, ":") && num(s, 2, &sec) && lit(s, " GMT") && s.empty();
      // Two-digit years below 69 belong to 2000 and the rest to 1900: 68 becomes 2068 and 94
      // becomes 1994. After a failed match the changed value does no harm, since the next layout
      // reads its own year.
      year += year < 69 ? 2000 : 1900;
    } else {  // Mon Jan _2 15:04:05 2006
      ok = word(s, kDays, 7) >= 0 && lit(s, " ") && (mon = word(s, kMonths, 12)) >= 0 && lit(s, " ");
      // A one-digit day is padded with a second blank, as in "Nov  6". Width 0 then accepts one or
      // two digits.
      if (ok && s.starts_with(' ')) s.remove_prefix(1);
      ok = ok && num(s, 0, &day) && lit(s, " ") && num(s, 2, &h) && lit(s, ":") && num(s, 2, &m) && lit(s, ":") &&
           num(s, 2, &sec) && lit(s, " ") && num(s, 4, &year) && s.empty();
    }
    if (!ok) continue;
    // The layout has matched by now, so a value out of range ends the parse and no other layout is
    // tried.
    if (day < 1 || day > 31 || h > 23 || m > 59 || sec > 59) return bad();
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC. mktime would shift the result by the local time zone.
    return Time::FromUnix(static_cast<int64_t>(::timegm(&tm)), 0);
  }
  return bad();
}

}  // namespace base::http
