#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// --- UTF-8 ---

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at text[pos], or 0 when the
// bytes there are not one: stray continuation bytes, overlong forms, surrogates, code points
// above U+10FFFF and sequences cut short are all ill-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Decodes the character at text[pos] into cp and returns its length; an ill-formed byte
// gives U+FFFD and length 1.
std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& cp);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text without the bytes that are not part of a well-formed sequence.
std::string drop_invalid_utf8(std::string_view text);

// --- lines ---

// Splits at every line boundary a text editor recognises (CR LF, CR, LF, VT, FF, FS, GS, RS,
// NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR). A final boundary ends the last line rather than
// starting an empty one: "a\nb\n" gives {"a", "b"}, "" gives {}.
std::vector<std::string> split_lines(std::string_view text);

// --- ASCII case, for protocol words (header names, methods, hexadecimal) ---

// Only A-Z and a-z change; every other byte, UTF-8 included, stays as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Whether text starts with prefix, ASCII letters compared without regard to case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

} // namespace core
