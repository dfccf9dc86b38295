// Escaping text for HTML.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Go's html.EscapeString: & < > " ' as &amp; &lt; &gt; &#34; &#39;, for text and attribute
// values of HTML.
std::string HTMLEscapeString(std::string_view s);

}  // namespace base
