#pragma once

#include <string>
#include <string_view>

namespace core {

// Unicode-aware text helpers shared by every reader of the documents. Input is UTF-8;
// invalid sequences are read as U+FFFD.

// True for characters with the Unicode White_Space property (a no-break space included).
bool is_unicode_space(char32_t c);

// Removes white space (Unicode White_Space) at both ends.
std::string trim(std::string_view text);

// Full Unicode lower-casing (root locale): "RÜCKERSTATTUNG" -> "rückerstattung".
std::string to_lower(std::string_view text);

// trim() followed by to_lower(): how rule types, modes and option values are compared.
std::string clean_key(std::string_view text);

// True when the text is empty after trim().
bool is_blank(std::string_view text);

} // namespace core
