#pragma once

// Small pieces of HTTP text shared by the Graph client and the sign-in client.

#include <ctime>
#include <string>
#include <string_view>

namespace graph {

// Percent-encodes every byte except the unreserved characters (A-Z a-z 0-9 - . _ ~) and
// those in `keep`, with upper-case hexadecimal digits. With an empty `keep` this is also
// the encoding of a form field (application/x-www-form-urlencoded, spaces as %20).
std::string percent_encode(std::string_view text, std::string_view keep = {});

// Seconds to wait from a Retry-After value: delta seconds (fractions accepted, negative
// taken as 0) or an HTTP date (a date in the past gives 0), compared with `now`. -1 when
// the value is empty or neither.
double parse_retry_after(std::string_view value, std::time_t now = std::time(nullptr));

} // namespace graph
