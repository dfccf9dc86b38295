// Text from people or from the service on its way to the terminal or a JSON document: the
// cleaned reason, the quoted forms and the escaped JSON string are valid UTF-8 without control
// bytes, and the JSON form reads back to the input's valid-UTF-8 reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/cli/output/output.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkClean(std::string_view s) {
  check(base::unicode::ValidString(s));
  for (unsigned char c : s) check(c >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  cli::output::Printer p;
  checkClean(p.ServiceReason(input));
  checkClean(p.publisherName(input));
  checkClean(base::Quote(input));
  std::string ascii = base::QuoteToASCII(input);
  checkClean(ascii);
  for (unsigned char c : ascii) check(c < 0x80);

  cli::output::escapedJSONString e{std::string(input)};
  checkClean(e.JSON());
  base::json::Writer w;
  e.WriteTo(w);
  base::Result<std::string> doc = w.Finish();
  check(doc.has_value());
  checkClean(*doc);
  base::Result<base::json::Value> back = base::json::Parse(*doc);
  check(back.has_value() && back->IsString());
  check(back->Text() == base::unicode::ReplaceInvalid(input));
  return 0;
}
