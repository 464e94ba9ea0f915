/*
 * Implements the two shared helpers: percent-encoding of URL parts and form fields, and conversion
 * of a Retry-After value into seconds to wait.
 */
#include "engine/graph/HttpFields.h"

#include "core/Text.h"

#include <curl/curl.h>

#include <cmath>
#include <cstdlib>

namespace graph {

namespace {

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

std::string percent_encode(std::string_view text, std::string_view keep)
{
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes of 0x80 and above are never unreserved, so UTF-8 text is encoded byte by byte; for
        // example, C3 A9 becomes %C3%A9.
        if (is_unreserved(c) || keep.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

double parse_retry_after(std::string_view value, std::time_t now)
{
    const std::string text = core::trim(std::string(value));
    if (text.empty()) {
        return -1;
    }
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The whole text must parse as a number: "120" gives 120, while "12abc" falls through to date
    // parsing. The finiteness check rejects "inf" and "nan", which strtod accepts.
    if (end != text.c_str() && end && *end == '\0') {
        if (!std::isfinite(seconds)) {
            return -1;
        }
        return seconds < 0 ? 0 : seconds;
    }
    // curl_getdate returns -1 when the text is not a date it knows.
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when < 0) {
        return -1;
    }
    const double delta = std::difftime(when, now);
    return delta < 0 ? 0 : delta;
}

} // namespace graph
