/*
 * Text helpers for UTF-8 input. ICU answers white space and case questions. utf8_sequence_length,
 * written here, decides well-formedness, and decoding, validation and dropping of bad bytes all
 * build on it. Line splitting and the ASCII-only case helpers are plain byte loops.
 */
#include "core/Text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace core {

bool is_unicode_space(char32_t c)
{
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string trim(std::string_view text)
{
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        // U8_NEXT advances next and gives a negative c for an ill-formed byte. Trimming stops
        // there, so invalid bytes at either end are kept.
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // U8_PREV never steps below begin, so the two scans cannot cross: "  a  " gives begin 2,
        // end 3, then "a".
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string to_lower(std::string_view text)
{
    bool ascii = true;
    for (const char c : text) {
        // Pure ASCII skips the ICU conversion.
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        return ascii_lower(text);
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale applies no language-specific tailoring.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string clean_key(std::string_view text)
{
    return to_lower(trim(text));
}

bool is_blank(std::string_view text)
{
    return trim(text).empty();
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos)
{
    if (pos >= text.size()) {
        return 0;
    }
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(pos);
    if (c < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = c == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        high = c == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // pos < size was checked above, so the subtraction cannot wrap. E0 80 80 fails here, since
    // 0x80 is below the 0xA0 lower bound.
    if (text.size() - pos < length || byte(pos + 1) < low || byte(pos + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(pos + k) < 0x80 || byte(pos + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& cp)
{
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
        // Advancing one byte lets the caller resume at the very next byte.
        cp = 0xFFFD;
        return 1;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    // The lead byte keeps only its payload bits. For "é" (C3 A9): 0xC3 & 0x1F = 0x03, then (0x03
    // << 6) | (0xA9 & 0x3F) = 0xE9.
    cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    }
    return length;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_sequence_length(text, pos);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

std::string drop_invalid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_sequence_length(text, pos);
        if (length == 0) {
            // Only the single offending byte is dropped: "a\xC3b" becomes "ab", because 'b' is not
            // a continuation byte.
            ++pos;
            continue;
        }
        out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

namespace {

// Length of the line boundary at pos, 0 when there is none.
std::size_t line_break_length(std::string_view text, std::size_t pos)
{
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '\r') {
        // CR LF is one boundary of two bytes, not two empty lines.
        return (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    }
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
        return 1;
    }
    if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85) {
        return 2; // NEXT LINE
    }
    if (c == 0xE2 && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80) {
        const auto third = static_cast<unsigned char>(text[pos + 2]);
        if (third == 0xA8 || third == 0xA9) {
            return 3; // LINE SEPARATOR, PARAGRAPH SEPARATOR
        }
    }
    return 0;
}

} // namespace

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t brk = line_break_length(text, pos);
        if (brk == 0) {
            ++pos;
            continue;
        }
        // Every boundary ends a line, even an empty one: "a\n\nb" gives {"a", "", "b"}.
        lines.emplace_back(text.substr(start, pos - start));
        pos += brk;
        start = pos;
    }
    // Text after the last boundary forms the final line; nothing is added when the text ends on a
    // boundary.
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix)
{
    // A longer prefix cannot match; an empty prefix always does.
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

} // namespace core
