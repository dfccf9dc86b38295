/*
 * Escapes in one pass over the input bytes, so the ampersands it writes are not escaped again.
 */
#include "base/html.h"

namespace base {

std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  // A lower bound: each escape grows the output past this.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      // Input that is already escaped changes again: &lt; becomes &amp;lt;.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace base
