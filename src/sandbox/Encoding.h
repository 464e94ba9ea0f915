#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// Text encodings the sandbox speaks: URL percent-encoding, base64 (standard and URL-safe)
// and the ISO 8601 times of Graph documents.

// Decodes %XX escapes; "+" stays a plus sign, as in a URL path. nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// Percent-encodes everything except unreserved characters (RFC 3986).
std::string percent_encode(std::string_view text);

// Splits the path part of a request target on "/" and decodes each segment on its own,
// so that an encoded "/" (%2F) stays inside its segment. nullopt for a broken escape.
std::optional<std::vector<std::string>> split_path(std::string_view raw_path);

std::string base64_encode(std::string_view bytes);
// Strict standard base64 (padding required, no white space). nullopt when malformed.
std::optional<std::string> base64_decode(std::string_view text);
// Length of the decoded content of valid base64 text, without decoding it.
std::size_t base64_decoded_size(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// Seconds since the Unix epoch as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_time(std::int64_t epoch_seconds);
// Parses "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z" or "+hh:mm" offset.
std::optional<std::int64_t> parse_iso_time(std::string_view text);
std::int64_t now_seconds();

std::string lower_ascii(std::string_view text);

} // namespace sandbox
