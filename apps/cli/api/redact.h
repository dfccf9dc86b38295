// Redaction of credentials from every text the program shows or logs: trace lines, errors
// and warnings pass through Redact before anyone sees them.
#pragma once

#include <string>
#include <string_view>

namespace cli::api {

// Replaces, over the whole text and in this order:
//  1. every API key (a key prefix followed by one or more of A-Z a-z 0-9 _ -) by
//     "om_***";
//  2. the six digits of an access-request code ("/access-requests/" followed by exactly six
//     digits that end at a word boundary) by "******";
//  3. every bearer credential ("bearer" in any letter case, white space, then a run of
//     characters other than white space and quotes) by "Bearer ***".
// Never fails; any other text is returned unchanged.
std::string Redact(std::string_view text);

}  // namespace cli::api
