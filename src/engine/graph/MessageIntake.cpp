/*
 * Turns one Graph message JSON into the flat record the engine routes, and derives plain text from
 * HTML bodies. graph_to_sorvanta reads each field through helpers that yield null or an empty
 * array instead of failing, and calls html_to_text only when the body's contentType is HTML.
 * html_to_text works on UTF-8 bytes in two passes: first complete tags become a blank, then runs
 * of ASCII or Unicode white space shrink to one blank, with none left at either end.
 */
#include "engine/graph/MessageIntake.h"

#include "core/Config.h"
#include "core/Text.h"

namespace graph {

namespace {

// Only string values are copied; a missing key, a number, an object or null all yield JSON null.
core::Json text_or_null(const core::Json& msg, std::string_view key)
{
    const core::Json* value = core::find_key(msg, key);
    if (value && value->is_string()) {
        return *value;
    }
    return nullptr;
}

// A missing or non-array list gives an empty array; entries without emailAddress or with an empty
// address are skipped, so the result holds only non-empty address strings.
core::Json addresses(const core::Json& msg, std::string_view key)
{
    core::Json out = core::Json::array();
    const core::Json* list = core::find_key(msg, key);
    if (!list || !list->is_array()) {
        return out;
    }
    for (const auto& entry : *list) {
        const core::Json* email = core::find_key(entry, "emailAddress");
        if (!email) {
            continue;
        }
        const std::string address = core::read_text(*email, "address");
        if (!address.empty()) {
            out.push_back(address);
        }
    }
    return out;
}

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::string html_to_text(const std::string& html)
{
    // Replace every complete tag ("<" + one or more non-">" + ">") by a blank.
    std::string stripped;
    stripped.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        // A '<' counts as a tag only when a later '>' follows with at least one byte between; "<>"
        // or a '<' with no '>' after it stays as text, so "a<b>c" gives "a c".
        if (html[i] == '<') {
            const std::size_t close = html.find('>', i + 1);
            if (close != std::string::npos && close > i + 1) {
                stripped.push_back(' ');
                i = close + 1;
                continue;
            }
        }
        stripped.push_back(html[i]);
        ++i;
    }
    // Collapse runs of white space (ASCII and Unicode) to one blank, then trim.
    std::string collapsed;
    collapsed.reserve(stripped.size());
    bool in_space = false;
    std::size_t pos = 0;
    while (pos < stripped.size()) {
        const unsigned char c = static_cast<unsigned char>(stripped[pos]);
        std::size_t len = 1;
        bool space = false;
        if (c < 0x80) {
            // Bytes 0x1C to 0x1F count as white space alongside the usual ASCII ones.
            space = is_ascii_space(static_cast<char>(c)) || (c >= 0x1c && c <= 0x1f);
        } else if (c == 0xC2 && pos + 1 < stripped.size() &&
                   (static_cast<unsigned char>(stripped[pos + 1]) == 0xA0 ||
                    static_cast<unsigned char>(stripped[pos + 1]) == 0x85)) {
            // C2 A0 and C2 85 are the UTF-8 forms of U+00A0 and U+0085; both bytes are dropped.
            space = true;
            len = 2;
        } else if (c == 0xE2 || c == 0xE3 || c == 0xE1) {
            // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
            if (pos + 2 < stripped.size()) {
                const std::string seq = stripped.substr(pos, 3);
                // Three-byte UTF-8 decode, e.g. E3 80 80 gives (3 << 12) | (0 << 6) | 0 = U+3000.
                // A sequence that core::is_unicode_space rejects is copied one byte at a time by
                // the code below.
                const char32_t cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(seq[1]) & 0x3F) << 6) |
                                    (static_cast<unsigned char>(seq[2]) & 0x3F);
                if (core::is_unicode_space(cp)) {
                    space = true;
                    len = 3;
                }
            }
        }
        if (space) {
            in_space = true;
            pos += len;
            continue;
        }
        // A blank is written only before the next visible byte and only once output exists, so "
        // Hi  there  " becomes "Hi there".
        if (in_space && !collapsed.empty()) {
            collapsed.push_back(' ');
        }
        in_space = false;
        collapsed.push_back(stripped[pos]);
        ++pos;
    }
    return collapsed;
}

core::Json graph_to_sorvanta(const core::Json& msg, const std::string& mailbox)
{
    core::Json out = core::Json::object();
    out["source"] = "graph";
    out["mailbox"] = mailbox;
    out["graph_id"] = text_or_null(msg, "id");
    out["internet_message_id"] = text_or_null(msg, "internetMessageId");
    out["conversation_id"] = text_or_null(msg, "conversationId");
    out["subject"] = text_or_null(msg, "subject");

    core::Json from_email = nullptr;
    // from_email stays null unless from.emailAddress.address exists as a string at every level.
    if (const core::Json* from = core::find_key(msg, "from")) {
        if (const core::Json* email = core::find_key(*from, "emailAddress")) {
            if (const core::Json* address = core::find_key(*email, "address"); address && address->is_string()) {
                from_email = *address;
            }
        }
    }
    out["from_email"] = from_email;
    out["to"] = addresses(msg, "toRecipients");
    out["cc"] = addresses(msg, "ccRecipients");
    out["received_at"] = text_or_null(msg, "receivedDateTime");
    const core::Json* is_read = core::find_key(msg, "isRead");
    // Anything but a JSON boolean becomes null rather than false.
    out["is_read"] = (is_read && is_read->is_boolean()) ? *is_read : core::Json(nullptr);

    std::string body_text;
    std::string body_html;
    if (const core::Json* body = core::find_key(msg, "body")) {
        const std::string content = core::read_text(*body, "content");
        // contentType is compared case-insensitively. For any other type, body_html stays an empty
        // string; with no body at all both fields are empty strings, not null.
        if (core::to_lower(core::read_text(*body, "contentType")) == "html") {
            body_html = content;
            body_text = html_to_text(content);
        } else {
            body_text = core::trim(content);
        }
    }
    out["body_text"] = body_text;
    out["body_html"] = body_html;
    return out;
}

} // namespace graph
