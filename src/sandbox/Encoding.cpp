/*
 * Implements the sandbox's text helpers: percent-decoding and encoding of URL parts, splitting a
 * request path into decoded segments, base64 encoding and strict decoding through OpenSSL's EVP
 * block functions, and conversion between epoch seconds and ISO 8601 UTC text. split_path builds
 * on percent_decode, base64url_encode on base64_encode, and base64_decode on base64_decoded_size.
 * None of the functions keeps state.
 */
#include "sandbox/Encoding.h"

#include "core/Clock.h"
#include "core/Text.h"

#include <openssl/evp.h>

#include <chrono>
#include <ctime>

namespace sandbox {

namespace {

// Value of one hex digit in either case, or -1 so the caller can reject the escape.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

std::optional<std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two more characters: "%4" at the end fails, while "%41" gives "A".
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Any byte can result, including a decoded '/', which stays inside its segment.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::string percent_encode(std::string_view text)
{
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // Upper-case hex of the high and low nibble, so '/' (0x2F) becomes %2F and every other
            // reserved or non-ASCII byte is escaped the same way.
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

std::optional<std::vector<std::string>> split_path(std::string_view raw_path)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    // A leading slash is skipped so "/a/b" gives ["a","b"] rather than an empty first segment.
    if (!raw_path.empty() && raw_path.front() == '/') {
        start = 1;
    }
    // Using <= lets the text after the last slash become a segment even when empty; "/a//b" keeps
    // an empty middle segment.
    while (start <= raw_path.size()) {
        std::size_t end = raw_path.find('/', start);
        if (end == std::string_view::npos) {
            end = raw_path.size();
        }
        auto segment = percent_decode(raw_path.substr(start, end - start));
        if (!segment) {
            return std::nullopt;
        }
        segments.push_back(std::move(*segment));
        start = end + 1;
    }
    // "/a/b/" names the same resource as "/a/b".
    if (!segments.empty() && segments.back().empty()) {
        // Only one trailing empty segment is removed; "/" and "" both give an empty list.
        segments.pop_back();
    }
    return segments;
}

std::string base64_encode(std::string_view bytes)
{
    // Four output characters per started group of three bytes, e.g. 5 bytes need 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    // Strict checks come before decoding: length a multiple of four, '=' only in the last two
    // places, and no data character after a '=' in the second-to-last place.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool pad_ok = c == '=' && i + 2 >= text.size();
        if (!alnum && c != '+' && c != '/' && !pad_ok) {
            return std::nullopt;
        }
    }
    if (text.size() >= 2 && text[text.size() - 2] == '=' && text.back() != '=') {
        return std::nullopt;
    }
    // EVP_DecodeBlock writes three bytes per group even where padding stands, so the buffer is
    // sized for full groups and trimmed afterwards.
    std::string out(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) {
        return std::nullopt;
    }
    // e.g. "TQ==" fills 3 bytes of which 1 is kept.
    out.resize(base64_decoded_size(text));
    return out;
}

std::size_t base64_decoded_size(std::string_view text)
{
    std::size_t size = text.size() / 4 * 3;
    // Each '=' at the end removes one byte from the last group: "TWE=" gives 2, "TQ==" gives 1.
    if (!text.empty() && text.back() == '=') {
        --size;
        if (text.size() >= 2 && text[text.size() - 2] == '=') {
            --size;
        }
    }
    return size;
}

// URL-safe variant: no padding, and '-' and '_' in place of '+' and '/'.
std::string base64url_encode(std::string_view bytes)
{
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return out;
}

std::string iso_time(std::int64_t epoch_seconds)
{
    const auto t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    // Converts in UTC, so the result ends in Z whatever the host's time zone.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<std::int64_t> parse_iso_time(std::string_view text)
{
    const auto t = core::parse_utc_time(text);
    return t ? std::optional<std::int64_t>(*t) : std::nullopt;
}

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string lower_ascii(std::string_view text)
{
    return core::ascii_lower(text);
}

} // namespace sandbox
